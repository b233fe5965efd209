// The event cache: which running events hold a record back, the order in
// which records reach the logger database, retries of failed writes, the
// records that wait for a full or failing card, the drops (logger not
// started, cache full, writes that keep failing), the flush at stop; and
// the PQ event logger's own operations.

#include "EventCache.h"
#include "LoggerDataPqEvent.h"
#include "PqEventTestSupport.h"

#include "LoggerDatabase.h"
#include "QualityFlags.h"

#include <LoggerTestHook.h>
#include <OxTestSupport.h>

#include <gtest/gtest.h>

#include <log4cxx/level.h>

#include <QFile>

#include <algorithm>
#include <set>

using logger::ContainerDataPqEvent;
using logger::EventCache;
using pqtest::makeRecord;
using pqtest::setFinished;
using pqtest::setRunning;
using pqtest::ts;

namespace {

// One running event set against one finished record, and whether the first has to hold the second
// back.
struct BlockCase
{
    const char* what;
    EnumTriggerType runningType;
    timespec runningStart;
    unsigned runningModule;
    EnumTriggerType recordType;
    timespec recordStart;
    unsigned recordModule;
    bool blocked;
};

} // namespace

TEST(EventCacheBlocking, RunningEventsThatHoldARecordBack)
{
    // The start times decide first: a running event that began later than the record never blocks,
    // one that began at the same nanosecond does. Then the kinds count: a running RVC does not
    // hold back dips or swells, a running dip holds back both RVC and swell, and an event of the
    // record's own kind does not block, except a current event of another module.
    const BlockCase cases[] = {
        {"dip record, earlier RVC running", TriggerType::RapidVoltageChange, ts(5, 0), 0, TriggerType::Dip, ts(7, 0),
         0, false},
        {"classified dip record, earlier RVC running", TriggerType::RapidVoltageChange, ts(5, 0), 0,
         TriggerType::FalseDip, ts(7, 0), 0, false},
        {"swell record, earlier RVC running", TriggerType::RapidVoltageChange, ts(5, 0), 0, TriggerType::Swell,
         ts(7, 0), 0, false},
        {"RVC record, earlier dip running", TriggerType::Dip, ts(5, 0), 0, TriggerType::RapidVoltageChange, ts(7, 0),
         0, true},
        {"swell record, earlier dip running", TriggerType::Dip, ts(5, 0), 0, TriggerType::Swell, ts(7, 0), 0, true},
        {"swell record, later dip running", TriggerType::Dip, ts(7, 1), 0, TriggerType::Swell, ts(7, 0), 0, false},
        {"same start time blocks", TriggerType::Dip, ts(7, 500), 0, TriggerType::Swell, ts(7, 500), 0, true},
        {"one nanosecond later does not", TriggerType::Dip, ts(7, 501), 0, TriggerType::Swell, ts(7, 500), 0, false},
        {"current event of the same module is the same event", TriggerType::CurrentEvent, ts(5, 0), 2,
         TriggerType::CurrentEvent, ts(7, 0), 2, false},
        {"current event of another module", TriggerType::CurrentEvent, ts(5, 0), 1, TriggerType::CurrentEvent,
         ts(7, 0), 2, true},
        {"running current event concerns every kind", TriggerType::CurrentEvent, ts(5, 0), 1, TriggerType::Swell,
         ts(7, 0), 0, true},
        {"same kind, not a current event", TriggerType::Swell, ts(5, 0), 1, TriggerType::Swell, ts(7, 0), 2, false},
        {"event without a kind", TriggerType::None, ts(5, 0), 0, TriggerType::Swell, ts(7, 0), 0, false},
    };
    for (const BlockCase& c : cases) {
        std::vector<logger::SinglePqEvent> events = pqtest::makeEvents();
        // Slot 3 is neither the first nor tied to the module number, so the cache has to search
        // the slots for the blocker.
        setRunning(events[3], c.runningType, c.runningStart, c.runningModule);
        EventCache cache(events);
        const DataPqEvent record = makeRecord(c.recordType, c.recordStart, c.recordModule);
        // A value that is no trigger type, to show that the call sets the output in both outcomes:
        // to the blocker's kind, or to None.
        EnumTriggerType type = -1;
        EXPECT_EQ(cache.hasBlockingevents(record, type), c.blocked) << c.what;
        EXPECT_EQ(type, c.blocked ? c.runningType : TriggerType::None) << c.what;
        // The cache is empty here, so the answer of canLogEvent() rests on the running events
        // alone.
        EXPECT_EQ(cache.canLogEvent(record), !c.blocked) << c.what;

        // The same event once its recordings have ended holds nothing back.
        setFinished(events[3]);
        // The cache works on the caller's vector, not on a copy: the change made through events
        // shows at once.
        EXPECT_FALSE(cache.hasBlockingevents(record, type)) << c.what;
        EXPECT_TRUE(cache.canLogEvent(record)) << c.what;
    }
}

// An event counts as running as long as one of its recordings runs, whatever its trigger state
// says. With several blockers, the reported kind is that of the last one found.
TEST(EventCacheBlocking, RecordingStillRunningBlocksAndLastBlockerNamesTheKind)
{
    std::vector<logger::SinglePqEvent> events = pqtest::makeEvents();
    // Trigger back to armed, but the sample recording still runs.
    setRunning(events[0], TriggerType::Interruption, ts(3, 0));
    events[0].setTriggerState(TriggerStates::Armed);
    events[0].mSampleInfos.mInfos.state = TriggerStates::Running;
    setRunning(events[9], TriggerType::CurrentSwell, ts(4, 0));
    EventCache cache(events);
    EnumTriggerType type = 0;
    EXPECT_TRUE(cache.hasBlockingevents(makeRecord(TriggerType::Swell, ts(6, 0)), type));
    // Both events block the swell at 6 s. Slot 9 is reported, not slot 0.
    EXPECT_EQ(type, TriggerType::CurrentSwell);
}

