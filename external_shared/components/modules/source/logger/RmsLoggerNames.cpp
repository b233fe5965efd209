/*
 * Builds channel names in stages: a table turns a position into a code, a switch turns the code
 * into text, and the token is appended. getRmsRingbufferName names a single channel and
 * getLoggerNames lists them all in channel order. The two agree only if multiPQ is true exactly
 * when the module count differs from one, so a change to the prefix rule belongs in both.
 */
#include "RmsLoggerNames.h"

#include <TrackObject.h>

// Position is the channel number, so reordering the entries renames ring buffers. Code 9 at
// position 3 makes channel 3 "une"; code 5 is not in the table.
const int RmsLoggerNames::cVoltagePhases[NumVoltages] = {2, 3, 4, 9, 6, 7, 8};
const int RmsLoggerNames::cCurrentPhases[NumCurrents] = {2, 3, 4, 10};
const char* const RmsLoggerNames::cLoggerToken = "_rmslogger";

namespace {

QString voltageText(int code)
{
    switch (code) {
    case 2:
        return QStringLiteral("u1n");
    case 3:
        return QStringLiteral("u2n");
    case 4:
        return QStringLiteral("u3n");
    case 5:
        return QStringLiteral("u4n");
    case 6:
        return QStringLiteral("u12");
    case 7:
        return QStringLiteral("u23");
    case 8:
        return QStringLiteral("u31");
    case 9:
        return QStringLiteral("une");
    default:
        return QStringLiteral("unknwn");
    }
}

QString currentText(int code)
{
    switch (code) {
    case 2:
        return QStringLiteral("i1");
    case 3:
        return QStringLiteral("i2");
    case 4:
        return QStringLiteral("i3");
    case 5:
        return QStringLiteral("i4");
    case 6:
        return QStringLiteral("i12");
    case 7:
        return QStringLiteral("i23");
    case 8:
        return QStringLiteral("i31");
    case 10:
        return QStringLiteral("in");
    default:
        return QStringLiteral("unknwn");
    }
}

} // namespace

QString RmsLoggerNames::getVoltageString(unsigned i)
{
    // 0 has no case in voltageText, so an index past the table ends in its default text instead of
    // reading out of bounds.
    return voltageText(i < NumVoltages ? cVoltagePhases[i] : 0);
}

QString RmsLoggerNames::getCurrentString(unsigned i)
{
    return currentText(i < NumCurrents ? cCurrentPhases[i] : 0);
}

QString RmsLoggerNames::getVoltageLoggerName(unsigned i)
{
    return getVoltageString(i) + QLatin1String(cLoggerToken);
}

QString RmsLoggerNames::getCurrentLoggerName(unsigned i)
{
    return getCurrentString(i) + QLatin1String(cLoggerToken);
}

QString RmsLoggerNames::getCurrentLoggerName(unsigned module, unsigned i)
{
    // Modules count from 0 but are written from 1: module 1 with current 3 gives
    // "m2_in_rmslogger".
    return QStringLiteral("m") + QString::number(module + 1) + QLatin1Char('_') + getCurrentString(i) +
           QLatin1String(cLoggerToken);
}

unsigned RmsLoggerNames::clampModules(unsigned modules)
{
    if (modules > MaxCurrentModules) {
        // Ten itself passes unreported. The static tracker is constructed on the first excess and
        // reused afterwards.
        static TrackObject track("RmsLoggerNames");
        TRACK_LOG_ERROR(track.getLogger(), "number of current modules " << modules << " exceeds "
                                                                        << MaxCurrentModules << "; "
                                                                        << MaxCurrentModules << " are used");
        return MaxCurrentModules;
    }
    return modules;
}

unsigned RmsLoggerNames::getNumberOfLoggers(unsigned modules)
{
    return NumVoltages + NumCurrents * clampModules(modules);
}

QString RmsLoggerNames::getRmsRingbufferName(unsigned channel, bool multiPQ)
{
    if (channel < NumVoltages) {
        return getVoltageLoggerName(channel);
    }
    // Channel 13 gives c = 6, which with multiPQ is module 1, current 2: "m2_i3_rmslogger".
    const unsigned c = channel - NumVoltages;
    if (multiPQ) {
        return getCurrentLoggerName(c / NumCurrents, c % NumCurrents);
    }
    // Without multiPQ only channels 7 to 10 have a current text; channel 11 gives c = 4 and so
    // "unknwn_rmslogger".
    return getCurrentLoggerName(c);
}

std::vector<QString> RmsLoggerNames::getLoggerNames(unsigned modules)
{
    // Clamped first so that the reserved size, the loop and the prefix choice use one count, and
    // the list is as long as getNumberOfLoggers says. Zero modules leave just the seven voltage
    // names.
    modules = clampModules(modules);
    std::vector<QString> names;
    names.reserve(NumVoltages + NumCurrents * modules);
    for (unsigned i = 0; i < NumVoltages; ++i) {
        names.push_back(getVoltageLoggerName(i));
    }
    for (unsigned m = 0; m < modules; ++m) {
        for (unsigned i = 0; i < NumCurrents; ++i) {
            names.push_back(modules == 1 ? getCurrentLoggerName(i) : getCurrentLoggerName(m, i));
        }
    }
    return names;
}
