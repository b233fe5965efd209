// The diagnostic event monitor on filled RMS and sample rings, and the
// system-load sampler on a private load file.

#include "EventEngineTestSupport.h"
#include "EventMonitor.h"
#include "EventTime.h"
#include "RmsLoggerNames.h"

#include <OxRoot.h>
#include <OxTestSupport.h>

#include <QFile>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using eventtest::FilledRing;
using eventtest::ts;
using logger::EventMonitor;
using logger::SampleReader;
using logger::SystemPerformance;

// Checks that the monitor notices when ring contents change between a trigger and its recording,
// and that the load sampler reads its file at the right intervals. A trigger call stacks the times
// found at its ring positions, and the later event call takes the oldest entry and compares it
// with the times now there. The monitors and counters are shared by the whole process, so the ring
// fixture clears the monitors around each test. The load tests rewrite a file under a private root
// while the sampler keeps using it.
TEST(EventMonitorTest, WhichTypesAreWatched)
{
    struct Case
    {
        EnumTriggerType type;
        bool watched;
    };
    const Case cases[] = {
        {0, false},  {1, true},   {2, true},   {4, true},   {5, true},   {6, false},  {7, false}, {8, true},
        {10, true},  {14, true},  {15, false}, {16, false}, {17, false}, {18, true},  {19, false}, {21, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EventMonitor::checkTriggerType(c.type), c.watched) << c.type;
    }
    // Instances exist for the types 0 to 21, watched or not: type 21 has one although the table
    // above marks it as unwatched.
    EXPECT_NE(EventMonitor::getInstance(0), nullptr);
    EXPECT_NE(EventMonitor::getInstance(21), nullptr);
    EXPECT_EQ(EventMonitor::getInstance(22), nullptr);
    EXPECT_EQ(EventMonitor::getInstance(-1), nullptr);
    // Unknown types are ignored by the static entries.
    EventMonitor::readTriggerTimes(40, 1, 1);
    // There is nothing to expect here; the test passes if both calls return despite a type that
    // has no instance.
    EventMonitor::readEventTimes(-3, 1, 1);
}

// The order of the setup matters: the rings have to exist under their names before
// createReadPointers() looks for them. The teardown runs before the members are destroyed, so the
// monitors are cleared while the rings are still there.
class EventMonitorRingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (unsigned j = 0; j < 11; ++j) {
            // Held by pointer because a ring can be neither copied nor moved, which a growing
            // vector would require.
            mRms.emplace_back(new FilledRing<DataXtq<float>>(RmsLoggerNames::getRmsRingbufferName(j, false)));
        }
        fill();
        ASSERT_TRUE(EventMonitor::createReadPointers());
    }

    void fill()
    {
        for (unsigned j = 0; j < 11; ++j) {
            for (int p = 0; p < 150; ++p) {
                // Seconds tell the position and nanoseconds the channel, so a time read from the
                // wrong slot or the wrong ring does not match.
                mRms[j]->at(p).mTime = ts(500 + p, static_cast<long>(j));
            }
        }
        for (int q = 0; q < SampleReader::RingSize; ++q) {
            // Neighbouring samples lie 100000 ns apart, which is also the largest shift the
            // monitor accepts in the sample test below.
            mQuality.at(q).mTime = logger::makeTime(700, static_cast<long long>(q) * 100000);
        }
        // Refilling changes the times that stacked triggers were taken from, so the entries and
        // flags of an earlier round are dropped as well.
        EventMonitor::clear();
    }
    void TearDown() override { EventMonitor::clear(); }

    std::vector<std::unique_ptr<FilledRing<DataXtq<float>>>> mRms;
    FilledRing<strEQT> mQuality {SampleReader::SampleQualityName, SampleReader::RingSize, SampleReader::RingReserve};
};

