#pragma once
// The flickermeter of one voltage (module type Flicker, IEC 61000-4-15).
// Every 10/12-period trigger of the RMS module names the ring position of a
// window of 3,600 samples (200 ms at 18 kHz, 10 periods at 50 Hz or 12 at
// 60 Hz); the window is read from the voltage's sample ring, decimated by 10
// to 1,800 samples per second and run through blocks 2 to 4 of the
// flickermeter: squaring and normalisation to the one-minute mean (block 2),
// the 0.05 Hz high-pass, the 35/42 Hz band limit and the lamp-eye weighting
// (block 3), squaring and the 300 ms smoothing (block 4). The 360 values of
// instantaneous flicker sensation per window feed the statistics
// (ChannelFlickerStatistics.cpp): the largest value of each second goes out
// as Pinst, the short-term severity of each 10-minute interval as Pst.
//
// The filters take the samples as one stream: when the window grid is
// re-aligned to the clock (at the ten-minute tick the next window begins
// inside the last one), they do not read the overlap again but go on after
// the samples they took, a whole window at a time, up to the end of the
// trigger's window. Only a start far from where the stream stands (a ring
// started again) makes them go on from the trigger's window.
//
// A configuration that leaves the system frequency (and with it the lamp
// and the filter coefficients) as it was keeps the filter states and the
// one-minute mean. One that changes it, or enables a channel that has been
// disabled, restarts the filters, seeds the mean from the next window and
// marks the following Pinst and Pst with ModuleConfigChanged.
//
// Whenever the filters start from rest (the program's start, a restart by
// the configuration, a gap) every Pinst until they have settled carries
// ModuleInterval_Incomplete. A window whose samples the acquisition wrote
// over before the channel read them (the channel fell a ring behind) is
// skipped: the filters restart as after a gap, the Pst of the interval that
// held the gap carries ModuleInterval_Incomplete too, and the loss is
// logged once per episode. So is the Pst of an interval the channel did not
// measure from its start (the first after a start or a restart).
//
// Everything runs in the module's thread; triggers arrive as queued
// signals. Nothing is allocated per window but the output records.

#include "ChannelBaseFlicker.h"
#include "FirDecimation.h"
#include "QualityFlags.h"
#include "RecordPool.h"
#include "RingbufferList.h"
#include "SampleRingGuard.h"
#include "strEQT.h"

#include <array>
#include <cstdint>
#include <ctime>

class ChannelFlicker : public ChannelBaseFlicker
{
    Q_OBJECT

public:
    static constexpr int kRingSize = 21600;
    static constexpr int kRingReserve = 3600;
    static constexpr int kWindow = 3600;
    static constexpr int kStageOne = 720;
    static constexpr int kBlock = 360;
    static constexpr int kClasses = 256;
    static constexpr int kPercentiles = 15;
    // The filters' stream may lag the trigger's windows by this many samples
    // and still catch up (two windows); beyond it, it starts again there.
    static constexpr int kMaxCatchUp = 2 * kWindow;
    // Windows after a restart of the filters whose Pinst is flagged: the
    // time the high-pass and the one-minute mean take to settle. So long
    // too after a window with a voltage event or bad samples, after which
    // the filters ring (the Pinst of an interruption back to that of the
    // voltage within some 15 s).
    static constexpr int kSettleWindows = 100;
    static constexpr Quality kUnsettling = QualityFlags::VoltageEvent | QualityFlags::VoltageInterruptU1 |
                                           QualityFlags::VoltageInterruptU2 | QualityFlags::VoltageInterruptU3 |
                                           QualityFlags::BadSampleQuality | QualityFlags::MeasurementError |
                                           QualityFlags::ValueManipulated | QualityFlags::ModuleReset;

    ChannelFlicker();
    ~ChannelFlicker() override;
    ChannelFlicker(const ChannelFlicker&) = delete;
    ChannelFlicker& operator=(const ChannelFlicker&) = delete;

