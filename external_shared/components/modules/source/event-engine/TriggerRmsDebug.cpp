/*
 * Builds one-line trace texts by joining fixed labels with state letters and with numbers padded
 * to a minimum width, so that successive lines stay roughly in columns. Small text helpers feed
 * three composers: one for an output record and two for the live trigger, which they reach through
 * TriggerRmsDebugSource. Nothing is kept here between calls. The one value a composer writes
 * itself is the event start time in the module's DebugInfo, set by getDebugString.
 */
#include "TriggerRmsDebug.h"

#include "EventTime.h"
#include "TriggerList.h"
#include "TriggerRmsOutput.h"
#include "TriggerRse.h"
#include "TriggerRvc.h"

#include <LoggerDebug.h>
#include <QualityFlags.h>

#include <cstdint>

namespace {

using logger::TriggerRmsOutput;

QString letter(TriggerState s) { return TriggerRmsOutput::getTriggerStateString(s); }

QString g3(float x) { return QString::number(x, 'g', 6).rightJustified(3, QLatin1Char(' ')); }

QString intText(std::int64_t n, int width)
{
    // The cast selects the 64-bit overload whichever type std::int64_t is on the platform. A
    // number longer than width is not cut.
    return QString::number(static_cast<qlonglong>(n)).rightJustified(width, QLatin1Char(' '));
}

} // namespace

void TriggerRmsDebug::reset(DebugInfo& info) { info = DebugInfo {}; }

QString TriggerRmsDebug::getUtcString(timespec time)
{
    // The nanosecond part is scaled to milliseconds: 12 s and 1500000 ns give "(   12,  1.50)".
    return QStringLiteral("(") + intText(time.tv_sec, 5) + QStringLiteral(",") +
           QString::number(static_cast<double>(time.tv_nsec) * 0.000001, 'f', 2).rightJustified(6, QLatin1Char(' ')) +
           QStringLiteral(")");
}

QString TriggerRmsDebug::getBoolString(bool value) { return value ? QStringLiteral("X") : QStringLiteral("-"); }

QString TriggerRmsDebug::getTriggeredString(bool first, bool second, bool third)
{
    // The calls must stay in phase order, because the position in the text tells the phase: first
    // and third set give "1-3".
    const QString off = QStringLiteral("-");
    QString text;
    TriggerRmsOutput::AddFlag(first, QStringLiteral("1"), off, text);
    TriggerRmsOutput::AddFlag(second, QStringLiteral("2"), off, text);
    TriggerRmsOutput::AddFlag(third, QStringLiteral("3"), off, text);
    return text;
}

QString TriggerRmsDebug::getSteadyStateString(logger::TriggerRvc& rvc, EnumTriggerType type)
{
    // Blanks instead of an empty text hold the place of the letters, and rvc is not read for the
    // other types.
    if (type != TriggerType::RapidVoltageChange) {
        return QStringLiteral("   ");
    }
    return rvc.getSteadyStateString(0) + rvc.getSteadyStateString(1) + rvc.getSteadyStateString(2);
}

QString TriggerRmsDebug::getEventString(logger::TriggerRmsOutput& output)
{
    const QString t = TriggerRmsOutput::getTriggerTypeString(output.triggerType) + QStringLiteral(";");
    const QString s = letter(output.triggerState) + QStringLiteral(";");
    switch (output.triggerType) {
    case TriggerType::Swell:
    case TriggerType::Dip:
    case TriggerType::Interruption: {
        // The depth comes from phase 1 alone, although the extremes are printed for all three
        // phases. A swell gets no depth field.
        const QString depth = output.triggerType == TriggerType::Swell
                                  ? QString()
                                  : QStringLiteral(" Depth= ") + g3(output.phase1.depth);
        return t + QStringLiteral("Min=(") + g3(output.phase1.minimum) + QStringLiteral(".") +
               g3(output.phase2.minimum) + QStringLiteral(".") + g3(output.phase3.minimum) + QStringLiteral(")") +
               QStringLiteral(" Max=(") + g3(output.phase1.maximum) + QStringLiteral(".") + g3(output.phase2.maximum) +
               QStringLiteral(".") + g3(output.phase3.maximum) + QStringLiteral(")") + depth + s;
    }
    case TriggerType::RapidVoltageChange:
        return t + QStringLiteral("dUmax=(") + g3(output.dUmax) + QStringLiteral(")") + QStringLiteral(" dUss=(") +
               g3(output.dUss) + QStringLiteral(")") + s;
    case TriggerType::Frequency:
        return t + letter(output.triggerState) + s;
    default:
        return t + s;
    }
}

