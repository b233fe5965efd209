#pragma once
// Turns a scenario into the driver's sample stream: per sample the eight raw
// ADC values, the UTC time, the quality word (over-range, reset marks) and
// the event word (period mark), plus the blocks the driver's requests
// return (peripheral frequencies, digital inputs, adjustment square sums).
// Deterministic: the same scenario and configuration give the same stream.

#include "AdcDeviceFormat.h"
#include "SamplingConfig.h"
#include "Scenario.h"

#include <cstdint>
#include <random>
#include <vector>

namespace oxsim {

class SignalGenerator
{
public:
    explicit SignalGenerator(const Scenario& scenario);

    // Takes a new driver configuration; later samples use its rate.
    void setConfig(const SamplingConfig& config);
    const SamplingConfig& config() const { return mConfig; }

    // Fills n records; the stream advances by n samples.
    void generate(oxadc::SampleRecord* out, std::size_t n);

    // The next `samples` records carry ModuleReset.
    void markReset(unsigned int samples) { mResetRemaining = samples; }

    // Scenario time (s after the start) of the next sample, and the count so far.
    double nextTime() const { return mTime; }
    std::uint64_t samplesGenerated() const { return mCount; }
    // Current sampling rate in samples per second.
    double sampleRate() const { return mRate; }

    // The analog value of a channel at scenario time t (before quantisation).
    double value(int channel, double t);
    // The signal frequency and the fundamental's phase (radians) at time t.
    double frequencyAt(double t) const;
    double phaseAt(double t) const;

    // Request blocks, as of the last generated sample (word images).
    void peripheralBlock(std::uint32_t words[4]) const;
    void digitalInputBlock(std::uint32_t words[4]) const;
    // The adjustment square-sum set: a record whose time names the set and
    // whose eight values are the square sums (raw^2 over one period / 128).
    oxadc::SampleRecord squareSums() const { return mSquareSet; }

private:
    const Scenario mScenario;
    SamplingConfig mConfig;
    double mTime = 0.0;        // scenario time of the next sample
    double mRate = 18000.0;
    double mSegmentRate = 0.0;
    double mSegmentStart = 0.0;
    std::uint64_t mSegmentIndex = 0;
    std::uint64_t mCount = 0;
    unsigned int mResetRemaining = 0;
    double mLastPhaseTurns = 0.0;
    bool mHavePhase = false;
    // The external sensors' sync mark: next start (UTC ns, -1 before the
    // first sample), whether a mark is running, how many samples it has,
    // and U1's phase against the mark's end phase at the previous sample.
    std::int64_t mXsnNextNs = -1;
    bool mXsnMarking = false;
    int mXsnMarked = 0;
    double mXsnLastTurns = 0.0;
    std::mt19937_64 mRandom;
    std::normal_distribution<double> mGauss{0.0, 1.0};
    double mNoiseRms[kChannelCount] = {};
    bool mQuiet[kChannelCount] = {};

    // Peripheral state.
    std::uint32_t mPeriodCount = 0;
    std::uint32_t mTenSecondCount = 0;
    std::int64_t mTenSecondTime = 0; // seconds
    std::int64_t mNextTenSecond = 0; // UTC second of the next 10-second boundary
    // Clock steps.
    std::size_t mNextClockStep = 0;
    std::size_t mNextQualityMark = 0;
    unsigned int mMarkRemaining = 0;
    std::uint32_t mMarkFlags = 0;
    std::int64_t mClockOffsetNs = 0;
    // Digital inputs.
    std::size_t mNextInput = 0;
    std::uint32_t mInputs = 0;
    std::int64_t mInputsTimeNs = 0;
    // Square sums of the period in progress.
    std::uint64_t mSquares[kChannelCount] = {};
    unsigned int mPeriodsSinceSet = 0;
    oxadc::SampleRecord mSquareSet;
    oxadc::SampleRecord mLastRecord;

    // What every channel's value at one time shares: the fundamental's
    // phase, each modulation's shape and each interharmonic given in Hz.
    // Computed once per sample instead of once per channel, since the sines
    // are nearly all of the generator's time.
    struct Basis
    {
        double t = -1.0;
        double theta = 0.0;
        double sinTheta = 0.0;
        double cosTheta = 1.0;
        std::vector<double> modulationShape;   // per modulation: its shape at t
        std::vector<double> componentSin;      // per component in Hz: sin and
        std::vector<double> componentCos;      // cos of 2 pi f t
    };
    // Per channel: sin and cos of its fundamental's angle, and the terms
    // that add to it: each component on the channel with its peak amplitude,
    // the sine and cosine of its angle and how its sine is made (an integer
    // harmonic follows from the fundamental's by the multiple-angle
    // recurrence).
    enum class TermKind
    {
        Multiple, // integer order: from sin(n x), cos(n x)
        Order,    // any other order: sin(order x + alpha) computed directly
        Hertz     // given in Hz: from the basis's sin and cos of 2 pi f t
    };
    struct Term
    {
        std::size_t component = 0;
        TermKind kind = TermKind::Multiple;
        int order = 0;
        bool timed = false; // on only within its occurrences
        double amplitude = 0.0;
        double sinAlpha = 0.0;
        double cosAlpha = 1.0;
    };
    static constexpr int kMaxRecurrenceOrder = 64;
    double mChannelSinPhi[kChannelCount] = {};
    double mChannelCosPhi[kChannelCount] = {};
    int mChannelMaxOrder[kChannelCount] = {};
    std::vector<Term> mTerms[kChannelCount];
    std::vector<std::size_t> mChannelModulations[kChannelCount];
    bool mChannelEvents[kChannelCount] = {};
    bool mChannelTransients[kChannelCount] = {};
    Basis mBasis;

    const Basis& basis(double t);
    double channelValue(int channel, const Basis& b);
    double envelope(int channel, double t) const;
    double transient(int channel, double t) const;
    std::int64_t timeNs(double t) const;
    void onPeriodMark(double t, const oxadc::SampleRecord& record);
};

} // namespace oxsim
