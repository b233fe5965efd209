#pragma once
// The RMS module (module type Rms): every block of new samples that the
// acquisition announces on Calculate_samples is walked in steps, each step
// ending exactly at the next interval event, and fed to the window
// calculations (RMS of the twelve sample channels over the 10/12-period and
// the half-period windows, powers, symmetrical components, second
// harmonic, 10-second frequency and sample quality). A closed 10/12-period
// window gives the 116 values of Out and its companions; a complete set of
// half-period values gives the Rms_1_2 record; the step times drive the
// 100 ms and second ticks.
//
// Everything runs in the module's thread; the inputs arrive as queued
// signals. The read pointers only read samples that the acquisition has
// announced.
//
// The block loop, the configuration, the read pointers and the outputs are
// in ChannelRms.cpp; the window calculations and the derived quantities in
// ChannelRmsCalculations.cpp.

#include "ChannelBaseRms.h"
#include "ContentTypeRms1_2_Sync.h"
#include "FrequencyCalculation.h"
#include "HarmonicCalculation.h"
#include "InputFactors.h"
#include "MeasIntervall.h"
#include "MeasType.h"
#include "PeriodValues.h"
#include "QualityFlags.h"
#include "RbSamplesInfo.h"
#include "RecordPool.h"
#include "Rms1_2Xtq.h"
#include "RmsCalculation.h"
#include "RingbufferIndex.h"
#include "RingbufferList.h"
#include "SampleRingGuard.h"
#include "TimeUtils.h"
#include "strEQT.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>


// The entry of the block loop, as other modules may hold it.
class ChannelRmsInterface
{
public:
    virtual ~ChannelRmsInterface() = default;
    virtual int calculate_samples(std::shared_ptr<Xtq<unsigned int, Quality> const> record) = 0;
};

// The 116 values of output Out (index table in the module's documentation).
template <typename T>
struct ChannelOutputRmsOut
{
    static constexpr int kValues = 116;

    T mValues[kValues] {};

    T& operator[](int index) { return mValues[index]; }
    const T& operator[](int index) const { return mValues[index]; }
    T* data() { return mValues; }
    const T* data() const { return mValues; }
};

class ChannelRms : public ChannelBaseRms, public MeasType, public ChannelRmsInterface
{
    Q_OBJECT

public:
    static constexpr int kRingSize = 21600;
    static constexpr int kRingReserve = 3600;
    static constexpr int kNumOutValues = ChannelOutputRmsOut<float>::kValues;
    static constexpr int kNumSampleChannels = 12;
    static constexpr int kNumRmsCalcs = 12;
    static constexpr int kNumPowerCalcs = 8;
    static constexpr int kNumUnbCalcs = 6;
    static constexpr int kNumH2Calcs = 6;
    static constexpr int kNumQualityCalcs = 8;
    static constexpr int kNumRbSelect = kNumRmsCalcs + kNumPowerCalcs;
    static constexpr int kNumSyncPoints = 6;
    static constexpr int kNumPhaseFactors = 4;
    static constexpr unsigned int kTriggerWords = 15;

    // Event bits of a step.
    static constexpr std::uint32_t kEventMainOpen = 0x1;
    static constexpr std::uint32_t kEventMainClose = 0x2;
    // Half-period window of sync point i: open 0x4 << 2i, close 0x8 << 2i.
    static constexpr std::uint32_t kEventHalfOpen0 = 0x4;
    static constexpr std::uint32_t kEventHalfClose0 = 0x8;
    static constexpr std::uint32_t kEventFreqOpen = 0x4000;
    static constexpr std::uint32_t kEventFreqClose = 0x8000;
    static constexpr std::uint32_t kEventUnsyncOpen = 0x10000;
    static constexpr std::uint32_t kEventUnsyncClose = 0x20000;
    // Sample event bit to which the main windows are synchronised before
    // the first 10-minute tick.
    static constexpr std::uint32_t kSampleEventClockSync = 0x2000000;

