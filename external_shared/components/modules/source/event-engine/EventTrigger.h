#pragma once
// The trigger object of one RMS event trigger. It watches the half-period
// RMS values of up to three phases (or one frequency, fourth-voltage or
// current channel, by trigger type) and says when an event starts, runs and
// ends, when the RMS and sample recordings of the event are due, and what
// the trigger's output record carries.
//
// The RMS trigger module is an EventTrigger (it is the second base of its
// generated channel base): the module evaluates its trigger type on the
// objects held here (three phase triggers, two recording states, the output
// record) and calls the operations below from its half-period step, its
// reset and its start-trigger input, each under triggerMutex(). The
// registries reach the trigger through the virtual operations of
// TriggerBase.
//
// The read pointers belong to the trigger: createReadPointers makes them,
// closeReadPointers deletes them; the destructor does not touch them (the
// module closes them before it goes).

#include "DisturbStateMachine.h"
#include "RingbufferList.h"
#include "TriggerBase.h"
#include "logger/TriggerRmsOutput.h"

#include <DataXtq.h>
#include <strEQT.h>

#include <QMutex>

class EventTrigger : public TriggerBase
{
public:
    static constexpr int NumPhases = 3;
    // Ring sizes asked for when a buffer has to be created here.
    static constexpr int RmsRingSize = DisturbStateMachine::RmsRingSize;
    static constexpr int FrequencyRingSize = 15;
    static constexpr int SampleRingSize = DisturbStateMachine::SampleRingSize;
    static constexpr int SampleRingReserve = 3600;

    EventTrigger();
    // A trigger of its own (lock, buffer lists, no read pointers) with the
    // states and the output record of the other (copyEventTrigger).
    EventTrigger(const EventTrigger& other);
    EventTrigger& operator=(const EventTrigger&) = delete;
    ~EventTrigger() override;

    void resetStates() override;
    // The read pointers of the configured trigger type, each made only where
    // its slot is empty, and the "SampleQuality" pointer. True when the
    // "SampleQuality" pointer exists afterwards.
    bool createReadPointers() override;
    void closeReadPointers() override;
    // Over the three phase triggers (their own virtual operations): OR of
    // the single conditions, AND of the validity.
    bool isInvalid() override;
    bool isClockChanged() override;
    bool isConfigChanged() override;
    bool isDataValid() override;
    // Output due in this step: the trigger or one of its recordings is at a
    // start or an end, or running with the counter run out, or force.
    bool isOutputReady(bool force) override;

    // An event, or a recording of an event that has ended, is in progress.
    bool isRunning();
    // Phase 0..2: its first read pointer when first is set, else its second
    // when second is set, else none.
    RingbufferPointerInterface* getReader(unsigned phase, bool first, bool second);
    // isDataValid; when false the recordings, the caller's state are armed
    // and the counter is 0.
    bool checkOutputState(TriggerState& state);
    // Completes the output record and packs it.
    ItqPointer getOutputData(EnumTriggerType rseResult, int rvcValueCount, int maxRmsItems, int maxSampleItems,
                             EnumTriggerType triggerType);
    // The trigger states and the output record of the other trigger.
    void copyEventTrigger(const EventTrigger& other);
    // The base and the three phase triggers.
    bool operator==(const EventTrigger& other) const;
    bool operator!=(const EventTrigger& other) const { return !(*this == other); }

    // The lock of the module's step, reset and start-trigger input.
    QMutex& triggerMutex() { return mTriggerMutex; }
    RB_ReadPointer<strEQT>* sampleQualityReader() const { return mSampleQualityReader; }

    DisturbanceState mRmsDisturbState;
    DisturbanceState mSampleDisturbState;
    TriggerBase mPhaseTrigger[NumPhases];
    // Entries 0..2 for U1N..U3N, 3..5 for U12..U31: the parameters of phase
    // triggers 1, 2, 3 twice.
    TriggerParameters* const mPhaseParameters[2 * NumPhases];
    logger::TriggerRmsOutput mOutput;
    // The output records sent, used again once the recorders have let go
    // of them (a rapid voltage change sends one every half period). The
    // recorders' thread writes files and can hold seconds of them while it
    // does: the pool's 256 records are 2.1 s at 60 Hz.
    RecordPool<Itq> mOutputRecords;
    bool mOutputSent = false;

private:
    void createRmsReader(RingbufferPointerInterface*& slot, const QString& name, int size);
    void deleteRmsReader(RingbufferPointerInterface*& slot);

    // A plain member: a trigger always has its lock.
    QMutex mTriggerMutex;
    RingbufferList<DataXtq<float>> mRmsBufferList;
    RingbufferList<strEQT> mQualityBufferList;
    RB_ReadPointer<strEQT>* mSampleQualityReader = nullptr;
};

// The trigger container takes the half-period RMS record through this.
class Rms1_2Xtq;
class ChannelTriggerInterface
{
public:
    ChannelTriggerInterface() = default;
    virtual ~ChannelTriggerInterface() = default;
    virtual void calculateRms1_2(Rms1_2Xtq& record) = 0;
};

// Declared for the trigger container; nothing implements or calls it.
class ChannelTriggerContainerInterface
{
public:
    ChannelTriggerContainerInterface() = default;
    virtual ~ChannelTriggerContainerInterface() = default;
    virtual void triggerContainerStep() = 0;
};
