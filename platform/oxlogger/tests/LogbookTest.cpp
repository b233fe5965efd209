// The logbooks (LoggerEventAlarm) on a real database: entries with the
// texts they were handed with, through the cache and its timer, the size
// limit, the delete of one logbook, and the entries as a user reads them
// with sqlite3; the statistic aggregator's interval count and array rule.

#include "LoggerDbFixture.h"

#include "LoggerEventAlarm.h"
#include "LoggerTestHook.h"
#include "StatisticAggregator.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Makes an event from three numbers; the text index is one below the event number, so number 7
// gets index 6. The fixed 5 ns lets a test see that nanoseconds are stored too.
DataEvent entry(int seconds, int number, int value)
{
    DataEvent e;
    e.time.tv_sec = seconds;
    e.time.tv_nsec = 5;
    e.eventNumber = number;
    e.value = value;
    e.textIndex = number - 1;
    return e;
}

// Opens a database for each test with the timers on a manual clock, so cached entries are written
// by the clock only when a test advances it. TearDown puts both hook and clock back, as they are
// shared by the whole program.
class LogbookTest : public loggertest::LoggerDbTest
{
protected:
    void SetUp() override
    {
        LoggerDbTest::SetUp();
        LoggerTestHook::clear();
        // Set before open(), so that no timer of this test runs on real time.
        LoggerTimerService::setManualClock(true);
        ASSERT_TRUE(open());
    }
    void TearDown() override
    {
        LoggerTestHook::clear();
        LoggerTimerService::setManualClock(false);
    }
    // Reads through the database file and not through the logger, so entries still cached or held
    // do not show. Ordering by id gives the order of writing, not of the event times.
    QJsonArray entries(const QString& logbook)
    {
        return loggertest::sqliteRows(
            databaseFile(),
            QStringLiteral("SELECT e.time_s, e.time_ns, e.event_number, e.value, e.input_index, e.text, "
                           "hex(e.data) AS data, e.series_id FROM logbook_entries e JOIN logbooks b ON "
                           "b.id = e.logbook_id WHERE b.name = '%1' ORDER BY e.id")
                .arg(logbook));
    }
};

} // namespace

TEST_F(LogbookTest, ALogbookNamedWhileTheDatabaseIsOpenIsInitialisedAtOnceAndWritesOnlyWhenStarted)
{
    LoggerEventAlarm book;
    EXPECT_FALSE(book.isInitialized());
    EXPECT_TRUE(book.setLoggerName("alarm"));
    EXPECT_TRUE(book.isInitialized());
    EXPECT_EQ(book.getLoggerName(), QStringLiteral("alarm"));

    // The logbook is initialised but the loggers are not started, so the entry is refused; the
    // single row found below shows that it was not kept for later either.
    EXPECT_FALSE(book.logEventItem(entry(100, 7, 1), QStringLiteral("before the start")));
    ASSERT_TRUE(db.startStopLoggers(true));
    EXPECT_TRUE(book.isStarted());
    // In the data column read below, second 101 is 0x65 and gives the first word 65000000; 5 ns,
    // number 7, value 1, a zero word and index 6 follow.
    EXPECT_TRUE(book.logEventItem(entry(101, 7, 1), QStringLiteral("door open")));
    const QJsonArray rows = entries("alarm");
    ASSERT_EQ(rows.size(), 1);
    const QJsonObject r = rows[0].toObject();
    EXPECT_EQ(r.value("time_s").toInt(), 101);
    EXPECT_EQ(r.value("time_ns").toInt(), 5);
    EXPECT_EQ(r.value("event_number").toInt(), 7);
    EXPECT_EQ(r.value("value").toInt(), 1);
    EXPECT_EQ(r.value("input_index").toInt(), 6);
    EXPECT_EQ(r.value("text").toString(), QStringLiteral("door open"));
    // The six little-endian words, exactly as handed over.
    EXPECT_EQ(r.value("data").toString(), QStringLiteral("650000000500000007000000010000000000000006000000"));
    EXPECT_GT(r.value("series_id").toInt(), 0);
}

