// The scheduler channel against the scheduler played by the mock on a
// private system bus: when each event is announced and in which order, the
// snapshot requests, the retries of failed announcements, the bound of the
// list and the reports of the service's absence.

#include "ChannelScheduler.h"
#include "OxData.h"
#include "OxTestSupport.h"
#include "QualityFlags.h"
#include "ServiceMock.h"
#include "TimeConversion.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

namespace {

using sysservicestest::ServiceMock;

const QByteArray kSchedulerName = "sys.scheduler";
// 12:00:00 of a day.
constexpr long kNoon = 1765886400;

QByteArray id(long seconds, long nanoseconds)
{
    return QByteArray::number(qulonglong(time_to_uint64(timespec {seconds, nanoseconds})));
}

class SchedulerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        delete oxdata::OxData::getInstance(false);
        ASSERT_TRUE(oxdata::OxData::getInstance(true)->setValue(kSchedulerName + ".modulExistence", 1));
    }
    void TearDown() override
    {
        channel.reset();
        delete oxdata::OxData::getInstance(false);
    }
    ChannelScheduler& make()
    {
        channel = std::make_unique<ChannelScheduler>();
        channel->setName("scheduler");
        channel->setFullName(kSchedulerName);
        channel->initInterface(nullptr);
        channel->setMonotonicClock([this] { return monotonic; });
        done = std::make_unique<QSignalSpy>(channel.get(), &ChannelScheduler::signalSnapshotDone);
        return *channel;
    }
    // The monotonic clock follows the times of what the cases hand in (an
    // event's record arrives at its end, a tick at its time), never back: as
    // the instrument's clocks go together while nothing steps the real-time
    // clock.
    void follow(long seconds, long nanoseconds)
    {
        const timespec t {seconds, nanoseconds};
        if (!following || t.tv_sec < monotonic.tv_sec ||
            (t.tv_sec == monotonic.tv_sec && t.tv_nsec <= monotonic.tv_nsec)) {
            return;
        }
        monotonic = t;
    }
    // A power-quality record as the event logger sends it.
    void pqEvent(long startSeconds, long startNanoseconds, quint32 endSeconds, quint32 endNanoseconds,
                 quint32 state = 16, quint32 type = 3)
    {
        auto r = std::make_shared<Itq>(4, startSeconds, startNanoseconds, QualityFlags::Ok);
        r->setValue(type, 0);
        r->setValue(endSeconds, 1);
        r->setValue(endNanoseconds, 2);
        r->setValue(state, 3);
        follow(long(endSeconds), long(endNanoseconds));
        channel->slotEvent(r);
    }
    void systemEvent(quint32 group, quint32 code, long seconds, long nanoseconds = 0)
    {
        auto r = std::make_shared<Itq>(2, seconds, nanoseconds, QualityFlags::Ok);
        r->setValue(group, 0);
        r->setValue(code, 1);
        follow(seconds, nanoseconds);
        channel->slotSystemEvent(r);
    }
    void tick(long seconds, long nanoseconds = 0)
    {
        follow(seconds, nanoseconds);
        channel->slotTick(std::make_shared<Etq>(0, seconds, nanoseconds));
    }
    void snapshot(long seconds, long nanoseconds)
    {
        channel->slotInitiateSnapshot(std::make_shared<Etq>(0, seconds, nanoseconds));
    }
    bool lastDone(bool expected) const
    {
        return done->count() > 0 && done->last().at(0).value<BtqPointer>()->getValue(0) == expected;
    }

    oxtest::TestRoot root;
    std::unique_ptr<ChannelScheduler> channel;
    std::unique_ptr<QSignalSpy> done;
    bool following = true;
    timespec monotonic {0, 0};
};

TEST_F(SchedulerTest, AQualityEventIsAnnouncedOnTheFirstTickAfterSixtySecondsWithItsStartTime)
{
    ServiceMock mock(QStringLiteral("scheduler"));
    ASSERT_TRUE(mock.started());
    ChannelScheduler& c = make();
    ASSERT_TRUE(c.initialize());
    pqEvent(kNoon - 2, 250000000, kNoon, 500000000, 4); // its start: not taken
    pqEvent(kNoon - 2, 250000000, kNoon, 500000000, 8);
    EXPECT_TRUE(c.entries().isEmpty());
    pqEvent(kNoon - 2, 250000000, kNoon, 500000000);
    ASSERT_EQ(c.entries().size(), 1);
    tick(kNoon + 60, 499999999);
    tick(kNoon + 60, 500000000); // not later than due
    EXPECT_EQ(c.entries().size(), 1);
    tick(kNoon + 60, 500000001);
    EXPECT_TRUE(c.entries().isEmpty());
    EXPECT_EQ(mock.announcements(), (QList<QByteArray> {"2 " + id(kNoon - 2, 250000000)}));
}

