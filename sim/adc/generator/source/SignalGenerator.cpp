/*
 * Turns a scenario into a stream of ADC sample records, each with channel counts, a time stamp,
 * quality flags and event bits. The constructor sorts the scenario into lists and flags per
 * channel, so that each sample costs only what its channels need. For one sample, basis() computes
 * what the channels share and channelValue() combines it with the channel's own terms. Clock steps
 * move the time stamps while the signal's own time t runs on evenly. generate() also keeps the
 * period, ten-second and square-sum results that the block methods hand out. Timed lists are
 * walked by an index that only moves forward, so they must be sorted by time.
 */
#include "SignalGenerator.h"

#include <algorithm>
#include <cmath>

namespace oxsim {

namespace {

// Event bit 1: the external sensors' sync mark.
constexpr std::uint32_t kEventXsnSyncMark = 0x00000002;

constexpr double kTwoPi = 2.0 * M_PI;
constexpr double kDeg = M_PI / 180.0;

// Whether an event with repetitions is active at t, and the time since its
// current occurrence began.
bool occurrence(double start, double duration, double repeat, int count, double t, double& since)
{
    if (t < start) {
        return false;
    }
    double offset = t - start;
    if (repeat > 0.0) {
        // Example: start 1 s, repeat 2 s and t = 5.5 s give offset 4.5 and index 2, so 0.5 s have
        // passed since the third occurrence began.
        const double index = std::floor(offset / repeat);
        // A count of zero sets no limit: the event then repeats for as long as samples are
        // generated.
        if (count > 0 && index >= count) {
            return false;
        }
        offset -= index * repeat;
    } else if (count > 1) {
        return false;
    }
    // Also written when the occurrence is already over, so callers may use it only after a return
    // of true.
    since = offset;
    return offset < duration;
}

} // namespace

// Does the work that does not depend on time once, ahead of the sample loop. What is derived here
// (noise, quiet flags, terms, event flags) is not refreshed later, so the scenario must keep its
// contents afterwards.
SignalGenerator::SignalGenerator(const Scenario& scenario)
    : mScenario(scenario)
    , mConfig(SamplingConfig::preset(scenario.systemFrequency))
    , mRandom(scenario.seed)
{
    for (const Noise& n : mScenario.noise) {
        for (int c = 0; c < kChannelCount; ++c) {
            if (n.channels & (1u << c)) {
                // Independent noises add by power: 3 and 4 rms on one channel make 5, and a single
                // Gaussian draw per sample then stands for both.
                mNoiseRms[c] = std::hypot(mNoiseRms[c], n.rms);
            }
        }
    }
    // A channel without a fundamental, without an absolute component and
    // without a transient carries only its DC and its noise: most scenarios
    // leave several channels quiet, and their samples cost a few sines each.
    for (int c = 0; c < kChannelCount; ++c) {
        const auto bit = static_cast<ChannelMask>(1u << c);
        bool quiet = mScenario.channels[c].rms == 0.0;
        for (const Component& k : mScenario.components) {
            // A percent component is relative to the channel's rms. That is zero for a quiet
            // channel, so the component adds nothing and need not be computed.
            quiet = quiet && (!(k.channels & bit) || k.percent);
        }
        for (const Transient& tr : mScenario.transients) {
            quiet = quiet && !(tr.channels & bit);
        }
        mQuiet[c] = quiet;
    }
    for (int c = 0; c < kChannelCount; ++c) {
        const ChannelSignal& ch = mScenario.channels[c];
        const auto bit = static_cast<ChannelMask>(1u << c);
        const double phi = ch.angleDeg * kDeg;
        mChannelSinPhi[c] = std::sin(phi);
        mChannelCosPhi[c] = std::cos(phi);
        for (std::size_t i = 0; i < mScenario.components.size(); ++i) {
            const Component& k = mScenario.components[i];
            if (!(k.channels & bit)) {
                continue;
            }
            Term term;
            // An index into the scenario's component list, and into the sine and cosine slots of
            // the basis; both rely on the same order.
            term.component = i;
            // Harmonics are on for the whole run, whatever their start and duration say. Other
            // components pay for the occurrence check only when they have a time limit.
            term.timed = !k.harmonic && (k.start > 0.0 || k.duration > 0.0);
            // Peak value from rms: 5 percent of a 230 V channel is 11.5 V rms, so the term's
            // amplitude is 16.26 V.
            term.amplitude = (k.percent ? k.amplitude / 100.0 * ch.rms : k.amplitude) * M_SQRT2;
            term.sinAlpha = std::sin(k.angleDeg * kDeg);
            term.cosAlpha = std::cos(k.angleDeg * kDeg);
            if (k.harmonic || k.frequency == 0.0) {
                // Integer orders follow from the fundamental's sine and
                // cosine; any other order is computed from its argument.
                const bool integer = k.order >= 1.0 && k.order <= kMaxRecurrenceOrder && k.order == std::floor(k.order);
                // The upper bound keeps the order inside the arrays of channelValue(), which have
                // kMaxRecurrenceOrder + 1 places.
                term.kind = integer ? TermKind::Multiple : TermKind::Order;
                term.order = integer ? static_cast<int>(k.order) : 0;
                mChannelMaxOrder[c] = std::max(mChannelMaxOrder[c], term.order);
            } else {
                term.kind = TermKind::Hertz;
            }
            mTerms[c].push_back(term);
        }
        for (std::size_t i = 0; i < mScenario.modulations.size(); ++i) {
            if (mScenario.modulations[i].channels & bit) {
                mChannelModulations[c].push_back(i);
            }
        }
        for (const LevelEvent& e : mScenario.events) {
            // Only tells whether envelope() needs a call for this channel; envelope() still checks
            // the channels of each event itself.
            mChannelEvents[c] = mChannelEvents[c] || (e.channels & bit);
        }
        for (const Transient& tr : mScenario.transients) {
            mChannelTransients[c] = mChannelTransients[c] || (tr.channels & bit);
        }
    }
    // One slot per modulation and component, so that basis() can write by index. Components that
    // follow the fundamental keep these start values, since their terms do not read them.
    mBasis.modulationShape.assign(mScenario.modulations.size(), 1.0);
    mBasis.componentSin.assign(mScenario.components.size(), 0.0);
    mBasis.componentCos.assign(mScenario.components.size(), 1.0);
    const std::int64_t startSec = mScenario.startNs / 1000000000LL;
    // Strictly after the start: 1234 s gives 1240, and a start at exactly 1240 s gives 1250.
    mNextTenSecond = (startSec / 10 + 1) * 10;
    setConfig(mConfig);
}

// Keeps the values of one moment, so that all channels of a sample share one computation. The
// returned reference is to the member itself: a call with another t overwrites what an earlier
// caller holds.
const SignalGenerator::Basis& SignalGenerator::basis(double t)
{
    if (mBasis.t == t) {
        return mBasis;
    }
    mBasis.t = t;
    mBasis.theta = phaseAt(t);
    mBasis.sinTheta = std::sin(mBasis.theta);
    mBasis.cosTheta = std::cos(mBasis.theta);
    for (std::size_t i = 0; i < mScenario.modulations.size(); ++i) {
        const Modulation& m = mScenario.modulations[i];
        double factor = 1.0;
        // Active from the start up to, but not including, the end. A duration of zero has no end.
        if (!(t < m.start || (m.duration > 0.0 && t >= m.start + m.duration))) {
            const double s = std::sin(kTwoPi * m.frequency * (t - m.start));
            const double shape = m.rectangular ? (s >= 0.0 ? 1.0 : -1.0) : s;
            // The depth is the whole swing from lowest to highest: 10 percent gives factors
            // between 0.95 and 1.05.
            factor = 1.0 + m.depthPercent / 200.0 * shape;
        }
        mBasis.modulationShape[i] = factor;
    }
    for (std::size_t i = 0; i < mScenario.components.size(); ++i) {
        const Component& c = mScenario.components[i];
        // The same condition as for the Hertz terms in the constructor. The two must change
        // together, or a term would read a slot that is not filled here.
        if (!c.harmonic && c.frequency != 0.0) {
            const double arg = kTwoPi * c.frequency * t;
            mBasis.componentSin[i] = std::sin(arg);
            mBasis.componentCos[i] = std::cos(arg);
        }
    }
    return mBasis;
}

// The time of the next sample is already fixed when this is called, so a new rate first shows in
// the gap after that sample. The range limit is taken up by the next call of generate().
void SignalGenerator::setConfig(const SamplingConfig& config)
{
    mConfig = config;
}

double SignalGenerator::frequencyAt(double t) const
{
    double f = mScenario.systemFrequency + mScenario.frequencyOffset;
    if (mScenario.driftAmplitude > 0.0) {
        f += mScenario.driftAmplitude * std::sin(kTwoPi * t / mScenario.driftPeriod);
    }
    return f;
}

// A closed form instead of a running sum, so that the phase can be asked for any t, as the
// ten-second mean does. It must stay the integral of frequencyAt(): a change to one needs the
// matching change in the other.
double SignalGenerator::phaseAt(double t) const
{
    // 2 pi times the integral of the frequency from 0 to t.
    double turns = (mScenario.systemFrequency + mScenario.frequencyOffset) * t;
    if (mScenario.driftAmplitude > 0.0) {
        const double p = mScenario.driftPeriod;
        // The integral of A sin(2 pi t / p) is A p / (2 pi) (1 - cos(2 pi t / p)), which is zero
        // at t = 0 and after each full drift period.
        turns += mScenario.driftAmplitude * p / kTwoPi * (1.0 - std::cos(kTwoPi * t / p));
    }
    return kTwoPi * turns;
}

// Factors of overlapping events multiply: two dips to 50 percent at the same time leave 25
// percent.
double SignalGenerator::envelope(int channel, double t) const
{
    double factor = 1.0;
    for (const LevelEvent& e : mScenario.events) {
        if (!(e.channels & (1u << channel))) {
            continue;
        }
        double since = 0.0;
        if (!occurrence(e.start, e.duration, e.repeat, e.count, t, since)) {
            continue;
        }
        const double level = e.levelPercent / 100.0;
        double f = level;
        if (e.kind == EventKind::RapidChange && e.ramp > 0.0) {
            if (since < e.ramp) {
                // Example: a level of 80 percent with a ramp of 0.1 s gives 0.9 after 0.05 s. The
                // last 0.1 s of the event mirror this back up to 1.
                f = 1.0 + (level - 1.0) * since / e.ramp;
            } else if (since > e.duration - e.ramp) {
                f = 1.0 + (level - 1.0) * (e.duration - since) / e.ramp;
            }
        }
        factor *= f;
    }
    return factor;
}

double SignalGenerator::transient(int channel, double t) const
{
    double v = 0.0;
    for (const Transient& tr : mScenario.transients) {
        if (!(tr.channels & (1u << channel))) {
            continue;
        }
        double since = 0.0;
        // Cut off after ten decay times, when exp(-10) leaves less than 0.005 percent of the peak.
        // This spares the exponential for the rest of the run.
        if (!occurrence(tr.start, 10.0 * tr.decay, tr.repeat, tr.count, t, since)) {
            continue;
        }
        double ring = tr.frequency > 0.0 ? std::cos(kTwoPi * tr.frequency * since) : 1.0;
        v += tr.peak * std::exp(-since / tr.decay) * ring;
    }
    return v;
}

// On a channel with noise this draws from the same random sequence as generate(), so a call
// between two samples changes the noise of the later ones.
double SignalGenerator::value(int channel, double t)
{
    return channelValue(channel, basis(t));
}

double SignalGenerator::channelValue(int channel, const Basis& b)
{
    const double t = b.t;
    const ChannelSignal& ch = mScenario.channels[channel];
    if (mQuiet[channel]) {
        return mNoiseRms[channel] > 0.0 ? ch.dc + mNoiseRms[channel] * mGauss(mRandom) : ch.dc;
    }
    // sin and cos of the fundamental's argument x = theta + phi, and of its
    // integer multiples (de Moivre: one complex product per order).
    double sinN[kMaxRecurrenceOrder + 1];
    // Place 0 stays unset in both arrays, because the orders taken from them start at 1.
    double cosN[kMaxRecurrenceOrder + 1];
    // sin and cos of theta + phi by the addition theorem, from values already at hand: no
    // trigonometric call per channel.
    const double sx = b.sinTheta * mChannelCosPhi[channel] + b.cosTheta * mChannelSinPhi[channel];
    const double cx = b.cosTheta * mChannelCosPhi[channel] - b.sinTheta * mChannelSinPhi[channel];
    sinN[1] = sx;
    cosN[1] = cx;
    for (int n = 2; n <= mChannelMaxOrder[channel]; ++n) {
        sinN[n] = sinN[n - 1] * cx + cosN[n - 1] * sx;
        cosN[n] = cosN[n - 1] * cx - sinN[n - 1] * sx;
    }
    double periodic = ch.rms * M_SQRT2 * sx;
    for (const Term& term : mTerms[channel]) {
        const Component& c = mScenario.components[term.component];
        if (term.timed) {
            double since = 0.0;
            // Without a duration the component stays on once it has started; the huge number
            // stands for no end.
            const double duration = c.duration > 0.0 ? c.duration : 1e300;
            if (!occurrence(c.start, duration, c.repeat, c.count, t, since)) {
                continue;
            }
        }
        double s;
        switch (term.kind) {
        case TermKind::Multiple:
            s = sinN[term.order] * term.cosAlpha + cosN[term.order] * term.sinAlpha;
            break;
        case TermKind::Order:
            // The same argument the recurrence stands for, order times (theta + phi) plus the
            // component's own angle, so both kinds of term agree in phase.
            s = std::sin(c.order * (b.theta + ch.angleDeg * kDeg) + c.angleDeg * kDeg);
            break;
        case TermKind::Hertz:
        default:
            s = b.componentSin[term.component] * term.cosAlpha + b.componentCos[term.component] * term.sinAlpha;
            break;
        }
        periodic += term.amplitude * s;
    }
    double modulation = 1.0;
    for (std::size_t i : mChannelModulations[channel]) {
        modulation *= b.modulationShape[i];
    }
    const double envelopeFactor = mChannelEvents[channel] ? envelope(channel, t) : 1.0;
    const double transientValue = mChannelTransients[channel] ? transient(channel, t) : 0.0;
    // Events and modulations scale only the periodic part. DC, transients and noise keep their
    // size during a dip.
    double v = ch.dc + periodic * envelopeFactor * modulation + transientValue;
    if (mNoiseRms[channel] > 0.0) {
        v += mNoiseRms[channel] * mGauss(mRandom);
    }
    return v;
}

std::int64_t SignalGenerator::timeNs(double t) const
{
    return mScenario.startNs + static_cast<std::int64_t>(std::llround(t * 1e9));
}

void SignalGenerator::generate(oxadc::SampleRecord* out, std::size_t n)
{
    const int oor = static_cast<int>(mConfig.oorLevel);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = mTime;
        oxadc::SampleRecord r;
        bool clockChanged = false;
        while (mNextClockStep < mScenario.clockSteps.size() && mScenario.clockSteps[mNextClockStep].at <= t) {
            // Steps add up, and several that are due at the same sample are all applied before it
            // is stamped.
            mClockOffsetNs += static_cast<std::int64_t>(std::llround(mScenario.clockSteps[mNextClockStep].step * 1e9));
            ++mNextClockStep;
            clockChanged = true;
        }
        const std::int64_t ns = timeNs(t) + mClockOffsetNs;
        if (clockChanged) {
            // The driver marks the first sample on the new clock, and the
            // 10-second grid follows the clock.
            r.quality |= oxadc::kQualityClockChanged;
            mNextTenSecond = (ns / 1000000000LL / 10 + 1) * 10;
        }
        r.seconds = static_cast<std::int32_t>(ns / 1000000000LL);
        r.nanoseconds = static_cast<std::int32_t>(ns % 1000000000LL);
        // The reference stays valid through the loop body, as nothing below asks the basis for
        // another time.
        const Basis& b = basis(t);
        for (int c = 0; c < kChannelCount; ++c) {
            const double counts = std::nearbyint(channelValue(c, b) / mScenario.adcFactors[c]);
            // Limits to the 16-bit range, so an overdriven channel flattens at its end value
            // instead of wrapping round.
            const double clipped = std::clamp(counts, -32768.0, 32767.0);
            const int raw = static_cast<int>(clipped);
            r.values[c] = raw;
            if (raw > oor || raw < -oor) {
                r.quality |= oxadc::kQualityAdcOor;
            }
        }
        while (mNextQualityMark < mScenario.qualityFlags.size() && mScenario.qualityFlags[mNextQualityMark].at <= t) {
            // A mark that comes due while an earlier one is still running replaces its flags and
            // its remaining count.
            mMarkRemaining = mScenario.qualityFlags[mNextQualityMark].count;
            mMarkFlags = mScenario.qualityFlags[mNextQualityMark].flags;
            ++mNextQualityMark;
        }
        if (mMarkRemaining > 0) {
            r.quality |= mMarkFlags;
            --mMarkRemaining;
        }
        if (mResetRemaining > 0) {
            r.quality |= oxadc::kQualityModuleReset;
            --mResetRemaining;
        }
        // Period mark on the first sample at or after each upward zero
        // crossing of U1's fundamental.
        const double turns = (b.theta + mScenario.channels[U1].angleDeg * kDeg) / kTwoPi;
        // (A sample exactly on the crossing counts as after it.)
        const bool mark = mHavePhase && std::floor(turns + 1e-9) > std::floor(mLastPhaseTurns + 1e-9);
        // Stored for every sample, marked or not, because the next comparison needs its direct
        // predecessor. The first sample has none and so cannot carry a mark.
        mLastPhaseTurns = turns;
        mHavePhase = true;
        if (mark) {
            r.event |= oxadc::kEventPeriodMark;
        }
        if (mScenario.xsnSync.enabled) {
            const XsnSync& x = mScenario.xsnSync;
            // At least 1 ns: a zero would divide by zero below, and the loop that moves to the
            // next boundary would not end.
            const std::int64_t periodNs = std::max<std::int64_t>(1, std::llround(x.period * 1e9));
            if (mXsnNextNs < 0) {
                mXsnNextNs = (ns / periodNs + 1) * periodNs;
            }
            // Shifts the crossing to the end phase: with 90 degrees the whole part rises a quarter
            // period after U1's upward zero crossing.
            const double endTurns = turns - x.endPhaseDeg / 360.0;
            if (!mXsnMarking && ns >= mXsnNextNs) {
                mXsnMarking = true;
                mXsnMarked = 0;
                // Boundaries that were jumped over, by a clock step for example, are skipped, so
                // that they lead to one mark and not to several in a row.
                while (mXsnNextNs <= ns) {
                    mXsnNextNs += periodNs;
                }
            }
            if (mXsnMarking) {
                const bool reached = std::floor(endTurns + 1e-9) > std::floor(mXsnLastTurns + 1e-9);
                // At least one sample carries the sync mark before the end may be reported. The
                // ending sample has the sub-phase in its top four bits in place of the mark.
                if (mXsnMarked > 0 && reached) {
                    // The sync position: the sensors' period starts here.
                    r.event |= static_cast<std::uint32_t>(x.subPhase) << 28;
                    mXsnMarking = false;
                } else {
                    r.event |= kEventXsnSyncMark;
                    ++mXsnMarked;
                }
            }
            mXsnLastTurns = endTurns;
        }
        for (int c = 0; c < kChannelCount; ++c) {
            mSquares[c] += static_cast<std::uint64_t>(static_cast<std::int64_t>(r.values[c]) * r.values[c]);
        }
        // Digital inputs that changed by now.
        while (mNextInput < mScenario.digitalInputs.size() && mScenario.digitalInputs[mNextInput].at <= t) {
            mInputs = mScenario.digitalInputs[mNextInput].value;
            mInputsTimeNs = ns;
            ++mNextInput;
        }
        // 10-second frequency at each boundary of the UTC clock: the mean
        // over the ten seconds before it.
        if (r.seconds >= mNextTenSecond) {
            const double boundary =
                static_cast<double>(mNextTenSecond) - (mScenario.startNs + mClockOffsetNs) / 1e9;
            // Example: a start at 1003 s puts the first boundary, 1010 s, at t = 7, so the first
            // mean covers seven seconds, not ten.
            const double from = std::max(0.0, boundary - 10.0);
            if (boundary > from) {
                const double mean = (phaseAt(boundary) - phaseAt(from)) / kTwoPi / (boundary - from);
                // The mean period in units of 10 ns: 50 Hz gives 2000000.
                mTenSecondCount = static_cast<std::uint32_t>(std::lround(1e8 / mean));
                mTenSecondTime = mNextTenSecond;
            }
            mNextTenSecond += 10;
        }
        // Must come after this sample's squares were added and before mLastRecord is replaced, as
        // onPeriodMark() relies on both.
        if (mark) {
            onPeriodMark(t, r);
        }
        out[i] = r;
        mLastRecord = r;
        ++mCount;

        // Next sample time: the rate follows the signal unless the sampling
        // runs at a fixed rate, or is frozen while the voltage is lost.
        double f = mConfig.nominalFrequency;
        if (!mConfig.fixedRate) {
            f = std::clamp(frequencyAt(t), mConfig.lowestFrequency, mConfig.highestFrequency);
            if (mConfig.frequencyFreeze && envelope(U1, t) < 0.1) {
                // Worked back from the present rate, so that the product below gives the rate from
                // before the voltage was lost.
                f = mRate / mConfig.effectiveSamplesPerPeriod();
            }
        }
        mRate = f * mConfig.effectiveSamplesPerPeriod();
        // At a steady rate the time is counted from the segment start, so
        // that no rounding accumulates over hours of samples.
        if (mRate != mSegmentRate) {
            // With a drifting frequency nearly every sample begins a new segment; with a steady
            // one the segment runs on and only its index grows.
            mSegmentRate = mRate;
            mSegmentStart = mTime;
            mSegmentIndex = 0;
        }
        ++mSegmentIndex;
        mTime = mSegmentStart + static_cast<double>(mSegmentIndex) / mRate;
    }
}

