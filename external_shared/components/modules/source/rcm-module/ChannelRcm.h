#pragma once
// The residual-current module (module type Rcm): one measuring input of an
// option board, read through its ADE7953 chip in a loop that occupies the
// channel's thread. Each cycle reads the RMS values of the 1-A input (the
// chip's voltage channel) and the 2-mA input (current channel B), measures
// the breakage value on current channel A (the voltage of a divider that
// the connected residual-current transformer shunts) and derives the
// transformer's resistance and the breakage alarm, selects the configured
// input, suppresses values below its threshold and emits Out,
// BreakageValue, Selected and BreakageState.
//
// A cycle whose register reads failed carries AdcDevReadError (its values
// as computed, the breakage state as it was when the breakage read failed).
// A configuration with a transformer ratio or a nominal current that is
// not above 0 is refused as a whole: reported, and the previous one stays.
//
// Everything but stop() runs in the channel's thread. The loop ends when the
// stop flag is set; its waits end early then.

#include "ADE7953.h"
#include "ChannelBaseRcm.h"
#include "QualityFlags.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

class ChannelRcm : public ChannelBaseRcm
{
    Q_OBJECT

public:
    static constexpr int kAdjustPoints = 6;

    ChannelRcm();
    ~ChannelRcm() override;
    ChannelRcm(const ChannelRcm&) = delete;
    ChannelRcm& operator=(const ChannelRcm&) = delete;

    // Reads the configuration, opens and configures the chip and binds the
    // loop to the start of the channel's thread.
    bool initialize() override;
    void getNewConfiguration() override;
    void stop() override;

    // One pass of the loop (the loop runs them until the stop flag is set).
    void runCycle();
    // The loop's waits go through this, in ms; tests record them instead.
    void setSleeper(std::function<void(unsigned int)> sleeper) { mSleeper = std::move(sleeper); }
    ADE7953& chip() { return mChip; }

    // The first adjustment point that the current does not exceed by more
    // than 0.1 %, else the last one (count - 1 also for a count below 1).
    static int getAdjustPoint(float current, const float* points, int count);

    // What the configuration in use gives, for tests and diagnostics.
    float scale1A() const { return mScale1A; }
    float scale2mA() const { return mScale2mA; }
    float breakageScale() const { return mBreakageScale; }
    float suppressionThreshold() const { return mSuppressionThreshold; }
    float nominalCurrent() const { return mNominalCurrent; }
    int selectedIndex() const { return mSelectedIndex; }
    int adjustPoint1A() const { return mPoint1A; }
    int adjustPoint2mA() const { return mPoint2mA; }
    bool breakageState() const { return mBreakageState; }

public slots:
    void runner();

private:
    bool configureChannel();
    // Keeps the chip's reference checksum as the one of the configuration
    // applied (with the high-pass filter as configured).
    void keepConfiguredCRC();
    // The six ratios and nominal currents; false (with the keys named) when
    // one of them is not above 0.
    bool ratiosValid(const CaConfigParamsRcm& p, QString& bad) const;
    void rcm(Vtq& record, bool& readFailed);
    void breakage(Vtq& record, bool& readFailed);
    // ModuleReset when the chip lost its configuration since the cycle's
    // check, read after the readings.
    Quality configurationLostSinceCheck();
    void pause(unsigned int ms);
    bool adjustPointForced() const { return mForcedPoint >= 0; }

    ADE7953 mChip {"ADE7953.rcm"};
    const float mDividerVoltage = 2.666666f;
    const float mSeriesResistance = 1008.0f;
    const float mParallelResistance = 68.0f;
    const float mLowestBreakage = 0.0001f;
    const float mHighestBreakage = 0.158f;
    const float mResistanceCeiling = 999.999f;
    const float mSuppression1A = 0.002f;
    const float mSuppression2mA = 0.000004f;
    float mSuppressionThreshold = 0.0f;
    float mScale1A = 3.26204e-7f;
    float mScale2mA = 6.14513e-10f;
    float mBreakageScale = 6.14513e-10f;
    float mNominalCurrent = 1.0f;
    std::int32_t mSelectedIndex = 0;
    bool mBreakageMonitoring = true;
    bool mBreakageState = false;
    bool mDisabledReported = false;
    bool mResetPending = false;

    // The configuration in use, restored into the working configuration
    // when a new one is refused.
    CaConfigParamsRcm mApplied;
    bool mConfigured = false;
    int mPoint1A = 0;
    int mPoint2mA = 0;
    // The adjustment point forced for both inputs, -1 when automatic.
    int mForcedPoint = -1;
    bool mFirstCycle = true;
    // The chip's checksum with the configuration applied: switching the
    // filter off and on around the breakage read must come back to it.
    std::uint32_t mConfiguredCrc = 0;
    bool mConfiguredCrcKnown = false;
    bool mPreviousBreakage = false;
    std::int64_t mLastWatchdogNs = 0;

    std::function<void(unsigned int)> mSleeper;
    std::mutex mWaitMutex;
    std::condition_variable mWait;
};
