#include "BaseCalculation.h"
#include "FrequencyCalculation.h"
#include "HarmonicCalculation.h"
#include "RmsCalculation.h"
#include "TestRing.h"

#include "ErrorManagement.h"
#include "OxTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

// A calculation whose block sub-sum is the block's sample count times a
// value the test sets; the value of a window is then that value's mean.
class CountingCalculation : public BaseCalculation
{
public:
    // Read when a block's sub-sum is formed, so a test must set it before the step it is meant
    // for.
    float perSample = 1.0f;
    void calcSubSum(unsigned int n) override { mSubSum = perSample * static_cast<float>(n); }
    // Leaves the mean as it is, so that the expected values follow from plain division.
    void scale(float&) override {}
};

using Ev = BaseCalculation::rmsEvents;

// One block of n samples with the event at its end, and the outcome expected after it.
struct Step
{
    Ev event;
    int n;
    bool delivered;
    int open; // windows open afterwards
    int state;
};

// Runs a script of state-machine steps and checks each outcome.
void runScript(CountingCalculation& c, const std::vector<Step>& script, bool& reset, std::vector<float>* values = nullptr)
{
    // The accessor returns a const reference while the state machine needs a writable one. The
    // struct belongs to the calculation, so windows left open by one script carry on in the next
    // one run on the same object.
    auto& rms = const_cast<BaseCalculation::rmsStruct&>(c.getRmsStruct(BaseCalculation::Variant0));
    int i = 0;
    for (const Step& s : script) {
        float value = -1.0f;
        // The sub-sum must be ready before the state machine runs, because that adds it to the
        // open windows. The value starts at -1 and is collected only when the step delivers one.
        c.calcSubSum(static_cast<unsigned int>(s.n));
        const bool delivered = c.rmsStateMachine(rms, s.event, s.n, &value, nullptr, nullptr, reset);
        EXPECT_EQ(delivered, s.delivered) << "step " << i;
        EXPECT_EQ(rms.numParalellMeas, s.open) << "step " << i;
        EXPECT_EQ(rms.state, s.state) << "step " << i;
        if (delivered && values != nullptr) {
            values->push_back(value);
        }
        ++i;
    }
}

constexpr int Idle = BaseCalculation::StateIdle;
constexpr int Running = BaseCalculation::StateRunning;
constexpr int Error = BaseCalculation::StateError;

TEST(WindowStateMachine, FifthWindowLeadsThroughErrorToReset)
{
    CountingCalculation c;
    c.configRmsCalculationVariants(0x1, 0x2, BaseCalculation::Variant0);
    oxtest::LogCapture log;
    bool reset = false;
    // A window counts from the block after its start: after the fifth start the first has 4 x 10 =
    // 40 samples, the second 30 and the third 20, which are the numbers in the message. Four
    // windows can be open at once; the fifth start opens none and leads to Error, and the next
    // step clears them all, whatever its event.
    runScript(c,
              {{Ev::EventStart, 10, false, 1, Running},
               {Ev::EventStart, 10, false, 2, Running},
               {Ev::EventStart, 10, false, 3, Running},
               {Ev::EventStart, 10, false, 4, Running},
               {Ev::EventStart, 10, false, 4, Error},
               {Ev::EventStopStart, 10, false, 0, Idle}},
              reset);
    EXPECT_TRUE(reset);
    EXPECT_EQ(log.count("Max. Paralell Intervalls: evMsk: 3 cnt0:40 cnt1:30 cnt2:20", log4cxx::Level::getError()), 1)
        << log.dump();
    EXPECT_EQ(log.count("Error State reset State Machine", log4cxx::Level::getError()), 1);
    // The reset must clear the counts as well, or the next windows would start with old samples.
    for (const auto& w : c.getRmsStruct(BaseCalculation::Variant0).intervals) {
        EXPECT_EQ(w.count, 0u);
    }
}

TEST(WindowStateMachine, StopWhileIdleIsAnError)
{
    CountingCalculation c;
    c.configRmsCalculationVariants(0x1, 0x2, BaseCalculation::Variant0);
    oxtest::LogCapture log;
    const int errors = TrackObject::sErrorCounter;
    bool reset = false;
    // A stop with no window open leads to Error, and the next step returns to Idle even without an
    // event. Each of the two steps logs one error, hence the difference of 2 below.
    runScript(c, {{Ev::EventStop, 5, false, 0, Error}, {Ev::EventNone, 5, false, 0, Idle}}, reset);
    EXPECT_TRUE(reset);
    EXPECT_EQ(TrackObject::sErrorCounter.load(), errors + 2);
    EXPECT_TRUE(log.contains("State Machine Stop while IDLE"));
}

