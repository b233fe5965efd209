#pragma once
// Handle on the process's logger database. The database itself exists once
// per process; any number of handles may be made, from any thread, and a
// fresh handle sees the same state (opened, writer mode, last error). Every
// operation is thread-safe.
//
// Start-up of the measurement program:
//   DatabaseInterface db;
//   db.setWriterMode(true);
//   db.initializeSDCard();                  // the SD-card object exists
//   if (db.isSdcardMounted())
//       db.initialize(pathOfDatabaseXml);    // opens/creates the database
//   ...                                      // the loggers register
//   db.initializeCompleted();                // starts them when asked to
//
// The database file lies on the SD card (LoggerSDCard::storagePath()); its
// name, schema version and logbooks come from the database description
// (deploy/database.xml); docs/logger-database.md describes the tables.

#include "LoggerSDCard.h"
#include "LoggerState.h"

#include <QString>

class DatabaseInterface
{
public:
    DatabaseInterface() = default;
    ~DatabaseInterface() = default;
    DatabaseInterface(const DatabaseInterface&) = delete;
    DatabaseInterface& operator=(const DatabaseInterface&) = delete;

    // Writer mode opens the database for writing and creates it when it is
    // missing; otherwise initialize() opens an existing database read-only
    // and every write is refused. Off at process start.
    void setWriterMode(bool writer);
    bool isWriterMode() const;

    // Sets up the SD-card object. True when it is ready (whether or not a
    // card is mounted). Repeated calls keep the one object.
    bool initializeSDCard();
    // The process's SD-card object; null before initializeSDCard().
    LoggerSDCard* getLoggerSDCard() const;
    // Whether the storage directory is there and writable.
    bool isSdcardMounted() const;

    // Reads the database description at descriptionPath and opens the
    // database file it names on the SD card (in WAL mode), creating the
    // tables when they are missing. False with a last error when the
    // description is missing or malformed, the card is not mounted, or the
    // file cannot be opened or is of a newer schema version. On success the
    // SD-card object emits signalDatabaseInitialized(). Calling it again
    // while open with the same description does nothing and answers true.
    bool initialize(const QString& descriptionPath);
    bool isInitialized() const;
    // Closes the database (the SD-card object emits signalDatabaseClosed()
    // when it was open). Loggers that run are stopped first.
    void close();

    // The loggers have registered; when setShouldStartLoggers(true) was
    // given before, the loggers are started now.
    void initializeCompleted();
    bool isInitializeCompleted() const;

    // Starts (true) or stops (false) all loggers. A start opens a new
    // measurement series, a stop closes the running one. A start answers
    // false with a last error when the database is not open (or read-only);
    // starting while started and stopping while stopped answer true and
    // change nothing.
    bool startStopLoggers(bool start);
    bool areLoggersStarted() const;
    // Whether the loggers are to be started once initialisation completes
    // (or at once, when it has completed and the database is open).
    void setShouldStartLoggers(bool shouldStart);
    bool shouldStartLoggers() const;
    // Deletes every logged record, logbook entry and series (the operator
    // events stay). False with a last error when the database is not open.
    bool deleteAllLoggers();

    // The logger state word (LoggerState.h).
    LoggerState getLoggerState() const;

    // Text of the last failure of any database operation of the process
    // (empty when none failed yet).
    QString getLastError() const;

    // Path of the open database file (empty when closed).
    QString getDatabaseFile() const;
};
