/*
 * Evaluates one trigger: it loads a value from a ring, compares it with limits, and merges the
 * states of up to three phases into one event state with its time. setThreasholdHysteresis
 * prepares the limits; in a step, getRmsBufferValue fills a phase's parameters, checkPhaseLimit
 * derives its next state and getPolyPhaseState combines the phases. The state functions return
 * their result and leave storing it to the caller, who must do so before the next function reads
 * it. configuration, triggerFlags and polyPhaseUtc are shared between these steps.
 */
#include "TriggerBase.h"

#include "TriggerStateMachine.h"
#include "logger/EventTime.h"
#include "logger/TriggerConditions.h"
#include "logger/TriggerRmsOutput.h"

#include <DataXtq.h>
#include <RB_ReadPointer.h>
#include <SystemTypeUtils.h>

using namespace TriggerStates;

bool TriggerParameters::operator==(const TriggerParameters& o) const
{
    // The ring index is left out, so equal values read from different positions compare equal.
    return valid == o.valid && active == o.active && value == o.value && previousValue == o.previousValue &&
           logger::isSameTime(valueTime, o.valueTime) && logger::isSameTime(stateTime, o.stateTime) &&
           quality == o.quality && state == o.state;
}

TriggerBase::TriggerBase() { initTriggerBase(); }

TriggerBase::TriggerBase(const TriggerBase& other)
{
    copyTriggerBase(other);
}

void TriggerBase::initTriggerBase()
{
    configuration.systemType = SystemTypes::Default;
    configuration.numPhases = SystemTypeUtils::getNumPhases(SystemTypes::Default);
    validity = SystemTypeUtils::getValidity(SystemTypes::Default);
    resetBase();
}

void TriggerBase::resetStates() { resetBase(); }

// Clears what a running event has built up. The configuration, triggerRef, validity, triggerFlags
// and the reader slots stay as they are.
void TriggerBase::resetBase()
{
    resetTriggerParameter(parameters);
    counter = 0;
    polyPhaseState = 0;
    previousPolyPhaseState = 0;
    oneShotPending = false;
    startUtc = timespec {};
    endUtc = timespec {};
    currentQuality = QualityFlags::Ok;
}

// Takes over the configuration and the event state but not the measured parameters, channelIndex
// or polyPhaseUtc, which keep the target's values.
void TriggerBase::copyTriggerBase(const TriggerBase& other)
{
    configuration = other.configuration;
    counter = other.counter;
    triggerRef = other.triggerRef;
    validity = other.validity;
    polyPhaseState = other.polyPhaseState;
    startUtc = other.startUtc;
    endUtc = other.endUtc;
    triggerFlags = other.triggerFlags;
    currentQuality = other.currentQuality;
    oneShotPending = other.oneShotPending;
    digitalValue = other.digitalValue;
    previousDigitalValue = other.previousDigitalValue;
    // A reader belongs to the trigger that made it and carries its own position; sharing it would
    // let two triggers move and delete the same one.
    firstReadPointer = nullptr;
    secondReadPointer = nullptr;
}

bool TriggerBase::operator==(const TriggerBase& o) const
{
    if (parameters != o.parameters) {
        return false;
    }
    // The digital values, the previous combined state and the readers are not compared.
    const TriggerConfiguration& a = configuration;
    const TriggerConfiguration& b = o.configuration;
    return a.enabled == b.enabled && a.triggerType == b.triggerType && a.systemType == b.systemType &&
           a.systemFrequency == b.systemFrequency && a.referenceValue == b.referenceValue &&
           a.numPhases == b.numPhases && a.lowerLimit == b.lowerLimit && a.upperLimit == b.upperLimit &&
           a.hysteresis == b.hysteresis && counter == o.counter && polyPhaseState == o.polyPhaseState &&
           currentQuality == o.currentQuality && oneShotPending == o.oneShotPending &&
           logger::isSameTime(startUtc, o.startUtc) && logger::isSameTime(endUtc, o.endUtc) &&
           channelIndex == o.channelIndex && triggerRef == o.triggerRef && triggerFlags == o.triggerFlags &&
           validity == o.validity;
}