TEST_F(LogbookTest, AnUnknownLogbookIsRefusedWithItsName)
{
    ASSERT_TRUE(db.startStopLoggers(true));
    LoggerEventAlarm book;
    // The result is not checked here, because the refusal under test is that of the first entry,
    // whose error has to name the logbook.
    book.setLoggerName("nosuch");
    EXPECT_FALSE(book.logEventItem(entry(100, 1, 1), QString()));
    EXPECT_TRUE(db.getLastError().contains("nosuch")) << db.getLastError().toStdString();
}

TEST_F(LogbookTest, CachedEntriesKeepTheirOwnTextsAndTheTimerWritesThem)
{
    ASSERT_TRUE(db.startStopLoggers(true));
    LoggerEventAlarm book;
    book.setLoggerName("event");
    // Three entries stay below this cache size, so only the timer can cause the write in this
    // test.
    book.getCache().setSize(100);
    book.getCache().getCacheTimer().setTimeout(1000);
    // The quotes and the semicolon would end a string or a statement if the text were pasted into
    // SQL, so it must come back unchanged and both logbooks must still be there.
    const QString hostile = QStringLiteral("it's \"quoted\"; DROP TABLE event;--");
    EXPECT_TRUE(book.logEventItem(entry(100, 1, 1), QStringLiteral("first")));
    EXPECT_TRUE(book.logEventItem(entry(101, 2, 0), hostile));
    // The table changes while two entries are cached. Their texts must stay those handed over with
    // them, not be looked up again by index when they are written.
    EXPECT_TRUE(book.updateEventStrings({"changed", "table"}));
    EXPECT_TRUE(book.logEventItem(entry(102, 1, 0), QStringLiteral("Grüße")));
    EXPECT_EQ(book.getCache().getItemCount(), 3);
    EXPECT_EQ(entries("event").size(), 0);
    // The timeout is 1000, so 999 must write nothing and one more must write all three entries.
    LoggerTimerService::advance(999);
    EXPECT_EQ(entries("event").size(), 0);
    LoggerTimerService::advance(1);
    const QJsonArray rows = entries("event");
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0].toObject().value("text").toString(), QStringLiteral("first"));
    EXPECT_EQ(rows[1].toObject().value("text").toString(), hostile);
    EXPECT_EQ(rows[2].toObject().value("text").toString(), QStringLiteral("Grüße"));
    EXPECT_EQ(book.getEventStrings(), (QList<QByteArray> {"changed", "table"}));
    EXPECT_EQ(book.getEventStringsUpdateCount(), 1);
    EXPECT_EQ(loggertest::sqliteText(databaseFile(), "SELECT count(*) FROM logbooks"), QStringLiteral("2"))
        << "the hostile text changed nothing else";
}

TEST_F(LogbookTest, EntriesOfAFullCardAreHeldWithTheirTextsAndWrittenInOrderWhenItHasSpace)
{
    ASSERT_TRUE(db.startStopLoggers(true));
    LoggerEventAlarm book;
    book.setLoggerName("alarm");
    // A growth of 0 keeps the database from getting larger, but pages already in the file may
    // still have room, so some entries succeed before the first one is held.
    ASSERT_TRUE(LoggerDatabase::instance().limitGrowth(0));
    int n = 0;
    // Until an entry finds the card full (the last page's room taken).
    while (book.getCache().getHeldCount() == 0 && n < 5000) {
        // The call answers true for a held entry too, so the held count, not the result, tells
        // when the card is full. The limit of 5000 ends the loop if that never happens.
        ASSERT_TRUE(book.logEventItem(entry(100 + n, 1, n % 2), QStringLiteral("e%1").arg(n)));
        ++n;
    }
    ASSERT_GT(book.getCache().getHeldCount(), 0) << "the card never filled";
    const int written = entries("alarm").size();
    for (int i = 0; i < 5; ++i, ++n) {
        EXPECT_TRUE(book.logEventItem(entry(100 + n, 2, 1), QStringLiteral("held %1").arg(n)));
    }
    // The loop ended on its first held entry and five more followed, so six are held, and none of
    // them reached the table.
    EXPECT_EQ(book.getCache().getHeldCount(), n - written);
    EXPECT_EQ(entries("alarm").size(), written);

    // -1 lifts the limit. The next entry is what triggers the write, and the held ones must go in
    // before it to keep the order of time.
    ASSERT_TRUE(LoggerDatabase::instance().limitGrowth(-1));
    EXPECT_TRUE(book.logEventItem(entry(100 + n, 1, 0), QStringLiteral("after")));
    ++n;
    const QJsonArray rows = entries("alarm");
    ASSERT_EQ(rows.size(), n);
    for (int i = 0; i < n; ++i) {
        const QJsonObject row = rows[i].toObject();
        EXPECT_EQ(row.value("time_s").toInt(), 100 + i);
        // With n = 20, for example, rows 0 to 13 are "e" entries, including the one first held at
        // 13, rows 14 to 18 are the five "held" ones and row 19 is "after".
        const QString text = i == n - 1 ? QStringLiteral("after")
                             : i < n - 6 ? QStringLiteral("e%1").arg(i)
                                         : QStringLiteral("held %1").arg(i);
        EXPECT_EQ(row.value("text").toString(), text) << "entry " << i;
    }
    EXPECT_EQ(book.getCache().getHeldCount(), 0);
}

