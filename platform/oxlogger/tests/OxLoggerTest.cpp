#include "DataStatisticBase.h"
#include "LoggerPerformanceCounter.h"
#include "StatisticAggregator.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(DataStatisticBase, WordsFollowTheFieldOrderLittleEndian)
{
    DataStatisticBase<long> d;
    d.timeLast = LoggerTimespec(1700000000, 5);
    d.timeFirst = LoggerTimespec(1699990000, 7);
    d.qualityFlags = 0x00010002u;
    d.countInside = 11;
    d.countMissing = -3;
    d.countOutside = 13;

    const std::uint32_t expected[8] = {1700000000u, 5u, 1699990000u, 7u, 0x00010002u, 11u, 0xFFFFFFFDu, 13u};
    unsigned char bytes[32];
    std::memcpy(bytes, &d, sizeof(bytes));
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(d.word(i), expected[i]) << "word " << i;
        const std::uint32_t le = std::uint32_t(bytes[4 * i]) | std::uint32_t(bytes[4 * i + 1]) << 8 |
                                 std::uint32_t(bytes[4 * i + 2]) << 16 | std::uint32_t(bytes[4 * i + 3]) << 24;
        EXPECT_EQ(le, expected[i]) << "byte image of word " << i;
    }

    d.setWord(6, 42);
    EXPECT_EQ(d.countMissing, 42);
    EXPECT_EQ(d.countInside, 11);
}

TEST(DataStatisticBase, WordIndexOutOfRangeStops)
{
    DataStatisticBase<long> d;
    EXPECT_DEATH(d.word(8), "index < WordCount");
    EXPECT_DEATH(d.setWord(-1, 0), "index < WordCount");
}

TEST(StatisticAggregator, ClearDataAbsoluteZeroesEveryWord)
{
    DataStatisticBase<long> d;
    for (int i = 0; i < 8; ++i) {
        d.setWord(i, 0xA5A50000u + static_cast<std::uint32_t>(i));
    }
    StatisticAggregator::clearDataAbsolute(d);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(d.word(i), 0u) << "word " << i;
    }
}

TEST(LoggerPerformanceCounter, CountsCompletedMeasurementsOnly)
{
    LoggerPerformanceCounter counter;
    counter.stopTimer(); // nothing running
    EXPECT_EQ(counter.getCount(), 0u);
    EXPECT_EQ(counter.getDuration(), 0.0f);

    for (int i = 0; i < 3; ++i) {
        counter.startTimer();
        counter.stopTimer();
    }
    counter.stopTimer(); // a second stop adds nothing
    EXPECT_EQ(counter.getCount(), 3u);
    EXPECT_GE(counter.getDuration(), 0.0f);
    EXPECT_GE(counter.getMaxDuration(), counter.getDuration());

    counter.reset();
    EXPECT_EQ(counter.getCount(), 0u);
    EXPECT_EQ(counter.getMaxDuration(), 0.0f);
}