// A trigger that does not override these input operations ignores the input and reports Ok.
Quality TriggerBase::triggerEvent(unsigned, unsigned, unsigned, ReferenceValues&, unsigned) { return QualityFlags::Ok; }

Quality TriggerBase::triggerDigitalValues(unsigned, unsigned) { return QualityFlags::Ok; }

Quality TriggerBase::triggerEventFlags(unsigned, unsigned, timespec, unsigned char const*) { return QualityFlags::Ok; }

void TriggerBase::triggerSignal(std::shared_ptr<Xtq<float, Quality> const>, EnumSystemType, float) {}

bool TriggerBase::isInvalid() { return (parameters.quality & QualityFlags::AdcDevReadError) != 0; }

bool TriggerBase::isClockChanged() { return (parameters.quality & QualityFlags::ClockChanged) != 0; }

bool TriggerBase::isConfigChanged() { return (parameters.quality & QualityFlags::ModuleConfigChanged) != 0; }

// Judges the quality of the latest value read. ModuleReset is not among the conditions, so values
// are usable while the ring is still filling.
bool TriggerBase::isDataValid()
{
    if (isInvalid()) {
        return false;
    }
    if (isClockChanged()) {
        return false;
    }
    return !isConfigChanged();
}

bool TriggerBase::isOutputReady(bool) { return TriggerStateMachine::isOutputReady(polyPhaseState, counter); }

void TriggerBase::setReadBufferPointers(RingbufferPointerInterface* first, RingbufferPointerInterface* second)
{
    firstReadPointer = first;
    secondReadPointer = second;
}

void TriggerBase::setThreasholdHysteresis(float threshold, float threshold2, float hysteresis)
{
    TriggerConfiguration& c = configuration;
    switch (c.triggerType) {
    case 1:
    case 5:
    case 7:
    case 8:
        // Kinds that watch for a maximum put the hysteresis below the threshold: 110 with
        // hysteresis 2 gives 108 to 110. The value has to fall back past the lower limit, so noise
        // around the threshold does not end and restart the event.
        c.lowerLimit = threshold - hysteresis;
        c.upperLimit = threshold;
        break;
    case 2:
    case 3:
    case 9:
    case 11:
    case 12:
    case 13:
        // Kinds that watch for a minimum mirror this: 90 with hysteresis 2 gives 90 to 92.
        c.lowerLimit = threshold;
        c.upperLimit = threshold + hysteresis;
        break;
    case 4:
        // Here the hysteresis is a percentage of the threshold: threshold 5 with hysteresis 50
        // gives a lower limit of 2.5.
        c.lowerLimit = threshold - threshold * 0.01f * hysteresis;
        c.upperLimit = threshold;
        break;
    case 15:
        // A band has two thresholds, so the hysteresis cannot be folded into one of the limits. It
        // is stored and applied in checkPhaseLimit.
        c.lowerLimit = threshold;
        c.upperLimit = threshold2;
        c.hysteresis = hysteresis;
        break;
    case 18:
    case 19:
    case 20:
    case 21:
    case 22:
        c.lowerLimit = threshold - hysteresis;
        c.upperLimit = threshold;
        c.hysteresis = hysteresis;
        break;
    default:
        break;
    }
}

float TriggerBase::getScaleFactor(EnumSystemType systemType)
{
    // The factor is the square root of 3, the ratio of phase-to-phase to phase-to-neutral voltage
    // in a balanced three-phase system: 230 V becomes about 398.4 V.
    return SystemTypes::isPhaseToPhase(systemType) ? 1.7320508f : 1.0f;
}

float TriggerBase::getReferenceValue(ReferenceValues& references, EnumTriggerType type, int kind)
{
    float base = references.voltageReference;
    float scale = getScaleFactor(references.systemType);
    // Current types are decided first, so they use the current reference without the voltage
    // factor, whatever triggerRef says.
    if (TriggerType::isCurrentType(type)) {
        base = references.currentReference;
        scale = 1.0f;
    } else if (triggerRef == PhaseReferences) {
        switch (kind) {
        case 0:
            base = references.phaseReference1;
            break;
        case 1:
            base = references.phaseReference2;
            break;
        case 2:
            base = references.phaseReference3;
            break;
        // An index outside 0 to 2 falls back to the common voltage reference.
        default:
            break;
        }
    }
    return base * scale;
}