TEST(WindowStateMachine, BasicWindowDeliversOneValueEachBoundary)
{
    CountingCalculation c;
    c.configRmsCalculationVariants(0x1, 0x2, BaseCalculation::Variant0);
    bool reset = false;
    std::vector<float> values;
    // The block that ends at the start event belongs to no window; each
    // stop-and-start delivers the window whose samples came before it.
    c.perSample = 7.0f;
    // This block of sevens ends at the start event and must stay out of the window; only the next
    // one counts.
    runScript(c, {{Ev::EventStart, 90, false, 1, Running}}, reset);
    runScript(c, {{Ev::EventNone, 90, false, 1, Running}}, reset);
    c.perSample = 1.0f;
    runScript(c, {{Ev::EventNone, 90, false, 1, Running}, {Ev::EventStopStart, 90, true, 1, Running}}, reset, &values);
    c.perSample = 3.0f;
    runScript(c, {{Ev::EventStopStart, 60, true, 1, Running}, {Ev::EventStop, 30, true, 0, Idle}}, reset, &values);
    EXPECT_FALSE(reset);
    ASSERT_EQ(values.size(), 3u);
    // (630 + 180) / 270 = 3. If the block before the start were counted too, the mean would be
    // (1260 + 180) / 360 = 4.
    EXPECT_FLOAT_EQ(values[0], (7.0f * 90 + 1.0f * 180) / 270);
    EXPECT_FLOAT_EQ(values[1], 3.0f);
    EXPECT_FLOAT_EQ(values[2], 3.0f);
}

TEST(WindowStateMachine, HalfLengthStepsKeepTwoWindowsOpen)
{
    CountingCalculation c;
    c.configRmsCalculationVariants(0x4, 0x8, BaseCalculation::Variant0);
    bool reset = false;
    std::vector<float> values;
    c.perSample = 1.0f;
    runScript(c, {{Ev::EventStart, 0, false, 1, Running}}, reset);
    // The second start comes half a window after the first, so from here on each block is added to
    // two overlapping windows.
    runScript(c, {{Ev::EventStart, 180, false, 2, Running}}, reset);
    c.perSample = 2.0f;
    // The stop closes the older window and the start opens a new one in the same step, so the
    // number of open windows stays at 2.
    runScript(c, {{Ev::EventStopStart, 180, true, 2, Running}}, reset, &values);
    c.perSample = 4.0f;
    runScript(c, {{Ev::EventStopStart, 180, true, 2, Running}}, reset, &values);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_FLOAT_EQ(values[0], 1.5f); // 180 samples of 1 and 180 of 2
    EXPECT_FLOAT_EQ(values[1], 3.0f); // 180 of 2 and 180 of 4
}

TEST(WindowStateMachine, EventsOfAWord)
{
    CountingCalculation c;
    c.configRmsCalculationVariants(0x1, 0x2, BaseCalculation::Variant0);
    // Each variant looks only at its own pair of bits, so one word can stop a window of one
    // variant and start one of the other, as 0x4002 does.
    c.configRmsCalculationVariants(0x4000, 0x8000, BaseCalculation::Variant1);
    // Bits outside a variant's masks are ignored: 0xFFF0 holds both bits of Variant1 and neither
    // of Variant0, and 0x30FC holds none of the four.
    struct { std::uint32_t word; Ev v0; Ev v1; } cases[] = {
        {0x0, Ev::EventNone, Ev::EventNone},      {0x1, Ev::EventStart, Ev::EventNone},
        {0x2, Ev::EventStop, Ev::EventNone},      {0x3, Ev::EventStopStart, Ev::EventNone},
        {0xC000, Ev::EventNone, Ev::EventStopStart}, {0xFFF0, Ev::EventNone, Ev::EventStopStart},
        {0x30FC, Ev::EventNone, Ev::EventNone},   {0x4002, Ev::EventStop, Ev::EventStart},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(c.evalMeasWindowStartStop(BaseCalculation::Variant0, k.word), k.v0) << std::hex << k.word;
        EXPECT_EQ(c.evalMeasWindowStartStop(BaseCalculation::Variant1, k.word), k.v1) << std::hex << k.word;
    }
}

