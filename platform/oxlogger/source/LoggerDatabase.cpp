/*
 * Keeps the one SQLite connection that holds logged data, runs and operator events, together with
 * the state word derived from them. Public methods take mMutex and hand over to the methods ending
 * in Locked, which expect it to be held. The mutex is not recursive, so signals are emitted and
 * the loggers started or stopped after it is released. A run starts through startStopLoggers, or
 * by itself once the database is open, initialization is completed and a start is wanted,
 * whichever comes last. Operator events arriving while the file is closed wait in memory and are
 * written, in order, after it opens.
 */
#include "LoggerDatabase.h"

#include "LoggerOperatorInterface.h"
#include "LoggerTestHook.h"
#include "OxRoot.h"
#include "SqliteStatement.h"
#include "TrackObject.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QThread>

#include <sqlite3.h>

#include <ctime>

namespace {

const log4cxx::LoggerPtr& track()
{
    static const TrackObject t("LoggerDatabase");
    return t.getLogger();
}

// Version 1 of the tables; docs/logger-database.md explains every column.
const char* const SchemaV1 = R"SQL(
CREATE TABLE series (
  id          INTEGER PRIMARY KEY,
  started_s   INTEGER NOT NULL,
  started_ns  INTEGER NOT NULL,
  stopped_s   INTEGER,
  stopped_ns  INTEGER
);
CREATE TABLE loggers (
  id            INTEGER PRIMARY KEY,
  name          TEXT    NOT NULL,
  logger_type   INTEGER NOT NULL,
  data_type     INTEGER NOT NULL,
  sub_type      INTEGER NOT NULL DEFAULT 0,
  record_size   INTEGER NOT NULL CHECK (record_size > 0),
  measured_item TEXT    NOT NULL DEFAULT '',
  UNIQUE (name, logger_type, data_type, sub_type)
);
CREATE TABLE records (
  id         INTEGER PRIMARY KEY,
  logger_id  INTEGER NOT NULL REFERENCES loggers(id) ON DELETE CASCADE,
  series_id  INTEGER REFERENCES series(id) ON DELETE SET NULL,
  time_s     INTEGER NOT NULL,
  time_ns    INTEGER NOT NULL,
  quality    INTEGER NOT NULL DEFAULT 0,
  value      REAL,
  decoded    TEXT,
  data       BLOB    NOT NULL
);
CREATE INDEX records_by_logger_time ON records (logger_id, time_s, time_ns);
CREATE TABLE logbooks (
  id    INTEGER PRIMARY KEY,
  name  TEXT NOT NULL UNIQUE
);
CREATE TABLE logbook_entries (
  id            INTEGER PRIMARY KEY,
  logbook_id    INTEGER NOT NULL REFERENCES logbooks(id) ON DELETE CASCADE,
  series_id     INTEGER REFERENCES series(id) ON DELETE SET NULL,
  time_s        INTEGER NOT NULL,
  time_ns       INTEGER NOT NULL,
  event_number  INTEGER,
  value         INTEGER,
  input_index   INTEGER,
  text          TEXT NOT NULL DEFAULT '',
  data          BLOB NOT NULL
);
CREATE INDEX logbook_entries_by_logbook_time ON logbook_entries (logbook_id, time_s, time_ns);
CREATE TABLE operator_events (
  id           INTEGER PRIMARY KEY,
  time_s       INTEGER NOT NULL,
  time_ns      INTEGER NOT NULL,
  time_utc     TEXT    NOT NULL,
  user_number  INTEGER NOT NULL,
  user_name    TEXT    NOT NULL,
  address      TEXT    NOT NULL,
  action       INTEGER NOT NULL,
  object       INTEGER NOT NULL,
  data         BLOB    NOT NULL CHECK (length(data) = 44)
);
CREATE INDEX operator_events_by_time ON operator_events (time_s, time_ns);
)SQL";

// The parameters ?1 to ?9 are bound by position in writeOperatorEventLocked, so a change to the
// column list has to be made in both places. openLocked prepares this once per connection, and for
// a writer only.
const char* const InsertOperatorSql =
    "INSERT INTO operator_events (time_s, time_ns, time_utc, user_number, user_name, address, action, object, data) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// Gives ISO 8601 text in UTC with nine digits of fraction: 0 seconds and 5000000 nanoseconds
// become 1970-01-01T00:00:00.005000000Z. The zero padding keeps the digits in their right places.
// Nanoseconds outside 0 to 999999999 are no valid fraction, so the text then ends at the whole
// second.
QString utcText(std::int32_t seconds, std::int32_t nanoseconds)
{
    const QString base = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    if (nanoseconds < 0 || nanoseconds > 999999999) {
        return base + QLatin1Char('Z');
    }
    return base + QStringLiteral(".%1Z").arg(nanoseconds, 9, 10, QLatin1Char('0'));
}