Quality TriggerBase::getQuality(TriggerState state)
{
    // Only a starting or running event marks the quality. Kinds without a flag of their own, such
    // as 5 or 15, give Ok even then.
    if (state != Start && state != Running) {
        return QualityFlags::Ok;
    }
    switch (configuration.triggerType) {
    case 1:
        return QualityFlags::VoltageSwell;
    case 2:
        return QualityFlags::VoltageDip;
    case 3:
        return QualityFlags::VoltageInterrupt;
    case 4:
        return QualityFlags::VoltageChange;
    case 8:
        return QualityFlags::CurrentPositiveChange;
    case 9:
        return QualityFlags::CurrentNegativeChange;
    case 10:
        return QualityFlags::SnapShot;
    default:
        return QualityFlags::Ok;
    }
}

TriggerState TriggerBase::checkPhaseLimit(float const& reference, TriggerParameters& phase, int phaseIndex)
{
    // Without a valid value the phase goes to Armed, and previousValue keeps the last valid one
    // for the next comparison.
    if (!phase.valid) {
        return Armed;
    }
    const TriggerConfiguration& c = configuration;
    // Limits are percentages of the reference: 90 and 92 at 230 V become 207 V and 211.6 V.
    const float lower = c.lowerLimit * 0.01f * reference;
    const float upper = c.upperLimit * 0.01f * reference;
    const float v = phase.value;
    const TriggerState s = phase.state;
    TriggerState next = NoState;
    // The kinds with limits of their own start an event they begin inside;
    // the current changes (8, 9) have no previous value to compare their
    // first with, and the mains-signalling voltage (7) waits for a normal
    // value as it always did.
    constexpr bool kStartInside = true;
    switch (c.triggerType) {
    case 7:
        next = TriggerStateMachine::getNextMaximumState(v, lower, upper, s);
        break;
    case 1:
    case 5:
    case 18:
    case 19:
    case 20:
    case 21:
    case 22:
        next = TriggerStateMachine::getNextMaximumState(v, lower, upper, s, kStartInside);
        break;
    case 2:
    case 3:
    case 11:
    case 12:
    case 13:
        next = TriggerStateMachine::getNextMinimumState(v, lower, upper, s, kStartInside);
        break;
    case 8:
        // For the change kinds the limits are steps in the unit of the value, added to the
        // previous value rather than scaled by the reference. With limits 4 and 5 and a previous
        // value of 10, the comparison is against 14 and 15.
        next = TriggerStateMachine::getNextMaximumState(v, c.lowerLimit + phase.previousValue,
                                                        c.upperLimit + phase.previousValue, s);
        break;
    case 9:
        next = TriggerStateMachine::getNextMinimumState(v, c.lowerLimit + phase.previousValue,
                                                        c.upperLimit + phase.previousValue, s);
        break;
    case 10:
        next = TriggerStateMachine::getNextOneShotState(oneShotPending, s);
        break;
    case 14:
        next = TriggerStateMachine::getNextTransientState(pruStatus, s, phaseIndex);
        break;
    case 15:
        next = TriggerStateMachine::getNextMinMaxState(v, lower, upper, c.hysteresis * 0.01f * reference, s,
                                                       kStartInside);
        break;
    case 16:
    case 17:
        next = TriggerStateMachine::getNextDigitalState(digitalValue, previousDigitalValue, s);
        break;
    default:
        next = NoState;
        break;
    }
    // This must come after the switch, which still needs the older value. Call the function once
    // per new value; a second call would compare the value with itself.
    phase.previousValue = phase.value;
    return next;
}

