/*
 * Runs the logger database against real files below a test root and checks both the answers of the
 * interface and what SQLite finds in the file afterwards. Refused descriptions and foreign files
 * come first, as parameterised cases, then opening, reader mode, starting and stopping, deletion,
 * and signals across threads. The handles share one database state, so a fresh DatabaseInterface
 * must see what the fixture's db did. Results are mostly read back with sqliteText or sqliteRows,
 * often after close() has ended the running series.
 */
#include "LoggerBase.h"
#include "LoggerDbFixture.h"

#include "LoggerApiInterface.h"
#include "LoggerMemoryInterface.h"
#include "LoggerOperatorInterface.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>

#include <memory>
#include <thread>

using loggertest::LoggerDbTest;
using loggertest::sqliteRows;
using loggertest::sqliteText;

namespace {

// One description that must be refused; name also becomes the suffix of the generated test.
struct BadDescription
{
    const char* name;
    QByteArray content; // empty: the file is not written at all
    // A part of the expected error text, matched with contains(), so the rest of the message may
    // change freely.
    const char* reason;
};

// GoogleTest finds this overload by argument type and prints the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const BadDescription& c, std::ostream* os)
{
    *os << c.name;
}

class DescriptionRefused : public LoggerDbTest, public ::testing::WithParamInterface<BadDescription>
{
};

} // namespace