TEST(WindowStateMachine, EmptyWindowGivesTheDefaultValue)
{
    CountingCalculation c;
    c.configRmsCalculationVariants(0x1, 0x2, BaseCalculation::Variant0);
    oxtest::LogCapture log;
    bool valid = false;
    bool reset = false;
    float value = -1.0f;
    // Start and stop follow each other without a sample between them. The mean would be 0 / 0;
    // instead the window is delivered as valid with the value 0, and one error is logged.
    c.calcSingleRms(0x1, 0, valid, value, reset);
    c.calcSingleRms(0x2, 0, valid, value, reset);
    EXPECT_TRUE(valid);
    EXPECT_EQ(value, 0.0f);
    EXPECT_EQ(log.count("Rms-Berechnung über einen Intervall der Länge 0!", log4cxx::Level::getError()), 1);
}

TEST(WindowStateMachine, InactiveVariantStillReadsItsSamples)
{
    TestRing<float> ring(QStringLiteral("U1N"));
    ring.write(std::vector<float>(90, 2.0f));
    // No variant is configured here, so the word 0x3 opens nothing. The block is read all the
    // same: the pointer moves on by 90 and the sub-sum is 90 x 2 x 2 = 360, while the caller's
    // value stays untouched.
    RmsCalculation c;
    RB_ReadPointer<float>* r = ring.reader(90);
    c.setPointers(r);
    bool valid = false;
    bool reset = false;
    float value = 42.0f;
    c.calcSingleRms(0x3, 90, valid, value, reset);
    EXPECT_EQ(r->getPos(), 90);
    EXPECT_FLOAT_EQ(c.getSubSum(), 360.0f);
    EXPECT_FALSE(valid);
    EXPECT_EQ(value, 42.0f);
}

TEST(VectorRoutines, ProductSumsAndAdditions)
{
    CountingCalculation c;
    // The fixed seed gives the same samples on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> d(-300.0f, 300.0f);
    // The lengths include zero, counts that are no multiple of 4, and both neighbours of 256,
    // where a routine working in groups would have to handle a remainder.
    for (unsigned int n : {0u, 1u, 3u, 4u, 7u, 90u, 255u, 256u, 257u, 1001u, 3600u}) {
        std::vector<float> a(n), b(n);
        double expected = 0.0;
        for (unsigned int i = 0; i < n; ++i) {
            a[i] = d(random);
            b[i] = d(random);
            expected += static_cast<double>(a[i]) * b[i];
        }
        c.multipyAccumulateSamples(a.data(), b.data(), n);
        // Products of mixed sign can nearly cancel, so a purely relative tolerance could shrink to
        // nothing; the fixed part of 300 x 300 allows an error of 0.9 even then. The squares below
        // cannot cancel and need only a small fixed part.
        EXPECT_NEAR(c.getSubSum(), expected, 1e-5 * (std::abs(expected) + 300.0 * 300.0)) << n;
        // The same array twice: a sum of squares.
        double squares = 0.0;
        for (float x : a) {
            squares += static_cast<double>(x) * x;
        }
        c.multipyAccumulateSamples(a.data(), a.data(), n);
        EXPECT_NEAR(c.getSubSum(), squares, 1e-5 * (squares + 1.0)) << n;
    }
    std::vector<float> x {1, 2, 3, 4, 5}, y {10, 20, 30, 40, 50}, z {100, 200, 300, 400, 500}, w {1, 1, 1, 1, 1};
    std::vector<float> out(5);
    // Two overloads: this one adds three arrays, the next one four, where the array of ones raises
    // each sum by 1.
    c.addSamples(out.data(), x.data(), y.data(), z.data(), 5);
    EXPECT_EQ(out, (std::vector<float> {111, 222, 333, 444, 555}));
    c.addSamples(out.data(), x.data(), y.data(), z.data(), w.data(), 5);
    EXPECT_EQ(out, (std::vector<float> {112, 223, 334, 445, 556}));
}

// Steps a calculation over `blocks` blocks of 90 samples inside one window
// opened before them; returns the value of the window.
template <typename Calc>
float oneWindow(Calc& c, int blocks)
{
    // Configuring on each call lets a test run several windows on one object; the read pointer
    // stays where it is, so each window takes the samples after the previous one.
    c.configRmsCalculationVariants(0x1, 0x2, BaseCalculation::Variant0);
    bool valid = false;
    bool reset = false;
    float value = 0.0f;
    // A block of length 0 opens the window without reading a sample.
    c.calcSingleRms(0x1, 0, valid, value, reset);
    for (int b = 0; b < blocks; ++b) {
        // The last block carries the stop bit and still counts, so 4 blocks give a window of 360
        // samples.
        c.calcSingleRms(b + 1 == blocks ? 0x2 : 0x0, 90, valid, value, reset);
    }
    EXPECT_TRUE(valid);
    EXPECT_FALSE(reset);
    return value;
}

