// The trace text of a single PQ event.

#include <LoggerDebug.h>
#include "SinglePqEvent.h"

namespace logger {

// Works on its own copy of the event, so the caller's event is left alone. Type, the three states
// and the time are written for every event; the switch then adds the figures that describe the
// particular type.
QString SinglePqEvent::getSinglePqEventString(SinglePqEvent event)
{
    const TriggerRmsOutput& out = event.mTriggerOutput;
    const auto letter = [](TriggerState s) { return TriggerRmsOutput::getTriggerStateString(s) + QLatin1Char(' '); };
    const EnumTriggerType type = event.getTriggerType();

    QString text = LoggerDebug::getTriggerTypeString(type) + QStringLiteral(", ");
    text += QStringLiteral("State: ") + letter(out.triggerState) + QStringLiteral(", ");
    text += QStringLiteral("RState: ") + letter(out.rmsRecordingState) + QStringLiteral(", ");
    text += QStringLiteral("SState: ") + letter(out.sampleRecordingState) + QStringLiteral(", ");
    text += QStringLiteral(" t=") + LoggerDebug::getUtcStr(out.time) + QStringLiteral(", ");

    const PhaseData* p = event.mEventVoltages.mChannels;
    // The cast cuts off the fraction and the number is padded to three places: 230.9 appears as
    // 230, and 58.0 as 58 with a leading blank, which keeps trace lines aligned.
    const auto sysAndNominal = [&out]() {
        return QStringLiteral("Sys=") + LoggerDebug::getSystemTypeString(out.systemType) + QStringLiteral(" Nom=") +
               QString::number(static_cast<int>(out.referenceValue)).rightJustified(3, QLatin1Char(' '));
    };
    // A swell is described by its highest values, a dip or interruption by depth and remaining
    // minimum, each for the first three channels. Types without a case keep just the common part.
    switch (type) {
    case TriggerType::Swell:
        text += sysAndNominal() + QStringLiteral(" Max=(") +
                LoggerDebug::getTripleFloatString(p[0].maximum, p[1].maximum, p[2].maximum) + QStringLiteral(")");
        break;
    case TriggerType::Dip:
    case TriggerType::Interruption:
        text += sysAndNominal() + QStringLiteral(" Depth=(") +
                LoggerDebug::getTripleFloatString(p[0].depth, p[1].depth, p[2].depth) + QStringLiteral(")") +
                QStringLiteral(" Residual=(") + LoggerDebug::getTripleFloatString(p[0].minimum, p[1].minimum, p[2].minimum) +
                QStringLiteral(")");
        break;
    case TriggerType::RapidVoltageChange:
        // Six significant digits, so 12.3456789 is written as 12.3457.
        text += QStringLiteral("dUmax=(") + QString::number(out.dUmax, 'g', 6) + QStringLiteral(")") +
                QStringLiteral(" dUss=(") + QString::number(out.dUss, 'g', 6) + QStringLiteral(")");
        break;
    default:
        break;
    }
    return text;
}

void SinglePqEvent::trackEventValues(const QString& label)
{
    // Leaves before the event is copied and the strings are built, which would be wasted work with
    // debug output off.
    if (!getLogger()->isDebugEnabled()) {
        return;
    }
    // Index 6 needs at least seven time ranges; with fewer, a zero time is printed instead of
    // reading past the end.
    const timespec rangeStart = mRmsInfos.mTimeRanges.size() > 6 ? mRmsInfos.mTimeRanges[6].start : timespec {};
    const QString text = label + QLatin1Char(' ') + getSinglePqEventString(*this) + QStringLiteral(", utc[6]= ") +
                         LoggerDebug::getUtcStr(rangeStart);
    TRACK_DEBUG(text);
}

} // namespace logger
