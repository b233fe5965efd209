/*
 * Checks the sample counts, times and scale that PeriodValues works out from a system frequency
 * and a sampling ratio. Accepted ratios are compared field by field with a table; refused ones
 * must raise one error and leave a usable ratio in place. A refused ratio does not stop the new
 * frequency from being taken over, so the counts are checked after failures too.
 */
#include "PeriodValues.h"

#include "ErrorManagement.h"

#include <gtest/gtest.h>

namespace {

struct Expected
{
    EnumSysFreq f;
    int a, b;
    // At 1/1 a period has 18000 / f samples, which are then scaled by a / b: 60 Hz at 2/1 gives
    // 300 * 2 = 600, with a quarter of 150 and a twelfth of 50.
    std::uint32_t frequency, perPeriod, quarterByRate, twelfth, quarter, third, half;
    // Whole nanoseconds, cut off and not rounded: 1e9 / (4 * 60) = 4166666.67 is expected as
    // 4166666. The ratio has no part in it.
    long quarterNs;
    // In the rows, window is periods * perPeriod and share is reduced / (2 * periods): 12 * 600 =
    // 7200 and 3600 / 24 = 150.
    std::uint32_t periods, window, reduced, share;
    float scale;
};

void check(const PeriodValues& v, const Expected& e)
{
    SCOPED_TRACE(testing::Message() << "f " << e.f << " ratio " << e.a << "/" << e.b);
    EXPECT_EQ(v.mFrequency, e.frequency);
    EXPECT_EQ(v.mSamplesPerPeriod, e.perPeriod);
    EXPECT_EQ(v.mQuarterPeriodSamplesByRate, e.quarterByRate);
    EXPECT_EQ(v.mTwelfthPeriod, e.twelfth);
    EXPECT_EQ(v.mQuarterPeriod, e.quarter);
    EXPECT_EQ(v.mThirdPeriod, e.third);
    EXPECT_EQ(v.mHalfPeriod, e.half);
    EXPECT_EQ(v.mQuarterPeriodTime.tv_sec, 0);
    EXPECT_EQ(v.mQuarterPeriodTime.tv_nsec, e.quarterNs);
    EXPECT_EQ(v.mPeriodsPerWindow, e.periods);
    EXPECT_EQ(v.mWindowSamples, e.window);
    EXPECT_EQ(v.mReducedWindowSamples, e.reduced);
    EXPECT_EQ(v.mReducedWindowShare, e.share);
    EXPECT_FLOAT_EQ(v.mPeriodScale, e.scale);
}

TEST(PeriodValues, CountsOfFrequencyAndRatio)
{
    const Expected cases[] = {
        {SysFreq50Hz, 1, 1, 50, 360, 90, 30, 90, 120, 180, 5000000, 10, 3600, 1800, 90, 1.0f},
        {SysFreq60Hz, 1, 1, 60, 300, 75, 25, 75, 100, 150, 4166666, 12, 3600, 1800, 75, 0.8333333f},
        {SysFreq50Hz, 0, 0, 50, 360, 90, 30, 90, 120, 180, 5000000, 10, 3600, 1800, 90, 1.0f},
        // Half the rate: the window fits the transform without halving; the
        // block still lasts a quarter period.
        {SysFreq50Hz, 1, 2, 50, 180, 45, 15, 45, 60, 90, 5000000, 10, 1800, 1800, 90, 0.5f},
        {SysFreq60Hz, 2, 1, 60, 600, 150, 50, 150, 200, 300, 4166666, 12, 7200, 3600, 150, 1.6666666f},
        {SysFreq50Hz, 40, 1, 50, 14400, 3600, 1200, 3600, 4800, 7200, 5000000, 10, 144000, 72000, 3600, 40.0f},
    };
    for (const Expected& e : cases) {
        PeriodValues v;
        EXPECT_TRUE(v.setSystemFrequency(e.f, e.a, e.b));
        EXPECT_EQ(v.mNumerator, e.a == 0 ? 1 : e.a);
        EXPECT_EQ(v.mDenominator, e.b == 0 ? 1 : e.b);
        check(v, e);
    }
    // A default object must already hold the counts of 50 Hz at 1/1.
    check(PeriodValues(), cases[0]);
}

TEST(PeriodValues, RefusesRatiosTheSamplingCannotRun)
{
    struct Case
    {
        EnumSysFreq f;
        int a, b;
    } refused[] = {
        {SysFreq50Hz, 1, 15},  // decimation rate beyond 14
        {SysFreq50Hz, 41, 1},  // quarter period of 3690 samples
        {SysFreq60Hz, 49, 1},  // 3675
        {SysFreq50Hz, -1, 1},
        {SysFreq60Hz, 1, -2},
    };
    for (const Case& c : refused) {
        PeriodValues v;
        ASSERT_TRUE(v.setSystemFrequency(SysFreq50Hz, 2, 1));
        const int errors = ErrorManagement::count();
        EXPECT_FALSE(v.setSystemFrequency(c.f, c.a, c.b)) << c.a << "/" << c.b;
        EXPECT_EQ(ErrorManagement::count(), errors + 1);
        EXPECT_NE(ErrorManagement::lastError().text.indexOf(QStringLiteral("refused")), -1);
        // The previous ratio stays, the frequency is taken.
        EXPECT_EQ(v.mNumerator, 2);
        EXPECT_EQ(v.mDenominator, 1);
        EXPECT_EQ(v.mFrequency, c.f == SysFreq60Hz ? 60u : 50u);
        // The kept 2/1 is worked out anew for the frequency just taken: 360 * 2 = 720 at 50 Hz,
        // 300 * 2 = 600 at 60 Hz.
        EXPECT_EQ(v.mSamplesPerPeriod, c.f == SysFreq60Hz ? 600u : 720u);
        EXPECT_LE(v.mQuarterPeriodSamplesByRate, PeriodValues::kMaxQuarterPeriodSamples);
    }
    // The limit applies to samples, so it depends on the frequency: 48/1 gives a quarter period of
    // 75 * 48 = 3600 at 60 Hz, but 90 * 48 = 4320 at 50 Hz.
    EXPECT_TRUE(PeriodValues::isRatioAccepted(SysFreq60Hz, 48, 1));
    EXPECT_FALSE(PeriodValues::isRatioAccepted(SysFreq50Hz, 48, 1));

    // A ratio accepted at 60 Hz that does not suit 50 Hz falls back to 1/1.
    PeriodValues v;
    ASSERT_TRUE(v.setSystemFrequency(SysFreq60Hz, 45, 1));
    // Here the previous ratio is 45/1 itself, and 90 * 45 = 4050 samples per quarter period are
    // too many at 50 Hz, so it cannot be kept.
    EXPECT_FALSE(v.setSystemFrequency(SysFreq50Hz, 45, 1));
    EXPECT_EQ(v.mNumerator, 1);
    EXPECT_EQ(v.mSamplesPerPeriod, 360u);
}

TEST(PeriodValues, UnknownFrequencyKeepsTheCounts)
{
    PeriodValues v;
    ASSERT_TRUE(v.setSystemFrequency(SysFreq60Hz, 1, 1));
    EXPECT_FALSE(v.setSystemFrequency(static_cast<EnumSysFreq>(2), 1, 1));
    EXPECT_EQ(v.mFrequency, 60u);
    EXPECT_EQ(v.mSamplesPerPeriod, 300u);
    EXPECT_EQ(v.mWindowSamples, 3600u);
}

} // namespace
