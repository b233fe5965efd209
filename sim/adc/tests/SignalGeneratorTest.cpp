/*
 * Checks the simulated converter signal, both as the records a driver would deliver and as the
 * exact value at a given time. A scenario is built from a JSON fragment, a SignalGenerator
 * produces records from it, and small helpers turn raw counts back into volts and amperes for RMS,
 * DFT and spectrum checks. Successive calls on one generator carry the signal on, so the number of
 * samples drawn before a check decides what it sees. Most expected sample positions follow from
 * 18000 samples per second, which is 360 per period at 50 Hz.
 */
#include "FftCalculator.h"
#include "HarmonicSubgroup.h"
#include "SignalGenerator.h"
#include "SinusCardinalis.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace {

using oxsim::Scenario;
using oxsim::SignalGenerator;

// Volts per count. A 230 V sine has a peak of 325.3 V, about 13753 counts, and full scale at 32767
// counts is about 775 V.
constexpr double kVoltFactor = 0.02365;
// Amperes per count: the peak of 5 A, 7.07 A, is about 19438 counts.
constexpr double kAmpFactor = 0.0003637754;
// The same instant as the "start" text in scenario(); the two have to change together.
constexpr std::int64_t kStart = 1798762170LL * 1000000000LL;

// The body is a list of JSON members without the outer braces and without a leading comma; an
// empty one leaves the comma out. The current time is passed as 0 because the start is absolute. A
// parse error is reported but does not stop the calling test.
Scenario scenario(const std::string& body, int frequency = 50)
{
    const std::string json = "{\"frequency\": " + std::to_string(frequency) +
                             ", \"start\": \"2027-01-01T00:09:30Z\", \"pacing\": \"fast\"" + (body.empty() ? "" : ", ") +
                             body + "}";
    Scenario s;
    std::string error;
    EXPECT_TRUE(Scenario::parse(QByteArray::fromStdString(json), 0, s, error)) << error;
    return s;
}

// A fragment for scenario(), to which a test may append further members after a comma. Each
// current lags its voltage by 30 degrees: U2 is at -120, I2 at -150.
const char* kThreePhase = R"("channels": {
    "U1": {"rms": 230, "angle": 0}, "U2": {"rms": 230, "angle": -120}, "U3": {"rms": 230, "angle": 120},
    "I1": {"rms": 5, "angle": -30}, "I2": {"rms": 5, "angle": -150}, "I3": {"rms": 5, "angle": 90}})";

std::int64_t timeOf(const oxadc::SampleRecord& r)
{
    // Widened before the multiplication, as the product of about 1.8e18 needs 64 bits.
    return static_cast<std::int64_t>(r.seconds) * 1000000000LL + r.nanoseconds;
}

std::vector<oxadc::SampleRecord> records(SignalGenerator& g, std::size_t n)
{
    std::vector<oxadc::SampleRecord> r(n);
    g.generate(r.data(), n);
    return r;
}

std::vector<double> channel(const std::vector<oxadc::SampleRecord>& r, int c)
{
    // Channels 0 to 3 use the voltage factor and 4 to 7 the current factor.
    const double factor = c < 4 ? kVoltFactor : kAmpFactor;
    std::vector<double> v(r.size());
    for (std::size_t i = 0; i < r.size(); ++i) {
        v[i] = r[i].values[c] * factor;
    }
    return v;
}

// from + n must not exceed the size, and n must not be 0. The result is steady only over whole
// periods, so callers pass multiples of 360 samples or a complete window.
double rms(const std::vector<double>& v, std::size_t from, std::size_t n)
{
    double sum = 0.0;
    for (std::size_t i = from; i < from + n; ++i) {
        sum += v[i] * v[i];
    }
    return std::sqrt(sum / static_cast<double>(n));
}