// Samples of a sine with the given RMS value, so its peak is larger by the square root of 2. The
// angle is measured in the sine's own period: with perPeriod 180 the result is the second harmonic
// of a 360-sample fundamental.
std::vector<float> sine(double rms, double degrees, int n, int perPeriod = 360)
{
    std::vector<float> v(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        v[static_cast<std::size_t>(k)] =
            static_cast<float>(rms * std::sqrt(2.0) * std::sin(2.0 * M_PI * k / perPeriod + degrees * M_PI / 180.0));
    }
    return v;
}

TEST(Calculations, ConstantStreams)
{
    TestRing<float> two(QStringLiteral("U1N"));
    TestRing<float> three(QStringLiteral("I1"));
    // Two readers on one ring keep separate positions, so the RMS and the power calculation both
    // see the same twos from the start. The results are sqrt(2 x 2) = 2 and 2 x 3 = 6.
    RB_ReadPointer<float>* r2 = two.reader();
    RB_ReadPointer<float>* r2b = two.reader();
    RB_ReadPointer<float>* r3 = three.reader();
    two.write(std::vector<float>(360, 2.0f));
    three.write(std::vector<float>(360, 3.0f));
    RmsCalculation rms;
    rms.setPointers(r2);
    EXPECT_FLOAT_EQ(oneWindow(rms, 4), 2.0f);
    PowerCalculation power;
    power.setPointers(r2b, r3);
    EXPECT_FLOAT_EQ(oneWindow(power, 4), 6.0f);
}

TEST(Calculations, SymmetricalComponentOfThreeStreams)
{
    struct Case
    {
        double a2, a3; // phase angles of the second and third stream
        float expected;
    } cases[] = {{0, 0, 100.0f}, {-120, 120, 0.0f}};
    // Three equal streams of 100 give 100, while streams 120 degrees apart cancel sample by sample
    // and give 0.
    for (const Case& k : cases) {
        TestRing<float> a(QStringLiteral("U1N")), b(QStringLiteral("U2N")), c(QStringLiteral("U3N"));
        RB_ReadPointer<float>* ra = a.reader();
        RB_ReadPointer<float>* rb = b.reader();
        RB_ReadPointer<float>* rc = c.reader();
        // Starting near the end of the ring, so that the blocks cross it.
        for (RB_ReadPointer<float>* r : {ra, rb, rc}) {
            // With 200 samples left before the end, the third block of 90 is the one that crosses
            // it, after 20 samples.
            r->setPos(21600 - 200);
        }
        for (TestRing<float>* t : {&a, &b, &c}) {
            // The writer must start at the same position as the readers, or they would read places
            // that were not written.
            t->writer()->setPos(21600 - 200);
        }
        a.write(sine(100, 0, 720));
        b.write(sine(100, k.a2, 720));
        c.write(sine(100, k.a3, 720));
        UnsymetryCalculation u;
        u.setPointers(ra, rb, rc);
        EXPECT_NEAR(oneWindow(u, 8), k.expected, 1e-3);
    }
}