TEST_P(DescriptionRefused, InitializeAnswersFalseWithTheReasonAndCreatesNothing)
{
    const BadDescription& c = GetParam();
    const QString path = root.path("/etc/ox/bad.xml");
    if (!c.content.isEmpty()) {
        root.writeFile("/etc/ox/bad.xml", c.content);
    }
    // The comma operator fixes the order: the card object is made first, then fetched, and the
    // result of initializeSDCard is dropped. The spy needs the object before initialize() runs, or
    // it could not tell that no signal was sent.
    LoggerSDCard* card = (db.initializeSDCard(), db.getLoggerSDCard());
    QSignalSpy initialized(card, &LoggerSDCard::signalDatabaseInitialized);

    EXPECT_FALSE(db.initialize(path));
    EXPECT_FALSE(db.isInitialized());
    EXPECT_TRUE(db.getLastError().contains(QLatin1String(c.reason))) << db.getLastError().toStdString();
    // The path has to be in the message as well as the reason, so that a user can tell which
    // description was refused.
    EXPECT_TRUE(db.getLastError().contains(path)) << db.getLastError().toStdString();
    EXPECT_EQ(LoggerApiInterface::getLastError(), db.getLastError());
    EXPECT_EQ(initialized.count(), 0);
    // The state combines several groups of bits; the mask leaves the database group, so the card's
    // bits do not matter here.
    EXPECT_EQ(db.getLoggerState() & loggerstate::DatabaseMask, loggerstate::DatabaseFailed);
    // Nothing was written anywhere below the card.
    EXPECT_TRUE(QDir(root.path("/mnt/sdcard")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    // This is where "../evil.db" would land when joined to /mnt/sdcard. It lies outside the folder
    // checked above, so it needs its own check.
    EXPECT_FALSE(QFileInfo::exists(root.path("/mnt/evil.db")));
}

// Each case breaks one rule, and its reason text tells which rule caught it; a refusal for another
// reason fails the test. The names become parts of test names, so they must be unique and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptionRefused,
    ::testing::Values(
        BadDescription {"Missing", QByteArray(), "not found"},
        BadDescription {"NotXml", "this is not xml", "is malformed"},
        BadDescription {"Unclosed", "<database schema=\"1\"><file name=\"a.db\"/>", "is malformed"},
        BadDescription {"WrongRoot", "<logger schema=\"1\"><file name=\"a.db\"/></logger>", "expected <database>"},
        BadDescription {"NoSchema", "<database><file name=\"a.db\"/></database>", "schema version ''"},
        BadDescription {"NewerSchema", "<database schema=\"2\"><file name=\"a.db\"/></database>", "schema version '2'"},
        BadDescription {"NoFile", "<database schema=\"1\"/>", "exactly one <file>"},
        BadDescription {"TwoFiles", "<database schema=\"1\"><file name=\"a.db\"/><file name=\"b.db\"/></database>",
                        "exactly one <file>"},
        BadDescription {"EmptyName", "<database schema=\"1\"><file name=\"\"/></database>", "no plain file name"},
        BadDescription {"ParentDir", "<database schema=\"1\"><file name=\"../evil.db\"/></database>",
                        "no plain file name"},
        BadDescription {"Absolute", "<database schema=\"1\"><file name=\"/tmp/evil.db\"/></database>",
                        "no plain file name"},
        BadDescription {"DotDot", "<database schema=\"1\"><file name=\"..\"/></database>", "no plain file name"},
        BadDescription {"BadTimeout", "<database schema=\"1\"><file name=\"a.db\" busyTimeoutMs=\"-1\"/></database>",
                        "busy timeout '-1'"},
        BadDescription {"BadLogbook",
                        "<database schema=\"1\"><file name=\"a.db\"/><logbooks><logbook name=\"x'y\"/></logbooks></database>",
                        "logbook name 'x'y'"},
        BadDescription {"TwiceLogbook",
                        "<database schema=\"1\"><file name=\"a.db\"/><logbooks><logbook name=\"event\"/>"
                        "<logbook name=\"event\"/></logbooks></database>",
                        "logbook 'event' twice"},
        BadDescription {"ForeignElement",
                        "<database schema=\"1\"><file name=\"a.db\"/><logbooks><table name=\"x\"/></logbooks></database>",
                        "<table> among the logbooks"}),
    [](const ::testing::TestParamInfo<BadDescription>& info) { return std::string(info.param.name); });

TEST_F(LoggerDbTest, TheDeployedDescriptionOpensTheDatabaseWithItsLogbooks)
{
    // The test environment has to set OX_SOURCE_DIR. Unset, it gives an empty string and the path
    // becomes /deploy/database.xml, which the next check reports if it is absent.
    const QString deployed = qEnvironmentVariable("OX_SOURCE_DIR") + QStringLiteral("/deploy/database.xml");
    ASSERT_TRUE(QFileInfo::exists(deployed)) << deployed.toStdString();
    ASSERT_TRUE(db.initialize(deployed)) << db.getLastError().toStdString();
    EXPECT_EQ(db.getDatabaseFile(), databaseFile());
    db.close();
    // The inner SELECT sorts by id before group_concat joins the names, so the text also shows the
    // order in which the logbooks were entered.
    EXPECT_EQ(sqliteText(databaseFile(), "SELECT group_concat(name, ',') FROM (SELECT name FROM logbooks ORDER BY id)"),
              QStringLiteral("event,alarm,state,temp"));
}

TEST_F(LoggerDbTest, OpeningCreatesTheTablesInWalModeAndSignalsBothWays)
{
    // The card object is made before open() so that both spies are connected before the first
    // signal can be sent.
    ASSERT_TRUE(db.initializeSDCard());
    LoggerSDCard* card = db.getLoggerSDCard();
    ASSERT_NE(card, nullptr);
    QSignalSpy initialized(card, &LoggerSDCard::signalDatabaseInitialized);
    QSignalSpy closed(card, &LoggerSDCard::signalDatabaseClosed);

    ASSERT_TRUE(open()) << db.getLastError().toStdString();
    EXPECT_EQ(initialized.count(), 1);
    // Any other handle sees the same database.
    EXPECT_TRUE(DatabaseInterface().isInitialized());
    EXPECT_EQ(DatabaseInterface().getLoggerSDCard(), card);
    // Compared without a mask: the card and database bits must be set and no run bit, since
    // nothing has started the loggers yet.
    EXPECT_EQ(db.getLoggerState(), loggerstate::SdCardMounted | loggerstate::DatabaseOpen);
    // The same description again: nothing happens.
    EXPECT_TRUE(open());
    EXPECT_EQ(initialized.count(), 1);

    EXPECT_EQ(sqliteText(databaseFile(), "PRAGMA journal_mode"), QStringLiteral("wal"));
    EXPECT_EQ(sqliteText(databaseFile(), "PRAGMA user_version"), QStringLiteral("1"));
    EXPECT_EQ(sqliteText(databaseFile(),
                         "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
                         "ORDER BY name)"),
              QStringLiteral("logbook_entries,logbooks,logger_series,loggers,operator_events,records,series"));

    db.close();
    EXPECT_FALSE(db.isInitialized());
    EXPECT_EQ(closed.count(), 1);
    // Closing a closed database is allowed and sends no second signal, so the count stays at 1.
    db.close();
    EXPECT_EQ(closed.count(), 1);
}

TEST_F(LoggerDbTest, NoCardNoDatabase)
{
    // Removing the folder stands for pulling the card: the fixture's mount point no longer exists.
    QDir(root.path("/mnt/sdcard")).removeRecursively();
    EXPECT_FALSE(db.isSdcardMounted());
    EXPECT_EQ(db.getLoggerState(), loggerstate::DatabaseUnavailable);
    // True here does not mean that a card is present; the missing card is reported only when the
    // database is opened.
    EXPECT_TRUE(db.initializeSDCard());
    EXPECT_FALSE(open());
    EXPECT_TRUE(db.getLastError().contains(QLatin1String("SD card is not mounted")));
    // A failed open must not create the mount folder. Data written there would go to the
    // underlying file system instead of the card.
    EXPECT_FALSE(QFileInfo::exists(root.path("/mnt/sdcard")));

    LoggerMemoryInterface memory;
    EXPECT_FALSE(memory.readDiskInfo());
    EXPECT_FALSE(memory.isValid());
    EXPECT_EQ(memory.getTotalBytes(), 0u);
    EXPECT_TRUE(memory.getLastError().contains(QLatin1String("not mounted")));
}

// Only the order of the three sizes is checked, because the real numbers depend on the disk the
// test runs on. Available may be below free, as a file system can reserve blocks for the
// superuser.
TEST_F(LoggerDbTest, DiskInfoOfAMountedCard)
{
    LoggerMemoryInterface memory;
    ASSERT_TRUE(memory.readDiskInfo()) << memory.getLastError().toStdString();
    EXPECT_GT(memory.getTotalBytes(), 0u);
    EXPECT_LE(memory.getFreeBytes(), memory.getTotalBytes());
    EXPECT_LE(memory.getAvailableBytes(), memory.getFreeBytes());
}

TEST_F(LoggerDbTest, ExistingDataSurvivesReopening)
{
    ASSERT_TRUE(open());
    LoggerOperatorInterface op;
    DataOperator r = LoggerOperatorInterface::createDefault();
    r.action = 7;
    ASSERT_TRUE(op.logEvent(r));
    db.close();
    ASSERT_TRUE(open()) << db.getLastError().toStdString();
    db.close();
    // One row with action 7 gives "1:7". Had reopening emptied the table, max(action) would be
    // NULL and so would the whole joined text.
    EXPECT_EQ(sqliteText(databaseFile(), "SELECT count(*) || ':' || max(action) FROM operator_events"),
              QStringLiteral("1:7"));
}

namespace {

// A file already lying where the logger database belongs, which the library must refuse to take
// over.
struct ForeignFile
{
    const char* name;
    const char* prepare; // sqlite3 statements, or nullptr for a file of text
    const char* reason;
};

void PrintTo(const ForeignFile& c, std::ostream* os)
{
    *os << c.name;
}

class ForeignDatabase : public LoggerDbTest, public ::testing::WithParamInterface<ForeignFile>
{
};

} // namespace

// Takes the file's bytes after the setup and again after the refused open, so even a change that
// no query would show is noticed.
TEST_P(ForeignDatabase, IsRefusedAndLeftAsItWas)
{
    const ForeignFile& c = GetParam();
    if (c.prepare == nullptr) {
        // 4096 bytes of 'x' lack the header every SQLite file starts with, so this file cannot be
        // read as a database.
        root.writeFile("/mnt/sdcard/ox-logger.db", QByteArray(4096, 'x'));
    } else {
        // Called for its effect: the helper runs the statements and so creates the file; the text
        // it returns is not needed.
        sqliteText(databaseFile(), QString::fromLatin1(c.prepare));
    }
    QFile before(databaseFile());
    ASSERT_TRUE(before.open(QIODevice::ReadOnly));
    const QByteArray image = before.readAll();
    before.close();

    EXPECT_FALSE(open());
    EXPECT_FALSE(db.isInitialized());
    EXPECT_TRUE(db.getLastError().contains(QLatin1String(c.reason))) << db.getLastError().toStdString();

    QFile after(databaseFile());
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    // Switching a database to WAL mode rewrites bytes in its header, so this also catches a
    // refusal that comes after the journal mode was set.
    EXPECT_EQ(after.readAll(), image);
}

// The library's own files carry user_version 1, so 9 counts as newer. That file also holds a table
// the library does not know, yet the version is the reason expected in the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignDatabase,
    ::testing::Values(ForeignFile {"NotADatabase", nullptr, "not a database"},
                      ForeignFile {"OtherTables", "CREATE TABLE photos (id INTEGER); INSERT INTO photos VALUES (1);",
                                   "tables of another application"},
                      ForeignFile {"NewerSchema", "CREATE TABLE t (x); PRAGMA user_version = 9;",
                                   "schema version 9, newer"}),
    [](const ::testing::TestParamInfo<ForeignFile>& info) { return std::string(info.param.name); });