TEST_F(LogbookTest, TheLibrarysStopWritesTheCachedEntriesEvenWithTheTimerClosed)
{
    ASSERT_TRUE(db.startStopLoggers(true));
    LoggerEventAlarm book;
    book.setLoggerName("event");
    book.getCache().setSize(100);
    book.getCache().getCacheTimer().setTimeout(1000);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(book.logEventItem(entry(100 + i, 1, i % 2), QStringLiteral("e%1").arg(i)));
    }
    book.closeTimer();
    // Five times the timeout passes without a write because the timer is closed; the entries stay
    // cached until the stop below writes them.
    LoggerTimerService::advance(5000);
    EXPECT_EQ(entries("event").size(), 0);
    ASSERT_TRUE(db.startStopLoggers(false));
    const QJsonArray rows = entries("event");
    ASSERT_EQ(rows.size(), 5);
    EXPECT_EQ(rows[4].toObject().value("text").toString(), QStringLiteral("e4"));
}

TEST_F(LogbookTest, DeletingOneLogbookLeavesTheOthersAndTheSizeLimitPrunesTheOldest)
{
    ASSERT_TRUE(db.startStopLoggers(true));
    LoggerEventAlarm events;
    LoggerEventAlarm alarms;
    events.setLoggerName("event");
    alarms.setLoggerName("alarm");
    // An entry's data is six words of four bytes, 24 bytes, so the limit leaves room for three. Of
    // a0 to a4 the first two are pruned and a2 becomes the oldest.
    alarms.setMaximumFileSize(3 * 24);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(events.logEventItem(entry(100 + i, 1, 1), QStringLiteral("e")));
        EXPECT_TRUE(alarms.logEventItem(entry(100 + i, 2, 1), QStringLiteral("a%1").arg(i)));
    }
    const QJsonArray kept = entries("alarm");
    ASSERT_EQ(kept.size(), 3);
    EXPECT_EQ(kept[0].toObject().value("text").toString(), QStringLiteral("a2"));
    // The qualified name calls the base class's version directly, even if the logbook class has a
    // function of the same name.
    EXPECT_TRUE(events.LoggerBase::deleteActualLogger(true));
    EXPECT_EQ(entries("event").size(), 0);
    EXPECT_EQ(entries("alarm").size(), 3);
    // Only the entries were deleted; the logbook itself stays usable and takes new ones without
    // being named again.
    EXPECT_TRUE(events.logEventItem(entry(200, 1, 0), QStringLiteral("after")));
    EXPECT_EQ(entries("event").size(), 1);
}

