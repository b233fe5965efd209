// The loggers' part of the logger database: registration, start and stop of
// every logger, series, record writes, updates and reads, the order check,
// the unique ids and the state-word receivers.

#include "LoggerDatabase.h"

#include "LoggerBasePrivate.h"
#include "LoggerTestHook.h"
#include "NonVolatileInterface.h"
#include "RecordDecoder.h"
#include "SqliteStatement.h"
#include "TrackObject.h"

#include <QDateTime>
#include <QMetaObject>
#include <QObject>

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace {

const log4cxx::LoggerPtr& track()
{
    static const TrackObject t("LoggerDatabase");
    return t.getLogger();
}

// One row for each series of a logger. ended_s and ended_ns stay NULL until closeSeriesLocked()
// fills them, and the header columns stay NULL unless header values were set.
const char* const LoggerSchema = R"SQL(
CREATE TABLE IF NOT EXISTS logger_series (
  id             INTEGER PRIMARY KEY,
  logger_id      INTEGER NOT NULL REFERENCES loggers(id) ON DELETE CASCADE,
  run_id         INTEGER REFERENCES series(id) ON DELETE SET NULL,
  started_s      INTEGER NOT NULL,
  started_ns     INTEGER NOT NULL,
  ended_s        INTEGER,
  ended_ns       INTEGER,
  measured_item  TEXT    NOT NULL DEFAULT '',
  data_type      INTEGER NOT NULL,
  reason         TEXT    NOT NULL DEFAULT 'start',
  header1        REAL,
  header2        REAL
);
CREATE INDEX IF NOT EXISTS logger_series_by_logger ON logger_series (logger_id, id);
)SQL";

// SQLITE_TRANSIENT makes SQLite take its own copy; the UTF-8 bytes are gone when this function
// returns, before the statement is stepped.
void bindText(sqlite3_stmt* st, int i, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    sqlite3_bind_text(st, i, utf8.constData(), utf8.size(), SQLITE_TRANSIENT);
}

// A strict comparison: equal times are not before each other, so checkUtcOrder() accepts several
// records with the same stamp.
bool before(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The nanoseconds are padded to nine digits, as they are a fraction: 5000000 ns gives
// ".005000000Z", not ".5000000Z".
QString timeText(const timespec& t)
{
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(t.tv_sec), Qt::UTC)
               .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) +
           QStringLiteral(".%1Z").arg(static_cast<qlonglong>(t.tv_nsec), 9, 10, QLatin1Char('0'));
}

timespec realNow()
{
    timespec t {};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

// Column 1 of each table_info row is the column name. The table name is pasted into the SQL
// because it cannot be bound as a parameter here, so callers must pass fixed names only.
bool hasColumn(sqlite3* db, const char* table, const char* column)
{
    const QByteArray sql = QByteArray("PRAGMA table_info(") + table + ")";
    SqliteStatement st(db, sql.constData());
    while (st.ok() && sqlite3_step(st.get()) == SQLITE_ROW) {
        if (std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 1)), column) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

// ---- schema ----

bool LoggerDatabase::ensureLoggerSchemaLocked()
{
    // Added to version 1 of the tables without changing it: a database made
    // before gets the series of the loggers and the record columns here.
    if (!execLocked(LoggerSchema)) {
        return false;
    }
    struct Column
    {
        const char* name;
        const char* definition;
    };
    const Column columns[] = {
        {"logger_series_id", "ALTER TABLE records ADD COLUMN logger_series_id INTEGER REFERENCES logger_series(id) ON DELETE CASCADE"},
        {"position", "ALTER TABLE records ADD COLUMN position INTEGER"},
        {"unique_id", "ALTER TABLE records ADD COLUMN unique_id INTEGER"},
    };
    // SQLite has no "ADD COLUMN IF NOT EXISTS", and adding a column twice is an error. The look at
    // the table first lets this run at every opening.
    for (const Column& c : columns) {
        if (!hasColumn(mDb, "records", c.name) && !execLocked(c.definition)) {
            return false;
        }
    }
    // Needed for a logger_series table that exists without the header columns: CREATE TABLE IF NOT
    // EXISTS leaves such a table as it is.
    const Column seriesColumns[] = {
        {"header1", "ALTER TABLE logger_series ADD COLUMN header1 REAL"},
        {"header2", "ALTER TABLE logger_series ADD COLUMN header2 REAL"},
    };
    for (const Column& c : seriesColumns) {
        if (!hasColumn(mDb, "logger_series", c.name) && !execLocked(c.definition)) {
            return false;
        }
    }
    // Comes last because the index names logger_series_id, which an older records table gets only
    // in the loop above.
    return execLocked("CREATE INDEX IF NOT EXISTS records_by_series ON records (logger_series_id, id)");
}

// ---- registration, start, stop ----

void LoggerDatabase::registerLogger(LoggerBase* logger)
{
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    // The flag keeps a second call from entering the logger twice, which would make
    // forEachLogger() call it twice.
    if (!logger->d->registered) {
        mRegistry.push_back(logger);
        logger->d->registered = true;
    }
}

// Takes the logger out of the registry first, so that forEachLogger() begins no new call into it,
// and then waits for the calls that are running. Those calls may need mMutex, so the caller must
// not hold it here or both threads would wait for each other.
void LoggerDatabase::unregisterLogger(LoggerBase* logger)
{
    std::unique_lock<std::mutex> lock(mRegistryMutex);
    LoggerBasePrivate& d = *logger->d;
    if (d.registered) {
        mRegistry.erase(std::remove(mRegistry.begin(), mRegistry.end(), logger), mRegistry.end());
        d.registered = false;
    }
    // A call into the logger from another thread returns first. A call in
    // this thread is the one that destroys the logger: it cannot be waited
    // for.
    const std::thread::id self = std::this_thread::get_id();
    // The wait gives mRegistryMutex free, which the other thread needs to take its entry out of
    // mCalls. If threads 1 and 2 are both inside this logger and thread 2 unregisters it, only the
    // entry of thread 1 is waited for.
    mCallsEnded.wait(lock, [this, logger, self] {
        return std::none_of(mCalls.begin(), mCalls.end(), [logger, self](const auto& call) {
            return call.first == logger && call.second != self;
        });
    });
}

int LoggerDatabase::numberOfLoggers() const
{
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    return static_cast<int>(mRegistry.size());
}

template <typename Fn>
void LoggerDatabase::forEachLogger(Fn fn)
{
    // The loop runs over a copy, so that fn is called with no lock held and may itself register or
    // unregister loggers. A logger registered after the copy is not visited; startLateLogger() is
    // the way in for it.
    std::vector<LoggerBase*> loggers;
    {
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        loggers = mRegistry;
    }
    const std::thread::id self = std::this_thread::get_id();
    for (LoggerBase* l : loggers) {
        {
            std::lock_guard<std::mutex> lock(mRegistryMutex);
            // Unregistered since the copy: it may be gone.
            if (std::find(mRegistry.begin(), mRegistry.end(), l) == mRegistry.end()) {
                continue;
            }
            // Entered under the same lock as the lookup above. unregisterLogger() therefore either
            // has removed the logger already, and it is skipped, or finds this entry and waits.
            // With a gap between the two steps the logger could be destroyed just before fn.
            mCalls.emplace_back(l, self);
        }
        fn(l);
        {
            // Without touching the logger: its slot may have destroyed it.
            std::lock_guard<std::mutex> lock(mRegistryMutex);
            // The pointer is only compared as a value here. Exactly one entry goes, so an outer
            // call by the same thread into the same logger keeps its own.
            mCalls.erase(std::find(mCalls.begin(), mCalls.end(), std::pair<const LoggerBase*, std::thread::id>(l, self)));
        }
        // All waiters are woken, because threads may be waiting for different loggers and each has
        // to test its own condition.
        mCallsEnded.notify_all();
    }
}

void LoggerDatabase::startAllLoggers()
{
    // The run number is taken along as a token. The lock is not held while the loggers start, and
    // startOneLogger() compares the token to notice that the run has ended or another has begun.
    std::uint64_t run = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        run = mRun;
    }
    forEachLogger([this, run](LoggerBase* l) { startOneLogger(l, run); });
    std::lock_guard<std::mutex> lock(mMutex);
    // If another run has begun meanwhile, mStarting belongs to that run and is left alone.
    if (mRun == run) {
        mStarting = false;
        notifyStateLocked();
    }
}

