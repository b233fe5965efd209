// The logbooks' part of the logger database: the entries of the event,
// alarm, state and temperature logbooks (table logbook_entries), written by
// the LoggerEventAlarm loggers, each entry with the text handed with it.

#include "LoggerDatabase.h"

#include "DataEvent.h"
#include "LoggerBasePrivate.h"
#include "LoggerTestHook.h"
#include "SqliteStatement.h"
#include "TrackObject.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

namespace {

void bindUtf8(sqlite3_stmt* st, int i, const QString& text)
{
    // The bytes die when this function returns, so SQLite has to take its own copy
    // (SQLITE_TRANSIENT).
    const QByteArray utf8 = text.toUtf8();
    sqlite3_bind_text(st, i, utf8.constData(), utf8.size(), SQLITE_TRANSIENT);
}

} // namespace

void LoggerDatabase::nameLogbook(LoggerBase& logger, const QString& logbook)
{
    LoggerBasePrivate& d = *logger.d;
    std::lock_guard<std::mutex> lock(mMutex);
    // Another name makes the cached row and entry count worthless: 0 forces a new lookup, -1 a new
    // count. Setting the same name again keeps both.
    if (d.logbook != logbook) {
        d.logbook = logbook;
        d.logbookRowId = 0;
        d.logbookStored = -1;
    }
    if (mDb != nullptr && !LoggerTestHook::has(LoggerTestHook::DatabaseNotInitialized)) {
        d.initialized = true;
    }
}

// Finds the logbook's row id and caches it until mSeriesEpoch changes. It never adds a row: a name
// missing from logbooks is an error. A fresh lookup also marks the entry count as unknown.
bool LoggerDatabase::resolveLogbookLocked(LoggerBasePrivate& d)
{
    if (d.logbookRowId != 0 && d.logbookEpoch == mSeriesEpoch) {
        return true;
    }
    SqliteStatement sel(mDb, "SELECT id FROM logbooks WHERE name = ?1");
    if (!sel.ok()) {
        return sqliteFailed(QStringLiteral("cannot prepare the logbook lookup"));
    }
    bindUtf8(sel.get(), 1, d.logbook);
    if (sqlite3_step(sel.get()) != SQLITE_ROW) {
        return fail(QStringLiteral("the database description names no logbook '%1'").arg(d.logbook));
    }
    d.logbookRowId = sqlite3_column_int64(sel.get(), 0);
    d.logbookEpoch = mSeriesEpoch;
    d.logbookStored = -1;
    return true;
}

