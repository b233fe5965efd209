#pragma once
// One configured power-quality trigger: one event kind (dip, swell,
// interruption, rapid voltage change, current events, snapshot, frequency,
// fourth voltage) with its limits, evaluated once per half period by the
// trigger container (through the process-wide trigger list, in the
// container's thread) on the rings the container fills. While an event is
// reported it emits the 34-value trigger record on its Synclog output for
// the quality-event recorder.
//
// The step, the reset input and the start-trigger input each hold the
// trigger's lock for their whole run: a reset or a snapshot request never
// interleaves with a step.

#include <ChannelBaseTriggerRms.h>
#include <RingBuf.h>
#include <SampleRingGuard.h>
#include <TriggerRmsDebug.h>
#include <logger/TriggerRse.h>
#include <logger/TriggerRvc.h>

#include <ctime>

class ChannelTriggerRms : public ChannelBaseTriggerRms, public TriggerRmsDebugSource
{
    Q_OBJECT

public:
    static constexpr unsigned ResetHoldOff = 200;
    // The flags of a half period whose values a trigger cannot judge.
    static constexpr Quality InvalidDataFlags =
        QualityFlags::AdcDevReadError | QualityFlags::ClockChanged | QualityFlags::ModuleConfigChanged;

    explicit ChannelTriggerRms(QObject* parent = nullptr);
    explicit ChannelTriggerRms(const char* name, QObject* parent = nullptr);
    ~ChannelTriggerRms() override;

    bool initialize() override;
    void getNewConfiguration() override;
    // The first call closes an event or recording in progress with a record
    // flagged ModuleInterval_Incomplete; the trigger is not evaluated again.
    void stop() override;

    void calculateStartTrigger(const XtqInput<EtqFake, Quality>& input) override;
    void calculateReset(const XtqInput<EtqFake, Quality>& input) override;

    void resetStates() override;
    void closeAndResetStates(Quality reason) override;
    void sendItq(ItqPointer record) override;
    bool createReadPointers() override;
    void closeReadPointers() override;
    Quality triggerEvent(unsigned rmsIndex, unsigned h2Index, unsigned sampleIndex, ReferenceValues& references,
                         unsigned pruStatus) override;

    // " " and "invalid, ", "clock, ", "config" for the conditions of the phases.
    QString getValidityString();

    // Read by the trace texts.
    EventTrigger& getDebugTrigger() override { return *this; }
    logger::TriggerRse& getDebugRse() override { return mRse; }
    logger::TriggerRvc& getDebugRvc() override { return mRvc; }
    DebugInfo& getDebugInfo() override { return mDebugInfo; }