// Starts a logger that the pass of startAllLoggers() has not reached, for example one made during
// the run. Without a run, or when the logger is already started for this one, nothing happens.
void LoggerDatabase::startLateLogger(LoggerBase* logger)
{
    std::uint64_t run = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mStarted || logger->d->startedRun == mRun) {
            return;
        }
        run = mRun;
    }
    // The logger calls this itself, so it lives.
    startOneLogger(logger, run);
}

// Works in three steps: claim the run under the lock, do the start-up work without it, and set the
// started flag under the lock again. The start-up work is done once in the life of a logger; in
// later runs d.initialized skips it.
void LoggerDatabase::startOneLogger(LoggerBase* logger, std::uint64_t run)
{
    LoggerBasePrivate& d = *logger->d;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Tested again because the lock was free since the caller read the run number. Of two
        // threads that start the same logger, only the first gets past this line.
        if (d.startedRun == run || !mStarted || mRun != run) {
            return;
        }
        // Marked first: the start-up work below may write.
        d.startedRun = run;
        // A series is not carried over into a new run. Zero means that none is open, and the next
        // write opens one with the reason set below.
        d.seriesId = 0;
        d.nextSeriesReason = QStringLiteral("start");
    }
    if (!d.initialized && !d.logbook.isEmpty()) {
        // A logbook has nothing stored to take up again.
        logger->initializeLogger();
        logger->readDataToUpdate();
        d.initialized = true;
    }
    if (!d.initialized) {
        // Start-up work, while isInitialized() still answers false.
        const QString name = logger->getLoggerName();
        int stored = 0;
        if (logger->mNonVolatileInterface != nullptr) {
            // Read before the lock is taken, so that access to the non-volatile store does not
            // hold up the other users of the database.
            stored = logger->mNonVolatileInterface->readUniqueId();
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            std::int64_t rowId = 0;
            if (resolveLoggerLocked(d, name, rowId)) {
                // The newest stored record gives the time from which the order check goes on, so
                // records older than those of an earlier session are noticed after a restart too.
                // orderUtc is only raised, never lowered, by this.
                SqliteStatement st(mDb,
                        "SELECT time_s, time_ns FROM records WHERE logger_id = ?1 ORDER BY id DESC LIMIT 1");
                if (st.ok()) {
                    sqlite3_bind_int64(st.get(), 1, rowId);
                    if (sqlite3_step(st.get()) == SQLITE_ROW) {
                        d.lastUtc.tv_sec = sqlite3_column_int(st.get(), 0);
                        d.lastUtc.tv_nsec = sqlite3_column_int(st.get(), 1);
                        if (before(d.orderUtc, d.lastUtc)) {
                            d.orderUtc = d.lastUtc;
                        }
                    }
                }
                SqliteStatement ids(mDb, "SELECT max(unique_id) FROM records WHERE logger_id = ?1");
                if (ids.ok()) {
                    sqlite3_bind_int64(ids.get(), 1, rowId);
                    // max() gives one row even when there are no records; its value is then NULL
                    // and must not be taken as an id.
                    if (sqlite3_step(ids.get()) == SQLITE_ROW && sqlite3_column_type(ids.get(), 0) != SQLITE_NULL) {
                        stored = std::max(stored, sqlite3_column_int(ids.get(), 0));
                    }
                }
            }
            // The larger of the two sources wins, so that no stored number is given out again:
            // with 41 in the non-volatile store and 57 in the table the next id is 58. A
            // nextUniqueId that is already higher stays.
            if (stored >= d.nextUniqueId) {
                d.nextUniqueId = stored + 1;
            }
        }
        // Called without mMutex: it is not recursive, and these methods may read or write records,
        // which takes it again.
        logger->initializeLogger();
        logger->readDataToUpdate();
        d.initialized = true;
    }
    // Only while this run still goes on: a stop or a new start that came in
    // meanwhile has the last word on the logger's flag.
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStarted && mRun == run && d.startedRun == run) {
        logger->mStarted = true;
    }
}

void LoggerDatabase::stopAllLoggers()
{
    forEachLogger([this](LoggerBase* l) { stopOneLogger(l); });
}

void LoggerDatabase::stopLoggersOfEndedRun(std::uint64_t run)
{
    forEachLogger([this, run](LoggerBase* l) { stopLoggerOfEndedRun(l, run); });
}

// Ends a logger only if it still belongs to the given run and that run is over. A logger that a
// newer run has already taken up is left alone.
void LoggerDatabase::stopLoggerOfEndedRun(LoggerBase* logger, std::uint64_t run)
{
    LoggerBasePrivate& d = *logger->d;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (d.startedRun != run || (mStarted && mRun == run)) {
            return;
        }
    }
    // flush() writes through writeRecords(), which takes mMutex, so the lock is released around
    // it. That is why startedRun is compared again below.
    logger->flush();
    std::lock_guard<std::mutex> lock(mMutex);
    if (d.startedRun == run) {
        closeSeriesLocked(d, realNow());
        d.startedRun = 0;
        logger->mStarted = false;
    }
}