// Plain DFT of line k over the whole vector, as a peak phasor.
std::complex<double> line(const std::vector<double>& v, double k)
{
    std::complex<double> s;
    const double n = static_cast<double>(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        s += v[i] * std::polar(1.0, -2.0 * M_PI * k * static_cast<double>(i) / n);
    }
    // A real sine splits its sum between line k and its mirror image; the factor 2 restores the
    // full peak.
    return s * (2.0 / n);
}

// Both rows used below give a window of 3600 samples, or 200 ms: 10 periods of 360 and 12 periods
// of 300.
struct Mains
{
    int frequency;
    std::size_t perPeriod;
    std::size_t periods; // of one measuring window
};

// Shared by the failure output and the test names, so it must stay within letters, digits and
// underscores and differ between the rows.
std::string nameOf(const Mains& m)
{
    return std::to_string(m.frequency) + "Hz";
}

void PrintTo(const Mains& m, std::ostream* os)
{
    *os << nameOf(m);
}

std::string mainsName(const ::testing::TestParamInfo<Mains>& info)
{
    return nameOf(info.param);
}

class Coherent : public ::testing::TestWithParam<Mains>
{
};

TEST_P(Coherent, WindowRmsAnglesTimesAndPeriodMarks)
{
    const Mains m = GetParam();
    Scenario s = scenario(kThreePhase, m.frequency);
    SignalGenerator g(s);
    const std::size_t n = m.perPeriod * m.periods;
    const auto r = records(g, n);

    // RMS of the coherent window, through the raw values.
    EXPECT_NEAR(rms(channel(r, oxsim::U1), 0, n) / 230.0, 1.0, 1e-4);
    // A relative limit of 1e-4 is 0.5 mA here, little more than one count of 0.36 mA: rounding to
    // counts averages out over the window.
    EXPECT_NEAR(rms(channel(r, oxsim::I2), 0, n) / 5.0, 1.0, 1e-4);

    // Angles of the fundamentals, relative to U1 (sin convention: angle of
    // the phasor -i * X).
    const double k = static_cast<double>(m.periods);
    auto angle = [&](int c) {
        const std::complex<double> x = line(channel(r, c), k);
        // A sine with angle a has the phasor sin(a) - i*cos(a), so the real part and the negated
        // imaginary part are the sine and cosine that atan2 needs.
        return std::atan2(x.real(), -x.imag()) * 180.0 / M_PI;
    };
    const double a1 = angle(oxsim::U1);
    // remainder folds the difference into -180 to 180 degrees, so 240 is compared as -120.
    EXPECT_NEAR(std::remainder(angle(oxsim::U2) - a1, 360.0), -120.0, 0.05);
    EXPECT_NEAR(std::remainder(angle(oxsim::U3) - a1, 360.0), 120.0, 0.05);
    EXPECT_NEAR(std::remainder(angle(oxsim::I1) - a1, 360.0), -30.0, 0.05);

    // 18000 samples per second at both frequencies, from the start time.
    EXPECT_EQ(static_cast<std::int64_t>(r[0].seconds) * 1000000000LL + r[0].nanoseconds, kStart);
    for (std::size_t i = 1; i < n; ++i) {
        const std::int64_t t0 = static_cast<std::int64_t>(r[i - 1].seconds) * 1000000000LL + r[i - 1].nanoseconds;
        const std::int64_t t1 = static_cast<std::int64_t>(r[i].seconds) * 1000000000LL + r[i].nanoseconds;
        // The exact step is 55555.56 ns and times are whole nanoseconds, so steps vary between
        // neighbouring integers. ASSERT ends the test at the first bad step instead of reporting
        // thousands.
        ASSERT_NEAR(static_cast<double>(t1 - t0), 1e9 / 18000.0, 1.0) << i;
    }
    // A period mark on every perPeriod-th sample after the first period.
    std::vector<std::size_t> marks;
    for (std::size_t i = 0; i < n; ++i) {
        if (r[i].event & oxadc::kEventPeriodMark) {
            marks.push_back(i);
        }
        EXPECT_EQ(r[i].quality, 0u) << i;
    }
    // Sample 0 starts the first period without a mark, which leaves one mark fewer than periods:
    // 360, 720 and so on up to 3240 at 50 Hz, nine in all.
    ASSERT_EQ(marks.size(), m.periods - 1);
    for (std::size_t j = 0; j < marks.size(); ++j) {
        EXPECT_EQ(marks[j], (j + 1) * m.perPeriod);
    }
}

