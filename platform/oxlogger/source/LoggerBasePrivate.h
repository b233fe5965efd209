#pragma once
// The library's state of one logger. Every field is guarded by the logger
// database's mutex, except the atomics.

#include "LoggerTypes.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>

struct LoggerBasePrivate
{
    LoggerType type = LoggerTypeNone;
    std::atomic<int> dataType {LoggerDataNone};
    int recordSize = 0;
    std::atomic<int> subType {0};
    std::atomic<bool> mobile {false};
    std::atomic<bool> enabled {true};
    std::atomic<bool> initialized {false};
    // Run (start of all loggers) in which the library last started it; 0 none.
    std::uint64_t startedRun = 0;

    // The row in loggers and the key it was found by.
    std::int64_t loggerRowId = 0;
    std::uint64_t rowEpoch = 0; // the database's epoch the row and series belong to
    QString rowName;
    int rowDataType = -1;
    int rowSubType = -1;

    // The open series (0: the next record opens one) and its records so far
    // (pruned ones included: the byte positions never go back).
    std::int64_t seriesId = 0;
    std::int64_t seriesRecords = 0;
    // The records of the open series still stored (pruned and deleted ones
    // gone), kept in step with every write and delete so that the size limit
    // needs no count of the series; taken anew when the database's records
    // epoch moved (every logged record deleted).
    std::int64_t seriesStored = 0;
    std::uint64_t storedEpoch = 0;
    QString seriesItem;
    QString nextSeriesReason = QStringLiteral("start");
    // The item handed to checkIdStringChanged, not yet acknowledged.
    QString pendingItem;
    bool pendingItemSet = false;

    timespec lastUtc {};  // time of the last record written
    timespec orderUtc {}; // reference of checkUtcOrder
    // The present run of records refused as out of time order.
    quint64 outOfOrder = 0;
    std::int32_t nextUniqueId = 1;

    float header1 = 0.0f;
    float header2 = 0.0f;
    bool headerSet = false;

    bool writeErrorReported = false;
    // The last write failed for lack of space on the card (SQLITE_FULL), or
    // because the card failed (an I/O error, a damaged or read-only file).
    std::atomic<bool> failedForSpace {false};
    std::atomic<bool> failedForCard {false};

    // A logbook (LoggerEventAlarm): its records are entries of the named
    // logbook (table logbook_entries), not rows of records. Empty for the
    // other loggers.
    QString logbook;
    std::atomic<bool> isLogbook {false};
    // The text of entry i of a block being written (set with isLogbook, at
    // construction; called under the cache's mutex, which guards the texts).
    std::function<QString(int)> entryText;
    std::int64_t logbookRowId = 0;
    std::uint64_t logbookEpoch = 0; // the database's epoch the row id belongs to
    // Entries the logbook holds (for its size limit), taken anew when the
    // records epoch moved; -1: not counted yet.
    std::int64_t logbookStored = -1;
    std::uint64_t logbookStoredEpoch = 0;
    // Guarded by the registry mutex of the logger database.
    bool registered = false;
};