bool LoggerDatabase::stopLogger(LoggerBase* logger)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Without a database there is no series to end, so only the flag is cleared, and false
        // tells the caller so.
        if (mDb == nullptr) {
            logger->mStarted = false;
            return false;
        }
    }
    stopOneLogger(logger);
    return true;
}

void LoggerDatabase::stopOneLogger(LoggerBase* logger)
{
    LoggerBasePrivate& d = *logger->d;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Not started in the present run. If no run goes on, there is nothing to write or close;
        // during a run the logger still goes on to the flush below.
        if (d.startedRun == 0 || d.startedRun != mRun) {
            if (!mStarted) {
                logger->mStarted = false;
                return;
            }
        }
    }
    // Also a logger made during the run that has only cached so far: what
    // it holds is written now (the write starts it late).
    logger->flush();
    std::lock_guard<std::mutex> lock(mMutex);
    // Looked at anew, since the flush may have started the logger late. Only a logger that belongs
    // to the present run has a series to close here.
    if (d.startedRun == 0 || d.startedRun != mRun) {
        logger->mStarted = false;
        return;
    }
    closeSeriesLocked(d, realNow());
    d.startedRun = 0;
    logger->mStarted = false;
}

// ---- series ----

bool LoggerDatabase::rowCurrentLocked(const LoggerBasePrivate& d, const QString& name) const
{
    // The cached row id holds only while name, data type, sub type and epoch are those it was
    // looked up with. A change of any of them sends resolveLoggerLocked() back to the database.
    return d.loggerRowId != 0 && d.rowEpoch == mSeriesEpoch && d.rowName == name && d.rowDataType == d.dataType &&
           d.rowSubType == d.subType;
}

// Finds the row of this logger in the loggers table, adding it if needed, and caches its id in d.
// A change of name or kind also ends the open series. With report false an SQLite failure is only
// left in mLastError, so that writeRecords() can limit the log to one error per failing logger.
bool LoggerDatabase::resolveLoggerLocked(LoggerBasePrivate& d, const QString& name, std::int64_t& rowId, bool report)
{
    // Hides the member function of the same name, so that the failure branches below read the same
    // for both values of report.
    auto sqliteFailed = [this, report](const QString& what) {
        if (report) {
            return this->sqliteFailed(what);
        }
        mLastError = QStringLiteral("%1 in database '%2': %3").arg(what, mFile, QString::fromUtf8(sqlite3_errmsg(mDb)));
        return false;
    };
    if (mDb == nullptr) {
        return false;
    }
    if (rowCurrentLocked(d, name)) {
        rowId = d.loggerRowId;
        return true;
    }
    // An id noted under another epoch no longer names a row that may be touched. The series is
    // forgotten without an UPDATE, which could hit a foreign row with the same id.
    if (d.rowEpoch != mSeriesEpoch) {
        d.seriesId = 0;
        d.rowEpoch = mSeriesEpoch;
    }
    // Another name or kind: another row of loggers, and a new series.
    if (d.seriesId != 0) {
        closeSeriesLocked(d, d.lastUtc);
    }
    const int dataType = d.dataType;
    const int subType = d.subType;
    const QByteArray utf8 = name.toUtf8();
    {
        // The insert may be ignored because the row exists. The id is therefore read with the
        // SELECT below and not taken from the last insert, which would then belong to some other
        // row.
        SqliteStatement ins(mDb, "INSERT OR IGNORE INTO loggers (name, logger_type, data_type, sub_type, record_size) "
                      "VALUES (?1, ?2, ?3, ?4, ?5)");
        if (!ins.ok()) {
            return sqliteFailed(QStringLiteral("cannot prepare the logger insert"));
        }
        sqlite3_bind_text(ins.get(), 1, utf8.constData(), utf8.size(), SQLITE_TRANSIENT);
        sqlite3_bind_int(ins.get(), 2, d.type);
        sqlite3_bind_int(ins.get(), 3, dataType);
        sqlite3_bind_int(ins.get(), 4, subType);
        sqlite3_bind_int(ins.get(), 5, d.recordSize);
        if (sqlite3_step(ins.get()) != SQLITE_DONE) {
            return sqliteFailed(QStringLiteral("cannot add the logger '%1'").arg(name));
        }
    }
    SqliteStatement sel(mDb, "SELECT id, record_size FROM loggers WHERE name = ?1 AND logger_type = ?2 AND data_type = ?3 AND "
                  "sub_type = ?4");
    if (!sel.ok()) {
        return sqliteFailed(QStringLiteral("cannot prepare the logger lookup"));
    }
    sqlite3_bind_text(sel.get(), 1, utf8.constData(), utf8.size(), SQLITE_TRANSIENT);
    sqlite3_bind_int(sel.get(), 2, d.type);
    sqlite3_bind_int(sel.get(), 3, dataType);
    sqlite3_bind_int(sel.get(), 4, subType);
    if (sqlite3_step(sel.get()) != SQLITE_ROW) {
        return sqliteFailed(QStringLiteral("cannot find the logger '%1'").arg(name));
    }
    // Records are stored as raw bytes of recordSize. With 32 stored and 40 in the logger, the old
    // rows could not be read back into its buffers, so the mismatch is refused before anything is
    // cached.
    if (sqlite3_column_int(sel.get(), 1) != d.recordSize) {
        return fail(QStringLiteral("logger '%1' is stored with records of %2 bytes, not %3")
                        .arg(name)
                        .arg(sqlite3_column_int(sel.get(), 1))
                        .arg(d.recordSize));
    }
    d.loggerRowId = sqlite3_column_int64(sel.get(), 0);
    d.rowName = name;
    d.rowDataType = dataType;
    d.rowSubType = subType;
    rowId = d.loggerRowId;
    return true;
}