    // Sync points of the half-period scheduler.
    enum SyncPoint : int { SyncU1N = 0, SyncU2N, SyncU3N, SyncU12, SyncU23, SyncU31 };

    // The quality calculations.
    enum QualityCalcIndex : int {
        QualityUnsync = 0,
        QualityMain = 1,
        QualityHalf0 = 2, // 2 .. 7: the half-period windows of sync points 0 .. 5
    };

    // The "SampleQuality" read pointers.
    enum EqtPointerIndex : int {
        EqtQualityUnsync = 0,
        EqtQualityMain = 1,
        EqtFrequency = 2,
        EqtQualityHalf0 = 3, // 3 .. 8
        EqtClockSync = 9,
        EqtStepTime = 10,
        EqtSpare0 = 11,
        EqtSpare1 = 12,
        kNumEqtPointers = 13,
    };

    // (first, second) sample channel of the 20 RMS and power calculations.
    static const int sRbSelect[kNumRbSelect][2];
    // Sample channels of the six second-harmonic calculations.
    static const int sH2_RbSelect[kNumH2Calcs];
    // For each group (voltages, currents) and phase the channels of its
    // three calculations.
    static const int sUnbRbSelect[6][3];

    explicit ChannelRms(QObject* parent = nullptr);
    ~ChannelRms() override;

    // ---- life cycle and configuration ----
    bool initialize() override;
    void applyNewConfiguration() override;
    // Applies a newer configuration of the store, if any.
    void getNewConfiguration() override;
    // Answers 0 when the store had nothing new, 1 when a configuration was applied.
    int applyConfigurationIfNew();
    void configureChannel();
    void checkParameters();
    void initCalculation();
    // The windows of the current, power and current-unbalance calculations,
    // once the current calculation is active (at the start, or when a
    // current module is chosen later).
    void assignCurrentCalculations();
    void getChannelTriggerContainerInterface();
    // Nominal frequency, nominal phase-to-neutral, nominal phase-to-phase voltage, nominal current.
    std::array<float, 4> getNominalValues() const;
    QString getRingbuffer(MeasType::rmsEnum channel);

    // ---- read pointers ----
    void createReadPointers();
    void deleteReadPointers();
    void shiftReadPointer();
    void reInitializeReadPointers();
    // Every read pointer of both registries at the position (each keeps its
    // offset).
    void positionReadPointers(int position);
    void setRingbufferPos(const tRbSamplesInfo& info);
    // Whether the block a notice announces is still in the rings: its last
    // sample still carries the notice's time, and the samples from the
    // largest shift of the readers before it on are older than it. A notice
    // taken after the acquisition has written a ring more (the module fell
    // behind) finds newer samples there.
    bool blockInRings(const tRbSamplesInfo& info, const timespec& announced);
    // After the calculation: neither end of what blockInRings looked at was
    // written over meanwhile.
    bool blockStillInRings(const tRbSamplesInfo& info, const timespec& announced);
    // The ring position of the earliest sample a block's readers take.
    int blockReach(const tRbSamplesInfo& info) const;
    // Whether the block's last sample still carries the notice's time.
    static bool lastSampleAnnounced(RB_ReadPointer<strEQT>* pointer, const tRbSamplesInfo& info,
                                    const timespec& announced);
    // A block written over before (or while) it was calculated: said once
    // per run of such blocks; the calculation restarts at the next block
    // that is still there.
    void noteOverwrittenBlock(const tRbSamplesInfo& info, const timespec& announced);
    void resetRingbuffers();

    // ---- inputs ----
    void calculateCalculate_samples(const XtqInput<unsigned int, Quality>& input) override;
    void calculateRms1_2_sync(const XtqInput<unsigned int, Quality>& input) override;
    void calculateInterface_changed(const XtqInput<unsigned int, Quality>& input) override;
    void calculateCurrentModule(const XtqInput<unsigned int, Quality>& input) override;
    // After a setting or selection of the reference current module: when
    // the module in use changed, the current calculations start again.
    void currentModuleChanged();
    // Whether the rings of the current module in use are written at all.
    void checkCurrentWriter();

