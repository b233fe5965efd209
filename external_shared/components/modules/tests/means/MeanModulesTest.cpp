// The mean, minimum and maximum module driven through its slots: the mean
// kinds, the interval rules (clock grid, sample count, synchronisation
// input, ten-minute tick), restarts, the trend, and the guarded cases (an
// invalid record, a configuration without an interval, a source index
// beyond the record).

#include "MeanTestSupport.h"

#include "ChannelMeanMinMax.h"
#include "DroppedDeliveries.h"

#include <cmath>

using namespace meanstest;

namespace {

class MeanMinMaxTest : public MeanModuleTest
{
protected:
    void SetUp() override
    {
        MeanModuleTest::SetUp();
        configure("mean.u", {{".modulExistence", 1}, {".interval", 10}, {".meanType", 0}, {".numSamples", 0u},
                             {".synchSource", 0}, {".trendInterval", 1000u}, {".trendDamping", 0.5}});
    }
    void start()
    {
        clear();
        channel = make<ChannelMeanMinMax>("mean", "u");
        collect(channel.get(), &ChannelMeanMinMax::signalOut, out);
        collect(channel.get(), &ChannelMeanMinMax::signalOut_trend, trend);
        collect(channel.get(), &ChannelMeanMinMax::signalInterval_count, counter);
    }
    void send(long seconds, float v, Quality q = QualityFlags::Ok, long ns = 0)
    {
        channel->slotSource(record(seconds, {v}, q, ns));
    }
    void sync(long seconds) { channel->slotSynchinput(Etq::create(0, seconds, 0, QualityFlags::Ok)); }
    void announce() { channel->setGlobalConfigChangedFlag(); }
    void clear()
    {
        out.clear();
        trend.clear();
        counter.clear();
    }

    std::unique_ptr<ChannelMeanMinMax> channel;
    Collected out, trend, counter;
};

struct KindCase
{
    int meanType;
    float a, b;
    double expected;
};

} // namespace

TEST_F(MeanMinMaxTest, EveryMeanKindOverOneInterval)
{
    // Expected means worked out by hand from the kinds' definitions.
    const KindCase cases[] = {
        {2, 3, 4, 3.5355339},   {5, 0, 20, 10.453610}, {3, 1, 2, 1.6509636}, {4, 90, 80, 84.188612},
        {6, -3, 4, 3.5},        {7, -3, 4, 3.5355339}, {9, 3, 4, 3.5},       {-1, 3, 4, 3.5},
        {0, 3, 4, 3.5},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "meanType " << c.meanType);
        configure("mean.u", {{".meanType", c.meanType}, {".numSamples", 2u}});
        start();
        send(T0, c.a); // the restart: not summed
        send(T0 + 1, c.a);
        send(T0 + 2, c.b);
        ASSERT_EQ(out.size(), 2u);
        const VtqPointer& r = out.last();
        EXPECT_NEAR(r->getValue(0), c.expected, 1e-5);
        EXPECT_EQ(r->getValue(1), std::min(c.a, c.b));
        EXPECT_EQ(r->getValue(2), std::max(c.a, c.b));
        EXPECT_EQ(r->getTimestamp().tv_sec, T0 + 2) << "sample mode: the closing value's time";
    }
}

TEST_F(MeanMinMaxTest, TheFirstRecordRestartsWithZerosAndModuleReset)
{
    start();
    send(T0 + 3, 7.0f);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(trend.size(), 1u);
    EXPECT_EQ(out.at(0)->getValue(0), 0.0f);
    EXPECT_EQ(out.at(0)->getValue(1), 0.0f);
    EXPECT_EQ(out.at(0)->getValue(2), 0.0f);
    EXPECT_EQ(out.at(0)->getTimestamp().tv_sec, T0 + 3);
    EXPECT_EQ(out.at(0)->getQualityFlags(), QualityFlags::ModuleReset);
    EXPECT_EQ(trend.at(0)->getValue(0), 0.0f);
    EXPECT_EQ(trend.at(0)->getTimestamp().tv_sec, 0);
    EXPECT_EQ(trend.at(0)->getTimestamp().tv_nsec, 0);
}