TriggerState TriggerBase::getPolyPhaseState(EnumSystemType systemType, TriggerParameters& p1, TriggerParameters& p2,
                                            TriggerParameters& p3, TriggerState current)
{
    const int n = configuration.numPhases;
    const TriggerState orState = TriggerStateMachine::getOrState(p1.state, p2.state, p3.state, n);
    const TriggerState andState = TriggerStateMachine::getAndState(p1.state, p2.state, p3.state, n);
    const EnumPqEventSource flags = logger::TriggerConditions::getTriggerFlags(
        systemType, p1.state, p2.state, p3.state, triggerFlags, configuration.triggerType);
    // Before and at the start the sources are replaced, so flags of an earlier event do not carry
    // over. Later steps add to them, so a phase that joins and leaves again stays recorded.
    if (low(current) == Armed || low(current) == Start || current == Initial) {
        triggerFlags = flags;
    } else {
        triggerFlags |= flags;
    }
    TriggerState next = Initial;
    bool orCombined = true;
    switch (configuration.triggerType) {
    case 1:
    case 2:
    case 4:
    case 5:
    case 8:
    case 9:
    case 19:
        next = TriggerStateMachine::getNextPolyPhaseState(andState, current, orState);
        orCombined = true;
        break;
    case 3:
        // The AND state stands in for the OR state as well, so the OR combination of the phases
        // has no influence on this kind.
        next = TriggerStateMachine::getNextPolyPhaseState(andState, current, andState);
        orCombined = false;
        break;
    case 10:
        next = TriggerStateMachine::getNextPolyPhaseState(andState, current, orState);
        orCombined = false;
        break;
    default:
        // Kinds without a combination rule get a zero time and Initial, though triggerFlags has
        // been updated by then.
        polyPhaseUtc = timespec {};
        return Initial;
    }
    // The time is chosen among the phases named in triggerFlags, so the flags must be updated
    // first.
    polyPhaseUtc = getPolyPhaseUtc(next, orCombined, triggerFlags, p1, p2, p3);
    return next;
}

timespec TriggerBase::getFirstUtc(TriggerParameters& p1, TriggerParameters& p2, TriggerParameters& p3,
                                  EnumPqEventSource sources)
{
    // The code describes the time order of the phases that sources names. If it yields no phase
    // the index is negative and the result is a zero time; getLastUtc works the same way for the
    // latest time.
    const int code = logger::TriggerConditions::getState(configuration.numPhases, sources, p1.valueTime,
                                                         p2.valueTime, p3.valueTime);
    const TriggerParameters* phases[3] = {&p1, &p2, &p3};
    const int i = logger::TriggerConditions::earliestPhase(code);
    return i < 0 ? timespec {} : phases[i]->valueTime;
}

timespec TriggerBase::getLastUtc(TriggerParameters& p1, TriggerParameters& p2, TriggerParameters& p3,
                                 EnumPqEventSource sources)
{
    const int code = logger::TriggerConditions::getState(configuration.numPhases, sources, p1.valueTime,
                                                         p2.valueTime, p3.valueTime);
    const TriggerParameters* phases[3] = {&p1, &p2, &p3};
    const int i = logger::TriggerConditions::latestPhase(code);
    return i < 0 ? timespec {} : phases[i]->valueTime;
}

timespec TriggerBase::getPolyPhaseUtc(TriggerState state, bool orCombined, EnumPqEventSource sources,
                                      TriggerParameters& p1, TriggerParameters& p2, TriggerParameters& p3)
{
    const bool isEnd = state == End;
    // An OR event lasts from the first phase in to the last phase out, an AND event from the last
    // phase in to the first phase out. With phase times of 10, 20 and 30 ms, an OR event starts at
    // 10 and ends at 30, while an AND event starts at 30 and ends at 10.
    return orCombined != isEnd ? getFirstUtc(p1, p2, p3, sources) : getLastUtc(p1, p2, p3, sources);
}

