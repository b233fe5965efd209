/*
 * Checks small building blocks of the logger in memory, with no database open: the word view of a
 * statistics record, the clearing of such a record, the counting of time measurements and the
 * resizable result buffer. Each test builds its own objects, so they can run in any order. The
 * word tests matter most for changes to the record, as they fix both the order of its fields and
 * its bytes in memory.
 */
#include "DataStatisticBase.h"
#include "LoggerPerformanceCounter.h"
#include "StatisticAggregator.h"
#include "LoggerTemplate.h"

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
        // Puts the word together from its bytes by shifting, so the result does not depend on the
        // byte order of the machine and a different layout in memory shows up.
        const std::uint32_t le = std::uint32_t(bytes[4 * i]) | std::uint32_t(bytes[4 * i + 1]) << 8 |
                                 std::uint32_t(bytes[4 * i + 2]) << 16 | std::uint32_t(bytes[4 * i + 3]) << 24;
        EXPECT_EQ(le, expected[i]) << "byte image of word " << i;
    }

    d.setWord(6, 42);
    // Writing word 6 must reach the signed field behind it and leave its neighbour, word 5, alone.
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
        // Gives every word its own nonzero pattern, so a word the clearing misses is noticed and
        // named.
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
    // A stop without a start must neither count nor add time, and the same holds for the extra
    // stop after the loop.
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

namespace {
struct Pair
{
    std::int32_t a;
    std::int32_t b;
};
} // namespace

TEST(LoggerResult, ResizingKeepsTheFirstRecordsAndCopyingTakesEverything)
{
    LoggerResult<Pair, void*> holder;
    EXPECT_EQ(holder.getSize(), 0);
    EXPECT_EQ(holder.getData(), nullptr);
    holder.setSize(3);
    ASSERT_EQ(holder.getSize(), 3);
    for (int i = 0; i < 3; ++i) {
        holder.getData()[i] = Pair {i, 10 * i};
    }
    holder.mPointers.push_back(&holder);

    holder.setSize(2);
    ASSERT_EQ(holder.getSize(), 2);
    EXPECT_EQ(holder.getData()[1].b, 10);
    // Growing again from 2 to 5 keeps records 0 and 1. The contents of the three new ones are not
    // checked, so nothing should be relied on there.
    holder.setSize(5);
    ASSERT_EQ(holder.getSize(), 5);
    EXPECT_EQ(holder.getData()[0].a, 0);
    EXPECT_EQ(holder.getData()[1].b, 10);

    LoggerResult<Pair, void*> copy;
    copy.copyData(holder);
    ASSERT_EQ(copy.getSize(), 5);
    // The copy must have a buffer of its own, or resizing one result would affect the other.
    EXPECT_NE(copy.getData(), holder.getData());
    EXPECT_EQ(copy.getData()[1].a, 1);
    EXPECT_EQ(copy.mPointers.size(), 1u);

    // Zero and a negative size both empty the result, leaving size 0 and a null data pointer.
    for (int n : {0, -4}) {
        copy.setSize(n);
        EXPECT_EQ(copy.getSize(), 0);
        EXPECT_EQ(copy.getData(), nullptr);
    }
}