// Notes the end time of the open series and forgets it. The state in d is cleared before the
// UPDATE, so even if that fails the next write opens a new series; the old row then keeps its NULL
// end. The caller holds mMutex.
bool LoggerDatabase::closeSeriesLocked(LoggerBasePrivate& d, timespec end)
{
    if (d.seriesId == 0) {
        return true;
    }
    const std::int64_t id = d.seriesId;
    d.seriesId = 0;
    d.seriesRecords = 0;
    d.seriesStored = 0;
    if (mDb == nullptr || d.rowEpoch != mSeriesEpoch) {
        return true;
    }
    SqliteStatement st(mDb, "UPDATE logger_series SET ended_s = ?1, ended_ns = ?2 WHERE id = ?3");
    if (!st.ok()) {
        return sqliteFailed(QStringLiteral("cannot prepare the series end"));
    }
    sqlite3_bind_int64(st.get(), 1, end.tv_sec);
    sqlite3_bind_int64(st.get(), 2, end.tv_nsec);
    sqlite3_bind_int64(st.get(), 3, id);
    if (sqlite3_step(st.get()) != SQLITE_DONE) {
        return sqliteFailed(QStringLiteral("cannot end the series %1").arg(id));
    }
    return true;
}

// Answers -1 on failure, because 0 is a valid count for a series whose records were all deleted.
std::int64_t LoggerDatabase::countSeriesLocked(std::int64_t seriesId)
{
    SqliteStatement st(mDb, "SELECT count(*) FROM records WHERE logger_series_id = ?1");
    if (!st.ok()) {
        return -1;
    }
    sqlite3_bind_int64(st.get(), 1, seriesId);
    if (sqlite3_step(st.get()) != SQLITE_ROW) {
        return -1;
    }
    return sqlite3_column_int64(st.get(), 0);
}

// Deleting and closing are independent. Deleting alone leaves the series open and empty;
// seriesRecords is kept, so the positions of later records go on from where they were.
bool LoggerDatabase::closeLoggerSeries(LoggerBase& logger, timespec end, const QString& reason, bool deleteRecords,
                                       bool close, int newDataType)
{
    LoggerBasePrivate& d = *logger.d;
    std::lock_guard<std::mutex> lock(mMutex);
    if (mDb == nullptr || LoggerTestHook::has(LoggerTestHook::DatabaseNotInitialized)) {
        return fail(QStringLiteral("logger series of '%1' unchanged: the logger database is not open").arg(d.rowName));
    }
    if (!mWriter) {
        return fail(QStringLiteral("logger series unchanged: the logger database is open for reading only"));
    }
    if (d.rowEpoch != mSeriesEpoch) {
        d.seriesId = 0;
    }
    bool ok = true;
    if (deleteRecords && d.seriesId != 0) {
        SqliteStatement st(mDb, "DELETE FROM records WHERE logger_series_id = ?1");
        ok = st.ok();
        if (ok) {
            sqlite3_bind_int64(st.get(), 1, d.seriesId);
            ok = sqlite3_step(st.get()) == SQLITE_DONE;
        }
        if (!ok) {
            return sqliteFailed(QStringLiteral("cannot delete the records of series %1").arg(d.seriesId));
        }
        d.seriesStored = 0;
        // The count of zero is known to be right as of this epoch, so the next write does not have
        // to count the rows.
        d.storedEpoch = mRecordsEpoch;
    }
    if (close) {
        ok = closeSeriesLocked(d, end);
        // The reason is kept for the series that the next write opens. It is not stored in the one
        // just ended.
        d.nextSeriesReason = reason;
        // A negative value keeps the data type. A new one makes rowCurrentLocked() fail, so the
        // next write looks up another row of loggers. It is set after the series has been closed
        // under the old type.
        if (newDataType >= 0) {
            d.dataType = newDataType;
        }
    }
    return ok;
}

// Only notes the new item and tells whether it would need a new series; changeMeasuredString()
// acts on the note later. Without an open series the answer is true for any item.
bool LoggerDatabase::checkIdStringChanged(LoggerBase& logger, const QString& item)
{
    LoggerBasePrivate& d = *logger.d;
    std::lock_guard<std::mutex> lock(mMutex);
    d.pendingItem = item;
    d.pendingItemSet = true;
    return d.seriesId == 0 || item != d.seriesItem;
}

bool LoggerDatabase::changeMeasuredString(LoggerBase& logger)
{
    LoggerBasePrivate& d = *logger.d;
    std::lock_guard<std::mutex> lock(mMutex);
    if (mDb == nullptr || LoggerTestHook::has(LoggerTestHook::DatabaseNotInitialized)) {
        return false;
    }
    // Closes the series only on a real difference: going from item A to B and back to A before
    // this call leaves it open. The new text reaches the database with the next write, which
    // passes its item.
    if (d.pendingItemSet && d.seriesId != 0 && d.pendingItem != d.seriesItem) {
        closeSeriesLocked(d, d.lastUtc);
        d.nextSeriesReason = QStringLiteral("measured item");
    }
    d.pendingItemSet = false;
    return true;
}

// ---- records ----

LoggerWriteResultPtr LoggerDatabase::writeFailedLocked(LoggerBasePrivate& d, const QString& error, bool noSpace,
                                                       bool cardFailed)
{
    // Always returns null, so callers can record the failure and leave in one statement. A full
    // disk takes precedence over a failing card, so at most one of the two flags is set.
    mLastError = error;
    d.failedForSpace = noSpace;
    d.failedForCard = cardFailed && !noSpace;
    // One ERROR per failing logger until it writes again.
    if (!d.writeErrorReported) {
        d.writeErrorReported = true;
        TRACK_LOG_ERROR(track(), error);
    } else {
        TRACK_LOG_DEBUG(track(), error);
    }
    return nullptr;
}

// For failures before the transaction has begun. Later ones go through the local function failed()
// in writeRecords(), which has to keep the cause across the rollback.
LoggerWriteResultPtr LoggerDatabase::storageWriteFailedLocked(LoggerBasePrivate& d, const QString& error)
{
    const StorageFault fault = storageFault();
    if (fault != StorageFault::None) {
        noteStorageLocked(fault, error);
    }
    return writeFailedLocked(d, error, fault == StorageFault::Full, fault == StorageFault::Failing);
}

