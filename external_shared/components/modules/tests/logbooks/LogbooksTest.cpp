// The event and alarm logger and the temperature alarm logger on a real
// logger database: the entries as a user reads them (sqlite3, the images
// decoded by Python's struct), their order in time, the logbook assignment,
// the texts handed over, resets and audit entries, the temperature
// logbook's cache on the library's manual clock.

#include "LoggersTestSupport.h"

#include "ChannelLoggerEventAlarm.h"
#include "ChannelLoggerTemp.h"
#include "LogbookModules.h"

#include <LoggerTimer.h>
#include <MoCaFactory.h>
#include <QualityFlags.h>
#include <XtqTypes.h>

#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The base fixture opens a database of its own. This configuration replaces it so that all four
// logbooks used by the two loggers exist.
const QByteArray AllLogbooks = R"(<?xml version="1.0"?>
<database schema="1">
  <file name="ox-logger.db"/>
  <logbooks><logbook name="event"/><logbook name="alarm"/><logbook name="state"/><logbook name="temp"/></logbooks>
</database>
)";

// Makes a record with a single value at index 0. The connection index test relies on that length.
BtqPointer boolean(long seconds, long nanoseconds, bool value, Quality quality = QualityFlags::Ok)
{
    BtqPointer r = Btq::create(1u, seconds, nanoseconds, quality);
    r->setValue(value, 0);
    return r;
}

// One logged entry as the tests compare it. The number is the one-based input number, and value is
// 1 for true and 0 for false.
struct Entry
{
    std::string logbook;
    int seconds;
    int nanoseconds;
    int number;
    int value;
};

// Gives each test a running logger database with the four logbooks and a clock that moves only
// when the test advances it. Tests drive the loggers through their slots and read the result back
// from the database file, not from the logger objects.
class LogbookFixture : public loggerstest::LoggersTest
{
protected:
    void SetUp() override
    {
        LoggersTest::SetUp();
        // The database opened by the base fixture has to be closed before it is initialized again
        // with the other configuration.
        db.close();
        root.writeFile("/etc/ox/database.xml", AllLogbooks);
        ASSERT_TRUE(db.initialize(root.path("/etc/ox/database.xml"))) << db.getLastError().toStdString();
        // The manual clock is switched on before the loggers start, so no timer can fire by real
        // time and write cached entries earlier than a test expects.
        LoggerTimerService::setManualClock(true);
        ASSERT_TRUE(db.startStopLoggers(true));
    }
    void TearDown() override
    {
        // The clock mode is set through a static call and is not tied to this fixture object, so
        // it is put back for tests that run afterwards.
        LoggerTimerService::setManualClock(false);
        LoggersTest::TearDown();
    }

    // The entries of one logbook, decoded by logbook_entries.py.
    QJsonArray entries(const QString& logbook) const
    {
        // A separate process reads the file, so only what has really been written is seen; entries
        // still in a logger's cache do not appear. The -B option keeps Python from leaving
        // bytecode files behind.
        QProcess p;
        p.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-B"), QStringLiteral(LOGBOOK_ENTRIES_SCRIPT), databaseFile(), logbook});
        // A script that does not finish within 60 seconds, crashes or returns an error is recorded
        // as a test failure. The caller then gets an empty array and carries on.
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            ADD_FAILURE() << "logbook_entries.py failed: " << p.readAllStandardError().toStdString();
            return QJsonArray();
        }
        return QJsonDocument::fromJson(p.readAllStandardOutput()).array();
    }
    std::vector<Entry> allEntries() const
    {
        std::vector<Entry> out;
        // The logbooks are read one after the other, so the result is grouped by logbook and not
        // sorted by time across them. Expected lists must follow the order event, alarm, state.
        // The temperature logbook is left out.
        for (const char* book : {"event", "alarm", "state"}) {
            for (const QJsonValue& v : entries(QString::fromLatin1(book))) {
                const QJsonObject o = v.toObject();
                const QJsonArray t = o.value("time").toArray();
                out.push_back({book, t[0].toInt(), t[1].toInt(), o.value("number").toInt(), o.value("value").toInt()});
            }
        }
        return out;
    }

    // Names the channel and sets up its interface but does not initialize it. The caller writes
    // its keys, then calls initialize() and checks the result. The module and channel names
    // together form the prefix of the keys, such as "ea.ea1" for "ea.ea1.set7".
    template <typename C>
    std::unique_ptr<C> make(const QByteArray& module, const QByteArray& channel)
    {
        auto c = std::make_unique<C>();
        c->setName(channel);
        c->setFullName(module + "." + channel);
        c->initInterface(nullptr);
        return c;
    }
};