// Records that already wait in the cache block younger ones too. Without this rule a new record
// could overtake an older one that still waits for its turn.
TEST(EventCacheBlocking, HeldBackRecordThatStartsEarlierBlocks)
{
    std::vector<logger::SinglePqEvent> events = pqtest::makeEvents();
    EventCache cache(events);
    // Added directly, without logEvent(), so the record stays in the cache although no event is
    // running.
    cache.addEvent(cache.createContainer(makeRecord(TriggerType::Swell, ts(10, 5))));
    EXPECT_FALSE(cache.canLogEvent(makeRecord(TriggerType::Dip, ts(10, 6))));
    // The same start time does not: a held-back record never blocks itself.
    EXPECT_TRUE(cache.canLogEvent(makeRecord(TriggerType::Dip, ts(10, 5))));
    EXPECT_TRUE(cache.canLogEvent(makeRecord(TriggerType::Dip, ts(10, 4))));
}

TEST(EventCacheContainers, KeptInStartOrderAndRemovedByPosition)
{
    std::vector<logger::SinglePqEvent> events = pqtest::makeEvents();
    EventCache cache(events);
    // Given out of order, with one start time twice and with two that differ by a nanosecond, so
    // the sorting has to compare both fields and keep duplicates.
    for (const timespec t : {ts(10, 0), ts(5, 0), ts(10, 1), ts(5, 0), ts(1, 999999999)}) {
        cache.addEvent(cache.createContainer(makeRecord(TriggerType::Swell, t)));
    }
    ASSERT_EQ(cache.getCacheSize(), 5);
    const std::pair<int, int> expected[] = {{1, 999999999}, {5, 0}, {5, 0}, {10, 0}, {10, 1}};
    for (unsigned i = 0; i < 5; ++i) {
        EXPECT_EQ(cache.getPqEvent(i)->event.utcStart.tv_sec, expected[i].first);
        EXPECT_EQ(cache.getPqEvent(i)->event.utcStart.tv_nsec, expected[i].second);
        // A container starts out valid and without a result; a failed write is what clears
        // resultValid.
        EXPECT_TRUE(cache.getPqEvent(i)->resultValid);
        EXPECT_EQ(cache.getPqEvent(i)->result, nullptr);
    }
    // With five records the positions are 0 to 4, so 5 is just past the end. A refused removal
    // leaves the cache as it was.
    EXPECT_FALSE(cache.removeEvent(5));
    EXPECT_FALSE(cache.removeEvent(-1));
    EXPECT_EQ(cache.getCacheSize(), 5);
    EXPECT_TRUE(cache.removeEvent(0));
    EXPECT_EQ(cache.getCacheSize(), 4);
    // The record from 1 s is gone and the others moved up by one, so position 4 now answers null.
    EXPECT_EQ(cache.getPqEvent(0)->event.utcStart.tv_sec, 5);
    EXPECT_EQ(cache.getPqEvent(4), nullptr);
}