TEST_F(EventMonitorRingsTest, TimesCheckedOldestTriggerFirst)
{
    // The entries leave in the order they came. The second event reads 510 s at RMS position 10
    // and finds 520 s stacked from position 20; its samples are 100 positions or 10 ms apart, so
    // both flags fall.
    EventMonitor* dip = EventMonitor::getInstance(TriggerType::Dip);
    EventMonitor::readTriggerTimes(TriggerType::Dip, 10, 100);
    EventMonitor::readTriggerTimes(TriggerType::Dip, 20, 200);
    EXPECT_EQ(dip->getEventStackSize(), 2);

    EventMonitor::readEventTimes(TriggerType::Dip, 10, 100); // the first trigger: same times
    EXPECT_EQ(dip->getEventStackSize(), 1);
    EXPECT_TRUE(dip->isRmsConsistent());
    EXPECT_TRUE(dip->isSampleConsistent());
    // This answer covers all monitors together, while the two flags above it belong to the dip
    // alone.
    EXPECT_TRUE(EventMonitor::isDataOk());
    EXPECT_GE(dip->getDuration(), 0.0);

    EventMonitor::readEventTimes(TriggerType::Dip, 10, 100); // compared with the second
    EXPECT_EQ(dip->getEventStackSize(), 0);
    EXPECT_FALSE(dip->isRmsConsistent());
    EXPECT_FALSE(dip->isSampleConsistent());
    EXPECT_FALSE(EventMonitor::isDataOk());

    // With an empty stack nothing is compared: the flags stay.
    EventMonitor::readEventTimes(TriggerType::Dip, 20, 200);
    EXPECT_FALSE(dip->isRmsConsistent());

    EventMonitor::clear();
    EXPECT_TRUE(EventMonitor::isDataOk());
    EXPECT_EQ(dip->getDuration(), 0.0);
    EXPECT_FALSE(dip->getTimesString(2).isEmpty());
}