// ---- the event and alarm logger ----

struct Step
{
    int input; // 1 to 44
    long seconds;
    long nanoseconds;
    bool value;
    Quality quality;
};

// One row of the table below: the assignment of the inputs, the values sent in order, and the
// entries expected, grouped as allEntries() returns them.
struct EventCase
{
    const char* name;
    // The assignment 1 sends an input to the event logbook, 2 to alarm and 3 to state. With 0, 4
    // or -1 the input is not logged.
    std::vector<std::pair<int, int>> sets; // input, ".setN"
    std::vector<Step> steps;
    std::vector<Entry> expected;
};

class EventAlarmCases : public LogbookFixture, public ::testing::WithParamInterface<EventCase>
{
};

const Quality Ok = QualityFlags::Ok;
const Quality Reset = QualityFlags::ModuleReset;

TEST_P(EventAlarmCases, EntriesInTheirLogbooksInStrictTimeOrder)
{
    const EventCase& c = GetParam();
    for (const auto& s : c.sets) {
        set("ea.ea1.set" + QByteArray::number(s.first), s.second);
        set("ea.ea1.eventString" + QByteArray::number(s.first), QStringLiteral("text %1").arg(s.first));
    }
    auto m = make<ChannelLoggerEventAlarm>("ea", "ea1");
    ASSERT_TRUE(m->initialize());
    for (const Step& s : c.steps) {
        const BtqPointer r = boolean(s.seconds, s.nanoseconds, s.value, s.quality);
        // The slot is called by name because the input number comes from the table. The direct
        // connection runs it before this line returns, which keeps the steps in order. A name that
        // does not exist gives false.
        const bool invoked = QMetaObject::invokeMethod(m.get(), ("slotInput" + std::to_string(s.input)).c_str(),
                                                       Qt::DirectConnection, Q_ARG(BtqPointer, r));
        ASSERT_TRUE(invoked) << s.input;
    }
    // The entries are read without advancing the manual clock, unlike those of the temperature
    // logger further down.
    const std::vector<Entry> got = allEntries();
    // This has to stop the test on a mismatch, since the loop below indexes both lists with the
    // same number.
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        const Entry& e = c.expected[i];
        EXPECT_EQ(got[i].logbook, e.logbook) << i;
        EXPECT_EQ(got[i].seconds, e.seconds) << i;
        EXPECT_EQ(got[i].nanoseconds, e.nanoseconds) << i;
        EXPECT_EQ(got[i].number, e.number) << i;
        EXPECT_EQ(got[i].value, e.value) << i;
    }
}

