// Interval means: the mean kinds, the interval states with the ten-minute
// resynchronisation, external ends, rejected records and the trend.

#include "MeanBase.h"

#include <OxTestSupport.h>

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace {

// Feeds hand-made records into MeanBase and compares the returned bit set, the means, the quality
// and the interval times with worked numbers. The record helper builds an input and step passes it
// in and calculates; a result with bit 0 set means that an interval has just closed, and its means
// can be read before the next input arrives. The state sits in the MeanBase object, so the order
// and the times of the inputs decide each outcome. The MeanTrend tests go round MeanBase and hand
// over the state, the end flag, the count and the mean themselves.
VtqPointer record(long seconds, std::vector<float> values, Quality quality = QualityFlags::Ok)
{
    auto r = Vtq::create(static_cast<quint32>(values.size()), seconds, 0, quality);
    r->setValues(values.data(), 0, values.size());
    return r;
}

// The input has to be set before calculate() runs, because calculate() takes only the sync source.
// Tests that name no source run on the clock.
quint32 step(MeanBase& mean, const VtqPointer& input, EnumMeanSyncSource source = MeanSyncClock)
{
    mean.setInput(input);
    return mean.calculate(source);
}

struct KindCase {
    const char* name;
    FloatMeanArray::ForwardFunction forward;
    FloatMeanArray::InverseFunction inverse;
    std::vector<float> inputs;
    double expected;
};

TEST(MeanBase, EveryMeanKindOverOneCountedInterval)
{
    // Each forward function shapes the inputs before they are summed, and its inverse turns the
    // averaged sum back. Quadratic over 1, 2, 3 gives sqrt((1 + 4 + 9) / 3) = 2.1602, cubic gives
    // cbrt((1 + 8 + 27) / 3) = cbrt(12). The absolute kinds have no inverse of their own and share
    // the linear or quadratic one.
    const KindCase cases[] = {
        {"linear", &FloatMeanArray::meanLinear, &FloatMeanArray::meanInverseLinear, {1, 2, 3}, 2.0},
        {"absolute", &FloatMeanArray::meanAbsolute, &FloatMeanArray::meanInverseLinear, {-1, 2, -3}, 2.0},
        {"quadratic", &FloatMeanArray::meanQuadratic, &FloatMeanArray::meanInverseQuadratic, {1, 2, 3}, 2.1602469},
        {"cubic", &FloatMeanArray::meanCubic, &FloatMeanArray::meanInverseCubic, {1, 2, 3}, std::cbrt(12.0)},
        {"absolute square", &FloatMeanArray::meanAbsoluteSquare, &FloatMeanArray::meanInverseQuadratic, {-1, 2, -3},
         2.1602469},
        {"over-deviation", &FloatMeanArray::meanOverdev, &FloatMeanArray::meanInverseOverdev, {1, 2, 3},
         std::sqrt((101.0 * 101 + 102.0 * 102 + 103.0 * 103) / 3) - 100},
        {"under-deviation", &FloatMeanArray::meanUnderdev, &FloatMeanArray::meanInverseUnderdev, {98, 102}, 98.0},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        MeanBase mean(1);
        // A length of zero is accepted here because the count limit is not zero: the interval ends
        // after as many inputs as the case has, whatever their times are.
        ASSERT_TRUE(mean.setMeanInterval(timespec {0, 0}, static_cast<quint32>(c.inputs.size())));
        mean.setKind(c.forward, c.inverse);
        quint32 result = 0;
        for (size_t i = 0; i < c.inputs.size(); ++i) {
            result = step(mean, record(100 + static_cast<long>(i), {c.inputs[i]}));
            // Bit 0 must be set on the last input and on no earlier one, so an interval that
            // closes too soon fails here with its index.
            EXPECT_EQ(result & 1u, i + 1 == c.inputs.size() ? 1u : 0u) << "input " << i;
        }
        // The whole value is compared, so no other bit may be set beside the end of the interval.
        EXPECT_EQ(result, MeanResult::IntervalEnded);
        EXPECT_NEAR(mean.getMean(0), c.expected, 1e-4);
        EXPECT_EQ(mean.getLastCount(), c.inputs.size());
    }
}

TEST(MeanBase, FirstInputIsEveryMeanAndTheFirstIntervalIsIncomplete)
{
    MeanBase mean(3);
    // A count limit of 0 leaves the end to the time alone: with 60 s the ends fall on 120, 180 and
    // so on.
    ASSERT_TRUE(mean.setMeanInterval(timespec {60, 0}, 0));
    EXPECT_EQ(step(mean, record(61, {1, 2, 3})), 0u);
    // After a single input the means are already readable and equal that input.
    EXPECT_EQ(mean.getMeans(), (std::vector<float> {1, 2, 3}));
    for (long t = 62; t < 120; ++t) {
        EXPECT_EQ(step(mean, record(t, {3, 4, 5})), 0u) << t;
    }
    EXPECT_EQ(step(mean, record(120, {3, 4, 5})), MeanResult::IntervalEnded);
    EXPECT_NE(mean.getQuality() & QualityFlags::ModuleInterval_Incomplete, 0u);
    // The inputs from 61 to 120 are 60 in number: one of 1 and 59 of 3, so the mean is 178 / 60 =
    // 2.9667. The third value gives (3 + 295) / 60 = 4.9667, which shows that each value has its
    // own sum.
    EXPECT_NEAR(mean.getMean(0), (1.0 + 59 * 3.0) / 60, 1e-5);
    EXPECT_NEAR(mean.getMean(2), (3.0 + 59 * 5.0) / 60, 1e-5);
    EXPECT_EQ(mean.getMeasuredInterval().getLength().tv_sec, 60);

    // The next interval starts with a clean quality and ends on the grid.
    for (long t = 121; t < 180; ++t) {
        step(mean, record(t, {7, 7, 7}));
    }
    EXPECT_EQ(step(mean, record(180, {7, 7, 7})), MeanResult::IntervalEnded);
    // The test is for equality with Ok, so the incomplete flag of the first interval must not
    // carry over into the second.
    EXPECT_EQ(mean.getQuality(), QualityFlags::Ok);
    EXPECT_FLOAT_EQ(mean.getMean(1), 7.0f);
}

TEST(MeanBase, ManipulatedInputsAreIgnoredWhenAskedAndMarkTheInterval)
{
    MeanBase mean(1);
    // With a limit of three and four inputs, the test shows that an ignored input does not use up
    // a place: the end comes with the fourth input, not the third.
    ASSERT_TRUE(mean.setMeanInterval(timespec {0, 0}, 3));
    mean.setIgnoreManipulated(true);
    step(mean, record(1, {2}));
    step(mean, record(2, {100}, QualityFlags::ValueManipulated));
    step(mean, record(3, {4}));
    EXPECT_EQ(step(mean, record(4, {6})), MeanResult::IntervalEnded);
    // Only 2, 4 and 6 are summed, which gives 12 / 3 = 4. Had the 100 been counted, the interval
    // would have closed one input earlier with a mean above 35.
    EXPECT_FLOAT_EQ(mean.getMean(0), 4.0f);
    EXPECT_NE(mean.getIntervalQuality() & QualityFlags::ModuleInterval_Incomplete, 0u);
}

TEST(MeanBase, AnIntervalWithoutSummedInputReportsTheStartValue)
{
    MeanBase mean(1);
    ASSERT_TRUE(mean.setMeanInterval(timespec {10, 0}, 0));
    mean.setIgnoreManipulated(true);
    step(mean, record(11, {5}, QualityFlags::ValueManipulated));
    step(mean, record(12, {5}, QualityFlags::ValueManipulated));
    // Ignored inputs still move the time on: the record at 20 s closes the interval although
    // nothing was summed. The mean is then 0 and not the 5 that the ignored records carried.
    EXPECT_EQ(step(mean, record(20, {5}, QualityFlags::ValueManipulated)), MeanResult::IntervalEnded);
    EXPECT_FLOAT_EQ(mean.getMean(0), 0.0f);
}

TEST(MeanBase, ShortRecordsAndIntervalsWithoutLengthAreRejectedWithAnError)
{
    oxtest::LogCapture log;
    MeanBase mean(3);
    ASSERT_TRUE(mean.setMeanInterval(timespec {60, 0}, 0));
    // The error counter is static and shared by the whole test program, so only its rise above the
    // value read here counts.
    const int errors = TrackObject::sErrorCounter;
    // Two values for a mean of width three: the record is refused as a whole, and the state stays
    // at start, so it does not open an interval either.
    EXPECT_EQ(step(mean, record(61, {1, 2})), 0u);
    EXPECT_EQ(TrackObject::sErrorCounter, errors + 1);
    EXPECT_TRUE(log.contains("record with 2 values rejected"));
    EXPECT_EQ(mean.getMeanState(), MeanStateStart);

    // Length 0 has no grid: refused in time mode, valid with a count limit.
    EXPECT_FALSE(mean.setMeanInterval(timespec {0, 0}, 0));
    // A refused setting leaves the one before it in force, here the 60 s.
    EXPECT_EQ(mean.getMeanInterval().getLength().tv_sec, 60);
    EXPECT_TRUE(mean.setMeanInterval(timespec {0, 0}, 15));
    // Never given an interval, so calculate() has no rule for an end. It returns 0, logs the
    // reason and stays in the start state.
    MeanBase unset(1);
    EXPECT_EQ(step(unset, record(5, {1})), 0u);
    EXPECT_TRUE(log.contains("neither an interval length nor a count limit"));
    EXPECT_EQ(unset.getMeanState(), MeanStateStart);
}

// One input per second from `from` to `to`; the value is 1 before the tick
// and 2 from it on; the tick at 600 s. Returns the nonzero step results.
std::vector<std::pair<long, quint32>> runAroundTick(MeanBase& mean, long from, long to, EnumMeanSyncSource source,
                                                    std::vector<std::pair<long, float>>* closedMeans = nullptr)
{
    std::vector<std::pair<long, quint32>> results;
    for (long t = from; t <= to; ++t) {
        // The flag goes on the record at exactly 600 s, so a range that leaves out 600 has no tick
        // at all.
        const Quality q = t == 600 ? QualityFlags::_10MinTick : QualityFlags::Ok;
        const quint32 r = step(mean, record(t, {t < 600 ? 1.0f : 2.0f}, q), source);
        if (r != 0) {
            results.emplace_back(t, r);
            // The mean is fetched at once, while it still belongs to the interval that just
            // closed. A resynchronisation result has bit 0 clear and adds no mean.
            if ((r & 1u) != 0 && closedMeans != nullptr) {
                closedMeans->emplace_back(t, mean.getMean(0));
            }
        }
    }
    return results;
}

TEST(MeanBase, TenMinuteTickInsideAnIntervalThatDoesNotDivideTenMinutesResynchronises)
{
    MeanBase mean(1);
    // 450 s does not divide 600 s, so the tick falls 150 s into the interval from 450 to 900. That
    // interval still runs to its end while a second one starts at the tick and ends at 600 + 450 =
    // 1050.
    ASSERT_TRUE(mean.setMeanInterval(timespec {450, 0}, 0));
    std::vector<std::pair<long, float>> means;
    const auto results = runAroundTick(mean, 451, 1100, MeanSyncTenMinuteTick, &means);
    using R = std::vector<std::pair<long, quint32>>;
    EXPECT_EQ(results, (R {{600, MeanResult::ResyncStarted}, {900, MeanResult::IntervalEnded},
                           {1050, MeanResult::IntervalEnded}}));
    ASSERT_EQ(means.size(), 2u);
    // 451 .. 900: 149 inputs of 1, 301 of 2; the interval begun at the tick
    // (600 .. 1050) saw only 2s, the part before 900 summed in parallel.
    EXPECT_NEAR(means[0].second, (149.0 + 2 * 301.0) / 450, 1e-5);
    EXPECT_FLOAT_EQ(means[1].second, 2.0f);
    EXPECT_EQ(mean.getMeasuredInterval().getLength().tv_sec, 450);
    EXPECT_EQ(mean.getMeanState(), MeanStateRunning);
    // The end after 1050 is 1350 = 3 * 450, so the following interval is back on the clock grid
    // and does not run to 1500.
    EXPECT_EQ(mean.getIntervalEnd().tv_sec, 1350);
    EXPECT_EQ(mean.getSyncTime().tv_sec, 600);
    EXPECT_NEAR(mean.getSyncFraction(), 150.0 / 450, 1e-3);
}

TEST(MeanBase, TheTickMeansNothingToIntervalsOfTenMinutesOrMore)
{
    MeanBase mean(1);
    // The same source and tick that restart a 450 s interval have no effect at 900 s: 600 is
    // missing from the results and the only entry is the end at 900.
    ASSERT_TRUE(mean.setMeanInterval(timespec {900, 0}, 0));
    const auto results = runAroundTick(mean, 1, 1000, MeanSyncTenMinuteTick);
    using R = std::vector<std::pair<long, quint32>>;
    EXPECT_EQ(results, (R {{900, MeanResult::IntervalEnded}}));
    EXPECT_EQ(mean.getMeanState(), MeanStateRunning);
}

TEST(MeanBase, TickOnTheIntervalEndClosesItAsATickEnd)
{
    using R = std::vector<std::pair<long, quint32>>;
    for (EnumMeanSyncSource source : {MeanSyncClock, MeanSyncTenMinuteTick}) {
        MeanBase mean(1);
        // 600 is both a multiple of 300 and the time of the tick. Both sources must report one
        // combined result there, and not an end and a resynchronisation. The run stops at 700,
        // before the next end at 900.
        ASSERT_TRUE(mean.setMeanInterval(timespec {300, 0}, 0));
        EXPECT_EQ(runAroundTick(mean, 301, 700, source),
                  (R {{600, MeanResult::IntervalEndedAtTick}}))
            << "source " << source;
    }
    // Without resynchronisation a tick inside the interval is reported once.
    MeanBase mean(1);
    ASSERT_TRUE(mean.setMeanInterval(timespec {450, 0}, 0));
    EXPECT_EQ(runAroundTick(mean, 451, 950, MeanSyncClock),
              (R {{600, MeanResult::ResyncStarted}, {900, MeanResult::IntervalEnded}}));
}

TEST(MeanBase, ExternalSyncEndsIntervalsOnlyFromOutside)
{
    MeanBase mean(2);
    ASSERT_TRUE(mean.setMeanInterval(timespec {10, 0}, 0));
    for (long t = 1; t <= 50; ++t) {
        // With a length of 10 s the grid ends at 10, 20, 30, 40 and 50 all pass, and each step
        // must still return 0.
        EXPECT_EQ(step(mean, record(t, {float(t), 10}), MeanSyncExternal), 0u) << t;
    }
    mean.setIntervalToEnd(timespec {50, 500000000});
    EXPECT_FLOAT_EQ(mean.getMean(0), 25.5f); // running mean of 1 .. 50
    // The next end is counted from the given one, 50.5 + 10 = 60.5 s, and is not moved to the 10 s
    // grid.
    EXPECT_EQ(mean.getIntervalEnd().tv_sec, 60);
    EXPECT_EQ(mean.getIntervalEnd().tv_nsec, 500000000);
    // The next interval holds only its own inputs, for every value.
    step(mean, record(51, {4, 20}), MeanSyncExternal);
    step(mean, record(52, {6, 40}), MeanSyncExternal);
    // calculateMeanValue() gives the mean of the interval still running: (4 + 6) / 2 = 5 and (20 +
    // 40) / 2 = 30. Anything left of the 50 earlier inputs would pull both values away.
    EXPECT_FLOAT_EQ(mean.calculateMeanValue(0), 5.0f);
    EXPECT_FLOAT_EQ(mean.calculateMeanValue(1), 30.0f);
}

TEST(MeanTrend, EstimateAtTheEndIsTheMeanAndWithoutElapsedTimeTheLastTrend)
{
    Interval meanInterval(timespec {60, 0});
    timespec start {0, 0};
    // The calls below build on each other, because the trend object keeps its last result.
    // Changing their order changes the expected numbers.
    MeanTrend trend(meanInterval, start);
    // e = L: N = n - 1, so the estimate is the mean.
    EXPECT_FLOAT_EQ(trend.calcTrend(5.0f, 3.0f, timespec {60, 0}, 10), 3.0f);
    // e = 0 repeats the last trend.
    EXPECT_FLOAT_EQ(trend.calcTrend(9.0f, 1.0f, timespec {0, 0}, 4), 3.0f);
    // n = 1 at the end gives N = 0: the mean, not a division by zero.
    const float t = trend.calcTrend(8.0f, 2.0f, timespec {60, 0}, 1);
    EXPECT_TRUE(std::isfinite(t));
    EXPECT_FLOAT_EQ(t, 2.0f);
    // Half-way with damping 0.5: N = 19, n = 10.
    const float halfway = trend.calcTrend(4.0f, 2.0f, timespec {30, 0}, 10);
    // N follows from n * L / e - 1 = 10 * 60 / 30 - 1 = 19. The mean so far weighs 9 / 19 and the
    // estimate for the rest 10 / 19, so the result is (18 + 30) / 19 = 2.5263.
    const double expected = 9.0 / 19 * 2 + (0.5 * 4 + (2 * 2.0 + 2) * (0.5 / 3)) * 10.0 / 19;
    EXPECT_NEAR(halfway, expected, 1e-5);
}

TEST(MeanTrend, EmitsOncePerCycleAndReportsTheEndOfTheMean)
{
    Interval meanInterval(timespec {60, 0});
    timespec start {0, 0};
    MeanTrend trend(meanInterval, start);
    // The interval is given in milliseconds: 10000 puts the cycle ends at 10 s and 20 s.
    trend.setTrendInterval(10000);
    auto input = record(1, {5});
    EXPECT_EQ(trend.calculate(*input, MeanStateStart, false, 1, 5.0f), 0u);
    EXPECT_EQ(trend.getTrendCycleEnd().tv_sec, 10);
    EXPECT_EQ(trend.calculate(*record(5, {5}), MeanStateRunning, false, 5, 5.0f), 0u);
    // 2 reports a trend at the end of its cycle. The record at 10 s lies on the boundary and
    // already closes it.
    EXPECT_EQ(trend.calculate(*record(10, {5}), MeanStateRunning, false, 10, 5.0f), 2u);
    XtqContainer out;
    trend.setTrendOutput(out);
    ASSERT_TRUE(out.getVtq());
    EXPECT_EQ(out.getVtq()->getNumberOfValues(), 1u);
    EXPECT_EQ(out.getVtq()->getTimestamp().tv_sec, 10);
    EXPECT_EQ(trend.getTrendCycleEnd().tv_sec, 20);
    // The end of the mean interval forces a result at 11 s, long before the cycle end at 20 s. It
    // is reported as 3, and the trend then equals the mean of 4.
    EXPECT_EQ(trend.calculate(*record(11, {5}), MeanStateRunning, true, 11, 4.0f), 3u);
    EXPECT_FLOAT_EQ(trend.getTrend(), 4.0f);
}

} // namespace