// Closes the sums of the period that ended just before this record. The sums restart at each mark,
// so a set covers one single period, the tenth, and not all ten.
void SignalGenerator::onPeriodMark(double t, const oxadc::SampleRecord& record)
{
    mPeriodCount = static_cast<std::uint32_t>(std::lround(1e8 / frequencyAt(t)));
    // A new square-sum set every tenth period, over the period just ended.
    if (++mPeriodsSinceSet >= 10) {
        mPeriodsSinceSet = 0;
        oxadc::SampleRecord set;
        // Still the record before the mark, the last one of the period that the set describes.
        set.seconds = mLastRecord.seconds;
        set.nanoseconds = mLastRecord.nanoseconds;
        for (int c = 0; c < kChannelCount; ++c) {
            const std::int64_t own = static_cast<std::int64_t>(record.values[c]) * record.values[c];
            // Takes out the square of the marking record, which belongs to the next period.
            // Example: 100 samples of 10000 counts sum to 1e10, and the set holds 78125000.
            const std::uint64_t scaled = (mSquares[c] - static_cast<std::uint64_t>(own)) / 128;
            // Held at the largest 32-bit value instead of wrapping. The signed field carries the
            // unsigned bits, so a large sum looks negative until it is cast back.
            set.values[c] = static_cast<std::int32_t>(static_cast<std::uint32_t>(std::min<std::uint64_t>(scaled, 0xFFFFFFFFu)));
        }
        mSquareSet = set;
    }
    // The record that carries the mark starts the next period.
    for (int c = 0; c < kChannelCount; ++c) {
        mSquares[c] = static_cast<std::uint64_t>(static_cast<std::int64_t>(record.values[c]) * record.values[c]);
    }
}

void SignalGenerator::peripheralBlock(std::uint32_t words[4]) const
{
    words[0] = mPeriodCount;
    words[1] = static_cast<std::uint32_t>(mTenSecondTime);
    words[2] = 0;
    words[3] = mTenSecondCount;
}

void SignalGenerator::digitalInputBlock(std::uint32_t words[4]) const
{
    words[0] = mInputs;
    words[1] = static_cast<std::uint32_t>(mInputsTimeNs / 1000000000LL);
    words[2] = static_cast<std::uint32_t>(mInputsTimeNs % 1000000000LL);
    words[3] = 0;
}

} // namespace oxsim