TEST(Calculations, QualityWordsAreOred)
{
    TestRing<strEQT> ring(QStringLiteral("SampleQuality"));
    RB_ReadPointer<strEQT>* r = ring.reader();
    RB_ReadPointer<strEQT>* r2 = ring.reader();
    std::vector<strEQT> block(180);
    // Sample 10 falls into the first block of 90, samples 100 and 170 into the second, so the
    // window has to combine both blocks.
    block[10].mQuality = QualityFlags::AdcOor;
    block[100].mQuality = QualityFlags::_10MinTick;
    block[100].mEvent = 0x4000;
    // Only collected, not acted on: the windows follow the word passed to calcSingleRms, not the
    // events found in the samples.
    block[170].mEvent = 0x1;
    ring.write(block);

    QualityCalculation q;
    q.setPointers(r);
    q.configRmsCalculationVariants(0x1, 0x2, BaseCalculation::Variant0);
    bool valid = false;
    bool reset = false;
    Quality quality = QualityFlags::ModuleReset; // the caller's own flags stay
    unsigned int events = 0;
    q.calcSingleRms(0x1, 0, valid, quality, events, reset);
    q.calcSingleRms(0x0, 90, valid, quality, events, reset);
    // The block quality covers the latest block alone, so the flag of sample 100 is not in it yet.
    EXPECT_EQ(q.getBlockQuality(), QualityFlags::AdcOor);
    q.calcSingleRms(0x2, 90, valid, quality, events, reset);
    EXPECT_TRUE(valid);
    EXPECT_EQ(quality, QualityFlags::ModuleReset | QualityFlags::AdcOor | QualityFlags::_10MinTick);
    EXPECT_EQ(events, 0x4001u);

    // A block whose words are all zero leaves the block quality Ok.
    std::vector<strEQT> clean(90);
    ring.write(clean);
    // This reader has not moved yet, so it goes over the two flagged blocks first. The third call
    // reaches the zero words, and the flags of the earlier blocks must not linger.
    q.setPointers(r2);
    q.calcSubSum(90);
    q.calcSubSum(90);
    q.calcSubSum(90);
    EXPECT_EQ(q.getBlockQuality(), QualityFlags::Ok);
    EXPECT_EQ(q.getBlockEvents(), 0u);
}

TEST(Calculations, UnbalanceRatioAndFrequencyValues)
{
    // The ratio is in percent: 2 to 100 gives 2. It is limited to 100, so 150 to 100 does not give
    // 150, and a divisor of zero or close to it, such as 9.9e-7, gives 0 instead of a huge value.
    struct { float a, b, expected; } ratios[] = {{2, 100, 2.0f}, {5, 0, 0.0f}, {150, 100, 100.0f}, {1, 9.9e-7f, 0.0f}, {0, 5, 0.0f}};
    for (const auto& r : ratios) {
        EXPECT_FLOAT_EQ(RmsUtils::calcUnbRatio(r.a, r.b), r.expected) << r.a << "/" << r.b;
    }
    EXPECT_EQ(RmsUtils::SysfreqToFloat(SysFreq50Hz), 50.0f);
    EXPECT_EQ(RmsUtils::SysfreqToFloat(SysFreq60Hz), 60.0f);
    // A value outside the two known frequencies gives 0.
    EXPECT_EQ(RmsUtils::SysfreqToFloat(static_cast<EnumSysFreq>(2)), 0.0f);
}

// Period marks every `spacingNs` nanoseconds over one window.
std::vector<strEQT> marks(int count, long long spacingNs, int samplesBetween)
{
    std::vector<strEQT> v;
    // Counting in whole nanoseconds keeps the spacing exact; about 1.7e18 still fits a signed
    // 64-bit number, which ends near 9.2e18.
    long long t = 1700000000LL * 1000000000LL;
    for (int m = 0; m < count; ++m) {
        for (int s = 0; s < samplesBetween; ++s) {
            strEQT e;
            // Multiplying before dividing keeps the rounding below one nanosecond per sample, and
            // it does not add up from mark to mark because t advances by the full spacing.
            const long long ts = t + static_cast<long long>(s) * spacingNs / samplesBetween;
            e.mTime = Timespec32(static_cast<std::int32_t>(ts / 1000000000LL), static_cast<std::int32_t>(ts % 1000000000LL));
            e.mEvent = s == 0 ? kEventPeriodMark : 0;
            v.push_back(e);
        }
        t += spacingNs;
    }
    return v;
}