TEST_F(EventMonitorRingsTest, RingsOverwrittenBetweenTriggerAndRecording)
{
    struct Case
    {
        const char* what;
        int rmsChannel; // -1: none changed
        long sampleShiftNs;
        bool rmsOk;
        bool sampleOk;
    };
    // The RMS rows change one channel each, the last one included, to show that all eleven rings
    // are compared and not just the first. The sample rows sit on both sides of the limit: 100000
    // ns passes, 100001 ns does not, and a shift to an earlier time counts as well.
    const Case cases[] = {
        {"untouched", -1, 0, true, true},
        {"one RMS channel", 3, 0, false, true},
        {"the last RMS channel", 10, 0, false, true},
        {"samples within the tolerance", -1, 100000, true, true},
        {"samples beyond it", -1, 100001, true, false},
        {"samples earlier", -1, -200000, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row changes the rings, so they are restored first; otherwise the shifts would add
        // up from row to row.
        fill();
        EventMonitor* swell = EventMonitor::getInstance(TriggerType::Swell);
        EventMonitor::readTriggerTimes(TriggerType::Swell, 40, 1000);
        if (c.rmsChannel >= 0) {
            // A time far from the stacked 540 s acts like a writer that has come round the ring
            // and replaced the value.
            mRms[static_cast<std::size_t>(c.rmsChannel)]->at(40).mTime = ts(9000, 0);
        }
        // The time of the last sample before position 1000.
        mQuality.at(999).mTime = logger::addTime(mQuality.at(999).mTime, logger::makeTime(0, c.sampleShiftNs));
        // Uses the same positions as the trigger call, so only the changed contents can cause a
        // difference.
        EventMonitor::readEventTimes(TriggerType::Swell, 40, 1000);
        EXPECT_EQ(swell->isRmsConsistent(), c.rmsOk);
        EXPECT_EQ(swell->isSampleConsistent(), c.sampleOk);
        // The ring consistency follows the samples alone: it stays true in the rows where an RMS
        // channel was replaced.
        EXPECT_EQ(swell->getRingBufferConsistence(), c.sampleOk);
    }
}

// These kinds do have an instance, but the trigger call leaves its stack empty, so a later event
// would have nothing to compare.
TEST_F(EventMonitorRingsTest, FrequencyAndDigitalTriggersAreNotWatched)
{
    for (EnumTriggerType t : {TriggerType::Frequency, TriggerType::DigitalOn, TriggerType::DigitalOff}) {
        EventMonitor::readTriggerTimes(t, 1, 1);
        EXPECT_EQ(EventMonitor::getInstance(t)->getEventStackSize(), 0) << t;
    }
}

// The test does not reset the counters, so its fixed figures need them to be zero at the start. A
// count may go below zero, as channel 0 shows, and channel 11 is ignored when counting and reads
// as 0.
TEST(EventMonitorCountersTest, CountersPerChannel)
{
    EventMonitor::incSampleSignalCounter();
    EventMonitor::incSampleSignalCounter();
    EventMonitor::decSampleSignalCounter();
    EXPECT_EQ(EventMonitor::getSampleSignalCounter(), 1);
    EventMonitor::incRmsSignalCounter(10);
    EventMonitor::incRmsSignalCounter(10);
    EventMonitor::decRmsSignalCounter(0);
    EventMonitor::incRmsSignalCounter(11); // no such channel
    EXPECT_EQ(EventMonitor::getRmsSignalCounter(10), 2);
    EXPECT_EQ(EventMonitor::getRmsSignalCounter(0), -1);
    EXPECT_EQ(EventMonitor::getRmsSignalCounter(5), 0);
    EXPECT_EQ(EventMonitor::getRmsSignalCounter(11), 0);
}

class SystemPerformanceTest : public ::testing::Test
{
protected:
    void SetUp() override { writeLoad("0.52 0.58 0.59 1/234 5678\n"); }

    // Rewrites the same file, as the kernel's file changes under an open handle.
    void writeLoad(const QByteArray& content)
    {
        mRoot.makeDir(QStringLiteral("/proc"));
        QFile f(mRoot.path(QStringLiteral("/proc/loadavg")));
        // The file is closed when the function returns, so the content is written out before the
        // sampler reads again.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }

    oxtest::TestRoot mRoot;
};

// The return value tells whether a new reading took place. The time counts from the last reading
// and not from the last call; otherwise a caller asking every second would push the next one away
// forever. After 100 s, 104.999999999 s is still too early and 105 s is due.
TEST_F(SystemPerformanceTest, LoadsRefreshEveryFiveSecondsOfReading)
{
    SystemPerformance perf(oxPath(QStringLiteral("/proc/loadavg")));
    EXPECT_TRUE(perf.getIndicators(ts(100, 0)));
    EXPECT_FLOAT_EQ(perf.getLoad1min(), 0.52f);
    EXPECT_FLOAT_EQ(perf.getLoad5min(), 0.58f);
    EXPECT_FLOAT_EQ(perf.getLoad15min(), 0.59f);

    // The repeated blanks also show that the figures need not be separated by exactly one.
    writeLoad("1.5   2.5 3.5 2/240 6000\n");
    // Callers every second still get a reading once 5 s have passed since
    // the last one.
    for (long s = 101; s <= 104; ++s) {
        EXPECT_FALSE(perf.getIndicators(ts(s, 0))) << s;
        EXPECT_FLOAT_EQ(perf.getLoad1min(), 0.52f);
    }
    EXPECT_FALSE(perf.getIndicators(ts(104, 999999999)));
    EXPECT_TRUE(perf.getIndicators(ts(105, 0)));
    EXPECT_FLOAT_EQ(perf.getLoad1min(), 1.5f);
    EXPECT_FLOAT_EQ(perf.getLoad5min(), 2.5f);
    EXPECT_FLOAT_EQ(perf.getLoad15min(), 3.5f);
}

TEST_F(SystemPerformanceTest, BadLoadFileIsReportedAndKeepsTheFigures)
{
    struct Case
    {
        const char* content;
    };
    // Nothing at all, too few figures, no figures, and one bad figure between two good ones. The
    // last row shows that a partly readable line must not replace only some of the loads.
    const Case cases[] = {{""}, {"0.5 0.6\n"}, {"a b c\n"}, {"0.5 x 0.7 1/2 3\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        writeLoad("0.52 0.58 0.59 1/234 5678\n");
        SystemPerformance perf(oxPath(QStringLiteral("/proc/loadavg")));
        ASSERT_TRUE(perf.getIndicators(ts(100, 0)));
        writeLoad(c.content);
        oxtest::LogCapture log;
        const int errors = TrackObject::sErrorCounter;
        // A hundred seconds after the good reading a new one is due, so the false comes from the
        // content and not from the interval.
        EXPECT_FALSE(perf.getIndicators(ts(200, 0)));
        EXPECT_EQ(TrackObject::sErrorCounter - errors, 1);
        EXPECT_FLOAT_EQ(perf.getLoad5min(), 0.58f);
    }

    oxtest::LogCapture log;
    // Taken before the object is built, so the two errors expected below cover the constructor and
    // the reading together.
    const int errors = TrackObject::sErrorCounter;
    SystemPerformance missing(oxPath(QStringLiteral("/proc/no-such-file")));
    EXPECT_FALSE(missing.getIndicators(ts(1, 0)));
    EXPECT_EQ(TrackObject::sErrorCounter - errors, 2);
    EXPECT_EQ(missing.getLoad1min(), 0.0f);
}

TEST(PqEventStateTest, StartsZero)
{
    // Declared without an initialiser, so the zeros have to come from the type itself.
    logger::PqEventState state;
    for (std::int32_t w : state.mWords) {
        EXPECT_EQ(w, 0);
    }
}

} // namespace
