// The logger state word beyond the run codes: the reset code of a delete,
// the state file that follows the word, the faults tests play on the card
// and on the start and the delete, a start, a delete and a stop at once; and
// the header parameters stored with a logger's series.

#include "LoggerDbFixture.h"

#include "LoggerApiInterface.h"
#include "LoggerRecords.h"
#include "LoggerTemplate.h"
#include "LoggerTestHook.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using loggertest::sqliteRows;

namespace {

// The slot appends in the thread the recorder has been moved to while the test thread reads, so
// every access to mStates takes mMutex. Words are only appended, which keeps an index taken from
// count() valid as the starting point of a later waitFor.
class StateRecorder : public QObject
{
    Q_OBJECT
public:
    // Returns a copy made under the lock, so the caller can walk it while further words arrive.
    std::vector<LoggerState> states()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mStates;
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mStates.size();
    }
    // Waits until a word delivered after the first `from` ones satisfies
    // done; false after a minute.
    template <typename Pred>
    bool waitFor(Pred done, std::size_t from = 0)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // The predicate is tested before the first sleep, so a word that came in before the call
        // is found as well. It scans all words from `from` on, since several may arrive before the
        // waiting thread wakes.
        return mChanged.wait_for(lock, std::chrono::seconds(60), [&] {
            for (std::size_t i = from; i < mStates.size(); ++i) {
                if (done(mStates[i])) {
                    return true;
                }
            }
            return false;
        });
    }

public slots:
    void loggerStateChanged(LoggerState state)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStates.push_back(state);
        mChanged.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<LoggerState> mStates;
};

// Unregisters in its own destructor because the overrides below are still in force there; once the
// base destructor runs, virtual calls no longer reach them.
class ValueLogger : public LoggerTemplate<DataXtq<float>>
{
public:
    ValueLogger() : LoggerTemplate(LoggerTypeData, LoggerDataXtqFloat) {}
    ~ValueLogger() override { unregisterLogger(); }
    QString getLoggerName() override { return QStringLiteral("u1"); }
    QString getConfiguratedMeasuredTypeId() override { return QStringLiteral("rms.rms.out.U1N"); }
};

// Time and value both derive from the seconds: record(100) is stamped 100 s, 0 ns and holds 100.0.
DataXtq<float> record(int seconds)
{
    DataXtq<float> r;
    r.mTime = Timespec32(seconds, 0);
    r.mValue = float(seconds);
    return r;
}

class LoggerStateTest : public loggertest::LoggerDbTest
{
protected:
    void SetUp() override
    {
        // The hook is static and outlives a test object, so it is cleared before the card is
        // initialized and the database opened; a fault still set could act on either.
        LoggerDbTest::SetUp();
        LoggerTestHook::clear();
        ASSERT_TRUE(db.initializeSDCard());
        ASSERT_TRUE(open());
    }
    void TearDown() override { LoggerTestHook::clear(); }

    // The state file's word; -1 when it cannot be read.
    long long stateFile() const
    {
        QFile f(root.path(QString::fromLatin1(loggerstate::StateFilePath)));
        if (!f.open(QIODevice::ReadOnly)) {
            return -1;
        }
        // A failed conversion returns 0, which could pass for a word, so ok decides and an empty
        // or damaged text gives -1.
        bool ok = false;
        const long long v = f.readAll().trimmed().toLongLong(&ok);
        return ok ? v : -1;
    }
};

// These three only mask and do not shift, so a result compares directly with the constants of its
// own field and with nothing else.
LoggerState reset(LoggerState s) { return s & loggerstate::ResetMask; }
LoggerState run(LoggerState s) { return s & loggerstate::RunMask; }
LoggerState card(LoggerState s) { return s & loggerstate::SdCardMask; }

} // namespace