void TriggerBase::checkStartStopState(TriggerState state, TriggerState& outputState, TriggerParameters& phase)
{
    // startUtc and endUtc are overwritten on each matching call, so when several phases start in
    // one step the phase passed last sets the time.
    if (low(state) == Start) {
        phase.stateTime = phase.valueTime;
        startUtc = phase.valueTime;
    } else if (low(state) == End) {
        phase.stateTime = phase.valueTime;
        endUtc = phase.valueTime;
    }
    // Start and End are held in outputState until the caller clears it: if phase 1 reports Start
    // and phase 2 then Running, the output stays Start.
    if (low(outputState) != Start && low(outputState) != End) {
        outputState = state;
        phase.stateTime = phase.valueTime;
    }
}

void TriggerBase::resetEventValues(TriggerState state, logger::PhaseInfos& info, float value)
{
    // While armed, both extremes follow the present value, so an event begins with the last value
    // before it instead of extremes from an earlier event.
    if (state == Armed) {
        info.minimum = value;
        info.maximum = value;
    }
}

void TriggerBase::getRmsBufferValue(unsigned index, TriggerParameters& phase, bool useFirst, bool useSecond)
{
    // useFirst wins when both are set, and an empty first slot does not fall back to the second.
    RingbufferPointerInterface* chosen = useFirst ? firstReadPointer : (useSecond ? secondReadPointer : nullptr);
    auto* reader = dynamic_cast<RB_ReadPointer<DataXtq<float>>*>(chosen);
    // An empty slot or a reader of another element type ends up here. The value, time and quality
    // of the previous read stay in place, so valid has to be checked before using them.
    if (reader == nullptr) {
        phase.valid = false;
        return;
    }
    phase.index = index;
    phase.valid = true;
    reader->setPos(static_cast<int>(index));
    const DataXtq<float>& element = *reader->current();
    phase.value = element.mValue;
    phase.valueTime = element.mTime;
    // The event mark stored with the value is dropped, so it does not pass into this phase's
    // quality.
    phase.quality = element.mQuality & ~QualityFlags::VoltageEvent;
    // Until the ring has filled once, part of it holds no values yet. ModuleReset is the flag by
    // which getOutputData limits the pre-trigger count to what has been written.
    if (!reader->isRbFull()) {
        phase.quality |= QualityFlags::ModuleReset;
    }
}

RmsTimeOrder TriggerBase::getRmsTimeOrder(timespec t1, timespec t2, timespec t3)
{
    using namespace RmsTimeOrders;
    const int c12 = logger::compareTime(t1, t2);
    const int c13 = logger::compareTime(t1, t3);
    const int c23 = logger::compareTime(t2, t3);
    // Strict orders first.
    if (c12 < 0 && c23 < 0) {
        return T1T2T3;
    }
    if (c13 < 0 && c23 > 0 && c12 < 0) {
        return T1T3T2;
    }
    // T1 lies between the other two here, so the order of T2 and T3 follows without a third
    // comparison: 20, 10, 30 gives T2T1T3. The T3T1T2 case below works the same way.
    if (c12 > 0 && c13 < 0) {
        return T2T1T3;
    }
    if (c23 < 0 && c13 > 0 && c12 > 0) {
        return T2T3T1;
    }
    if (c13 > 0 && c12 < 0) {
        return T3T1T2;
    }
    if (c23 > 0 && c12 > 0) {
        return T3T2T1;
    }
    // One time earliest, the other two equal.
    if (c12 < 0 && c23 == 0) {
        return T1First_T2EqT3;
    }
    if (c12 > 0 && c13 == 0) {
        return T2First_T1EqT3;
    }
    if (c13 > 0 && c12 == 0) {
        return T3First_T1EqT2;
    }
    // The two equal times are the earliest, or all three are equal.
    return T1T3T2;
}

void TriggerBase::resetTriggerParameter(TriggerParameters& phase)
{
    // A reset phase counts as valid with value 0, so checkPhaseLimit evaluates it until a failed
    // read clears the flag.
    phase.valid = true;
    phase.active = false;
    phase.value = 0.0f;
    phase.previousValue = 0.0f;
    phase.valueTime = timespec {};
    phase.stateTime = timespec {};
    phase.quality = QualityFlags::Ok;
    // Initial is distinct from Armed: getPolyPhaseState tests for each separately, though both let
    // the sources be replaced.
    phase.state = Initial;
}
