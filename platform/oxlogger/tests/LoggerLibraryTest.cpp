// The loggers on a real database: the record caches, series, the order
// check, unique ids through a private FRAM, failing writes, the state word,
// and the records as a user reads them with sqlite3.

#include "LoggerDbFixture.h"

#include "LoggerApiInterface.h"
#include "LoggerRecords.h"
#include "LoggerTemplate.h"
#include "LoggerTestHook.h"
#include "NonVolatileInterface.h"

#include <QCoreApplication>
#include <QFile>
#include <QObject>
#include <QStringList>
#include <QThread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A logger whose name and measured item the test sets. The library asks for mItem through
// getConfiguratedMeasuredTypeId, so changing it between two writes makes the second one open a new
// series.
template <typename T>
class TestLogger : public LoggerTemplate<T>
{
public:
    TestLogger(const QString& name, LoggerDataType dataType) : LoggerTemplate<T>(LoggerTypeData, dataType), mName(name)
    {
    }
    // Unregisters here because after this body virtual calls no longer reach the overrides of this
    // class, while the library may be calling in from another thread. A derived class with
    // overrides of its own has to do the same in its own destructor.
    ~TestLogger() override { this->unregisterLogger(); }
    QString getLoggerName() override { return mName; }
    QString getConfiguratedMeasuredTypeId() override { return mItem; }
    // Counts the start-up runs and notes what isInitialized() answers in the middle of one; the
    // base class must not report the logger as initialised before this returns.
    bool initializeLogger() override
    {
        ++mStartups;
        mInitializedDuringStartup = this->isInitialized();
        return true;
    }

    QString mName;
    QString mItem = QStringLiteral("rms.u1");
    int mStartups = 0;
    // Starts as true so that a start-up that never ran cannot pass for one that saw false.
    bool mInitializedDuringStartup = true;
};

using VtqLogger = TestLogger<DataXtq<float>>;

// The nanoseconds are zero, so the seconds alone give the order of two records. One such record
// counts 16 bytes towards the positions and size limits checked below.
DataXtq<float> vtq(int seconds, float value)
{
    DataXtq<float> r;
    r.mTime = Timespec32(seconds, 0);
    r.mQuality = 0x40u;
    r.mValue = value;
    return r;
}

// Copies the raw object, padding included, so two values compare equal here only when their
// padding bytes agree as well.
template <typename T>
QByteArray bytesOf(const T& r)
{
    return QByteArray(reinterpret_cast<const char*>(&r), sizeof(T));
}

// The FRAM cell of the last unique id: four little-endian bytes in a file
// of the test's own root.
class FileFram : public NonVolatileInterface
{
public:
    explicit FileFram(const QString& path) : mPath(path) {}
    int readUniqueId() override
    {
        QFile f(mPath);
        std::int32_t id = 0;
        // A cell that is missing or not exactly four bytes long reads as 0, and the ids of a
        // logger with such a cell begin at 1.
        if (f.open(QIODevice::ReadOnly) && f.size() == 4) {
            const QByteArray b = f.readAll();
            std::memcpy(&id, b.constData(), 4);
        }
        // Counts every call, also one that found no cell and one made by the test itself.
        ++reads;
        return id;
    }
    void writeUniqueId(int id) override
    {
        QFile f(mPath);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            const std::int32_t v = id;
            f.write(reinterpret_cast<const char*>(&v), 4);
        }
        ++writes;
    }
    QString mPath;
    int reads = 0;
    int writes = 0;
};

// Each test starts with an open database, running loggers and timers on a manual clock. Nothing
// expires until the test calls LoggerTimerService::advance(), so cache contents between two calls
// depend on the calls alone.
class LoggerRunTest : public loggertest::LoggerDbTest
{
protected:
    void SetUp() override
    {
        // The base class goes first: it writes the description that open() reads and sets the
        // writer mode. A fatal failure in the two assertions below skips the test body, but
        // TearDown still runs.
        LoggerDbTest::SetUp();
        LoggerTestHook::clear();
        LoggerTimerService::setManualClock(true);
        ASSERT_TRUE(open());
        ASSERT_TRUE(db.startStopLoggers(true));
    }
    void TearDown() override
    {
        // The hook and the clock mode are static and outlive the fixture. They are set back here
        // so that a test that ended early with a fault set does not pass it on to the next one.
        LoggerTestHook::clear();
        LoggerTimerService::setManualClock(false);
    }

