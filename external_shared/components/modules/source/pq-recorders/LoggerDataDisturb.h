#pragma once
// The common part of the disturbance recorders: a logger of the library
// (logger type 4, one record kind) with its record cache, and the
// DisturbBase interface through which the event recorders drive it from
// their own threads.
//
// What every recorder shares:
//   - the skip step: a run of records is written from the first one that is
//     later than the last-logged time (a run whose first record is already
//     logged is written from the record after the last logged one), and the
//     last-logged time becomes that of the run's last record; a record more
//     than a minute before the one it is compared with was stamped after
//     the clock was set back and is new;
//   - records that the library refuses (measured type not valid, cache full
//     while the database is closed, a write failing while records are
//     cached) cannot come back, since the readers hand each value once: they
//     are counted, and each run of refusals is reported once (WARN, with the
//     recorder's name and the count), its end with the run's total (INFO);
//   - the cache sized once at initialize(), written out at stop() together
//     with the closing of the logger's series;
//   - a reset drops the cache (under the cache lock) and forgets the
//     last-logged time before the library deletes the current data.
//
// Threads: the module thread of the recorder and the thread of the event
// recorder that calls it. The cache is guarded by its recursive lock, the
// last-logged time and the enabled flag are atomic (DisturbBase), the
// measured-type id is kept under the cache lock.

#include "DisturbInfo.h"
#include "EventTime.h"

#include <DataMeasType.h>
#include <LoggerTemplate.h>
#include <TrackObject.h>

#include <QByteArray>
#include <QMutexLocker>
#include <QString>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

