#pragma once
// One power-quality event of one RMS trigger input, from the record that
// opens it to the moment it is written: the last trigger output record
// taken over, the states of its RMS and sample recordings, the voltages and
// currents that describe it. The event recorder owns 25 of them (one per
// trigger input), feeds them and decides the transitions; the event only
// holds data and answers questions about it. A value type: copied member by
// member, nothing shared.

#include "DisturbInfo.h"
#include "EventVoltages.h"
#include "SingleEventBase.h"
#include "TriggerRmsOutput.h"

#include <XtqTypes.h>

#include <QString>

namespace logger {

class SinglePqEvent : public SingleEventBase
{
public:
    // The owner passes 11 RMS loggers and 1 sample logger.
    SinglePqEvent(unsigned int numRmsLoggers, unsigned int numSampleLoggers, DisturbInfoGlobal& global);
    SinglePqEvent(const SinglePqEvent&) = default;
    SinglePqEvent& operator=(const SinglePqEvent&) = default;
    ~SinglePqEvent() override = default;

    // Type and state are those of the trigger output record.
    EnumTriggerType getTriggerType() const override { return mTriggerOutput.triggerType; }
    TriggerState getTriggerState() const override { return mTriggerOutput.triggerState; }
    void setTriggerType(EnumTriggerType type) override { mTriggerOutput.triggerType = type; }
    void setTriggerState(TriggerState state) override { mTriggerOutput.triggerState = state; }

    // Both recordings' step records to 0, the times to zero, the trigger
    // state armed, the output record reset. Time ranges, logger counts,
    // pre-trigger counts, sources, current module, classified type, the
    // last-state words and the end-pending flag stay.
    void resetStates();
    // The number of RMS loggers in use (4 x current modules + 7).
    void changeNumLoggers(unsigned int n);
    // 1..10 for the first of the bits DIN1..DIN10 set in the sources, else 0.
    unsigned getCurrentModule() const;

    bool isStartState() const;
    bool isRunState() const;
    bool isEndState() const;
    bool isStartOrEndState() const;
    // The trigger or one of the recordings is start, running or end.
    bool isLogging() const;

    // Value 4 of an incoming record (0 when it is too short).
    static TriggerState getItqTriggerState(ItqConstPointer record);
    // Takes a trigger output record over into the event.
    void copyInputValues(ItqConstPointer record);
    // In the start state: at least 10 RMS values and 1800 samples.
    void checkPretrigger();
    // True when trigger, RMS or sample recording state differs from the
    // triple of the previous call; stores the current triple.
    bool hasStateChangedDebug();
    void setDefaultState();
    // Ends one processing step; complete returns the event to armed.
    void updateDatas(bool complete);
    // Composes the event's trace text at DEBUG.
    void trackEventValues(const QString& label);
    // 4 values: trigger type, end seconds, end nanoseconds, trigger state;
    // timestamp the start time.
    ItqPointer getOutputItq() const;

    static QString getSinglePqEventString(SinglePqEvent event);

    // The minimum pre-trigger lengths of the start step.
    static constexpr int MinRmsPretrigger = 10;
    static constexpr int MinSamplePretrigger = 1800;

    unsigned int mEventIndex = 0;
    unsigned int mCurrentModule = 0;
    DisturbInfoGlobal mGlobalInfo;
    EnumPqEventSource mEventSource = 0;
    DisturbInfo mRmsInfos;
    DisturbInfo mSampleInfos;
    TriggerRmsOutput mTriggerOutput;
    EventVoltages mEventVoltages;
    EnumTriggerType mClassifiedType = 0;
    TriggerState mLastState = 0;
    TriggerState mLastRmsState = 0;
    TriggerState mLastSampleState = 0;
    bool mEndPending = false;
    // Samples of the event's excerpt that the acquisition overwrote before
    // the sample reader got to them (counted from the event's start).
    long long mSamplesOverwritten = 0;
    // Half periods of its RMS record overwritten before the RMS reader got
    // to them (counted from the event's start).
    long long mRmsOverwritten = 0;
};

} // namespace logger
