#pragma once
// The event cache of the event recorder: the recorder follows up to 25
// events at once and finishes them in whatever order their recordings end,
// but their records reach the PQ event logger in the order of their start
// times. A finished record is written at once when no running event that
// concerns it started no later and no held-back record starts earlier;
// otherwise it is held back and written, oldest first, once it is free.
//
// The owner calls, all from its own thread:
//   logEvent(record)        for every finished record (the logger started);
//   checkUnloggedEvents()   whenever one of its events completes, written or
//                           not, so that records an event held back do not
//                           wait for the next record;
//   flush()                 at its stop, before the logger's stop: writes
//                           every held-back record in start order.
//
// A write that gives no result keeps its record in the cache (in its place,
// so the order stays) and is tried again at the next check, at most
// MaxWriteAttempts times in all; then the record is dropped with an ERROR so
// that it does not hold back every younger record for ever. A write that
// failed for lack of space on the card or because the card fails costs no
// attempt (the record is not at fault): the records wait, in start order,
// until the card takes records again. The cache holds at most
// MaxCachedRecords records; a record beyond that is dropped (one ERROR when
// the drops begin, one INFO with their count once it has room), and the
// next record the cache takes is flagged ModuleInterval_Incomplete: events
// before it are missing. At the stop's flush, the records a full or
// failing card cannot take are dropped with one ERROR naming how many.
// Records dropped because the logger is not started are logged at WARN.
// Every kind of drop is counted.

#include "DataPqEvent.h"
#include "TriggerTypes.h"

#include <LoggerTemplate.h>

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class EventPersistanceInterface;

namespace logger {

class SinglePqEvent;

// One held-back record with the result of its last write.
struct ContainerDataPqEvent
{
    DataPqEvent event;
    LoggerWriteResultPtr result;     // null until written
    std::int32_t recordOffset = 0;    // the result's position minus the block size
    bool resultValid = true;          // after a write: whether the library gave a result
    int writeAttempts = 0;            // failed writes so far
};

// Start order: seconds, then nanoseconds.
bool less_than_utc(const ContainerDataPqEvent& a, const ContainerDataPqEvent& b);

// The text of an enum value for "EnumTriggerType", "EnumPqEventSource" and
// "EnumDisplayFormatTyp"; empty for a value without one and for any other
// enum name.
QByteArray getEnumValueText(const QString& enumName, int value);

class EventCache
{
public:
    static constexpr int MaxWriteAttempts = 3;
    static constexpr int MaxCachedRecords = 256;

    explicit EventCache(std::vector<SinglePqEvent>& events);
    virtual ~EventCache();
    EventCache(const EventCache&) = delete;
    EventCache& operator=(const EventCache&) = delete;

    void setLogger(LoggerTemplate<DataPqEvent>* logger) { mLogger = logger; }
    void setEnableSystemEvents(bool enable) { mEnableSystemEvents = enable; }
    void setEventPersistance(EventPersistanceInterface* persistance) { mEventPersistance = persistance; }

    int getCacheSize() const { return static_cast<int>(mCache.size()); }
    // The slot (SinglePqEvent::mEventIndex) had a trigger record now. A
    // running event whose slot has had none for MaxSilentNs of the monotonic
    // clock blocks no record: its trigger went silent without an end, and
    // what it holds back is held for a bounded time only. (The owner checks
    // the held records on a timer too, so that the bound holds when no
    // record comes at all; signal time would not tell, nor would a clock
    // step.) A slot never noted is not silent.
    void noteRecord(unsigned slot);
    static constexpr long long MaxSilentNs = 10000000000LL;
    // The monotonic clock in nanoseconds (steady_clock unless a test sets one).
    void setClock(std::function<std::int64_t()> clock) { mClock = std::move(clock); }
    // Held-back record i in start order; i below getCacheSize().
    ContainerDataPqEvent* getPqEvent(unsigned int i);

    // Whether the record may be written now.
    bool canLogEvent(DataPqEvent const& record) const;
    // Whether a running event blocks the record; type := the kind of the
    // last blocking event in the order of the events (0 when none).
    bool hasBlockingevents(DataPqEvent const& record, EnumTriggerType& type) const;