    // One number from the database, through a connection of its own.
    qint64 scalar(const QString& sql)
    {
        sqlite3* h = nullptr;
        // Stays -1 when the file cannot be opened or the query gives no row; no count is negative,
        // so a comparison with an expected count then fails.
        qint64 value = -1;
        // A read-only connection apart from the library's sees committed rows only, so a count
        // proves that the records reached the database and not just the library's memory.
        if (sqlite3_open_v2(QFile::encodeName(databaseFile()).constData(), &h, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            const QByteArray utf8 = sql.toUtf8();
            if (sqlite3_prepare_v2(h, utf8.constData(), -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW) {
                value = sqlite3_column_int64(st, 0);
            } else {
                ADD_FAILURE() << sql.toStdString() << ": " << sqlite3_errmsg(h);
            }
            sqlite3_finalize(st);
        }
        // Reached on each path, since sqlite3_open_v2 can hand back a handle even when it fails.
        // The statement is finalised before this because sqlite3_close refuses with SQLITE_BUSY
        // while one is left.
        sqlite3_close(h);
        return value;
    }
    // Counts by the stored name, so it also works for a logger object that is already destroyed,
    // and gives 0 for a name the database does not know.
    qint64 rows(const QString& logger)
    {
        return scalar(QStringLiteral("SELECT count(*) FROM records r JOIN loggers l ON l.id = r.logger_id "
                                     "WHERE l.name = '%1'")
                          .arg(logger));
    }
    // The inner query sorts by row id, so the list shows the order of insertion. Values are stored
    // as floating point and print as such: 1 and 2 give "1.0,2.0". A logger without records gives
    // an empty string.
    QString values(const QString& logger)
    {
        return loggertest::sqliteText(databaseFile(),
                                      QStringLiteral("SELECT group_concat(v, ',') FROM (SELECT r.value AS v FROM "
                                                     "records r JOIN loggers l ON l.id = r.logger_id WHERE l.name = "
                                                     "'%1' ORDER BY r.id)")
                                          .arg(logger));
    }
};

} // namespace

// ---- the record cache ----

TEST_F(LoggerRunTest, CapacityZeroWritesEveryRecordAtOnceOrDropsItWithoutDatabase)
{
    // The size of this cache is never set, so it holds nothing and each call is a write of its
    // own; the row count follows i at once.
    VtqLogger l(QStringLiteral("vtq"), LoggerDataXtqFloat);
    for (int i = 1; i <= 3; ++i) {
        const DataXtq<float> r = vtq(100 + i, float(i));
        EXPECT_TRUE(l.getCache().writeLoggerItem(&r));
        EXPECT_EQ(rows("vtq"), i);
    }
    oxtest::LogCapture log;
    // From here the library behaves as if the database were not open. With no room in the cache,
    // the record has nowhere to wait and the call returns false.
    LoggerTestHook::set(LoggerTestHook::DatabaseNotInitialized);
    const DataXtq<float> r = vtq(200, 9.0f);
    EXPECT_FALSE(l.getCache().writeLoggerItem(&r));
    EXPECT_EQ(l.getCache().getDroppedCount(), 1u);
    const DataXtq<float> r2 = vtq(201, 9.0f);
    EXPECT_FALSE(l.getCache().writeLoggerItem(&r2));
    EXPECT_EQ(l.getCache().getDroppedCount(), 2u);
    LoggerTestHook::clear();
    // The fourth and fifth record left no trace in the table; only the drop counter and the log
    // know of them.
    EXPECT_EQ(rows("vtq"), 3);
    // The drops are reported: once when they start, once with their count
    // when a write succeeds again.
    EXPECT_EQ(log.count("records of 'vtq' dropped", log4cxx::Level::getWarn()), 1) << log.dump();
    // The first success after the drops closes the spell, which is why the count of 2 appears in
    // the log only now.
    const DataXtq<float> r3 = vtq(202, 10.0f);
    EXPECT_TRUE(l.getCache().writeLoggerItem(&r3));
    EXPECT_EQ(log.count("records of 'vtq' written again; 2 records were dropped"), 1) << log.dump();
}

TEST_F(LoggerRunTest, ACacheOfThreeWritesOneBlockWhenFull)
{
    VtqLogger l(QStringLiteral("vtq"), LoggerDataXtqFloat);
    l.getCache().setSize(3);
    // The manual clock is never advanced in this test, so the timer cannot write the block; only
    // the third record can.
    l.getCache().getCacheTimer().setTimeout(1000);
    for (int i = 1; i <= 2; ++i) {
        const DataXtq<float> r = vtq(100 + i, float(i));
        EXPECT_TRUE(l.getCache().writeLoggerItem(&r));
        EXPECT_EQ(l.getCache().getItemCount(), i);
        EXPECT_TRUE(l.getCache().getCacheTimer().getEnabled());
        EXPECT_EQ(rows("vtq"), 0);
    }
    // This record fills the cache, and the call itself writes all three as one block and leaves
    // the cache empty.
    const DataXtq<float> third = vtq(103, 3.0f);
    EXPECT_TRUE(l.getCache().writeLoggerItem(&third));
    EXPECT_EQ(l.getCache().getItemCount(), 0);
    EXPECT_EQ(rows("vtq"), 3);
    EXPECT_EQ(values("vtq"), QStringLiteral("1.0,2.0,3.0"));
    // The position is the byte offset of a record within its series: three records of 16 bytes
    // start at 0, 16 and 32.
    EXPECT_EQ(loggertest::sqliteText(databaseFile(), "SELECT group_concat(position, ',') FROM records"),
              QStringLiteral("0,16,32"));
}

TEST_F(LoggerRunTest, ADisabledOwnerKeepsItsCacheAndAMobileOneDropsSilently)
{
    VtqLogger fixed(QStringLiteral("fixed"), LoggerDataXtqFloat);
    fixed.getCache().setSize(3);
    fixed.getCache().getCacheTimer().setTimeout(60000);
    // While disabled, the logger still collects records up to the cache size but does not write
    // them, not even when the third one fills the cache.
    fixed.setEnabled(false);
    for (int i = 1; i <= 3; ++i) {
        const DataXtq<float> r = vtq(100 + i, float(i));
        EXPECT_TRUE(fixed.getCache().writeLoggerItem(&r));
    }
    EXPECT_EQ(fixed.getCache().getItemCount(), 3);
    // There is no room for a fourth record. It is counted as dropped although the call returns
    // true, so a caller cannot tell from the result alone that a disabled logger lost it.
    const DataXtq<float> fourth = vtq(104, 4.0f);
    EXPECT_TRUE(fixed.getCache().writeLoggerItem(&fourth)) << "the disabled write reports success";
    EXPECT_EQ(fixed.getCache().getItemCount(), 3);
    EXPECT_EQ(rows("fixed"), 0);

    // The next record finds a full cache and triggers the write of the three old ones, but is not
    // taken itself. Together with the fourth that makes two dropped records.
    fixed.setEnabled(true);
    const DataXtq<float> fifth = vtq(105, 5.0f);
    EXPECT_TRUE(fixed.getCache().writeLoggerItem(&fifth));
    EXPECT_EQ(values("fixed"), QStringLiteral("1.0,2.0,3.0")) << "the old records go, the new one is dropped";
    EXPECT_EQ(fixed.getCache().getItemCount(), 0);
    EXPECT_EQ(fixed.getCache().getDroppedCount(), 2u);

    VtqLogger mobile(QStringLiteral("mobile"), LoggerDataXtqFloat);
    mobile.setMobile(true);
    mobile.setEnabled(false);
    // A disabled mobile logger ignores the record with either capacity: with 0 nothing is written,
    // with 3 nothing is cached, and the caller still gets true.
    for (int capacity : {0, 3}) {
        mobile.getCache().setSize(capacity);
        const DataXtq<float> r = vtq(100, 1.0f);
        EXPECT_TRUE(mobile.getCache().writeLoggerItem(&r));
        EXPECT_EQ(mobile.getCache().getItemCount(), 0);
    }
    EXPECT_EQ(rows("mobile"), 0);
}

TEST_F(LoggerRunTest, FlushAndDestructionOfTheCache)
{
    // Without an owner there is nobody to write through, so flush has to return false and not
    // follow the null pointer.
    LoggerCache<DataXtq<float>> orphan(nullptr);
    EXPECT_FALSE(orphan.flush(false)) << "a cache without owner";

    {
        // Two of three places are filled when the scope ends, so neither a full cache nor the
        // timer has written them. Code that wants to keep such records must flush before it
        // destroys the logger.
        VtqLogger l(QStringLiteral("gone"), LoggerDataXtqFloat);
        EXPECT_TRUE(l.flush()) << "nothing cached";
        l.getCache().setSize(3);
        l.getCache().getCacheTimer().setTimeout(60000);
        const DataXtq<float> r = vtq(100, 1.0f);
        l.getCache().writeLoggerItem(&r);
        l.getCache().writeLoggerItem(&r);
    }
    EXPECT_EQ(rows("gone"), 0) << "cached records are discarded, not written";

    VtqLogger l(QStringLiteral("flushed"), LoggerDataXtqFloat);
    l.getCache().setSize(3);
    l.getCache().getCacheTimer().setTimeout(60000);
    const DataXtq<float> r = vtq(100, 1.0f);
    l.getCache().writeLoggerItem(&r);
    EXPECT_TRUE(l.flush());
    EXPECT_EQ(rows("flushed"), 1);
    // An emptied cache switches its timer off; otherwise it would expire later with nothing to
    // write.
    EXPECT_FALSE(l.getCache().getCacheTimer().getEnabled());
}

TEST_F(LoggerRunTest, TheCacheTimerWritesTheCache)
{
    VtqLogger l(QStringLiteral("timed"), LoggerDataXtqFloat);
    l.getCache().setSize(100);
    l.getCache().getCacheTimer().setTimeout(1000);
    const DataXtq<float> r = vtq(100, 1.0f);
    l.getCache().writeLoggerItem(&r);
    // One millisecond before the timeout nothing may happen yet; the next step of 1 ms reaches
    // exactly 1000 and must already write.
    LoggerTimerService::advance(999);
    EXPECT_EQ(rows("timed"), 0);
    LoggerTimerService::advance(1);
    EXPECT_EQ(rows("timed"), 1);
    EXPECT_EQ(l.getCache().getItemCount(), 0);
}

TEST_F(LoggerRunTest, AFailedBlockStaysCachedForTheNextAttempt)
{
    VtqLogger l(QStringLiteral("retry"), LoggerDataXtqFloat);
    l.getCache().setSize(3);
    l.getCache().getCacheTimer().setTimeout(500);
    LoggerTestHook::set(LoggerTestHook::WriteFails);
    // Two records are merely cached and report true. The third fills the cache, its write fails,
    // and so the last result is false although that record is kept with the others.
    bool last = true;
    for (int i = 1; i <= 3; ++i) {
        const DataXtq<float> r = vtq(100 + i, float(i));
        last = l.getCache().writeLoggerItem(&r);
    }
    EXPECT_FALSE(last);
    EXPECT_EQ(l.getCache().getItemCount(), 3);
    // The full block is tried again before this record could be taken. As that fails too, there is
    // no room, and this one is dropped while the three older ones stay.
    const DataXtq<float> fourth = vtq(104, 4.0f);
    EXPECT_FALSE(l.getCache().writeLoggerItem(&fourth));
    EXPECT_EQ(l.getCache().getDroppedCount(), 1u);
    EXPECT_EQ(rows("retry"), 0);

    LoggerTestHook::clear();
    // No new record arrives here: the timer alone has to make the next attempt, which requires
    // that the failed write left it armed.
    LoggerTimerService::advance(500);
    EXPECT_EQ(values("retry"), QStringLiteral("1.0,2.0,3.0")) << "the timer retried the kept block";
    EXPECT_EQ(l.getCache().getItemCount(), 0);
}

TEST_F(LoggerRunTest, ARecordCachedWhileTheDatabaseIsClosedIsWrittenByTheTimerOnceItIsOpen)
{
    VtqLogger l(QStringLiteral("closed"), LoggerDataXtqFloat);
    l.getCache().setSize(10);
    l.getCache().getCacheTimer().setTimeout(1000);
    // The logger stays alive while the database closes, so its cache must work without it.
    db.close();
    const DataXtq<float> r = vtq(100, 1.0f);
    EXPECT_TRUE(l.getCache().writeLoggerItem(&r));
    EXPECT_EQ(l.getCache().getItemCount(), 1);
    EXPECT_TRUE(l.getCache().getCacheTimer().getEnabled()) << "armed while the database is closed";
    // The expiry finds no database. The record must stay, and the timer must be armed again, or
    // nothing would trigger a later attempt for a logger that gets no further records.
    LoggerTimerService::advance(1000);
    EXPECT_EQ(l.getCache().getItemCount(), 1) << "kept while the database is closed";
    EXPECT_TRUE(l.getCache().getCacheTimer().getEnabled()) << "the expiry armed the timer again";

    // Opening alone is not enough, because a logger that is not started refuses to write; the
    // loggers are started before the clock moves on.
    ASSERT_TRUE(open());
    ASSERT_TRUE(db.startStopLoggers(true));
    LoggerTimerService::advance(1000);
    EXPECT_EQ(values("closed"), QStringLiteral("1.0"));
    EXPECT_EQ(l.getCache().getItemCount(), 0);
    EXPECT_FALSE(l.getCache().getCacheTimer().getEnabled());
}

TEST_F(LoggerRunTest, BlocksOfRecordsAreWrittenInWholeCachesAndTheRestCached)
{
    VtqLogger l(QStringLiteral("blocks"), LoggerDataXtqFloat);
    l.getCache().setSize(4);
    l.getCache().getCacheTimer().setTimeout(10000);
    std::vector<DataXtq<float>> records;
    for (int i = 1; i <= 20; ++i) {
        records.push_back(vtq(100 + i, float(i)));
    }
    // One call of writeLoggerItems and what holds after it. first and n select the records, faults
    // is set for this call only, rows and dropped are running totals, and cached is the number of
    // records waiting.
    struct Step
    {
        int first, n, faults;
        bool result;
        qint64 rows;
        int cached;
        unsigned dropped;
    };
    // With a cache of 4, ten records give 8 written and 2 cached. Three more do not fit beside
    // those 2, so the 2 are written (10 rows) and the 3 cached. Two more need the cache written
    // first, which fails, so both drop. Of the next five, one fills the fourth place and four
    // drop, 6 in all. The last call writes the full cache (14 rows) and caches its record.
    const Step steps[] = {
        {0, 10, LoggerTestHook::None, true, 8, 2, 0},                      // two whole caches straight, two cached
        {10, 3, LoggerTestHook::None, true, 10, 3, 0},                     // no room: the cache goes first
        {13, 2, LoggerTestHook::WriteFails, false, 10, 3, 2},              // the cache stays, the new ones drop
        {15, 5, LoggerTestHook::DatabaseNotInitialized, false, 10, 4, 6},  // one more fits, four drop
        {19, 1, LoggerTestHook::None, true, 14, 1, 6},                     // full: written, then this one cached
    };
    for (const Step& s : steps) {
        LoggerTestHook::set(s.faults);
        EXPECT_EQ(l.getCache().writeLoggerItems(records.data() + s.first, s.n), s.result) << "from " << s.first;
        LoggerTestHook::clear();
        EXPECT_EQ(rows("blocks"), s.rows) << "from " << s.first;
        EXPECT_EQ(l.getCache().getItemCount(), s.cached) << "from " << s.first;
        EXPECT_EQ(l.getCache().getDroppedCount(), s.dropped) << "from " << s.first;
    }
    // 14 and 15 were dropped by the third call and 17 to 20 by the fourth. Record 20 was handed
    // over once more by the fifth call and is still cached, so it is missing here too.
    EXPECT_EQ(values("blocks"), QStringLiteral("1.0,2.0,3.0,4.0,5.0,6.0,7.0,8.0,9.0,10.0,11.0,12.0,13.0,16.0"));
}

// ---- a full or failing card: records written at once are held, not lost ----

namespace {

// How the records held while the card was full go out once it has space.
enum class Release { NextRecord, Flush, Timer, LoggersStop };

// The card's fault: full (its file may not grow), or failing (every write
// and sync fails with EIO while its folder holds the failing card's flag).
enum class Fault { Full, Failing };

// One run of the test below. The cases with a heldLimit of 25 hand over more than can be held and
// check the drops; those with 1000 must lose nothing.
struct FullCardCase
{
    const char* name;
    Fault fault;
    int capacity; // 0: every record at once; else whole blocks of writeLoggerItems
    int heldLimit;
    int whileFull; // records handed over while the card is full
    Release release;
};

} // namespace

// A failing card's records were dropped before, while a full card's were
// held: a spell of I/O errors lost every record written at once.
TEST_F(LoggerRunTest, RecordsWrittenAtOnceAreHeldWhileTheCardIsFullOrFailingAndWrittenInOrderOnceItTakesThem)
{
    // The flag's file name comes from the environment. Without it the path below would name the
    // card's folder itself and the failing cases could not be set up.
    ASSERT_NE(qgetenv("OX_FAILING_WRITES"), QByteArray()) << "the test runs with the failing card's flag name";
    const QString flag = root.path("/mnt/sdcard/") + QString::fromLocal8Bit(qgetenv("OX_FAILING_WRITES"));
    // Both faults go through the same steps, so that holding, retrying and dropping are shown to
    // work alike for a full and for a failing card.
    const FullCardCase cases[] = {
        {"at once, the next record", Fault::Full, 0, 1000, 40, Release::NextRecord},
        {"at once, a flush", Fault::Full, 0, 1000, 40, Release::Flush},
        {"at once, the timer's retry", Fault::Full, 0, 1000, 40, Release::Timer},
        {"at once, the loggers' stop", Fault::Full, 0, 1000, 40, Release::LoggersStop},
        {"whole blocks of a cache of 2", Fault::Full, 2, 1000, 40, Release::NextRecord},
        {"beyond the hold's limit", Fault::Full, 0, 25, 40, Release::NextRecord},
        {"a failing card, at once, the next record", Fault::Failing, 0, 1000, 40, Release::NextRecord},
        {"a failing card, at once, the timer's retry", Fault::Failing, 0, 1000, 40, Release::Timer},
        {"a failing card, whole blocks of a cache of 2", Fault::Failing, 2, 1000, 40, Release::NextRecord},
        {"a failing card, beyond the hold's limit", Fault::Failing, 0, 25, 40, Release::NextRecord},
    };
    // Grows by one for each record and is never set back between cases. It serves as time and
    // value of the records and, through its value at the start of a case, as the suffix of the
    // logger's name.
    int second = 1000;
    for (const FullCardCase& c : cases) {
        SCOPED_TRACE(c.name);
        oxtest::LogCapture log;
        const bool failing = c.fault == Fault::Failing;
        // Each case gets a logger name of its own, such as full1000 for the first, so rows(name)
        // counts only the records of this case although all share one database.
        const QString name = QStringLiteral("full%1").arg(second);
        VtqLogger l(name, LoggerDataXtqFloat);
        if (c.capacity > 0) {
            l.getCache().setSize(c.capacity);
            l.getCache().getCacheTimer().setTimeout(60000);
        }
        // The number of records that may wait for the card; beyond it new ones are dropped.
        l.getCache().setHeldLimit(c.heldLimit);
        // Handed over one at a time, or as blocks of a whole cache.
        auto hand = [&](int n) {
            std::vector<DataXtq<float>> block;
            for (int i = 0; i < n; ++i, ++second) {
                block.push_back(vtq(second, float(second)));
            }
            if (c.capacity == 0) {
                bool ok = true;
                for (const DataXtq<float>& r : block) {
                    // The write stands before "&& ok" so that it happens for each record; the
                    // other way round, the first failure would keep the rest from being handed
                    // over.
                    ok = l.getCache().writeLoggerItem(&r) && ok;
                }
                return ok;
            }
            // n has to be a multiple of the capacity. Whole blocks go straight to the database,
            // while a rest would stay in the cache and upset the counts below.
            return l.getCache().writeLoggerItems(block.data(), n);
        };
        const int first = second;
        // The smallest number of records that is written at once: a single one without a cache, a
        // full block with one.
        const int step = c.capacity > 0 ? c.capacity : 1;
        // These records are surely stored before the fault begins, so the order check at the end
        // covers the change from written to held.
        ASSERT_TRUE(hand(3 * step));
        // The card fills: the file may not grow. The last page's free room
        // takes a few more records, then a write fails with SQLITE_FULL.
        // Or it fails: the next write fails with an I/O error.
        if (failing) {
            QFile marker(flag);
            ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
        } else {
            ASSERT_TRUE(LoggerDatabase::instance().limitGrowth(0));
        }
        int tries = 0;
        // The first failing write puts its records on hold and still reports success, so the loop
        // ends with exactly one step held. The limit of 5000 tries keeps a card that never fills
        // from looping for ever.
        while (l.getCache().getHeldCount() == 0 && tries++ < 5000) {
            ASSERT_TRUE(hand(step)) << "a record lost before the first failure";
        }
        ASSERT_GT(l.getCache().getHeldCount(), 0) << "the card never filled";
        // The logger tells the two causes apart, and for either fault only its own flag may be
        // set.
        EXPECT_EQ(l.lastWriteFailedForSpace(), !failing);
        EXPECT_EQ(l.lastWriteFailedForCard(), failing);
        EXPECT_EQ(db.getLoggerState() & loggerstate::DatabaseMask, loggerstate::DatabaseFailed) << "not usable";
        const qint64 written = rows(name);
        // The times are consecutive, so the number of stored rows gives the time of the first held
        // record: with first 1000 and 3 rows, 1000 to 1002 are stored and 1003 is the first one
        // held.
        const int heldFirst = first + int(written);
        // The step held by the loop counts too. Without a cache that makes 40 + 1 = 41 records: a
        // limit of 1000 holds them all, a limit of 25 holds 25 and drops 16, and then the call
        // returns false.
        EXPECT_EQ(hand(c.whileFull), c.whileFull + step <= c.heldLimit) << "true while none was dropped";
        const int held = std::min(c.heldLimit, c.whileFull + step);
        EXPECT_EQ(l.getCache().getHeldCount(), held);
        EXPECT_EQ(l.getCache().getDroppedCount(), unsigned(c.whileFull + step - held)) << "the newest are dropped";
        EXPECT_EQ(rows(name), written) << "nothing is written while the card is full";
        EXPECT_TRUE(l.getCache().getCacheTimer().getEnabled()) << "the retry is armed";
        // The retry runs into the same fault. It may neither lose the held records nor write a
        // part of them.
        LoggerTimerService::advance(LoggerCache<DataXtq<float>>::HeldRetryMs);
        EXPECT_EQ(l.getCache().getHeldCount(), held) << "a retry on a full card keeps them";
        EXPECT_EQ(rows(name), written);
        // The error is about lost records, not about the fault as such, so it is expected only in
        // the cases whose limit is exceeded, and then once for the whole spell and not once per
        // record.
        const std::string cause = failing ? "writes to the logger card fail and " : "the logger card is full and ";
        EXPECT_EQ(log.count(name.toStdString() + ": " + cause, log4cxx::Level::getError()),
                  c.whileFull + step > c.heldLimit ? 1 : 0)
            << "the drops, once" << log.dump();

        // Space again, or writes that succeed again.
        if (failing) {
            ASSERT_TRUE(QFile::remove(flag));
        } else {
            ASSERT_TRUE(LoggerDatabase::instance().limitGrowth(-1));
        }
        // How many records were handed over after the fault ended. Only the release by a next
        // record adds any; the other three must empty the hold without new data.
        int after = 0;
        switch (c.release) {
        case Release::NextRecord:
            EXPECT_TRUE(hand(step));
            after = step;
            break;
        case Release::Flush:
            EXPECT_TRUE(l.flush());
            break;
        case Release::Timer:
            LoggerTimerService::advance(LoggerCache<DataXtq<float>>::HeldRetryMs);
            break;
        case Release::LoggersStop:
            // The stop has to write what is held. The loggers are started again afterwards because
            // the next case needs them running.
            EXPECT_TRUE(db.startStopLoggers(false));
            EXPECT_TRUE(db.startStopLoggers(true));
            break;
        }
        EXPECT_EQ(l.getCache().getHeldCount(), 0);
        EXPECT_EQ(db.getLoggerState() & loggerstate::DatabaseMask, loggerstate::DatabaseOpen) << "usable again";
        EXPECT_FALSE(l.lastWriteFailedForSpace());
        EXPECT_FALSE(l.lastWriteFailedForCard());
        const std::string spell = failing ? "writes to the logger card failed" : "the logger card was full";
        // The closing message gives both numbers. In the first case it says that 41 records were
        // kept and 0 dropped.
        EXPECT_EQ(log.count(QStringLiteral("%1: %2 records kept while %3 written, %4 dropped")
                                .arg(name)
                                .arg(held)
                                .arg(QString::fromStdString(spell))
                                .arg(c.whileFull + step - held)
                                .toStdString(),
                            log4cxx::Level::getInfo()),
                  1)
            << log.dump();
        // Every record in its order, each once: those before the first
        // failure, the held ones, what came after; only the dropped ones
        // (the newest of the full spell) are missing.
        std::vector<int> expected;
        // The stored and the held records follow each other without a gap. With first f, 3 rows
        // stored and 25 held, this runs from f to f + 27.
        for (int t = first; t < heldFirst + held; ++t) {
            expected.push_back(t);
        }
        // The records after the fault carry the latest times. In the same example f + 28 to f + 43
        // are the 16 dropped ones, and the next record has f + 44.
        for (int t = second - after; t < second; ++t) {
            expected.push_back(t);
        }
        // Sorted by row id and not by time, so a held record written behind a newer one would show
        // up as a wrong order.
        const QString stored = loggertest::sqliteText(
            databaseFile(), QStringLiteral("SELECT group_concat(r.time_s, ',') FROM (SELECT r.time_s FROM records r "
                                           "JOIN loggers l ON l.id = r.logger_id WHERE l.name = '%1' ORDER BY r.id) r")
                                .arg(name));
        QStringList want;
        for (int t : expected) {
            want << QString::number(t);
        }
        EXPECT_EQ(stored, want.join(QLatin1Char(',')));
        EXPECT_EQ(loggertest::sqliteText(databaseFile(), QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
        second += 10;
    }
}

// A card whose every write fails with EIO (FailingWrites.cpp, linked into
// this program: the card's folder holds its flag file): the database is
// not usable (code 2) from the first failed write on, logged once with the
// cause, until a write commits again, logged with the count; what was
// written before stays. Before, only a full card changed the state word:
// every record was dropped under "database open".
TEST_F(LoggerRunTest, ACardWhoseWritesFailMakesTheDatabaseFailedUntilAWriteCommits)
{
    ASSERT_NE(qgetenv("OX_FAILING_WRITES"), QByteArray()) << "the test runs with the failing card's flag name";
    const QString flag = root.path("/mnt/sdcard/") + QString::fromLocal8Bit(qgetenv("OX_FAILING_WRITES"));
    VtqLogger l(QStringLiteral("failing"), LoggerDataXtqFloat);
    // A second logger on the same database shows which messages appear once for the card and which
    // once for a logger.
    VtqLogger book(QStringLiteral("other"), LoggerDataXtqFloat);
    DataXtq<float> r = vtq(100, 1.0f);
    ASSERT_TRUE(l.getCache().writeLoggerItem(&r));
    oxtest::LogCapture log;

    QFile marker(flag);
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    // The existence of the file is what counts, so it can be closed at once and stay empty.
    marker.close();
    // The records go straight to writeDatas, past the cache, so nothing holds them and they are
    // lost. Three rounds with two loggers make the 6 failed writes that the log names later.
    for (int second = 101; second < 104; ++second) {
        r = vtq(second, float(second));
        EXPECT_EQ(l.writeDatas(reinterpret_cast<const char*>(&r), 1, true, false), nullptr) << second;
        EXPECT_EQ(book.writeDatas(reinterpret_cast<const char*>(&r), 1, true, false), nullptr) << second;
        EXPECT_EQ(db.getLoggerState() & loggerstate::DatabaseMask, loggerstate::DatabaseFailed) << second;
    }
    EXPECT_FALSE(l.lastWriteFailedForSpace());
    EXPECT_TRUE(l.lastWriteFailedForCard()) << "its records are held as for a full card";
    EXPECT_FALSE(book.lastWriteFailedForSpace());
    EXPECT_TRUE(book.lastWriteFailedForCard());
    // The fault belongs to the database, so it is logged once although two loggers ran into it.
    EXPECT_EQ(log.count("Writes to the logger card fail: database '" + databaseFile().toStdString() +
                            "' takes no records until a write succeeds again (",
                        log4cxx::Level::getError()),
              1)
        << log.dump();
    const std::vector<oxtest::LogLine> lines = log.lines();
    // rfind with position 0 matches only at the start of the message, so this counts the lines
    // that begin with this logger's text. One is expected for its three failures.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const oxtest::LogLine& line) {
                                return line.level == log4cxx::Level::getError() &&
                                       line.message.rfind("cannot commit the records of 'failing'", 0) == 0;
                            }),
              1)
        << "a logger's first failure, not each" << log.dump();