TEST(Calculations, FrequencyOfPeriodMarks)
{
    // n marks enclose n - 1 periods: 501 marks 20 ms apart span 500 periods in 10 s, which is 50
    // Hz. A single mark encloses none and gives 0.
    struct Case
    {
        int marks;
        long long spacingNs;
        int perPeriod;
        float expected;
        float tolerance;
    } cases[] = {
        {501, 20000000, 36, 50.0f, 0.0f},            // 500 periods in exactly 10 s
        {601, 16666667, 30, 60.0f, 2e-4f},           // 1/60 s to the nanosecond
        {1, 20000000, 36, 0.0f, 0.0f},               // one mark: no period
    };
    for (const Case& k : cases) {
        TestRing<strEQT> ring(QStringLiteral("SampleQuality"), 21600, 3600);
        RB_ReadPointer<strEQT>* r = ring.reader();
        std::vector<strEQT> v = marks(k.marks, k.spacingNs, k.perPeriod);
        FrequencyCalculation f;
        f.setPointers(r);
        f.configRmsCalculationVariants(0x4000, 0x8000, BaseCalculation::Variant0);
        bool valid = false, reset = false;
        float value = -1.0f;
        Quality quality = QualityFlags::Ok;
        f.calcSingleRms(0x4000, 0, valid, value, quality, reset);
        // Marks up to and including the last one, written and read in blocks.
        const unsigned int total = static_cast<unsigned int>((k.marks - 1) * k.perPeriod + 1);
        // Drops the samples after the last mark, so (501 - 1) x 36 + 1 = 18001 remain and the last
        // one is itself a mark.
        v.resize(total);
        // Flagged on the very last sample, so the window's quality shows that this sample was
        // taken in.
        v.back().mQuality = QualityFlags::AdcOor;
        for (unsigned int done = 0; done < total;) {
            // 18001 samples make 200 blocks of 90 and a last one of a single sample. It carries
            // the stop word, since done has already been raised when the word is chosen.
            const unsigned int n = std::min(90u, total - done);
            ring.write(std::vector<strEQT>(v.begin() + done, v.begin() + done + n));
            done += n;
            f.calcSingleRms(done == total ? 0x8000 : 0, n, valid, value, quality, reset);
        }
        EXPECT_TRUE(valid);
        EXPECT_NEAR(value, k.expected, k.tolerance) << k.marks;
        EXPECT_EQ(quality, QualityFlags::AdcOor);
    }
}

TEST(Calculations, FrequencyReadPointersStopAtTheEnd)
{
    TestRing<strEQT> ring(QStringLiteral("SampleQuality"), 100, 0);
    RB_ReadPointer<strEQT>* r = ring.reader();
    r->setPos(95);
    FrequencyCalculation f;
    f.setPointers(r);
    // Goes in as the number wanted and comes back as the number available in one piece. From
    // position 95 of 100 only 5 remain, so the caller gets 5 and the pointer wraps to 0; the other
    // 15 take another call.
    unsigned int n = 20;
    strEQT* block = nullptr;
    f.getReadPointers(n, &block);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(block, r->first() + 95);
    EXPECT_EQ(r->getPos(), 0);
    n = 20;
    // Without a place for the block pointer nothing is read: the count and the position stay as
    // they were.
    f.getReadPointers(n, nullptr);
    EXPECT_EQ(n, 20u);
    EXPECT_EQ(r->getPos(), 0);
}

TEST(Calculations, FrequencyMovingMean)
{
    FrequencyMeasurement m;
    EXPECT_EQ(m.calculateFrequency(), 0.0f);
    m.addValue(50.0f);
    // The mean is taken over the values present, so a single 50 gives 50 and not a tenth of it.
    EXPECT_FLOAT_EQ(m.calculateFrequency(), 50.0f);
    for (int i = 0; i < 9; ++i) {
        m.addValue(49.0f);
    }
    // Ten values are held: (50 + 9 x 49) / 10 = 49.1. The next one pushes out the 50.
    EXPECT_FLOAT_EQ(m.calculateFrequency(), 49.1f);
    m.addValue(49.0f); // the first value has left the ring
    EXPECT_FLOAT_EQ(m.calculateFrequency(), 49.0f);
    m.resetData();
    EXPECT_EQ(m.calculateFrequency(), 0.0f);
}

TEST(Calculations, ComponentOfHalfAPeriod)
{
    // U = 230 V fundamental with 3 % second harmonic; the component of a
    // 180-sample period is the second harmonic whatever the window length
    // in whole periods, since the table position runs on across blocks.
    std::vector<float> u = sine(230, 0, 3600);
    // 3 % of 230 V is 6.9 V, the value expected from each window below.
    const std::vector<float> h2 = sine(230 * 0.03, 40, 3600, 180);
    for (std::size_t i = 0; i < u.size(); ++i) {
        u[i] += h2[i];
    }
    TestRing<float> ring(QStringLiteral("U1N"));
    RB_ReadPointer<float>* r = ring.reader();
    ring.write(u);
    H_AmplCalculation h;
    h.setSamplesPerPeriod(180);
    h.setPointers(r);
    // 360 samples are two rounds of the 180-sample table but one full period of the fundamental,
    // over which its share cancels. A window of 180 samples would hold only half of it.
    EXPECT_NEAR(oneWindow(h, 4), 6.9f, 1e-3); // one period of the fundamental
    EXPECT_NEAR(oneWindow(h, 8), 6.9f, 1e-3);
    EXPECT_NEAR(oneWindow(h, 12), 6.9f, 1e-3);
    h.calcSubSum(90);
    // The three windows took 24 x 90 = 2160 samples, exactly 12 rounds of the table, so the
    // position was back at 0 before this block.
    EXPECT_EQ(h.tableIndex(), 90u);
    h.setSamplesPerPeriod(180); // the current count: nothing changes
    EXPECT_EQ(h.tableIndex(), 90u);

    // The count may hold errors of earlier tests, so only its increase is checked.
    const int errors = ErrorManagement::count();
    bool valid = false, reset = false;
    float value = -1.0f;
    h.calcSingleRms(0x1, 0, valid, value, reset);
    h.calcSingleRms(0x2, 0, valid, value, reset);
    EXPECT_TRUE(valid);
    EXPECT_EQ(value, 0.0f);
    EXPECT_EQ(ErrorManagement::count(), errors + 1);
    EXPECT_EQ(ErrorManagement::lastError().text, QStringLiteral("Rms-Berechnung über einen Intervall der Länge 0!"));
}

