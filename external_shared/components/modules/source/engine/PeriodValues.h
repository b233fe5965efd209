#pragma once
// Sample counts of one period, its parts and the measuring window for the
// configured system frequency and sampling ratio. Every user owns its own
// copy and reads the fields directly.
//
// The sampling rate is S = 18000 * a / b samples per second: a is the
// oscillator factor (".oscFactor"), b the decimation rate
// (".decimationRate"), 0 counting as 1 for both.

#include "MeasEnums.h"

#include <cstdint>
#include <ctime>

class PeriodValues
{
public:
    // Largest decimation rate the sampling units accept.
    static constexpr int kMaxDecimationRate = 14;
    // Largest quarter-period block: the wrap-around reserve of the sample
    // ring buffers.
    static constexpr unsigned int kMaxQuarterPeriodSamples = 3600;

    PeriodValues();
    virtual ~PeriodValues() = default;

    // Recomputes every field. A frequency other than 50 Hz (0) or 60 Hz (1)
    // keeps the previous frequency and sample counts. A ratio the sampling
    // cannot run (a decimation rate outside 0 .. 14, a negative value, or a
    // quarter-period block above the ring buffers' reserve, that is a / b
    // above 40 at 50 Hz and above 48 at 60 Hz) is reported and the previous
    // ratio is kept (1/1 when the previous one does not suit the frequency
    // either). False when anything was refused.
    bool setSystemFrequency(EnumSysFreq frequency, int a, int b);

    // Whether the sampling runs with a / b at the given frequency.
    static bool isRatioAccepted(EnumSysFreq frequency, int a, int b);

    std::int32_t mNumerator = 1;            // a
    std::int32_t mDenominator = 1;          // b
    std::uint32_t mFrequency = 50;          // Hz
    std::uint32_t mSamplesPerPeriod = 360;  // S / frequency
    std::uint32_t mQuarterPeriodSamplesByRate = 90; // S / 200 at 50 Hz, S / 240 at 60 Hz: the acquisition block
    std::uint32_t mTwelfthPeriod = 30;      // 30 degrees
    std::uint32_t mQuarterPeriod = 90;
    std::uint32_t mThirdPeriod = 120;
    std::uint32_t mHalfPeriod = 180;
    timespec mQuarterPeriodTime {0, 5000000}; // duration of the acquisition block
    std::uint32_t mPeriodsPerWindow = 10;   // 10 at 50 Hz, 12 at 60 Hz
    std::uint32_t mWindowSamples = 3600;
    std::uint32_t mReducedWindowSamples = 1800; // FFT length: window samples, halved above 1800
    std::uint32_t mReducedWindowShare = 90; // harmonic count: reduced window * 5 / 2 / frequency
    float mPeriodScale = 1.0f;              // samples per degree
};