INSTANTIATE_TEST_SUITE_P(Mains, Coherent, ::testing::Values(Mains{50, 360, 10}, Mains{60, 300, 12}), mainsName);

// Runs generated samples through the real FFT and subgroup classes, so generator and analysis are
// checked against each other at both mains frequencies.
class Spectrum : public ::testing::TestWithParam<Mains>
{
protected:
    // The measuring window (3600 samples) pair-summed into 1800 lines, as
    // the spectrum module feeds the FFT.
    struct Result
    {
        std::vector<float> re = std::vector<float>(1800);
        std::vector<float> im = std::vector<float>(1800);
        // Sized for the larger case, 90 harmonics at 50 Hz; at 60 Hz only 75 are computed.
        std::vector<float> h = std::vector<float>(90);
        std::vector<float> ih = std::vector<float>(90);
        std::vector<float> sinc = std::vector<float>(91);
        float thd = 0.0f;
    };
    // The order of calls matters: the FFT is set up before it runs, rms_Scale works in place on
    // its output, and the squares must exist before the groups and the THD are taken from them.
    Result analyse(const std::string& body)
    {
        const Mains m = GetParam();
        Scenario s = scenario(body, m.frequency);
        SignalGenerator g(s);
        const auto r = records(g, m.perPeriod * m.periods);
        const std::vector<double> u = channel(r, oxsim::U1);
        std::vector<float> input(1800);
        for (std::size_t i = 0; i < 1800; ++i) {
            // The pairs are added, not averaged, so the input is about twice the voltage, and the
            // rate drops from 18000 to 9000 per second. The scaling afterwards has to bring the
            // fundamental back to 230 V.
            input[i] = static_cast<float>(u[2 * i] + u[2 * i + 1]);
        }
        Result res;
        FftCalculator fft;
        EXPECT_TRUE(fft.getFftMethod(1800, 0.5f));
        fft.fft_complete(input.data(), res.re.data(), res.im.data());
        fft.rms_Scale(res.re.data(), res.im.data());
        // Harmonics up to half of the 9000 Hz rate: 4500 / 50 = 90, or 4500 / 60 = 75.
        const unsigned harmonics = static_cast<unsigned>(1800 * 5 / 2 / m.frequency);
        pq::HarmonicSubgroup sub(1800);
        sub.setParameters(static_cast<unsigned>(m.periods), harmonics);
        sub.calculateSquares(res.re.data(), res.im.data());
        sub.calculateSubGroup(res.h.data(), 0);
        sub.calculateCenteredInterharmonicGroup(res.ih.data());
        res.thd = sub.calculateThd();
        pq::SinusCardinalis::calculateSyncCompensation(static_cast<unsigned>(1800 / m.periods), harmonics,
                                                       res.sinc.data());
        return res;
    }
};

TEST_P(Spectrum, FifthHarmonicOfFivePercent)
{
    const Result r = analyse(std::string(kThreePhase) + R"(, "harmonics": [{"order": 5, "percent": 5, "angle": 20}])");
    // Adding neighbours damps a tone more the higher it is; the compensation for its order undoes
    // this before the values are compared.
    const double h1 = r.h[1] * r.sinc[1];
    const double h5 = r.h[5] * r.sinc[5];
    EXPECT_NEAR(h1, 230.0, 0.02);
    EXPECT_NEAR(100.0 * h5 / h1, 5.0, 0.005);
    // The window holds whole periods, so the fifth must not leak into its neighbours.
    EXPECT_NEAR(r.h[3], 0.0, 0.02);
    EXPECT_NEAR(r.h[7], 0.0, 0.02);
    // Uncompensated the pair sums attenuate the fifth slightly more.
    EXPECT_NEAR(r.thd, 5.0 * r.sinc[1] / r.sinc[5], 0.005);
}

