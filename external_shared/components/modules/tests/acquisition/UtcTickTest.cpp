// Marking the ten-minute boundaries in the sample stream.

#include "UtcTick.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// count records every 55.6 us from (s, ns).
std::vector<struct_pru_sample> block(std::int32_t s, std::int32_t ns, unsigned count)
{
    std::vector<struct_pru_sample> b(count);
    for (unsigned i = 0; i < count; ++i) {
        const long long t = static_cast<long long>(s) * 1000000000LL + ns + static_cast<long long>(i) * 55600;
        b[i].seconds = static_cast<std::int32_t>(t / 1000000000LL);
        b[i].nanoseconds = static_cast<std::int32_t>(t % 1000000000LL);
    }
    return b;
}

bool mark(UtcTick& tick, std::vector<struct_pru_sample>& b, unsigned& index)
{
    UtcTick::sampleBufferInfo info;
    UtcTick::getSampleBufferInfo(b.data(), static_cast<unsigned>(b.size()), info);
    return tick.markTick(b.data(), info, static_cast<unsigned>(b.size()), index);
}

unsigned countMarked(const std::vector<struct_pru_sample>& b)
{
    unsigned n = 0;
    for (const auto& r : b) {
        n += (r.quality & QualityFlags::_10MinTick) != 0 ? 1 : 0;
    }
    return n;
}

TEST(UtcTick, MarksTheFirstRecordAfterAGridTimeBetweenTwoRecords)
{
    UtcTick tick(TimeStampBase<timespec>::TenMinutes, QualityFlags::_10MinTick, "adc");
    unsigned index = 0;
    // Aligns on the first block: nothing before 600.
    auto first = block(599, 0, 90);
    EXPECT_FALSE(mark(tick, first, index));
    EXPECT_EQ(tick.getNextTickTime().tv_sec, 600);
    // 600 s lies between records 39 and 40.
    const std::int32_t startNs = 1000000000 - 39 * 55600 - 20000;
    auto b = block(599, startNs, 90);
    ASSERT_TRUE(mark(tick, b, index));
    EXPECT_EQ(index, 40u);
    EXPECT_EQ(b[40].quality, QualityFlags::_10MinTick);
    EXPECT_EQ(countMarked(b), 1u);
    EXPECT_EQ(tick.getLastintervallTime().tv_sec, 600);
    EXPECT_EQ(tick.getNextTickTime().tv_sec, 1200);
    auto later = block(601, 0, 90);
    EXPECT_FALSE(mark(tick, later, index));
}

// A record exactly on the grid time is the first of the new interval and
// carries the mark, wherever it lies in its block; the block before it
// marks nothing.
TEST(UtcTick, ARecordOnTheGridTimeIsTheMarkedOne)
{
    struct Case
    {
        const char* name;
        unsigned int onGrid; // index of the record at 600.000000000
    };
    for (const Case c : {Case{"first record", 0}, Case{"inside", 37}, Case{"last record", 89}}) {
        SCOPED_TRACE(c.name);
        UtcTick tick(TimeStampBase<timespec>::TenMinutes, QualityFlags::_10MinTick, "adc");
        unsigned index = 99;
        auto before = block(599, 0, 90);
        EXPECT_FALSE(mark(tick, before, index));
        // Records every 55.6 us, record onGrid at 600 s exactly; the one
        // before it lies before 600 s.
        auto b = block(599, static_cast<std::int32_t>(1000000000 - c.onGrid * 55600), 90);
        ASSERT_EQ(b[c.onGrid].seconds, 600);
        ASSERT_EQ(b[c.onGrid].nanoseconds, 0);
        if (c.onGrid == 0) {
            // The block before ends just before the grid time.
            auto end = block(599, 1000000000 - 90 * 55600, 90);
            EXPECT_FALSE(mark(tick, end, index));
            EXPECT_EQ(countMarked(end), 0u);
        }
        ASSERT_TRUE(mark(tick, b, index));
        EXPECT_EQ(index, c.onGrid);
        EXPECT_EQ(b[c.onGrid].quality, QualityFlags::_10MinTick);
        EXPECT_EQ(countMarked(b), 1u);
        EXPECT_EQ(tick.getLastintervallTime().tv_sec, 600);
        EXPECT_EQ(tick.getNextTickTime().tv_sec, 1200);
    }
}

// The first block aligns the grid: its first record on the grid time is
// marked at once.
TEST(UtcTick, AFirstBlockThatBeginsOnTheGridTimeMarksItsFirstRecord)
{
    UtcTick tick(TimeStampBase<timespec>::TenMinutes, QualityFlags::_10MinTick, "adc");
    unsigned index = 99;
    auto b = block(1200, 0, 90);
    ASSERT_TRUE(mark(tick, b, index));
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(countMarked(b), 1u);
    EXPECT_EQ(tick.getNextTickTime().tv_sec, 1800);
}

// The flag is a bit: a clock change that comes with other flags (a voltage
// event marks every sample while it lasts, a reset marks the first ones)
// realigns the grid as a plain one does.
TEST(UtcTick, AClockChangeRealignsTheGridWhateverFlagsComeWithIt)
{
    const struct
    {
        const char* what;
        Quality quality;
        bool changed;
    } cases[] = {
        {"plain", QualityFlags::ClockChanged, true},
        {"with an over-range", QualityFlags::ClockChanged | QualityFlags::AdcOor, true},
        {"during a dip", QualityFlags::ClockChanged | QualityFlags::VoltageDip, true},
        {"after a reset", QualityFlags::ClockChanged | QualityFlags::ModuleReset, true},
        {"a dip alone", QualityFlags::VoltageDip, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UtcTick tick(TimeStampBase<timespec>::TenMinutes, QualityFlags::_10MinTick, "adc");
        unsigned index = 0;
        auto b = block(1190, 0, 90);
        EXPECT_FALSE(mark(tick, b, index));
        EXPECT_EQ(tick.getNextTickTime().tv_sec, 1200);

        // The clock went back: the grid follows the changed record's time.
        auto back = block(300, 0, 90);
        back[10].quality = c.quality;
        UtcTick::sampleBufferInfo info;
        UtcTick::getSampleBufferInfo(back.data(), 90, info);
        EXPECT_EQ(info.clockChanged, c.changed);
        if (c.changed) {
            EXPECT_EQ(info.blockTime.tv_sec, back[10].seconds);
            EXPECT_EQ(info.blockTime.tv_nsec, back[10].nanoseconds);
        }
        EXPECT_FALSE(tick.markTick(back.data(), info, 90, index));
        EXPECT_EQ(tick.getNextTickTime().tv_sec, c.changed ? 600 : 1200);
    }
}

TEST(ExternalTrigger, NeverReportsATrigger)
{
    ExternalTrigger trigger;
    auto b = block(10, 0, 90);
    timespec t {7, 7};
    EXPECT_FALSE(trigger.ExternalTriggerTime(t, b.data(), 90));
    EXPECT_EQ(t.tv_sec, 7);
}

} // namespace
