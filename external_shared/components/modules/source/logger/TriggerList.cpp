/*
 * Passes measurements on to the registered triggers and gathers their quality. TriggerList keeps
 * separate lists for RMS, event-flag and signal triggers and calls each list in the order of
 * registration. TriggersQuality holds its own set of triggers and combines their quality flags,
 * while TriggerDigitalState remembers a time per digital input to match events against. The lists
 * hold plain pointers that nothing here deletes, so a trigger has to be taken out of both
 * TriggerList and TriggersQuality before it is destroyed.
 */
#include "TriggerList.h"

#include "EventTime.h"

#include <algorithm>

namespace logger {

LoggerPerformanceCounter TriggerList::mTriggerPerformance;

TriggerList* TriggerList::getInstance()
{
    static TriggerList instance;
    return &instance;
}

bool TriggerList::refuseNull(TriggerBase* trigger, const char* operation)
{
    // True means refused: the null has been logged and the caller must not go on.
    if (trigger != nullptr) {
        return false;
    }
    TRACK_LOG_ERROR(mTrack.getLogger(), operation << ": no trigger (null) refused");
    return true;
}

void TriggerList::addRmsTrigger(TriggerBase* trigger)
{
    if (!refuseNull(trigger, "addRmsTrigger")) {
        // Duplicates are not filtered: a trigger added twice is called twice per measurement, and
        // removeRmsTrigger takes out one entry at a time.
        mRmsTriggers.append(trigger);
    }
}

void TriggerList::addEventFlagsTrigger(TriggerBase* trigger)
{
    if (!refuseNull(trigger, "addEventFlagsTrigger")) {
        mEventFlagsTriggers.append(trigger);
    }
}

void TriggerList::addSignalTrigger(TriggerBase* trigger)
{
    if (!refuseNull(trigger, "addSignalTrigger")) {
        mSignalTriggers.append(trigger);
    }
}

void TriggerList::removeRmsTrigger(TriggerBase* trigger) { mRmsTriggers.removeOne(trigger); }

void TriggerList::removeEventFlagsTrigger(TriggerBase* trigger) { mEventFlagsTriggers.removeOne(trigger); }

void TriggerList::removeSignalTrigger(TriggerBase* trigger) { mSignalTriggers.removeOne(trigger); }

void TriggerList::changeRmsTrigger(TriggerBase* old, TriggerBase* replacement)
{
    if (refuseNull(replacement, "changeRmsTrigger")) {
        return;
    }
    const int i = mRmsTriggers.indexOf(old);
    if (i >= 0) {
        // Replaced in place, so the new trigger keeps the old one's turn in the calling order. If
        // the old one is not listed, nothing changes.
        mRmsTriggers[i] = replacement;
    }
}

void TriggerList::changeEventFlagsTrigger(TriggerBase* old, TriggerBase* replacement)
{
    if (refuseNull(replacement, "changeEventFlagsTrigger")) {
        return;
    }
    const int i = mEventFlagsTriggers.indexOf(old);
    if (i >= 0) {
        mEventFlagsTriggers[i] = replacement;
    }
}

bool TriggerList::isRmsTrigger(EnumTriggerType type)
{
    const auto t = static_cast<std::uint32_t>(type);
    // Each set bit of the mask accepts the type with that number: 1 to 5, 8 to 15 and 18. Type 6
    // shifts a 0 into the lowest place and is rejected. The range test must come first, because
    // shifting a 32-bit value by 32 or more is undefined; a negative type becomes a large number
    // and fails it too.
    return t <= 18 && ((0x4FF3Eu >> t) & 1u) != 0;
}

bool TriggerList::isDigitalTrigger(EnumTriggerType type)
{
    return type == TriggerType::DigitalOn || type == TriggerType::DigitalOff;
}

bool TriggerList::isEventFlagsTrigger(EnumTriggerType type) { return type == TriggerType::CurrentEvent; }

Quality TriggerList::triggerEvent(unsigned rmsIndex, unsigned auxIndex, unsigned sampleIndex,
                                  ReferenceValues& references, unsigned pruStatus)
{
    mTriggerPerformance.startTimer();
    // Loops over a copy, so a trigger may add or remove entries during its call without upsetting
    // the iteration. Such a change takes effect with the next measurement; an entry removed
    // meanwhile is still called in this round.
    const QList<TriggerBase*> triggers = mRmsTriggers;
    Quality result = QualityFlags::Ok;
    for (TriggerBase* trigger : triggers) {
        if (trigger == nullptr) {
            continue;
        }
        const EnumTriggerType type = trigger->getTriggerType();
        if (isRmsTrigger(type)) {
            // Quality flags are combined by OR, so a flag raised by one trigger is not lost
            // through a later one. Types that are neither RMS nor digital are passed over.
            result |= trigger->triggerEvent(rmsIndex, auxIndex, sampleIndex, references, pruStatus);
        } else if (isDigitalTrigger(type)) {
            result |= trigger->triggerDigitalValues(auxIndex, sampleIndex);
        }
    }
    mTriggerPerformance.stopTimer();
    return result;
}

Quality TriggerList::triggerEventFlags(unsigned a, unsigned b, timespec time, unsigned char const* flags)
{
    const QList<TriggerBase*> triggers = mEventFlagsTriggers;
    for (TriggerBase* trigger : triggers) {
        if (trigger != nullptr) {
            trigger->triggerEventFlags(a, b, time, flags);
        }
    }
    // The result is Ok whatever happened in the triggers, and also for an empty list.
    return QualityFlags::Ok;
}

void TriggerList::triggerSignal(std::shared_ptr<Xtq<float, Quality>> value, EnumSystemType systemType, float x)
{
    const QList<TriggerBase*> triggers = mSignalTriggers;
    for (TriggerBase* trigger : triggers) {
        if (trigger != nullptr) {
            // Every trigger receives the same shared object, not a copy of its own.
            trigger->triggerSignal(value, systemType, x);
        }
    }
}

void TriggerList::resetTriggerStates(Quality reason)
{
    const QList<TriggerBase*> rms = mRmsTriggers;
    for (TriggerBase* trigger : rms) {
        // Used without a null test, since the add and change methods let no null into the lists.
        // The signal triggers are not part of this reset.
        trigger->closeAndResetStates(reason);
    }
    const QList<TriggerBase*> flags = mEventFlagsTriggers;
    for (TriggerBase* trigger : flags) {
        trigger->closeAndResetStates(reason);
    }
}

TriggerBase* TriggerList::findChannel(EnumTriggerType type, int channelIndex)
{
    // RMS triggers are searched before event-flag triggers and the first match wins. The caller
    // has to expect null when none fits.
    for (const QList<TriggerBase*>* list : {&mRmsTriggers, &mEventFlagsTriggers}) {
        for (TriggerBase* trigger : *list) {
            if (trigger->getTriggerType() == type && trigger->channelIndex == channelIndex) {
                return trigger;
            }
        }
    }
    return nullptr;
}

float TriggerList::getStartLimit(EnumTriggerType type) const
{
    for (TriggerBase* trigger : mRmsTriggers) {
        // (Switched off, its threshold still bounds a dip or a swell.)
        if (trigger->getTriggerType() != type) {
            continue;
        }
        const TriggerConfiguration& c = trigger->configuration;
        // Dips and interruptions start by falling below a limit, so theirs is the lower one; other
        // types use the upper. Only the first trigger of the type is consulted.
        return TriggerType::isDipType(type) || type == TriggerType::Interruption ? c.lowerLimit : c.upperLimit;
    }
    // No trigger of this type; a configured limit of 0 looks the same to the caller.
    return 0.0f;
}

TriggersQuality* TriggersQuality::getInstance()
{
    static TriggersQuality instance;
    return &instance;
}

void TriggersQuality::registerTrigger(TriggerBase* trigger)
{
    TriggersQuality* self = getInstance();
    if (trigger == nullptr) {
        TRACK_LOG_ERROR(self->mTrack.getLogger(), "registerTrigger: no trigger (null) refused");
        return;
    }
    std::vector<TriggerBase*>& v = self->mTriggers;
    // Registering is idempotent: a second call for the same trigger leaves the count unchanged, so
    // one unregisterTrigger is enough to remove it.
    if (std::find(v.begin(), v.end(), trigger) == v.end()) {
        v.push_back(trigger);
    }
}

void TriggersQuality::unregisterTrigger(TriggerBase* trigger)
{
    std::vector<TriggerBase*>& v = getInstance()->mTriggers;
    auto it = std::find(v.begin(), v.end(), trigger);
    if (it != v.end()) {
        v.erase(it);
    }
}

void TriggersQuality::clear() { getInstance()->mTriggers.clear(); }

Quality TriggersQuality::getQualityFlags()
{
    // Starts from Ok and adds each trigger's flags, so an empty set yields Ok. The value stored by
    // setSumQuality does not enter here.
    Quality q = QualityFlags::Ok;
    for (TriggerBase* trigger : getInstance()->mTriggers) {
        q |= trigger->getCurrentQuality();
    }
    return q;
}

void TriggersQuality::setSumQuality(Quality quality) { getInstance()->mSumQuality = quality; }

int TriggersQuality::count() { return static_cast<int>(getInstance()->mTriggers.size()); }

TriggerDigitalState* TriggerDigitalState::getInstance()
{
    static TriggerDigitalState instance;
    return &instance;
}

void TriggerDigitalState::reset()
{
    for (timespec& t : mTimes) {
        // A zero time counts as unset in checkCoincidence, so after a reset no input matches until
        // it reports again.
        t = timespec {};
    }
}

void TriggerDigitalState::setActualTime(timespec time, int input)
{
    // An input number outside the array is ignored, which keeps the write within mTimes.
    if (input >= 0 && input < NumInputs) {
        mTimes[input] = time;
    }
}

EnumPqEventSource TriggerDigitalState::checkCoincidence(timespec eventTime) const
{
    // A nanosecond part of 0 is taken as no time set, here for the event and below for each input.
    if (eventTime.tv_nsec == 0) {
        return 0;
    }
    const timespec limit = subtractTime(eventTime, mWindow);
    EnumPqEventSource bits = 0;
    for (int i = 0; i < NumInputs; ++i) {
        // With a window of 100 ms and an event at 5.250 s the limit is 5.150 s: an input at 5.200
        // s sets its bit, one at 5.100 s does not. There is no upper bound, so an input time after
        // the event counts as well.
        if (mTimes[i].tv_nsec != 0 && isLater(mTimes[i], limit)) {
            bits |= PqEventSource::DIN1 << i;
        }
    }
    return bits;
}

} // namespace logger
