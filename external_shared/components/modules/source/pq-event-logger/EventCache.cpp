/*
 * Writes PQ event records to the logger in start order and holds back those whose turn has not
 * come. logEvent writes a record at once if no running event or earlier held record stands in its
 * way; otherwise, and for current events in any case, it joins the sorted cache, from which
 * checkUnloggedEvents writes it later, in a block where possible. After a failed write the record
 * waits in the cache: a full or failing card costs it no attempt, other failures use up a limited
 * number. The event list is shared by reference and only read here; flush empties the cache at the
 * stop.
 */
#include "EventCache.h"

#include "EventPersistanceInterface.h"
#include "SinglePqEvent.h"

#include <LoggerDebug.h>
#include <QualityFlags.h>
#include <TrackObject.h>
#include <seclog.h>

#include <log4cxx/logger.h>

#include <algorithm>
#include <chrono>

namespace logger {

namespace {

const log4cxx::LoggerPtr& cacheLogger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("logger.EventCache");
    return l;
}

// Strictly earlier: seconds decide first, nanoseconds only when the seconds are equal. Two equal
// starts answer false both ways round, so neither record holds the other back.
bool startsBefore(const Timespec32& a, const Timespec32& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Unlike startsBefore, equal times answer true here: a running event that began at the very start
// of a record already blocks it.
bool startsNoLater(const timespec& a, const Timespec32& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

// The nanoseconds are padded to nine digits so that they read as a decimal fraction: 12 s and 5000
// ns give 12.000005000, not 12.5000.
QString describe(DataPqEvent const& record)
{
    return QStringLiteral("type %1 (%2), start %3.%4, current module %5")
        .arg(record.triggerType)
        .arg(QString::fromLatin1(getEnumValueText(QStringLiteral("EnumTriggerType"), record.triggerType)))
        .arg(record.utcStart.tv_sec)
        .arg(record.utcStart.tv_nsec, 9, 10, QLatin1Char('0'))
        .arg(record.currentModule);
}

// Indexed directly by the trigger type's number, so the order is fixed and the empty text has to
// stay to keep the later entries in place.
const char* const cTriggerTypeTexts[] = {
    "None",
    "Voltage swell",
    "Voltage dip",
    "Voltage interruption",
    "Rapid voltage change",
    "Current swell",
    "",
    "Signal Voltage",
    "Positive Current Change",
    "Negative Current Change",
    "Snap Shot",
    "True Voltage dip",
    "False Voltage dip",
    "Unknown Voltage dip",
    "Transient",
    "Frequency",
    "Digital Input ON",
    "Digital Input OFF",
    "Imbalance",
    "Short Term Flicker",
    "Long Term Flicker",
    "Total Harmonic Distortion",
    "Voltage Anomaly",
    "Current Event",
};

// Entry i names bit i of a source value, not the value i: 16 is bit 4 and gives "U12".
const char* const cSourceNames[] = {"U1",   "U2",   "U3",   "U4",   "U12",  "U23",  "U31",   "I1",
                                    "I2",   "I3",   "I4",   "F",    "DIN1", "DIN2", "DIN3",  "DIN4",
                                    "DIN5", "DIN6", "DIN7", "DIN8", "DIN9", "DIN10", "DIN11", "DIN12"};

const char* const cDisplayFormatTexts[] = {"",     "maxULN", "maxULL", "maxI", "maxUpeak", "maxIpeak", "maxP",  "fix0",
                                           "fix1", "fix2",   "fix3",   "fix4", "harm",     "auto",     "meter", "opCount"};

} // namespace

// A strict order, as std::upper_bound in addEvent needs it; with "no later" instead, records of
// equal start would lose their order of arrival.
bool less_than_utc(const ContainerDataPqEvent& a, const ContainerDataPqEvent& b)
{
    return startsBefore(a.event.utcStart, b.event.utcStart);
}

// An unknown enum name or a value outside its table gives an empty text, never a read beyond the
// table.
QByteArray getEnumValueText(const QString& enumName, int value)
{
    if (enumName == QLatin1String("EnumTriggerType")) {
        const int n = static_cast<int>(sizeof cTriggerTypeTexts / sizeof cTriggerTypeTexts[0]);
        return value >= 0 && value < n ? QByteArray(cTriggerTypeTexts[value]) : QByteArray();
    }
    if (enumName == QLatin1String("EnumPqEventSource")) {
        if (value == 0) {
            return QByteArray("None");
        }
        const std::uint32_t bits = static_cast<std::uint32_t>(value);
        const int n = static_cast<int>(sizeof cSourceNames / sizeof cSourceNames[0]);
        for (int i = 0; i < n; ++i) {
            // Only a value with exactly one bit set matches. 4 gives "Source U3", while 3, two
            // sources at once, matches no entry and ends in the empty text below.
            if (bits == (1u << i)) {
                return QByteArray("Source ") + cSourceNames[i];
            }
        }
        return QByteArray();
    }
    if (enumName == QLatin1String("EnumDisplayFormatTyp")) {
        const int n = static_cast<int>(sizeof cDisplayFormatTexts / sizeof cDisplayFormatTexts[0]);
        return value > 0 && value < n ? QByteArray(cDisplayFormatTexts[value]) : QByteArray();
    }
    return QByteArray();
}

EventCache::EventCache(std::vector<SinglePqEvent>& events) : mEvents(events) {}

EventCache::~EventCache()
{
    if (!mCache.empty()) {
        TRACK_LOG_WARN(cacheLogger(), "~EventCache: " << mCache.size()
                                                      << " held-back PQ event records are not written");
    }
}

// The pointer refers into the vector and is good only until a record is next added to or removed
// from the cache.
ContainerDataPqEvent* EventCache::getPqEvent(unsigned int i)
{
    return i < mCache.size() ? &mCache[i] : nullptr;
}

// Tells whether a running event that started no later than the record may still have to be logged
// before it. The loop does not stop at the first hit, so type, where given, ends up as the last
// blocking event in list order; it is left untouched when nothing blocks.
bool EventCache::isBlockedByRunningEvent(DataPqEvent const& record, EnumTriggerType* type) const
{
    const EnumTriggerType r = record.triggerType;
    // A running rapid voltage change does not concern a swell, a dip (of
    // any classification) or an interruption. A running snapshot concerns
    // no record: its recordings take minutes (18,000 half periods), and
    // every event of them would wait for it, and beyond the cache's bound
    // be lost.
    const bool voltageEventRecord =
        r == TriggerType::Swell || r == TriggerType::Interruption || TriggerType::isDipType(r);
    bool blocked = false;
    for (const SinglePqEvent& ev : mEvents) {
        const EnumTriggerType t = ev.getTriggerType();
        // An event of the record's own type is passed over, except for current events: those are
        // considered even then, because another module's current event has to block while the
        // record's own must not.
        const bool considered = t == TriggerType::CurrentEvent ||
                                (t != r && t != TriggerType::None && t != TriggerType::SnapShot &&
                                 !(voltageEventRecord && t == TriggerType::RapidVoltageChange));
        if (!considered || !ev.isLogging() || isSilent(ev)) {
            continue;
        }
        // Makes a difference only for current events, since other types equal to the record's were
        // sorted out above.
        const bool sameEvent = ev.mCurrentModule == record.currentModule && t == r;
        if (sameEvent) {
            continue;
        }
        if (startsNoLater(ev.getStartTime(), record.utcStart)) {
            blocked = true;
            if (type != nullptr) {
                *type = t;
            }
        }
    }
    return blocked;
}

std::int64_t EventCache::now() const
{
    if (mClock) {
        return mClock();
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Notes the time of a slot's latest record. isSilent looks it up by the event's mEventIndex, so
// slot has to be that same index; the list grows on demand, with 0 for the slots in between.
void EventCache::noteRecord(unsigned slot)
{
    if (slot >= mLastRecordNs.size()) {
        mLastRecordNs.resize(slot + 1, 0);
    }
    // (0 means "never"; a clock that reads 0 counts from 1.)
    mLastRecordNs[slot] = std::max<std::int64_t>(now(), 1);
}

// A running event whose last noted record is more than MaxSilentNs old no longer blocks others, so
// one that stopped reporting cannot hold the cache for good. An event without any noted record is
// not silent and goes on blocking.
bool EventCache::isSilent(const SinglePqEvent& event) const
{
    if (event.mEventIndex >= mLastRecordNs.size() || mLastRecordNs[event.mEventIndex] == 0) {
        return false;
    }
    return now() - mLastRecordNs[event.mEventIndex] > MaxSilentNs;
}

// Besides running events, a held record that starts earlier stands in the way, which keeps the
// written order. The check also serves records already in the cache: a record does not start
// before itself, so it never blocks itself.
bool EventCache::canLogEvent(DataPqEvent const& record) const
{
    if (isBlockedByRunningEvent(record, nullptr)) {
        return false;
    }
    for (const ContainerDataPqEvent& held : mCache) {
        if (startsBefore(held.event.utcStart, record.utcStart)) {
            return false;
        }
    }
    return true;
}

bool EventCache::hasBlockingevents(DataPqEvent const& record, EnumTriggerType& type) const
{
    type = TriggerType::None;
    return isBlockedByRunningEvent(record, &type);
}

// More than a query: each call asks the logger to start if it can. True also guarantees that
// mLogger is not null, which the callers rely on.
bool EventCache::loggerStarted()
{
    return mLogger != nullptr && mLogger->startLateLogger();
}

void EventCache::logEvent(DataPqEvent const& record)
{
    // Decided before anything is written or added, so the debug message and the branch below speak
    // of the same state of the cache.
    const bool can = canLogEvent(record);
    const int n = getCacheSize();

    if (!loggerStarted()) {
        ++mNotStartedDrops;
        if (mLogger != nullptr) {
            mLogger->debugMessage(QStringLiteral("PQ Event Logger not started"));
        }
        TRACK_LOG_WARN(cacheLogger(), "PQ Event Logger not started: record dropped ("
                                          << describe(record) << "), " << mNotStartedDrops
                                          << " dropped so far");
        return;
    }

    mLogger->debugMessage((can ? QStringLiteral("Log PQ Event:") : QStringLiteral("Add PQ Event:")) +
                          QStringLiteral("[%1] Timer(%2) ").arg(n).arg(mLogger->getTimerState()) +
                          LoggerDebug::getDataPqEventString(record));

    // The first record taken after records were dropped for the cache's
    // bound says that events before it are missing.
    DataPqEvent taken = record;
    // Only the copy is marked, and the flag is added to the quality bits already set. The mark is
    // cleared once a record carrying it is written or held; if that one is dropped too, the next
    // one gets it.
    if (mLostBeforeNext) {
        taken.setQuality(taken.getQuality() | QualityFlags::ModuleInterval_Incomplete);
    }

    // Current events take the way through the cache even when they could be written now; the check
    // right after holdBack then writes them if they are free.
    if (record.triggerType != TriggerType::CurrentEvent && can) {
        ContainerDataPqEvent written = writeLoggerItem(taken);
        if (!written.resultValid) {
            // Kept in its place for the next check; no second attempt now.
            // A full or failing card is not the record's fault: that costs
            // no attempt.
            if (failedForStorage()) {
                noteStorageFailure(record);
            } else {
                // The write just made counts as the first attempt, so the retries from the cache
                // go on from 1.
                written.writeAttempts = 1;
                TRACK_LOG_WARN(cacheLogger(), "logEvent: writing the PQ event record failed, kept for a retry ("
                                                  << describe(record) << ")");
            }
            holdBack(written);
            return;
        }
        noteWritten();
        mLostBeforeNext = false;
        // With this record written, held ones may be free as well, for instance because a running
        // event has ended since the last check.
        checkUnloggedEvents();
        if (mEnableSystemEvents) {
            logSystemEvent(record);
        }
        return;
    }
    holdBack(createContainer(taken));
    checkUnloggedEvents();
}

void EventCache::holdBack(ContainerDataPqEvent const& container)
{
    // At the bound the newcomer is dropped and the held records stay. Just the first drop of a run
    // is logged here; noteRoom reports the count of the whole run when space returns.
    if (getCacheSize() >= MaxCachedRecords) {
        ++mOverflowDrops;
        mLostBeforeNext = true;
        if (mOverflowRun++ == 0) {
            TRACK_LOG_ERROR(cacheLogger(), "Event cache full (" << MaxCachedRecords << " records"
                                                                << (failedForStorage() ? ", waiting for the logger card"
                                                                                       : "")
                                                                << "): record dropped (" << describe(container.event)
                                                                << "); the records that find it full are dropped and "
                                                                   "counted until it has room, "
                                                                << mOverflowDrops << " dropped so far");
        }
        return;
    }
    // Before addEvent, because the new record may take the last free place and noteRoom would then
    // still see a full cache.
    noteRoom();
    addEvent(container);
    mLostBeforeNext = false;
}

// One warning per outage: the first failure is logged as such, later ones go to the debug level
// until noteWritten resets the count.
void EventCache::noteStorageFailure(DataPqEvent const& record)
{
    if (mStorageFailures++ == 0) {
        TRACK_LOG_WARN(cacheLogger(), (mLogger->lastWriteFailedForCard() ? "Writes to the logger card fail"
                                                                           : "The logger card is full")
                                          << ": PQ event records wait for it in the event cache, in start order "
                                             "(the first: "
                                          << describe(record) << ")");
    } else {
        TRACK_LOG_DEBUG(cacheLogger(), "The logger card takes no records: the PQ event record is kept ("
                                           << describe(record) << ")");
    }
}

void EventCache::noteWritten()
{
    if (mStorageFailures == 0) {
        return;
    }
    TRACK_LOG_INFO(cacheLogger(), "The logger card takes PQ event records again (" << mStorageFailures
                                                                                   << " writes failed meanwhile, "
                                                                                   << getCacheSize()
                                                                                   << " records in the event cache)");
    mStorageFailures = 0;
}

void EventCache::noteRoom()
{
    // Says nothing unless records were dropped and a place is free again, so callers may call it
    // after any change of the cache.
    if (mOverflowRun == 0 || getCacheSize() >= MaxCachedRecords) {
        return;
    }
    TRACK_LOG_INFO(cacheLogger(), "Event cache has room again: " << mOverflowRun
                                                                 << " records were dropped while it was full");
    mOverflowRun = 0;
}

// Moves a start that equals the logger's current time one nanosecond on, so the record does not
// carry the very time the logger already stands at. Other starts pass unchanged.
DataPqEvent EventCache::recordToWrite(DataPqEvent const& record, timespec loggerTime)
{
    DataPqEvent out = record;
    if (loggerTime.tv_sec == out.utcStart.tv_sec && loggerTime.tv_nsec == out.utcStart.tv_nsec) {
        Timespec32& start = out.utcStart;
        // The last nanosecond of a second carries over: 7 s and 999999999 ns become 8 s and 0 ns.
        if (start.tv_nsec >= 999999999) {
            start.tv_nsec = 0;
            ++start.tv_sec;
        } else {
            ++start.tv_nsec;
        }
    }
    return out;
}

// A block of one. front() is valid because writeLoggerItems answers one container per record, even
// when there is no logger.
ContainerDataPqEvent EventCache::writeLoggerItem(DataPqEvent const& record)
{
    std::vector<ContainerDataPqEvent> written = writeLoggerItems(std::vector<DataPqEvent> {record});
    return written.front();
}

// Writes the records as one block with a single call to the logger, so they share one result: all
// containers come back valid or none does. The events in them carry the start as it was written,
// which may be a nanosecond later than the one passed in.
std::vector<ContainerDataPqEvent> EventCache::writeLoggerItems(std::vector<DataPqEvent> const& records)
{
    std::vector<ContainerDataPqEvent> containers;
    containers.reserve(records.size());
    for (DataPqEvent const& record : records) {
        containers.push_back(createContainer(record));
    }
    if (mLogger == nullptr || records.empty()) {
        for (ContainerDataPqEvent& c : containers) {
            c.resultValid = false;
        }
        return containers;
    }
    // Inside a block, the logger's time a record meets is the start of the
    // record before it, as when they are written one by one.
    timespec loggerTime = mLogger->getCurrentUtc();
    std::vector<unsigned char> bytes(records.size() * DataPqEvent::Size);
    for (std::size_t j = 0; j < containers.size(); ++j) {
        containers[j].event = recordToWrite(containers[j].event, loggerTime);
        // Two records starting at 500 ns of the same second: the first sets the time to 500, the
        // second meets it and goes out with 501.
        loggerTime = containers[j].event.utcStart;
        containers[j].event.toBytes(bytes.data() + j * DataPqEvent::Size);
    }
    const LoggerWriteResultPtr result = mLogger->writeDatas(reinterpret_cast<const char*>(bytes.data()),
                                                            static_cast<int>(containers.size()), true, true);
    const std::int32_t blockSize = static_cast<std::int32_t>(mLogger->getDataBlockSize());
    const std::int32_t n = static_cast<std::int32_t>(containers.size());
    for (std::int32_t j = 0; j < n; ++j) {
        ContainerDataPqEvent& c = containers[static_cast<std::size_t>(j)];
        c.result = result;
        c.resultValid = result != nullptr;
        if (c.resultValid) {
            // The result's position lies after the block's last record.
            c.recordOffset = static_cast<std::int32_t>(result->position) - (n - j) * blockSize;
        }
    }
    return containers;
}

// Speaks of the logger's most recent write, so it has to be asked before another write is made.
bool EventCache::failedForStorage() const
{
    return mLogger != nullptr && (mLogger->lastWriteFailedForSpace() || mLogger->lastWriteFailedForCard());
}

// True means the record has left the cache, written or given up, and position i now holds the next
// one; false means it is still there. Callers step through the cache by this answer.
bool EventCache::writeHeldRecord(std::size_t i)
{
    const ContainerDataPqEvent written = writeLoggerItem(mCache[i].event);
    if (written.resultValid) {
        noteWritten();
        const DataPqEvent record = mCache[i].event;
        if (mEnableSystemEvents) {
            logSystemEvent(record);
        }
        removeEvent(static_cast<int>(i));
        return true;
    }
    ContainerDataPqEvent& held = mCache[i];
    held.resultValid = false;
    if (failedForStorage()) {
        // Kept, with its attempts, until the card takes records again (at
        // the stop, the caller gives up on it and what follows it).
        noteStorageFailure(held.event);
        return false;
    }
    // Reached only when the card is not to blame. The count includes a first failure in logEvent,
    // so such a record gets one retry fewer from here.
    ++held.writeAttempts;
    if (held.writeAttempts >= MaxWriteAttempts) {
        ++mWriteFailureDrops;
        TRACK_LOG_ERROR(cacheLogger(), "Writing the PQ event record failed " << held.writeAttempts
                                                                             << " times, record dropped ("
                                                                             << describe(held.event) << ")");
        removeEvent(static_cast<int>(i));
        return true;
    }
    TRACK_LOG_WARN(cacheLogger(), "Writing the PQ event record failed (attempt "
                                      << held.writeAttempts << " of " << MaxWriteAttempts << "), kept ("
                                      << describe(held.event) << ")");
    return false;
}

// Answers the positions, in ascending order, of the records that could be written now, judged as
// if the free ones before them were already gone. With starts 10, 20, 20 and 30 and only the first
// 20 blocked by a running event, the answer is 0 and 2: equal starts do not hold each other back,
// 30 has to wait.
std::vector<std::size_t> EventCache::freeHeldRecords() const
{
    std::vector<std::size_t> free;
    // The cache is in start order: the first record that stays is the
    // earliest one that can hold a later record back.
    const ContainerDataPqEvent* firstStaying = nullptr;
    for (std::size_t i = 0; i < mCache.size(); ++i) {
        const DataPqEvent& record = mCache[i].event;
        const bool heldBack = firstStaying != nullptr && startsBefore(firstStaying->event.utcStart, record.utcStart);
        if (!heldBack && !isBlockedByRunningEvent(record, nullptr)) {
            free.push_back(i);
        } else if (firstStaying == nullptr) {
            firstStaying = &mCache[i];
        }
    }
    return free;
}

// All or nothing: on a failure the cache and the attempts stay as they were, so the caller can try
// the records singly. The positions must be ascending.
bool EventCache::writeHeldBlock(std::vector<std::size_t> const& positions)
{
    std::vector<DataPqEvent> records;
    records.reserve(positions.size());
    for (std::size_t i : positions) {
        records.push_back(mCache[i].event);
    }
    const std::vector<ContainerDataPqEvent> written = writeLoggerItems(records);
    for (ContainerDataPqEvent const& c : written) {
        if (!c.resultValid) {
            return false;
        }
    }
    noteWritten();
    // From the back, so that a removal does not shift positions still to come: taking out 0 first
    // would turn 2 into 1.
    for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
        removeEvent(static_cast<int>(*it));
    }
    if (mEnableSystemEvents) {
        // Works on the copies, as the records are already gone from the cache.
        for (DataPqEvent const& record : records) {
            logSystemEvent(record);
        }
    }
    return true;
}

void EventCache::checkUnloggedEvents()
{
    // Held-back records stay while the logger is not started: a write
    // could not succeed and would only use up their attempts.
    if (!loggerStarted()) {
        return;
    }
    // Several free records go in one transaction. When that block fails,
    // record by record below: one record that cannot be written must not
    // hold back the others, and each record's attempts count as before.
    const std::vector<std::size_t> free = freeHeldRecords();
    // A single free record skips the block and goes straight to the loop below, where a failure is
    // counted against it.
    if (free.empty() || (free.size() > 1 && writeHeldBlock(free))) {
        noteRoom();
        return;
    }
    const std::size_t n = mCache.size();
    std::size_t i = 0;
    // k limits the pass to one look at each record held at the start, while i is the position. Of
    // three records, if the first is written, i stays 0; if the second then fails, i becomes 1,
    // where the third now lies.
    for (std::size_t k = 0; k < n && i < mCache.size(); ++k) {
        if (canLogEvent(mCache[i].event) && writeHeldRecord(i)) {
            continue; // the next record moved to position i
        }
        ++i;
    }
    noteRoom();
}

// Writes what is held without asking whether running events or earlier records block it, since no
// later check will come. Afterwards the cache is empty in every case.
void EventCache::flush()
{
    if (mCache.empty()) {
        return;
    }
    if (!loggerStarted()) {
        mNotStartedDrops += mCache.size();
        TRACK_LOG_WARN(cacheLogger(), "flush: PQ Event Logger not started, " << mCache.size()
                                                                             << " held-back records dropped");
        mCache.clear();
        return;
    }
    // The block keeps the cache's start order; a single record gains nothing from it and goes to
    // the loop below.
    if (mCache.size() > 1) {
        std::vector<std::size_t> all(mCache.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
            all[i] = i;
        }
        if (writeHeldBlock(all)) {
            return;
        }
    }
    // The stop is the last chance. A record that fails for its own sake
    // uses up its attempts; once the card is full or failing, neither it
    // nor any record behind it can be written now: they are dropped,
    // counted, in one line.
    while (!mCache.empty()) {
        // Repeats on the front record until it leaves the cache. This ends because each failure
        // either raises its attempts towards MaxWriteAttempts or is put down to the card, which
        // clears the whole cache.
        while (!writeHeldRecord(0)) {
            if (failedForStorage()) {
                const std::size_t left = mCache.size();
                mStopDrops += left;
                TRACK_LOG_ERROR(cacheLogger(), left << " PQ event records held while "
                                                    << (mLogger->lastWriteFailedForCard()
                                                            ? "writes to the logger card fail"
                                                            : "the logger card is full")
                                                    << " are not written at the stop (the first: "
                                                    << describe(mCache.front().event) << ")");
                mCache.clear();
                break;
            }
        }
    }
    noteRoom();
}

ContainerDataPqEvent EventCache::createContainer(DataPqEvent const& record) const
{
    ContainerDataPqEvent container;
    container.event = record;
    return container;
}

void EventCache::addEvent(ContainerDataPqEvent const& container)
{
    // Behind every record that starts no later: the cache stays in start order.
    const auto at = std::upper_bound(mCache.begin(), mCache.end(), container, less_than_utc);
    mCache.insert(at, container);
}

// Later records move down by one, so positions noted before the call are off by one behind i.
bool EventCache::removeEvent(int i)
{
    if (i < 0 || i >= getCacheSize()) {
        return false;
    }
    mCache.erase(mCache.begin() + i);
    return true;
}

// Passes the record's type as text to the system log; type 2 reads "PQ Event: Voltage dip". The
// lengths leave out the terminating zero, hence sizeof less one.
void EventCache::logSystemEvent(DataPqEvent const& record)
{
    static const char host[] = "localhost";
    static const char user[] = "user";
    const QByteArray text =
        QByteArray("PQ Event: ") + getEnumValueText(QStringLiteral("EnumTriggerType"), record.triggerType);
    seclog(5, host, sizeof host - 1, user, sizeof user - 1, text.constData(), static_cast<std::size_t>(text.size()));
}

// Without a persistence object this does nothing, and the same goes for the update and the reset
// below.
void EventCache::writeNonVolatileEvent(timespec time, int number, float v1, float v2, float v3)
{
    if (mEventPersistance != nullptr) {
        mEventPersistance->write(time, number, v1, v2, v3);
    }
}

void EventCache::updateNonVolatileEvent(timespec time, int number, float v1, float v2, float v3)
{
    if (mEventPersistance != nullptr) {
        mEventPersistance->update(time, number, v1, v2, v3);
    }
}

void EventCache::resetNonVolatile()
{
    if (mEventPersistance != nullptr) {
        mEventPersistance->reset();
    }
}

} // namespace logger