    // The entry for a finished record.
    void logEvent(DataPqEvent const& record);
    // Writes one record through the logger.
    virtual ContainerDataPqEvent writeLoggerItem(DataPqEvent const& record);
    // Writes the records as one block, in one transaction: either all of
    // them are written (each container with its own position) or none is
    // (every container without a result).
    virtual std::vector<ContainerDataPqEvent> writeLoggerItems(std::vector<DataPqEvent> const& records);
    // Writes the held-back records that are free, oldest first.
    void checkUnloggedEvents();
    // Writes every held-back record in start order, whatever still runs;
    // a record whose write fails is tried up to its remaining attempts, then
    // dropped with an ERROR; once the card is full or failing, the records
    // left are dropped with one ERROR. The cache is empty afterwards.
    void flush();

    ContainerDataPqEvent createContainer(DataPqEvent const& record) const;
    // Inserts a copy in start order.
    void addEvent(ContainerDataPqEvent const& container);
    // False when i is not a position of the cache.
    bool removeEvent(int i);
    // One audit entry for a written record.
    void logSystemEvent(DataPqEvent const& record);

    void writeNonVolatileEvent(timespec time, int number, float v1, float v2, float v3);
    void updateNonVolatileEvent(timespec time, int number, float v1, float v2, float v3);
    void resetNonVolatile();

    // Records dropped because the logger was not started.
    std::uint64_t getNotStartedDropCount() const { return mNotStartedDrops; }
    // Records dropped after MaxWriteAttempts failed writes.
    std::uint64_t getWriteFailureDropCount() const { return mWriteFailureDrops; }
    // Records dropped because the cache was full.
    std::uint64_t getOverflowDropCount() const { return mOverflowDrops; }
    // Records dropped at the stop because the card was full or failing.
    std::uint64_t getStopDropCount() const { return mStopDrops; }

    std::vector<SinglePqEvent>& mEvents;
    LoggerTemplate<DataPqEvent>* mLogger = nullptr;
    std::vector<ContainerDataPqEvent> mCache;
    bool mEnableSystemEvents = false;
    EventPersistanceInterface* mEventPersistance = nullptr;

private:
    // Whether the logger is there and started; a logger made while the
    // loggers run is started here, before its first record.
    bool loggerStarted();
    bool isBlockedByRunningEvent(DataPqEvent const& record, EnumTriggerType* type) const;
    // Writes the held record at i. True when it is gone from the cache
    // (written, or dropped after its last attempt); a failure for lack of
    // space or a failing card costs no attempt.
    bool writeHeldRecord(std::size_t i);
    // The logger's last write failed for lack of space on the card or
    // because the card fails.
    bool failedForStorage() const;
    // Writes the held records at the positions (ascending) as one block and
    // removes them; false, with the cache unchanged, when the block failed.
    bool writeHeldBlock(std::vector<std::size_t> const& positions);
    // The held records that may be written now, as the record-by-record
    // check would find them: a record is free when no running event blocks
    // it and no record still held after the check starts before it.
    std::vector<std::size_t> freeHeldRecords() const;
    // The record as it goes to the logger: a start equal to the logger's
    // time (its last record's) moves one nanosecond later.
    static DataPqEvent recordToWrite(DataPqEvent const& record, timespec loggerTime);
    void holdBack(ContainerDataPqEvent const& container);
    // Ends a run of drops of a full cache once it has room (logged).
    void noteRoom();
    // A write failed because the card is full or failing: the first of a
    // spell is logged at WARN, the others at DEBUG.
    void noteStorageFailure(DataPqEvent const& record);
    // A write succeeded: ends a spell of storage failures (logged, with
    // the count).
    void noteWritten();

    bool isSilent(const SinglePqEvent& event) const;
    std::int64_t now() const;

    std::function<std::int64_t()> mClock;
    // The monotonic time of each slot's last record (0: none yet).
    std::vector<std::int64_t> mLastRecordNs;
    std::uint64_t mNotStartedDrops = 0;
    std::uint64_t mWriteFailureDrops = 0;
    std::uint64_t mOverflowDrops = 0;
    std::uint64_t mStopDrops = 0;
    // Records were dropped for the bound since the cache last took one.
    bool mLostBeforeNext = false;
    // Writes failed for a full or failing card since the last one that
    // succeeded.
    std::uint64_t mStorageFailures = 0;
    // Records dropped since the cache was last found full (one ERROR when
    // it fills, one INFO with this count once it has room again).
    std::uint64_t mOverflowRun = 0;
};

} // namespace logger