// All inputs share one time order, whichever logbook they go to. Three unlogged values at 100 s
// take 0, 1 and 2 ns, so input 5 is logged with 3 ns. In the same way the state entry takes 1 ns
// between two events at 0 and 2. A value at 90 s after one at 100 s and 500 ns becomes 100 s and
// 501 ns, and 999999999 ns plus one becomes 101 s and 0 ns. A reset value takes no place in the
// order, so the next one keeps 0 ns.
INSTANTIATE_TEST_SUITE_P(
    Logbooks, EventAlarmCases,
    ::testing::Values(
        EventCase {"AlarmInputSeven", {{7, 2}}, {{7, 100, 0, true, Ok}, {7, 101, 0, false, Ok}},
                   {{"alarm", 100, 0, 7, 1}, {"alarm", 101, 0, 7, 0}}},
        EventCase {"UnloggedInputsStillAdvanceTheTime",
                   {{1, 0}, {2, 4}, {3, -1}, {5, 1}},
                   {{1, 100, 0, true, Ok}, {2, 100, 0, true, Ok}, {3, 100, 0, true, Ok}, {5, 100, 0, true, Ok}},
                   {{"event", 100, 3, 5, 1}}},
        EventCase {"EqualTimesOnePlusOneAndTwoNanoseconds",
                   {{1, 1}, {2, 3}, {3, 1}},
                   {{1, 100, 0, true, Ok}, {2, 100, 0, false, Ok}, {3, 100, 0, true, Ok}},
                   {{"event", 100, 0, 1, 1}, {"event", 100, 2, 3, 1}, {"state", 100, 1, 2, 0}}},
        EventCase {"AnOlderTimeFollowsTheLastByOneNanosecond", {{1, 1}},
                   {{1, 100, 500, true, Ok}, {1, 90, 0, false, Ok}},
                   {{"event", 100, 500, 1, 1}, {"event", 100, 501, 1, 0}}},
        EventCase {"TheNanosecondsCarryIntoTheSeconds", {{44, 1}},
                   {{44, 100, 999999999, true, Ok}, {44, 100, 5, true, Ok}},
                   {{"event", 100, 999999999, 44, 1}, {"event", 101, 0, 44, 1}}},
        EventCase {"AResetValueLogsNothingAndLeavesTheTime", {{1, 1}},
                   {{1, 100, 0, true, Reset}, {1, 100, 0, false, Ok}},
                   {{"event", 100, 0, 1, 0}}}),
    [](const ::testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

TEST_F(LogbookFixture, AnEntryCarriesItsTextIndexAndTextAndAHostileTextIsStoredAsGiven)
{
    // The quotes, the semicolon and the SQL statement would break or change a statement into which
    // the text were pasted without escaping.
    const QString hostile = QStringLiteral("it's \"open\"; DROP TABLE event;--");
    set("ea.ea1.set7", 2);
    set("ea.ea1.eventString7", hostile);
    auto m = make<ChannelLoggerEventAlarm>("ea", "ea1");
    ASSERT_TRUE(m->initialize());
    // The texts are held by zero-based index, so input 7 has its text at 6. The entry below shows
    // both: number 7 and textIndex 6.
    EXPECT_EQ(m->mAlarmLogger.getEventStrings().value(6), hostile.toUtf8());
    m->slotInput7(boolean(100, 0, true));
    const QJsonArray rows = entries("alarm");
    ASSERT_EQ(rows.size(), 1);
    const QJsonObject e = rows[0].toObject();
    EXPECT_EQ(e.value("number").toInt(), 7);
    EXPECT_EQ(e.value("textIndex").toInt(), 6);
    EXPECT_EQ(e.value("reserved").toInt(), 0);
    EXPECT_EQ(e.value("text").toString(), hostile);
    // The list of logbooks still has the four entries from AllLogbooks after the text has been
    // stored.
    EXPECT_EQ(query("SELECT count(*) AS n FROM logbooks")[0].toObject().value("n").toInt(), 4);
}

TEST_F(LogbookFixture, AValueArrivingWithTheConfigurationThatMovesItsInputIsStillAnEvent)
{
    set("ea.ea1.set4", 1);
    auto m = make<ChannelLoggerEventAlarm>("ea", "ea1");
    ASSERT_TRUE(m->initialize());
    set("ea.ea1.set4", 2);
    // The flag only announces the change. The next value to arrive makes the channel pick it up,
    // without a call to getNewConfiguration() from here.
    m->setGlobalConfigChangedFlag();
    // This value is still logged under the old assignment, and the new one holds from the next
    // value on. So 100 s goes to the event logbook and 101 s to the alarm logbook.
    m->slotInput4(boolean(100, 0, true));
    m->slotInput4(boolean(101, 0, false));
    ASSERT_EQ(entries("event").size(), 1);
    ASSERT_EQ(entries("alarm").size(), 1);
    // The value 0 shows that the alarm entry is the second one sent, not the first one moved over.
    EXPECT_EQ(entries("alarm")[0].toObject().value("value").toInt(), 0);
}

TEST_F(LogbookFixture, TheResetsDeleteTheirLogbooksAndHandTheTextsOverAgain)
{
    set("ea.ea1.set1", 1);
    set("ea.ea1.set2", 2);
    set("ea.ea1.set3", 3);
    set("ea.ea1.eventString1", QStringLiteral("one"));
    auto m = make<ChannelLoggerEventAlarm>("ea", "ea1");
    ASSERT_TRUE(m->initialize());
    // Initializing hands the texts over once. The counts checked later build on this 1.
    ASSERT_EQ(m->mStateLogger.getEventStringsUpdateCount(), 1);
    // Two rounds over three inputs, each assigned to a different logbook, give two entries per
    // logbook and six in all.
    for (int i = 0; i < 2; ++i) {
        m->slotInput1(boolean(100 + i, 0, true));
        m->slotInput2(boolean(100 + i, 0, true));
        m->slotInput3(boolean(100 + i, 0, true));
    }
    ASSERT_EQ(allEntries().size(), 6u);
    const int auditsBefore = auditTexts().size();

    // This reset deletes the event and alarm entries only. The texts, however, go to all three
    // loggers again, which raises the state logger's count to 2 as well.
    m->slotReset(Etq::create(0u, 200, 0));
    EXPECT_EQ(entries("event").size(), 0);
    EXPECT_EQ(entries("alarm").size(), 0);
    EXPECT_EQ(entries("state").size(), 2) << "the state logbook is not touched";
    for (LoggerEventAlarm* l : {&m->mEventLogger, &m->mAlarmLogger, &m->mStateLogger}) {
        EXPECT_EQ(l->getEventStringsUpdateCount(), 2);
        EXPECT_EQ(l->getEventStrings().value(0), QByteArray("one"));
    }
    const QStringList audits = auditTexts("user");
    // The number of all audit texts grows by exactly one, so the reset leaves its user entry and
    // no other.
    ASSERT_EQ(auditTexts().size(), auditsBefore + 1);
    EXPECT_EQ(audits.last(), QStringLiteral("Reset values of ea1"));

    m->slotResetStates(Etq::create(0u, 201, 0));
    EXPECT_EQ(entries("state").size(), 0);
    EXPECT_EQ(auditTexts().size(), auditsBefore + 1) << "no audit entry for the state reset";
    // The third handover to the state logger: one at the start, one with slotReset() and one with
    // this reset.
    EXPECT_EQ(m->mStateLogger.getEventStringsUpdateCount(), 3);

    m->slotInput1(boolean(300, 0, true));
    EXPECT_EQ(entries("event").size(), 1) << "logging goes on after the reset";
}

TEST_F(LogbookFixture, OnlyAChangedTextHandsTheTextsOver)
{
    set("ea.ea1.set3", 1);
    auto m = make<ChannelLoggerEventAlarm>("ea", "ea1");
    ASSERT_TRUE(m->initialize());
    const int before = m->mEventLogger.getEventStringsUpdateCount();
    set("ea.ea1.set3", 2);
    set("ea.ea1.maxFileSize", 48u);
    m->setGlobalConfigChangedFlag();
    m->getNewConfiguration();
    // The index is zero-based, so 2 stands for input 3. This shows that the new assignment was
    // really read, which gives the unchanged count below its meaning.
    EXPECT_EQ(m->getOutputType(2), 2);
    EXPECT_EQ(m->mAlarmLogger.mMaxFileSize.load(), 48);
    // Neither the new assignment nor the new file size touches a text, so nothing is handed over.
    EXPECT_EQ(m->mEventLogger.getEventStringsUpdateCount(), before);
    set("ea.ea1.eventString3", QStringLiteral("three"));
    m->setGlobalConfigChangedFlag();
    m->getNewConfiguration();
    // One changed text goes to all three loggers, although input 3 is assigned to the alarm
    // logbook alone.
    for (LoggerEventAlarm* l : {&m->mEventLogger, &m->mAlarmLogger, &m->mStateLogger}) {
        EXPECT_EQ(l->getEventStringsUpdateCount(), before + 1);
        EXPECT_EQ(l->getEventStrings().value(2), QByteArray("three"));
    }
}

TEST_F(LogbookFixture, AConnectionIndexBeyondTheRecordIsReportedOncePerConfiguration)
{
    set("ea.ea1.set1", 1);
    auto m = make<ChannelLoggerEventAlarm>("ea", "ea1");
    ASSERT_TRUE(m->initialize());
    // boolean() makes records with one value, so index 3 lies beyond them.
    m->mInput1.mValueIndex = 3;
    const int before = errors();
    m->slotInput1(boolean(100, 0, true));
    m->slotInput1(boolean(101, 0, true));
    // Both values are refused and not logged, but only the first raises the error counter.
    EXPECT_EQ(errors(), before + 1);
    EXPECT_EQ(entries("event").size(), 0);
    m->mInput1.mValueIndex = -1;
    m->slotInput1(boolean(102, 0, true));
    ASSERT_EQ(entries("event").size(), 1);
    // The record holds true, so the logged 0 shows that the value was not read from it. The
    // negative index still gives an entry, unlike the one that is too high.
    EXPECT_EQ(entries("event")[0].toObject().value("value").toInt(), 0) << "a negative index reads false";
}

TEST_F(LogbookFixture, StopClosesTheTimersOnce)
{
    auto m = make<ChannelLoggerEventAlarm>("ea", "ea1");
    ASSERT_TRUE(m->initialize());
    // The second call must not close the timers again, so the counts below stay at 1. Stopping
    // also leaves the channel initialized and its logbook name in place.
    m->stop();
    m->stop();
    EXPECT_EQ(m->mEventLogger.getCache().getCacheTimer().getCloseCount(), 1);
    EXPECT_EQ(m->mStateLogger.getCache().getCacheTimer().getCloseCount(), 1);
    EXPECT_TRUE(m->isInitialized());
    EXPECT_EQ(m->mEventLogger.getLogbookName(), QByteArray("event"));
}

// ---- the temperature alarm logger ----

struct TempCase
{
    // The slot is written as in the configuration key. The test derives both the key of the text
    // and the name of the Qt slot from it.
    const char* slot;
    // The zero-based position of the input. It is the text index of the entry, and the event
    // number is one higher.
    int k;
    bool value;
    Quality quality;
    bool logged;
};

class TempCases : public LogbookFixture, public ::testing::WithParamInterface<TempCase>
{
};

TEST_P(TempCases, AnInputGivesItsEventNumberTextIndexAndText)
{
    const TempCase& c = GetParam();
    const QByteArray slot(c.slot);
    set("tl.temp1." + slot + "_str", QStringLiteral("text of %1").arg(c.k));
    auto m = make<ChannelLoggerTemp>("tl", "temp1");
    ASSERT_TRUE(m->initialize());
    // Turns the key name into the slot name by replacing its first letter: temp1_1_alarm1 becomes
    // slotTemp1_1_alarm1.
    const QByteArray method = "slotT" + slot.mid(1);
    ASSERT_TRUE(QMetaObject::invokeMethod(m.get(), method.constData(), Qt::DirectConnection,
                                          Q_ARG(BtqPointer, boolean(100, 0, c.value, c.quality))))
        << method.constData();
    // The entry waits in the logger's cache for 1000 ms. Without this step the database would
    // still be empty and the cases that log would fail.
    LoggerTimerService::advance(1000);
    const QJsonArray rows = entries("temp");
    // The size has to be right before rows[0] is read, and a case that logs nothing must leave no
    // row at all.
    ASSERT_EQ(rows.size(), c.logged ? 1 : 0);
    if (c.logged) {
        const QJsonObject e = rows[0].toObject();
        EXPECT_EQ(e.value("number").toInt(), c.k + 1);
        EXPECT_EQ(e.value("textIndex").toInt(), c.k);
        EXPECT_EQ(e.value("value").toInt(), c.value ? 1 : 0);
        EXPECT_EQ(e.value("text").toString(), QStringLiteral("text of %1").arg(c.k));
    }
}

// The positions in the table fit blocks of five per sensor: alarm1, alarm2, alarm_ptc, breakage,
// shortcircuit. For temp3_2, the sixth sensor, the block starts at 25 and alarm_ptc adds 2, which
// gives 27. The last two rows show how reset values are treated here: false is not logged, but
// true is, whereas the event and alarm logger drops a reset value that is true.
INSTANTIATE_TEST_SUITE_P(Inputs, TempCases,
                         ::testing::Values(TempCase {"temp1_1_alarm1", 0, true, Ok, true},
                                           TempCase {"temp2_1_breakage", 13, true, Ok, true},
                                           TempCase {"temp3_2_alarm_ptc", 27, false, Ok, true},
                                           TempCase {"temp4_2_shortcircuit", 39, true, Ok, true},
                                           TempCase {"temp1_2_alarm2", 6, false, Reset, false},
                                           TempCase {"temp1_2_alarm2", 6, true, Reset, true}),
                         [](const ::testing::TestParamInfo<TempCase>& info) {
                             // The quality and the value are part of the name because
                             // temp1_2_alarm2 occurs twice, and GoogleTest needs a different name
                             // for each case.
                             return std::string(info.param.slot) + (info.param.quality == Reset ? "_reset" : "") +
                                    (info.param.value ? "_true" : "_false");
                         });

TEST_F(LogbookFixture, TheTemperatureLogbookCachesAHundredEntriesForOneSecond)
{
    auto m = make<ChannelLoggerTemp>("tl", "temp1");
    // Capacity and timeout are already set by the constructor, before initialize() has run.
    EXPECT_EQ(m->mTempLogger.getCache().getCapacity(), 100);
    EXPECT_EQ(m->mTempLogger.getCache().getCacheTimer().getTimeout(), 1000);
    ASSERT_TRUE(m->initialize());
    m->slotTemp1_1_alarm1(boolean(100, 0, true));
    m->slotTemp1_1_alarm2(boolean(100, 0, true));
    // Two entries are far below the capacity of 100, so only the timer can write them.
    EXPECT_EQ(m->mTempLogger.getCache().getItemCount(), 2);
    // One millisecond short of the timeout nothing may be written; the single step that follows
    // completes the 1000 ms.
    LoggerTimerService::advance(999);
    EXPECT_EQ(entries("temp").size(), 0);
    LoggerTimerService::advance(1);
    const QJsonArray rows = entries("temp");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[1].toObject().value("time").toArray()[1].toInt(), 1) << "the equal time one nanosecond later";
}

// The clock set back an hour under both loggers: entries keep their true
// times (the clock reads less than the last entry, which lies ahead of it);
// the first one after the step begins a new order, flagged ClockChanged in
// word 4, with one warning; equal times in the new order follow by 1 ns. A
// value older than the last entry while the clock is past that entry (a
// source behind another) still follows the last one by 1 ns: the rows above.
TEST_F(LogbookFixture, AfterTheClockWasSetBackEntriesKeepTheirTrueTimesInANewOrder)
{
    // 2030-01-01 10:31 UTC: ahead of this machine's clock, as the time before
    // a set-back is.
    const long t = 1893493860;
    struct Row
    {
        int seconds, nanoseconds, reserved;
    };
    // The clock is set back at t + 60, and an hour less gives t - 3540. That entry keeps its time
    // and carries the flag, 8 in the reserved word. The next one has the same time and follows by
    // 1 ns without the flag, and t - 3530 is later anyway and stays as it is.
    const std::vector<Row> expected = {
        {int(t), 0, 0}, {int(t + 60), 0, 0}, {int(t - 3540), 0, 8}, {int(t - 3540), 1, 0}, {int(t - 3530), 0, 0}};
    // Both loggers must give the same rows and the same warning, so one check serves both. Its
    // ASSERT only leaves the lambda, so the second logger is tested even if the first one fails.
    auto check = [&](const QJsonArray& rows, const oxtest::LogCapture& log, const char* name) {
        SCOPED_TRACE(name);
        ASSERT_EQ(rows.size(), int(expected.size()));
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const QJsonObject e = rows[int(i)].toObject();
            EXPECT_EQ(e.value("time").toArray()[0].toInt(), expected[i].seconds) << i;
            EXPECT_EQ(e.value("time").toArray()[1].toInt(), expected[i].nanoseconds) << i;
            EXPECT_EQ(e.value("reserved").toInt(), expected[i].reserved) << i;
        }
        // The warning gives the time of the new entry first and then that of the last one. Exactly
        // one is expected, although two more entries with times before t + 60 follow.
        EXPECT_EQ(log.count("the clock was set back: an entry at " + std::to_string(t - 3540) +
                                ".000000000 lies before the last one at " + std::to_string(t + 60) + ".000000000",
                            log4cxx::Level::getWarn()),
                  1)
            << log.dump();
    };
    {
        // Each block has its own log capture, so a warning of the first logger is not counted for
        // the second.
        oxtest::LogCapture log;
        set("ea.ea1.set2", 2);
        auto m = make<ChannelLoggerEventAlarm>("ea", "ea1");
        ASSERT_TRUE(m->initialize());
        m->slotInput2(boolean(t, 0, true));
        m->slotInput2(boolean(t + 60, 0, false));
        m->slotInput2(boolean(t - 3540, 0, true)); // the clock set back an hour at 10:32
        m->slotInput2(boolean(t - 3540, 0, false));
        m->slotInput2(boolean(t - 3530, 0, true));
        // The event and alarm logger's entries can be read at once; the temperature logger below
        // needs the clock advanced first.
        check(entries("alarm"), log, "alarm logbook");
    }
    {
        oxtest::LogCapture log;
        auto m = make<ChannelLoggerTemp>("tl", "temp1");
        ASSERT_TRUE(m->initialize());
        for (const auto& v : std::vector<std::pair<long, bool>> {
                 {t, true}, {t + 60, false}, {t - 3540, true}, {t - 3540, false}, {t - 3530, true}}) {
            m->slotTemp1_1_alarm1(boolean(v.first, 0, v.second));
        }
        LoggerTimerService::advance(1000);
        check(entries("temp"), log, "temperature logbook");
    }
}