// Stores count records, lying one after the other in block, in a single transaction: all of them
// or none. With append false the newest records of the series are overwritten instead, if it holds
// enough of them. Afterwards the size limit is applied. The result is null on failure.
LoggerWriteResultPtr LoggerDatabase::writeRecords(LoggerBase& logger, const QString& name, const QString& item,
                                                  const char* block, int count, bool append, bool numbered)
{
    LoggerBasePrivate& d = *logger.d;
    const int size = d.recordSize;
    NonVolatileInterface* nvi = logger.mNonVolatileInterface;
    const int maxBytes = logger.mMaxFileSize.load();
    std::int32_t lastId = 0;
    LoggerWriteResultPtr result;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mDb == nullptr || LoggerTestHook::has(LoggerTestHook::DatabaseNotInitialized)) {
            return writeFailedLocked(d, QStringLiteral("records of '%1' not written: the logger database is not open").arg(name));
        }
        if (!mWriter) {
            return writeFailedLocked(d, QStringLiteral("records of '%1' not written: the logger database is open for reading only").arg(name));
        }
        if (!mStarted || d.startedRun != mRun || LoggerTestHook::has(LoggerTestHook::LoggerNotStarted)) {
            return writeFailedLocked(d, QStringLiteral("records of '%1' not written: the logger is not started").arg(name));
        }
        if (block == nullptr || count <= 0 || size <= 0) {
            return writeFailedLocked(d, QStringLiteral("records of '%1' not written: no records given").arg(name));
        }
        std::int64_t rowId = 0;
        // Reported below, once per failing logger.
        if (!resolveLoggerLocked(d, name, rowId, false)) {
            return storageWriteFailedLocked(d, mLastError);
        }
        if (d.seriesId != 0 && item != d.seriesItem) {
            // The measured item changed under the series: a new one.
            closeSeriesLocked(d, d.lastUtc);
            d.nextSeriesReason = QStringLiteral("measured item");
        }
        // IMMEDIATE takes the write lock now. If another connection holds it, the failure shows
        // here and not halfway through the records.
        if (!execLocked("BEGIN IMMEDIATE")) {
            return storageWriteFailedLocked(d, mLastError);
        }
        // Everything below is undone with the transaction; the logger's
        // state changes only after the commit.
        bool ok = true;
        // Working copies: a rollback undoes the database but not the fields of d, so those are
        // written only after the commit.
        std::int64_t seriesId = d.seriesId;
        std::int64_t seriesRecords = d.seriesRecords;
        std::int64_t seriesStored = d.seriesStored;
        std::int32_t nextId = d.nextUniqueId;
        std::int64_t firstRecordId = 0;
        QString error;
        bool noSpace = false;
        bool cardFailed = false;
        // The cause and the message are taken at the moment of failure, because later SQLite
        // calls, the ROLLBACK among them, replace the error of the connection. The flags are only
        // ever set, so an earlier cause is not lost.
        auto failed = [&](const QString& what) {
            ok = false;
            noSpace = noSpace || writeFailedForSpace();
            cardFailed = cardFailed || storageFault() == StorageFault::Failing;
            const QString message = QString::fromUtf8(sqlite3_errmsg(mDb));
            error = QStringLiteral("%1 of '%2' in database '%3': %4").arg(what, name, mFile, message);
        };
        std::vector<unsigned char> record(static_cast<std::size_t>(size));
        std::memcpy(record.data(), block, static_cast<std::size_t>(size));
        // The first record is decoded ahead of the loop because its time becomes the start of a
        // new series.
        const DecodedRecord first = decodeRecord(d.dataType, record.data(), size);

        if (seriesId != 0 && d.storedEpoch != mRecordsEpoch) {
            // Every record was deleted under the open series since it last
            // wrote: what it holds now is counted once.
            seriesStored = countSeriesLocked(seriesId);
            if (seriesStored < 0) {
                failed(QStringLiteral("cannot count the series"));
            }
        }
        // A series is opened by the first write and not at the start, so a logger that writes
        // nothing leaves no empty series.
        if (ok && seriesId == 0) {
            SqliteStatement st(mDb, "INSERT INTO logger_series (logger_id, run_id, started_s, started_ns, measured_item, "
                         "data_type, reason, header1, header2) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
            if (!st.ok()) {
                failed(QStringLiteral("cannot prepare the series start"));
            } else {
                sqlite3_bind_int64(st.get(), 1, rowId);
                // Two different ids: mSeriesId is the series of the whole run, and the local
                // seriesId is the series of this one logger.
                sqlite3_bind_int64(st.get(), 2, mSeriesId);
                sqlite3_bind_int64(st.get(), 3, first.seconds);
                sqlite3_bind_int64(st.get(), 4, first.nanoseconds);
                bindText(st.get(), 5, item);
                sqlite3_bind_int(st.get(), 6, d.dataType);
                bindText(st.get(), 7, d.nextSeriesReason);
                // Parameters that are not bound are NULL in SQLite, which marks a series without
                // header values.
                if (d.headerSet) {
                    sqlite3_bind_double(st.get(), 8, d.header1);
                    sqlite3_bind_double(st.get(), 9, d.header2);
                }
                if (sqlite3_step(st.get()) != SQLITE_DONE) {
                    failed(QStringLiteral("cannot start a series"));
                } else {
                    seriesId = sqlite3_last_insert_rowid(mDb);
                    seriesRecords = 0;
                    seriesStored = 0;
                    SqliteStatement up(mDb, "UPDATE loggers SET measured_item = ?1 WHERE id = ?2");
                    if (up.ok()) {
                        bindText(up.get(), 1, item);
                        sqlite3_bind_int64(up.get(), 2, rowId);
                    }
                    if (!up.ok() || sqlite3_step(up.get()) != SQLITE_DONE) {
                        failed(QStringLiteral("cannot note the measured item"));
                    }
                }
            }
        }

        // Rows to rewrite (updates), oldest first; the rest is appended.
        std::vector<std::int64_t> rewrite;
        // Picks the newest rows of the series, as many as there are records given. With rows 7, 8
        // and 9 and two records, the query yields 9 and 8, and inserting at the front turns them
        // into 8 and 9, matching the order of the block.
        if (ok && !append && seriesRecords > 0) {
            SqliteStatement st(mDb, "SELECT id FROM records WHERE logger_series_id = ?1 ORDER BY id DESC LIMIT ?2");
            if (!st.ok()) {
                failed(QStringLiteral("cannot prepare the update"));
            } else {
                sqlite3_bind_int64(st.get(), 1, seriesId);
                sqlite3_bind_int(st.get(), 2, count);
                while (sqlite3_step(st.get()) == SQLITE_ROW) {
                    rewrite.insert(rewrite.begin(), sqlite3_column_int64(st.get(), 0));
                }
                if (static_cast<int>(rewrite.size()) < count) {
                    rewrite.clear(); // fewer stored than given: all appended
                }
            }
        }

        SqliteStatement insert(mDb, "INSERT INTO records (logger_id, series_id, logger_series_id, time_s, time_ns, quality, "
                         "value, decoded, data, position, unique_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                         "?10, ?11)");
        SqliteStatement update(mDb, "UPDATE records SET time_s = ?1, time_ns = ?2, quality = ?3, value = ?4, decoded = ?5, "
                         "data = ?6 WHERE id = ?7");
        if (ok && (!insert.ok() || !update.ok())) {
            failed(QStringLiteral("cannot prepare the record write"));
        }
        timespec lastTime {};
        std::int64_t appended = 0;
        // Row ids of the records appended here, oldest first.
        std::vector<std::int64_t> appendedIds;
        // Zero means that no number has been given out in this block yet.
        std::int32_t firstUnique = 0;
        for (int i = 0; ok && i < count; ++i) {
            std::memcpy(record.data(), block + static_cast<std::size_t>(i) * static_cast<std::size_t>(size),
                        static_cast<std::size_t>(size));
            // Works on the copy, as the block of the caller is const. The raw bytes and the
            // decoded columns are both taken from the normalised copy, so they agree with each
            // other.
            normaliseRecord(d.dataType, record.data(), size);
            const DecodedRecord r = decodeRecord(d.dataType, record.data(), size);
            lastTime.tv_sec = r.seconds;
            lastTime.tv_nsec = r.nanoseconds;
            // Either every record rewrites a row or none does: rewrite is empty or has exactly
            // count entries, so the index i is in range. A rewritten row keeps its position and
            // its unique id.
            if (!rewrite.empty()) {
                update.reset();
                sqlite3_stmt* st = update.get();
                sqlite3_bind_int64(st, 1, r.seconds);
                sqlite3_bind_int64(st, 2, r.nanoseconds);
                sqlite3_bind_int64(st, 3, r.quality);
                if (r.hasValue) {
                    sqlite3_bind_double(st, 4, r.value);
                }
                if (!r.json.isEmpty()) {
                    sqlite3_bind_text(st, 5, r.json.constData(), r.json.size(), SQLITE_TRANSIENT);
                }
                sqlite3_bind_blob(st, 6, record.data(), size, SQLITE_TRANSIENT);
                sqlite3_bind_int64(st, 7, rewrite[static_cast<std::size_t>(i)]);
                if (sqlite3_step(st) != SQLITE_DONE) {
                    failed(QStringLiteral("cannot rewrite a record"));
                } else if (i == 0) {
                    firstRecordId = rewrite[0];
                }
                continue;
            }
            insert.reset();
            sqlite3_stmt* st = insert.get();
            sqlite3_bind_int64(st, 1, rowId);
            sqlite3_bind_int64(st, 2, mSeriesId);
            sqlite3_bind_int64(st, 3, seriesId);
            sqlite3_bind_int64(st, 4, r.seconds);
            sqlite3_bind_int64(st, 5, r.nanoseconds);
            sqlite3_bind_int64(st, 6, r.quality);
            if (r.hasValue) {
                sqlite3_bind_double(st, 7, r.value);
            }
            if (!r.json.isEmpty()) {
                sqlite3_bind_text(st, 8, r.json.constData(), r.json.size(), SQLITE_TRANSIENT);
            }
            sqlite3_bind_blob(st, 9, record.data(), size, SQLITE_TRANSIENT);
            // The byte offset of the record in its series: with 10 records before this block, 2
            // already appended and 32 bytes each, it is 384. seriesRecords also counts pruned
            // records, so a position is not used twice after pruning.
            sqlite3_bind_int64(st, 10, (seriesRecords + appended) * size);
            if (numbered) {
                if (firstUnique == 0) {
                    firstUnique = nextId;
                }
                sqlite3_bind_int64(st, 11, nextId);
                lastId = nextId;
                // After 2147483647 the numbers start again at 1. This avoids the overflow of a
                // signed integer and leaves out 0.
                nextId = nextId == INT32_MAX ? 1 : nextId + 1;
            }
            if (sqlite3_step(st) != SQLITE_DONE) {
                failed(QStringLiteral("cannot write a record"));
            } else {
                if (i == 0) {
                    firstRecordId = sqlite3_last_insert_rowid(mDb);
                }
                appendedIds.push_back(sqlite3_last_insert_rowid(mDb));
                ++appended;
            }
        }

        // The size limit of the series: the oldest records go, as many as
        // the known count lies above it. The newest records of this block
        // that the limit keeps are never candidates, so that a count made
        // wrong behind the library's back cannot take them; a prune that
        // finds fewer records than counted takes the count anew.
        seriesStored += appended;
        // Whole records only: 1000 bytes at 32 each allow 31. A limit below one record still keeps
        // one, and a limit of zero or less means no pruning.
        const std::int64_t maxRows = maxBytes > 0 ? std::max<std::int64_t>(1, maxBytes / size) : 0;
        if (ok && maxBytes > 0 && appended > 0 && seriesStored > maxRows) {
            const std::int64_t excess = seriesStored - maxRows;
            // The oldest id of this block that has to stay. With 31 allowed, 30 stored and 40
            // appended, excess is 39 and the index is 40 - 31 = 9: the 30 old records and the
            // first nine new ones go. With only 3 appended the index is 0 and the whole block
            // stays.
            const std::int64_t keepFrom =
                appendedIds[static_cast<std::size_t>(appended - std::min(appended, maxRows))];
            // The ids are chosen in a subquery because SQLite accepts ORDER BY and LIMIT directly
            // in a DELETE only when built with that option.
            SqliteStatement prune(mDb, "DELETE FROM records WHERE id IN (SELECT id FROM records WHERE "
                                       "logger_series_id = ?1 AND id < ?2 ORDER BY id LIMIT ?3)");
            if (!prune.ok()) {
                failed(QStringLiteral("cannot prepare the series pruning"));
            } else {
                sqlite3_bind_int64(prune.get(), 1, seriesId);
                sqlite3_bind_int64(prune.get(), 2, keepFrom);
                sqlite3_bind_int64(prune.get(), 3, excess);
                if (sqlite3_step(prune.get()) != SQLITE_DONE) {
                    failed(QStringLiteral("cannot prune the series"));
                } else if (sqlite3_changes(mDb) == excess) {
                    seriesStored = maxRows;
                } else {
                    seriesStored = countSeriesLocked(seriesId);
                    if (seriesStored < 0) {
                        failed(QStringLiteral("cannot count the series"));
                    }
                }
            }
        }
        // Placed just before the commit, so that the simulated fault takes the real way back
        // through the rollback with all records already inserted.
        if (ok && LoggerTestHook::has(LoggerTestHook::WriteFails)) {
            ok = false;
            error = QStringLiteral("records of '%1' not written: write refused (test fault)").arg(name);
        }
        if (ok && sqlite3_exec(mDb, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            failed(QStringLiteral("cannot commit the records"));
        }
        if (!ok) {
            // Also needed after a failed COMMIT, which can leave the transaction open; the next
            // BEGIN would then fail. The result is ignored, since the error to report is already
            // in hand.
            sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
            if (noSpace || cardFailed) {
                noteStorageLocked(noSpace ? StorageFault::Full : StorageFault::Failing, error);
            }
            return writeFailedLocked(d, error, noSpace, cardFailed);
        }
        // A completed commit shows that the storage works again. Clearing writeErrorReported lets
        // the next failure be logged as an error once more.
        noteStorageLocked(StorageFault::None);
        d.writeErrorReported = false;
        d.failedForSpace = false;
        d.failedForCard = false;
        if (d.seriesId != seriesId) {
            d.seriesId = seriesId;
            d.seriesItem = item;
        }
        d.seriesRecords = seriesRecords + appended;
        d.seriesStored = seriesStored;
        d.storedEpoch = mRecordsEpoch;
        d.lastUtc = lastTime;
        // lastUtc follows the record written last, whereas orderUtc here only moves forward. After
        // a rewrite with an older time the two can differ.
        if (before(d.orderUtc, lastTime)) {
            d.orderUtc = lastTime;
        }
        if (numbered) {
            d.nextUniqueId = nextId;
        }
        result = std::make_shared<LoggerWriteResult>();
        result->success = true;
        // The offset just behind the newest record of the series: 13 records of 32 bytes give 416.
        result->position = appended > 0 ? d.seriesRecords * size : (d.seriesRecords) * size;
        result->firstRecordId = firstRecordId;
        result->count = count;
        result->seriesId = seriesId;
        result->firstUniqueId = firstUnique;
    }
    if (numbered && nvi != nullptr) {
        // Outside every lock of the library: the FRAM keeps the last id.
        nvi->writeUniqueId(lastId);
    }
    return result;
}