    bool initialize() override;
    void calculateTrigger(const XtqInput<unsigned int, Quality>& input) override;
    // Reads and applies the working configuration when the store reports a
    // new one; true in every case.
    virtual bool getNewestConfiguration();

    static constexpr unsigned int getNumSamplesInFLickerBlock() { return kBlock; }
    // Sets all start-up corrections as done (or pending).
    void setSteadyState(bool steady);

    // What the last windows left, for tests and diagnostics.
    bool isEnabled() const { return mEnabled; }
    unsigned int systemFrequency() const { return mSystemFrequency; }
    unsigned int lampVoltage() const { return mLampVoltage; }
    float oneMinuteMean() const { return mOneMinuteMean; }
    // Mean of the normalised squared signal of the last window (about 50).
    float normalisedMean() const { return mNormalisedMean; }
    const float* decimatedBlock() const { return mDecimated.data(); }
    const float* sensation() const { return mSensation.data(); }
    float blockMaximum() const { return mBlockMax; }
    float pinstValue() const { return mPinstValue; }
    float pstValue() const { return mPstValue; }
    unsigned int countedBlocks() const { return mCountedBlocks; }
    const std::uint32_t* intervalClasses() const { return mIntervalClasses.data(); }
    const float* percentileValues() const { return mPercentileValues.data(); }
    unsigned int windowsSkipped() const { return mWindowsSkipped; }
    // Windows written over before they were read, and the episodes of it.
    long long windowsLost() const { return mLoss.total(); }
    long long lossEpisodes() const { return mLoss.episodes(); }
    // Windows skipped for a gap in their samples' times.
    unsigned int windowsWithGaps() const { return mWindowsWithGaps; }

    // The statistics steps of one window's 360 values, also used by tests
    // with values of their own.
    static float get_max_pinst(const float* values);
    static void update_pinst_bins(const float* values, std::uint16_t* classes);
    // The percentile search over the interval's classes with N values,
    // capped at the class position of the interval maximum, then Pst.
    static float calc_prob_values(const std::uint32_t* classes, float n, float intervalMax, float* percentiles);
    static float calculatePst(const float* percentiles);

public slots:
    // Triggers to this channel were dropped (its thread was far behind):
    // the next window does not follow the last one the filters took, even
    // where it lies where they would go on, so they restart as after a gap.
    void deliveriesDropped();

private:
    enum StartFlag
    {
        MeanStarted,
        FirstPeriodCorrected,
        HighPassCorrected,
        BandLimitStarted,
        WeightingStarted,
        BlockFourCorrected,
        kStartFlags
    };

    bool configureChannel();
    void createReadPointer();
    void FLCALC1_configure(unsigned int lampVoltage, unsigned int systemFrequency);
    void getIntervalFlags(const timespec& time, Quality quality);
    bool getInputDatas(const XtqInput<unsigned int, Quality>& input);
    // How many windows of samples the filters take at this trigger: they go
    // on with the samples after the last ones they took, whole windows up to
    // the trigger's window end, so that a window grid moved at a re-alignment
    // is no jump in their input.
    int windowsDue();
    // The next window of the filters' stream into mRaw; false when the
    // acquisition wrote over it or its samples have a gap in their times
    // (it is then skipped). gapBefore: a gap lies between it and the
    // window the filters took before.
    bool readWindow(std::int64_t triggerNs, bool& gapBefore);
    enum class TimeGap
    {
        None,
        Before,
        Inside,
    };
    TimeGap timeGap();
    // The filters start again as after a gap, and what they give until they
    // have settled is flagged.
    void restartAfterLoss();
    void FIR_decimation_for_flicker();
    void correctFirstPeriode();
    void FLCALC1_do_blocks_2_3_4();
    void square_scale(const float* in, float* out);
    void rashbash_filter(const float* in, float* out);
    unsigned int periodSamples() const { return mSystemFrequency == 60 ? 30u : 36u; }
    void correctFirstOrderHistory(float factor, std::array<float, 3>& state, const float* block);