TEST_F(LogbookFixture, ANameKeyAloneHandsNoTextsOverAnAlarmTextDoes)
{
    auto m = make<ChannelLoggerTemp>("tl", "temp1");
    ASSERT_TRUE(m->initialize());
    const int before = m->mTempLogger.getEventStringsUpdateCount();
    set("tl.temp1.temp3_1_name_str", QStringLiteral("boiler"));
    m->setGlobalConfigChangedFlag();
    m->getNewConfiguration();
    // The name key belongs to the channel's settings but is not an event text, so the count stays
    // where it was.
    EXPECT_EQ(m->mTempLogger.getEventStringsUpdateCount(), before);
    set("tl.temp1.temp3_1_alarm2_str", QStringLiteral("boiler hot"));
    m->setGlobalConfigChangedFlag();
    m->getNewConfiguration();
    EXPECT_EQ(m->mTempLogger.getEventStringsUpdateCount(), before + 1);
    // The second alarm of temp3_1 has index 21: four sensors come before it with five texts each,
    // and alarm2 is the second in its block.
    EXPECT_EQ(m->mTempLogger.getEventStrings().value(21), QByteArray("boiler hot"));
}

TEST_F(LogbookFixture, CachedAlarmsSurviveTheStopAndTheResetDeletesTheLogbookWithoutAudit)
{
    auto m = make<ChannelLoggerTemp>("tl", "temp1");
    ASSERT_TRUE(m->initialize());
    for (int i = 0; i < 5; ++i) {
        // The values alternate and the times differ, but all five stay below the cache's capacity
        // and are not written yet.
        m->slotTemp2_2_alarm1(boolean(100 + i, 0, i % 2 == 0));
    }
    m->stop();
    // Five times the cache's timeout passes, so an open timer would have written the entries by
    // now.
    LoggerTimerService::advance(5000);
    EXPECT_EQ(entries("temp").size(), 0) << "the closed timer writes nothing";
    ASSERT_TRUE(db.startStopLoggers(false)); // the library's stop flushes every logger
    EXPECT_EQ(entries("temp").size(), 5);

    // The loggers are started again so that the reset works on a running database holding the five
    // entries.
    ASSERT_TRUE(db.startStopLoggers(true));
    const int audits = auditTexts().size();
    const int updates = m->mTempLogger.getEventStringsUpdateCount();
    m->slotReset(Etq::create(0u, 300, 0));
    EXPECT_EQ(entries("temp").size(), 0);
    // Unlike slotReset() of the event and alarm logger, this reset leaves no audit entry. It does
    // hand the texts over once more.
    EXPECT_EQ(auditTexts().size(), audits);
    EXPECT_EQ(m->mTempLogger.getEventStringsUpdateCount(), updates + 1);
}

TEST_F(LogbookFixture, BothClassesAreRegisteredByName)
{
    // The two classes are the loggers tested in this file. Registering them is what lets the type
    // be found by its name below.
    EXPECT_EQ(logbookmodules::registerLogbookModuleClasses(), 2);
    const int id = QMetaType::type("ChannelLoggerTemp");
    ASSERT_NE(id, QMetaType::UnknownType);
    // The item is created from the type number alone, and the pointer takes ownership of it. The
    // cast then checks that the object really is a ChannelLoggerTemp.
    std::unique_ptr<MoCaItem> item(mocafactory::createMoCaItem(id));
    EXPECT_NE(dynamic_cast<ChannelLoggerTemp*>(item.get()), nullptr);
}

} // namespace
