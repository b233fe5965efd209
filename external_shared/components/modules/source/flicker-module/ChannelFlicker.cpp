#include "ChannelFlicker.h"

#include "FlickerModule.h"
#include "MoCaFactory.h"
#include "SampleRingbufferNames.h"
#include "SystemTypeUtils.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr std::int64_t kSecondNs = 1000000000LL;

// The decimation filters (linear phase, so their time-reversed order for the
// vector library's decimator is the same): tap 0 to the middle, the second
// half mirrors the first.
constexpr float kStageOneHalf[11] = {0.00490175374f, -0.00305241905f, -0.0105278306f, -0.0188559331f,
                                     -0.0213729646f, -0.0105963433f,  0.0182020776f,  0.0636674464f,
                                     0.117217317f,   0.165171281f,    0.193547353f};
constexpr float kStageTwoHalf[21] = {-0.00387361669f, 0.00372530799f, 0.00437951693f, -0.00215206854f,
                                     -0.00675521744f, 0.00114116853f, 0.0106603047f,  0.00261259545f,
                                     -0.0139154922f,  -0.00862982962f, 0.016474314f,  0.0183779038f,
                                     -0.0161825046f,  -0.032184571f,  0.0110659916f,  0.0522264168f,
                                     0.00396783743f,  -0.0853026584f, -0.046497684f,  0.180361435f,
                                     0.412074238f};

template <std::size_t Half>
struct Mirrored
{
    float taps[2 * Half];
    explicit Mirrored(const float (&half)[Half])
    {
        for (std::size_t i = 0; i < Half; ++i) {
            taps[i] = half[i];
            taps[2 * Half - 1 - i] = half[i];
        }
    }
};

const Mirrored<11> kStageOneTaps(kStageOneHalf);
const Mirrored<21> kStageTwoTaps(kStageTwoHalf);

// Block 3 and block 4 coefficients at 1,800 samples per second. A biquad
// section is stored as b2, b1, b0, -a2, -a1 (the order of its state).
constexpr float kHighPass[3] = {0.999912739f, -0.999912739f, 0.999825478f};
constexpr float kBlockFour[3] = {0.000925069384f, 0.000925069384f, 0.998149872f};

struct Section
{
    float b0, b1, b2, a1, a2;
};

// Sixth-order Butterworth low-pass, 35 Hz (50-Hz systems) and 42 Hz (60 Hz).
constexpr Section kBandLimit50[3] = {{0.00361296372f, 0.00722592743f, 0.00361296372f, -1.92439294f, 0.93884474f},
                                     {0.00343123847f, 0.00686247693f, 0.00343123847f, -1.82759953f, 0.841324508f},
                                     {0.00333440839f, 0.00666881679f, 0.00333440839f, -1.77602446f, 0.789362133f}};
constexpr Section kBandLimit60[3] = {{0.00516842026f, 0.0103368405f, 0.00516842026f, -1.90646303f, 0.927136779f},
                                     {0.00486164354f, 0.00972328708f, 0.00486164354f, -1.79330313f, 0.812749684f},
                                     {0.00470055919f, 0.00940111838f, 0.00470055919f, -1.73388433f, 0.752686501f}};
// Lamp-eye-brain weighting of the 230-V and the 120-V lamp.
constexpr Section kWeighting230[2] = {{0.0275333207f, 0.0f, -0.0275333207f, -1.9710536f, 0.972060263f},
                                      {0.019824082f, 0.000157134185f, -0.0196669474f, -1.92210078f, 0.922415078f}};
constexpr Section kWeighting120[2] = {{0.025535943f, 0.0f, -0.025535943f, -1.97034121f, 0.971330464f},
                                      {0.0139513221f, 0.000142440287f, -0.0138088819f, -1.93647599f, 0.936760902f}};

template <std::size_t N, std::size_t M>
void loadSections(std::array<float, M>& out, const Section (&sections)[N])
{
    static_assert(M == 5 * N, "five coefficients per section");
    for (std::size_t s = 0; s < N; ++s) {
        out[5 * s + 0] = sections[s].b2;
        out[5 * s + 1] = sections[s].b1;
        out[5 * s + 2] = sections[s].b0;
        out[5 * s + 3] = -sections[s].a2;
        out[5 * s + 4] = -sections[s].a1;
    }
}

