/*
 * Computes each channel as a sum of sines over the sample number and delivers it as floats or as
 * driver records with raw counts, a time stamp and a period mark. The setters fill tables that
 * valueAt reads anew for every sample, so a change takes effect with the next value. Order count,
 * line count, samples per period and grid period are shared by all channels. Only
 * generateAdcSamples advances the running sample number, so successive calls continue the signal
 * where the last one ended.
 */
#include "SampleGenerator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr double kDegree = M_PI / 180.0;

} // namespace

SampleGenerator::SampleGenerator(float rms0, float rms1, float rms2, float rms3, float rms4, float rms5, float rms6,
                                 float rms7, float phase0, float phase1, float phase2, float phase3, float phase4,
                                 float phase5, float phase6, float phase7)
{
    const float rms[kChannels] = {rms0, rms1, rms2, rms3, rms4, rms5, rms6, rms7};
    const float phase[kChannels] = {phase0, phase1, phase2, phase3, phase4, phase5, phase6, phase7};
    for (int c = 0; c < kChannels; ++c) {
        // The tables hold peak values: an RMS value of 230 is stored as about 325.3.
        mAmplitude[c][1] = rms[c] * static_cast<float>(M_SQRT2);
        mPhase[c][1] = phase[c];
    }
}

SampleGenerator::~SampleGenerator() = default;

void SampleGenerator::setHarmonics(const float* amplitudes, unsigned int n, int channel)
{
    if (!validChannel(channel) || amplitudes == nullptr) {
        return;
    }
    // n is the highest order, not a count, so the array must hold n + 1 entries. Orders above n
    // keep their former amplitudes.
    n = std::min<unsigned int>(n, kMaxOrder);
    for (unsigned int h = 0; h <= n; ++h) {
        mAmplitude[channel][h] = amplitudes[h];
    }
    // The count is shared and only grows, so a channel with few orders does not cut off those of
    // another.
    mOrders = std::max(mOrders, n);
}

void SampleGenerator::setHarmonics(const float* amplitudes, const float* phases, unsigned int n, int channel)
{
    // Null phases leave the amplitudes unchanged too. Entry 1 of a voltage channel shifts its
    // whole phase, the matching current included.
    if (!validChannel(channel) || phases == nullptr) {
        return;
    }
    setHarmonics(amplitudes, n, channel);
    n = std::min<unsigned int>(n, kMaxOrder);
    for (unsigned int h = 0; h <= n; ++h) {
        mPhase[channel][h] = phases[h];
    }
}

void SampleGenerator::setInterharm(const float* amplitudes, unsigned int lines, unsigned int order, int channel)
{
    if (!validChannel(channel) || amplitudes == nullptr || order > static_cast<unsigned int>(kMaxOrder)) {
        return;
    }
    lines = std::min<unsigned int>(lines, kMaxLines);
    for (unsigned int m = 0; m < lines; ++m) {
        mInterharm[channel][order][m] = amplitudes[m];
    }
    mInterharmOn = true;
}

void SampleGenerator::setInterharmRepeat(const float* amplitudes, unsigned int lines, unsigned int maxOrder,
                                         int channel)
{
    maxOrder = std::min<unsigned int>(maxOrder, kMaxOrder);
    for (unsigned int h = 0; h <= maxOrder; ++h) {
        setInterharm(amplitudes, lines, h, channel);
    }
}

// The setting is worked out once, from the grid period and line count of this moment, so both have
// to be set before: 175 Hz at 0.02 s and 10 lines gives 35, which valueAt divides by the line
// count to get 3.5 times the grid frequency.
void SampleGenerator::setMainsSignallingVoltage(float rms, float frequency, int channel, unsigned int linesPerOrder)
{
    if (!validChannel(channel)) {
        return;
    }
    if (linesPerOrder > 0) {
        mLines = std::min<unsigned int>(linesPerOrder, kMaxLines);
    }
    mSignallingAmplitude[channel] = rms * static_cast<float>(M_SQRT2);
    // The frequency in interharmonic lines of the grid frequency.
    mSignallingSetting[channel] = frequency * mGridPeriod * static_cast<float>(mLines);
}

