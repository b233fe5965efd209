#pragma once
// The one logger database of the process, behind every DatabaseInterface,
// LoggerOperatorInterface and LoggerApiInterface. One mutex serialises every
// use of the SQLite connection and of the state; signals of the SD-card
// object are emitted after the mutex is released.

#include "DataOperator.h"
#include "LoggerBase.h"
#include "DatabaseDescription.h"
#include "LoggerSDCard.h"
#include "LoggerState.h"
#include "SqliteStatement.h"

#include <QPointer>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class QObject;

class LoggerDatabase
{
public:
    static LoggerDatabase& instance();

    void setWriterMode(bool writer);
    bool isWriterMode() const;

    LoggerSDCard* sdCard(bool create);

    bool initialize(const QString& descriptionPath);
    bool isOpen() const;
    void close();

    void initializeCompleted();
    bool isInitializeCompleted() const;
    bool startStopLoggers(bool start);
    bool areLoggersStarted() const;
    void setShouldStartLoggers(bool shouldStart);
    bool shouldStartLoggers() const;
    bool deleteAllLoggers();
    LoggerState loggerState() const;

    // Writes the event now, or holds it while the database is closed (or a
    // write failed). True when it was stored.
    bool logOperatorEvent(const DataOperator& record, const QString& address);
    // Writes what is held, when the database is open.
    void flushOperatorEvents();
    int pendingOperatorEvents() const;

    // Loggers of this process (registered by the logger bases).
    void registerLogger(LoggerBase* logger);
    void unregisterLogger(LoggerBase* logger);
    int numberOfLoggers() const;

    // The loggers' records (LoggerBase). name and item are the logger's
    // virtual answers, taken by the caller without any lock held.
    LoggerWriteResultPtr writeRecords(LoggerBase& logger, const QString& name, const QString& item, const char* block,
                                      int count, bool append, bool numbered);
    LoggerWriteResultPtr readLastRecords(LoggerBase& logger, const QString& name, char* buffer, int count);
    // The series the logger's next record goes into, 0 when it opens one
    // (LoggerBase::openSeriesId); name and item as for writeRecords.
    std::int64_t openSeries(const LoggerBase& logger, const QString& name, const QString& item) const;
    // Ends the logger's series at end (close), after deleting its records
    // (deleteRecords); the next record opens a series of newDataType.
    bool closeLoggerSeries(LoggerBase& logger, timespec end, const QString& reason, bool deleteRecords, bool close,
                           int newDataType);
    // Where a record time t stands against the logger's last one: in order
    // (it becomes the last); before a last time that lies ahead of the
    // clock, so the clock was set back (t becomes the last: the caller
    // writes what it cached and the series ends, see clockSetBack); or out
    // of order (refused, counted, logged when a run of them starts and,
    // with the count, when it ends).
    enum class UtcOrder
    {
        InOrder,
        ClockSetBack,
        OutOfOrder,
    };
    UtcOrder checkUtcOrder(LoggerBase& logger, timespec t);
    // After ClockSetBack and the flush of the logger's cache: the open
    // series ends, the next record starts one with the reason
    // "clock changed"; one WARN with the times.
    void clockSetBack(LoggerBase& logger, timespec t);
    timespec currentUtc(const LoggerBase& logger) const;
    void setNextUniqueId(LoggerBase& logger, int id);
    int nextUniqueId(const LoggerBase& logger) const;
    bool checkIdStringChanged(LoggerBase& logger, const QString& item);
    bool changeMeasuredString(LoggerBase& logger);
    void setHeader(LoggerBase& logger, float first, float second);
    bool readHeader(const LoggerBase& logger, float& first, float& second) const;
    // A logger made while the loggers run is started at its first use.
    void startLateLogger(LoggerBase* logger);
    // Flushes the logger and ends its part in the run (series closed,
    // mStarted cleared). False while the database is not open.
    bool stopLogger(LoggerBase* logger);