// y[n] = b0 x[n] + b1 x[n-1] + a y[n-1]; the state is {x[n], x[n-1], y[n-1]}.
void first_order_filter(const float* in, float* out, const float* c, std::array<float, 3>& st, unsigned int n)
{
    for (unsigned int i = 0; i < n; ++i) {
        st[1] = st[0];
        st[0] = in[i];
        const float y = c[0] * st[0] + c[1] * st[1] + c[2] * st[2];
        st[2] = y;
        out[i] = y;
    }
}

// Cascaded biquad sections; each keeps {x[n-2], x[n-1], x[n], y[n-2],
// y[n-1]} and its output is the sum of the products with its coefficients.
void biquad_filter_core(const float* in, const float* coeffs, int sections, float* out, float* state,
                        unsigned int n)
{
    for (unsigned int i = 0; i < n; ++i) {
        float x = in[i];
        for (int s = 0; s < sections; ++s) {
            float* st = state + 5 * s;
            const float* c = coeffs + 5 * s;
            st[0] = st[1];
            st[1] = st[2];
            st[2] = x;
            const float y = st[0] * c[0] + st[1] * c[1] + st[2] * c[2] + st[3] * c[3] + st[4] * c[4];
            st[3] = st[4];
            st[4] = y;
            x = y;
        }
        out[i] = x;
    }
}

float meanOfLast(const float* block, unsigned int total, unsigned int count)
{
    float sum = 0.0f;
    for (unsigned int i = total - count; i < total; ++i) {
        sum += block[i];
    }
    return sum / static_cast<float>(count);
}

} // namespace

ChannelFlicker::ChannelFlicker()
    : ChannelBaseFlicker(nullptr)
{
    mStageOne.initialize(22, 5, kStageOneTaps.taps, kWindow);
    mStageTwo.initialize(42, 2, kStageTwoTaps.taps, kStageOne);
}

ChannelFlicker::~ChannelFlicker()
{
    if (mReadPointer != nullptr) {
        mRingbufferList.deleteReadPointer(mReadPointer);
    }
    if (mTimePointer != nullptr) {
        mTimeList.deleteReadPointer(mTimePointer);
    }
}

bool ChannelFlicker::initialize()
{
    getNewestConfiguration();
    const bool result = ChannelBaseFlicker::initialize();
    createReadPointer();
    mLoss.setWhat(std::string(getFullName().constData()) + ": windows");
    return result;
}

bool ChannelFlicker::getNewestConfiguration()
{
    if (mReceivingConfig.newConfigurationAvailable()) {
        mReceivingConfig.configure();
        configureChannel();
    }
    return true;
}

void ChannelFlicker::setSteadyState(bool steady)
{
    mStartFlags.fill(steady);
}

bool ChannelFlicker::configureChannel()
{
    const CaConfigParamsFlicker& p = mReceivingConfig.mParams;
    std::uint32_t frequency = 50;
    std::uint32_t lamp = mLampVoltage50;
    if (p.SystemFrequency == 1) {
        frequency = 60;
        lamp = mLampVoltage60;
    } else if (p.SystemFrequency != 0) {
        TRACK_ERROR("Invalid System Frequency");
    }

    // A line voltage is measured only in the systems without the matching
    // phase voltage (the three-wire systems).
    const int validity = SystemTypeUtils::getValidity(p.SystemType);
    const QString& ring = p.rbdevice;
    if (ring == QLatin1String("U1N")) {
        mEnabled = (validity & 0x01) != 0;
    } else if (ring == QLatin1String("U2N")) {
        mEnabled = (validity & 0x02) != 0;
    } else if (ring == QLatin1String("U3N")) {
        mEnabled = (validity & 0x04) != 0;
    } else if (ring == QLatin1String("U12")) {
        mEnabled = (validity & 0x09) == 0x08;
    } else if (ring == QLatin1String("U23")) {
        mEnabled = (validity & 0x12) == 0x10;
    } else if (ring == QLatin1String("U31")) {
        mEnabled = (validity & 0x24) == 0x20;
    }

    // The filters and the mean keep running through a configuration that
    // leaves the system frequency as it was: restarting them would make the
    // normalised signal far too large for about a minute.
    if (!mCoefficientsLoaded || frequency != mSystemFrequency) {
        const bool restart = mCoefficientsLoaded;
        mSystemFrequency = frequency;
        mLampVoltage = lamp;
        FLCALC1_configure(lamp, frequency);
        mCoefficientsLoaded = true;
        if (restart) {
            mStartFlags[MeanStarted] = false;
            mIntervalQuality |= QualityFlags::ModuleConfigChanged;
            mSecondQuality |= QualityFlags::ModuleConfigChanged;
        }
    }
    return true;
}