// The name is a fixed array that may be filled to its last byte without a terminating zero, so the
// length is counted with UserNameSize as the bound before the bytes are decoded as UTF-8.
QString userNameText(const DataOperator& record)
{
    int n = 0;
    while (n < DataOperator::UserNameSize && record.userName[n] != '\0') {
        ++n;
    }
    return QString::fromUtf8(record.userName, n);
}

// This is wall-clock time, not a monotonic clock: if the system clock is set back during a run,
// the series row can carry a stop time earlier than its start time.
LoggerTimespec now()
{
    timespec t {};
    clock_gettime(CLOCK_REALTIME, &t);
    return LoggerTimespec(t);
}

} // namespace

LoggerDatabase& LoggerDatabase::instance()
{
    static LoggerDatabase db;
    return db;
}

LoggerDatabase::~LoggerDatabase()
{
    // Process exit: no logging and no signals any more, only the file is
    // closed cleanly (which also checkpoints the WAL).
    mInsertOperator.finalize();
    if (mDb != nullptr) {
        sqlite3_close_v2(mDb);
    }
    delete mSdCard;
}

// openLocked picks its open flags from this value, so it has to be set before initialize. Changing
// it later does not reopen a connection that already exists.
void LoggerDatabase::setWriterMode(bool writer)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mWriter = writer;
}

bool LoggerDatabase::isWriterMode() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mWriter;
}

// Returns null as long as nobody has asked for the object with create set. Signals are therefore
// sent only after a null check, and an event that happened before the object existed is not
// repeated for it.
LoggerSDCard* LoggerDatabase::sdCard(bool create)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mSdCard == nullptr && create) {
        mSdCard = new LoggerSDCard();
        QCoreApplication* app = QCoreApplication::instance();
        // A new QObject belongs to the thread that made it, which may be any caller here. Moving
        // it to the application's thread has to happen in the creating thread, so it is done right
        // away.
        if (app != nullptr && app->thread() != mSdCard->thread()) {
            mSdCard->moveToThread(app->thread());
        }
        // From now on the state file is there for its readers.
        notifyStateLocked();
    }
    return mSdCard;
}

// Records and logs the error and returns false, so that callers can write "return fail(...)". It
// writes mLastError directly because mMutex is already held; setLastError would lock it a second
// time and hang.
bool LoggerDatabase::fail(const QString& error)
{
    mLastError = error;
    TRACK_LOG_ERROR(track(), error);
    return false;
}

// The text comes from the connection's most recent error, so this has to be called before a
// rollback, a close or any other call on mDb replaces it.
bool LoggerDatabase::sqliteFailed(const QString& what)
{
    const QString message = mDb != nullptr ? QString::fromUtf8(sqlite3_errmsg(mDb)) : QStringLiteral("no connection");
    return fail(QStringLiteral("%1 in database '%2': %3").arg(what, mFile, message));
}

// Runs one or more statements separated by semicolons and stops at the first that fails; those
// before it keep their effect unless a surrounding transaction is rolled back. The message is
// allocated by SQLite, so it is copied into a QString before sqlite3_free.
bool LoggerDatabase::execLocked(const char* sql)
{
    char* message = nullptr;
    const int rc = sqlite3_exec(mDb, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        const QString text = message != nullptr ? QString::fromUtf8(message) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_free(message);
        return fail(QStringLiteral("database '%1': %2").arg(mFile, text));
    }
    return true;
}

// Works in three steps: open the file under the lock, emit the signals without it, then take the
// lock again to start a run if one is due. Calling it again with the same description and file
// while open returns true and changes nothing; a different file closes the old one first, which
// also ends its run.
bool LoggerDatabase::initialize(const QString& descriptionPath)
{
    DatabaseDescription description;
    QString error;
    const bool described = DatabaseDescription::read(descriptionPath, description, error);

    LoggerSDCard* closedCard = nullptr;
    LoggerSDCard* openedCard = nullptr;
    bool result = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const QString canonical = QFileInfo(descriptionPath).absoluteFilePath();
        // A description that cannot be read leaves an already open database open; the check comes
        // before anything is closed.
        if (!described) {
            mInitFailed = true;
            fail(error);
            notifyStateLocked();
            return false;
        }
        const QString dir = LoggerSDCard::storagePath();
        const QString file = QDir(dir).filePath(description.fileName);
        if (mDb != nullptr && canonical == mDescriptionPath && file == mFile) {
            return true;
        }
        if (mDb != nullptr) {
            closeLocked();
            closedCard = mSdCard;
        }
        if (!LoggerSDCard::isMounted()) {
            mInitFailed = true;
            return fail(QStringLiteral("SD card is not mounted: the storage directory '%1' is missing").arg(dir));
        }
        if (openLocked(description, file)) {
            mDescriptionPath = canonical;
            mInitFailed = false;
            TRACK_LOG_INFO(track(), "Logger database '" << file << "' open (" << (mWriter ? "writer" : "reader") << ")");
            // Events held while the file was closed go in before the signals and before any run
            // starts, so they precede whatever is logged in answer to those.
            flushPendingLocked();
            openedCard = mSdCard;
            result = true;
        } else {
            mInitFailed = true;
        }
    }
    // Emitted without the lock, since a directly connected slot may call back into this object.
    // The closed signal goes first, so a switch from one file to another is seen in its true
    // order.
    if (closedCard != nullptr) {
        emit closedCard->signalDatabaseClosed();
    }
    if (openedCard != nullptr) {
        emit openedCard->signalDatabaseInitialized();
    }
    bool began = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The conditions are tested anew because the lock was released in between: another thread
        // may have started the run already. In that case began stays false and the loggers are not
        // started twice.
        if (result && mCompleted && mShouldStart && !mStarted) {
            startLocked(began);
        }
        notifyStateLocked();
    }
    if (began) {
        startAllLoggers();
    }
    return result;
}