TEST_F(LoggerDbTest, ReaderModeNeitherCreatesNorWrites)
{
    // The mode is set while the database is closed, here and in both later switches, so each
    // open() runs wholly in one mode.
    db.setWriterMode(false);
    EXPECT_FALSE(open());
    EXPECT_TRUE(db.getLastError().contains(QLatin1String("does not exist")));
    EXPECT_FALSE(QFileInfo::exists(databaseFile()));

    // A writer has to create the file first, since the reader above was refused for want of one.
    db.setWriterMode(true);
    ASSERT_TRUE(open());
    db.close();
    db.setWriterMode(false);
    ASSERT_TRUE(open()) << db.getLastError().toStdString();
    LoggerOperatorInterface op;
    // From here each call that would write has to fail although the database is open; the count of
    // 0 at the end confirms that no event got through.
    EXPECT_FALSE(op.initialize());
    EXPECT_FALSE(op.logEvent(LoggerOperatorInterface::createDefault()));
    EXPECT_TRUE(db.getLastError().contains(QLatin1String("reading only")));
    EXPECT_FALSE(db.startStopLoggers(true));
    EXPECT_FALSE(db.deleteAllLoggers());
    db.close();
    EXPECT_EQ(sqliteText(databaseFile(), "SELECT count(*) FROM operator_events"), QStringLiteral("0"));
}