// Fills the buffer, which must hold count records, with the newest ones of this logger. The query
// goes by logger and not by series, so the records may come from several series or earlier runs.
LoggerWriteResultPtr LoggerDatabase::readLastRecords(LoggerBase& logger, const QString& name, char* buffer, int count)
{
    LoggerBasePrivate& d = *logger.d;
    std::lock_guard<std::mutex> lock(mMutex);
    if (mDb == nullptr || LoggerTestHook::has(LoggerTestHook::DatabaseNotInitialized)) {
        mLastError = QStringLiteral("records of '%1' not read: the logger database is not open").arg(name);
        return nullptr;
    }
    if (buffer == nullptr || count <= 0) {
        mLastError = QStringLiteral("records of '%1' not read: no buffer given").arg(name);
        return nullptr;
    }
    std::int64_t rowId = 0;
    if (!resolveLoggerLocked(d, name, rowId)) {
        return nullptr;
    }
    SqliteStatement st(mDb, "SELECT id, data, logger_series_id, position FROM records WHERE logger_id = ?1 ORDER BY id DESC LIMIT ?2");
    if (!st.ok()) {
        sqliteFailed(QStringLiteral("cannot prepare the record read"));
        return nullptr;
    }
    sqlite3_bind_int64(st.get(), 1, rowId);
    sqlite3_bind_int(st.get(), 2, count);
    int n = 0;
    auto result = std::make_shared<LoggerWriteResult>();
    while (sqlite3_step(st.get()) == SQLITE_ROW) {
        const int bytes = sqlite3_column_bytes(st.get(), 1);
        // Checked before the copy, because the slots in the buffer are recordSize bytes wide and a
        // longer blob would run over the next slot or the end.
        if (bytes != d.recordSize) {
            mLastError = QStringLiteral("records of '%1' not read: a stored record has %2 bytes, not %3")
                             .arg(name)
                             .arg(bytes)
                             .arg(d.recordSize);
            return nullptr;
        }
        ++n;
        // Newest first from the query; the buffer gets them oldest first.
        std::memcpy(buffer + static_cast<std::size_t>(count - n) * static_cast<std::size_t>(d.recordSize),
                    sqlite3_column_blob(st.get(), 1), static_cast<std::size_t>(bytes));
        // Overwritten with every row, so after the loop it holds the id of the oldest record read.
        result->firstRecordId = sqlite3_column_int64(st.get(), 0);
        // The first row is the newest record. Its series and the offset behind it are the ones
        // reported, as writeRecords() does for the end of a series.
        if (n == 1) {
            result->seriesId = sqlite3_column_int64(st.get(), 2);
            result->position = sqlite3_column_int64(st.get(), 3) + d.recordSize;
        }
    }
    // Too few records count as failure, even though part of the buffer is filled by then: with 3
    // stored and 5 asked, slots 2 to 4 are written and 0 and 1 are not. On null the content must
    // not be used.
    if (n < count) {
        mLastError = QStringLiteral("records of '%1' not read: %2 stored, %3 asked").arg(name).arg(n).arg(count);
        return nullptr;
    }
    result->count = n;
    return result;
}