// On failure no connection is left behind, but mFile keeps the path that was tried, for use in
// messages. databaseFile therefore looks at mDb before it returns the name.
bool LoggerDatabase::openLocked(const DatabaseDescription& description, const QString& file)
{
    mFile = file;
    const QFileInfo info(file);
    if (!mWriter && !info.exists()) {
        return fail(QStringLiteral("database '%1' does not exist (reader mode does not create it)").arg(file));
    }
    if (info.exists() && !info.isFile()) {
        return fail(QStringLiteral("database '%1' is not a file").arg(file));
    }
    const int flags = (mWriter ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) : SQLITE_OPEN_READONLY) | SQLITE_OPEN_FULLMUTEX;
    const QByteArray name = QFile::encodeName(file);
    // SQLite usually hands back a handle even when opening fails. It is needed for the error text
    // and must still be closed, so sqliteFailed runs first and closeLocked second.
    if (sqlite3_open_v2(name.constData(), &mDb, flags, nullptr) != SQLITE_OK) {
        sqliteFailed(QStringLiteral("cannot open"));
        closeLocked();
        return false;
    }
    // Extended codes carry the primary code in their low byte, which storageFault relies on. The
    // busy timeout is set before the schema check because that check may already have to wait for
    // another process's lock.
    sqlite3_extended_result_codes(mDb, 1);
    sqlite3_busy_timeout(mDb, description.busyTimeoutMs);
    if (!createOrCheckSchemaLocked(description)) {
        closeLocked();
        return false;
    }
    if (mWriter) {
        if (!mInsertOperator.prepare(mDb, InsertOperatorSql)) {
            sqliteFailed(QStringLiteral("cannot prepare the operator-event insert"));
            closeLocked();
            return false;
        }
    }
    return true;
}

bool LoggerDatabase::readVersionLocked(int& version, int& tables)
{
    // The first statement that reads the file tells whether it is a
    // database at all; a foreign or damaged file is refused, never replaced.
    SqliteStatement v(mDb, "PRAGMA user_version");
    if (!v.ok() || sqlite3_step(v.get()) != SQLITE_ROW) {
        return sqliteFailed(QStringLiteral("cannot read the schema version"));
    }
    version = sqlite3_column_int(v.get(), 0);
    SqliteStatement t(mDb, "SELECT count(*) FROM sqlite_master WHERE type = 'table'");
    if (!t.ok() || sqlite3_step(t.get()) != SQLITE_ROW) {
        return sqliteFailed(QStringLiteral("cannot list the tables"));
    }
    tables = sqlite3_column_int(t.get(), 0);
    return true;
}

// Decides from the version mark and the table count. Version 0 with 0 tables is a new file, which
// a writer may fill and a reader refuses; version 0 with 3 tables is refused for both. A reader
// needs exactly the library's version because it cannot create or change tables.
bool LoggerDatabase::checkVersionLocked(int version, int tables)
{
    if (version > DatabaseDescription::SchemaVersion) {
        return fail(QStringLiteral("database '%1' has schema version %2, newer than this library's %3")
                        .arg(mFile)
                        .arg(version)
                        .arg(DatabaseDescription::SchemaVersion));
    }
    // Without our version mark but with tables: someone else's database.
    if (version == 0 && tables != 0) {
        return fail(QStringLiteral("database '%1' holds tables of another application").arg(mFile));
    }
    if (!mWriter && version != DatabaseDescription::SchemaVersion) {
        return fail(QStringLiteral("database '%1' has no logger tables").arg(mFile));
    }
    return true;
}

