/*
 * Turns a system frequency and a sampling ratio into the sample counts that users read as plain
 * fields. One helper both checks a ratio and computes its rate, so the static query and the setter
 * accept the same ratios. The setter judges frequency and ratio separately; a refused one is
 * logged and the stored one stays in use, with 1/1 as the last resort for the ratio.
 */
#include "PeriodValues.h"

#include "ErrorManagement.h"

#include <cmath>
#include <string>

namespace {

struct Rate
{
    std::uint32_t frequency;
    std::uint32_t samplesPerSecond;
    std::uint32_t quarterBlock;
    std::uint32_t periodsPerWindow;
};

// Negative values must be ruled out first, since the cast would turn -1 into 4294967295.
std::uint32_t readAsOne(int v)
{
    return v == 0 ? 1u : static_cast<std::uint32_t>(v);
}

// The rate of a frequency and ratio; false when the sampling cannot run it.
bool rateOf(std::uint32_t frequency, int a, int b, Rate& out)
{
    if (a < 0 || b < 0 || b > PeriodValues::kMaxDecimationRate || (frequency != 50 && frequency != 60)) {
        return false;
    }
    // Multiplying before dividing keeps fractional ratios: 2/3 gives 36000 / 3 = 12000, while 2 /
    // 3 alone would be 0. The 64-bit type holds products that would overflow 32 bits.
    const unsigned long long s = 18000ULL * readAsOne(a) / readAsOne(b);
    const unsigned long long quarter = s / (frequency == 50 ? 200 : 240);
    // Checked before narrowing: a quarter of at most 3600 keeps s below 864240, so the casts below
    // lose nothing.
    if (quarter > PeriodValues::kMaxQuarterPeriodSamples) {
        return false;
    }
    out.frequency = frequency;
    out.samplesPerSecond = static_cast<std::uint32_t>(s);
    out.quarterBlock = static_cast<std::uint32_t>(quarter);
    // Both choices span 200 ms.
    out.periodsPerWindow = frequency == 50 ? 10 : 12;
    return true;
}

} // namespace

PeriodValues::PeriodValues()
{
    setSystemFrequency(SysFreq50Hz, 1, 1);
}

bool PeriodValues::isRatioAccepted(EnumSysFreq frequency, int a, int b)
{
    // Without this test the conditional below would treat an unknown value as 50 Hz.
    if (frequency != SysFreq50Hz && frequency != SysFreq60Hz) {
        return false;
    }
    Rate r {};
    return rateOf(frequency == SysFreq60Hz ? 60 : 50, a, b, r);
}

bool PeriodValues::setSystemFrequency(EnumSysFreq frequency, int a, int b)
{
    bool accepted = true;
    std::uint32_t hz = mFrequency;
    if (frequency == SysFreq50Hz) {
        hz = 50;
    } else if (frequency == SysFreq60Hz) {
        hz = 60;
    } else {
        ErrorManagement::Error(ErrorTypeError, ErrorCodeInvalidParameter, __FILE__, __LINE__,
                               "PeriodValues: unknown system frequency " + std::to_string(frequency)
                                   + ", keeping " + std::to_string(mFrequency) + " Hz");
        accepted = false;
    }

    Rate rate {};
    if (rateOf(hz, a, b, rate)) {
        mNumerator = static_cast<std::int32_t>(readAsOne(a));
        mDenominator = static_cast<std::int32_t>(readAsOne(b));
    } else {
        ErrorManagement::Error(ErrorTypeError, ErrorCodeInvalidParameter, __FILE__, __LINE__,
                               "PeriodValues: sampling ratio " + std::to_string(a) + "/" + std::to_string(b)
                                   + " refused at " + std::to_string(hz) + " Hz (decimation rate 0 to "
                                   + std::to_string(kMaxDecimationRate) + ", at most "
                                   + std::to_string(kMaxQuarterPeriodSamples)
                                   + " samples per quarter period), keeping " + std::to_string(mNumerator) + "/"
                                   + std::to_string(mDenominator));
        accepted = false;
        // The stored ratio may suit only the old frequency: 45/1 gives a block of 3375 at 60 Hz
        // but 4050 at 50 Hz, above the limit.
        if (!rateOf(hz, mNumerator, mDenominator, rate)) {
            mNumerator = 1;
            mDenominator = 1;
            rateOf(hz, 1, 1, rate);
        }
    }

    // An unknown frequency keeps the previous counts.
    if (frequency == SysFreq50Hz || frequency == SysFreq60Hz) {
        mFrequency = rate.frequency;
        mSamplesPerPeriod = rate.samplesPerSecond / rate.frequency;
        mQuarterPeriodSamplesByRate = rate.quarterBlock;
        mPeriodsPerWindow = rate.periodsPerWindow;
        // The block's duration at the sampling rate in use: at ratio 1/1 a
        // quarter period of 5 ms (50 Hz) or 4.1666 ms (60 Hz).
        const double t = static_cast<double>(rate.quarterBlock) / rate.samplesPerSecond;
        // The division above is defined because the lowest rate is 18000 / 14 = 1285.
        const double seconds = std::trunc(t);
        mQuarterPeriodTime.tv_sec = static_cast<time_t>(seconds);
        mQuarterPeriodTime.tv_nsec = static_cast<long>((t - seconds) * 1e9);
    }
    mTwelfthPeriod = mSamplesPerPeriod / 12;
    mQuarterPeriod = mSamplesPerPeriod >> 2;
    mThirdPeriod = mSamplesPerPeriod / 3;
    mHalfPeriod = mSamplesPerPeriod >> 1;
    mWindowSamples = mPeriodsPerWindow * mSamplesPerPeriod;
    mReducedWindowSamples = mWindowSamples > 1800 ? mWindowSamples >> 1 : mWindowSamples;
    // At 60 Hz and ratio 1/1, 12 * 300 = 3600 samples are halved to 1800, giving 4500 / 60 = 75.
    mReducedWindowShare = (mReducedWindowSamples * 5 / 2) / mFrequency;
    mPeriodScale = static_cast<float>(mSamplesPerPeriod) * 0.0027777778f;
    return accepted;
}