void ChannelFlicker::FLCALC1_configure(unsigned int lampVoltage, unsigned int systemFrequency)
{
    // Filters started from rest give no true Pinst until they have settled,
    // at a start as after a restart.
    mSettleLeft = kSettleWindows;
    mWeightingState.fill(0.0f);
    mBandLimitState.fill(0.0f);
    mBlockFourState.fill(0.0f);
    mOneMinuteMean = 0.0f;
    std::copy(std::begin(kHighPass), std::end(kHighPass), mHighPassCoeffs.begin());
    std::copy(std::begin(kBlockFour), std::end(kBlockFour), mBlockFourCoeffs.begin());
    // Only these two pairs exist; configureChannel passes nothing else.
    loadSections(mBandLimitCoeffs, systemFrequency == 60 ? kBandLimit60 : kBandLimit50);
    loadSections(mWeightingCoeffs, lampVoltage == 120 ? kWeighting120 : kWeighting230);
}

void ChannelFlicker::createReadPointer()
{
    if (mReadPointer != nullptr) {
        return;
    }
    mReadPointer = mRingbufferList.createReadPointer(mReceivingConfig.mParams.rbdevice, kRingSize, kRingReserve);
    if (mReadPointer == nullptr) {
        TRACK_ERROR("No read pointer on the sample ring '" << mReceivingConfig.mParams.rbdevice.toStdString() << "'");
    }
    if (mTimePointer == nullptr) {
        mTimePointer = mTimeList.createReadPointer(cSampleQualityRingbufferName, kRingSize, kRingReserve);
    }
}

void ChannelFlicker::calculateTrigger(const XtqInput<unsigned int, Quality>& input)
{
    getNewestConfiguration();
    if (!mEnabled || mReadPointer == nullptr) {
        mWasEnabled = false;
        mHold.release();
        return;
    }
    if (!mWasEnabled && mWindowProcessed) {
        // Enabled again after a pause: the histories belong to a signal long
        // gone, so the filters start again as after a frequency change.
        FLCALC1_configure(mLampVoltage, mSystemFrequency);
        mStartFlags[MeanStarted] = false;
        mIntervalQuality |= QualityFlags::ModuleConfigChanged;
        mSecondQuality |= QualityFlags::ModuleConfigChanged;
        mContinuing = false;
        mIntervalFromStart = false;
    }
    mWasEnabled = true;

    timespec time {0, 0};
    Quality quality = QualityFlags::Ok;
    if (input.mXtq) {
        time = input.mXtq->getTimestamp();
        quality = input.mXtq->getQualityFlags();
    }
    if (!getInputDatas(input)) {
        return;
    }
    getIntervalFlags(time, quality);
    const std::int64_t triggerNs = samplewindow::nanoseconds(time);
    const int windows = windowsDue();
    bool lost = false;
    for (int w = 0; w < windows; ++w) {
        bool gapBefore = false;
        if (!readWindow(triggerNs, gapBefore)) {
            lost = true;
            continue;
        }
        if (lost || gapBefore) {
            // The stream has a gap before this window.
            restartAfterLoss();
            lost = false;
        }
        FIR_decimation_for_flicker();
        correctFirstPeriode();
        mBlockClasses.fill(0);
        mPercentileValues.fill(0.0f);
        FLCALC1_do_blocks_2_3_4();
        mWindowProcessed = true;

        // Statistics of the window.
        mBlockMax = get_max_pinst(mSensation.data());
        update_pinst_bins(mSensation.data(), mBlockClasses.data());
        FLCALC2_manage_bufs_and_accum_pinst();
        if (mSettleLeft > 0) {
            --mSettleLeft;
            mSecondQuality |= QualityFlags::ModuleInterval_Incomplete;
        }
    }
    if (lost) {
        // The next window the filters take follows a gap.
        restartAfterLoss();
    } else {
        mLoss.intact(triggerNs);
    }
    if ((quality & kUnsettling) != 0) {
        // An event or bad samples in these windows: the filters ring for
        // seconds after it (an interruption's Pinst of 1000 still 5 at 3 s
        // and 0.2 at 4 s, on a voltage without flicker), so what follows is
        // flagged as after a restart until they have settled.
        mSettleLeft = kSettleWindows;
    }
    mHold.set(static_cast<int>(mNextStart));
    if (mSecondFlag) {
        emitPinst(time);
    }
    if (mTenMinuteFlag) {
        emitPst(time);
    }
}