TEST_F(SchedulerTest, EntriesGoOutOnePerTickInTheOrderOfTheirTimes)
{
    ServiceMock mock(QStringLiteral("scheduler"));
    ASSERT_TRUE(mock.started());
    ChannelScheduler& c = make();
    ASSERT_TRUE(c.initialize());
    // Two events ending at t and t + 1 s arrive in reverse order.
    pqEvent(kNoon + 1, 0, kNoon + 2, 0);
    pqEvent(kNoon, 0, kNoon + 1, 0);
    // Equal seconds told apart by nanoseconds; nanoseconds ordered against
    // the seconds.
    systemEvent(19, 93, kNoon - 10, 700);
    systemEvent(21, 94, kNoon - 10, 300);
    systemEvent(22, 95, kNoon - 11, 900);
    systemEvent(19, 96, kNoon - 9, 100);
    systemEvent(19, 94, kNoon - 20); // not an announced pair
    systemEvent(0, 0, kNoon - 20);
    ASSERT_EQ(c.entries().size(), 6);
    for (int i = 0; i < 8; ++i) {
        tick(kNoon + 100 + i);
    }
    EXPECT_EQ(mock.announcements(), (QList<QByteArray> {"1 " + id(kNoon - 11, 900), "1 " + id(kNoon - 10, 300),
                                                       "1 " + id(kNoon - 10, 700), "1 " + id(kNoon - 9, 100),
                                                       "2 " + id(kNoon, 0), "2 " + id(kNoon + 1, 0)}));
}

TEST_F(SchedulerTest, NothingIsTakenWithoutModuleExistence)
{
    ASSERT_TRUE(oxdata::OxData::getInstance(true)->setValue(kSchedulerName + ".modulExistence", 0));
    ChannelScheduler& c = make();
    ASSERT_TRUE(c.initialize());
    pqEvent(kNoon, 0, kNoon, 0);
    systemEvent(19, 93, kNoon);
    EXPECT_TRUE(c.entries().isEmpty());
}

TEST_F(SchedulerTest, SnapshotRequestsAndTheirCompletion)
{
    ChannelScheduler& c = make();
    ASSERT_TRUE(c.initialize());
    // Absent: false at once.
    snapshot(kNoon, 1);
    ASSERT_EQ(done->count(), 1);
    EXPECT_TRUE(lastDone(false));

    ServiceMock mock(QStringLiteral("scheduler"));
    ASSERT_TRUE(mock.started());
    ASSERT_TRUE(mock.waitUntil([&] { return c.hasClient(); }));
    snapshot(kNoon, 2);
    snapshot(kNoon, 3); // replaces the first
    EXPECT_EQ(c.pendingSnapshot(), quint64(kNoon) * 1000000000ull + 3);
    EXPECT_EQ(mock.announcements(), (QList<QByteArray> {"3 " + id(kNoon, 2), "3 " + id(kNoon, 3)}));
    ASSERT_TRUE(mock.command("csv " + id(kNoon, 2) + " 1 0")); // the replaced one: ignored
    ASSERT_TRUE(mock.command("csv 12345 1 0"));
    ASSERT_TRUE(mock.command("csv " + id(kNoon, 3) + " 0 7"));
    ASSERT_TRUE(mock.waitUntil([&] { return done->count() == 2; }));
    EXPECT_TRUE(lastDone(false));
    EXPECT_EQ(c.pendingSnapshot(), 0u);

    snapshot(kNoon, 4);
    ASSERT_TRUE(mock.command("csv " + id(kNoon, 4) + " 1 0"));
    ASSERT_TRUE(mock.waitUntil([&] { return done->count() == 3; }));
    EXPECT_TRUE(lastDone(true));

    // A refused request, and a refused announcement ending a pending one.
    ASSERT_TRUE(mock.command("fail 1"));
    snapshot(kNoon, 5);
    EXPECT_EQ(done->count(), 4);
    EXPECT_TRUE(lastDone(false));
    ASSERT_TRUE(mock.command("fail 0"));
    snapshot(kNoon, 6);
    ASSERT_TRUE(mock.command("fail 1"));
    systemEvent(19, 93, kNoon);
    tick(kNoon + 1);
    EXPECT_EQ(done->count(), 5);
    EXPECT_TRUE(lastDone(false));
    EXPECT_EQ(c.pendingSnapshot(), 0u);
}

TEST_F(SchedulerTest, AFailedAnnouncementIsTriedAgainWithDoublingWaitsThenDropped)
{
    ServiceMock mock(QStringLiteral("scheduler"));
    ASSERT_TRUE(mock.started());
    oxtest::LogCapture logs;
    ChannelScheduler& c = make();
    ASSERT_TRUE(c.initialize());
    ASSERT_TRUE(mock.command("fail 1"));
    systemEvent(19, 93, kNoon);
    // Tried at 0, then 1, 2, 4 and 8 s after each failure.
    const struct
    {
        long at;
        int triesSoFar;
    } ticks[] = {{0, 1}, {0, 1}, {1, 2}, {2, 2}, {3, 3}, {6, 3}, {7, 4}, {14, 4}, {15, 5}};
    for (const auto& t : ticks) {
        tick(kNoon + 10 + t.at, 500);
        EXPECT_EQ(mock.announcements().size(), t.triesSoFar) << t.at;
    }
    EXPECT_TRUE(c.entries().isEmpty());
    EXPECT_EQ(logs.count("dropped after 5 failed tries"), 1) << logs.dump();

    // A failure that passes: the entry goes out at its next try.
    systemEvent(19, 96, kNoon + 50);
    tick(kNoon + 60);
    ASSERT_TRUE(mock.command("fail 0"));
    tick(kNoon + 60, 500000000);
    EXPECT_EQ(c.entries().size(), 1);
    tick(kNoon + 61);
    EXPECT_TRUE(c.entries().isEmpty());
    EXPECT_EQ(mock.announcements().size(), 7);
}