    // Accessors of the detector, the classifier and the step.
    timespec getDuration() const { return mRvc.getDuration(); }
    timespec getUtcStart() const { return mRvc.getUtcStart(); }
    timespec getUtcEnd() const { return mRvc.getUtcEnd(); }
    float getDussSystem() const { return mRvc.getDussSystem(); }
    float getDumaxSystem() const { return mRvc.getDumaxSystem(); }
    bool isSteadyState() const { return mRvc.isSteadyState(); }
    bool getOtherChannelTriggered() const { return mRvc.getOtherChannelTriggered(); }
    DataXtq<float> readH2Value(unsigned ringIndex, unsigned phase) { return mRse.readH2Value(ringIndex, phase); }
    float getH2Value(int phase) const { return mRse.getH2Value(phase); }
    // L1, L2, L3 for 0..2 and again for 4..6; else 0.
    float getCurrentVoltage(int index) const;
    timespec getPretriggerUtcRms(unsigned index, unsigned count);
    timespec getPretriggerUtcSamples(unsigned index, unsigned count);
    const TriggerParameters& getReadedValues(int phase) const;
    void setMinMax(int phase, float minimum, float maximum);
    // As the StartTrigger input.
    void snapShot();
    // The recent evaluations (time and combined state), kept for inspection.
    const RingBuf<timespec>& evaluationTimes() const { return mEvaluationTimes; }
    const RingBuf<int>& evaluationValues() const { return mEvaluationValues; }

protected:
    // The limit check of one phase inside checkSystemLimit; the phases are
    // checked in the order of their value times.
    virtual TriggerState checkPhase1Limit(TriggerState incoming, const float reference[3], Quality& q);
    virtual TriggerState checkPhase2Limit(TriggerState incoming, const float reference[3], Quality& q);
    virtual TriggerState checkPhase3Limit(TriggerState incoming, const float reference[3], Quality& q);

private:
    // The frequency and the fourth-voltage kinds, one value per half period.
    bool isSingleValueKind() const;
    // The half period's values can be judged (none of InvalidDataFlags).
    bool isStepValid();
    // The quality of the half period's values: that of the single value, or
    // the phases' (given).
    Quality stepQuality(Quality phases) const;
    void resetStatesUnlocked();
    // An event or recording in progress is closed with a record that carries
    // the reason; true when there was one.
    bool closeInProgress(Quality reason);
    // The record that closes them, at the given time (none: the event's
    // last); `what` says why in the log. An event cut so keeps what it had:
    // a change its largest deviation so far and its duration up to the cut,
    // a dip its classification by the values so far.
    void closeEvent(Quality reason, bool eventOpen, bool rmsOpen, bool samplesOpen, const timespec& at,
                    const char* what);
    // A half period that cannot be judged inside an event or recording: not
    // evaluated, noted in the event's flags. False outside one.
    bool passOverInvalidData(Quality q, bool eventOpen, bool rmsOpen, bool samplesOpen);
    // Tracks a phase that starts its event from the initial state (the
    // trigger began inside it); at the event's start its flags are set.
    void notePhaseState(int phase, TriggerState before, TriggerState after);
    void noteEventStart(TriggerState before);
    bool startedInside() const;
    // The recordings of a change that has ended, cut off by another voltage
    // event in this step: closed with one record, flagged when a recording
    // had more to take.
    void closeCutRecordings(unsigned rmsIndex, unsigned sampleIndex);
    void sendOutput();
    static bool isRecording(TriggerState s);
    void getConfigParameters();
    void updateParameters(ReferenceValues& references, unsigned rmsIndex, unsigned sampleIndex);
    Quality getRmsValues(unsigned rmsIndex);
    Quality triggerRmsValues(unsigned rmsIndex, unsigned h2Index, unsigned sampleIndex, ReferenceValues& references);
    TriggerState checkSystemLimit(ReferenceValues& references, TriggerState previous, Quality& q);
    TriggerState checkPhaseLimit(int phase, TriggerState incoming, const float reference[3], Quality& q);
    void getEventVoltages(TriggerState state, float y);
    Quality triggerFrequencyValue(unsigned h2Index, unsigned rmsIndex, unsigned sampleIndex);
    Quality triggerVoltage4Value(unsigned rmsIndex, unsigned sampleIndex, ReferenceValues& references);
    Quality singleValueStep(float reference, EnumPqEventSource source, unsigned rmsIndex, unsigned sampleIndex);
    Quality triggerRvcValues(unsigned rmsIndex, unsigned sampleIndex, ReferenceValues& references);
    void advanceRecordings(TriggerState state, unsigned rmsIndex, unsigned sampleIndex);
    void checkRseTrigger(unsigned h2Index);
    void checkRmsUtc(const TriggerParameters& phase);
    void checkSampleUtc(unsigned sampleIndex);
    bool gapStarts(LossEpisode& gaps, const char* what, std::int64_t nowNs);
    void recordEvaluation(timespec time, int value);
    static EnumPqEventSource getSyncChannelSource(std::int32_t channel);

    const CaConfigParamsTriggerRms& params() const { return mReceivingConfig.mParams; }

    logger::TriggerRse mRse;
    logger::TriggerRvc mRvc;
    ReferenceValues mReferences;
    timespec mLastRmsUtc {};
    timespec mLastSampleUtc {};
    // A time gap keeps coming back while the module is behind: the first of
    // a run is logged, the rest counted until the times are steady again.
    LossEpisode mRmsGaps;
    LossEpisode mSampleGaps;
    // The time of the last value of a valid step: where a closed event ends.
    timespec mLastValidUtc {};
    unsigned mPruStatusWord = 0;
    // The flags of the data of the event in progress, carried by each of
    // its records and those of its recordings: ModuleInterval_Incomplete
    // when it began before the trigger saw it (the program's start, a
    // reset), the flags of half periods of it that could not be judged. Set
    // at its start, cleared when it and its recordings are over.
    Quality mEventFlags = QualityFlags::Ok;
    // Half periods of the event that could not be judged (logged at its first
    // and, with the count, when the event is over).
    unsigned mInvalidHalves = 0;
    // Phase k (0 for the single-value kinds) began its event from the
    // initial state; cleared when it is armed.
    bool mStartedInside[NumPhases] = {};
    // The detector cancelled a running change in this step.
    bool mRvcCancelled = false;
    // The recordings of an ended change were closed in this step.
    bool mRvcRecordingsClosed = false;
    // The ring values since the last clock step's half period, while a
    // pre-trigger could still reach back to it: an event's pre-trigger stops
    // there (what lies before carries the clock before the step and went
    // with the events the step closed).
    struct SinceClockStep
    {
        bool recent = false;
        long long halfPeriods = 0;
        long long samples = 0;
        unsigned rmsIndex = 0;
        unsigned sampleIndex = 0;
    };
    SinceClockStep mSinceClockStep;
    void followClockStep(unsigned rmsIndex, unsigned sampleIndex);
    // The largest ".pretrigRms" reported as beyond the ring (0: none).
    quint32 mPretriggerReported = 0;
    // The kind the read pointers were made for (-1: not made yet).
    EnumTriggerType mReadPointersType = -1;
    DebugInfo mDebugInfo;
    RingBuf<timespec> mEvaluationTimes {10};
    RingBuf<int> mEvaluationValues {10};
};