TEST_P(Spectrum, InterharmonicOnAnExactLine)
{
    const Mains m = GetParam();
    // Line 35 (175 Hz) at 50 Hz, line 42 (210 Hz) at 60 Hz: both in the
    // centred group above the third harmonic.
    const int frequency = m.frequency == 50 ? 175 : 210;
    const std::size_t lineIndex = m.frequency == 50 ? 35 : 42;
    const Result r = analyse(std::string(kThreePhase) + R"(, "interharmonics": [{"frequency": )" +
                             std::to_string(frequency) + R"(, "rms": 2.3}])");
    // Calculated here for the tone's own frequency, since r.sinc is used by harmonic order. At 175
    // Hz the factor is about 1.0005.
    const double sinc = 1.0 / std::cos(M_PI * frequency / (2.0 * 9000.0)); // pair-sum response
    EXPECT_NEAR(std::hypot(r.re[lineIndex], r.im[lineIndex]) * sinc, 2.3, 0.002);
    // A tone on an exact line fills that line alone; anything beside it would mean a wrong
    // frequency or a window that is not coherent.
    EXPECT_NEAR(std::hypot(r.re[lineIndex - 1], r.im[lineIndex - 1]), 0.0, 0.002);
    EXPECT_NEAR(std::hypot(r.re[lineIndex + 1], r.im[lineIndex + 1]), 0.0, 0.002);
    EXPECT_NEAR(r.ih[3] * sinc, 2.3, 0.003);
    EXPECT_NEAR(r.ih[2], 0.0, 0.002);
    // An interharmonic must not count as harmonic distortion.
    EXPECT_NEAR(r.thd, 0.0, 0.002);
}

INSTANTIATE_TEST_SUITE_P(Mains, Spectrum, ::testing::Values(Mains{50, 360, 10}, Mains{60, 300, 12}), mainsName);

// A ripple-control burst: the 175 Hz tone is there only from its start for
// its duration, in each repetition, count times.
TEST(SignalGenerator, AnInterharmonicBurstIsOnlyThereDuringItsOccurrences)
{
    // The tone is on from 0.2 to 0.3 s and from 0.6 to 0.7 s. A third burst would begin at 1.0 s,
    // but count 2 ends the series.
    Scenario s = scenario(std::string(kThreePhase) + R"(,
        "interharmonics": [{"order": 3.5, "percent": 2, "start": 0.2, "duration": 0.1, "repeat": 0.4, "count": 2,
                            "channels": "U1"}])");
    SignalGenerator g(s);
    struct Probe
    {
        double t;
        bool on;
    };
    // The times lie in the middle of each stretch, away from the edges. The last one, 1.05 s,
    // would fall into the third burst.
    for (const Probe p : {Probe{0.15, false}, Probe{0.25, true}, Probe{0.35, false}, Probe{0.65, true},
                          Probe{0.75, false}, Probe{1.05, false}}) {
        SCOPED_TRACE(p.t);
        const double fundamental = 230.0 * M_SQRT2 * std::sin(g.phaseAt(p.t));
        // U1 has angle 0, so the tone is 3.5 times the mains phase. Its peak of about 6.5 V is far
        // above the 1e-6 limit, so a wrong on or off cannot pass unnoticed.
        const double tone = 0.02 * 230.0 * M_SQRT2 * std::sin(3.5 * g.phaseAt(p.t));
        EXPECT_NEAR(g.value(oxsim::U1, p.t), fundamental + (p.on ? tone : 0.0), 1e-6);
    }
}