// The six second-harmonic sums of a step in one pass: for steps that start
// and end anywhere in the 180-sample table (one sample, across its end,
// longer than it), each calculation's sums equal the correlation of its own
// stream with the component (long double, from the sample count), and its
// table position runs on. A calculation whose block cannot be read gets no
// sums and keeps its position; the calculations then stand apart and are
// not taken together again.
TEST(Calculations, SecondHarmonicSumsOfSixStreamsTogether)
{
    constexpr int kStreams = 6;
    constexpr unsigned int kPeriod = 180;
    // The steps add up to 1001 samples. The fourth, for example, starts at table position 28 and
    // runs 179 samples, so it passes the end and stops at 27.
    const unsigned int steps[] = {1, 7, 20, 179, 180, 181, 3, 89, 90, 1, 250};
    unsigned int total = 0;
    for (unsigned int n : steps) {
        total += n;
    }
    const char* names[kStreams] = {"U1N", "U2N", "U3N", "U12", "U23", "U31"};
    std::vector<std::unique_ptr<TestRing<float>>> rings;
    std::vector<std::vector<float>> streams;
    H_AmplCalculation h[kStreams];
    H_ComplexCalculation* together[kStreams];
    for (int m = 0; m < kStreams; ++m) {
        // The 90 extra samples leave enough for the steps after the list. Level, angle and
        // harmonic differ from stream to stream, so sums given to the wrong stream would show.
        std::vector<float> x = sine(230 - 10 * m, 20 * m, static_cast<int>(total) + 90);
        const std::vector<float> h2 = sine(2.0 + m, 35 * m, static_cast<int>(total) + 90, kPeriod);
        for (std::size_t i = 0; i < x.size(); ++i) {
            x[i] += h2[i];
        }
        rings.push_back(std::make_unique<TestRing<float>>(QString::fromLatin1(names[m])));
        RB_ReadPointer<float>* r = rings.back()->reader();
        rings.back()->write(x);
        streams.push_back(x);
        h[m].setSamplesPerPeriod(kPeriod);
        // Each reader was taken before its ring was written, so it stands at the first sample of
        // the stream.
        h[m].setPointers(r);
        together[m] = &h[m];
    }

    unsigned int position = 0;
    for (unsigned int n : steps) {
        ASSERT_TRUE(H_ComplexCalculation::calcSubSums(together, kStreams, n)) << "step of " << n;
        for (int m = 0; m < kStreams; ++m) {
            long double re = 0.0L;
            long double im = 0.0L;
            for (unsigned int i = 0; i < n; ++i) {
                // The angle is worked out anew from the sample count and reduced to one period
                // first, so the reference does not depend on the table or on a running position.
                const long double angle = 2.0L * 3.14159265358979323846L * ((position + i) % kPeriod) / kPeriod;
                re += std::cos(angle) * streams[m][position + i];
                im += std::sin(angle) * streams[m][position + i];
            }
            // Rounding errors grow with the number of samples added, so the tolerance does too:
            // about 0.05 for 180 samples, and never below 0.001.
            const double tolerance = 2e-4 * n * 250.0 / 180.0 + 1e-3;
            EXPECT_NEAR(h[m].blockReal(), static_cast<double>(re), tolerance) << "stream " << m << ", step of " << n;
            EXPECT_NEAR(h[m].blockImaginary(), static_cast<double>(im), tolerance)
                << "stream " << m << ", step of " << n;
            EXPECT_EQ(h[m].tableIndex(), (position + n) % kPeriod) << "stream " << m;
        }
        position += n;
    }

    // Stream 2's block cannot be read.
    h[2].setPointers(nullptr);
    // One unreadable stream does not make the pass fail. Stream 2 gets zero sums and stays at
    // table position 1001 % 180 = 101, while the others move on to 131.
    ASSERT_TRUE(H_ComplexCalculation::calcSubSums(together, kStreams, 30));
    EXPECT_EQ(h[2].blockReal(), 0.0f);
    EXPECT_EQ(h[2].blockImaginary(), 0.0f);
    EXPECT_EQ(h[2].tableIndex(), position % kPeriod);
    EXPECT_EQ(h[0].tableIndex(), (position + 30) % kPeriod);
    EXPECT_NE(h[0].blockReal(), 0.0f);
    // Apart now: refused, and nothing read.
    const unsigned int before = h[0].tableIndex();
    EXPECT_FALSE(H_ComplexCalculation::calcSubSums(together, kStreams, 30));
    // The refusal must come before anything is read; otherwise some streams would have moved on
    // and the caller could not repeat the step one by one.
    EXPECT_EQ(h[0].tableIndex(), before);
    EXPECT_FALSE(H_ComplexCalculation::calcSubSums(together, kStreams - 1, 30));
}

