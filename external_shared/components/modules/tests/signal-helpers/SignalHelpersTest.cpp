// The small signal-processing helpers of single modules.

#include "FirDecimation.h"
#include "Filter.h"
#include "Limit.h"
#include "SinTable.h"
#include "XsnUtils.h"
#include "ZeroPointSuppression.h"

#include "OxTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Passes each input through the filter in place and collects what comes back. The filter carries
// its state from one value to the next, so the order of the inputs matters and each case needs a
// fresh Filter.
std::vector<float> run(Filter& f, const std::vector<float>& in)
{
    std::vector<float> out;
    for (float x : in) {
        f.filter(x);
        out.push_back(x);
    }
    return out;
}

TEST(Filter, SmoothingAndSpikeRejection)
{
    struct Case
    {
        const char* name;
        float factor;
        bool reject;
        std::vector<float> in;
        std::vector<float> out;
    };
    const std::vector<Case> cases = {
        {"factor 1 passes every value", 1.0f, false, {5, -3, 100, 0.5f}, {5, -3, 100, 0.5f}},
        {"factor 0.5 halves each step", 0.5f, false, {0, 8, 8, 8}, {0, 4, 6, 7}},
        // A step is held back once, then accepted against the raw 200.
        {"step held once", 1.0f, true, {100, 100, 200, 200}, {100, 100, 100, 200}},
        // Alternating values: replaced twice in a row, then they pass until
        // an in-band input resets the count.
        {"alternating", 1.0f, true, {100, 200, 100, 200, 100, 100, 200}, {100, 100, 100, 200, 100, 100, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Filter f(c.factor, c.reject, 0.1f, 0.0f, 2);
        // Exact comparison works here because the expected values, and the halved steps between
        // them, are exactly representable as float.
        EXPECT_EQ(run(f, c.in), c.out);
    }

    Filter f(0.5f, false, 0.0f, 0.0f, 0);
    // Without a preset output the first input would pass unchanged as 20; from 10 it becomes 10 +
    // 0.5 * (20 - 10) = 15.
    f.setOut(10.0f); // continues from 10 instead of taking the first value
    float x = 20.0f;
    f.filter(x);
    EXPECT_FLOAT_EQ(x, 15.0f);
}

TEST(Limit, ThresholdsHysteresisAndDelays)
{
    // A limit that has not been configured stays false, whatever the value.
    Limit off;
    EXPECT_FALSE(off.limit(-100.0f));

    Limit below;
    // With the first threshold below the second, the output turns true under 10 and false again
    // only above 20. In between it keeps its state, so 15 gives true after 9 but false at the
    // start and after 21.
    below.config(10.0f, 20.0f, 0, 0, true);
    const std::vector<std::pair<float, bool>> steps = {{15, false}, {9, true}, {15, true}, {21, false}, {15, false}};
    for (const auto& s : steps) {
        EXPECT_EQ(below.limit(s.first), s.second) << s.first;
    }

    Limit above; // first >= second: true above the first threshold
    above.config(20.0f, 10.0f, 0, 0, true);
    EXPECT_TRUE(above.limit(21.0f));
    EXPECT_TRUE(above.limit(15.0f));
    EXPECT_FALSE(above.limit(9.0f));

    Limit delayed;
    // A delay of n needs n + 1 calls in a row beyond the threshold: four to turn true with 3, two
    // to turn false with 1.
    delayed.config(10.0f, 20.0f, 3, 1, true);
    EXPECT_FALSE(delayed.limit(5.0f));
    EXPECT_FALSE(delayed.limit(5.0f));
    EXPECT_FALSE(delayed.limit(15.0f)); // in the band: the count starts again
    EXPECT_FALSE(delayed.limit(5.0f));
    EXPECT_FALSE(delayed.limit(5.0f));
    EXPECT_FALSE(delayed.limit(5.0f));
    EXPECT_TRUE(delayed.limit(5.0f)); // the fourth call in a row
    EXPECT_TRUE(delayed.limit(25.0f));
    EXPECT_FALSE(delayed.limit(25.0f)); // delay to false 1: the second call
    delayed.enable(false);
    EXPECT_FALSE(delayed.isEnabled());
    EXPECT_FALSE(delayed.limit(5.0f));
}

TEST(SinTable, OnePeriodAndAQuarter)
{
    SinTable t;
    EXPECT_EQ(t.getNumSteps(), 360);
    // The table holds a period plus a quarter, 360 + 90 entries, so that a cosine can be read as
    // the sine a quarter further on without wrapping.
    EXPECT_EQ(t.size(), 450);
    EXPECT_EQ(t.getSin(0), 0.0f);
    EXPECT_FLOAT_EQ(t.getSin(90), 1.0f);
    EXPECT_FLOAT_EQ(t.getCos(0), 1.0f);
    for (int k = 0; k < 360; k += 7) {
        EXPECT_NEAR(t.getCos(k), std::cos(2.0 * M_PI * k / 360.0), 1e-5) << k;
    }
    t.configNumSteps(300);
    EXPECT_EQ(t.size(), 375);
    EXPECT_EQ(t.getQuarter(), 75);
    EXPECT_NEAR(t.getSin(75), 1.0f, 1e-6);
    // Steps outside the period are refused, not read from the quarter behind
    // it or past the table.
    for (int k : {300, 374, 375, -1}) {
        EXPECT_EQ(t.getSin(k), 0.0f) << k;
        EXPECT_EQ(t.getCos(k), 0.0f) << k;
    }
    // The last valid step is the edge case for the cosine: 299 + 75 = 374 is the last entry of the
    // table.
    EXPECT_NEAR(t.getCos(299), std::cos(2.0 * M_PI * 299 / 300.0), 1e-5);
    // Zero steps leave an empty table, so even step 0 has to give 0 for the cosine instead of 1.
    t.configNumSteps(0);
    EXPECT_EQ(t.size(), 0);
    EXPECT_EQ(t.getSin(0), 0.0f);
    EXPECT_EQ(t.getCos(0), 0.0f);
}

TEST(ZeroPointSuppression, LimitsScaleToPrimaryValues)
{
    ZeroPointSuppression z;
    // Limits are set as secondary values and multiplied by the scale factor: 2 * 100 = 200 and
    // 0.01 * 100 = 1.
    z.setLimits(2.0f, 0.01f);
    z.setScaleFactor(100.0f);
    EXPECT_FLOAT_EQ(z.getPrimaryVoltageLimit(), 200.0f);
    EXPECT_FLOAT_EQ(z.getPrimaryCurrentLimit(), 1.0f);
    EXPECT_TRUE(z.isSuppressionActive(200.0f, 1.0f)); // equal to the limits
    // Suppression needs both values at or below their limits; here only the voltage is too high,
    // in the next check only the current.
    EXPECT_FALSE(z.isSuppressionActive(200.5f, 0.5f));
    EXPECT_FALSE(z.isSuppressionActive(100.0f, 1.5f));
}

TEST(XsnUtils, ArraysBySampleCountAndFrequency)
{
    auto record = std::make_unique<struct_xsn_samples>();
    std::memset(record->bytes, 0, sizeof(record->bytes));
    oxtest::LogCapture log;
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("XsnTest");
    struct Case
    {
        std::uint8_t freq;
        int entry;
        int samples;
        std::size_t offset;
        bool logged;
    };
    // Each entry takes 1200 bytes from offset 72 and holds four arrays, of 120, 90, 60 and 30
    // floats, hence 72, 552, 912 and 1152. The 60 Hz counts use the same four places. Entry 2 with
    // 60 samples is 72 + 2 * 1200 + 840 = 3312. A count that does not fit the frequency is logged
    // and gives the entry's first array.
    const std::vector<Case> cases = {
        {0, 0, 120, 72, false},   {0, 0, 90, 552, false},   {0, 0, 60, 912, false},   {0, 0, 30, 1152, false},
        {1, 0, 100, 72, false},   {1, 0, 75, 552, false},   {1, 0, 50, 912, false},   {1, 0, 25, 1152, false},
        {0, 2, 60, 3312, false},  {1, 6, 25, 8352, false},  {1, 0, 60, 72, true},     {0, 1, 100, 1272, true},
        // Neither 50 nor 60 Hz: no count matches, reported as 60 Hz, the 120-value array.
        {2, 0, 120, 72, true},    {2, 0, 100, 72, true},    {255, 1, 30, 1272, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.freq) + "/" + std::to_string(c.entry) + "/" + std::to_string(c.samples));
        // The capture is emptied for each case, so that the count below covers this call alone.
        log.clear();
        record->bytes[struct_xsn_samples::kSysFreqOffset] = c.freq;
        const float* p = XsnUtils::getMatchungVoltageSamples(*record, c.entry, c.samples, logger);
        EXPECT_EQ(reinterpret_cast<const unsigned char*>(p) - record->bytes, static_cast<long>(c.offset));
        const std::string text = std::string("Wrong nuber of Sampes freq=") + (c.freq ? "60Hz" : "50Hz") +
                                 " numSamples=" + std::to_string(c.samples);
        EXPECT_EQ(log.count(text, log4cxx::Level::getError()), c.logged ? 1 : 0) << log.dump();
    }
    // A channel outside the record is refused, not read past its end.
    log.clear();
    // Entries run from 0 to 6, so 7 is the first one outside; the result falls back to the first
    // array of entry 0.
    const float* p = XsnUtils::getMatchungVoltageSamples(*record, 7, 120, logger);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(p) - record->bytes, 72);
    EXPECT_EQ(log.count("Wrong voltage channel 7"), 1);
}