TEST_F(LoggerDbTest, StartAndStopOpenAndCloseASeries)
{
    // Without an open database a start has nowhere to record its series, so it fails, while a stop
    // succeeds.
    EXPECT_FALSE(db.startStopLoggers(true));
    EXPECT_TRUE(db.getLastError().contains(QLatin1String("not open")));
    EXPECT_TRUE(db.startStopLoggers(false)); // nothing runs: nothing to stop

    ASSERT_TRUE(open());
    ASSERT_TRUE(db.startStopLoggers(true));
    EXPECT_TRUE(db.startStopLoggers(true)); // already running: the same series
    EXPECT_TRUE(db.areLoggersStarted());
    // The mask picks the run bits out of the state, which also carries the card and database bits.
    EXPECT_EQ(db.getLoggerState() & loggerstate::RunMask, loggerstate::RunStarted);
    ASSERT_TRUE(db.startStopLoggers(false));
    EXPECT_EQ(db.getLoggerState() & loggerstate::RunMask, loggerstate::RunStopped);
    ASSERT_TRUE(db.startStopLoggers(true));
    // Closing stops the running loggers and closes their series.
    db.close();
    EXPECT_FALSE(db.areLoggersStarted());
    // Seconds and nanoseconds are joined into one number so that they compare as a single time: 10
    // s and 5 ns become 10000000005. SQLite's 64-bit integers hold this.
    const QJsonArray rows = sqliteRows(databaseFile(), "SELECT id, stopped_s IS NOT NULL AS closed, "
                                                       "stopped_s * 1000000000 + stopped_ns >= "
                                                       "started_s * 1000000000 + started_ns AS ordered FROM series");
    // Two rows for three successful starts: the repeated start while running opened no series of
    // its own.
    ASSERT_EQ(rows.size(), 2);
    for (const QJsonValue& row : rows) {
        EXPECT_EQ(row.toObject().value("closed").toInt(), 1);
        EXPECT_EQ(row.toObject().value("ordered").toInt(), 1);
    }
}