    // ---- logbooks (LoggerEventAlarm) ----
    // The logger becomes the logbook of that name: its records are written
    // as entries of the logbook. While the database is open the logger is
    // initialised at once (it has no start-up work).
    void nameLogbook(LoggerBase& logger, const QString& logbook);
    // Writes count entries (DataEvent images) of the logger's logbook in
    // one transaction, entry i with text(i); the logbook's size limit
    // (mMaxFileSize) prunes its oldest entries.
    LoggerWriteResultPtr writeLogbookEntries(LoggerBase& logger, const char* block, int count,
                                             const std::function<QString(int)>& text);
    // Deletes every entry of the logger's logbook.
    bool deleteLogbookEntries(LoggerBase& logger);

    // Receivers of the logger state word: their slot
    // loggerStateChanged(LoggerState) is invoked queued, in their thread,
    // whenever the word changes.
    bool addStateReceiver(QObject* receiver);
    bool removeStateReceiver(QObject* receiver);
    // Delivers the word (and rewrites the state file) when it changed: for
    // changes that come from outside the library's own operations (the test
    // faults).
    void stateMayHaveChanged();

    QString lastError() const;
    void setLastError(const QString& error);
    QString databaseFile() const;

    // Back to the state of a new process (the database closed without
    // signals, every flag and held event dropped); the SD-card object stays.
    // For tests that run several cases in one process.
    void resetState();
    // For tests: the open file may grow by at most extraPages pages of
    // SQLite (a write beyond fails with SQLITE_FULL, as on a full card);
    // a negative count lifts the limit. False while no database is open.
    bool limitGrowth(int extraPages);

private:
    LoggerDatabase() = default;
    ~LoggerDatabase();
    LoggerDatabase(const LoggerDatabase&) = delete;
    LoggerDatabase& operator=(const LoggerDatabase&) = delete;

    struct PendingEvent
    {
        DataOperator record;
        QString address;
    };

    // All below with mMutex held.
    bool fail(const QString& error);
    bool openLocked(const DatabaseDescription& description, const QString& file);
    bool readVersionLocked(int& version, int& tables);
    bool checkVersionLocked(int version, int tables);
    bool createOrCheckSchemaLocked(const DatabaseDescription& description);
    bool execLocked(const char* sql);
    bool sqliteFailed(const QString& what);
    void closeLocked();
    bool startLocked();
    bool stopLocked();
    bool writeOperatorEventLocked(const PendingEvent& event);
    void flushPendingLocked();
    void holdLocked(const PendingEvent& event);
    bool ensureLoggerSchemaLocked();
    bool startLocked(bool& began);
    // The delete of deleteAllLoggers, in one transaction.
    bool deleteAllLocked();
    // The library's start and stop of every registered logger; called
    // without mMutex, they call the loggers' virtual slots.
    void startAllLoggers();
    void stopAllLoggers();
    void startOneLogger(LoggerBase* logger, std::uint64_t run);
    void stopOneLogger(LoggerBase* logger);
    // Stops the logger when the library started it in run and that run has
    // ended (a start that overlapped a stop).
    void stopLoggerOfEndedRun(LoggerBase* logger, std::uint64_t run);
    void stopLoggersOfEndedRun(std::uint64_t run);
    // report: a failure is logged here (else only kept as the last error,
    // for a caller that reports it itself).
    bool resolveLoggerLocked(LoggerBasePrivate& d, const QString& name, std::int64_t& rowId, bool report = true);
    // The logger's row of loggers is the one a write under name goes to (no
    // lookup, the open series goes on): same epoch, name and record kind.
    bool rowCurrentLocked(const LoggerBasePrivate& d, const QString& name) const;
    bool closeSeriesLocked(LoggerBasePrivate& d, timespec end);
    // The records stored in the series (count(*)); -1 when the query failed.
    std::int64_t countSeriesLocked(std::int64_t seriesId);
    // noSpace: the write failed for lack of space on the card (SQLITE_FULL);
    // cardFailed: because the card failed (StorageFault::Failing).
    LoggerWriteResultPtr writeFailedLocked(LoggerBasePrivate& d, const QString& error, bool noSpace = false,
                                           bool cardFailed = false);
    // Delivers the state word when it changed since the last delivery, and
    // writes the state file when its word changed.
    void notifyStateLocked();
    LoggerState loggerStateLocked() const;
    // The word as decimal text in the state file below the root: a
    // temporary file renamed over the file, so that a reader never sees a
    // part of it.
    void writeStateFileLocked(LoggerState state);
    // The open series of the logger takes its header parameters.
    bool storeHeaderLocked(const LoggerBasePrivate& d);
    // The row of the logger's logbook in logbooks; false when the database
    // description does not name it.
    bool resolveLogbookLocked(LoggerBasePrivate& d);
    // What the card had to do with the last SQLite error: it is full
    // (SQLITE_FULL), or it fails (an I/O error, a damaged, unreadable or
    // read-only file: EIO from the card's writes or syncs), or nothing.
    enum class StorageFault
    {
        None,
        Full,
        Failing,
    };
    StorageFault storageFault() const;
    bool writeFailedForSpace() const;
    // A write's outcome as to the card: a fault is reported when it begins
    // (ERROR, with its cause) and when a write commits again (INFO, with the
    // number of writes that failed meanwhile), and shown in the state word
    // (database code 2) while it lasts.
    void noteStorageLocked(StorageFault fault, const QString& cause = QString());
    // A write that failed before it began (its logger's row, its
    // transaction): the card's fault noted, the failure reported.
    LoggerWriteResultPtr storageWriteFailedLocked(LoggerBasePrivate& d, const QString& error);