TEST_F(MeanMinMaxTest, AClockIntervalHoldsTheValuesAfterItsStartUpToItsEnd)
{
    start();
    send(T0 - 5, 100.0f); // restart
    for (long s = -4; s <= 0; ++s) {
        send(T0 + s, 5.0f); // the first, incomplete interval ends at T0
    }
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.last()->getTimestamp().tv_sec, T0);
    EXPECT_NE(out.last()->getQualityFlags() & QualityFlags::ModuleInterval_Incomplete, 0u);
    for (long s = 1; s <= 10; ++s) {
        send(T0 + s, static_cast<float>(s));
        EXPECT_EQ(out.size(), s < 10 ? 2u : 3u) << s;
    }
    const VtqPointer& r = out.last();
    EXPECT_EQ(r->getTimestamp().tv_sec, T0 + 10);
    EXPECT_EQ(r->getTimestamp().tv_nsec, 0);
    EXPECT_FLOAT_EQ(r->getValue(0), 5.5f) << "1 to 10, not the 5 of T0";
    EXPECT_EQ(r->getValue(1), 1.0f);
    EXPECT_EQ(r->getValue(2), 10.0f);
    EXPECT_EQ(r->getQualityFlags(), QualityFlags::Ok);
    // The closing value emits the trend with the closed mean.
    EXPECT_FLOAT_EQ(trend.last()->getValue(0), 5.5f);
}

// A start whose second summed value comes just after a boundary: the first
// input stands for the span before it, so the first interval already ended
// at that boundary; its record carries that end, not the end of the
// interval after it (which then came twice, and the logger stored two rows
// for one interval). Records every 0.2 s at several offsets to the grid.
TEST_F(MeanMinMaxTest, TheFirstIntervalAfterAStartCarriesItsOwnEnd)
{
    for (long offsetMs : {0L, 46L, 100L, 150L, 199L}) {
        SCOPED_TRACE(testing::Message() << "offset " << offsetMs << " ms");
        start();
        // The restart just before a boundary of the 10-second grid, the
        // first summed value on it or just after it, so that the span it
        // stands for reaches back across the boundary.
        const long long first = T0 * 1000LL - 200 + offsetMs;
        for (int n = 0; n < 120; ++n) {
            const long long ms = first + 200LL * n;
            send(static_cast<long>(ms / 1000), 230.0f, QualityFlags::Ok, static_cast<long>(ms % 1000) * 1000000L);
        }
        ASSERT_GE(out.size(), 3u);
        for (std::size_t i = 2; i < out.size(); ++i) {
            const timespec a = out.at(i - 1)->getTimestamp();
            const timespec b = out.at(i)->getTimestamp();
            EXPECT_TRUE(a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec))
                << "record " << i << " at " << b.tv_sec << "." << b.tv_nsec << " after " << a.tv_sec << "."
                << a.tv_nsec;
            EXPECT_EQ(b.tv_sec % 10, 0) << "on the grid";
        }
        // The first interval ends at the boundary the start straddled.
        EXPECT_EQ(out.at(1)->getTimestamp().tv_sec, T0);
        EXPECT_NE(out.at(1)->getQualityFlags() & QualityFlags::ModuleInterval_Incomplete, 0u);
    }
}

// Deliveries to the channel's thread were dropped (the thread was too far
// behind): the interval that misses them is flagged incomplete, the one
// after it is whole again; the producer's record itself stays as it was.
TEST_F(MeanMinMaxTest, AnIntervalThatMissesDroppedDeliveriesIsFlaggedIncomplete)
{
    start();
    send(T0 - 5, 100.0f); // restart; the first, incomplete interval ends at T0
    for (long s = -4; s <= 10; ++s) {
        send(T0 + s, 5.0f);
    }
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out.last()->getQualityFlags(), QualityFlags::Ok);
    send(T0 + 11, 6.0f);
    send(T0 + 12, 6.0f);
    // T0 + 13 .. T0 + 17 were queued and dropped.
    droppeddeliveries::announce(channel.get());
    const VtqPointer after = record(T0 + 18, {6.0f});
    channel->slotSource(after);
    EXPECT_EQ(after->getQualityFlags(), QualityFlags::Ok) << "a producer's record is never changed";
    send(T0 + 19, 6.0f);
    send(T0 + 20, 6.0f);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out.last()->getTimestamp().tv_sec, T0 + 20);
    EXPECT_NE(out.last()->getQualityFlags() & QualityFlags::ModuleInterval_Incomplete, 0u);
    EXPECT_FLOAT_EQ(out.last()->getValue(0), 6.0f);
    for (long s = 21; s <= 30; ++s) {
        send(T0 + s, 7.0f);
    }
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out.last()->getQualityFlags(), QualityFlags::Ok);
}