bool LoggerDatabase::createOrCheckSchemaLocked(const DatabaseDescription& description)
{
    int version = 0;
    int tables = 0;
    if (!readVersionLocked(version, tables) || !checkVersionLocked(version, tables)) {
        return false;
    }
    // A read-only connection ends here: all that follows writes to the file or configures writing.
    if (!mWriter) {
        return true;
    }

    {
        SqliteStatement st(mDb, "PRAGMA journal_mode=WAL");
        // The pointer belongs to the statement and is valid only until that is finalized, so it is
        // used up inside this block.
        const char* mode = nullptr;
        if (st.ok() && sqlite3_step(st.get()) == SQLITE_ROW) {
            mode = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
        }
        if (mode == nullptr || QByteArray(mode).toLower() != "wal") {
            TRACK_LOG_WARN(track(), "database '" << mFile << "' cannot use the write-ahead log (journal mode "
                                                  << (mode != nullptr ? mode : "unknown") << ")");
        }
    }
    if (!execLocked("PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;")) {
        return false;
    }
    if (!execLocked("BEGIN IMMEDIATE")) {
        return false;
    }
    // Again inside the write lock: another process may have created the
    // tables in between.
    bool ok = readVersionLocked(version, tables) && checkVersionLocked(version, tables);
    // The version mark is part of the transaction like the tables themselves. Either both are
    // there after the commit or neither is, so a failure halfway cannot leave tables with version
    // 0, which the next open would refuse as foreign.
    if (ok && version == 0) {
        ok = execLocked(SchemaV1) && execLocked("PRAGMA user_version = 1");
    }
    ok = ok && ensureLoggerSchemaLocked();
    if (ok) {
        // The logbook names are unique, so OR IGNORE lets this run at every open: names already
        // present keep their row and id, new ones are added. A name dropped from the description
        // keeps its row and entries.
        SqliteStatement st(mDb, "INSERT OR IGNORE INTO logbooks (name) VALUES (?1)");
        if (!st.ok()) {
            ok = sqliteFailed(QStringLiteral("cannot prepare the logbook insert"));
        }
        for (const QString& name : description.logbooks) {
            if (!ok) {
                break;
            }
            const QByteArray utf8 = name.toUtf8();
            sqlite3_reset(st.get());
            sqlite3_bind_text(st.get(), 1, utf8.constData(), utf8.size(), SQLITE_TRANSIENT);
            if (sqlite3_step(st.get()) != SQLITE_DONE) {
                ok = sqliteFailed(QStringLiteral("cannot add the logbook '%1'").arg(name));
            }
        }
    }
    if (!ok) {
        // Goes to sqlite3_exec directly instead of execLocked, so that a failing rollback does not
        // overwrite the error that led here.
        sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    return execLocked("COMMIT");
}

bool LoggerDatabase::isOpen() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mDb != nullptr;
}

// Order matters: the run is stopped while the connection can still write the stop time, and the
// prepared insert is finalized before the connection it belongs to is closed. It also serves
// failed opens, where parts may not exist yet. Raising mSeriesEpoch makes row ids that loggers
// remember from this file recognizable as outdated.
void LoggerDatabase::closeLocked()
{
    if (mDb != nullptr && mStarted) {
        stopLocked();
    }
    mInsertOperator.finalize();
    if (mDb != nullptr) {
        sqlite3_close_v2(mDb);
        mDb = nullptr;
        mStorageFault = StorageFault::None;
        mFailedWrites = 0;
    }
    mDescriptionPath.clear();
    ++mSeriesEpoch;
}

void LoggerDatabase::close()
{
    // The loggers are stopped before the lock is taken, while the run still accepts what they
    // hold. closeLocked then ends the run itself.
    if (areLoggersStarted()) {
        stopAllLoggers();
    }
    LoggerSDCard* card = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mDb == nullptr) {
            return;
        }
        closeLocked();
        // Cleared only after closeLocked, whose error messages still name the file.
        mFile.clear();
        card = mSdCard;
        TRACK_LOG_INFO(track(), "Logger database closed");
        notifyStateLocked();
    }
    if (card != nullptr) {
        emit card->signalDatabaseClosed();
    }
}

// One of three places, with initialize and setShouldStartLoggers, that test for the automatic
// start. Each sets its own condition and then checks the others, so the calls may come in any
// order and the last one starts the run.
void LoggerDatabase::initializeCompleted()
{
    bool began = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCompleted = true;
        if (mShouldStart && mDb != nullptr && !mStarted) {
            startLocked(began);
        }
    }
    if (began) {
        startAllLoggers();
    }
}

bool LoggerDatabase::isInitializeCompleted() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCompleted;
}