// Every component is its own sine of its own argument, whichever way the
// generator makes it (the harmonics from the fundamental's multiples), on
// channels of different angles, for orders up to 50 and after an hour of
// signal, where the arguments are large.
TEST(SignalGenerator, EveryComponentIsItsOwnSineAtAnyTime)
{
    Scenario s = scenario(std::string(kThreePhase) + R"(,
        "drift": {"amplitude": 0.05, "period": 40},
        "harmonics": [{"order": 2, "percent": 1.5, "angle": 33, "channels": "voltages"},
                      {"order": 7, "percent": 4, "angle": -170, "channels": ["U2", "I3"]},
                      {"order": 25, "percent": 0.8, "angle": 95, "channels": "currents"},
                      {"order": 50, "percent": 0.5, "angle": -12, "channels": ["U1", "I1"]}],
        "interharmonics": [{"order": 2.5, "percent": 1, "angle": 20, "channels": ["U1", "U3"]},
                           {"frequency": 175, "percent": 2, "angle": -45, "channels": "voltages"},
                           {"frequency": 333, "rms": 0.1, "angle": 60, "start": 0.5, "duration": 0.2, "repeat": 1,
                            "channels": ["I2"]}],
        "flicker": [{"shape": "sine", "frequency": 8.8, "depth": 1.2, "channels": ["U2"]},
                    {"shape": "rectangular", "frequency": 3, "depth": 0.6, "channels": ["U2", "U3"]}])");
    SignalGenerator g(s);
    // Indexed by channel number. Channels 3 and 7 are not configured and stay 0.
    const double rmsOf[8] = {230, 230, 230, 0, 5, 5, 5, 0};
    const double angleOf[8] = {0, -120, 120, 0, -30, -150, 90, 0};
    const double deg = M_PI / 180.0;
    auto sine = [](double percent, double rms, double arg) { return percent / 100.0 * rms * M_SQRT2 * std::sin(arg); };
    // 0.55, 1.6 and 3600.57 s fall into the I2 burst, which lasts 0.2 s from each half second on;
    // 0.71 s is just after one.
    for (const double t : {0.0, 0.013, 0.55, 0.71, 1.6, 3600.0021, 3600.57}) {
        const double theta = g.phaseAt(t);
        for (int c : {oxsim::U1, oxsim::U2, oxsim::U3, oxsim::I1, oxsim::I2, oxsim::I3}) {
            SCOPED_TRACE(testing::Message() << "t " << t << " channel " << c);
            const bool voltage = c < 4;
            // The channel's angle belongs to the argument that the order multiplies: on U2 the
            // seventh harmonic is shifted by 7 * -120 degrees before its own -170 are added.
            const double x = theta + angleOf[c] * deg;
            const double r = rmsOf[c];
            double v = sine(100.0, r, x);
            v += voltage ? sine(1.5, r, 2 * x + 33 * deg) : 0.0;
            v += (c == oxsim::U2 || c == oxsim::I3) ? sine(4, r, 7 * x - 170 * deg) : 0.0;
            v += voltage ? 0.0 : sine(0.8, r, 25 * x + 95 * deg);
            v += (c == oxsim::U1 || c == oxsim::I1) ? sine(0.5, r, 50 * x - 12 * deg) : 0.0;
            v += (c == oxsim::U1 || c == oxsim::U3) ? sine(1, r, 2.5 * x + 20 * deg) : 0.0;
            // A component given by frequency runs on plain time. Neither the drift of the mains
            // nor the channel's angle moves it, unlike one given by order.
            v += voltage ? sine(2, r, 2 * M_PI * 175 * t - 45 * deg) : 0.0;
            const double since = std::fmod(t - 0.5, 1.0);
            // The test for t >= 0.5 is needed because fmod keeps the sign: at t = 0 it gives -0.5,
            // which is also below 0.2.
            v += (c == oxsim::I2 && t >= 0.5 && since < 0.2) ? 0.1 * M_SQRT2 * std::sin(2 * M_PI * 333 * t + 60 * deg) : 0.0;
            if (c == oxsim::U2) {
                // The depth is a peak-to-peak percentage, so 1.2 % swings by 0.6 % to each side,
                // hence the division by 200.
                v *= 1.0 + 1.2 / 200.0 * std::sin(2 * M_PI * 8.8 * t);
            }
            if (c == oxsim::U2 || c == oxsim::U3) {
                // The rectangular shape takes the sign of the sine, and 0 counts as positive,
                // which matters at t = 0. On U2 both flickers apply, one multiplied onto the
                // other.
                v *= 1.0 + 0.6 / 200.0 * (std::sin(2 * M_PI * 3 * t) >= 0.0 ? 1.0 : -1.0);
            }
            EXPECT_NEAR(g.value(c, t), v, 1e-7);
        }
    }
}