namespace logger {

// (seconds, then nanoseconds), signed.
inline bool isLaterThan(timespec a, timespec b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

template <typename T>
timespec recordTimeOf(T const& r)
{
    std::int32_t words[2];
    std::memcpy(words, &r, sizeof(words));
    timespec t {};
    t.tv_sec = words[0];
    t.tv_nsec = words[1];
    return t;
}

// Whether a record of time t is one logged already, the last logged one
// being of time lastLogged: not later than it, unless it lies so far before
// it that the clock was set back in between (its stamps start again
// earlier; no reader hands a record twice that far apart).
inline bool isLoggedBefore(timespec t, timespec lastLogged)
{
    return !isLaterThan(t, lastLogged) && !isAfterClockSetBack(t, lastLogged);
}

// The number of records at the front of the run that are already logged:
// 0 when the first is not, else one past the last record of the run that
// is.
template <typename T>
int alreadyLoggedPrefix(T const* run, int count, timespec lastLogged)
{
    if (count <= 0 || !isLoggedBefore(recordTimeOf(run[0]), lastLogged)) {
        return 0;
    }
    int skip = 1;
    for (int i = count - 1; i > 0; --i) {
        if (isLoggedBefore(recordTimeOf(run[i]), lastLogged)) {
            skip = i + 1;
            break;
        }
    }
    return skip;
}

template <typename T>
class LoggerDataDisturb : public LoggerTemplate<T>, public DisturbBase
{
public:
    static constexpr int TimerTimeout = 10000;

    explicit LoggerDataDisturb(LoggerDataType dataType) : LoggerTemplate<T>(LoggerTypeRecorder, dataType) {}
    ~LoggerDataDisturb() override = default;

    // Named by the given name (UTF-8), valid when it is not empty, all
    // other fields zero.
    DataMeasType getDataMeasType(QString const& itemName) override
    {
        DataMeasType t;
        t.setName(itemName.toUtf8());
        t.setValid(!itemName.isEmpty());
        return t;
    }

    // Drops the cache, forgets the last-logged time, then the library
    // deletes the current data.
    bool deleteActualLogger(bool all) override
    {
        this->mCache.clearCache();
        setLastLoggedUtc(timespec {});
        return LoggerBase::deleteActualLogger(all);
    }

    // The recorder's name is its measured type.
    QString getConfiguratedMeasuredTypeId() override
    {
        const QString id = this->getLoggerName();
        QMutexLocker lock(&this->mCache.cacheMutex());
        mName = id;
        return id;
    }
    QString measuredTypeId() const
    {
        QMutexLocker lock(&this->mCache.cacheMutex());
        return mName;
    }

    int getDisturbCacheTimeout() override { return this->mCache.mCacheTimer.getTimeout(); }

    // Writes what is cached; true whatever the write gave.
    bool flushLogger() override
    {
        (void)this->flush();
        return true;
    }

    // The library's started flag; a recorder made while the loggers run is
    // started here (the library starts such a logger only when asked).
    // A started recorder answers from the library's flag; only one that is
    // not started tries the late start, which takes the database's lock.
    // That lock is held through every logger's writes, and the event
    // recorder asks each of its recorders at every step of an event: waiting
    // there behind a long write it fell seconds behind the sample rings.
    bool loggerStartedFlag() { return this->isStarted() || this->startLateLogger(); }

    // Records refused by the library since construction.
    std::uint64_t getRefusedCount() const { return mRefusedTotal; }
    // Records of a run dropped as repeats of the time before them.
    std::uint64_t getRepeatedCount() const { return mRepeatedTotal; }

protected:
    // The skip step, the write and the last-logged time for one run.
    void logRun(T const* run, int count, const TrackObject& track)
    {
        if (count <= 0) {
            return;
        }
        const int skip = alreadyLoggedPrefix(run, count, getLastLoggedUtc());
        // A record of the run with the time of the one before it is a repeat
        // (the RMS module sends a half period again when the frequency
        // drifts): it is written once, as its first. A record stamped after
        // the clock was set back is none: the run goes on in the new clock.
        int firstRepeat = -1;
        for (int i = skip + 1; i < count && firstRepeat < 0; ++i) {
            if (isLoggedBefore(recordTimeOf(run[i]), recordTimeOf(run[i - 1]))) {
                firstRepeat = i;
            }
        }
        std::vector<T> unique;
        if (firstRepeat >= 0) {
            unique.assign(run + skip, run + firstRepeat);
            for (int i = firstRepeat; i < count; ++i) {
                if (!isLoggedBefore(recordTimeOf(run[i]), recordTimeOf(unique.back()))) {
                    unique.push_back(run[i]);
                } else {
                    ++mRepeatedTotal;
                }
            }
        }
        const T* first = unique.empty() ? run + skip : unique.data();
        const int n = unique.empty() ? count - skip : static_cast<int>(unique.size());
        if (n > 0) {
            const unsigned droppedBefore = this->mCache.getDroppedCount();
            const bool ok = this->writeLoggerDatas(first, n);
            unsigned refused = this->mCache.getDroppedCount() - droppedBefore;
            if (!ok && refused == 0 && !this->mMeasType.isValid()) {
                refused = static_cast<unsigned>(n);
            }
            noteRefusals(refused, track);
        }
        setLastLoggedUtc(recordTimeOf(unique.empty() ? run[count - 1] : unique.back()));
    }

    // Sizes the cache (under the cache lock: what is cached is written
    // first) and sets the timer's time-out.
    void setUpCache(int capacity)
    {
        {
            QMutexLocker lock(&this->mCache.cacheMutex());
            this->mCache.setSize(capacity);
        }
        this->mCache.mCacheTimer.setTimeout(TimerTimeout);
    }

    // The stop of a recorder: the cache written, the timer closed, the
    // series closed.
    void writeOutAndClose()
    {
        {
            QMutexLocker lock(&this->mCache.cacheMutex());
            if (this->mCache.getOwner() != nullptr && this->mCache.mDatabase.isInitialized() &&
                this->mCache.getItemCount() > 0) {
                this->mCache.mCacheTimer.stopTimer();
                (void)this->mCache.writeDatas();
            }
        }
        this->mCache.mCacheTimer.closeTimer();
        if (this->mCache.mDatabase.isInitialized()) {
            timespec now {};
            clock_gettime(CLOCK_REALTIME, &now);
            (void)this->createNewFile(now, this->getLoggerDataType());
        }
    }

    void noteRefusals(unsigned refused, const TrackObject& track)
    {
        if (refused == 0) {
            if (mRefusalRun > 0) {
                TRACK_LOG_INFO(track.getLogger(), this->getLoggerName() << ": the logger library takes records again, "
                                                                        << mRefusalRun << " were lost");
                mRefusalRun = 0;
            }
            return;
        }
        mRefusedTotal += refused;
        if (mRefusalRun == 0) {
            TRACK_LOG_WARN(track.getLogger(), this->getLoggerName()
                                                  << ": the logger library refused " << refused
                                                  << " records; they are lost (reported once per run of refusals)");
        }
        mRefusalRun += refused;
    }

private:
    std::uint64_t mRefusalRun = 0;
    std::uint64_t mRefusedTotal = 0;
    std::uint64_t mRepeatedTotal = 0;
};

} // namespace logger
