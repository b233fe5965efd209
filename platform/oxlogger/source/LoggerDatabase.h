#pragma once
// The one logger database of the process, behind every DatabaseInterface,
// LoggerOperatorInterface and LoggerApiInterface. One mutex serialises every
// use of the SQLite connection and of the state; signals of the SD-card
// object are emitted after the mutex is released.

#include "DataOperator.h"
#include "DatabaseDescription.h"
#include "LoggerSDCard.h"
#include "LoggerState.h"

#include <QString>

#include <atomic>
#include <deque>
#include <mutex>

struct sqlite3;
struct sqlite3_stmt;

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
    void registerLogger();
    void unregisterLogger();
    int numberOfLoggers() const;

    QString lastError() const;
    void setLastError(const QString& error);
    QString databaseFile() const;

    // Back to the state of a new process (the database closed without
    // signals, every flag and held event dropped); the SD-card object stays.
    // For tests that run several cases in one process.
    void resetState();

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

    mutable std::mutex mMutex;
    bool mWriter = false;
    LoggerSDCard* mSdCard = nullptr;
    sqlite3* mDb = nullptr;
    sqlite3_stmt* mInsertOperator = nullptr;
    QString mDescriptionPath;
    QString mFile;
    bool mInitFailed = false;
    bool mCompleted = false;
    bool mShouldStart = false;
    bool mStarted = false;
    bool mEverStopped = false;
    long long mSeriesId = 0;
    std::deque<PendingEvent> mPending;
    bool mDropWarned = false;
    std::atomic<int> mLoggers {0};
    QString mLastError;
};
