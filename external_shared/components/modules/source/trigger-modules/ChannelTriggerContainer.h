#pragma once
// The trigger container: once per half period it takes the RMS module's
// half-period record, writes it into the rings every power-quality trigger
// and recorder reads (the seven voltages and four currents per current
// module, 150 entries each; the six second-harmonic voltages, the driver's
// frequency "SysFreq" and the RS-485 digital inputs), keeps three sliding
// reference voltages, and hands the step to every registered RMS trigger
// through the process-wide trigger list. The OR of the triggers' qualities
// goes back into the entries just written and, as voltage-event flags, to
// the sampling driver.
//
// There is one container in the program. It runs in its own module thread,
// so every RMS trigger is evaluated there. Its own driver reader, separate
// from the acquisition's, makes driver requests only (peripheral block,
// digital inputs, quality-flag word), never sample reads.

#include "ContainerDriver.h"

#include <ChannelBaseTriggerContainer.h>
#include <DataXtq.h>
#include <EventTrigger.h>
#include <RingbufferList.h>
#include <TriggerBase.h>
#include <logger/RmsLoggerNames.h>
#include <logger/TriggerRvc.h>

#include <ctime>

class ChannelTriggerContainer : public ChannelBaseTriggerContainer, public ChannelTriggerInterface
{
    Q_OBJECT

public:
    static constexpr int RmsRingSize = 150;
    static constexpr int AuxRingSize = 15;
    static constexpr int NumVoltages = RmsLoggerNames::NumVoltages;
    static constexpr int NumH2 = 6;
    static constexpr int MaxRmsBuffers = RmsLoggerNames::MaxLoggers;
    static constexpr unsigned StartupDelay = 100;

    explicit ChannelTriggerContainer(QObject* parent = nullptr);
    ~ChannelTriggerContainer() override;

    bool initialize() override;
    void getNewConfiguration() override;
    // Ends the driver reader's requests, and the steps of the half-period
    // records still queued are skipped: the thread leaves its event loop
    // promptly, also when the simulator does not answer any more.
    void stop() override;

    // The Trigger port: the step on the delivered record.
    void calculateTrigger(const Rms1_2Xtq& input) override;
    // The step on the record itself.
    void calculateRms1_2(Rms1_2Xtq& record) override;
    void calculateRms1_2_Const(const Rms1_2Xtq& record);

    // Every write pointer back to position 0.
    void resetRingbuffers();
    void resetStates();
    // resetStates and every registered trigger.
    void resetTriggerStates(Quality reason = QualityFlags::ModuleReset);
    // One half period of the phase voltages into the 10/12-cycle value;
    // with the value complete, the sliding references take it.
    void updateSlidingReferences(const tRms1_2_U& voltages);

    // For diagnostics and tests.
    unsigned halfPeriodCount() const { return mHalfPeriodCount; }
    unsigned startupDelay() const { return mStartupDelay; }
    unsigned numCurrentModules() const { return mNumCurrentModules; }
    unsigned numRmsBuffers() const { return mNumRmsBuffers; }
    const ReferenceValues& referenceValues() const { return mReferenceValues; }
    const RvcReference& slidingReference(int phase) const { return mSlidingReference[phase]; }
    std::int32_t simulationDecision() const { return mSimulation; }
    ContainerDriver& driver() { return mDriver; }
    bool digitalInputs485() const { return mDigitalInputs485; }
    // The quality-flag word last handed to the driver reader.
    unsigned lastQualityWord() const { return mLastQualityWord; }
    float meanDriverFrequency() const { return mDriver.meanFrequency(); }
    // Steps run and the longest of them (ns), said at INFO when the
    // container goes.
    unsigned long long stepCount() const { return mStepCount; }
    long long longestStepNs() const { return mLongestStepNs; }
    // Records not evaluated since the stop began.
    unsigned long long skippedAtStop() const { return mSkippedAtStop; }

private:
    void configureChannel();
    void configAdcReader();
    void createRmsWritePointers(unsigned modules);
    void createH2WritePointers();
    void releaseWritePointers();
    bool checkRms_1_2(const Rms1_2Xtq& record);
    void checkCurrentUtc(const Rms1_2Xtq& record, int i);
    void checkNumCurrentModules(unsigned n, const timespec& time);
    void readDriver();
    // The buffers the record's current modules are written to: at least the
    // first module's (zeros without current rows), at most the modules
    // with buffers.
    unsigned writtenModules(unsigned rows);

    unsigned mHalfPeriodCount = 0;
    timespec mLastTime[4] {};
    bool mFirstRecord = true;
    unsigned mNumCurrentModules = 1;
    unsigned mNumRmsBuffers = 11;
    unsigned mStartupDelay = StartupDelay;
    // The record's current-module count last reported as beyond the buffers.
    unsigned mReportedExcessModules = 0;

    RingbufferList<DataXtq<unsigned int>> mUnsignedList;
    RingbufferList<DataXtq<float>> mFloatList;
    RB_WritePointer<DataXtq<float>>* mRmsWrite[MaxRmsBuffers] = {};
    int mRmsPosition[MaxRmsBuffers] = {};
    unsigned mRmsModulesWithBuffers = 0;
    RB_WritePointer<DataXtq<float>>* mH2Write[NumH2] = {};
    int mH2Position[NumH2] = {};
    RB_WritePointer<DataXtq<float>>* mFrequencyWrite = nullptr;
    RB_WritePointer<DataXtq<unsigned int>>* mDigitalWrite = nullptr;

    float mNominalVoltage = 0.0f;
    unsigned mHalfPeriodsPerSecond = 100;
    RvcReference mSlidingReference[3];
    // The half periods of the 10/12-cycle value being built, and the sums of
    // the squares of their phase voltages: the sliding references move once
    // per such value.
    unsigned mSlidingHalves = 0;
    double mSlidingSquares[3] = {};
    ReferenceValues mReferenceValues;
    std::int32_t mSimulation = 0;
    ContainerDriver mDriver {"channel.TriggerContainer.AdcReader"};
    // The path the reader was last given (empty: refused or none).
    QString mDevicePath;
    unsigned mPruStatus = 0;
    bool mDigitalInputs485 = false;
    DataXtq<float> mFrequencyRecord;
    DataXtq<unsigned int> mDigitalRecord;
    unsigned mLastQualityWord = 0;
    unsigned long long mStepCount = 0;
    long long mLongestStepNs = 0;
    unsigned long long mSkippedAtStop = 0;

    void step(const Rms1_2Xtq& record);
};