// Opens a run by inserting its series row. The result says whether a run is active, while began
// says whether this call started it; a second start returns true with began false. A caller that
// sees began set must call startAllLoggers after releasing the lock.
bool LoggerDatabase::startLocked(bool& began)
{
    began = false;
    if (mDb == nullptr) {
        return fail(QStringLiteral("cannot start the loggers: the logger database is not open"));
    }
    if (!mWriter) {
        return fail(QStringLiteral("cannot start the loggers: the logger database is open for reading only"));
    }
    if (mStarted) {
        return true;
    }
    if (LoggerTestHook::has(LoggerTestHook::StartFails)) {
        return fail(QStringLiteral("cannot start the loggers: start refused (test fault)"));
    }
    const LoggerTimespec t = now();
    SqliteStatement st(mDb, "INSERT INTO series (started_s, started_ns) VALUES (?1, ?2)");
    if (!st.ok()) {
        return sqliteFailed(QStringLiteral("cannot prepare the series start"));
    }
    sqlite3_bind_int64(st.get(), 1, t.tv_sec);
    sqlite3_bind_int64(st.get(), 2, t.tv_nsec);
    if (sqlite3_step(st.get()) != SQLITE_DONE) {
        return sqliteFailed(QStringLiteral("cannot start a series"));
    }
    // Has to be read before another insert on this connection replaces it. The id is needed again
    // for the stop time and to spare the running series in a delete.
    mSeriesId = sqlite3_last_insert_rowid(mDb);
    // The flags change only once the row is stored, so a failed start leaves the state as it was,
    // including a finished reset that is still shown. mRun grows with each start, which lets
    // loggers of an ended run be told from those of a newer one.
    mStarted = true;
    mStarting = true;
    mResetDone = false;
    ++mRun;
    began = true;
    notifyStateLocked();
    TRACK_LOG_INFO(track(), "Loggers started (series " << mSeriesId << ")");
    return true;
}

// Returns true when nothing was running. False means only that the stop time could not be stored:
// the run has ended all the same, and its series row keeps stopped_s and stopped_ns as NULL.
bool LoggerDatabase::stopLocked()
{
    if (!mStarted) {
        return true;
    }
    // The loggers stop whatever happens to the series row.
    mStarted = false;
    mStarting = false;
    mEverStopped = true;
    notifyStateLocked();
    const LoggerTimespec t = now();
    SqliteStatement st(mDb, "UPDATE series SET stopped_s = ?1, stopped_ns = ?2 WHERE id = ?3");
    if (!st.ok()) {
        return sqliteFailed(QStringLiteral("cannot prepare the series stop"));
    }
    sqlite3_bind_int64(st.get(), 1, t.tv_sec);
    sqlite3_bind_int64(st.get(), 2, t.tv_nsec);
    sqlite3_bind_int64(st.get(), 3, mSeriesId);
    if (sqlite3_step(st.get()) != SQLITE_DONE) {
        return sqliteFailed(QStringLiteral("cannot close the series %1").arg(mSeriesId));
    }
    TRACK_LOG_INFO(track(), "Loggers stopped (series " << mSeriesId << ")");
    notifyStateLocked();
    return true;
}

bool LoggerDatabase::startStopLoggers(bool start)
{
    if (!start) {
        // The loggers first, so that they write what they hold while the
        // run still takes records.
        if (areLoggersStarted()) {
            stopAllLoggers();
        }
        bool ok = false;
        std::uint64_t ended = 0;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // The run number is taken before stopLocked and under the same lock, so it names
            // exactly the run ended here. If no run was active it stays 0 and the second pass is
            // skipped.
            if (mStarted) {
                ended = mRun;
            }
            ok = stopLocked();
        }
        // A start in another thread may have started loggers of the run
        // that ended here between the two steps: they stop too.
        if (ended != 0) {
            stopLoggersOfEndedRun(ended);
        }
        return ok;
    }
    bool began = false;
    bool ok = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ok = startLocked(began);
    }
    if (began) {
        startAllLoggers();
    }
    return ok;
}

bool LoggerDatabase::areLoggersStarted() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mStarted;
}

// Withdrawing the wish does not stop a run under way; it only prevents later automatic starts. Use
// startStopLoggers to stop.
void LoggerDatabase::setShouldStartLoggers(bool shouldStart)
{
    bool began = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mShouldStart = shouldStart;
        if (shouldStart && mCompleted && mDb != nullptr && !mStarted) {
            startLocked(began);
        }
    }
    if (began) {
        startAllLoggers();
    }
}

bool LoggerDatabase::shouldStartLoggers() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mShouldStart;
}

bool LoggerDatabase::deleteAllLoggers()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mDb == nullptr) {
        return fail(QStringLiteral("cannot delete the logged data: the logger database is not open"));
    }
    if (!mWriter) {
        return fail(QStringLiteral("cannot delete the logged data: the logger database is open for reading only"));
    }
    if (LoggerTestHook::has(LoggerTestHook::ResetFails)) {
        return fail(QStringLiteral("cannot delete the logged data: reset refused (test fault)"));
    }
    // The reset code shows the delete while it runs, and afterwards; a
    // delete that fails leaves the code it found.
    const bool doneBefore = mResetDone;
    mResetRunning = true;
    notifyStateLocked();
    const bool ok = deleteAllLocked();
    mResetRunning = false;
    mResetDone = ok || doneBefore;
    notifyStateLocked();
    return ok;
}