void SampleGenerator::setSamplePerPeriod(int samples)
{
    if (samples > 0) {
        mSamplesPerPeriod = samples;
    }
}

void SampleGenerator::setGridPeriod(float seconds)
{
    if (seconds > 0.0f) {
        mGridPeriod = seconds;
    }
}

void SampleGenerator::setStartTime(timespec start)
{
    mStart = start;
}

float SampleGenerator::calcSample(int channel, int sample) const
{
    return valueAt(channel, static_cast<long long>(sample));
}

float SampleGenerator::valueAt(int channel, long long sample) const
{
    if (!validChannel(channel)) {
        return 0.0f;
    }
    const double angle = static_cast<double>(sample) / mSamplesPerPeriod * 360.0;
    const int phase = channel % 4;
    const double position = mPhase[phase][1];
    const bool current = channel >= 4;
    double value = mAmplitude[channel][0];
    for (unsigned int h = 1; h <= mOrders; ++h) {
        double own = 0.0;
        // A voltage's own first angle is already the position and would count twice. A current's
        // is relative to its voltage: position 120 and own angle 30 put it at 150.
        if (current || h > 1) {
            own = mPhase[channel][h];
        }
        value += mAmplitude[channel][h] * std::sin((h * (angle + position) + own) * kDegree);
    }
    if (mInterharmOn && mLines > 0) {
        for (unsigned int h = 0; h <= mOrders; ++h) {
            for (unsigned int m = 1; m < mLines && m < static_cast<unsigned int>(kMaxLines); ++m) {
                value += mInterharm[channel][h][m] *
                         std::sin((h + static_cast<double>(m) / mLines) * angle * kDegree);
            }
        }
    }
    if (mLines > 0) {
        value += mSignallingAmplitude[channel] *
                 std::sin(static_cast<double>(mSignallingSetting[channel]) / mLines * angle * kDegree);
    }
    return static_cast<float>(value);
}

void SampleGenerator::generateAdcSamples(struct_pru_sample* records, int n)
{
    if (records == nullptr || n <= 0) {
        return;
    }
    // Fields that the loop does not set go out as zero.
    std::memset(static_cast<void*>(records), 0, sizeof(struct_pru_sample) * static_cast<std::size_t>(n));
    // The second modulo brings a negative angle into the period: -120 with 360 samples gives 240.
    const long mark = (std::lround(mPhase[0][1]) % mSamplesPerPeriod + mSamplesPerPeriod) % mSamplesPerPeriod;
    const double step = static_cast<double>(mGridPeriod) / mSamplesPerPeriod;
    for (int i = 0; i < n; ++i, ++mSample) {
        struct_pru_sample& r = records[i];
        const int inPeriod = static_cast<int>(mSample % mSamplesPerPeriod);
        for (int c = 0; c < kChannels; ++c) {
            // Division by the channel's factor gives the raw count: 100 on channel 0 becomes 4228.
            r.values[c] = static_cast<std::int32_t>(std::lround(valueAt(c, mSample) / adcFactor(c)));
        }
        r.event = inPeriod == mark ? 1u : 0u;
        // Taken from the sample number rather than summed step by step, so rounding errors do not
        // pile up.
        const double offset = static_cast<double>(mSample) * step;
        long long ns = static_cast<long long>(mStart.tv_nsec) + std::llround(std::fmod(offset, 1.0) * 1e9);
        long long s = static_cast<long long>(mStart.tv_sec) + static_cast<long long>(std::floor(offset));
        // The two fractions can add up to more than a second: a start at 0.9 s plus an offset of
        // 1.25 s gives 1150000000 ns, which carries over to 2 s and 150000000 ns.
        s += ns / 1000000000LL;
        ns %= 1000000000LL;
        r.seconds = static_cast<std::int32_t>(s);
        r.nanoseconds = static_cast<std::int32_t>(ns);
    }
}

void SampleGenerator::generateSamplesPerChannel(float* values, int n, int channel) const
{
    // Starts at sample 0 on every call, whatever the running number is. An invalid channel fills
    // the array with zeros.
    for (int k = 0; k < n; ++k) {
        values[k] = calcSample(channel, k);
    }
}