TEST(EventCacheTexts, EnumValueTexts)
{
    struct Case
    {
        const char* enumName;
        int value;
        const char* text;
    };
    // The name has to match exactly, including case, and the value has to be a listed one. Gaps
    // such as trigger type 6, values past the ends, and source values with two bits set such as
    // 0x3 give an empty text and no error.
    const Case cases[] = {
        {"EnumTriggerType", 0, "None"},
        {"EnumTriggerType", 2, "Voltage dip"},
        {"EnumTriggerType", 12, "False Voltage dip"},
        {"EnumTriggerType", 18, "Imbalance"},
        {"EnumTriggerType", 23, "Current Event"},
        {"EnumTriggerType", 6, ""},
        {"EnumTriggerType", 24, ""},
        {"EnumTriggerType", -1, ""},
        {"EnumPqEventSource", 0, "None"},
        {"EnumPqEventSource", 0x1, "Source U1"},
        {"EnumPqEventSource", 0x800, "Source F"},
        {"EnumPqEventSource", 0x800000, "Source DIN12"},
        {"EnumPqEventSource", 0x3, ""},
        {"EnumPqEventSource", 0x1000000, ""},
        {"EnumDisplayFormatTyp", 1, "maxULN"},
        {"EnumDisplayFormatTyp", 15, "opCount"},
        {"EnumDisplayFormatTyp", 0, ""},
        {"EnumDisplayFormatTyp", 16, ""},
        {"EnumSomethingElse", 1, ""},
        {"enumtriggertype", 1, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(logger::getEnumValueText(QString::fromLatin1(c.enumName), c.value), QByteArray(c.text))
            << c.enumName << " " << c.value;
    }
}

namespace {

// Records with these start seconds fail to write; all others go through
// the real logger.
class FailingCache : public EventCache
{
public:
    using EventCache::EventCache;
    ContainerDataPqEvent writeLoggerItem(DataPqEvent const& record) override
    {
        // Counted before the outcome is decided, so failed and successful writes both show up in
        // attempts.
        ++attempts[record.utcStart.tv_sec];
        if (failing.count(record.utcStart.tv_sec) != 0) {
            // The failure looks as the cache expects it from a real write: a container for the
            // record with resultValid cleared.
            ContainerDataPqEvent c = createContainer(record);
            c.resultValid = false;
            return c;
        }
        return EventCache::writeLoggerItem(record);
    }
    // A block with a failing record fails as a whole; the cache then
    // writes record by record, where the attempts are counted.
    std::vector<ContainerDataPqEvent> writeLoggerItems(std::vector<DataPqEvent> const& records) override
    {
        // Noted before the outcome is known, so a block that fails is listed too.
        blockSizes.push_back(records.size());
        for (DataPqEvent const& r : records) {
            if (failing.count(r.utcStart.tv_sec) != 0) {
                // The result keeps one container per record in the same order, all marked as
                // failed, even for records that could have been written on their own.
                std::vector<ContainerDataPqEvent> none;
                for (DataPqEvent const& each : records) {
                    none.push_back(createContainer(each));
                    none.back().resultValid = false;
                }
                return none;
            }
        }
        return EventCache::writeLoggerItems(records);
    }
    // Start seconds whose records fail; a test may add to it at any point, and it applies from the
    // next write on.
    std::set<std::int32_t> failing;
    // Writes of single records by start second. Reading a missing key with [] gives 0 but also
    // inserts it, so tests that check for an empty map do not index it before.
    std::map<std::int32_t, int> attempts;
    std::vector<std::size_t> blockSizes;
};

// Joins a real logger and its database to a cache whose failures a test can choose. The loggers
// are not started here, because some tests need them stopped; the others call start() first.
class EventCacheWriting : public pqtest::LoggerDbFixture
{
protected:
    void SetUp() override
    {
        pqtest::LoggerDbFixture::SetUp();
        logger.setLoggerName(QStringLiteral("LoggerQualityEvent1"));
        cache.setLogger(&logger);
    }
    // The hook is static and outlives the test, so a failure set by one test would otherwise hit
    // the next one.
    void TearDown() override { LoggerTestHook::clear(); }

    void start() { ASSERT_TRUE(db.startStopLoggers(true)) << db.getLastError().toStdString(); }

    // Declared before the cache, which refers to this vector and so must be created after it and
    // destroyed before it.
    std::vector<logger::SinglePqEvent> events = pqtest::makeEvents();
    logger::LoggerDataPqEvent logger {QStringLiteral("channel.LoggerQualityEvent1"), nullptr};
    FailingCache cache {events};
};

} // namespace

TEST_F(EventCacheWriting, EventsFinishingOutOfOrderAreWrittenInStartOrder)
{
    start();
    // A swell on input 1 started at 5 s, a dip on input 0 at 10 s; the dip
    // finishes first.
    setRunning(events[1], TriggerType::Swell, ts(5, 0));
    setRunning(events[0], TriggerType::Dip, ts(10, 0));
    setFinished(events[0]);
    // The dip has ended, but the swell from 5 s is still running and started earlier, so this
    // record has to wait.
    cache.logEvent(makeRecord(TriggerType::TrueDip, ts(10, 0)));
    EXPECT_EQ(cache.getCacheSize(), 1);
    EXPECT_TRUE(storedStarts().empty());

    setFinished(events[1]);
    // One call does both: it writes the swell, which nothing holds back any more, and then
    // releases the dip that waited for it.
    cache.logEvent(makeRecord(TriggerType::Swell, ts(5, 0)));
    EXPECT_EQ(cache.getCacheSize(), 0);
    EXPECT_EQ(storedStarts(), (std::vector<std::int32_t> {5, 10}));
}

TEST_F(EventCacheWriting, BlockedRvcWaitsForTheEarlierDip)
{
    start();
    setRunning(events[0], TriggerType::Dip, ts(20, 0));
    // The RVC began one second after the dip and ends while the dip still runs; that is the order
    // the test needs.
    setRunning(events[4], TriggerType::RapidVoltageChange, ts(21, 0));
    setFinished(events[4]);
    const DataPqEvent rvc = makeRecord(TriggerType::RapidVoltageChange, ts(21, 0));
    EnumTriggerType blocking = 0;
    EXPECT_TRUE(cache.hasBlockingevents(rvc, blocking));
    EXPECT_EQ(blocking, TriggerType::Dip);
    cache.logEvent(rvc);
    EXPECT_EQ(cache.getCacheSize(), 1);

    // A record the RVC does not concern is written meanwhile.
    cache.logEvent(makeRecord(TriggerType::Swell, ts(19, 0)));
    EXPECT_EQ(storedStarts(), (std::vector<std::int32_t> {19}));

    setFinished(events[0]);
    // The dip's record is logged under its classified kind, not as Dip. It is written first, and
    // the RVC at 21 s follows within the same call.
    cache.logEvent(makeRecord(TriggerType::UnknownDip, ts(20, 0)));
    EXPECT_EQ(cache.getCacheSize(), 0);
    EXPECT_EQ(storedStarts(), (std::vector<std::int32_t> {19, 20, 21}));
}

TEST_F(EventCacheWriting, HeldRecordsAreWrittenWhenTheBlockingEventCompletesWithoutARecord)
{
    start();
    setRunning(events[2], TriggerType::Dip, ts(1, 0));
    // Both records started after the dip at 1 s. They arrive in the order 10, 5 and have to be
    // stored as 5, 10.
    cache.logEvent(makeRecord(TriggerType::Swell, ts(10, 0)));
    cache.logEvent(makeRecord(TriggerType::CurrentSwell, ts(5, 0)));
    EXPECT_EQ(cache.getCacheSize(), 2);

    // The dip ends during a module reset: no record of its own, but the
    // owner re-checks the cache when an event completes.
    setFinished(events[2]);
    // No new record comes that could release the cache, so without this call the two would go on
    // waiting.
    cache.checkUnloggedEvents();
    EXPECT_EQ(cache.getCacheSize(), 0);
    EXPECT_EQ(storedStarts(), (std::vector<std::int32_t> {5, 10}));
}

// Held records are handed to the logger as one block, and the result has to be the same as if they
// had been written singly: same order, same shift of equal start times, same numbering.
TEST_F(EventCacheWriting, ReleasedRecordsGoInOneBlockWithTheirOwnPositionsAndIds)
{
    start();
    cache.logEvent(makeRecord(TriggerType::Swell, ts(1, 0))); // the logger's time is now 1 s
    setRunning(events[0], TriggerType::Dip, ts(1, 0));
    // Held behind the dip; the second starts at the first's time and, as
    // one by one, moves a nanosecond.
    for (const timespec start : {ts(4, 0), ts(2, 0), ts(2, 0), ts(3, 0)}) {
        cache.logEvent(makeRecord(TriggerType::Swell, start));
    }
    ASSERT_EQ(cache.getCacheSize(), 4);
    // The list may already hold sizes from the calls above; only the release is of interest.
    cache.blockSizes.clear();
    setFinished(events[0]);
    cache.checkUnloggedEvents();
    EXPECT_EQ(cache.getCacheSize(), 0);
    // One call with all four records, not four calls with one.
    EXPECT_EQ(cache.blockSizes, (std::vector<std::size_t> {4}));
    const std::vector<DataPqEvent> stored = storedRecords();
    ASSERT_EQ(stored.size(), 5u);
    // Of the two records given as 2 s, the second is stored as 2 s and 1 ns. The others keep their
    // times, and the record from 1 s was written before the block.
    const std::int32_t seconds[] = {1, 2, 2, 3, 4};
    const std::int32_t nanoseconds[] = {0, 0, 1, 0, 0};
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(stored[i].utcStart.tv_sec, seconds[i]) << i;
        EXPECT_EQ(stored[i].utcStart.tv_nsec, nanoseconds[i]) << i;
    }
    // The library's positions and unique ids continue record by record.
    sqlite3* handle = nullptr;
    // A second, read-only connection looks at the columns that the stored records do not show.
    ASSERT_EQ(sqlite3_open_v2(databaseFile().toUtf8().constData(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(handle, "SELECT position, unique_id FROM records ORDER BY id", -1, &st, nullptr),
              SQLITE_OK);
    std::vector<std::int64_t> positions;
    std::vector<std::int64_t> ids;
    while (sqlite3_step(st) == SQLITE_ROW) {
        positions.push_back(sqlite3_column_int64(st, 0));
        ids.push_back(sqlite3_column_int64(st, 1));
    }
    sqlite3_finalize(st);
    sqlite3_close(handle);
    ASSERT_EQ(positions.size(), 5u);
    for (std::size_t i = 1; i < positions.size(); ++i) {
        // The distance between the first two positions serves as the measure, so the test does not
        // depend on the size of an entry. The first pair also spans the border between the single
        // write and the block.
        EXPECT_EQ(positions[i] - positions[i - 1], positions[1] - positions[0]) << i;
        EXPECT_EQ(ids[i], ids[i - 1] + 1) << i;
    }
}

// With nothing running and nothing waiting, a current event leaves the cache in the same call,
// with one write and one audit entry.
TEST_F(EventCacheWriting, CurrentEventGoesThroughTheCacheAndIsWrittenAtOnce)
{
    start();
    cache.setEnableSystemEvents(true);
    cache.logEvent(makeRecord(TriggerType::CurrentEvent, ts(30, 0), 2));
    EXPECT_EQ(cache.getCacheSize(), 0);
    EXPECT_EQ(storedStarts(), (std::vector<std::int32_t> {30}));
    EXPECT_EQ(cache.attempts[30], 1);
    const QStringList audit = root.seclogLines();
    ASSERT_EQ(audit.size(), 1);
    EXPECT_TRUE(audit[0].contains(QStringLiteral("PQ Event: Current Event"))) << audit[0].toStdString();
}

// The switch applies from the moment it is set, and an entry follows a successful write, not the
// attempt. Of the three records only the one at 41 s meets both conditions.
TEST_F(EventCacheWriting, AuditEntryPerWrittenRecordOnlyWhenEnabled)
{
    start();
    cache.logEvent(makeRecord(TriggerType::Swell, ts(40, 0)));
    EXPECT_TRUE(root.seclogLines().isEmpty());
    cache.setEnableSystemEvents(true);
    cache.logEvent(makeRecord(TriggerType::FalseDip, ts(41, 0)));
    cache.failing.insert(42);
    cache.logEvent(makeRecord(TriggerType::Swell, ts(42, 0))); // not written: no entry
    const QStringList audit = root.seclogLines();
    ASSERT_EQ(audit.size(), 1);
    EXPECT_TRUE(audit[0].contains(QStringLiteral("\"text\":\"PQ Event: False Voltage dip\""))) << audit[0].toStdString();
    EXPECT_TRUE(audit[0].contains(QStringLiteral("\"user\":\"user\""))) << audit[0].toStdString();
    EXPECT_TRUE(audit[0].contains(QStringLiteral("\"level\":5"))) << audit[0].toStdString();
}

// Start times in the database have to increase, so a record that starts exactly at the time of the
// last one is moved by the smallest step and not refused.
TEST_F(EventCacheWriting, RecordStartingAtTheLoggersCurrentTimeMovesOneNanosecond)
{
    start();
    cache.logEvent(makeRecord(TriggerType::Swell, ts(50, 999999999)));
    // One nanosecond after 50.999999999 is 51.000000000, so the step has to carry into the
    // seconds.
    cache.logEvent(makeRecord(TriggerType::Dip, ts(50, 999999999)));
    cache.logEvent(makeRecord(TriggerType::Swell, ts(60, 7)));
    cache.logEvent(makeRecord(TriggerType::Swell, ts(60, 7)));
    const std::vector<DataPqEvent> stored = storedRecords();
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[0].utcStart.tv_sec, 50);
    EXPECT_EQ(stored[0].utcStart.tv_nsec, 999999999);
    EXPECT_EQ(stored[1].utcStart.tv_sec, 51);
    EXPECT_EQ(stored[1].utcStart.tv_nsec, 0);
    EXPECT_EQ(stored[3].utcStart.tv_sec, 60);
    EXPECT_EQ(stored[3].utcStart.tv_nsec, 8);
}

TEST_F(EventCacheWriting, NotStartedLoggerDropsAreWarnedAndCounted)
{
    // The database is open but the loggers were never started.
    setRunning(events[0], TriggerType::Dip, ts(1, 0));
    oxtest::LogCapture log;
    cache.logEvent(makeRecord(TriggerType::Swell, ts(10, 0)));
    cache.logEvent(makeRecord(TriggerType::Swell, ts(11, 0)));
    // The dip is running, yet the records are not held: whether the logger is started is checked
    // before the blocking rules.
    EXPECT_EQ(cache.getCacheSize(), 0);
    EXPECT_EQ(cache.getNotStartedDropCount(), 2u);
    EXPECT_EQ(log.count("PQ Event Logger not started", log4cxx::Level::getWarn()), 2) << log.dump();
    // A drop for this reason happens before any write is tried.
    EXPECT_TRUE(cache.attempts.empty());

    // Held-back records stay while the logger is stopped, and their
    // attempts are not used up.
    start();
    cache.logEvent(makeRecord(TriggerType::Swell, ts(12, 0)));
    ASSERT_EQ(cache.getCacheSize(), 1);
    // Lets the logger appear stopped while a record is already waiting. Unlike the new records
    // above, this one is kept.
    LoggerTestHook::set(LoggerTestHook::LoggerNotStarted);
    setFinished(events[0]);
    cache.checkUnloggedEvents();
    EXPECT_EQ(cache.getCacheSize(), 1);
    EXPECT_TRUE(cache.attempts.empty());
    LoggerTestHook::clear();
    // The next check after the logger is back writes the record, with no new event needed.
    cache.checkUnloggedEvents();
    EXPECT_EQ(storedStarts(), (std::vector<std::int32_t> {12}));
}

// A logger created after startStopLoggers() was not part of that start. The cache starts it when
// its first record arrives, so the record is not counted as a drop.
TEST_F(EventCacheWriting, ALoggerMadeWhileTheLoggersRunIsStartedForItsFirstRecord)
{
    start();
    logger::LoggerDataPqEvent late {QStringLiteral("channel.LoggerQualityEvent2"), nullptr};
    late.setLoggerName(QStringLiteral("LoggerQualityEvent2"));
    EXPECT_FALSE(late.isStarted()) << "not started by the loggers' start, which it missed";
    // A plain cache of its own for the second logger; the fixture's cache stays tied to the first
    // one.
    EventCache lateCache {events};
    lateCache.setLogger(&late);
    lateCache.logEvent(makeRecord(TriggerType::Swell, ts(10, 0)));
    EXPECT_EQ(lateCache.getNotStartedDropCount(), 0u);
    EXPECT_TRUE(late.isStarted());
    EXPECT_EQ(storedStarts(), (std::vector<std::int32_t> {10}));
}

TEST_F(EventCacheWriting, FailedWriteIsRetriedAndSucceeds)
{
    start();
    // This makes the real logger's write fail, so the test covers the whole path and not just the
    // override in FailingCache.
    LoggerTestHook::set(LoggerTestHook::WriteFails);
    cache.logEvent(makeRecord(TriggerType::Swell, ts(70, 0)));
    ASSERT_EQ(cache.getCacheSize(), 1);
    EXPECT_FALSE(cache.getPqEvent(0)->resultValid);
    // The record stays in the cache, marked as failed, and its first attempt is counted.
    EXPECT_EQ(cache.getPqEvent(0)->writeAttempts, 1);
    EXPECT_TRUE(storedStarts().empty());

    LoggerTestHook::clear();
    // The retry happens at the next check; a success removes the record and leaves the drop
    // counter at 0.
    cache.checkUnloggedEvents();
    EXPECT_EQ(cache.getCacheSize(), 0);
    EXPECT_EQ(storedStarts(), (std::vector<std::int32_t> {70}));
    EXPECT_EQ(cache.getWriteFailureDropCount(), 0u);
}

// A failing record holds back the younger ones to keep the order, so the number of its attempts
// has to be limited. After the third one it is dropped and the way is free.
TEST_F(EventCacheWriting, RecordThatKeepsFailingIsDroppedAndReleasesTheYoungerOnes)
{
    start();
    cache.failing.insert(80);
    oxtest::LogCapture log;
    cache.logEvent(makeRecord(TriggerType::Swell, ts(80, 0)));  // attempt 1
    cache.logEvent(makeRecord(TriggerType::Swell, ts(81, 0)));  // held behind it; attempt 2
    EXPECT_EQ(cache.getCacheSize(), 2);
    // The record from 81 s was not tried at all: the older one failed again before its turn came.
    EXPECT_EQ(cache.attempts[81], 0);
    cache.checkUnloggedEvents();                                 // the block fails; attempt 3: dropped, 81 follows
    // The failed block is not among these attempts; the third one comes from writing record by
    // record afterwards.
    EXPECT_EQ(cache.attempts[80], EventCache::MaxWriteAttempts);
    EXPECT_EQ(cache.getCacheSize(), 0);
    EXPECT_EQ(cache.getWriteFailureDropCount(), 1u);
    EXPECT_EQ(storedStarts(), (std::vector<std::int32_t> {81}));
    EXPECT_EQ(log.count("record dropped", log4cxx::Level::getError()), 1) << log.dump();
}

// A full card is not the record's fault, so such failures do not count as attempts. Otherwise the
// record would be lost after three checks, long before anyone could make space.
TEST_F(EventCacheWriting, ARecordThatFindsTheCardFullKeepsItsAttemptsUntilThereIsSpace)
{
    start();
    // The database file may not grow from here on. Records still fit into the space it already
    // has, which is why the loop below logs until one stays in the cache.
    ASSERT_TRUE(LoggerDatabase::instance().limitGrowth(0));
    // Until a record finds the card full (the last page's room taken).
    std::int32_t second = 100;
    // The upper bound of 500 records ends the loop if the limit has no effect; the assertion after
    // it then names the reason.
    while (cache.getCacheSize() == 0 && second < 600) {
        cache.logEvent(makeRecord(TriggerType::Swell, ts(second++, 0)));
    }
    ASSERT_EQ(cache.getCacheSize(), 1) << "the card never filled";
    EXPECT_TRUE(logger.lastWriteFailedForSpace());
    // A second record queues up behind the first, to show that both survive.
    cache.logEvent(makeRecord(TriggerType::Swell, ts(second++, 0)));
    // Twice as many checks as a record has attempts: if even half of them counted, the records
    // would be gone.
    for (int i = 0; i < 2 * EventCache::MaxWriteAttempts; ++i) {
        cache.checkUnloggedEvents();
    }
    ASSERT_EQ(cache.getCacheSize(), 2) << "kept while the card is full";
    EXPECT_EQ(cache.getPqEvent(0)->writeAttempts, 0);
    EXPECT_EQ(cache.getWriteFailureDropCount(), 0u);

    // Lifts the limit again.
    ASSERT_TRUE(LoggerDatabase::instance().limitGrowth(-1));
    cache.checkUnloggedEvents();
    EXPECT_EQ(cache.getCacheSize(), 0);
    std::vector<std::int32_t> expected;
    // second was raised after each record, so the stored ones are 100 up to second - 1, including
    // the two that waited.
    for (std::int32_t t = 100; t < second; ++t) {
        expected.push_back(t);
    }
    EXPECT_EQ(storedStarts(), expected) << "every record once, in start order";
}

namespace {

// How the records held while the card failed go out once it works again.
enum class CardRelease { Check, NextRecord, Stop };

// One spell of card failure: how many records fall into it, what else holds them back, how it ends
// and how many are lost.
struct FailingCardCase
{
    const char* name;
    int during;          // records logged while the card fails
    bool heldByDip;      // a dip running before them holds them back until after the card works again
    CardRelease release; // Stop: the card still fails at the stop
    int overflow;        // records dropped for the cache's bound
};

// The excerpts' ranges a record names, made from its start second.
DataPqEvent linkedRecord(EnumTriggerType type, std::int32_t second)
{
    // For second 1000 the record starts at 1000.25, its RMS ranges run from 999.25 to 1002.35 and
    // its sample range from 1000.15 to 1000.45. The ranges differ from record to record, so a
    // stored record that got the ranges of another one is noticed.
    DataPqEvent r = makeRecord(type, ts(second, 250000000));
    r.rmsTimeRanges[0] = {Timespec32(second - 1, 250000000), Timespec32(second + 2, 350000000)};
    r.rmsTimeRanges[1] = {Timespec32(second - 1, 250000000), Timespec32(second + 2, 350000000)};
    r.sampleTimeRange = {Timespec32(second, 150000000), Timespec32(second, 450000000)};
    return r;
}

bool sameRange(const DataPqEventTimeRange& a, const DataPqEventTimeRange& b)
{
    return a.start.tv_sec == b.start.tv_sec && a.start.tv_nsec == b.start.tv_nsec && a.end.tv_sec == b.end.tv_sec &&
           a.end.tv_nsec == b.end.tv_nsec;
}

} // namespace

// Before, a failing card (an I/O error, not a full card) cost every held
// record an attempt at each check, and after three the record was dropped:
// a spell of a few seconds lost the events of it.
TEST_F(EventCacheWriting, RecordsWaitForAFailingCardInStartOrderWithTheirAttempts)
{
    // The name of the flag file comes from the environment of the test run; without it no write
    // would fail and the cases would prove nothing.
    ASSERT_NE(qgetenv("OX_FAILING_WRITES"), QByteArray()) << "the test runs with the failing card's flag name";
    // Writes to the card fail for as long as this file exists.
    const QString flag = root.path("/mnt/sdcard/") + QString::fromLocal8Bit(qgetenv("OX_FAILING_WRITES"));
    const FailingCardCase cases[] = {
        {"failing during one event", 1, false, CardRelease::Check, 0},
        {"failing across several events, released by the next record", 4, false, CardRelease::NextRecord, 0},
        {"failing across several events held behind a dip", 3, true, CardRelease::Check, 0},
        {"the cache's bound reached", EventCache::MaxCachedRecords + 3, false, CardRelease::Check, 3},
        {"still failing at the stop", 3, false, CardRelease::Stop, 0},
    };
    start();
    // Runs on through all cases, since they share one database and its start times have to keep
    // rising.
    std::int32_t second = 1000;
    for (const FailingCardCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<logger::SinglePqEvent> caseEvents = pqtest::makeEvents();
        // A new cache for each case, so the drop counters and the once-only log lines start from
        // zero, while the logger is shared.
        FailingCache cardCache {caseEvents};
        cardCache.setLogger(&logger);
        oxtest::LogCapture log;
        const std::size_t storedBefore = storedRecords().size();
        std::vector<DataPqEvent> logged;
        // Keeps a copy of each record before logging it; the copies are compared with the database
        // at the end.
        const auto logOne = [&](EnumTriggerType type) {
            logged.push_back(linkedRecord(type, second++));
            cardCache.logEvent(logged.back());
        };
        logOne(TriggerType::Swell); // written before the card fails
        if (c.heldByDip) {
            // Takes a second of its own, before those of the records that follow, so the dip is
            // the oldest event of the spell.
            setRunning(caseEvents[0], TriggerType::Dip, ts(second++, 0));
        }
        {
            // Only the existence of the file matters; it is closed at the end of the block and
            // stays in place.
            QFile marker(flag);
            ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
        }
        for (int i = 0; i < c.during; ++i) {
            logOne(i % 2 == 0 ? TriggerType::Swell : TriggerType::FalseDip);
        }
        if (c.heldByDip) {
            setFinished(caseEvents[0]);
            logged.push_back(linkedRecord(TriggerType::TrueDip, caseEvents[0].getStartTime().tv_sec));
            cardCache.logEvent(logged.back());
            // The dip's record was logged last but starts first among the waiting ones, so the
            // expected list is sorted by start. The first entry is left out, as it was stored
            // before the card failed.
            std::stable_sort(logged.begin() + 1, logged.end(), [](const DataPqEvent& a, const DataPqEvent& b) {
                return a.utcStart.tv_sec < b.utcStart.tv_sec;
            });
        }
        // The timer's checks while the card fails: no attempt is spent.
        for (int i = 0; i < 2 * EventCache::MaxWriteAttempts; ++i) {
            cardCache.checkUnloggedEvents();
        }
        // All records logged, less the one written before the failure and the dropped ones. At the
        // cache's bound that is 260 - 1 - 3 = 256; with the dip it is 5 - 1 - 0 = 4.
        const int waiting = static_cast<int>(logged.size()) - 1 - c.overflow;
        ASSERT_EQ(cardCache.getCacheSize(), waiting) << log.dump();
        for (int i = 0; i < waiting; ++i) {
            // The attempts stay at 0 although the card was tried while the records waited, which
            // is what lets them outlast a long failure.
            EXPECT_EQ(cardCache.getPqEvent(static_cast<unsigned>(i))->writeAttempts, 0) << i;
        }
        EXPECT_EQ(cardCache.getWriteFailureDropCount(), 0u);
        EXPECT_EQ(cardCache.getOverflowDropCount(), static_cast<std::uint64_t>(c.overflow));
        EXPECT_EQ(storedRecords().size(), storedBefore + 1);
        EXPECT_TRUE(logger.lastWriteFailedForCard());
        // The warning comes once for the whole spell, not once per record or check.
        EXPECT_EQ(log.count("Writes to the logger card fail: PQ event records wait for it in the event cache",
                            log4cxx::Level::getWarn()),
                  1)
            << log.dump();
        EXPECT_EQ(log.count("Event cache full (256 records, waiting for the logger card)", log4cxx::Level::getError()),
                  c.overflow > 0 ? 1 : 0)
            << log.dump();
        // The newest are dropped: what waits is what the card missed first.
        logged.erase(logged.end() - c.overflow, logged.end());

        ASSERT_TRUE(QFile::remove(flag));
        if (c.release == CardRelease::Stop) {
            // Sets the flag again before the flush, so that the card is still failing when the
            // cache is emptied.
            QFile marker(flag);
            ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
            marker.close();
            cardCache.flush();
            ASSERT_TRUE(QFile::remove(flag));
            EXPECT_EQ(cardCache.getCacheSize(), 0);
            // Records given up at the stop have a counter of their own and do not count as write
            // failures or overflow.
            EXPECT_EQ(cardCache.getStopDropCount(), static_cast<std::uint64_t>(waiting));
            EXPECT_EQ(log.count(QStringLiteral("%1 PQ event records held while writes to the logger card fail are not "
                                               "written at the stop")
                                    .arg(waiting)
                                    .toStdString(),
                                log4cxx::Level::getError()),
                      1)
                << log.dump();
            EXPECT_EQ(log.count("record dropped"), 0) << "one line for all of them\n" << log.dump();
            EXPECT_EQ(storedRecords().size(), storedBefore + 1);
            // The card works again for the next case.
            cardCache.logEvent(linkedRecord(TriggerType::Swell, second++));
            continue;
        }
        if (c.release == CardRelease::NextRecord) {
            // The new record is younger than the waiting ones, so they have to be written before
            // it.
            logOne(TriggerType::Swell);
        } else {
            cardCache.checkUnloggedEvents();
        }
        EXPECT_EQ(cardCache.getCacheSize(), 0);
        EXPECT_EQ(log.count("The logger card takes PQ event records again", log4cxx::Level::getInfo()), 1)
            << log.dump();
        if (c.overflow > 0) {
            EXPECT_EQ(log.count(QStringLiteral("Event cache has room again: %1 records were dropped while it was full")
                                    .arg(c.overflow)
                                    .toStdString(),
                                log4cxx::Level::getInfo()),
                      1)
                << log.dump();
            // The record taken after the drops says that events are missing.
            logOne(TriggerType::Swell);
        }
        const std::vector<DataPqEvent> all = storedRecords();
        // Earlier cases have left their records in the database, so this case's records begin at
        // storedBefore.
        ASSERT_EQ(all.size(), storedBefore + logged.size());
        for (std::size_t i = 0; i < logged.size(); ++i) {
            const DataPqEvent& stored = all[storedBefore + i];
            const DataPqEvent& given = logged[i];
            EXPECT_EQ(stored.utcStart.tv_sec, given.utcStart.tv_sec) << i;
            EXPECT_EQ(stored.utcStart.tv_nsec, given.utcStart.tv_nsec) << i;
            EXPECT_EQ(stored.triggerType, given.triggerType) << i;
            for (int r = 0; r < DataPqEvent::NumRmsTimeRanges; ++r) {
                EXPECT_TRUE(sameRange(stored.rmsTimeRanges[r], given.rmsTimeRanges[r])) << i << " RMS range " << r;
            }
            EXPECT_TRUE(sameRange(stored.sampleTimeRange, given.sampleTimeRange)) << i;
            // Only the record logged after the drops is marked; those that waited are complete and
            // keep quality 0.
            const bool afterDrops = c.overflow > 0 && i + 1 == logged.size();
            EXPECT_EQ(stored.getQuality(), afterDrops ? QualityFlags::ModuleInterval_Incomplete : 0u) << i;
        }
    }
}

TEST_F(EventCacheWriting, FlushAtStopWritesHeldRecordsInStartOrder)
{
    start();
    // This dip blocks all three records to the end of the test, so whatever is stored was written
    // by flush() in spite of it.
    setRunning(events[0], TriggerType::Dip, ts(1, 0)); // never ends
    cache.logEvent(makeRecord(TriggerType::Swell, ts(9, 0)));
    cache.logEvent(makeRecord(TriggerType::Swell, ts(3, 0)));
    cache.failing.insert(5);
    cache.logEvent(makeRecord(TriggerType::Swell, ts(5, 0)));
    ASSERT_EQ(cache.getCacheSize(), 3);
    cache.flush();
    EXPECT_EQ(cache.getCacheSize(), 0);
    EXPECT_EQ(storedStarts(), (std::vector<std::int32_t> {3, 9}));
    // The record at 5 s had not been tried while it was held. flush() uses up all its attempts in
    // one go, since there will be no later check, and still writes the one at 9 s after it.
    EXPECT_EQ(cache.attempts[5], EventCache::MaxWriteAttempts);
    EXPECT_EQ(cache.getWriteFailureDropCount(), 1u);
}

TEST_F(EventCacheWriting, CacheIsBoundedWithOneLoggedEpisodeOfDrops)
{
    start();
    setRunning(events[0], TriggerType::Dip, ts(1, 0));
    // Fills the cache exactly to its bound; the running dip from 1 s keeps all of them there.
    for (int i = 0; i < EventCache::MaxCachedRecords; ++i) {
        cache.logEvent(makeRecord(TriggerType::Swell, ts(100 + i, 0)));
    }
    ASSERT_EQ(cache.getCacheSize(), EventCache::MaxCachedRecords);
    oxtest::LogCapture log;
    for (int i = 0; i < 3; ++i) {
        // These start earlier than everything in the cache and are still dropped: the order of
        // arrival decides, not the start time, and no waiting record is pushed out.
        cache.logEvent(makeRecord(TriggerType::Swell, ts(50 + i, 0)));
    }
    EXPECT_EQ(cache.getCacheSize(), EventCache::MaxCachedRecords);
    EXPECT_EQ(cache.getOverflowDropCount(), 3u);
    EXPECT_EQ(log.count("Event cache full", log4cxx::Level::getError()), 1) << log.dump();
    // The message about free room belongs to the end of the episode, so it must not appear while
    // the cache is still full.
    EXPECT_EQ(log.count("room again"), 0) << log.dump();

    setFinished(events[0]);
    cache.checkUnloggedEvents();
    // All records that were waiting get written, none of the three dropped ones. The closing line
    // then gives their number.
    EXPECT_EQ(storedStarts().size(), static_cast<std::size_t>(EventCache::MaxCachedRecords));
    EXPECT_EQ(log.count("Event cache has room again: 3 records were dropped while it was full",
                        log4cxx::Level::getInfo()),
              1)
        << log.dump();
}

TEST_F(EventCacheWriting, LoggerNamesAndDeleteDropsCachedRecords)
{
    EXPECT_EQ(logger.getLoggerName(), QStringLiteral("LoggerQualityEvent1"));
    EXPECT_EQ(logger.getConfiguratedMeasuredTypeId(), logger.getLoggerName());
    EXPECT_EQ(logger.getDataBlockSize(), 232);
    EXPECT_EQ(logger.getLoggerType(), 3);
    EXPECT_EQ(logger.getLoggerDataType(), 5);
    EXPECT_EQ(logger.getTimerState().size(), 3);
    start();
    // This is the logger's own write cache, not the EventCache of the other tests; it needs a size
    // before it can take a record.
    logger.getCache().setSize(4);
    const DataPqEvent r = makeRecord(TriggerType::Swell, ts(5, 0));
    EXPECT_TRUE(logger.getCache().writeLoggerItem(&r));
    EXPECT_EQ(logger.getCache().getItemCount(), 1);
    // Deleting the logger's data also discards what is still in its write cache. Otherwise the
    // flush below would write a record from before the deletion.
    logger.deleteActualLogger(true);
    EXPECT_EQ(logger.getCache().getItemCount(), 0);
    EXPECT_TRUE(logger.flush());
    EXPECT_TRUE(storedStarts().empty());
}

// Uses no fixture, so no database is open. The missing database is reported as a warning and not
// as a failed initialize(), so a caller that checks the result carries on.
TEST(LoggerDataPqEventInit, AnswersTrueAndWarnsWithoutADatabase)
{
    oxtest::TestRoot root;
    logger::LoggerDataPqEvent logger;
    // The name that the default constructor gives, before any setLoggerName().
    EXPECT_EQ(logger.getLoggerName(), QStringLiteral("channel.LoggerDataPqEvent"));
    oxtest::LogCapture log;
    EXPECT_TRUE(logger.initialize());
    EXPECT_EQ(log.count("not initialised", log4cxx::Level::getWarn()), 1) << log.dump();
}