TEST_F(LoggerDbTest, LoggersStartWhenAskedAndInitialisationIsComplete)
{
    ASSERT_TRUE(open());
    // Before initializeCompleted() the request is only remembered, which is why the loggers are
    // still stopped two lines on.
    db.setShouldStartLoggers(true);
    EXPECT_TRUE(db.shouldStartLoggers());
    EXPECT_FALSE(db.areLoggersStarted());
    db.initializeCompleted();
    EXPECT_TRUE(db.isInitializeCompleted());
    EXPECT_TRUE(db.areLoggersStarted());

    // Once complete, a later request starts them at once; withdrawing the
    // request does not stop running loggers.
    ASSERT_TRUE(db.startStopLoggers(false));
    // The request is still set from the beginning of the test. Withdrawing it first makes the next
    // setShouldStartLoggers(true) a new request.
    db.setShouldStartLoggers(false);
    EXPECT_FALSE(db.areLoggersStarted());
    db.setShouldStartLoggers(true);
    EXPECT_TRUE(db.areLoggersStarted());
    db.setShouldStartLoggers(false);
    EXPECT_TRUE(db.areLoggersStarted());
}

TEST_F(LoggerDbTest, DeletingAllLoggersKeepsTheOperatorEventsAndTheRunningSeries)
{
    EXPECT_FALSE(db.deleteAllLoggers());
    ASSERT_TRUE(open());
    // Start, stop and start again leave one closed series and one still running, so the delete
    // below has one of each to tell apart.
    ASSERT_TRUE(db.startStopLoggers(true));
    ASSERT_TRUE(db.startStopLoggers(false));
    ASSERT_TRUE(db.startStopLoggers(true));
    LoggerOperatorInterface op;
    ASSERT_TRUE(op.logEvent(LoggerOperatorInterface::createDefault()));
    // The rows are put in through the test helper, past the library, so that there is something to
    // delete without creating loggers. The new logger is the first in an empty table, hence
    // logger_id 1.
    sqliteText(databaseFile(),
               "INSERT INTO loggers (name, logger_type, data_type, record_size) VALUES ('u1', 1, 1, 16);"
               "INSERT INTO records (logger_id, time_s, time_ns, data) VALUES (1, 1, 0, x'00');"
               "INSERT INTO logbook_entries (logbook_id, time_s, time_ns, data) VALUES (1, 1, 0, x'00');");

    ASSERT_TRUE(db.deleteAllLoggers()) << db.getLastError().toStdString();
    // The counts read in order: no records, no logbook entries, one running series, one series in
    // all, one operator event, one logger. The closed series is gone, while the logger's own row
    // stays though its records do not.
    EXPECT_EQ(sqliteText(databaseFile(), "SELECT (SELECT count(*) FROM records) || ',' || "
                                         "(SELECT count(*) FROM logbook_entries) || ',' || "
                                         "(SELECT count(*) FROM series WHERE stopped_s IS NULL) || ',' || "
                                         "(SELECT count(*) FROM series) || ',' || "
                                         "(SELECT count(*) FROM operator_events) || ',' || "
                                         "(SELECT count(*) FROM loggers)"),
              QStringLiteral("0,0,1,1,1,1"));
}