TEST_F(LogbookTest, TheLoggerOperationsAnswerByTheDatabase)
{
    ASSERT_TRUE(db.startStopLoggers(true));
    LoggerEventAlarm book;
    book.setLoggerName("event");
    EXPECT_TRUE(book.startLogger());
    EXPECT_TRUE(book.updateAccess());
    EXPECT_TRUE(book.closeFile());
    EXPECT_TRUE(book.reOpenFile());
    // This stops one logbook while the library's loggers go on, which is why startLogger() can
    // succeed again below.
    EXPECT_TRUE(book.stopLogger());
    EXPECT_FALSE(book.isStarted());
    EXPECT_TRUE(book.startLogger()) << "started again while the loggers run";
    EXPECT_TRUE(book.getMeasuredTypeId().isEmpty());
    // The hook makes the library answer as if the database were not initialised, without closing
    // it; TearDown clears it again.
    LoggerTestHook::set(LoggerTestHook::DatabaseNotInitialized);
    EXPECT_FALSE(book.updateAccess());
    EXPECT_FALSE(book.updateEventStrings({"x"}));
    EXPECT_FALSE(book.LoggerBase::deleteActualLogger(true));
}

// ---- the statistic aggregator ----

namespace {

timespec at(long s, long ns = 0)
{
    timespec t {};
    t.tv_sec = s;
    t.tv_nsec = ns;
    return t;
}

} // namespace

TEST(StatisticAggregator, IntervalsBetweenTwoTimes)
{
    // 9 s divided by 3 s is 3; the next line joins seconds and nanoseconds first, so 1.5 s gives
    // 0.5. A later first time gives a negative count, and a zero interval gives 0 instead of a
    // division by zero.
    EXPECT_DOUBLE_EQ(StatisticAggregator::getIntervals(at(100), at(109), at(3)), 3.0);
    EXPECT_DOUBLE_EQ(StatisticAggregator::getIntervals(at(100), at(101, 500000000), at(3)), 0.5);
    EXPECT_DOUBLE_EQ(StatisticAggregator::getIntervals(at(109), at(100), at(3)), -3.0);
    EXPECT_DOUBLE_EQ(StatisticAggregator::getIntervals(at(100), at(109), at(0)), 0.0);
}

TEST(StatisticAggregator, ArraysCountInsideOutsideAndMissing)
{
    // One limit for each order from 0 to 50. The very high first two match the rule that those
    // orders are not compared.
    std::vector<float> limits(51, 2.0f);
    limits[0] = limits[1] = 1e29f;
    DataStatisticBase<long> r;
    r.countInside = 9; // a cleared record starts at its first array: counters 0
    std::vector<float> values(51, 1.0f);
    values[0] = 230.0f; // orders 0 and 1 have no limit
    values[1] = 50.0f;
    StatisticAggregator::addArray(r, at(3), limits.data(), values.data(), 51, at(1000), 0x10);
    EXPECT_EQ(r.timeFirst.tv_sec, 1000);
    EXPECT_EQ(r.timeLast.tv_sec, 1000);
    EXPECT_EQ(r.countInside, 1);
    EXPECT_EQ(r.countOutside, 0);
    EXPECT_EQ(r.countMissing, 0);

    values[50] = 2.5f; // the last compared order exceeds its limit
    StatisticAggregator::addArray(r, at(3), limits.data(), values.data(), 51, at(1009), 0x2);
    EXPECT_EQ(r.countOutside, 1);
    EXPECT_EQ(r.countMissing, 2) << "9 s after the last in 3 s steps: two missing";
    // The flags of all arrays are combined by OR: 0x10 from the first and 0x2 from the second give
    // 0x12.
    EXPECT_EQ(r.qualityFlags, 0x12u);
    EXPECT_EQ(r.timeLast.tv_sec, 1009);

    // The array is longer than the 51 limits, so the comparison has to stop at the compared
    // values; going on to 55 would also read past the end of limits.
    std::vector<float> longer(60, 1.0f);
    longer[55] = 100.0f; // beyond the 51 compared values
    StatisticAggregator::addArray(r, at(3), limits.data(), longer.data(), 60, at(1012), 0);
    EXPECT_EQ(r.countInside, 2);
    values[2] = 2.0f; // a limit itself is inside
    // Puts the last order back below its limit, so the only value in question is order 2, which
    // equals its limit of 2.
    values[50] = 1.0f;
    StatisticAggregator::addArray(r, at(0), limits.data(), values.data(), 51, at(1100), 0);
    EXPECT_EQ(r.countInside, 3);
    EXPECT_EQ(r.countMissing, 2) << "an input interval of 0 counts no missing arrays";
    EXPECT_EQ(r.timeFirst.tv_sec, 1000);
}