// Tells which series the next write with this name and item would continue; 0 means that it would
// open a new one. It changes nothing, so its conditions must be kept in step with those of
// writeRecords().
std::int64_t LoggerDatabase::openSeries(const LoggerBase& logger, const QString& name, const QString& item) const
{
    const LoggerBasePrivate& d = *logger.d;
    std::lock_guard<std::mutex> lock(mMutex);
    if (mDb == nullptr || !mStarted || d.startedRun != mRun || d.seriesId == 0) {
        // Closed, or the logger's next write starts it in this run.
        return 0;
    }
    // As writeRecords decides: another row of loggers (resolveLoggerLocked)
    // or another measured item opens a new series.
    if (!rowCurrentLocked(d, name) || d.seriesItem != item) {
        return 0;
    }
    return d.seriesId;
}

// Decides on a record before it is written. Say the last time is 12:00:10 and the record has
// 12:00:05. If the clock reads 12:00:11, the record is merely late and is refused. If it reads
// 12:00:06, the clock itself went back, and the caller can go on through clockSetBack().
LoggerDatabase::UtcOrder LoggerDatabase::checkUtcOrder(LoggerBase& logger, timespec t)
{
    LoggerBasePrivate& d = *logger.d;
    std::lock_guard<std::mutex> lock(mMutex);
    if (!before(t, d.orderUtc)) {
        if (d.outOfOrder > 0) {
            TRACK_LOG_WARN(track(), QStringLiteral("records of '%1' in time order again at %2; %3 records out of "
                                                   "time order were not written")
                                        .arg(d.rowName, timeText(t))
                                        .arg(d.outOfOrder));
            d.outOfOrder = 0;
        }
        // Raised on acceptance and not on the write, so records that are accepted but not yet
        // written already count for the order.
        d.orderUtc = t;
        return UtcOrder::InOrder;
    }
    if (before(realNow(), d.orderUtc)) {
        // The last record lies ahead of the clock: the clock was set back
        // (or ran ahead when it was written). Refusing would keep the
        // logger silent until the clock passes that time.
        return UtcOrder::ClockSetBack;
    }
    // Only the first refusal of a row is logged. The others are counted and reported in one line
    // when the order is right again. orderUtc stays, so refused records do not shift the limit.
    if (d.outOfOrder++ == 0) {
        TRACK_LOG_WARN(track(), QStringLiteral("record of '%1' at %2 lies before the last one at %3: not written "
                                               "(out of time order)")
                                    .arg(d.rowName, timeText(t), timeText(d.orderUtc)));
    }
    return UtcOrder::OutOfOrder;
}