    // ---- block loop ----
    int calculate_samples(std::shared_ptr<Xtq<unsigned int, Quality> const> record) override;
    int calculateSamples(const tRbSamplesInfo& info);
    // Asks the caches for the next n samples of every sample channel and of
    // "SampleQuality" (nothing is read or moved).
    void prefetchBlock(unsigned int n) const;
    void controlMeasInterval(unsigned int& n, unsigned int& events);
    bool utcSync(unsigned int& n, unsigned int& events);
    void getZeroCrossingOffset(int* offsets, const ContentTypeRms1_2_Sync<unsigned int>& record);

    void resetRmsCalculation();
    void resetStates();

    // ---- calculations (ChannelRmsCalculations.cpp) ----
    bool rmsCalculation(unsigned int n, int events);
    bool rmsDirect(unsigned int n, int events, float& q1, float& q2, float& q3, float& q4, EnumSystemType systemType);
    void zeroPointSupression();
    void supressZeroPoint(float* value, float* p, float* q, int channel);
    void rmsIndirect(float q1, float q2, float q3, float q4, EnumSystemType systemType);
    float sumSystemValues(float a, float b, float c, float d, EnumSystemType systemType);
    void calcPf(float p, float q, float s, float& pf, float& qs, float& lf, float limit);
    void overdevUnderdev(EnumSystemType systemType);
    void rmsQuadrants();
    void zeroPointSupressionAsymetry();
    int getQuadrant(float p, float q);
    int getQuadrant(float p, float q, float s, float limit);
    void adjustPhiAron();
    void freqCalculation(const tRbSamplesInfo& info);
    void handleBadMeasValues();
    void handleBadMeasValuesRms1_2();
    void rmsMask(ChannelOutputRmsOut<float>& out);

    // ---- outputs ----
    void sendVtq();
    virtual void sendSignalOut();
    virtual void sendSignalOut_qdrx();
    virtual void sendSignalOut_uxn();
    virtual void sendSignal10_12PeriodTrigger();
    virtual void sendSignalRms_1_2();
    void sendMeasurementInfo();
    void sendIntervalCount();
    void sendNominalValues();
    void sendUnsyncTrigger();
    void callEventTriggers();
    bool allRms1_2Calculated() const;
    void synchronizeRms1_2(unsigned int n, const bool* flags);
    void setRms1_2_Timestamps(const bool* flags);
    // The step's half-period values into the record being filled (after
    // synchronizeRms1_2, which may have sent the one they would overwrite).
    void storeRms1_2Values(const bool* flags, const float* values);
    // Sends the record being filled and starts the next one.
    void finishRms1_2Record();
    // Sends the record being filled before all its windows closed, marked
    // ModuleInterval_Incomplete (a window closing again would overwrite a
    // value not yet sent).
    void sendIncompleteRms1_2();
    void sendTick(timespec& tickTime, Interval interval, unsigned int ticksPerSecond, unsigned int& counter);
    // A tick record of that time (quality Ok) from the tick pool.
    EtqPointer takeTick(const timespec& time);
    void send10sFreq();

    // The configuration in use (the receiving configuration's values).
    const CaConfigParamsRms& params() const { return mReceivingConfig.mParams; }
    EnumSystemType systemType() const { return static_cast<EnumSystemType>(params().SystemType); }
    bool halfPeriodsEnabled() const { return params().CalculateRms1_2 || params().CalculateH2; }

    // ---- data ----

    // Nominal voltages after adjustment to the system type.
    float mNomVoltagePhN = 0.0f;
    float mNomVoltagePhPh = 0.0f;
    // Zero-point limits.
    float mZeroLimitUphN = 0.0f;
    float mZeroLimitUphPh = 0.0f;
    float mZeroLimitI = 0.0f;
    float mZeroLimitPowerPhase = 0.0f;
    float mZeroLimitPowerSystem = 0.0f;
    float mZeroLimitUnbVoltage = 0.0f;
    float mZeroLimitUnbCurrent = 0.0f;