// The sample-quality windows of one stream take the words of one pass only
// while their pointers stand at the same sample; one moved apart makes the
// group refuse, without moving any pointer.
TEST(Calculations, QualityWindowsShareOnePassWhileTheyStandTogether)
{
    TestRing<strEQT> ring(QStringLiteral("SampleQuality"));
    QualityCalculation q[3];
    QualityCalculation* group[3] = {&q[0], &q[1], &q[2]};
    // Three readers on the same ring, one for each window, so the positions can be checked and
    // moved apart separately.
    RB_ReadPointer<strEQT>* r[3];
    for (int m = 0; m < 3; ++m) {
        r[m] = ring.reader();
        q[m].setPointers(r[m]);
    }
    std::vector<strEQT> block(180);
    // Sample 5 lies in the first step (0 to 89) and sample 95 in the second (90 to 99), so each
    // step must report one of them and not the other.
    block[5].mQuality = QualityFlags::AdcOor;
    block[95].mEvent = 0x10;
    ring.write(block);

    ASSERT_TRUE(QualityCalculation::calcSubSums(group, 3, 90));
    for (int m = 0; m < 3; ++m) {
        EXPECT_EQ(q[m].getBlockQuality(), QualityFlags::AdcOor) << m;
        EXPECT_EQ(q[m].getBlockEvents(), 0u) << m;
        EXPECT_EQ(r[m]->getPos(), 90) << m;
    }
    ASSERT_TRUE(QualityCalculation::calcSubSums(group, 3, 10));
    for (int m = 0; m < 3; ++m) {
        EXPECT_EQ(q[m].getBlockQuality(), QualityFlags::Ok) << m;
        EXPECT_EQ(q[m].getBlockEvents(), 0x10u) << m;
    }

    // Reading 5 samples alone puts the second pointer at 105 while the others stand at 100. The
    // words at 100 would then be wrong for it, so the joint pass is refused.
    q[1].calcSubSum(5);
    EXPECT_FALSE(QualityCalculation::calcSubSums(group, 3, 10));
    EXPECT_EQ(r[0]->getPos(), 100);
    EXPECT_EQ(r[1]->getPos(), 105);
    EXPECT_EQ(r[2]->getPos(), 100);
}

TEST(Calculations, MainsSignallingCorrection)
{
    MainsSignallingCorrection m;
    // 50 is a whole multiple of 5, so the remainder is 0, the cosine 1 and the correction 0.
    EXPECT_FLOAT_EQ(m.evaluateCorrection(50.0f), 0.0f);
    EXPECT_FLOAT_EQ(m.correctionFactor(), 1.0f);
    // The remainder of 216.66 by 5 is 1.66, which gives a cosine of about -0.493 and a correction
    // of about -1.493.
    const float c = std::cos(std::fmod(216.66f, 5.0f) * 6.2831855f / 5.0f);
    EXPECT_FLOAT_EQ(m.evaluateCorrection(216.66f), c - 1.0f);
    float x = 2.0f;
    m.applyCorrection(x);
    // The value is divided by the factor, here about 0.962, so 2 grows to about 2.079.
    EXPECT_FLOAT_EQ(x, 2.0f / (1.0f + (c - 1.0f) * 0.0255f));
}

} // namespace