TEST(SignalGenerator, DecimationAndFixedRateFollowTheConfiguration)
{
    Scenario s = scenario(kThreePhase);
    s.frequencyOffset = 0.5;
    SignalGenerator g(s);
    // Synchronised: 360 samples per period of 50.5 Hz.
    EXPECT_EQ(records(g, 2).size(), 2u);
    // The rate follows the mains: 360 * 50.5 = 18180 samples per second.
    EXPECT_NEAR(g.sampleRate(), 360 * 50.5, 1e-6);

    oxsim::SamplingConfig c = oxsim::SamplingConfig::preset(50);
    c.decimation = 2;
    // With a fixed rate the offset no longer counts: 18000 / 2 = 9000, where a synchronised rate
    // would be 9090.
    c.fixedRate = true;
    g.setConfig(c);
    // Samples are drawn under the new configuration before the rate is read.
    records(g, 2);
    EXPECT_NEAR(g.sampleRate(), 9000.0, 1e-6);
}

TEST(SignalGenerator, OverRangeFlagsFollowTheOorLevel)
{
    struct Case
    {
        double rms;
        bool flagged;
    };
    // The peaks are about 23919 counts for 400 V and 29899 for 500 V, so the flag level lies
    // between them and below full scale: the flag comes before clipping.
    for (const Case c : {Case{400, false}, Case{500, true}}) {
        Scenario s = scenario("\"channels\": {\"U1\": {\"rms\": " + std::to_string(c.rms) + "}}");
        SignalGenerator g(s);
        // One whole period, so that both peaks are included.
        const auto r = records(g, 360);
        bool any = false;
        for (const auto& rec : r) {
            any = any || (rec.quality & oxadc::kQualityAdcOor) != 0;
        }
        EXPECT_EQ(any, c.flagged) << c.rms;
    }
    // Far beyond the converter's range the values clip at full scale.
    Scenario s = scenario(R"("channels": {"U1": {"rms": 2000}})");
    SignalGenerator g(s);
    int highest = 0;
    for (const auto& rec : records(g, 360)) {
        highest = std::max(highest, rec.values[0]);
    }
    // The unclipped peak would be about 119600 counts, which must neither wrap round nor go past
    // the 16-bit limit.
    EXPECT_EQ(highest, 32767);
}

TEST(SignalGenerator, DipSwellAndFlickerShapeThePeriodRms)
{
    Scenario s = scenario(std::string(kThreePhase) + R"(,
        "events": [{"kind": "dip", "start": 0.1, "duration": 0.1, "level": 40, "channels": "U1"},
                   {"kind": "swell", "start": 0.3, "duration": 0.1, "level": 115, "channels": ["U2"]}],
        "flicker": [{"frequency": 2.5, "depth": 10, "start": 0.5, "channels": "U3"}])");
    SignalGenerator g(s);
    // One second at 18000 samples per second, so 0.1 s is sample 1800.
    const auto r = records(g, 18000);
    const auto u1 = channel(r, oxsim::U1);
    const auto u2 = channel(r, oxsim::U2);
    const auto u3 = channel(r, oxsim::U3);
    EXPECT_NEAR(rms(u1, 0, 1800), 230.0, 0.05);
    // The dip covers samples 1800 to 3599. One period is left out at each end, and the three
    // between hold 40 % of 230 V.
    EXPECT_NEAR(rms(u1, 1800 + 360, 1080), 92.0, 0.05);     // inside the dip
    EXPECT_NEAR(rms(u1, 3600 + 360, 360), 230.0, 0.05);     // after it
    // The swell starts at sample 5400 and gives 1.15 * 230 = 264.5 V.
    EXPECT_NEAR(rms(u2, 5400 + 360, 1080), 264.5, 0.05);    // inside the swell
    EXPECT_NEAR(rms(u3, 0, 9000), 230.0, 0.05);             // before the flicker
    double lowest = 1e9, highest = 0.0;
    // Steps by whole periods from the flicker's start. The 0.5 s hold more than one cycle of 2.5
    // Hz (0.4 s), so both extremes occur.
    for (std::size_t p = 9000; p + 360 <= 18000; p += 360) {
        const double v = rms(u3, p, 360);
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
    }
    // dU/U of 10 % peak to peak: the period RMS swings about +-5 %.
    EXPECT_NEAR(highest / 230.0, 1.05, 0.004);
    EXPECT_NEAR(lowest / 230.0, 0.95, 0.004);
}