    // The output vector and the last values computed from good samples.
    ChannelOutputRmsOut<float> mOut;
    ChannelOutputRmsOut<float> mOutLastGood;

    // Main (clock-synchronised), unsynchronised and half-period schedulers.
    MeasIntervall mMeasIntervall;
    MeasIntervall mMeasIntervallUnsync;
    MeasIntervall mMeasIntervallRms1_2;

    PeriodValues mPeriodValues;

    RingbufferList<float> mRbListFloat;
    RingbufferList<strEQT> mRbListEqt;
    // 12 RMS and 8 power calculations: [i][0] the first channel, [i][1]
    // the current channel of a power calculation.
    RB_ReadPointer<float>* mRbPointer[kNumRbSelect][2] = {};
    // [calculation 0..5][phase 0..2]; calculations 0..2 voltages, 3..5 currents.
    RB_ReadPointer<float>* mUnbPointer[kNumUnbCalcs][3] = {};
    RB_ReadPointer<float>* mH2Pointer[kNumH2Calcs] = {};
    RB_ReadPointer<strEQT>* mEqtPointer[kNumEqtPointers] = {};

    // Calculations, in sample-channel order (U1N, U2N, U3N, UNE, I1, I2, I3,
    // IN, IPE, U12, U23, U31) for the RMS values; power 0..3 the active
    // shares of phases 1..4, 4..7 the reactive shares; unbalance 0..2
    // voltages (zero, positive, negative sequence), 3..5 currents; second
    // harmonic U1N, U2N, U3N, U12, U23, U31.
    RmsCalculation mRmsCalc[kNumRmsCalcs];
    PowerCalculation mPowerCalc[kNumPowerCalcs];
    UnsymetryCalculation mUnbCalc[kNumUnbCalcs];
    H_AmplCalculation mH2Calc[kNumH2Calcs];
    FrequencyCalculation mFreqCalc;
    QualityCalculation mQualityCalc[kNumQualityCalcs];

    // Phase factors of I1, I2, I3, IN: cosine (k1) and sine (k2) of the
    // phase correction, from each samples-available record.
    float mK1[kNumPhaseFactors] = {1.0f, 1.0f, 1.0f, 1.0f};
    float mK2[kNumPhaseFactors] = {0.0f, 0.0f, 0.0f, 0.0f};

    // End time of the current and of the previous step.
    timespec mStepTime {0, 0};
    timespec mPrevStepTime {0, 0};

    // Position in the sample rings of the next sample to process.
    RingbufferIndex mRingPos {0, kRingSize};
    // Whether a notice has set the position since the start: the first one
    // is taken where it lies, every later one is expected at mRingPos (a
    // configuration applied between two notices changes nothing of that).
    bool mRingPosKnown = false;
    // The next notice restarts the calculation, whatever its position.
    bool mRestartAtNextBlock = false;
    // Blocks written over in the rings before they were calculated, in the
    // present run of them.
    // Blocks written over before they were calculated: one episode of loss
    // is logged once; the first Out published after it carries
    // ModuleInterval_Incomplete, so that the means over it say so.
    LossEpisode mLoss {*this, "rms: blocks"};
    bool mLossPending = false;
    // The most samples a shifted reader takes before a block, and the time
    // of the earliest sample of the present block's reach.
    int mLargestShift = 0;
    Timespec32 mBlockFirstTime;
    // The reference current module in use; the window across its change
    // and the half-period values of the windows open then are flagged, as
    // is everything of a module whose rings nobody writes.
    EnumReferenceCurrentModule mActiveCurrentModule = ReferenceCurrentModuleOwn;
    bool mActiveCurrentModuleKnown = false;
    bool mCurrentCalculationsAssigned = false;
    bool mCurrentsRestarted = false;
    int mCurrentHalfWindowsToFlag = 0;
    bool mCurrentsWithoutWriter = false;
    int mModuleWithoutWriter = 0;
    // The sync channel whose half-period windows UNE and IN were given
    // (-1: none yet).
    int mNeutralSyncChannel = -1;
    SampleRingHolds::Hold mHold {"rms"};