// Checks the state, then inserts, prunes and commits as one unit, so a failure anywhere leaves the
// stored entries as they were. The logger's own counters and times change only after the commit.
// text is called with mMutex held and must not call back into the database, since that mutex is
// not recursive.
LoggerWriteResultPtr LoggerDatabase::writeLogbookEntries(LoggerBase& logger, const char* block, int count,
                                                         const std::function<QString(int)>& text)
{
    LoggerBasePrivate& d = *logger.d;
    const int maxBytes = logger.mMaxFileSize.load();
    std::lock_guard<std::mutex> lock(mMutex);
    const QString name = d.logbook;
    if (mDb == nullptr || LoggerTestHook::has(LoggerTestHook::DatabaseNotInitialized)) {
        return writeFailedLocked(d, QStringLiteral("entries of the logbook '%1' not written: the logger database is not open").arg(name));
    }
    if (!mWriter) {
        return writeFailedLocked(d, QStringLiteral("entries of the logbook '%1' not written: the logger database is open for reading only").arg(name));
    }
    // Being started is not enough: a logger started in an earlier run than mRun is refused too.
    if (!mStarted || d.startedRun != mRun || LoggerTestHook::has(LoggerTestHook::LoggerNotStarted)) {
        return writeFailedLocked(d, QStringLiteral("entries of the logbook '%1' not written: the logger is not started").arg(name));
    }
    // The block is read as DataEvent images, so another record size would put every entry after
    // the first at the wrong offset.
    if (block == nullptr || count <= 0 || d.recordSize != static_cast<int>(sizeof(DataEvent))) {
        return writeFailedLocked(d, QStringLiteral("entries of the logbook '%1' not written: no entries given").arg(name));
    }
    if (!resolveLogbookLocked(d)) {
        return storageWriteFailedLocked(d, mLastError);
    }
    // IMMEDIATE takes the write lock now, so a conflict with another connection shows here and not
    // halfway through the entries. Up to this point a return needs no rollback.
    if (!execLocked("BEGIN IMMEDIATE")) {
        return storageWriteFailedLocked(d, mLastError);
    }
    bool ok = true;
    QString error;
    bool noSpace = false;
    bool cardFailed = false;
    // Takes the cause and the message at once, because the next call on the connection, such as
    // the ROLLBACK below, may replace them.
    auto failed = [&](const QString& what) {
        ok = false;
        noSpace = noSpace || writeFailedForSpace();
        cardFailed = cardFailed || storageFault() == StorageFault::Failing;
        error = QStringLiteral("%1 of the logbook '%2' in database '%3': %4")
                    .arg(what, name, mFile, QString::fromUtf8(sqlite3_errmsg(mDb)));
    };
    std::int64_t stored = d.logbookStored;
    // Counting reads all entries of the logbook, so it is done only when the count is unknown or
    // the logged records were deleted since it was taken.
    if (stored < 0 || d.logbookStoredEpoch != mRecordsEpoch) {
        SqliteStatement st(mDb, "SELECT count(*) FROM logbook_entries WHERE logbook_id = ?1");
        if (!st.ok()) {
            failed(QStringLiteral("cannot prepare the entry count"));
        } else {
            sqlite3_bind_int64(st.get(), 1, d.logbookRowId);
            if (sqlite3_step(st.get()) != SQLITE_ROW) {
                failed(QStringLiteral("cannot count the entries"));
            } else {
                stored = sqlite3_column_int64(st.get(), 0);
            }
        }
    }
    SqliteStatement insert(mDb, "INSERT INTO logbook_entries (logbook_id, series_id, time_s, time_ns, event_number, "
                                "value, input_index, text, data) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (ok && !insert.ok()) {
        failed(QStringLiteral("cannot prepare the entry write"));
    }
    std::int64_t firstId = 0;
    std::int64_t lastId = 0;
    timespec lastTime {};
    for (int i = 0; ok && i < count; ++i) {
        DataEvent e;
        // Copied out because the block is plain bytes and need not be aligned for DataEvent.
        std::memcpy(&e, block + static_cast<std::size_t>(i) * sizeof(DataEvent), sizeof(DataEvent));
        insert.reset();
        sqlite3_stmt* st = insert.get();
        sqlite3_bind_int64(st, 1, d.logbookRowId);
        // Without a series the parameter stays unbound and is stored as NULL. mSeriesId cannot
        // change during the loop, as the mutex is held.
        if (mSeriesId != 0) {
            sqlite3_bind_int64(st, 2, mSeriesId);
        }
        sqlite3_bind_int64(st, 3, e.time.tv_sec);
        sqlite3_bind_int64(st, 4, e.time.tv_nsec);
        sqlite3_bind_int64(st, 5, e.eventNumber);
        sqlite3_bind_int64(st, 6, e.value);
        sqlite3_bind_int64(st, 7, e.textIndex);
        bindUtf8(st, 8, text ? text(i) : QString());
        sqlite3_bind_blob(st, 9, &e, static_cast<int>(sizeof(e)), SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) {
            failed(QStringLiteral("cannot write an entry"));
            break;
        }
        lastId = sqlite3_last_insert_rowid(mDb);
        if (i == 0) {
            firstId = lastId;
        }
        lastTime.tv_sec = e.time.tv_sec;
        lastTime.tv_nsec = e.time.tv_nsec;
    }
    if (ok) {
        stored += count;
    }
    // The size limit: the oldest entries of the logbook go; the ones just
    // written that the limit keeps are never among them.
    const std::int64_t maxRows = maxBytes > 0 ? std::max<std::int64_t>(1, maxBytes / d.recordSize) : 0;
    // With room for 100 entries, 98 stored and 5 added make 103: the excess is 3, and keepFrom is
    // the first new id, so the 3 oldest go. If 150 are added, all 98 old ones and the first 50 new
    // ones go. A limit smaller than one record still keeps one entry, and 0 means no limit.
    if (ok && maxRows > 0 && stored > maxRows) {
        const std::int64_t excess = stored - maxRows;
        const std::int64_t keepFrom = lastId - std::min<std::int64_t>(count, maxRows) + 1;
        SqliteStatement prune(mDb, "DELETE FROM logbook_entries WHERE id IN (SELECT id FROM logbook_entries WHERE "
                                   "logbook_id = ?1 AND id < ?2 ORDER BY id LIMIT ?3)");
        if (!prune.ok()) {
            failed(QStringLiteral("cannot prepare the logbook pruning"));
        } else {
            sqlite3_bind_int64(prune.get(), 1, d.logbookRowId);
            sqlite3_bind_int64(prune.get(), 2, keepFrom);
            sqlite3_bind_int64(prune.get(), 3, excess);
            if (sqlite3_step(prune.get()) != SQLITE_DONE) {
                failed(QStringLiteral("cannot prune the logbook"));
            } else {
                // Subtracts the rows really deleted, so the count stays right even if fewer than
                // the excess were found.
                stored -= sqlite3_changes(mDb);
            }
        }
    }
    // The test fault strikes after the inserts, so it exercises the rollback. It leaves noSpace
    // and cardFailed false and thus does not count as a card fault.
    if (ok && LoggerTestHook::has(LoggerTestHook::WriteFails)) {
        ok = false;
        error = QStringLiteral("entries of the logbook '%1' not written: write refused (test fault)").arg(name);
    }
    if (ok && sqlite3_exec(mDb, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        failed(QStringLiteral("cannot commit the entries"));
    }
    if (!ok) {
        // The result is ignored: after some errors, such as a full disk, SQLite may have ended the
        // transaction itself.
        sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
        if (noSpace || cardFailed) {
            // When both causes were seen, the full card is the one reported.
            noteStorageLocked(noSpace ? StorageFault::Full : StorageFault::Failing, error);
        }
        return writeFailedLocked(d, error, noSpace, cardFailed);
    }
    noteStorageLocked(StorageFault::None);
    d.writeErrorReported = false;
    d.failedForSpace = false;
    d.failedForCard = false;
    // Kept only now that the commit succeeded; after a rollback the former count still holds.
    d.logbookStored = stored;
    d.logbookStoredEpoch = mRecordsEpoch;
    d.lastUtc = lastTime;
    // orderUtc only moves forward, while lastUtc takes the time of the last entry as it is. With
    // orderUtc at 100 s and an entry of 90 s, lastUtc becomes 90 s and orderUtc stays.
    if (d.orderUtc.tv_sec < lastTime.tv_sec ||
        (d.orderUtc.tv_sec == lastTime.tv_sec && d.orderUtc.tv_nsec < lastTime.tv_nsec)) {
        d.orderUtc = lastTime;
    }
    auto result = std::make_shared<LoggerWriteResult>();
    result->success = true;
    result->firstRecordId = firstId;
    result->count = count;
    // The size of the logbook in bytes after pruning, not an offset in the database file.
    result->position = stored * d.recordSize;
    return result;
}

// Empties the logbook but keeps its row in logbooks, so the cached row id stays valid. It needs
// the writer mode and an open database, but not a started logger. The single DELETE is its own
// transaction and takes effect completely or not at all.
bool LoggerDatabase::deleteLogbookEntries(LoggerBase& logger)
{
    LoggerBasePrivate& d = *logger.d;
    std::lock_guard<std::mutex> lock(mMutex);
    if (mDb == nullptr || LoggerTestHook::has(LoggerTestHook::DatabaseNotInitialized)) {
        return fail(QStringLiteral("logbook '%1' not deleted: the logger database is not open").arg(d.logbook));
    }
    if (!mWriter) {
        return fail(QStringLiteral("logbook '%1' not deleted: the logger database is open for reading only").arg(d.logbook));
    }
    if (!resolveLogbookLocked(d)) {
        return false;
    }
    SqliteStatement st(mDb, "DELETE FROM logbook_entries WHERE logbook_id = ?1");
    if (!st.ok()) {
        return sqliteFailed(QStringLiteral("cannot prepare the logbook delete"));
    }
    sqlite3_bind_int64(st.get(), 1, d.logbookRowId);
    if (sqlite3_step(st.get()) != SQLITE_DONE) {
        return sqliteFailed(QStringLiteral("cannot delete the logbook '%1'").arg(d.logbook));
    }
    // The count is now known to be 0, which spares the next write a count.
    d.logbookStored = 0;
    d.logbookStoredEpoch = mRecordsEpoch;
    return true;
}