    mutable std::mutex mMutex;
    bool mWriter = false;
    LoggerSDCard* mSdCard = nullptr;
    sqlite3* mDb = nullptr;
    SqliteStatement mInsertOperator;
    QString mDescriptionPath;
    QString mFile;
    bool mInitFailed = false;
    // The last write failed for lack of space on the card (SQLite's
    // SQLITE_FULL) or because the card failed; cleared by the next write
    // that commits. The writes that failed since the fault began.
    StorageFault mStorageFault = StorageFault::None;
    long long mFailedWrites = 0;
    bool mCompleted = false;
    bool mShouldStart = false;
    bool mStarted = false;
    bool mEverStopped = false;
    long long mSeriesId = 0;
    std::deque<PendingEvent> mPending;
    bool mDropWarned = false;
    QString mLastError;
    bool mStarting = false;
    std::uint64_t mRun = 0;
    // Incremented when every series is deleted: loggers open new ones.
    std::uint64_t mSeriesEpoch = 0;
    // Incremented when every logged record is deleted (the running series
    // stay): loggers count what their series still holds.
    std::uint64_t mRecordsEpoch = 0;
    std::vector<QPointer<QObject>> mReceivers;
    LoggerState mDeliveredState = 0;
    bool mStateDelivered = false;
    // deleteAllLoggers runs / has run since the last start (reset code).
    bool mResetRunning = false;
    bool mResetDone = false;
    LoggerState mFileState = 0;
    bool mFileWritten = false;
    bool mFileWarned = false;

    // The registered loggers. The library calls their slots without this
    // lock (a slot may make, destroy or ask about loggers, from its own or
    // another thread); instead each call is noted in mCalls, and
    // unregistering a logger waits until the calls into it from other
    // threads have returned, so that no logger is destroyed under a call.
    mutable std::mutex mRegistryMutex;
    std::condition_variable mCallsEnded;
    std::vector<LoggerBase*> mRegistry;
    std::vector<std::pair<const LoggerBase*, std::thread::id>> mCalls;

    // Calls fn on every logger registered at the call (and still registered
    // when its turn comes), without the registry lock held.
    template <typename Fn>
    void forEachLogger(Fn fn);
};