// Empties the series, records and logbook entries in one transaction, so a failure leaves all of
// them in place. The rows of loggers and logbooks stay, and so do the operator events.
bool LoggerDatabase::deleteAllLocked()
{
    if (!execLocked("BEGIN IMMEDIATE")) {
        return false;
    }
    // The running series stays: its row is needed by what is logged next.
    SqliteStatement st(mDb, "DELETE FROM series WHERE id <> ?1");
    bool ok = st.ok();
    if (ok) {
        // Without a run, -1 is bound. Ids assigned by SQLite here start at 1, so it matches no row
        // and all series are deleted.
        sqlite3_bind_int64(st.get(), 1, mStarted ? mSeriesId : -1);
        ok = sqlite3_step(st.get()) == SQLITE_DONE;
    }
    if (!ok) {
        sqliteFailed(QStringLiteral("cannot delete the series"));
    }
    ok = ok && execLocked("DELETE FROM records; DELETE FROM logbook_entries;");
    if (ok) {
        // Series of the loggers that run stay open: their rows are needed too.
        SqliteStatement ls(mDb, "DELETE FROM logger_series WHERE run_id IS NULL OR run_id <> ?1");
        ok = ls.ok();
        if (ok) {
            sqlite3_bind_int64(ls.get(), 1, mStarted ? mSeriesId : -1);
            ok = sqlite3_step(ls.get()) == SQLITE_DONE;
        }
        if (!ok) {
            sqliteFailed(QStringLiteral("cannot delete the logger series"));
        }
    }
    if (!ok) {
        sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    // A commit can fail, for example on a busy file, and leave the transaction open. Without the
    // rollback the next BEGIN on this connection would be refused.
    if (!execLocked("COMMIT")) {
        sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    // Raised only after the commit. Loggers keep counts of their stored records beside the epoch
    // they were taken in, and this change tells them to count again.
    ++mRecordsEpoch;
    TRACK_LOG_INFO(track(), "All logged data deleted");
    return true;
}

LoggerState LoggerDatabase::loggerState() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return loggerStateLocked();
}

// Builds the word from four groups, card, database, run and reset, each adding at most one flag. A
// mounted card with an open, working database and a run past its start phase gives SdCardMounted,
// DatabaseOpen and RunStarted. Within a group the order decides: a connection with a storage fault
// counts as failed although it is open, and an active run hides an earlier stop.
LoggerState LoggerDatabase::loggerStateLocked() const
{
    LoggerState state = 0;
    const bool mounted = LoggerSDCard::isMounted();
    if (LoggerTestHook::has(LoggerTestHook::SdCardCorrupt)) {
        state |= loggerstate::SdCardCorrupt;
    } else if (LoggerTestHook::has(LoggerTestHook::SdCardEjected)) {
        state |= loggerstate::SdCardEjected;
    } else if (mounted) {
        state |= loggerstate::SdCardMounted;
    }
    if (mDb != nullptr) {
        // A full or failing card takes no records: not usable until a
        // write commits.
        state |= mStorageFault != StorageFault::None ? loggerstate::DatabaseFailed : loggerstate::DatabaseOpen;
    } else if (mInitFailed) {
        state |= loggerstate::DatabaseFailed;
    } else if (!mounted) {
        state |= loggerstate::DatabaseUnavailable;
    }
    if (mStarting) {
        state |= loggerstate::RunStarting;
    } else if (mStarted) {
        state |= loggerstate::RunStarted;
    } else if (mEverStopped) {
        state |= loggerstate::RunStopped;
    }
    if (mResetRunning) {
        state |= loggerstate::ResetRunning;
    } else if (mResetDone) {
        state |= loggerstate::ResetDone;
    }
    return state;
}

void LoggerDatabase::writeStateFileLocked(LoggerState state)
{
    // mFileWritten is needed beside the compared value because 0 is a possible state: without it,
    // a first state of 0 would look as if it were already in the file.
    if (mFileWritten && state == mFileState) {
        return;
    }
    const QString path = oxPath(QString::fromLatin1(loggerstate::StateFilePath));
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile writes to a temporary file and renames it on commit, so a reader sees the old
    // number or the new one, not half a line. After a failure mFileState is left alone, and the
    // next call tries again even with the same state.
    QSaveFile file(path);
    bool ok = file.open(QIODevice::WriteOnly);
    if (ok) {
        const QByteArray text = QByteArray::number(state) + '\n';
        ok = file.write(text) == text.size() && file.commit();
    }
    if (!ok) {
        file.cancelWriting();
        // Once until a write succeeds again.
        if (!mFileWarned) {
            TRACK_LOG_WARN(track(), "Cannot write the logger state file '" << path << "': " << file.errorString());
            mFileWarned = true;
        }
        return;
    }
    mFileWarned = false;
    mFileWritten = true;
    mFileState = state;
}

// Judges the most recent call on the connection, so it has to be asked right after the failed
// write, before a rollback changes the code. It takes no lock itself.
LoggerDatabase::StorageFault LoggerDatabase::storageFault() const
{
    if (mDb == nullptr) {
        return StorageFault::None;
    }
    // The mask reduces an extended code to its primary one: SQLITE_IOERR_WRITE is 778, and 778 &
    // 0xff is 10, SQLITE_IOERR. Codes such as busy or a violated constraint say nothing about the
    // card and count as no fault.
    switch (sqlite3_extended_errcode(mDb) & 0xff) {
    case SQLITE_FULL:
        return StorageFault::Full;
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
        return StorageFault::Failing;
    default:
        return StorageFault::None;
    }
}

bool LoggerDatabase::writeFailedForSpace() const
{
    return storageFault() == StorageFault::Full;
}

// Takes the outcome of a write and logs only changes. For Full, Full, None the first call logs an
// error, the second just counts, and the third reports space again with 2 failed writes and resets
// the count. A change from Full to Failing keeps counting, so the final number covers the whole
// outage.
void LoggerDatabase::noteStorageLocked(StorageFault fault, const QString& cause)
{
    if (fault != StorageFault::None) {
        ++mFailedWrites;
    }
    if (fault == mStorageFault) {
        return;
    }
    const StorageFault before = mStorageFault;
    mStorageFault = fault;
    // The state word first: who reads the line finds the word changed.
    notifyStateLocked();
    switch (fault) {
    case StorageFault::Full:
        TRACK_LOG_ERROR(track(), "The logger card is full: database '" << mFile
                                     << "' takes no records until there is space again");
        break;
    case StorageFault::Failing:
        TRACK_LOG_ERROR(track(), "Writes to the logger card fail: database '" << mFile
                                     << "' takes no records until a write succeeds again (" << cause << ")");
        break;
    case StorageFault::None:
        if (before == StorageFault::Full) {
            TRACK_LOG_INFO(track(), "The logger card has space again: database '" << mFile << "' takes records ("
                                                                                  << mFailedWrites << " writes failed)");
        } else {
            TRACK_LOG_INFO(track(), "Writes to the logger card succeed again: database '"
                                        << mFile << "' takes records (" << mFailedWrites << " writes failed)");
        }
        mFailedWrites = 0;
        break;
    }
}

void LoggerDatabase::stateMayHaveChanged()
{
    std::lock_guard<std::mutex> lock(mMutex);
    notifyStateLocked();
}

// Runs inside the transaction of flushPendingLocked, or on its own from logOperatorEvent, where
// SQLite commits the single insert by itself. The table accepts only 44 bytes of data, so a change
// to the size of DataOperator would make each insert fail.
bool LoggerDatabase::writeOperatorEventLocked(const PendingEvent& event)
{
    const DataOperator& r = event.record;
    const QByteArray utc = utcText(r.time.tv_sec, r.time.tv_nsec).toUtf8();
    const QByteArray user = userNameText(r).toUtf8();
    const QByteArray address = event.address.toUtf8();
    unsigned char image[sizeof(DataOperator)];
    std::memcpy(image, &r, sizeof(image));

    mInsertOperator.reset();
    sqlite3_stmt* st = mInsertOperator.get();
    sqlite3_bind_int64(st, 1, r.time.tv_sec);
    sqlite3_bind_int64(st, 2, r.time.tv_nsec);
    // Bound values outlive both the reset and this function, while the byte arrays are locals.
    // SQLITE_TRANSIENT makes SQLite take its own copy.
    sqlite3_bind_text(st, 3, utc.constData(), utc.size(), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 4, r.userNumber);
    sqlite3_bind_text(st, 5, user.constData(), user.size(), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, address.constData(), address.size(), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 7, r.action);
    sqlite3_bind_int64(st, 8, r.object);
    sqlite3_bind_blob(st, 9, image, sizeof(image), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    // Resetting at once keeps the statement from staying active, which could hinder a commit or
    // rollback. After a failed step the reset passes the same error on, so the message below is
    // still the right one.
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) {
        return sqliteFailed(QStringLiteral("cannot write an operator event"));
    }
    return true;
}

// The queue is bounded, and when it is full the new event is lost, not the oldest. The warning
// appears once and is armed again when a flush has emptied the queue.
void LoggerDatabase::holdLocked(const PendingEvent& event)
{
    if (static_cast<int>(mPending.size()) >= LoggerOperatorInterface::MaxPendingEvents) {
        if (!mDropWarned) {
            TRACK_LOG_WARN(track(), "More than " << LoggerOperatorInterface::MaxPendingEvents << " operator events wait for the logger database; later ones are dropped");
            mDropWarned = true;
        }
        return;
    }
    mPending.push_back(event);
}

// Writes all held events in one transaction or none, so a retry cannot store some of them twice.
// There is no return value: callers see a failure by mPending still holding events.
void LoggerDatabase::flushPendingLocked()
{
    if (mDb == nullptr || !mInsertOperator.ok() || mPending.empty()) {
        return;
    }
    if (!execLocked("BEGIN IMMEDIATE")) {
        return;
    }
    for (const PendingEvent& e : mPending) {
        if (!writeOperatorEventLocked(e)) {
            // Keep all of them for the next attempt.
            sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
            return;
        }
    }
    if (!execLocked("COMMIT")) {
        sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
        return;
    }
    TRACK_LOG_INFO(track(), mPending.size() << " held operator events written");
    mPending.clear();
    mDropWarned = false;
}

// True means that the event is in the table. False covers both an event held for later and one
// dropped, in reader mode or because the queue is full; lastError tells more.
bool LoggerDatabase::logOperatorEvent(const DataOperator& record, const QString& address)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const PendingEvent event {record, address};
    if (mDb != nullptr && !mWriter) {
        return fail(QStringLiteral("operator event dropped: the logger database is open for reading only"));
    }
    if (mDb == nullptr) {
        holdLocked(event);
        mLastError = QStringLiteral("operator event held: the logger database is not open");
        return false;
    }
    // Held events go first, so that the table keeps the order of arrival.
    flushPendingLocked();
    // Events still waiting mean that the flush failed. Writing this one directly would put it
    // ahead of them, so it joins the end of the queue.
    if (!mPending.empty()) {
        holdLocked(event);
        return false;
    }
    if (!writeOperatorEventLocked(event)) {
        holdLocked(event);
        return false;
    }
    return true;
}