TEST(XsnUtils, FieldAccessByMemcpy)
{
    auto record = std::make_unique<struct_xsn_samples>();
    std::memset(record->bytes, 0, sizeof(record->bytes));
    using R = struct_xsn_samples;
    xsn::writeTime(record->bytes, R::kCycleTimeOffset, {1700000000, 999999999});
    // Written through the named offset and read through the plain number, which pins the constant
    // to the record's layout; the checks below do the same for other fields.
    const xsn::Time t = xsn::readTime(record->bytes, 56880);
    EXPECT_EQ(t.sec, 1700000000);
    EXPECT_EQ(t.nsec, 999999999);
    // Environment word of the last sensor: spare, value_b, value_h (LE).
    const unsigned char env[4] = {0xAA, 200, 0x18, 0xFC}; // value_h = -1000
    std::memcpy(record->bytes + 56888 + 4 * 99, env, 4);
    EXPECT_EQ(xsn::environmentB(*record, 99), 200);
    EXPECT_EQ(xsn::environmentH(*record, 99), -1000);
    xsn::writeFloat(record->bytes, R::voltageH1Offset(6) + 4, -2.5f);
    EXPECT_EQ(xsn::readFloat(record->bytes, 16 + 6 * 8 + 4), -2.5f);
    EXPECT_EQ(R::flagsOffset(99), 8956u + 484u * 99u);
    EXPECT_EQ(R::numValuesOffset(99), 8957u + 484u * 99u);
}