void LoggerDatabase::clockSetBack(LoggerBase& logger, timespec t)
{
    LoggerBasePrivate& d = *logger.d;
    std::lock_guard<std::mutex> lock(mMutex);
    TRACK_LOG_WARN(track(), QStringLiteral("clock set back under logger '%1': a record at %2 comes after one at %3 "
                                           "(the clock reads %4); the series ends, a new one starts")
                                .arg(d.rowName, timeText(t), timeText(d.orderUtc), timeText(realNow())));
    // The old series ends at its last record and not at t, which lies earlier and would put the
    // end before records it contains.
    if (d.seriesId != 0 && d.rowEpoch == mSeriesEpoch) {
        closeSeriesLocked(d, d.lastUtc);
    }
    d.seriesId = 0;
    d.nextSeriesReason = QStringLiteral("clock changed");
    // Lowers the limit to the new time; without this checkUtcOrder() would go on comparing with
    // the time ahead of the clock.
    d.orderUtc = t;
}

// The time of the last stored record, not the time of the clock. It is zero if nothing has been
// stored or read back.
timespec LoggerDatabase::currentUtc(const LoggerBase& logger) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return logger.d->lastUtc;
}

void LoggerDatabase::setNextUniqueId(LoggerBase& logger, int id)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Set without a comparison, so the number can also be lowered. If this happens before the
    // start-up work, startOneLogger() still raises it above the stored ids.
    logger.d->nextUniqueId = id;
}

int LoggerDatabase::nextUniqueId(const LoggerBase& logger) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return logger.d->nextUniqueId;
}

void LoggerDatabase::setHeader(LoggerBase& logger, float first, float second)
{
    std::lock_guard<std::mutex> lock(mMutex);
    logger.d->header1 = first;
    logger.d->header2 = second;
    logger.d->headerSet = true;
    // The series that is open takes them at once; the next one takes them
    // when it opens.
    storeHeaderLocked(*logger.d);
}

// True also when there is nothing to update: without an open series the values wait in d, and
// writeRecords() stores them when it opens the next one.
bool LoggerDatabase::storeHeaderLocked(const LoggerBasePrivate& d)
{
    if (mDb == nullptr || !mWriter || d.seriesId == 0 || d.rowEpoch != mSeriesEpoch) {
        return true;
    }
    SqliteStatement st(mDb, "UPDATE logger_series SET header1 = ?1, header2 = ?2 WHERE id = ?3");
    if (!st.ok()) {
        return sqliteFailed(QStringLiteral("cannot prepare the header update"));
    }
    sqlite3_bind_double(st.get(), 1, d.header1);
    sqlite3_bind_double(st.get(), 2, d.header2);
    sqlite3_bind_int64(st.get(), 3, d.seriesId);
    if (sqlite3_step(st.get()) != SQLITE_DONE) {
        return sqliteFailed(QStringLiteral("cannot store the header parameters of series %1").arg(d.seriesId));
    }
    return true;
}

// Answers from memory and not from the database. If no header was set, first and second are left
// as they were.
bool LoggerDatabase::readHeader(const LoggerBase& logger, float& first, float& second) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!logger.d->headerSet) {
        return false;
    }
    first = logger.d->header1;
    second = logger.d->header2;
    return true;
}

// ---- state receivers ----

bool LoggerDatabase::addStateReceiver(QObject* receiver)
{
    if (receiver == nullptr) {
        return false;
    }
    const QMetaObject* mo = receiver->metaObject();
    // The slot is called by name, which the compiler cannot check. A receiver without it is
    // refused here, where the caller still learns of it.
    if (mo->indexOfSlot(QMetaObject::normalizedSignature("loggerStateChanged(LoggerState)").constData()) < 0) {
        setLastError(QStringLiteral("'%1' has no slot loggerStateChanged(LoggerState)").arg(QString::fromLatin1(mo->className())));
        return false;
    }
    // A queued call has to copy its argument, and Qt can do that only for a type registered under
    // this name.
    qRegisterMetaType<LoggerState>("LoggerState");
    std::lock_guard<std::mutex> lock(mMutex);
    for (const QPointer<QObject>& r : mReceivers) {
        // Adding a receiver again succeeds without a second entry, so it is not told twice about
        // one change.
        if (r == receiver) {
            return true;
        }
    }
    mReceivers.emplace_back(receiver);
    // The present word at once, so that the receiver starts from it.
    QMetaObject::invokeMethod(receiver, "loggerStateChanged", Qt::QueuedConnection,
                              Q_ARG(LoggerState, loggerStateLocked()));
    return true;
}

bool LoggerDatabase::removeStateReceiver(QObject* receiver)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto before = mReceivers.size();
    // Receivers that have been destroyed meanwhile are null by now and go in the same pass, so the
    // list does not grow with dead entries. A null argument serves to do just this and gives true.
    mReceivers.erase(std::remove_if(mReceivers.begin(), mReceivers.end(),
                                    [receiver](const QPointer<QObject>& r) { return r.isNull() || r == receiver; }),
                     mReceivers.end());
    return mReceivers.size() < before || receiver == nullptr;
}

// The state file is written at every call, whereas the receivers hear only of a change. The caller
// holds mMutex, which also guards mReceivers.
void LoggerDatabase::notifyStateLocked()
{
    const LoggerState state = loggerStateLocked();
    writeStateFileLocked(state);
    // mDeliveredState means nothing before the first delivery, hence the extra flag: the first
    // state goes out even if it equals the initial value.
    if (mStateDelivered && state == mDeliveredState) {
        return;
    }
    mStateDelivered = true;
    mDeliveredState = state;
    for (const QPointer<QObject>& r : mReceivers) {
        if (!r.isNull()) {
            // Queued: the receiver gets it in its own thread, after the
            // library's lock is gone.
            QMetaObject::invokeMethod(r.data(), "loggerStateChanged", Qt::QueuedConnection, Q_ARG(LoggerState, state));
        }
    }
}
