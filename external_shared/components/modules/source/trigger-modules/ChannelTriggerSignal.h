#pragma once
// The mains-signalling trigger (module type TriggerSignal): watches one of
// the six mains-signalling voltages that the FFT module sends once per
// window, decides when it exceeds a share of the nominal voltage and reports
// start, course and end of the event on its Synclog output (10-value
// records, logger::TriggerSignalOutput) for the signal-event recorder. Every
// window's six voltages go into the 40-record ring "SignalsU", from which
// the recorder reads the records that the reports announce; the evaluated
// voltage is republished on Out.
//
// "SignalsU" has one writer: a second trigger finds the ring's write pointer
// taken, says so once and runs without the ring (its reports then announce
// positions it never wrote). Every entry point holds the trigger's lock, a
// plain member.

#include <ChannelBaseTriggerSignal.h>
#include <DataXtq.h>
#include <DisturbStateMachine.h>
#include <RingbufferList.h>
#include <logger/TriggerRmsOutput.h>

#include <QRecursiveMutex>

#include <cstdint>
#include <ctime>

class ChannelTriggerSignal : public ChannelBaseTriggerSignal
{
    Q_OBJECT

public:
    typedef DataXtq<float[6]> SignalRecord;
    static constexpr int RingSize = 40;
    static constexpr int NumValues = 6;
    // A start report reads the records before the one just written: in a
    // ring of 40, 39 of them at most.
    static constexpr int MaxPretrigger = RingSize - 1;

    explicit ChannelTriggerSignal(QObject* parent = nullptr);
    explicit ChannelTriggerSignal(const char* name, QObject* parent = nullptr);
    ~ChannelTriggerSignal() override;

    bool initialize() override;
    void getNewConfiguration() override;

    void calculateMains(const XtqInput<float, Quality>& input) override;
    void calculateReset(const XtqInput<EtqFake, Quality>& input) override;

    void resetStates() override;
    bool isDataValid() override;
    void triggerSignal(std::shared_ptr<Xtq<float, Quality> const> value, EnumSystemType systemType,
                       float nominal) override;
    bool isOutputReady(bool force) override;

    // The position of the evaluated voltage for ".InputValue" and the
    // validity bits of the stored system type; stores its source bit.
    int calcInputIndex();
    // The limits are percentages of the nominal voltage.
    float getReferenceValue(float nominal) const { return nominal; }
    // Time of the record count positions before index (0 without the ring).
    timespec getPretriggerUtc(unsigned index, unsigned count);

    // For inspection.
    int inputIndex() const { return mInputIndex; }
    const DisturbanceState& recordingState() const { return mDisturbState; }
    int lastWriteIndex() const { return mLastWriteIndex; }
    bool hasRing() const { return mWritePointer != nullptr; }

private:
    bool createWritePointers();
    void closePointers();
    void takeConfiguration();
    void getTriggerParameters(const Xtq<float, Quality>& value);
    void writeRingBufferData(const SignalRecord& record);
    ItqPointer getOutputData();

    QRecursiveMutex mMutex;
    TriggerParameters mSignal;
    int mInputIndex = 0;
    RingbufferList<SignalRecord> mRings;
    RB_WritePointer<SignalRecord>* mWritePointer = nullptr;
    RB_ReadPointer<SignalRecord>* mReadPointer = nullptr;
    int mLastWriteIndex = 0;
    SignalRecord mCurrentRecord;
    logger::TriggerSignalOutput mOutput;
    DisturbanceState mDisturbState;
    bool mOutputEnabled = false;
    bool mReconfigure = true;
    std::int32_t* mSystemTypeSlot = nullptr;
    float* mNominalSlot = nullptr;
    // The ring was refused (a second writer): reported once, then no writes.
    bool mRingRefused = false;
    // A run of records with fewer than six values is reported once.
    bool mShortRecordRun = false;
    // Values after one flagged with a voltage event in which no signal
    // event starts yet.
    static constexpr int VoltageEventHold = 1;
    int mVoltageEventHold = 0;
};