    // First sample of the last closed main and unsynchronised window (not
    // reduced modulo the ring size).
    unsigned int mMainWindowStartPos = 0;
    unsigned int mUnsyncWindowStartPos = 0;

    // The half-period record being filled, its completion flags (sample
    // channel order) and whether the half-period windows are synchronised
    // to the zero crossings.
    Rms1_2XtqPointer mRms1_2;
    // The half-period records sent, used again once their receivers have
    // let go of them (and of their values).
    RecordPool<Rms1_2Xtq> mRms1_2Records;
    // The outputs of each interval, used again once their receivers have let
    // go of them.
    RecordPool<Vtq> mValueRecords {64};
    RecordPool<Itq> mWordRecords {32};
    // The 100-ms and second ticks (no values), used again the same way: each
    // receiver holds the last it had until the next one comes.
    RecordPool<Etq> mTickRecords {32};
    bool mRms1_2Calculated[kNumSampleChannels] = {};
    bool mRms1_2Synchronized = false;
    // Half-period records sent incomplete since the last complete one, and
    // how many of them could not be sent (a window that never closed).
    unsigned int mIncompleteRms1_2 = 0;
    unsigned int mUnsentRms1_2 = 0;

    // Qualities of the main, unsynchronised and frequency windows; the
    // acceptance masks of the zero-crossing input per sync point.
    Quality mIntervalQuality = QualityFlags::Ok;
    Quality mUnsyncQuality = QualityFlags::Ok;
    Quality mFreqQuality = QualityFlags::Ok;
    Quality mSyncAcceptMask[kNumSyncPoints] = {};

    // 10-second frequency and whether its window closed in this step.
    float mFrequency10s = 50.0f;
    bool mFrequency10sValid = false;
    // Whether the unsynchronised window closed in this step.
    bool mUnsyncValid = false;

    // Window state-machine errors.
    bool mErrorMain = false;
    bool mErrorRms1_2 = false;
    bool mErrorUnsync = false;

    // Ticks.
    timespec mTickTime {0, 100000000};
    Interval mTickInterval {timespec {0, 100000000}};
    unsigned int mTickCounter = 0;

    // Interval count: measured at the last 10-minute synchronisation, the
    // one published next, and whether a new one is ready.
    float mIntervalCountMeasured = 0.0f;
    float mIntervalCountNext = 0.0f;
    bool mIntervalCountReady = false;
    // A count is whole only between two ticks: one since a start, a restart
    // of the calculation or a synchronisation by the clock's mark is not,
    // and goes out flagged (so does the 0 before the first).
    bool mIntervalCountFromTick = false;
    Quality mIntervalCountMeasuredQuality = QualityFlags::ModuleInterval_Incomplete;
    Quality mIntervalCountNextQuality = QualityFlags::ModuleInterval_Incomplete;

    bool mClockSynchronized = false;
    bool mClockSyncDoneInBlock = false;
    int mFirstFreqWindow = 1;
    int mSkipCounter = 1;
    // OR of the sample event words of the last main window.
    unsigned int mEventOr = 0;

    CurrentModulSelector mCurrentModulSelector;

    // U1N, U2N, U3N, UNE of the last main window after zero-point suppression.
    float mOutUxn[4] = {};

    // Words of the 10/12-period trigger record.
    std::uint32_t mTriggerRecord[kTriggerWords] = {};

    // The samples-available record of the block being processed.
    tRbSamplesInfo mSamplesInfo;

    // Whether the published values are frozen (windows of bad samples): one
    // flag per channel for the 10/12-period values and one for the
    // half-period record.
    bool mFrozenRms10_12 = false;
    bool mFrozenRms1_2 = false;
    // The last second seen by the clock synchronisation of this channel.
    std::int64_t mLastUtcSecond = -1;
};