TEST_F(MeanMinMaxTest, SampleModeClosesWithEveryFifthSummedValue)
{
    configure("mean.u", {{".numSamples", 5u}});
    start();
    send(T0, 1000.0f); // restart, not summed
    std::vector<long> closedAt;
    for (int k = 1; k <= 15; ++k) {
        const std::size_t before = out.size();
        send(T0 + k, static_cast<float>(k), QualityFlags::Ok, 250000000);
        if (out.size() > before) {
            closedAt.push_back(k);
            EXPECT_EQ(out.last()->getTimestamp().tv_sec, T0 + k);
            EXPECT_EQ(out.last()->getTimestamp().tv_nsec, 250000000);
        }
    }
    EXPECT_EQ(closedAt, (std::vector<long> {5, 10, 15}));
    EXPECT_FLOAT_EQ(out.at(1)->getValue(0), 3.0f);  // 1..5
    EXPECT_FLOAT_EQ(out.at(2)->getValue(0), 8.0f);  // 6..10
    EXPECT_FLOAT_EQ(out.at(3)->getValue(0), 13.0f); // 11..15
}

TEST_F(MeanMinMaxTest, AClockChangeRestartsOnceInAHundredRecords)
{
    configure("mean.u", {{".interval", 3600}});
    start();
    send(T0, 1.0f); // restart
    std::vector<int> restarts;
    for (int k = 1; k <= 150; ++k) {
        const std::size_t before = out.size();
        send(T0 + k, 1.0f, QualityFlags::ClockChanged);
        if (out.size() > before) {
            restarts.push_back(k);
            EXPECT_NE(out.last()->getQualityFlags() & QualityFlags::ModuleReset, 0u);
        }
    }
    EXPECT_EQ(restarts, (std::vector<int> {1, 101}));
}

TEST_F(MeanMinMaxTest, WithTheSynchronisationInputOnlyItsRecordsEmit)
{
    configure("mean.u", {{".synchSource", 1}});
    start();
    send(T0, 0.0f);
    clear();
    for (long s = 1; s <= 25; ++s) {
        send(T0 + s, static_cast<float>(s));
    }
    EXPECT_EQ(out.size(), 0u) << "the source never closes an interval";
    sync(T0 + 26);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FLOAT_EQ(out.at(0)->getValue(0), 13.0f); // 1..25
    EXPECT_EQ(out.at(0)->getTimestamp().tv_sec, T0 + 26 + 10) << "the end of the interval the sync began";
    EXPECT_FALSE(trend.records.empty());
    EXPECT_FLOAT_EQ(trend.last()->getValue(0), 13.0f);
    // The next interval holds only what came after the sync.
    send(T0 + 27, 2.0f);
    send(T0 + 28, 4.0f);
    sync(T0 + 29);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FLOAT_EQ(out.at(1)->getValue(0), 3.0f);
}

TEST_F(MeanMinMaxTest, TheCounterFollowsEveryMeanWhenAlwaysSent)
{
    configure("mean.u", {{".alwaysSndInvCntr", true}, {".numSamples", 3u}});
    start();
    for (int k = 0; k <= 9; ++k) {
        send(T0 + k, 1.0f);
    }
    ASSERT_EQ(out.size(), 4u); // the restart and three intervals
    ASSERT_EQ(counter.size(), out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(counter.at(i)->getTimestamp().tv_sec, out.at(i)->getTimestamp().tv_sec) << i;
    }
}

TEST_F(MeanMinMaxTest, ATenMinuteIntervalIsNeverRealigned)
{
    configure("mean.u", {{".interval", 600}, {".synchSource", 2}});
    start();
    send(T0 - 2, 1.0f);
    for (long s = -1; s <= 1300; ++s) {
        // A tick in the middle of the intervals.
        const Quality q = (s % 600) == 300 ? QualityFlags::_10MinTick : QualityFlags::Ok;
        send(T0 + s, 1.0f, q);
    }
    ASSERT_EQ(out.size(), 4u); // the restart, T0, T0 + 600, T0 + 1200
    for (std::size_t i = 1; i < out.size(); ++i) {
        EXPECT_EQ(out.at(i)->getTimestamp().tv_sec, T0 + 600 * static_cast<long>(i - 1)) << i;
        EXPECT_EQ(out.at(i)->getQualityFlags() & QualityFlags::_10MinTick, 0u) << i;
    }
    EXPECT_EQ(counter.size(), 0u) << "no tick is reported";
}