void ChannelFlicker::getIntervalFlags(const timespec& time, Quality quality)
{
    mTenMinuteFlag = (quality & QualityFlags::_10MinTick) != 0;
    mSecondFlag = false;
    const std::int64_t t = static_cast<std::int64_t>(time.tv_sec) * kSecondNs + time.tv_nsec;
    if (!mSecondReferenceSet) {
        mSecondReferenceNs = static_cast<std::int64_t>(time.tv_sec) * kSecondNs;
        mSecondReferenceSet = true;
    }
    if (t - mSecondReferenceNs >= kSecondNs) {
        // After a gap of more than five seconds the grid starts again at
        // the trigger's second; shorter gaps are caught up a second a time.
        if (static_cast<std::int64_t>(time.tv_sec) > mSecondReferenceNs / kSecondNs + 5) {
            mSecondReferenceNs = static_cast<std::int64_t>(time.tv_sec) * kSecondNs;
        }
        mSecondFlag = true;
        mSecondReferenceNs += kSecondNs;
    }
}

bool ChannelFlicker::getInputDatas(const XtqInput<unsigned int, Quality>& input)
{
    unsigned int start = 0;
    if (input.mXtq) {
        const int index = input.mValueIndex;
        if (index >= 0) {
            if (static_cast<quint32>(index) >= input.mXtq->getNumberOfValues()) {
                // A source naming a value the trigger record does not have:
                // nothing tells where the window lies.
                ++mWindowsSkipped;
                if (!mIndexFault) {
                    mIndexFault = true;
                    TRACK_ERROR("channel " << getFullName().constData() << ": trigger value index " << index
                                           << " beyond the record of " << input.mXtq->getNumberOfValues()
                                           << " values; windows skipped");
                }
                return false;
            }
            start = input.mXtq->getValue(static_cast<quint32>(index));
        }
        const Quality q = input.mXtq->getQualityFlags();
        mIntervalQuality |= q;
        mSecondQuality |= q;
    }
    mIndexFault = false;
    mTriggerStart = start % static_cast<unsigned int>(kRingSize);
    return true;
}

int ChannelFlicker::windowsDue()
{
    if (!mContinuing) {
        mNextStart = mTriggerStart;
        mContinuing = true;
    }
    // Where the trigger's window begins against where the samples the
    // filters have seen end, within half a ring either way.
    int d = static_cast<int>(mTriggerStart) - static_cast<int>(mNextStart);
    if (d > kRingSize / 2) {
        d -= kRingSize;
    } else if (d <= -kRingSize / 2) {
        d += kRingSize;
    }
    if (d < 0 && d > -kWindow) {
        // The window grid was moved back (re-aligned to the clock at a
        // ten-minute tick): the trigger's window overlaps samples that went
        // through the filters already. Read again, they would be a jump in
        // the signal and a burst of Pinst. The filters go on with the
        // samples after theirs once a whole window of them is there.
        return 0;
    }
    if (d >= 0 && d <= kMaxCatchUp) {
        // In step (0), or behind the trigger's window after a re-alignment
        // or a window moved on: every whole window up to the trigger's end.
        return 1 + d / kWindow;
    }
    // Not the same stream of samples (the ring started again, or a trigger
    // from far elsewhere): the filters go on from the trigger's window.
    mNextStart = mTriggerStart;
    return 1;
}