TEST_F(LoggerStateTest, ADeleteShowsItsResetCodeWhileItRunsAndAfterItUntilTheNextStart)
{
    int argc = 1;
    char name[] = "oxlogger_database_tests";
    char* argv[] = {name, nullptr};
    // argc and argv are locals declared before app, because QCoreApplication needs them valid for
    // its whole lifetime.
    QCoreApplication app(argc, argv);
    QThread receiverThread;
    receiverThread.start();
    StateRecorder recorder;
    // The thread runs Qt's default event loop, which handles queued calls to the objects living in
    // it. Moving the recorder before registering it means that it already belongs there when the
    // first word is delivered.
    recorder.moveToThread(&receiverThread);
    std::unique_ptr<LoggerApiInterface> api(LoggerApiInterface::getApi());
    ASSERT_TRUE(api->registerLoggerStateReceiver(&recorder));
    ASSERT_TRUE(db.startStopLoggers(true));

    ASSERT_TRUE(db.deleteAllLoggers());
    EXPECT_EQ(reset(db.getLoggerState()), loggerstate::ResetDone);
    EXPECT_EQ(stateFile(), db.getLoggerState());
    // The word and the file are checked as soon as the delete returns, but delivery to the
    // receiver may come later and has to be waited for.
    ASSERT_TRUE(recorder.waitFor([](LoggerState s) { return reset(s) == loggerstate::ResetDone; }));
    // A second delete shows the running code again.
    ASSERT_TRUE(db.deleteAllLoggers());
    ASSERT_TRUE(db.startStopLoggers(false));
    // The first start delivered a started word without a reset code too:
    // only a word after this point is the next start's.
    const std::size_t beforeRestart = recorder.count();
    ASSERT_TRUE(db.startStopLoggers(true));
    EXPECT_EQ(reset(db.getLoggerState()), 0u) << "the next start clears the reset code";
    EXPECT_EQ(stateFile(), db.getLoggerState());
    ASSERT_TRUE(recorder.waitFor([](LoggerState s) { return run(s) == loggerstate::RunStarted && reset(s) == 0; },
                                 beforeRestart));

    std::vector<LoggerState> resets;
    for (LoggerState s : recorder.states()) {
        // Collapses neighbouring words with the same reset code, so words that differ only in
        // another field add nothing: the codes 0, 0, running, done, done become 0, running, done.
        if (resets.empty() || reset(s) != resets.back()) {
            resets.push_back(reset(s));
        }
    }
    // The first 0 stems from the words before the first delete and the last one from the restart.
    // The stop in between keeps the done code, otherwise another 0 would show up earlier.
    EXPECT_EQ(resets, (std::vector<LoggerState> {0, loggerstate::ResetRunning, loggerstate::ResetDone,
                                                  loggerstate::ResetRunning, loggerstate::ResetDone, 0}));
    // Neither a start, a stop nor a delete may disturb the card and database fields, not even in a
    // word that is shown only briefly.
    for (LoggerState s : recorder.states()) {
        EXPECT_EQ(card(s), loggerstate::SdCardMounted);
        EXPECT_EQ(s & loggerstate::DatabaseMask, loggerstate::DatabaseOpen);
    }
    // The receiver is unregistered first, then the thread is ended and waited for, because
    // recorder and receiverThread are locals and a QThread must not be destroyed while it runs.
    EXPECT_TRUE(api->unregisterLoggerStateReceiver(&recorder));
    receiverThread.quit();
    receiverThread.wait();
}

TEST_F(LoggerStateTest, TheStateFileHoldsTheWordInDecimalAfterEveryChange)
{
    EXPECT_EQ(stateFile(), db.getLoggerState());
    ASSERT_TRUE(db.startStopLoggers(true));
    EXPECT_EQ(stateFile(), db.getLoggerState());
    EXPECT_EQ(run(LoggerState(stateFile())), loggerstate::RunStarted);
    ASSERT_TRUE(db.startStopLoggers(false));
    // The file is parsed in base 10, so this word has to stand in it as the text 49.
    EXPECT_EQ(stateFile(), 0x31);
    db.close();
    // Closing changes the word too, and the file has to follow although the database is no longer
    // open.
    EXPECT_EQ(stateFile(), db.getLoggerState());
    EXPECT_EQ(LoggerState(stateFile()) & loggerstate::DatabaseMask, loggerstate::DatabaseClosed);
    // Nothing but the file itself is left behind by the rewrites.
    QDir dir(root.path(QStringLiteral("/proc/ox-logger")));
    // QDir::Hidden includes dot files, so a temporary file with a leading dot would be noticed as
    // well.
    EXPECT_EQ(dir.entryList(QDir::Files | QDir::Hidden), QStringList {QStringLiteral("loggerstate")});
}

TEST_F(LoggerStateTest, TestFaultsShowACardEjectedOrCorruptAndRefuseTheStartAndTheDelete)
{
    // The fault is a set of bits, which lets the last case play both faults together; corrupt then
    // takes precedence over ejected.
    struct Case
    {
        int fault;
        LoggerState card;
    };
    for (const Case& c : {Case {LoggerTestHook::SdCardEjected, loggerstate::SdCardEjected},
                          Case {LoggerTestHook::SdCardCorrupt, loggerstate::SdCardCorrupt},
                          Case {LoggerTestHook::SdCardEjected | LoggerTestHook::SdCardCorrupt,
                                loggerstate::SdCardCorrupt}}) {
        LoggerTestHook::set(c.fault);
        EXPECT_EQ(card(db.getLoggerState()), c.card);
        EXPECT_EQ(card(LoggerState(stateFile())), c.card) << "the file follows a fault at once";
        LoggerTestHook::clear();
        EXPECT_EQ(card(db.getLoggerState()), loggerstate::SdCardMounted);
    }

    // The whole word is kept for comparison, so a refused start may not leave a trace in any
    // field, not just in the run code.
    const LoggerState before = db.getLoggerState();
    LoggerTestHook::set(LoggerTestHook::StartFails);
    EXPECT_FALSE(db.startStopLoggers(true));
    EXPECT_TRUE(db.getLastError().contains(QLatin1String("start refused")));
    EXPECT_FALSE(db.areLoggersStarted());
    EXPECT_EQ(db.getLoggerState(), before);
    LoggerTestHook::clear();

    ASSERT_TRUE(db.startStopLoggers(true));
    const LoggerState running = db.getLoggerState();
    // Set only after the start has succeeded: a refused delete must leave running loggers running,
    // with neither a running nor a done reset code added to the word.
    LoggerTestHook::set(LoggerTestHook::ResetFails);
    EXPECT_FALSE(db.deleteAllLoggers());
    EXPECT_TRUE(db.getLastError().contains(QLatin1String("reset refused")));
    EXPECT_EQ(db.getLoggerState(), running);
    EXPECT_EQ(stateFile(), running);
}