void LoggerDatabase::flushOperatorEvents()
{
    std::lock_guard<std::mutex> lock(mMutex);
    flushPendingLocked();
    if (!mPending.empty()) {
        TRACK_LOG_WARN(track(), mPending.size() << " operator events are not written yet: "
                                                << (mDb == nullptr ? "the logger database is not open" : mLastError));
    }
}

int LoggerDatabase::pendingOperatorEvents() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<int>(mPending.size());
}


QString LoggerDatabase::lastError() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mLastError;
}

void LoggerDatabase::setLastError(const QString& error)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mLastError = error;
}

// Sets the page limit of this connection relative to the present size: with 100 pages and
// extraPages 0 the limit is 100, and a write that needs a new page fails with SQLITE_FULL, which
// storageFault reports as Full. A negative number lifts the limit.
bool LoggerDatabase::limitGrowth(int extraPages)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mDb == nullptr) {
        return false;
    }
    std::int64_t pages = 0;
    {
        SqliteStatement st(mDb, "PRAGMA page_count");
        if (!st.ok() || sqlite3_step(st.get()) != SQLITE_ROW) {
            return false;
        }
        pages = sqlite3_column_int64(st.get(), 0);
    }
    // SQLite's own upper bound lifts it.
    const std::int64_t limit = extraPages < 0 ? 4294967294LL : pages + extraPages;
    return execLocked(QStringLiteral("PRAGMA max_page_count = %1").arg(limit).toUtf8().constData());
}

// Sets the state back without the steps of an orderly close: a running series gets no stop time,
// loggers are not stopped and no signal is sent. Held operator events are discarded. mSdCard, mRun
// and mRecordsEpoch keep their values, and mSeriesEpoch is raised instead of zeroed, so that
// remembered ids do not match by chance.
void LoggerDatabase::resetState()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mInsertOperator.finalize();
    if (mDb != nullptr) {
        sqlite3_close_v2(mDb);
        mDb = nullptr;
    }
    mStorageFault = StorageFault::None;
    mFailedWrites = 0;
    mWriter = false;
    mDescriptionPath.clear();
    mFile.clear();
    mInitFailed = false;
    mCompleted = false;
    mShouldStart = false;
    mStarted = false;
    mEverStopped = false;
    mSeriesId = 0;
    mPending.clear();
    mDropWarned = false;
    mLastError.clear();
    mStarting = false;
    ++mSeriesEpoch;
    mReceivers.clear();
    mDeliveredState = 0;
    mStateDelivered = false;
    mResetRunning = false;
    mResetDone = false;
    mFileState = 0;
    mFileWritten = false;
    mFileWarned = false;
}

QString LoggerDatabase::databaseFile() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mDb != nullptr ? mFile : QString();
}