bool ChannelFlicker::readWindow(std::int64_t triggerNs, bool& gapBefore)
{
    mWindowStart = mNextStart;
    mNextStart = (mNextStart + static_cast<unsigned int>(kWindow)) % static_cast<unsigned int>(kRingSize);
    // 3,600 samples are 200 ms at both system frequencies.
    constexpr double kRate = kWindow / 0.2;
    Timespec32 first;
    std::string why;
    if (!samplewindow::whole(mTimePointer, static_cast<int>(mWindowStart), kWindow, triggerNs, 0, kRate, first,
                             &why)) {
        mLoss.lost(triggerNs, why);
        return false;
    }
    mReadPointer->setPos(static_cast<int>(mWindowStart));
    mReadPointer->readBuffer(mRaw.data(), kWindow);
    if (!samplewindow::stillWhole(mTimePointer, static_cast<int>(mWindowStart), first)) {
        mLoss.lost(triggerNs, "window at ring position " + std::to_string(mWindowStart) + " written over while read");
        return false;
    }
    const TimeGap gap = timeGap();
    if (gap == TimeGap::Inside) {
        // Samples from both sides of a gap in the stream: the filters take
        // the next window after a restart instead.
        ++mWindowsWithGaps;
        return false;
    }
    gapBefore = gap == TimeGap::Before;
    return true;
}

ChannelFlicker::TimeGap ChannelFlicker::timeGap()
{
    if (mTimePointer == nullptr || mTimePointer->getInterface()->writePosition() < 0) {
        return TimeGap::None;
    }
    // A few samples of a stream cut short (a driver overflow) are far less
    // than the window check's tolerance, half the ring's time: the time from
    // one sample to the next says it. Three mean steps of the window, at
    // least three of the nominal rate; a step of the clock (ClockChanged)
    // is none.
    mTimePointer->setPos(static_cast<int>(mWindowStart));
    const std::int64_t first = samplewindow::nanoseconds(mTimePointer->current()->mTime);
    mTimePointer->setPosOffset(kWindow - 1);
    const std::int64_t last = samplewindow::nanoseconds(mTimePointer->current()->mTime);
    constexpr std::int64_t kNominalStepNs = 1000000000LL / 18000;
    const std::int64_t limit = 3 * std::max((last - first) / (kWindow - 1), kNominalStepNs);
    TimeGap gap = TimeGap::None;
    mTimePointer->setPos(static_cast<int>(mWindowStart));
    std::int64_t previous = mPreviousWindowEnd == mWindowStart ? mPreviousLastNs : first;
    for (int i = 0; i < kWindow; ++i) {
        const strEQT* e = mTimePointer->current();
        const std::int64_t t = samplewindow::nanoseconds(e->mTime);
        if (t - previous > limit && (e->mQuality & QualityFlags::ClockChanged) == 0) {
            gap = i == 0 ? TimeGap::Before : TimeGap::Inside;
            if (gap == TimeGap::Inside) {
                break;
            }
        }
        previous = t;
        mTimePointer->advance();
    }
    mPreviousWindowEnd = (mWindowStart + static_cast<unsigned int>(kWindow)) % static_cast<unsigned int>(kRingSize);
    mPreviousLastNs = last;
    return gap;
}

void ChannelFlicker::deliveriesDropped()
{
    if (!mWindowProcessed) {
        return;
    }
    mContinuing = false;
    restartAfterLoss();
}

void ChannelFlicker::restartAfterLoss()
{
    FLCALC1_configure(mLampVoltage, mSystemFrequency);
    mStageOne.initialize(22, 5, kStageOneTaps.taps, kWindow);
    mStageTwo.initialize(42, 2, kStageTwoTaps.taps, kStageOne);
    mHighPassState.fill(0.0f);
    mStartFlags.fill(false);
    mIntervalQuality |= QualityFlags::ModuleInterval_Incomplete;
    mSecondQuality |= QualityFlags::ModuleInterval_Incomplete;
}

void ChannelFlicker::FIR_decimation_for_flicker()
{
    float stageOne[kStageOne];
    mStageOne.decimate(mRaw.data(), stageOne, kWindow);
    mStageTwo.decimate(stageOne, mDecimated.data(), kStageOne);
}