TEST_F(LoggerStateTest, AStartADeleteAndAStopAtOnceAllFinishWithAConsistentWord)
{
    ValueLogger logger;
    for (int round = 0; round < 20; ++round) {
        // Odd rounds begin with started loggers and even rounds with stopped ones, so the three
        // calls meet both situations.
        if (round % 2 == 1) {
            ASSERT_TRUE(db.startStopLoggers(true));
        }
        std::vector<std::thread> threads;
        // Each flag is written by one thread and read only after the joins, which makes plain
        // bools sufficient.
        bool started = false;
        bool deleted = false;
        threads.emplace_back([&] { started = db.startStopLoggers(true); });
        threads.emplace_back([&] { deleted = db.deleteAllLoggers(); });
        threads.emplace_back([&] { db.startStopLoggers(false); });
        for (std::thread& t : threads) {
            t.join();
        }
        EXPECT_TRUE(started) << db.getLastError().toStdString();
        EXPECT_TRUE(deleted) << db.getLastError().toStdString();
        const LoggerState word = db.getLoggerState();
        // Whether the start or the stop came last is open, so the expected run code is taken from
        // areLoggersStarted, and the word, the logger and the file must agree with it.
        const LoggerState expectedRun = db.areLoggersStarted() ? loggerstate::RunStarted : loggerstate::RunStopped;
        EXPECT_EQ(run(word), expectedRun) << "round " << round << ", word 0x" << std::hex << word;
        // Both other outcomes are allowed: in an even round, delete, start, stop ends without a
        // reset code, while start, delete, stop ends with the done code.
        EXPECT_NE(reset(word), loggerstate::ResetRunning) << "round " << round;
        EXPECT_EQ(logger.mStarted.load(), db.areLoggersStarted()) << "round " << round;
        EXPECT_EQ(stateFile(), word) << "round " << round;
        // Ends every round stopped, so that the parity test above alone decides how the next one
        // begins.
        ASSERT_TRUE(db.startStopLoggers(false));
    }
}

TEST_F(LoggerStateTest, HeaderParametersAreStoredWithTheLoggersSeries)
{
    ValueLogger logger;
    ASSERT_TRUE(db.startStopLoggers(true));
    ASSERT_TRUE(logger.setHeaderParameters(12.5f, 0.0f));
    DataXtq<float> r = record(100);
    ASSERT_TRUE(logger.getCache().writeLoggerItem(&r));
    // A change while the series is open reaches it at once.
    ASSERT_TRUE(logger.setHeaderParameters(16.0f, -1.5f));
    // The stop and start end the first series, so the next record opens a second one. Its
    // parameters are not set again: they must come from what the logger kept.
    ASSERT_TRUE(db.startStopLoggers(false));
    ASSERT_TRUE(db.startStopLoggers(true));
    r = record(200);
    ASSERT_TRUE(logger.getCache().writeLoggerItem(&r));

    float first = 0.0f;
    float second = 0.0f;
    ASSERT_TRUE(logger.readHeaderParameters(first, second));
    EXPECT_EQ(first, 16.0f);
    EXPECT_EQ(second, -1.5f);
    const QJsonArray rows = sqliteRows(databaseFile(), "SELECT s.header1 AS h1, s.header2 AS h2 FROM logger_series s "
                                                       "JOIN loggers l ON l.id = s.logger_id WHERE l.name = 'u1' "
                                                       "ORDER BY s.id");
    ASSERT_EQ(rows.size(), 2);
    // Both rows show 16 and -1.5, the first through the change made while it was open, the second
    // from its beginning. These values are exact in float and double, so they can be compared for
    // equality.
    for (const QJsonValue& row : rows) {
        EXPECT_EQ(row.toObject().value("h1").toDouble(), 16.0);
        EXPECT_EQ(row.toObject().value("h2").toDouble(), -1.5);
    }
}

TEST_F(LoggerStateTest, ASeriesOfALoggerWithoutHeaderParametersHasNone)
{
    ValueLogger logger;
    ASSERT_TRUE(db.startStopLoggers(true));
    DataXtq<float> r = record(100);
    ASSERT_TRUE(logger.getCache().writeLoggerItem(&r));
    // The query gives 1 only if both columns are NULL. A stored 0 would not do, since 0 is a valid
    // parameter, as in the test before.
    const QJsonArray rows = sqliteRows(databaseFile(), "SELECT header1 IS NULL AND header2 IS NULL AS none "
                                                       "FROM logger_series");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].toObject().value("none").toInt(), 1);
}

#include "LoggerStateTest.moc"