TEST_F(MeanMinMaxTest, ATickRealignsAShorterInterval)
{
    configure("mean.u", {{".interval", 60}, {".synchSource", 2}});
    start();
    send(T0, 1.0f);
    for (long s = 1; s <= 95; ++s) {
        send(T0 + s, 1.0f, s == 90 ? QualityFlags::_10MinTick : QualityFlags::Ok);
    }
    ASSERT_EQ(counter.size(), 1u) << "the tick is reported on the counter";
    EXPECT_EQ(counter.at(0)->getTimestamp().tv_sec, T0 + 90);
}

TEST_F(MeanMinMaxTest, TheTrendFollowsItsFormula)
{
    start();
    send(T0 - 5, 0.0f); // restart
    send(T0 + 1, 2.0f); // state 0: previous trend = 2
    trend.clear();
    send(T0 + 2, 4.0f);
    ASSERT_EQ(trend.size(), 1u);
    // The second value moves the start back to T0: E = 2 s, L = 10 s, n = 2,
    // N = int(0.5 + n L / E) - 1, m the running mean, T' = 2, d = 0.5.
    const double n = 2, L = 10, E = 2, m = 3, v = 4, prev = 2, d = 0.5;
    const double N = static_cast<int>(0.5 + n * L / E) - 1;
    const double expected = (n - 1) / N * m + (N - n + 1) / N * ((1 - d) * v + d * (2 * prev + m) / 3);
    EXPECT_NEAR(trend.at(0)->getValue(0), expected, 1e-5);
}

// ---- the guarded cases ----

TEST_F(MeanMinMaxTest, AnInvalidRecordKeepsTheKindAndTheEnableFlag)
{
    configure("mean.u", {{".meanType", 2}, {".numSamples", 2u}});
    start();
    send(T0, 3.0f);
    const int before = errors();
    send(T0 + 1, 3.0f, QualityFlags::PrusTimeout);
    EXPECT_EQ(errors(), before + 1);
    out.clear();
    send(T0 + 2, 3.0f);
    send(T0 + 3, 4.0f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out.at(0)->getValue(0), 3.5355339, 1e-5) << "still quadratic";

    // A disabled module stays disabled.
    configure("mean.u", {{".modulExistence", 0}});
    announce();
    send(T0 + 4, 1.0f);
    send(T0 + 5, 1.0f, QualityFlags::PrusTimeout);
    clear();
    for (long s = 6; s < 20; ++s) {
        send(T0 + s, 1.0f);
    }
    EXPECT_EQ(out.size() + trend.size() + counter.size(), 0u);

    // ... until a configuration enables it.
    configure("mean.u", {{".modulExistence", 1}});
    announce();
    send(T0 + 20, 1.0f);
    EXPECT_EQ(out.size(), 1u) << "the restart of the new configuration";
}

TEST_F(MeanMinMaxTest, NoIntervalAndNoCountIsReportedOncePerConfiguration)
{
    configure("mean.u", {{".interval", 0}, {".numSamples", 0u}});
    oxtest::LogCapture log;
    const int before = errors();
    start();
    for (long s = 0; s < 30; ++s) {
        send(T0 + s, 1.0f);
    }
    sync(T0 + 30);
    EXPECT_EQ(errors(), before + 1);
    EXPECT_EQ(log.count("u: Intervall ist 0s"), 1) << log.dump();
    EXPECT_EQ(out.size() + trend.size() + counter.size(), 0u);

    configure("mean.u", {{".trendDamping", 0.25}});
    announce();
    send(T0 + 31, 1.0f);
    send(T0 + 32, 1.0f);
    EXPECT_EQ(errors(), before + 2) << "once more for the next configuration";

    configure("mean.u", {{".numSamples", 2u}});
    announce();
    send(T0 + 33, 1.0f);
    send(T0 + 34, 1.0f);
    send(T0 + 35, 1.0f);
    EXPECT_EQ(out.size(), 2u) << "a count alone is a usable interval";
    EXPECT_EQ(errors(), before + 2);
}

TEST_F(MeanMinMaxTest, ARecordWithoutTheIndexedValueIsDroppedAndReportedOnce)
{
    start();
    channel->mSource.mValueIndex = 2;
    oxtest::LogCapture log;
    const int before = errors();
    send(T0, 1.0f);
    send(T0 + 1, 2.0f);
    channel->slotSource(record(T0 + 2, {1.0f, 2.0f}));
    EXPECT_EQ(out.size() + trend.size(), 0u);
    EXPECT_EQ(errors(), before + 1) << log.dump();
    channel->slotSource(record(T0 + 3, {1.0f, 2.0f, 7.0f}));
    ASSERT_EQ(out.size(), 1u) << "a record with the value restarts the mean";
}