TEST_F(SchedulerTest, TheListKeepsTheNewestTenThousandEntries)
{
    ChannelScheduler& c = make();
    ASSERT_TRUE(c.initialize());
    oxtest::LogCapture logs;
    const int extra = 5;
    for (int i = 0; i < ChannelScheduler::kMaxEntries + extra; ++i) {
        systemEvent(19, 93, kNoon + i);
    }
    EXPECT_EQ(c.entries().size(), ChannelScheduler::kMaxEntries);
    EXPECT_EQ(c.droppedEntries(), quint64(extra));
    EXPECT_EQ(c.entries().first().announceTime.tv_sec, kNoon + extra);
    EXPECT_EQ(logs.count("Scheduler list full"), 1);
}

TEST_F(SchedulerTest, TheAbsenceIsReportedWhenItBeginsThenHourlyAndOnceAtTheReturn)
{
    ChannelScheduler& c = make();
    oxtest::LogCapture logs;
    ASSERT_TRUE(c.initialize());
    EXPECT_TRUE(logs.contains("Waiting for service 'ox.Scheduler1' registration."));
    tick(kNoon); // an empty list: nothing to say
    systemEvent(19, 93, kNoon);
    for (long s = 1; s < 3600; s += 7) {
        tick(kNoon + s);
    }
    EXPECT_EQ(logs.count("Scheduler not available"), 1);
    tick(kNoon + 3601);
    EXPECT_EQ(logs.count("Scheduler not available"), 2);
    QStringList audits = root.seclogLines();
    EXPECT_EQ(audits.filter("Service for data export not available").size(), 2) << audits.join('\n').toStdString();
    EXPECT_EQ(audits.filter("\"user\":\"system\"").size(), 2);

    ServiceMock mock(QStringLiteral("scheduler"));
    ASSERT_TRUE(mock.started());
    ASSERT_TRUE(mock.waitUntil([&] { return c.hasClient(); }));
    tick(kNoon + 3602);
    tick(kNoon + 3603);
    EXPECT_EQ(logs.count("Scheduler available again"), 1);
    EXPECT_EQ(root.seclogLines().filter("Service for data export available again").size(), 1);
    EXPECT_EQ(mock.announcements(), (QList<QByteArray> {"1 " + id(kNoon, 0)}));
}

// The clock set back an hour (and, in the second case, forward an hour)
// five seconds after a dip ended: its announcement still goes out on the
// first tick once 60 s have passed on the monotonic clock, whatever the
// ticks' and the real-time clock's times say; its retries likewise.
TEST_F(SchedulerTest, AClockStepNeitherHoldsNorHurriesTheAnnouncement)
{
    for (const long step : {-3600L, 3600L}) {
        SCOPED_TRACE(step);
        ServiceMock mock(QStringLiteral("scheduler"));
        ASSERT_TRUE(mock.started());
        ChannelScheduler& c = make();
        ASSERT_TRUE(c.initialize());
        following = true;
        monotonic = timespec {0, 0};
        pqEvent(kNoon - 2, 0, kNoon, 0);
        following = false;
        // A tick every second, stamped by the clock that was stepped.
        auto at = [&](long afterEnd) {
            monotonic = timespec {kNoon + afterEnd, 0};
            channel->slotTick(std::make_shared<Etq>(0, kNoon + afterEnd + (afterEnd >= 5 ? step : 0), 0));
        };
        for (long s = 1; s <= 60; ++s) {
            at(s);
        }
        EXPECT_TRUE(mock.announcements().isEmpty()) << "not before 60 s";
        at(61);
        EXPECT_EQ(mock.announcements(), (QList<QByteArray> {"2 " + id(kNoon - 2, 0)}));
        EXPECT_TRUE(c.entries().isEmpty());
        // An event that arrives after the step: its 60 s from then on.
        ASSERT_TRUE(mock.command("fail 1"));
        at(70);
        pqEvent(kNoon + 68 + step, 0, kNoon + 70 + step, 0);
        at(130);
        EXPECT_EQ(mock.announcements().size(), 1);
        at(131);
        EXPECT_EQ(mock.announcements().size(), 2) << "tried";
        at(131);
        EXPECT_EQ(mock.announcements().size(), 2) << "the retry waits a second";
        at(132);
        EXPECT_EQ(mock.announcements().size(), 3);
        channel.reset();
    }
}

} // namespace