    // ChannelFlickerStatistics.cpp
    void FLCALC2_manage_bufs_and_accum_pinst();
    void FLCALC2_process_nom10_minute_values(bool due);
    void emitPinst(const timespec& time);
    void emitPst(const timespec& time);

    const std::uint32_t mLampVoltage50 = 230;
    const std::uint32_t mLampVoltage60 = 120;
    const std::uint32_t mSamplesPerWindow = kWindow;
    float mPinstValue = 0.0f;
    float mPstValue = 0.0f;
    std::array<bool, kStartFlags> mStartFlags {};

    float mBlockMax = 0.0f;
    float mSecondMax = 0.0f;
    float mIntervalMax = 0.0f;
    std::uint32_t mCountedBlocks = 0;
    std::uint32_t mSkipCount = 2;
    std::array<float, kPercentiles> mPercentileValues {};
    std::array<std::uint16_t, kClasses> mBlockClasses {};
    std::array<std::uint32_t, kClasses> mIntervalClasses {};

    bool mEnabled = false;
    std::uint32_t mSystemFrequency = 50;
    std::uint32_t mLampVoltage = 230;
    // Whether the coefficients have been loaded once, and whether the
    // channel was enabled when a window last came.
    bool mCoefficientsLoaded = false;
    bool mWasEnabled = false;
    bool mWindowProcessed = false;
    RingbufferList<float> mRingbufferList;
    FirDecimation mStageOne {"FirDecimation.flicker1"};
    FirDecimation mStageTwo {"FirDecimation.flicker2"};
    float mOneMinuteMean = 0.0f;
    float mNormalisedMean = 0.0f;
    bool mTenMinuteFlag = false;
    bool mSecondFlag = false;
    bool mSecondReferenceSet = false;
    std::int64_t mSecondReferenceNs = 0;
    std::uint32_t mWindowStart = 0;
    // The trigger's window start, and where the filters' stream goes on.
    std::uint32_t mTriggerStart = 0;
    std::uint32_t mNextStart = 0;
    bool mContinuing = false;
    Quality mIntervalQuality = QualityFlags::Ok;
    Quality mSecondQuality = QualityFlags::Ok;
    // The Pinst records of the seconds, used again once their receivers have
    // let go of them.
    RecordPool<Vtq> mPinstRecords {16};
    // Set while windows are skipped for a trigger index beyond the record.
    bool mIndexFault = false;
    std::uint32_t mWindowsSkipped = 0;

    std::array<float, 3> mHighPassCoeffs {};
    std::array<float, 15> mBandLimitCoeffs {};
    std::array<float, 10> mWeightingCoeffs {};
    std::array<float, 3> mBlockFourCoeffs {};
    std::array<float, 10> mWeightingState {};
    std::array<float, 15> mBandLimitState {};
    std::array<float, 3> mBlockFourState {};
    std::array<float, 3> mHighPassState {};

    std::array<float, kBlock> mDecimated {};
    std::array<float, kBlock> mSensation {};
    std::array<float, kWindow> mRaw {};
    RB_ReadPointer<float>* mReadPointer = nullptr;
    // The sample times beside the voltage, to see a window written over.
    RingbufferList<strEQT> mTimeList;
    RB_ReadPointer<strEQT>* mTimePointer = nullptr;
    LossEpisode mLoss {*this, "flicker: windows"};
    int mSettleLeft = 0;
    // Where the last window looked at for gaps ended, and its last time.
    std::uint32_t mPreviousWindowEnd = 0xFFFFFFFFu;
    std::int64_t mPreviousLastNs = 0;
    unsigned int mWindowsWithGaps = 0;
    // Whether the present 10-minute interval was measured from its start.
    bool mIntervalFromStart = false;
    SampleRingHolds::Hold mHold {"flicker"};
};