// The time is the caller's and DebugInfo is left alone, unlike in getDebugString. RCnt is the
// remaining count of the RMS recording; the sample recording shows only its state letter.
QString TriggerRmsDebug::getStateString(TriggerRmsDebugSource& trigger, timespec time)
{
    EventTrigger& e = trigger.getDebugTrigger();
    return LoggerDebug::getTriggerTypeString(e.getTriggerType()) + QStringLiteral(": ") + getUtcString(time) +
           QStringLiteral(", ") + QStringLiteral("Pstate=") + letter(e.polyPhaseState) + QStringLiteral(", ") +
           QStringLiteral("Rstate=") + letter(e.mRmsDisturbState.state) + QStringLiteral(", ") +
           QStringLiteral("Sstate=") + letter(e.mSampleDisturbState.state) + QStringLiteral(", ") +
           QStringLiteral("TCnt=") + intText(e.counter, 3) + QStringLiteral(", ") + QStringLiteral("RCnt=") +
           intText(e.mRmsDisturbState.maxRemaining, 3) + QStringLiteral(", ") + QStringLiteral("RseRun=") +
           getBoolString(trigger.getDebugRse().isRunning()) + QStringLiteral(", ");
}

QString TriggerRmsDebug::getDebugString(TriggerRmsDebugSource& trigger, bool run, bool other)
{
    EventTrigger& e = trigger.getDebugTrigger();
    DebugInfo& info = trigger.getDebugInfo();
    // This must come before dt is taken. On the start step both times are then equal, so dt counts
    // from this event and not from the one before. Later steps keep the stored start, and dt goes
    // on counting from it even after the event has ended.
    if (e.polyPhaseState == TriggerStates::Start) {
        info.eventStartTime = info.currentTime;
    }
    const timespec dt = logger::durationBetween(info.eventStartTime, info.currentTime);
    const EnumTriggerType type = e.getTriggerType();
    logger::TriggerRvc& rvc = trigger.getDebugRvc();

    QString o = QStringLiteral(" ");
    // Eleven blanks match three counts of width 3 with two points between them (3+1+3+1+3), so the
    // quality text behind them keeps its column for the other types.
    QString c = QString(11, QLatin1Char(' '));
    if (type == TriggerType::RapidVoltageChange) {
        o = getBoolString(other);
        c = intText(rvc.getSteadyStateCount(0), 3) + QStringLiteral(".") + intText(rvc.getSteadyStateCount(1), 3) +
            QStringLiteral(".") + intText(rvc.getSteadyStateCount(2), 3);
    }
    // The trig field shows the active flags of the single phases and can therefore differ from the
    // poly-phase letter. The closing quality is read from logger::TriggersQuality, not from this
    // trigger's currentQuality.
    return TriggerRmsOutput::getTriggerTypeString(type) + QStringLiteral(";Src:") +
           TriggerRmsOutput::getTriggerSourceString(e.triggerFlags) + QStringLiteral(" dt") + getUtcString(dt) +
           QStringLiteral(" State(prs:") + letter(e.polyPhaseState) + letter(e.mRmsDisturbState.state) +
           letter(e.mSampleDisturbState.state) + QStringLiteral(")") + QStringLiteral(" trig:") +
           getTriggeredString(e.mPhaseTrigger[0].parameters.active, e.mPhaseTrigger[1].parameters.active,
                              e.mPhaseTrigger[2].parameters.active) +
           QStringLiteral(" Cnt(r,t:") + intText(e.mRmsDisturbState.maxRemaining, 5) + QStringLiteral(",") +
           intText(e.counter, 3) + QStringLiteral(")") + QStringLiteral(" run:") + getBoolString(run) +
           QStringLiteral(" oth:") + o + QStringLiteral(" v:") + getBoolString(e.isDataValid()) +
           QStringLiteral(" stdy:") + getSteadyStateString(rvc, type) + QStringLiteral(",") + c +
           QStringLiteral(" q:") + QualityFlags::toString(logger::TriggersQuality::getQualityFlags());
}
