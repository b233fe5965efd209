/*
 * Checks period arithmetic on timespec values and a few time helpers. Each table row gives a
 * period length, a time and the results expected from truncating it, moving to the next boundary
 * and adding one plain length; a single loop runs all rows through the three methods. The second
 * test covers the stream form, equality, short sleeps and the start time.
 */
#include "TimeUtils.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

struct IntervalCase
{
    const char* what;
    timespec length;
    timespec time;
    timespec trunc;
    timespec next;
    timespec noTrunc;
};

} // namespace

TEST(Interval, TruncationAndBoundariesOnAndOffABoundary)
{
    // In the 200 ms carry row, 10.9 s holds 54 whole periods: it truncates to 10.8, the next
    // boundary is 11.0, and the plain sum is 11.1 with the nanoseconds carried into the seconds.
    // On a boundary, truncation changes nothing and the next time is a full period later.
    const IntervalCase cases[] = {
        {"600 s, inside a period", {600, 0}, {1000000123, 500}, {999999600, 0}, {1000000200, 0}, {1000000723, 500}},
        {"600 s, on a boundary", {600, 0}, {1000000200, 0}, {1000000200, 0}, {1000000800, 0}, {1000000800, 0}},
        {"200 ms, sub-second carry", {0, 200000000}, {10, 900000000}, {10, 800000000}, {11, 0}, {11, 100000000}},
        // A sub-second period at a present-day time: the period count exceeds 32 bits.
        {"200 ms, present day", {0, 200000000}, {1700000000, 300000001}, {1700000000, 200000000},
         {1700000000, 400000000}, {1700000000, 500000001}},
        {"1.5 s", {1, 500000000}, {4, 499999999}, {3, 0}, {4, 500000000}, {5, 999999999}},
        {"1 ns before a boundary", {600, 0}, {1000000199, 999999999}, {999999600, 0}, {1000000200, 0},
         {1000000799, 999999999}},
        {"length 0", {0, 0}, {1000000123, 500}, {0, 0}, {0, 0}, {1000000123, 500}},
    };
    for (const auto& c : cases) {
        const Interval interval(c.length);
        timespec t = c.time;
        interval.truncTime(t);
        EXPECT_EQ(t, c.trunc) << c.what << " trunc gives " << t;
        // The methods change their argument in place, so each one starts again from the row's
        // time.
        t = c.time;
        interval.calcNextTime(t);
        EXPECT_EQ(t, c.next) << c.what << " next gives " << t;
        t = c.time;
        interval.calcNextTimeNoTrunc(t);
        EXPECT_EQ(t, c.noTrunc) << c.what << " noTrunc gives " << t;
    }
}

TEST(TimeUtils, StreamFormAndShortSleep)
{
    std::ostringstream out;
    out << timespec{5, 7};
    EXPECT_EQ(out.str(), "5s, 7ns");
    EXPECT_TRUE(TimeUtils::nsSleep(0));
    EXPECT_TRUE(TimeUtils::nsSleep(1000));
    EXPECT_FALSE(timespec({1, 2}) == timespec({1, 3}));
    const timespec start = TimeUtils::getStartTime();
    EXPECT_GT(start.tv_sec, 0);
    // Whole seconds are compared, so a start within the current second passes as equal.
    EXPECT_LE(start.tv_sec, TimeUtils::getTime().tv_sec);
}