TEST(LoggerApiInterface, TheCallerOwnsTheApiObject)
{
    // The logger count belongs to the process-wide database object, so what earlier tests left
    // must be cleared for the count to start at 0.
    LoggerDatabase::instance().resetState();
    std::unique_ptr<LoggerApiInterface> api(LoggerApiInterface::getApi());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->getNumberOfLoggers(), 0);
    auto first = std::make_unique<LoggerBase>(LoggerTypeData, LoggerDataXtqFloat, 16);
    LoggerBase second(LoggerTypeData, LoggerDataMean, 24);
    // A second API object sees the same two loggers, because the count is not kept per object. The
    // temporary unique_ptr frees it at the end of the statement.
    EXPECT_EQ(std::unique_ptr<LoggerApiInterface>(LoggerApiInterface::getApi())->getNumberOfLoggers(), 2);
    // Destroying a logger also takes it out of the count, which the older API object sees at once.
    first.reset();
    EXPECT_EQ(api->getNumberOfLoggers(), 1);
    EXPECT_TRUE(LoggerApiInterface::getLastError().isEmpty());
    LoggerDatabase::instance().resetState();
}

TEST_F(LoggerDbTest, ReceiversOfTheCardSignalsMayCallBackFromAnyThread)
{
    // QCoreApplication takes argc by reference and uses argv for its whole life, so these locals
    // are declared before it and outlive it.
    int argc = 1;
    char name[] = "oxlogger_database_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    // Made in a worker thread, the card object still lives in the main thread.
    std::thread maker([this] { EXPECT_TRUE(db.initializeSDCard()); });
    maker.join();
    LoggerSDCard* card = db.getLoggerSDCard();
    ASSERT_NE(card, nullptr);
    // An object belongs to the thread that makes it unless it is moved. Left with the finished
    // worker, it would have no event loop to deliver queued calls to it.
    EXPECT_EQ(card->thread(), app.thread());

    // A direct receiver runs in the emitting thread and asks the library
    // again: it must find the new state, not a held lock.
    bool seenOpen = false;
    bool seenClosed = false;
    // The direct connection is forced because card lives in the main thread: the default kind
    // would queue the call from the worker and would not test calling back during the signal.
    QObject::connect(card, &LoggerSDCard::signalDatabaseInitialized, card,
                     [&] { seenOpen = DatabaseInterface().isInitialized() && !DatabaseInterface().getDatabaseFile().isEmpty(); },
                     Qt::DirectConnection);
    QObject::connect(card, &LoggerSDCard::signalDatabaseClosed, card,
                     [&] { seenClosed = !DatabaseInterface().isInitialized(); }, Qt::DirectConnection);
    // A receiver in the main thread gets them queued.
    int queued = 0;
    // With the default connection kind Qt compares threads at the time of the signal: app lives in
    // the main thread and the worker emits, so the call is queued.
    QObject::connect(card, &LoggerSDCard::signalDatabaseInitialized, &app, [&] { ++queued; });

    std::thread worker([this] {
        EXPECT_TRUE(open());
        db.close();
    });
    // Joining also makes the two flags readable here without a lock, as the worker's writes are
    // complete.
    worker.join();
    EXPECT_TRUE(seenOpen);
    EXPECT_TRUE(seenClosed);
    // The queued call waits for the main thread's event loop, which has not run yet;
    // processEvents() then delivers it.
    EXPECT_EQ(queued, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(queued, 1);
    // The lambdas refer to locals of this test, so a signal that the card sends later must not
    // reach them.
    QObject::disconnect(card, nullptr, nullptr, nullptr);
}