void ChannelFlicker::correctFirstPeriode()
{
    if (mStartFlags[FirstPeriodCorrected]) {
        return;
    }
    // The decimation filters start from zero: the first period is replaced
    // by the second one.
    const unsigned int p = periodSamples();
    std::copy(mDecimated.begin() + p, mDecimated.begin() + 2 * p, mDecimated.begin());
    mStartFlags[FirstPeriodCorrected] = true;
}

void ChannelFlicker::square_scale(const float* in, float* out)
{
    float sum = 0.0f;
    for (int i = 0; i < kBlock; ++i) {
        out[i] = in[i] * in[i];
        sum += out[i];
    }
    const float m = sum / static_cast<float>(kBlock);
    if (!mStartFlags[MeanStarted]) {
        mOneMinuteMean = m;
        mStartFlags[MeanStarted] = true;
    }
    mOneMinuteMean = 0.0033f * m + 0.9967f * mOneMinuteMean;
    // A voltage that has been 0 all along has no level to normalise to; its
    // signal stays 0 instead of filling the filters with 0 / 0.
    const float scale = mOneMinuteMean > 1e-20f ? 50.0f / mOneMinuteMean : 0.0f;
    for (int i = 0; i < kBlock; ++i) {
        out[i] *= scale;
    }
    mNormalisedMean = m * scale;
}

void ChannelFlicker::correctFirstOrderHistory(float factor, std::array<float, 3>& state, const float* block)
{
    state[2] += factor * meanOfLast(block, kBlock, periodSamples());
}

void ChannelFlicker::rashbash_filter(const float* in, float* out)
{
    float squared[kBlock];
    for (int i = 0; i < kBlock; ++i) {
        squared[i] = in[i] * in[i];
    }
    first_order_filter(squared, out, mBlockFourCoeffs.data(), mBlockFourState, kBlock);
    for (int i = 0; i < kBlock; ++i) {
        out[i] *= 123.84f;
    }
}

void ChannelFlicker::FLCALC1_do_blocks_2_3_4()
{
    float a[kBlock];
    float b[kBlock];

    // Block 2.
    square_scale(mDecimated.data(), a);

    // Block 3: high-pass, band limit, weighting. The first window starts
    // the filters from its own level instead of from zero.
    first_order_filter(a, b, mHighPassCoeffs.data(), mHighPassState, kBlock);
    if (!mStartFlags[HighPassCorrected]) {
        for (int pass = 0; pass < 2; ++pass) {
            correctFirstOrderHistory(-1.0f, mHighPassState, b);
            mStartFlags[HighPassCorrected] = true;
            first_order_filter(a, b, mHighPassCoeffs.data(), mHighPassState, kBlock);
        }
    }
    biquad_filter_core(b, mBandLimitCoeffs.data(), 3, a, mBandLimitState.data(), kBlock);
    if (!mStartFlags[BandLimitStarted]) {
        biquad_filter_core(b, mBandLimitCoeffs.data(), 3, a, mBandLimitState.data(), kBlock);
        mStartFlags[BandLimitStarted] = true;
    }
    biquad_filter_core(a, mWeightingCoeffs.data(), 2, b, mWeightingState.data(), kBlock);
    if (!mStartFlags[WeightingStarted]) {
        biquad_filter_core(a, mWeightingCoeffs.data(), 2, b, mWeightingState.data(), kBlock);
        mStartFlags[WeightingStarted] = true;
    }

    // Block 4.
    rashbash_filter(b, a);
    if (!mStartFlags[BlockFourCorrected]) {
        correctFirstOrderHistory(0.0080749355f, mBlockFourState, a);
        mStartFlags[BlockFourCorrected] = true;
        rashbash_filter(b, a);
    }
    std::copy(a, a + kBlock, mSensation.begin());
}

OX_REGISTER_MOCA_CLASS(ChannelFlicker);

namespace flickermodule {

int registerFlickerModuleClasses()
{
    return mocafactory::registerMoCaClass<ChannelFlicker>("ChannelFlicker") >= 0 ? 1 : 0;
}

} // namespace flickermodule