TEST(SignalGenerator, AClockStepMovesTheTimesAndMarksTheFirstSampleOnTheNewClock)
{
    Scenario s = scenario(std::string(kThreePhase) + R"(, "clockSteps": [{"at": 0.01, "step": -3600}])");
    SignalGenerator g(s);
    const auto r = records(g, 360);
    for (std::size_t i = 1; i < r.size(); ++i) {
        const double dt = static_cast<double>(timeOf(r[i]) - timeOf(r[i - 1]));
        // The step at 0.01 s falls on sample 180.
        if (i == 180) {
            // Exactly ClockChanged, so that the tick marker realigns on it.
            EXPECT_EQ(r[i].quality, oxadc::kQualityClockChanged);
            // The time goes back by an hour, but the sample itself still comes one interval after
            // the last, so the normal step is added.
            EXPECT_NEAR(dt, -3600e9 + 1e9 / 18000.0, 1.0);
        } else {
            EXPECT_EQ(r[i].quality, 0u) << i;
            EXPECT_NEAR(dt, 1e9 / 18000.0, 1.0) << i;
        }
    }
}

TEST(SignalGenerator, ResetMarksTheNextSamplesOnly)
{
    Scenario s = scenario(kThreePhase);
    SignalGenerator g(s);
    // Moves the generator on first, so the 180 marks must count from the next sample to come and
    // not from the start of the signal.
    records(g, 90);
    g.markReset(180);
    const auto r = records(g, 270);
    for (std::size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ((r[i].quality & oxadc::kQualityModuleReset) != 0, i < 180) << i;
    }
}

// Injected quality flags: exactly `count` samples from `at` on carry them,
// ORed into what the generator marks itself.
TEST(SignalGenerator, QualityFlagsMarkTheirSamplesOnly)
{
    Scenario s = scenario(std::string(kThreePhase) +
                          R"(, "qualityFlags": [{"at": 0.02, "flags": 32}, {"at": 0.01, "count": 3, "flags": 262144}])");
    SignalGenerator g(s);
    const auto r = records(g, 540);
    for (std::size_t i = 0; i < r.size(); ++i) {
        // 0.01 s is sample 180 and count 3 covers 180 to 182; 0.02 s is sample 360, a single one
        // because count is left out. The text lists the later entry first, so its order must not
        // matter.
        const std::uint32_t expected = i >= 180 && i < 183 ? 262144u : (i == 360 ? 32u : 0u);
        EXPECT_EQ(r[i].quality, expected) << i;
    }
}

