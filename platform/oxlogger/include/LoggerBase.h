#pragma once
// Base of every logger: one kind of fixed-size record (LoggerType,
// LoggerDataType, record size) written into the logger database.
//
// Life of a logger:
//   - constructed with the module; it registers with the library;
//   - the library starts it with the loggers (DatabaseInterface::
//     startStopLoggers(true)); a logger made while the loggers run is
//     started by its first write or by startLateLogger(), never by a
//     question such as isStarted(). The first start does the logger's start-up
//     work while isInitialized() is still false: the unique id is read
//     through mNonVolatileInterface, the time of its last stored record is
//     taken as the order reference, initializeLogger() and
//     readDataToUpdate() are called; then isInitialized() turns true.
//     Every start opens a new series for the logger and sets mStarted;
//   - the module writes records (writeDatas; usually through LoggerCache<T>);
//   - a stop calls flush() and closes the series; mStarted is cleared.
//
// Series: the records of one logger between a start and a stop, a
// createNewFile, or a change of the measured item. Each series holds at most
// mMaxFileSize bytes of records (0: no limit); a write beyond it prunes the
// oldest records of that series.
//
// The library calls the virtual slots without holding any of its locks, from
// the thread that starts or stops the loggers or from the timer service.
// writeDatas and the other operations may be called from any thread.

#include "DataMeasType.h"
#include "LoggerTypes.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>

class NonVolatileInterface;
struct LoggerBasePrivate;

// The answer of a write, update or read: null when it failed (reason in
// LoggerApiInterface::getLastError()).
struct LoggerWriteResult
{
    bool success = true;
    // Byte position in the logger's series just behind the last record of
    // the block: (records of the series before the block + count) * size. A
    // record's own position is position - getDataBlockSize().
    std::int64_t position = 0;
    // Row id (records.id) of the first record of the block.
    std::int64_t firstRecordId = 0;
    int count = 0;
    // The logger's series (logger_series.id).
    std::int64_t seriesId = 0;
    // Unique id of the first record (numbered writes), else 0.
    std::int32_t firstUniqueId = 0;
};
using LoggerWriteResultPtr = std::shared_ptr<LoggerWriteResult>;

class LoggerBase
{
public:
    LoggerBase(LoggerType type, LoggerDataType dataType, int recordSize);
    virtual ~LoggerBase();
    LoggerBase(const LoggerBase&) = delete;
    LoggerBase& operator=(const LoggerBase&) = delete;

    // ---- virtual slots (called by the library) ----

    // Closes the logger's series at t; the next record opens a new one of
    // the given record kind. False while the database is not open.
    virtual bool createNewFile(timespec t, LoggerDataType dataType);
    // The logger's name (table loggers). Default: "logger".
    virtual QString getLoggerName();
    // The logging interval in seconds. Default 0.
    virtual double getInterval();
    // The description of the measured item. Default: named by the item,
    // valid, interval 0.
    virtual DataMeasType getDataMeasType(QString const& itemName);
    // Writes what the logger holds back. Default: nothing, true.
    virtual bool flush();
    // The logger's timer (LoggerBaseTimer) expired. Default: nothing.
    virtual void timerElapsed();
    // A reset of the logger's data. Default: nothing.
    virtual void resetLogger();
    // Deletes the records of the logger's current series; with
    // closeSeries the series is closed as well and the next record opens a
    // new one. False while the database is not open.
    virtual bool deleteActualLogger(bool closeSeries);
    // The logger's timer time-out in milliseconds. Default 0.
    virtual int getTimeout() const;
    // A time tick. Default: nothing.
    virtual void timerTick(timespec t);
    // The measured item the logger logs (stored with its series). Default:
    // empty.
    virtual QString getConfiguratedMeasuredTypeId();
    // Start-up work of the logger at its first start. Default: true.
    virtual bool initializeLogger();
    // Bytes of one record. Default: the record size of the constructor.
    virtual int getDataBlockSize() const;
    // At the first start, after initializeLogger: merge the last stored
    // record. Default: nothing, true.
    virtual bool readDataToUpdate();

    // ---- records ----

