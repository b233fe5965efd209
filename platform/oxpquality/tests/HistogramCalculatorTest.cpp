// The histogram calculator: classes, values outside the range, degenerate
// limits, NaN, the expected number of values and the percentages.

#include "HistogramCalculator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

timespec at(long s, long ns = 0)
{
    timespec t {};
    t.tv_sec = s;
    t.tv_nsec = ns;
    return t;
}

// One value put into a histogram of `size` classes between the limits, with the index of the class
// that must receive it.
struct ClassCase
{
    float lower;
    float upper;
    int size;
    float value;
    int expected;
};

class HistogramClasses : public ::testing::TestWithParam<ClassCase>
{
};

TEST_P(HistogramClasses, ValueCountsInItsClass)
{
    const ClassCase c = GetParam();
    // The calculator counts in the caller's array, so that must outlive it. The -7 shows that old
    // contents are cleared before counting.
    std::vector<int> counts(static_cast<std::size_t>(c.size), -7);
    pq::HistogramCalculator h(counts.data(), c.size);
    h.setParameters(c.lower, c.upper, at(10));
    h.add(c.value, at(100), false, true);
    for (int i = 0; i < c.size; ++i) {
        EXPECT_EQ(counts[static_cast<std::size_t>(i)], i == c.expected ? 1 : 0) << "class " << i;
    }
    EXPECT_EQ(h.getCount(), 1);
}

// The class is (value - lower) / width with width = (upper - lower) / size: 50 Hz gives 5 / 0.01 =
// 500, and 9.99 gives 9.99 / 0.05 = 199.8, so class 199. Values outside go to the nearest edge
// class. Equal or inverted limits leave no usable width; then only the comparison with the lower
// limit decides between first and last class.
INSTANTIATE_TEST_SUITE_P(
    Ranges, HistogramClasses,
    ::testing::Values(ClassCase {45.0f, 71.5f, 2650, 45.0f, 0},       // the lower limit itself
                      ClassCase {45.0f, 71.5f, 2650, 50.0f, 500},     // 0.01 Hz classes
                      ClassCase {45.0f, 71.5f, 2650, 71.49f, 2648},   // (71.49 - 45) / 0.01 = 2648.99...
                      ClassCase {45.0f, 71.5f, 2650, 71.5f, 2649},    // the upper limit: last class
                      ClassCase {45.0f, 71.5f, 2650, 30.0f, 0},       // below the range
                      ClassCase {45.0f, 71.5f, 2650, 1e30f, 2649},    // above the range
                      ClassCase {0.0f, 10.0f, 200, 9.99f, 199},
                      ClassCase {0.0f, 0.0f, 200, -1.0f, 0},          // equal limits, below
                      ClassCase {0.0f, 0.0f, 200, 0.0f, 199},         // equal limits, at them
                      ClassCase {5.0f, 1.0f, 200, 3.0f, 0},           // inverted, below lower
                      ClassCase {5.0f, 1.0f, 200, 7.0f, 199}));       // inverted, above lower

TEST(HistogramCalculator, NanIsNotCountedButMovesTheCurrentTime)
{
    std::vector<int> counts(10);
    pq::HistogramCalculator h(counts.data(), 10);
    h.setParameters(0.0f, 10.0f, at(10));
    h.add(std::numeric_limits<float>::quiet_NaN(), at(100), false, true);
    EXPECT_EQ(h.getCount(), 0);
    // Although the current time has moved, no value has been counted, so none is expected either.
    EXPECT_EQ(h.calculateMaxDataElements(), 0);
    std::vector<float> p(10, -1.0f);
    h.calculatePercent(p.data());
    // With a count of zero the percentages are written as 0 instead of being divided by it; the -1
    // would show an entry left untouched.
    for (float v : p) {
        EXPECT_EQ(v, 0.0f);
    }
    EXPECT_EQ(h.getCurrentTime().tv_sec, 100);
}

TEST(HistogramCalculator, ExpectedValuesAndPercentages)
{
    std::vector<int> counts(4);
    pq::HistogramCalculator h(counts.data(), 4);
    h.setParameters(0.0f, 4.0f, at(10));
    h.add(0.5f, at(1000), true, true);
    h.add(0.5f, at(1010), false, true);
    h.add(3.5f, at(1030), false, true); // one value missing at 1020
    EXPECT_EQ(h.getStartTime().tv_sec, 1000);
    EXPECT_EQ(h.getEndTime().tv_sec, 1030);
    // From 1000 to 1030 at 10 s intervals: 30 / 10 + 1 = 4 expected values, though only three were
    // added.
    EXPECT_EQ(h.calculateMaxDataElements(), 4);
    // One nanosecond before the next interval is complete the number must not round up.
    h.setCurrentTime(at(1049, 999999999));
    EXPECT_EQ(h.calculateMaxDataElements(), 5) << "floor(49.999999999 / 10) + 1";
    h.setCurrentTime(at(1050));
    EXPECT_EQ(h.calculateMaxDataElements(), 6);
    std::vector<float> p(4);
    h.calculatePercent(p.data());
    // Percentages refer to the three values counted, not to the six expected.
    EXPECT_FLOAT_EQ(p[0], 100.0f * 2 / 3);
    EXPECT_EQ(p[1], 0.0f);
    EXPECT_FLOAT_EQ(p[3], 100.0f / 3);
    EXPECT_DOUBLE_EQ(h.getLowerLimit(), 0.0);
    EXPECT_DOUBLE_EQ(h.getUpperLimit(), 4.0);

    h.clear();
    EXPECT_EQ(h.getCount(), 0);
    EXPECT_EQ(h.calculateMaxDataElements(), 0);
    // Clearing also empties the caller's array.
    EXPECT_EQ(counts[0], 0);
    EXPECT_DOUBLE_EQ(h.getUpperLimit(), 4.0) << "the limits stay";
}

} // namespace