TEST(SignalGenerator, SquareSumsAndPeripheralFrequencies)
{
    Scenario s = scenario(std::string(kThreePhase) + ", \"frequencyOffset\": 0.2");
    SignalGenerator g(s);
    // 25 s of signal: a square-sum set every ten periods and the 10-second
    // frequency at the boundaries :09:40 and :09:50.
    records(g, static_cast<std::size_t>(25 * 360 * 50.2));
    const oxadc::SampleRecord set = g.squareSums();
    // The time is past :09:50, so the set comes from the last seconds of the run and not from its
    // beginning.
    EXPECT_GT(set.seconds, 1798762190);
    for (int c : {oxsim::U1, oxsim::U3}) {
        // The sum is in units of 128 and stands for one period of 360 samples. For 230 V, about
        // 9725 counts RMS, it is about 266 million. The cast reads the field as unsigned, so a sum
        // above 2^31 would not turn negative.
        const double value = std::sqrt(static_cast<std::uint32_t>(set.values[c]) * 128.0 / 360.0) * kVoltFactor;
        EXPECT_NEAR(value, 230.0, 0.2) << c;
    }
    const double current = std::sqrt(static_cast<std::uint32_t>(set.values[oxsim::I1]) * 128.0 / 360.0) * kAmpFactor;
    EXPECT_NEAR(current, 5.0, 0.01);

    std::uint32_t p[4];
    g.peripheralBlock(p);
    // p[0] is the mains period in steps of 10 ns: 50.2 Hz gives about 1992032, and one step
    // changes the result by about 0.000025 Hz.
    EXPECT_NEAR(1e8 / p[0], 50.2, 1e-4);
    // The signal runs from :09:30 to about :09:55, so the last ten-second boundary is :09:50.
    EXPECT_EQ(p[1], 1798762190u);
    EXPECT_EQ(p[2], 0u);
    EXPECT_NEAR(1e8 / p[3], 50.2, 1e-4);
}

} // namespace

// The external sensors' sync mark: a run of marked samples from each
// multiple of the period on, ending at the given phase of U1; the first
// unmarked sample carries the sub-sample phase in bits 28 to 31.
TEST(SignalGenerator, TheSensorsSyncMarkEndsAtTheGivenPhaseOfU1)
{
    struct Case
    {
        const char* sync;
        std::vector<std::size_t> positions; // first unmarked samples
        std::size_t marked;                  // samples of each mark
        std::uint32_t upper;
    };
    // At 360 samples per period a sample is one degree. A mark that starts at phase 0 thus has 90
    // samples up to 90 degrees, 270 up to -90, and a full 360 for the default end phase. The
    // default period is 1 s, or 18000 samples, and time 0 itself gets no mark.
    const std::vector<Case> cases = {
        {R"({})", {18360}, 360, 0},
        {R"({"endPhase": 90, "subPhase": 2})", {18090}, 90, 2},
        {R"({"period": 0.5, "endPhase": -90, "subPhase": 1})", {9270, 18270, 27270}, 270, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sync);
        Scenario s = scenario(std::string(kThreePhase) + R"(, "xsnSync": )" + c.sync);
        SignalGenerator g(s);
        // Ends 10 samples before the multiple at 36000, where another mark would begin and spoil
        // the count.
        const auto r = records(g, 2 * 18000 - 10);
        std::vector<std::size_t> positions;
        std::size_t marked = 0;
        // Starts at 1 because an end is found by comparing a sample with the one before it.
        for (std::size_t i = 1; i < r.size(); ++i) {
            const bool now = (r[i].event & 0x2u) != 0;
            const bool before = (r[i - 1].event & 0x2u) != 0;
            marked += now ? 1 : 0;
            if (before && !now) {
                positions.push_back(i);
                // The upper bits belong to this one sample; the else branch checks that they are 0
                // on the others.
                EXPECT_EQ(r[i].event >> 28, c.upper) << i;
            } else {
                EXPECT_EQ(r[i].event >> 28, 0u) << i;
            }
        }
        EXPECT_EQ(positions, c.positions);
        EXPECT_EQ(marked, c.marked * c.positions.size());
        // The mark leaves the period mark and the samples alone.
        EXPECT_EQ(r[18000].event & 0x1u, 1u);
    }
    // Without the key, no sample is marked.
    SignalGenerator plain(scenario(kThreePhase));
    // 20000 samples reach beyond 18000, where a mark with the default period would show.
    for (const auto& rec : records(plain, 20000)) {
        ASSERT_EQ(rec.event & ~0x1u, 0u);
    }
}