    ASSERT_TRUE(QFile::remove(flag));
    // One successful commit is enough to make the database usable again for all loggers; no
    // reopening is needed.
    r = vtq(104, 4.0f);
    ASSERT_NE(l.writeDatas(reinterpret_cast<const char*>(&r), 1, true, false), nullptr) << log.dump();
    EXPECT_EQ(db.getLoggerState() & loggerstate::DatabaseMask, loggerstate::DatabaseOpen);
    EXPECT_EQ(log.count("Writes to the logger card succeed again: database '" + databaseFile().toStdString() +
                            "' takes records (6 writes failed)",
                        log4cxx::Level::getInfo()),
              1)
        << log.dump();
    EXPECT_FALSE(l.lastWriteFailedForCard());
    // The records of 101 to 103 are missing because direct writes are not held, and the one from
    // before the fault is untouched.
    EXPECT_EQ(values("failing"), QStringLiteral("1.0,4.0"));
    EXPECT_EQ(loggertest::sqliteText(databaseFile(), QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
}

TEST_F(LoggerRunTest, AWriteThatFailsForAnotherReasonIsNotHeld)
{
    VtqLogger l(QStringLiteral("refused"), LoggerDataXtqFloat);
    // This fault is neither a full nor a failing card. Waiting would not promise a better result,
    // so the record is dropped at once and nothing is left to retry.
    LoggerTestHook::set(LoggerTestHook::WriteFails);
    const DataXtq<float> r = vtq(100, 1.0f);
    EXPECT_FALSE(l.getCache().writeLoggerItem(&r));
    EXPECT_FALSE(l.lastWriteFailedForSpace());
    EXPECT_FALSE(l.lastWriteFailedForCard());
    EXPECT_EQ(l.getCache().getHeldCount(), 0);
    EXPECT_EQ(l.getCache().getDroppedCount(), 1u);
    LoggerTestHook::clear();
    // The next record goes through alone, which shows that the refused one was not kept anywhere.
    const DataXtq<float> next = vtq(101, 2.0f);
    EXPECT_TRUE(l.getCache().writeLoggerItem(&next));
    EXPECT_EQ(values("refused"), QStringLiteral("2.0"));
}

TEST_F(LoggerRunTest, WhileRecordsAreHeldAWriteThatFailsForAnotherReasonDropsItsRecords)
{
    // Handed over one at a time, or as whole blocks of a cache of 2: both
    // are written at once, behind the held ones.
    for (const int capacity : {0, 2}) {
        SCOPED_TRACE(capacity);
        const QString name = QStringLiteral("heldrefused%1").arg(capacity);
        VtqLogger l(name, LoggerDataXtqFloat);
        if (capacity > 0) {
            l.getCache().setSize(capacity);
            l.getCache().getCacheTimer().setTimeout(60000);
        }
        const int step = std::max(1, capacity);
        // Starts at 1000 without a cache and at 3000 with a cache of 2.
        int second = 1000 * (capacity + 1);
        const int first = second;
        // The value marks the phase of a record: 1.0 for those stored or held at first, 2.0 for
        // the refused ones and 3.0 for those after. The stored values alone then tell which phase
        // got through and in which order.
        auto hand = [&](float value) {
            std::vector<DataXtq<float>> block;
            for (int i = 0; i < step; ++i) {
                block.push_back(vtq(second++, value));
            }
            return capacity == 0 ? l.getCache().writeLoggerItem(block.data())
                                 : l.getCache().writeLoggerItems(block.data(), step);
        };
        ASSERT_TRUE(LoggerDatabase::instance().limitGrowth(0));
        // As long as the hold is empty each call has to succeed; the call that meets the full card
        // holds its own records and ends the loop.
        while (l.getCache().getHeldCount() == 0 && second < first + 5000) {
            ASSERT_TRUE(hand(1.0f));
        }
        ASSERT_EQ(l.getCache().getHeldCount(), step) << "the card never filled";
        // Taken before the refused write, so the check below measures only what that write adds.
        const unsigned dropped = l.getCache().getDroppedCount();

        // The card has space again, but the write behind the held ones is
        // refused for another reason: its records go, the held ones wait.
        ASSERT_TRUE(LoggerDatabase::instance().limitGrowth(-1));
        // The growth limit is lifted first, so the hook is the only reason left for the next write
        // to fail.
        LoggerTestHook::set(LoggerTestHook::WriteFails);
        EXPECT_FALSE(hand(2.0f));
        EXPECT_FALSE(l.lastWriteFailedForSpace());
        EXPECT_EQ(l.getCache().getHeldCount(), step) << "the refused records are not held";
        EXPECT_EQ(l.getCache().getDroppedCount(), dropped + unsigned(step)) << "they are counted as dropped";
        EXPECT_TRUE(l.getCache().getCacheTimer().getEnabled()) << "the held ones are retried";

        LoggerTestHook::clear();
        EXPECT_TRUE(hand(3.0f));
        EXPECT_EQ(l.getCache().getHeldCount(), 0);
        // Every record but the refused ones, in their order: those written
        // before the card filled, the held ones, the next write.
        QStringList want;
        // The last two calls, the refused one and the one after it, used 2 * step of the times;
        // every time before that belongs to a 1.0. With a cache of 2 the last four times are left
        // out.
        for (int t = first; t < second - 2 * step; ++t) {
            want << QStringLiteral("1.0");
        }
        for (int i = 0; i < step; ++i) {
            want << QStringLiteral("3.0");
        }
        EXPECT_EQ(values(name).toStdString(), want.join(QLatin1Char(',')).toStdString());
    }
}

TEST_F(LoggerRunTest, AResetDropsTheHeldRecords)
{
    VtqLogger l(QStringLiteral("reset"), LoggerDataXtqFloat);
    ASSERT_TRUE(LoggerDatabase::instance().limitGrowth(0));
    int second = 100;
    while (l.getCache().getHeldCount() == 0 && second < 5000) {
        const DataXtq<float> r = vtq(second++, 1.0f);
        ASSERT_TRUE(l.getCache().writeLoggerItem(&r));
    }
    ASSERT_GT(l.getCache().getHeldCount(), 0);
    // Clears the hold as well as the cache; records left in the hold would be written ahead of the
    // next one.
    l.getCache().clearCache();
    EXPECT_EQ(l.getCache().getHeldCount(), 0);
    ASSERT_TRUE(LoggerDatabase::instance().limitGrowth(-1));
    // Counted after the clear and after the card has space again, so the increase by exactly one
    // proves that no held record slipped in with the new one.
    const qint64 before = rows("reset");
    const DataXtq<float> r = vtq(second, 2.0f);
    EXPECT_TRUE(l.getCache().writeLoggerItem(&r));
    EXPECT_EQ(rows("reset"), before + 1);
}

TEST_F(LoggerRunTest, AFailingWriteWritesNothing)
{
    VtqLogger l(QStringLiteral("atomic"), LoggerDataXtqFloat);
    const DataXtq<float> block[3] = {vtq(101, 1.0f), vtq(102, 2.0f), vtq(103, 3.0f)};
    LoggerTestHook::set(LoggerTestHook::WriteFails);
    // The block is written in one transaction. When it fails, the caller gets a null result and
    // the reason through getLastError, and neither rows nor a new series remain.
    EXPECT_EQ(l.writeDatas(reinterpret_cast<const char*>(block), 3, true, true), nullptr);
    EXPECT_FALSE(LoggerApiInterface::getLastError().isEmpty());
    EXPECT_EQ(rows("atomic"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM logger_series"), 0) << "the series row went with the transaction";
    EXPECT_EQ(l.getNextUniqueId(), 1) << "no id was used up";

    LoggerTestHook::clear();
    // The same block can be handed over again after the failure, because the failed attempt left
    // neither ids nor times behind that would stand in its way.
    const LoggerWriteResultPtr result = l.writeDatas(reinterpret_cast<const char*>(block), 3, true, true);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->count, 3);
    // The result's position is the end of the block, not its start: 3 records of 16 bytes give 48.
    EXPECT_EQ(result->position, 48);
    EXPECT_EQ(result->firstUniqueId, 1);
    EXPECT_EQ(rows("atomic"), 3);
}

TEST_F(LoggerRunTest, WritesOfALoggerThatIsNotStartedFail)
{
    VtqLogger l(QStringLiteral("stopped"), LoggerDataXtqFloat);
    // First the hook claims that the logger is not started, then below a real stop does the same.
    // In both states writeDatas must refuse the record and not start the logger by itself.
    LoggerTestHook::set(LoggerTestHook::LoggerNotStarted);
    EXPECT_FALSE(l.isStarted());
    const DataXtq<float> r = vtq(100, 1.0f);
    EXPECT_EQ(l.writeDatas(reinterpret_cast<const char*>(&r), 1, true, false), nullptr);
    LoggerTestHook::clear();
    EXPECT_TRUE(l.isStarted());
    ASSERT_TRUE(db.startStopLoggers(false));
    EXPECT_FALSE(l.isStarted());
    EXPECT_EQ(l.writeDatas(reinterpret_cast<const char*>(&r), 1, true, false), nullptr);
    EXPECT_EQ(rows("stopped"), 0);
}

// ---- series, order, measured item ----

TEST_F(LoggerRunTest, OpenSeriesIdNamesTheSeriesTheNextRecordGoesInto)
{
    // Something that can happen between two records, and whether the open series survives it.
    struct Change
    {
        const char* name;
        std::function<void(VtqLogger&)> apply;
        bool sameSeries;
    };
    const Change changes[] = {
        {"nothing", [](VtqLogger&) {}, true},
        {"a restart of the loggers",
         [this](VtqLogger&) {
             ASSERT_TRUE(db.startStopLoggers(false));
             ASSERT_TRUE(db.startStopLoggers(true));
         },
         false},
        {"the logger's own stop", [](VtqLogger& l) { ASSERT_TRUE(l.stopLogger()); }, false},
        {"a new file", [](VtqLogger& l) { ASSERT_TRUE(l.closeFile()); }, false},
        {"a delete that closes the series", [](VtqLogger& l) { ASSERT_TRUE(l.deleteActualLogger(true)); }, false},
        {"a changed measured item", [](VtqLogger& l) { l.mItem = QStringLiteral("rms.u2"); }, false},
    };
    int second = 100;
    // Numbers the loggers, so that each change meets a fresh logger and no change builds on the
    // one before it.
    int n = 0;
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        VtqLogger l(QStringLiteral("open%1").arg(n++), LoggerDataXtqFloat);
        EXPECT_EQ(l.openSeriesId(), 0) << "the first record opens one";
        const DataXtq<float> first = vtq(second++, 1.0f);
        const LoggerWriteResultPtr before = l.writeDatas(reinterpret_cast<const char*>(&first), 1, true, false);
        ASSERT_NE(before, nullptr);
        EXPECT_EQ(l.openSeriesId(), before->seriesId);
        c.apply(l);
        // 0 means that no series is open and the next write will start one. The answer has to be
        // right before that write happens, since a caller relies on it to know where its record
        // will go.
        EXPECT_EQ(l.openSeriesId(), c.sameSeries ? before->seriesId : 0);
        const DataXtq<float> next = vtq(second++, 2.0f);
        const LoggerWriteResultPtr after = l.writeDatas(reinterpret_cast<const char*>(&next), 1, true, false);
        ASSERT_NE(after, nullptr);
        // Compares the announced series with the one the record really went into, so openSeriesId
        // and writeDatas cannot drift apart unnoticed.
        EXPECT_EQ(after->seriesId == before->seriesId, c.sameSeries) << "the answer was what the write did";
        EXPECT_EQ(l.openSeriesId(), after->seriesId);
    }
    db.close();
    VtqLogger closed(QStringLiteral("open%1").arg(n), LoggerDataXtqFloat);
    EXPECT_EQ(closed.openSeriesId(), 0) << "no series while the database is closed";
}

TEST_F(LoggerRunTest, AChangedMeasuredItemFlushesAndStartsANewSeries)
{
    VtqLogger l(QStringLiteral("item"), LoggerDataXtqFloat);
    l.mItem = QStringLiteral("rms.u1");
    l.getCache().setSize(10);
    l.getCache().getCacheTimer().setTimeout(60000);
    const DataXtq<float> r1 = vtq(100, 1.0f);
    l.getCache().writeLoggerItem(&r1);

    // Only notes that the item differs and sets the flag. The cached record still belongs to the
    // old item, so the change takes effect in later steps.
    l.checkIdStringChanged(QStringLiteral("rms.u2"));
    EXPECT_TRUE(l.mMeasStringChanged);
    // Without a database the change must stay pending; acknowledging it now would lose it.
    LoggerTestHook::set(LoggerTestHook::DatabaseNotInitialized);
    EXPECT_FALSE(l.changeMeasuredString()) << "not acknowledged without a database";
    LoggerTestHook::clear();

    // The logging step: flush first, then acknowledge, then the new item.
    EXPECT_TRUE(l.flush());
    EXPECT_TRUE(l.changeMeasuredString());
    l.mItem = QStringLiteral("rms.u2");
    const DataXtq<float> r2 = vtq(101, 2.0f);
    l.getCache().writeLoggerItem(&r2);
    l.flush();

    EXPECT_EQ(loggertest::sqliteText(databaseFile(),
                                     "SELECT group_concat(s.measured_item || ':' || s.reason || ':' || r.value, ' ') "
                                     "FROM records r JOIN logger_series s ON s.id = r.logger_series_id"),
              QStringLiteral("rms.u1:start:1.0 rms.u2:measured item:2.0"));
}

TEST_F(LoggerRunTest, RecordsOutOfTimeOrderAreNotWritten)
{
    VtqLogger l(QStringLiteral("order"), LoggerDataXtqFloat);
    // 5 lies before 10 and is refused; the second 11 equals its predecessor and is accepted. The
    // refusal makes the whole call return false, but the records around it are written all the
    // same.
    const DataXtq<float> block[4] = {vtq(10, 1.0f), vtq(5, 2.0f), vtq(11, 3.0f), vtq(11, 4.0f)};
    EXPECT_FALSE(l.writeLoggerDatas(block, 4));
    EXPECT_EQ(values("order"), QStringLiteral("1.0,3.0,4.0"));
    EXPECT_EQ(l.mLastLogTime.tv_sec, 11);
    // The comparison includes the nanoseconds: one nanosecond before 11 s is out of order, exactly
    // 11 s is not.
    EXPECT_FALSE(l.checkUtcOrder(timespec {10, 999999999}));
    EXPECT_TRUE(l.checkUtcOrder(timespec {11, 0}));
    EXPECT_EQ(l.getCurrentUtc().tv_sec, 11);
}

TEST_F(LoggerRunTest, AClockSetBackUnderARunningLoggerStartsANewSeriesAndDropsNothing)
{
    // Records an hour ahead of the clock (an RTC that ran ahead, a fast
    // run), some still cached; then the clock is right again: the cached
    // ones end the old series, the later records start a new one. A record
    // out of order behind a last time the clock has passed is still refused.
    oxtest::LogCapture log;
    VtqLogger l(QStringLiteral("clock"), LoggerDataXtqFloat);
    l.getCache().setSize(10);
    // Uses the real clock, because the logger compares its last record with it to tell a clock set
    // back from a record out of order.
    const int now = static_cast<int>(std::time(nullptr));
    const DataXtq<float> ahead[2] = {vtq(now + 3600, 1.0f), vtq(now + 3601, 2.0f)};
    ASSERT_TRUE(l.writeLoggerDatas(ahead, 2));
    // Both lie before the last record at now + 3601. As that time is still ahead of the clock, the
    // clock must have been set back, so they are accepted and open a new series.
    const DataXtq<float> back[2] = {vtq(now - 5, 3.0f), vtq(now - 4, 4.0f)};
    EXPECT_TRUE(l.writeLoggerDatas(back, 2));
    // The later two may still sit in the cache of 10, so they are written before the table is
    // read.
    l.flush();
    EXPECT_EQ(values("clock"), QStringLiteral("1.0,2.0,3.0,4.0"));
    EXPECT_EQ(loggertest::sqliteText(databaseFile(),
                                     "SELECT group_concat(s.reason || ':' || r.value, ' ') FROM records r JOIN "
                                     "logger_series s ON s.id = r.logger_series_id ORDER BY r.id"),
              QStringLiteral("start:1.0 start:2.0 clock changed:3.0 clock changed:4.0"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM logger_series WHERE reason = 'start' AND ended_s = %1")
                         .arg(now + 3601)),
              1)
        << "the old series ends at its last record";
    EXPECT_EQ(log.count("clock set back under logger 'clock'", log4cxx::Level::getWarn()), 1) << log.dump();
    // The last record is now the one at now - 4, which the clock has passed. An earlier time is
    // therefore a plain order error, not a changed clock.
    EXPECT_FALSE(l.checkUtcOrder(timespec {now - 10, 0})) << "behind a passed time: out of order";
    EXPECT_FALSE(l.checkUtcOrder(timespec {now - 9, 0}));
    // Later than now - 4, so this one is in order and ends the run of two refused records; the log
    // gives their number at this point.
    EXPECT_TRUE(l.checkUtcOrder(timespec {now - 3, 0}));
    EXPECT_EQ(log.count("out of time order", log4cxx::Level::getWarn()), 2)
        << "a run of out-of-order records is logged when it starts and when it ends\n"
        << log.dump();
    EXPECT_EQ(log.count("2 records out of time order were not written"), 1) << log.dump();
}

TEST_F(LoggerRunTest, SeriesStartAnewAndKeepTheirSizeLimit)
{
    VtqLogger l(QStringLiteral("series"), LoggerDataXtqFloat);
    // Time and value are the same number, so the stored values below show directly which records
    // are left.
    auto write = [&l](int s) {
        const DataXtq<float> r = vtq(s, float(s));
        return l.writeDatas(reinterpret_cast<const char*>(&r), 1, true, false) != nullptr;
    };
    ASSERT_TRUE(write(1));
    // Ends the series of record 1; record 3 then opens one with the reason "new file". The restart
    // below ends that one too.
    ASSERT_TRUE(l.createNewFile(timespec {2, 0}, LoggerDataXtqFloat));
    ASSERT_TRUE(write(3));
    ASSERT_TRUE(db.startStopLoggers(false));
    ASSERT_TRUE(db.startStopLoggers(true));
    // A limit in bytes. Of the records 10 to 14 in the third series, the fourth pushes out 10 and
    // the fifth pushes out 11.
    l.mMaxFileSize = 48; // three records
    for (int s = 10; s <= 14; ++s) {
        ASSERT_TRUE(write(s));
    }
    EXPECT_EQ(loggertest::sqliteText(databaseFile(),
                                     "SELECT group_concat(reason || ':' || (ended_s IS NOT NULL), ' ') FROM "
                                     "(SELECT * FROM logger_series ORDER BY id)"),
              QStringLiteral("start:1 new file:1 start:0"));
    EXPECT_EQ(values("series"), QStringLiteral("1.0,3.0,12.0,13.0,14.0")) << "the oldest of the last series pruned";
    // 1 and 3 each stand at 0, the start of their own series. In the third one 10 and 11 had 0 and
    // 16, so the three left keep 32, 48 and 64; pruning does not move them.
    EXPECT_EQ(loggertest::sqliteText(databaseFile(), "SELECT group_concat(position, ',') FROM (SELECT position FROM "
                                                     "records ORDER BY id)"),
              QStringLiteral("0,0,32,48,64")) << "positions restart per series and never go back";
}

TEST_F(LoggerRunTest, TheSizeLimitOfASeriesHoldsAcrossRestartsAndDeletes)
{
    // Three records per series. Each step changes what the logger's series
    // hold, then writes; each series keeps its newest records within the
    // limit, and a new or emptied series is not pruned for records it never
    // held.
    auto l = std::make_unique<VtqLogger>(QStringLiteral("bounded"), LoggerDataXtqFloat);
    // Lives outside the logger and goes on across restarts, so each value in the steps names one
    // particular record.
    int next = 1;
    auto write = [&](int n) {
        std::vector<DataXtq<float>> block;
        for (int i = 0; i < n; ++i, ++next) {
            block.push_back(vtq(next, float(next)));
        }
        // Set before each write because restartProgram replaces the logger object, and the new one
        // knows nothing of the limit.
        l->mMaxFileSize = 48;
        return l->writeDatas(reinterpret_cast<const char*>(block.data()), n, true, false) != nullptr;
    };
    auto restartProgram = [&] {
        // The logger goes first, so that it leaves the registry before the library's state is
        // reset. The new one is made only after the loggers run again and is thus a late one that
        // its first write has to cope with.
        l.reset();
        db.close();
        LoggerDatabase::instance().resetState();
        db.setWriterMode(true);
        ASSERT_TRUE(open());
        ASSERT_TRUE(db.startStopLoggers(true));
        l = std::make_unique<VtqLogger>(QStringLiteral("bounded"), LoggerDataXtqFloat);
    };
    // One change and the writes that follow it; stored lists the records in all series of the
    // logger, so a series that lost too many or too few shows.
    struct Step
    {
        const char* what;
        std::function<void()> change;
        int writes;
        const char* stored; // every record of the logger, oldest first
    };
    // Records 1 to 5 leave 3, 4 and 5. After the restart 6 and 7 open a series, and with 8 and 9
    // it drops 6. Emptying it removes 7 to 9, and 10 and 11 must both stay although the series had
    // reached its limit before. After the program restart a block of four, 16 to 19, loses its own
    // first record at once, and 20 then pushes out 17.
    const std::vector<Step> steps = {
        {"one series", [] {}, 5, "3.0,4.0,5.0"},
        {"loggers restarted: a new series",
         [&] {
             ASSERT_TRUE(db.startStopLoggers(false));
             ASSERT_TRUE(db.startStopLoggers(true));
         },
         2, "3.0,4.0,5.0,6.0,7.0"},
        {"the new series reaches its limit", [] {}, 2, "3.0,4.0,5.0,7.0,8.0,9.0"},
        {"the series emptied and kept", [&] { ASSERT_TRUE(l->deleteActualLogger(false)); }, 2,
         "3.0,4.0,5.0,10.0,11.0"},
        {"every record deleted, the series kept", [&] { ASSERT_TRUE(db.deleteAllLoggers()); }, 2, "12.0,13.0"},
        {"and filled again", [] {}, 2, "13.0,14.0,15.0"},
        {"program restarted, a block above the limit", restartProgram, 4, "13.0,14.0,15.0,17.0,18.0,19.0"},
        {"and one more", [] {}, 1, "13.0,14.0,15.0,18.0,19.0,20.0"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        ASSERT_TRUE(write(step.writes)) << LoggerApiInterface::getLastError().toStdString();
        EXPECT_EQ(values("bounded"), QString::fromLatin1(step.stored));
        // Looks at each series on its own: the limit is per series, so the logger as a whole may
        // hold more than three records.
        EXPECT_LE(scalar("SELECT max(n) FROM (SELECT count(*) AS n FROM records GROUP BY logger_series_id)"), 3);
    }
}

TEST_F(LoggerRunTest, StartUpWorkRunsBeforeTheLoggerCountsAsInitialised)
{
    VtqLogger l(QStringLiteral("startup"), LoggerDataXtqFloat);
    EXPECT_FALSE(l.isInitialized());
    EXPECT_FALSE(l.isStarted()) << "made while the loggers run: asking does not start it";
    EXPECT_EQ(l.mStartups, 0);
    // A logger made after the general start is not started by merely being registered; this call
    // catches up, start-up work included.
    EXPECT_TRUE(l.startLateLogger()) << "made while the loggers run: started when asked to";
    EXPECT_TRUE(l.isStarted());
    EXPECT_EQ(l.mStartups, 1);
    EXPECT_FALSE(l.mInitializedDuringStartup);
    EXPECT_TRUE(l.isInitialized());
    EXPECT_TRUE(l.startLateLogger());
    EXPECT_EQ(l.mStartups, 1) << "a started logger is not started again";
    // The start-up work belongs to the life of the object, not to a run of the loggers, so a stop
    // and a new start must not repeat it.
    ASSERT_TRUE(db.startStopLoggers(false));
    ASSERT_TRUE(db.startStopLoggers(true));
    EXPECT_TRUE(l.mStarted);
    EXPECT_EQ(l.mStartups, 1) << "the start-up work is done once";
}

TEST_F(LoggerRunTest, ALateStartNeedsRunningLoggers)
{
    ASSERT_TRUE(db.startStopLoggers(false));
    VtqLogger l(QStringLiteral("idle"), LoggerDataXtqFloat);
    // There is no run to join, so the call fails and must not do the start-up work either. The
    // logger stays registered, and the general start below takes it along.
    EXPECT_FALSE(l.startLateLogger());
    EXPECT_EQ(l.mStartups, 0);
    ASSERT_TRUE(db.startStopLoggers(true));
    EXPECT_TRUE(l.isStarted()) << "registered before the start: started with the others";
    EXPECT_EQ(l.mStartups, 1);
}

TEST_F(LoggerRunTest, UniqueIdsContinueAfterARestartThroughTheFram)
{
    root.makeDir("/proc");
    const QString cell = root.path("/proc/spi-fram-id");
    {
        // Declared before the logger, so it is destroyed after it.
        FileFram fram(cell);
        VtqLogger l(QStringLiteral("pq"), LoggerDataXtqFloat);
        l.mNonVolatileInterface = &fram;
        const DataXtq<float> block[3] = {vtq(1, 1.0f), vtq(2, 2.0f), vtq(3, 3.0f)};
        const LoggerWriteResultPtr result = l.writeDatas(reinterpret_cast<const char*>(block), 3, true, true);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->firstUniqueId, 1);
        // The cell holds the last id used, not the next one: three records from 1 on leave 3.
        EXPECT_EQ(fram.readUniqueId(), 3);
        // Takes the cell away from the logger before the logger ends, so its destruction cannot
        // reach the cell any more.
        l.mNonVolatileInterface = nullptr;
    }
    // A new process with a new database: only the FRAM remembers.
    LoggerDatabase::instance().resetState();
    // Without the file the new database knows no earlier ids, and a first id of 4 can only come
    // from the cell.
    QFile::remove(databaseFile());
    db.setWriterMode(true);
    ASSERT_TRUE(open());
    ASSERT_TRUE(db.startStopLoggers(true));

    FileFram fram(cell);
    VtqLogger l(QStringLiteral("pq"), LoggerDataXtqFloat);
    l.mNonVolatileInterface = &fram;
    const DataXtq<float> r = vtq(4, 4.0f);
    const LoggerWriteResultPtr result = l.writeDatas(reinterpret_cast<const char*>(&r), 1, true, true);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->firstUniqueId, 4);
    // Has to come before the test's own readUniqueId call below, which would be counted as well.
    EXPECT_EQ(fram.reads, 1) << "read once, at the logger's first start";

    // Overrides the running number: the next record gets 100 and not 5, and the cell follows with
    // 100.
    l.setFirstUniqueId(100);
    ASSERT_NE(l.writeDatas(reinterpret_cast<const char*>(&r), 1, true, true), nullptr);
    EXPECT_EQ(loggertest::sqliteText(databaseFile(), "SELECT group_concat(unique_id, ',') FROM records"),
              QStringLiteral("4,100"));
    EXPECT_EQ(fram.readUniqueId(), 100);
    l.mNonVolatileInterface = nullptr;
}

TEST_F(LoggerRunTest, UpdateRewritesTheLastRecordAndReadLastReadsItBack)
{
    TestLogger<DataHistogram<200>> l(QStringLiteral("histogram"), LoggerDataHistogram);
    DataHistogram<200> h;
    h.timeEnd = Timespec32(100, 0);
    h.total = 5;
    h.percent[0] = 100.0f;
    ASSERT_NE(l.writeDatas(reinterpret_cast<const char*>(&h), 1, true, true), nullptr);
    // The changed record replaces the stored one; the row count stays 1, and the bytes read back
    // must show both changes.
    h.total = 7;
    h.percent[199] = 12.5f;
    ASSERT_NE(l.updateDatas(reinterpret_cast<const char*>(&h), 1), nullptr);
    EXPECT_EQ(rows("histogram"), 1);

    DataHistogram<200> back;
    ASSERT_NE(l.readLastData(reinterpret_cast<char*>(&back), 1), nullptr);
    EXPECT_EQ(bytesOf(back), bytesOf(h));
    // Asking for more records than are stored fails as a whole; the one that exists is not handed
    // out as a partial result.
    DataHistogram<200> two[2];
    EXPECT_EQ(l.readLastData(reinterpret_cast<char*>(two), 2), nullptr) << "only one is stored";
}

// ---- what a user sees ----

TEST_F(LoggerRunTest, RecordsReadBackByteExactWithSqlite3)
{
    std::vector<std::pair<QString, QByteArray>> expected;
    // Keeps all loggers alive until the test ends; the pointers to the base class let loggers of
    // different record types share one list.
    std::vector<std::unique_ptr<LoggerBase>> loggers;
    // The record is taken by value, and its type picks the logger's template argument. The calls
    // must follow the order of the times 1700000000 + i, because the checks below find a record by
    // its index.
    auto log = [&](const QString& name, LoggerDataType type, auto record) {
        using T = decltype(record);
        auto* l = new TestLogger<T>(name, type);
        loggers.emplace_back(l);
        ASSERT_NE(l->writeDatas(reinterpret_cast<const char*>(&record), 1, true, false), nullptr) << name.toStdString();
        // Taken from the very object that was written, so padding bytes agree too. Upper case
        // matches the output of SQLite's hex().
        expected.emplace_back(name, bytesOf(record).toHex().toUpper());
    };
    log(QStringLiteral("vtq"), LoggerDataXtqFloat, vtq(1700000000, -1.5f));
    DataXtq<double> meter;
    // Clears the padding as well as the fields, so the bytes stored for this record are defined
    // throughout.
    std::memset(static_cast<void*>(&meter), 0, sizeof(meter));
    meter.mTime = Timespec32(1700000001, 2);
    meter.mQuality = 0x80000001u;
    meter.mValue = 123456.789;
    log(QStringLiteral("meter"), LoggerDataXtqDouble, meter);
    DataMean mean;
    mean.mTime = Timespec32(1700000002, 3);
    mean.mMin = 229.5f;
    mean.mMean = 230.0f;
    mean.mMax = 231.25f;
    log(QStringLiteral("mean"), LoggerDataMean, mean);
    DataSystemMeter sys;
    sys.mTime = Timespec32(1700000003, 4);
    sys.mValues[3] = -4.0;
    log(QStringLiteral("sys"), LoggerDataSystemMeter, sys);
    DataMeanMinMaxArray<float, 12> mmm;
    mmm.mMaxima[11] = 7.0f;
    mmm.mTime = Timespec32(1700000004, 0);
    log(QStringLiteral("mmm"), LoggerDataMeanMinMax12, mmm);
    DataXtqArray<float, 51> harm;
    harm.mValues[50] = 0.25f;
    harm.mTime = Timespec32(1700000005, 0);
    log(QStringLiteral("harm"), LoggerDataXtqArray, harm);
    DataStatisticBase<long> stat;
    stat.timeLast = LoggerTimespec(1700000006, 0);
    stat.countOutside = 3;
    log(QStringLiteral("stat"), LoggerDataStatistic, stat);
    // A signal event: start, duration, type, source, report value 0, the
    // reference voltage's bits, the recorded time range.
    struct SignalEvent
    {
        std::int32_t w[12];
    } signalEvent {{1700000007, 5, 5, 200000000, 7, 1, 10, 0, 1700000006, 5, 1700000012, 800000005}};
    const float reference = 230.0f;
    // Copies the bits of the float into the word. A plain assignment would store the integer 230,
    // which read back as a float is a different number.
    std::memcpy(&signalEvent.w[7], &reference, 4);
    log(QStringLiteral("signal"), LoggerDataSignalEvent, signalEvent);
    // A failed assertion inside the lambda leaves only the lambda. Without this stop the test
    // would go on with a record missing and compare the wrong rows.
    if (HasFatalFailure()) {
        return;
    }

    const QJsonArray result = loggertest::sqliteRows(
        databaseFile(), "SELECT l.name AS name, hex(r.data) AS hex, r.decoded AS decoded, r.time_s AS s, r.quality AS q "
                        "FROM records r JOIN loggers l ON l.id = r.logger_id ORDER BY r.id");
    ASSERT_EQ(result.size(), static_cast<int>(expected.size()));
    for (int i = 0; i < result.size(); ++i) {
        const QJsonObject row = result[i].toObject();
        EXPECT_EQ(row.value("name").toString(), expected[i].first);
        EXPECT_EQ(row.value("hex").toString().toLatin1(), expected[i].second) << expected[i].first.toStdString();
        EXPECT_EQ(row.value("s").toInt(), 1700000000 + i);
    }
    // The decoded column holds JSON as text inside the JSON that sqlite3 printed, so it is parsed
    // a second time. Index 2 is the third record logged, the mean.
    const QJsonObject meanDecoded = QJsonDocument::fromJson(result[2].toObject().value("decoded").toString().toUtf8()).object();
    EXPECT_EQ(meanDecoded.value("min").toDouble(), 229.5);
    EXPECT_EQ(meanDecoded.value("mean").toDouble(), 230.0);
    EXPECT_EQ(meanDecoded.value("max").toDouble(), 231.25);
    // 0x80000001 is larger than an int can hold, so it is read as a double, which represents it
    // exactly. A quality stored with a sign would come out negative.
    EXPECT_EQ(result[1].toObject().value("q").toDouble(), double(0x80000001u));
    const QJsonObject sysDecoded = QJsonDocument::fromJson(result[3].toObject().value("decoded").toString().toUtf8()).object();
    EXPECT_EQ(sysDecoded.value("values").toArray()[3].toDouble(), -4.0);
    const QJsonObject signalDecoded =
        QJsonDocument::fromJson(result[7].toObject().value("decoded").toString().toUtf8()).object();
    EXPECT_EQ(signalDecoded.value("utcStart").toArray(), QJsonArray({1700000007, 5}));
    EXPECT_EQ(signalDecoded.value("duration").toArray(), QJsonArray({5, 200000000}));
    EXPECT_EQ(signalDecoded.value("triggerType").toInt(), 7);
    EXPECT_EQ(signalDecoded.value("eventSource").toInt(), 1);
    EXPECT_EQ(signalDecoded.value("reportValue0").toInt(), 10);
    EXPECT_EQ(signalDecoded.value("referenceValue").toDouble(), 230.0);
    EXPECT_EQ(signalDecoded.value("recordedTimeRange").toArray(),
              QJsonArray({QJsonArray({1700000006, 5}), QJsonArray({1700000012, 800000005})}));
}

// ---- the state word ----

namespace {

// Collects state words in the thread it lives in. The test's thread reads states and deliveredIn
// under the same mutex and is woken through changed.
class StateReceiver : public QObject
{
    Q_OBJECT
public:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<LoggerState> states;
    QThread* deliveredIn = nullptr;

public slots:
    void loggerStateChanged(LoggerState state)
    {
        std::lock_guard<std::mutex> lock(mutex);
        states.push_back(state);
        deliveredIn = QThread::currentThread();
        changed.notify_all();
    }
};

} // namespace

namespace {

// A logger whose start-up work (the first start) and flush (every stop)
// run the test's code, in the thread that starts or stops the loggers.
class CallbackLogger : public VtqLogger
{
public:
    using VtqLogger::VtqLogger;
    // Unregisters before onStart and onStop are destroyed. In the base class's destructor it would
    // be too late: a call from another thread could meet members that are already gone.
    ~CallbackLogger() override { unregisterLogger(); }
    bool initializeLogger() override
    {
        // The base version keeps counting the start-ups, so mStartups stays valid for this class
        // too.
        VtqLogger::initializeLogger();
        if (onStart) {
            onStart();
        }
        return true;
    }
    bool flush() override
    {
        // Runs before the real flush, while the library is in the middle of its call into this
        // logger.
        if (onStop) {
            onStop();
        }
        return VtqLogger::flush();
    }
    std::function<void()> onStart;
    std::function<void()> onStop;
};

// Runs fn in a thread of its own, kept in threads; true when it ended
// within a generous limit, so that a deadlock fails instead of hanging.
bool endsInAnotherThread(std::vector<std::thread>& threads, std::function<void()> fn)
{
    // Shared with the thread, because this function may return on the time limit while the thread
    // still has to set the value.
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> done = ended->get_future();
    // The caller must join the threads in the end: destroying a std::thread that is still joinable
    // terminates the program.
    threads.emplace_back([fn, ended] {
        fn();
        ended->set_value();
    });
    return done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

} // namespace

TEST_F(LoggerRunTest, SlotsCalledAtStartAndStopMayCallBackIntoTheRegistry)
{
    // Stopped first, so that the logger below is registered with the others and its start-up runs
    // inside the general start.
    ASSERT_TRUE(db.startStopLoggers(false));
    CallbackLogger l(QStringLiteral("callbacks"), LoggerDataXtqFloat);
    LoggerDatabase& library = LoggerDatabase::instance();
    // Already includes the logger above, so a second one alive inside the slot makes before + 1.
    const int before = library.numberOfLoggers();
    std::vector<std::thread> threads;
    int countedInSlot = 0;
    bool startedElsewhere = false;
    bool stoppedElsewhere = false;
    auto makeAndDestroyALogger = [] { VtqLogger other(QStringLiteral("other"), LoggerDataXtqFloat); };
    l.onStart = [&] {
        // In the library's own thread, and in another one it waits for.
        {
            VtqLogger other(QStringLiteral("other"), LoggerDataXtqFloat);
            countedInSlot = library.numberOfLoggers();
        }
        // Registers and unregisters a logger from a second thread while the library waits in this
        // slot. If the library held its registry lock during the call, that thread could not
        // finish within the limit.
        startedElsewhere = endsInAnotherThread(threads, makeAndDestroyALogger);
    };
    l.onStop = [&] { stoppedElsewhere = endsInAnotherThread(threads, makeAndDestroyALogger); };
    ASSERT_TRUE(db.startStopLoggers(true));
    ASSERT_TRUE(db.startStopLoggers(false));
    // Both calls have returned, so a thread that was stuck on a lock during a slot can finish now,
    // and joining it does not hang.
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(countedInSlot, before + 1);
    EXPECT_TRUE(startedElsewhere) << "a logger made in another thread during the start";
    EXPECT_TRUE(stoppedElsewhere) << "a logger made in another thread during the stop";
    EXPECT_EQ(l.mStartups, 1);
    EXPECT_EQ(library.numberOfLoggers(), before);
}

TEST_F(LoggerRunTest, ALoggerDestroyedInAnotherThreadWaitsForTheLibrarysCallIntoIt)
{
    // Made with new because the second thread deletes it in the middle of the library's call.
    auto* l = new CallbackLogger(QStringLiteral("doomed"), LoggerDataXtqFloat);
    ASSERT_TRUE(l->startLateLogger());
    std::thread destroyer;
    std::promise<void> destroyed;
    std::future<void> gone = destroyed.get_future();
    std::atomic<bool> destroying {false};
    // Starts as true so that the check fails unless the slot ran and saw the destruction still
    // waiting.
    bool goneDuringTheCall = true;
    l->onStop = [&] {
        destroyer = std::thread([&] {
            destroying = true;
            delete l;
            destroyed.set_value();
        });
        // Waits until the other thread has really started; otherwise the 200 ms could pass before
        // the delete was even tried.
        while (!destroying) {
            std::this_thread::yield();
        }
        // The destruction is under way and must wait for this call: give it
        // the time to finish wrongly.
        goneDuringTheCall = gone.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
    };
    ASSERT_TRUE(db.startStopLoggers(false));
    // The library's call is over, so the waiting destruction can finish; after the join the logger
    // must really be gone.
    destroyer.join();
    EXPECT_FALSE(goneDuringTheCall);
    EXPECT_EQ(gone.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST_F(LoggerRunTest, TheStateWordReachesReceiversInTheirOwnThreads)
{
    // QCoreApplication keeps references to argc and argv, so they are declared before it and
    // outlive it.
    int argc = 1;
    char name[] = "oxlogger_database_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QThread worker;
    worker.start();
    StateReceiver receiver;
    // Moved before the registration, so that even the first state word is delivered in the
    // worker's thread.
    receiver.moveToThread(&worker);

    std::unique_ptr<LoggerApiInterface> api(LoggerApiInterface::getApi());
    QObject noSlot;
    // An object without the loggerStateChanged slot is refused and not registered silently without
    // effect.
    EXPECT_FALSE(api->registerLoggerStateReceiver(&noSlot));
    ASSERT_TRUE(api->registerLoggerStateReceiver(&receiver));
    ASSERT_TRUE(db.startStopLoggers(false));
    ASSERT_TRUE(db.startStopLoggers(true));

    // The state word carries the run code and the database code side by side; the mask picks the
    // first, so the comparison does not depend on the database part.
    auto runCode = [](LoggerState s) { return s & loggerstate::RunMask; };
    {
        std::unique_lock<std::mutex> lock(receiver.mutex);
        // The slot runs later in another thread, so the test waits. The predicate is checked under
        // the lock and covers words that arrived before the wait began; asking for four keeps the
        // initial "started" from ending it.
        const bool seen = receiver.changed.wait_for(lock, std::chrono::seconds(60), [&] {
            return receiver.states.size() >= 4 && runCode(receiver.states.back()) == loggerstate::RunStarted;
        });
        ASSERT_TRUE(seen);
        // At registration started; then stopped, starting, started.
        std::vector<LoggerState> runs;
        for (LoggerState s : receiver.states) {
            runs.push_back(runCode(s));
        }
        EXPECT_EQ(runs, (std::vector<LoggerState> {loggerstate::RunStarted, loggerstate::RunStopped,
                                                    loggerstate::RunStarting, loggerstate::RunStarted}));
        EXPECT_EQ(receiver.deliveredIn, &worker);
        EXPECT_EQ(receiver.states.back() & loggerstate::DatabaseMask, loggerstate::DatabaseOpen);
    }
    EXPECT_TRUE(api->unregisterLoggerStateReceiver(&receiver));
    // The receiver is unregistered by now. The worker has to end before the locals are destroyed,
    // since destroying a QThread that still runs aborts the program.
    worker.quit();
    worker.wait();
}

#include "LoggerLibraryTest.moc"

// A logger that ends while its card takes nothing lost what it held without
// a word: the count is said once, with the card's fault.
TEST_F(LoggerRunTest, RecordsStillHeldWhenTheLoggerEndsAreCountedInOneError)
{
    ASSERT_NE(qgetenv("OX_FAILING_WRITES"), QByteArray()) << "the test runs with the failing card's flag name";
    const QString flag = root.path("/mnt/sdcard/") + QString::fromLocal8Bit(qgetenv("OX_FAILING_WRITES"));
    oxtest::LogCapture log;
    // Declared outside the scope because the message it is compared with appears only when the
    // logger ends.
    int held = 0;
    {
        VtqLogger l(QStringLiteral("ending"), LoggerDataXtqFloat);
        int second = 5000;
        for (int i = 0; i < 3; ++i, ++second) {
            const DataXtq<float> r = vtq(second, 1.0f);
            ASSERT_TRUE(l.getCache().writeLoggerItem(&r));
        }
        // The end of the scope closes this file but does not delete it, so the card still fails
        // while the logger is destroyed.
        QFile marker(flag);
        ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
        for (int i = 0; i < 5; ++i, ++second) {
            const DataXtq<float> r = vtq(second, 1.0f);
            (void)l.getCache().writeLoggerItem(&r);
        }
        held = l.getCache().getHeldCount();
        ASSERT_GT(held, 0);
        // As long as the logger lives the records may still be written, so nothing may be reported
        // as lost yet.
        EXPECT_EQ(log.count("are lost, not written"), 0) << log.dump();
    }
    EXPECT_EQ(log.count(QStringLiteral("ending: %1 records held while writes to the logger card fail are lost, not "
                                       "written (the logger ends)")
                            .arg(held)
                            .toStdString(),
                        log4cxx::Level::getError()),
              1)
        << log.dump();
    // Removed only now: with the card working again before the logger ended, the held records
    // could have been written and there would be no loss to report.
    ASSERT_TRUE(QFile::remove(flag));
}