TEST(FirDecimation, FiltersThroughTheVectorLibrary)
{
    // A 4-tap moving sum decimated by 2, block 9 rounded up to 10.
    const float coefficients[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    FirDecimation fir;
    // The block must be a whole multiple of the decimation factor, so 9 becomes 10, and each later
    // call has to bring exactly that many samples.
    ASSERT_TRUE(fir.initialize(4, 2, coefficients, 9));
    EXPECT_TRUE(fir.isInitialized());
    EXPECT_EQ(fir.getBlockSize(), 10u);
    EXPECT_EQ(fir.getInstance()->M, 2);
    std::vector<float> in(10);
    for (int i = 0; i < 10; ++i) {
        in[static_cast<std::size_t>(i)] = static_cast<float>(i + 1);
    }
    std::vector<float> out(5);
    ASSERT_TRUE(fir.decimate(in.data(), out.data(), 10));
    // Output k sums inputs 2k - 3 .. 2k (earlier ones are 0).
    EXPECT_EQ(out, (std::vector<float> {1, 6, 14, 22, 30}));
    ASSERT_TRUE(fir.decimate(in.data(), out.data(), 10));
    EXPECT_FLOAT_EQ(out[0], 8 + 9 + 10 + 1); // the history runs across blocks
    // The vectors hold only 10 and 5 values, so a wrong length has to be refused before any sample
    // is touched.
    EXPECT_FALSE(fir.decimate(in.data(), out.data(), 12));
}

TEST(FirDecimation, RefusedShapesAreLoggedTwice)
{
    const float coefficients[2] = {0.5f, 0.5f};
    oxtest::LogCapture log;
    struct Case
    {
        std::uint16_t taps;
        std::uint8_t factor;
        const float* coefficients;
    };
    const std::vector<Case> cases = {{2, 0, coefficients}, {0, 2, coefficients}, {2, 2, nullptr}};
    for (const Case& c : cases) {
        log.clear();
        FirDecimation fir("XsnSyncFir");
        // The error counter is static and shared by all objects, so only its difference counts:
        // one error for each of the two messages.
        const int errors = TrackObject::sErrorCounter.load();
        EXPECT_FALSE(fir.initialize(c.taps, c.factor, c.coefficients, 90));
        EXPECT_FALSE(fir.isInitialized());
        EXPECT_EQ(log.count("Could not initialze Fir-Decimation-Filter"), 1);
        EXPECT_EQ(log.count("Could not initialze FirDecimation"), 1);
        EXPECT_EQ(TrackObject::sErrorCounter.load() - errors, 2);
        float x[2] = {};
        // A filter whose setup was refused must also refuse to decimate, as it has no usable
        // coefficients or history.
        EXPECT_FALSE(fir.decimate(x, x, 2));
    }
}

} // namespace
