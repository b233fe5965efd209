#pragma once
// The process-wide objects that connect the triggers to the step that
// drives them:
//  - TriggerList: the registry of the trigger objects and the dispatcher of
//    each half-period step (called by the trigger container module);
//  - TriggersQuality: the OR of the triggers' current qualities, which tells
//    any trigger whether some trigger currently flags an event;
//  - TriggerDigitalState: the times of the latest changes of the twelve
//    digital inputs and which of them changed shortly before an event.
// None of them owns the triggers, and none takes a lock: registration
// happens while modules are built, initialised and destroyed, dispatch in
// the trigger container's step. Each dispatcher walks a snapshot of its
// list, so a trigger added or removed during a pass does not disturb it.
// Null pointers are never registered.

#include "TriggerBase.h"

#include <LoggerPerformanceCounter.h>
#include <TrackObject.h>

#include <QList>

#include <ctime>
#include <vector>

namespace logger {

class TriggerList
{
public:
    static TriggerList* getInstance();
    virtual ~TriggerList() = default;

    // Append the trigger; a trigger added twice is called twice per step.
    // A null pointer is refused (logged and counted).
    void addRmsTrigger(TriggerBase* trigger);
    void addEventFlagsTrigger(TriggerBase* trigger);
    void addSignalTrigger(TriggerBase* trigger);
    // Remove the first entry equal to the pointer.
    void removeRmsTrigger(TriggerBase* trigger);
    void removeEventFlagsTrigger(TriggerBase* trigger);
    void removeSignalTrigger(TriggerBase* trigger);
    // Replace the first entry equal to old in place; a null replacement is refused.
    void changeRmsTrigger(TriggerBase* old, TriggerBase* replacement);
    void changeEventFlagsTrigger(TriggerBase* old, TriggerBase* replacement);
    int getCountRms() const { return mRmsTriggers.size(); }
    int getCountEventFlags() const { return mEventFlagsTriggers.size(); }
    int getCountSignal() const { return mSignalTriggers.size(); }

    // Kinds the RMS step evaluates: 1-5, 8-15 and 18.
    static bool isRmsTrigger(EnumTriggerType type);
    static bool isDigitalTrigger(EnumTriggerType type);
    static bool isEventFlagsTrigger(EnumTriggerType type);

    void setCurrentEventFlags(unsigned long long flags) { mCurrentEventFlags = flags; }
    unsigned long long getCurrentEventFlags() const { return mCurrentEventFlags; }
    // Seconds of the latest RMS dispatch.
    float getCurrentDuration() const { return mTriggerPerformance.getDuration(); }

    Quality triggerEvent(unsigned rmsIndex, unsigned auxIndex, unsigned sampleIndex, ReferenceValues& references,
                         unsigned pruStatus);
    Quality triggerEventFlags(unsigned a, unsigned b, timespec time, unsigned char const* flags);
    void triggerSignal(std::shared_ptr<Xtq<float, Quality>> value, EnumSystemType systemType, float x);
    // closeAndResetStates of every RMS and event-flag trigger (signal
    // triggers are not reset): an event in progress is closed with a record
    // that carries the reason.
    void resetTriggerStates(Quality reason = QualityFlags::ModuleReset);
    TriggerBase* findChannel(EnumTriggerType type, int channelIndex);
    // The start limit (percent of its reference) of the first RMS trigger
    // of the kind, switched on or off (a dip: its lower limit, a swell: its
    // upper limit); 0 when there is none. Called in the trigger container's
    // step.
    float getStartLimit(EnumTriggerType type) const;

    static LoggerPerformanceCounter mTriggerPerformance;

private:
    TriggerList() = default;
    bool refuseNull(TriggerBase* trigger, const char* operation);

    unsigned long long mCurrentEventFlags = 0;
    QList<TriggerBase*> mRmsTriggers;
    QList<TriggerBase*> mEventFlagsTriggers;
    QList<TriggerBase*> mSignalTriggers;
    TrackObject mTrack {"TriggerList"};
};

class TriggersQuality
{
public:
    static TriggersQuality* getInstance();
    virtual ~TriggersQuality() = default;

    // Registers the trigger once: a trigger already registered and a null
    // pointer are not added (null is logged and counted).
    static void registerTrigger(TriggerBase* trigger);
    // Removes the entry of the trigger, keeping the order of the others.
    static void unregisterTrigger(TriggerBase* trigger);
    static void clear();
    // OR of the current qualities of the registered triggers.
    static Quality getQualityFlags();
    static void setSumQuality(Quality quality);
    static int count();

private:
    TriggersQuality() = default;

    std::vector<TriggerBase*> mTriggers;
    Quality mSumQuality = QualityFlags::Ok;
    TrackObject mTrack {"TriggersQuality"};
};

class TriggerDigitalState
{
public:
    static constexpr int NumInputs = 12;

    static TriggerDigitalState* getInstance();
    virtual ~TriggerDigitalState() = default;

    // All twelve times to zero (the window stays).
    void reset();
    // Time of the latest change of input 0..11; other inputs are ignored.
    void setActualTime(timespec time, int input);
    // DIN bits of the inputs that changed within the window before the event.
    EnumPqEventSource checkCoincidence(timespec eventTime) const;

private:
    TriggerDigitalState() = default;

    timespec mTimes[NumInputs] {};
    timespec mWindow {0, 100000000};
};

} // namespace logger