    // Writes count records of getDataBlockSize() bytes from block in one
    // transaction: all of them or none. append false rewrites the last
    // count stored records instead (as updateDatas); numbered gives each
    // record the next unique id. Fails while the database is not open, the
    // logger is not started, or count is not positive.
    LoggerWriteResultPtr writeDatas(char const* block, int count, bool append, bool numbered);
    // Whether the last write of this logger (writeDatas, updateDatas) failed
    // for lack of space on the card (SQLite's SQLITE_FULL); false after a
    // write that committed or failed for another reason.
    bool lastWriteFailedForSpace() const;
    // Whether it failed because the card failed (an I/O error of its writes
    // or syncs, a damaged, unreadable or read-only file); false likewise.
    bool lastWriteFailedForCard() const;
    // Rewrites the last count stored records of the logger's current series
    // (appends when the series holds fewer).
    LoggerWriteResultPtr updateDatas(char const* block, int count);
    // Reads the logger's last count stored records (oldest first) into
    // buffer (count * getDataBlockSize() bytes). Fails when there are fewer.
    LoggerWriteResultPtr readLastData(char* buffer, int count = 1);
    // The series the logger's next record goes into (logger_series.id, as
    // LoggerWriteResult::seriesId): the open one, or 0 when that record
    // opens a new one (after a start or a stop of the loggers, a new file, a
    // delete that closed the series, a changed measured item, name or record
    // kind, or while the database is not open). Only asks.
    std::int64_t openSeriesId();

    // False when t is before the time of the last record written or
    // accepted here (the record is out of order and must not be written);
    // an accepted time becomes the reference for the next check.
    bool checkUtcOrder(timespec t);
    // Time of the last record written (0 before the first).
    timespec getCurrentUtc() const;

    // The next numbered record gets id (and it is written through the
    // non-volatile interface).
    void setFirstUniqueId(int id);
    // The id the next numbered record gets.
    int getNextUniqueId() const;

    // ---- measured item ----

    // The current description of the measured item
    // (getDataMeasType(getConfiguratedMeasuredTypeId())).
    DataMeasType getNewMeasType();
    // A new measured-item name, before the logger keeps it: when it differs
    // from the item of the logger's series, mMeasStringChanged is set.
    void checkIdStringChanged(QString const& itemName);
    // Acknowledges the changed item: its records go into a new series from
    // now on. False (nothing changes) while the database is not open.
    bool changeMeasuredString();

    // ---- state ----

    // The library has started this logger at least once.
    bool isInitialized() const;
    // The library has started this logger and not stopped it since. Only
    // asks: a logger made while the loggers run answers false until it is
    // started (startLateLogger, or its first write).
    bool isStarted() const;
    // Starts this logger when the loggers run and it was made after their
    // start (so the library has not started it in this run), with its
    // start-up work as above; nothing otherwise. A user that asks
    // isStarted() before the logger's first write calls this first.
    // Answers isStarted().
    bool startLateLogger();
    // Starts this logger now when the loggers run (as startLateLogger);
    // answers isStarted().
    bool startLogger();
    // Writes what the logger holds (flush), closes its series and clears
    // mStarted; while the loggers run, its next write or startLogger starts
    // it again. False while the database is not open.
    bool stopLogger();
    // Closes the logger's series (its file); the next record opens a new
    // one. False while the database is not open.
    bool closeFile();
    // Lets the logger write again after closeFile: true while the database
    // is open (the next record opens the new series).
    bool reOpenFile();
    // Whether the logger can reach its storage now: the database open for
    // writing.
    bool updateAccess();
    // The measured item the logger logs (getConfiguratedMeasuredTypeId()).
    QString getMeasuredTypeId();
    void setMobile(bool mobile);
    bool isMobile() const;
    void setEnabled(bool enabled);
    bool isEnabled() const;
    void setSubType(int subType);
    int getSubType() const;
    LoggerType getLoggerType() const;
    LoggerDataType getLoggerDataType() const;
    int getRecordSize() const;

    bool setHeaderParameters(float first, float second);
    bool readHeaderParameters(float& first, float& second) const;

    // A debug line of this logger into the library's trace.
    void debugMessage(QString const& text) const;
    // A debug line with the two times that begin a histogram record (its
    // end and start: words 0 and 1, 2 and 3) of size bytes; written while
    // LoggerDebug::isLogEnabled(). False for a record too short to hold them.
    bool debugHistogramTime(char const* record, int size) const;

    // ---- members the loggers use ----
    std::atomic<bool> mStarted {false};
    DataMeasType mMeasType;
    bool mMeasStringChanged = false;
    bool mMeasStringCheck = false;
    // Bytes per series (0: no limit).
    std::atomic<int> mMaxFileSize {0};
    timespec mLastLogTime {};
    bool mHeaderChanged = false;
    int mLoggerSetting = 0;
    // Owned by the logger, not by the library; null when none.
    NonVolatileInterface* mNonVolatileInterface = nullptr;

protected:
    // Takes the logger out of the library, waiting for a call of the
    // library into it to return; repeated calls are harmless. The
    // template's destructor calls it; a derived logger whose slots use its
    // own members calls it first in its own destructor.
    void unregisterLogger();

private:
    friend class LoggerDatabase;
    friend class LoggerEventAlarm;
    friend class LoggerHeldRecords;
    std::unique_ptr<LoggerBasePrivate> d;
};
