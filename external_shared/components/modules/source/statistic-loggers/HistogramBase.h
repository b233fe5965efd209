#pragma once
// The logger core of the histogram loggers: the values of one quantity
// counted into N classes (pq::HistogramCalculator), one stored
// DataHistogram<N> record per day (from the next local midnight after the
// first value, in the zone as it is set now; a value flagged ClockChanged
// also starts one), rewritten in
// place at the end of every logging interval (the interval calculator's
// rule): the interval's histogram is merged into the day's cumulated one,
// the percentages weighted by the values expected in each.
//
// Values whose quality has any bit of 0xE7 (measurement error, bad sample
// quality) are not counted; they only move the calculator's current time,
// so they count as missing.
//
// A write that fails (a full card) is made good by the next one: the stored
// record is rewritten with the whole cumulated state at every interval, a
// day's record whose first write failed is appended then (never written over
// the day before), and the closed records whose last write failed get it
// first, oldest first. They wait in a bounded queue (MaxOwedRecords): a
// record closed while it is full is dropped (the newest go, so that what is
// written stays contiguous with what was stored before), counted
// (owedDroppedCount) and reported once per spell of failing writes (one
// ERROR); when the queue is empty again one INFO says how many were written
// and how many dropped. A closed record that was stored keeps its row: its
// owed rewrite is made only while its series is still the one the next
// record goes into, else it is dropped with a WARN (after a restart of the
// loggers, a new file or a changed item it would be a second row of that
// day in the new series); a closed record never stored is appended.
//
// Threads: the owner enters values in its own thread; the library calls
// flush, readDataToUpdate, deleteActualLogger and resetLogger from its
// own. All of them, and the owner's reset, hold mHistogramMutex (recursive:
// a reset calls deleteActualLogger), always before the cache's mutex.

#include "IntervalCalculator.h"

#include <HistogramCalculator.h>
#include <LocalZone.h>
#include <LoggerRecords.h>
#include <LoggerTemplate.h>
#include <QualityFlags.h>
#include <TrackObject.h>

#include <QDateTime>
#include <QRecursiveMutex>
#include <QString>

#include <array>
#include <cstdint>
#include <ctime>
#include <deque>

namespace logger {

inline const log4cxx::LoggerPtr& histogramTrack()
{
    static const TrackObject t("HistogramBase");
    return t.getLogger();
}

class HistogramDebugger
{
public:
    virtual ~HistogramDebugger() = default;
    // After every in-place update (true) and every new record (false).
    virtual void debugHistogram(bool updated) { (void)updated; }
};

template <int N>
class HistogramBase : public LoggerTemplate<DataHistogram<N>>, public HistogramDebugger
{
public:
    using Record = DataHistogram<N>;
    // The qualities whose values are not counted.
    static constexpr Quality NotCounted = 0xE7;
    static constexpr int IntervalTimeoutMs = 10000;
    // Closed records whose last write is owed, at most (16 days of the
    // frequency logger are 170 KB).
    static constexpr int MaxOwedRecords = 16;

    HistogramBase() : LoggerTemplate<Record>(LoggerTypeData, LoggerDataHistogram), mCalculator(mCounts.data(), N)
    {
        this->mLoggerSetting = 7;
        mIntervalCalculator.initTimer(this);
        mIntervalCalculator.setTimeout(IntervalTimeoutMs);
        mIntervalCalculator.setNextUtc(timespec {});
    }
    ~HistogramBase() override
    {
        // Out of the library first: its calls read the members below.
        this->unregisterLogger();
        mIntervalCalculator.stopTimer();
        mIntervalCalculator.closeTimer();
    }

    // One value (the owner's thread).
    void calculateInputValue(timespec time, Quality quality, float value)
    {
        QMutexLocker lock(&mHistogramMutex);
        mIntervalCalculator.setCurrentUtc(time);
        if (isZero(mNextRecordTime) || mMidnightZone != oxtime::localZoneGeneration()) {
            // The first value, or the zone was set anew: the next midnight
            // of the zone as it is now.
            mNextRecordTime = nextMidnight(time);
        }
        mIntervalCalculator.followZoneChange(time);
        const bool newRecord = !before(time, mNextRecordTime);
        if ((quality & NotCounted) != 0) {
            mCalculator.setCurrentTime(time);
        } else {
            const bool tick = (quality & QualityFlags::_10MinTick) != 0;
            mLastTick = tick;
            if ((quality & QualityFlags::ClockChanged) != 0) {
                logNewValue(value, time, tick, true);
            } else if (mIntervalCalculator.intervalExceeded(time)) {
                logNewValue(value, time, tick, newRecord);
                if (newRecord) {
                    mNextRecordTime = nextMidnight(time);
                }
            } else {
                mCalculator.add(value, time, tick, true);
            }
        }
        mIntervalCalculator.checkReset(time);
        mIntervalCalculator.setLastUtc(mIntervalCalculator.getCurrentUtc());
    }

    // Closes the running logging interval with this value; true when the
    // write or update succeeded.
    bool logNewValue(float value, timespec time, bool tick, bool newRecord)
    {
        QMutexLocker lock(&mHistogramMutex);
        if (isZero(time)) {
            return false;
        }
        if (mCumulated.timeStart.tv_sec == 0 && mCumulated.timeStart.tv_nsec == 0) {
            mCumulated.timeStart = Timespec32(time);
            if (mCumulated.timeEnd.tv_sec == 0 && mCumulated.timeEnd.tv_nsec == 0) {
                mCumulated.timeEnd = mCumulated.timeStart;
            }
        }
        if (!newRecord) {
            const bool result = updateCumulatedHistogram();
            debugHistogram(true);
            mCalculator.add(value, time, tick, true);
            mIntervalCalculator.calculateNextLogTime();
            return result;
        }
        if (!updateCumulatedHistogram()) {
            oweClosedRecord();
        }
        mIntervalCalculator.calculateNextLogTime();
        mCalculator.add(value, time, tick, true);
        mCumulated = intervalHistogram();
        mAppendPending = true;
        mCumulatedSeries = 0;
        const bool result = storeCumulated();
        this->debugHistogramTime(reinterpret_cast<const char*>(&mCumulated), static_cast<int>(sizeof(Record)));
        debugHistogram(false);
        mCalculator.clear();
        mIntervalCalculator.calculateNextLogTime();
        return result;
    }

    // Merges the calculator's histogram into the cumulated record and
    // rewrites the stored record with it.
    bool updateCumulatedHistogram()
    {
        QMutexLocker lock(&mHistogramMutex);
        const Record interval = intervalHistogram();
        mLastInterval = interval;
        mCumulated.lowerLimit = interval.lowerLimit;
        mCumulated.upperLimit = interval.upperLimit;
        merge(interval);
        const bool result = storeCumulated();
        this->debugHistogramTime(reinterpret_cast<const char*>(&mCumulated), static_cast<int>(sizeof(Record)));
        debugHistogram(true);
        mCalculator.clear();
        return result;
    }

    // The library, at the logger's first start: the last stored record is
    // merged when it began before the cumulated one.
    bool readDataToUpdate() override
    {
        QMutexLocker lock(&mHistogramMutex);
        Record stored;
        const bool result = static_cast<bool>(this->readLastData(reinterpret_cast<char*>(&stored), 1));
        if (!result || !before(stored.timeStart, mCumulated.timeStart)) {
            return result;
        }
        const bool degenerate = mCumulated.lowerLimit == mCumulated.upperLimit;
        merge(stored);
        if (degenerate) {
            mCumulated.lowerLimit = stored.lowerLimit;
            mCumulated.upperLimit = stored.upperLimit;
        }
        return result;
    }

    // The library: pending cache items, then the stored record takes the
    // running interval. A histogram that has not begun writes nothing.
    bool flush() override
    {
        QMutexLocker lock(&mHistogramMutex);
        if (this->mCache.getOwner() == nullptr) {
            return false;
        }
        {
            QMutexLocker cacheLock(&this->mCache.cacheMutex());
            if (!this->mCache.mDatabase.isInitialized()) {
                return false;
            }
            if (this->mCache.mItemCount > 0) {
                this->mCache.getCacheTimer().stopTimer();
                if (!this->mCache.writeDatas()) {
                    return false;
                }
            }
        }
        if (isZero(mCumulated.timeStart) && mCalculator.getCount() == 0) {
            return true;
        }
        updateCumulatedHistogram();
        return true;
    }

    bool deleteActualLogger(bool closeSeries) override
    {
        QMutexLocker lock(&mHistogramMutex);
        resetHistogramState();
        return LoggerBase::deleteActualLogger(closeSeries);
    }

    // Back to the constructed state: the next value computes a new record
    // boundary.
    void resetHistogramState()
    {
        QMutexLocker lock(&mHistogramMutex);
        mNextRecordTime = timespec {};
        mIntervalCalculator.setNextUtc(timespec {});
        mCalculator.clear();
        mCumulated = Record();
        mAppendPending = false;
        mCumulatedSeries = 0;
        // Gone with the logger's data, not counted.
        mOwed.clear();
        mSpellWritten = 0;
        mSpellDropped = 0;
        mFullReported = false;
    }

    // The cumulated record as one line (diagnostics).
    QString histogramToString() const
    {
        QMutexLocker lock(&mHistogramMutex);
        QString s;
        s += QStringLiteral(" utc:") + QString::number(mCumulated.timeStart.tv_sec) + QStringLiteral(" ...") +
             QString::number(mCumulated.timeEnd.tv_sec);
        s += QStringLiteral(" lo:") + QStringLiteral("%1").arg(double(mCumulated.lowerLimit), 4, 'g', 6);
        s += QStringLiteral(" hi:") + QStringLiteral("%1").arg(double(mCumulated.upperLimit), 4, 'g', 6);
        s += QStringLiteral("tot:") + QStringLiteral("%1").arg(mCumulated.total, 4);
        s += QStringLiteral("miss:") + QStringLiteral("%1").arg(mCumulated.missing, 4);
        for (int i = 0; i < N; ++i) {
            if (mCumulated.percent[i] != 0.0f) {
                s += QStringLiteral("[%1] %2, ").arg(i, 3).arg(double(mCumulated.percent[i]), 5, 'g', 6);
            }
        }
        return s;
    }

    // ---- state (tests, diagnostics) ----
    Record cumulatedRecord() const
    {
        QMutexLocker lock(&mHistogramMutex);
        return mCumulated;
    }
    Record lastIntervalRecord() const
    {
        QMutexLocker lock(&mHistogramMutex);
        return mLastInterval;
    }
    timespec nextRecordTime() const
    {
        QMutexLocker lock(&mHistogramMutex);
        return mNextRecordTime;
    }
    // The tick flag of the last value counted.
    bool lastTick() const
    {
        QMutexLocker lock(&mHistogramMutex);
        return mLastTick;
    }
    int pendingCount() const
    {
        QMutexLocker lock(&mHistogramMutex);
        return mCalculator.getCount();
    }
    // Closed records whose last write is owed.
    int owedCount() const
    {
        QMutexLocker lock(&mHistogramMutex);
        return static_cast<int>(mOwed.size());
    }
    // Closed records dropped because the queue of owed ones was full, since
    // construction.
    unsigned owedDroppedCount() const
    {
        QMutexLocker lock(&mHistogramMutex);
        return mOwedDropped;
    }

protected:
    static bool isZero(const timespec& t) { return t.tv_sec == 0 && t.tv_nsec == 0; }
    static bool isZero(const Timespec32& t) { return t.tv_sec == 0 && t.tv_nsec == 0; }
    template <typename A, typename B>
    static bool before(const A& a, const B& b)
    {
        return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
    }
    timespec nextMidnight(const timespec& t)
    {
        IntervalInfos day;
        day.frequency = ActionDay;
        const timespec next = IntervalCalculator::calculateNextLogTime(t, day);
        mMidnightZone = oxtime::localZoneGeneration();
        return next;
    }

    // The stored record takes the cumulated one: what earlier failed writes
    // still owe first (the closed records, oldest first, then this record's
    // append), else the rewrite in place.
    bool storeCumulated()
    {
        if (!writeOwedRecords()) {
            return false;
        }
        const char* record = reinterpret_cast<const char*>(&mCumulated);
        const LoggerWriteResultPtr result =
            mAppendPending ? this->writeDatas(record, 1, true, true) : this->updateDatas(record, 1);
        if (!result) {
            return false;
        }
        mAppendPending = false;
        mCumulatedSeries = result->seriesId;
        return true;
    }

    // The closed record (mCumulated) whose last write failed joins the owed
    // ones, or is dropped when they are MaxOwedRecords already. While any
    // is owed the running record is not stored (its append waits behind
    // them), so only the oldest can be owed a rewrite rather than an append.
    void oweClosedRecord()
    {
        if (static_cast<int>(mOwed.size()) >= MaxOwedRecords) {
            ++mOwedDropped;
            ++mSpellDropped;
            if (!mFullReported) {
                mFullReported = true;
                TRACK_LOG_ERROR(histogramTrack(),
                                this->getLoggerName()
                                    << ": writes fail and " << mOwed.size()
                                    << " closed records wait in memory; the records closed after them are dropped "
                                       "until a write succeeds again (the first: from "
                                    << timeText(mCumulated.timeStart) << ")");
            }
            return;
        }
        mOwed.push_back(OwedRecord {mCumulated, mCumulatedSeries});
    }

    // Writes the owed records, oldest first; stops at the first write that
    // fails and keeps it. True when none is left.
    bool writeOwedRecords()
    {
        while (!mOwed.empty()) {
            const OwedRecord& owed = mOwed.front();
            const char* record = reinterpret_cast<const char*>(&owed.record);
            LoggerWriteResultPtr result;
            if (owed.series == 0) {
                result = this->writeDatas(record, 1, true, true);
            } else if (this->openSeriesId() == owed.series) {
                result = this->updateDatas(record, 1);
            } else {
                TRACK_LOG_WARN(histogramTrack(), this->getLoggerName()
                                                     << ": the last rewrite of the record from "
                                                     << timeText(owed.record.timeStart)
                                                     << " is dropped: the series it is stored in has ended; the "
                                                        "record keeps the state of its last stored write");
                ++mSpellDropped;
                mOwed.pop_front();
                continue;
            }
            if (!result) {
                return false;
            }
            ++mSpellWritten;
            mOwed.pop_front();
        }
        if (mSpellWritten > 0 || mSpellDropped > 0) {
            TRACK_LOG_INFO(histogramTrack(), this->getLoggerName() << ": " << mSpellWritten
                                                                   << " closed records kept in memory written, "
                                                                   << mSpellDropped << " dropped");
            mSpellWritten = 0;
            mSpellDropped = 0;
        }
        mFullReported = false;
        return true;
    }

    static QString timeText(const Timespec32& t)
    {
        return QDateTime::fromSecsSinceEpoch(t.tv_sec, Qt::UTC).toString(Qt::ISODate);
    }

    // The calculator's histogram as a record.
    Record intervalHistogram() const
    {
        Record r;
        r.timeEnd = Timespec32(mCalculator.getEndTime());
        r.timeStart = Timespec32(mCalculator.getStartTime());
        r.reserved = 0;
        r.lowerLimit = static_cast<float>(mCalculator.getLowerLimit());
        r.upperLimit = static_cast<float>(mCalculator.getUpperLimit());
        r.total = mCalculator.getCount();
        r.maxDataElements = mCalculator.calculateMaxDataElements();
        r.missing = r.maxDataElements - r.total;
        mCalculator.calculatePercent(r.percent);
        return r;
    }

    // The weighted merge of another record into the cumulated one; the
    // limits and timeStart stay.
    void merge(const Record& other)
    {
        const std::int64_t wc = mCumulated.maxDataElements;
        const std::int64_t wi = other.maxDataElements;
        if (wc + wi > 0) {
            for (int i = 0; i < N; ++i) {
                mCumulated.percent[i] = static_cast<float>(
                    (static_cast<double>(other.percent[i]) * wi + static_cast<double>(mCumulated.percent[i]) * wc) /
                    static_cast<double>(wc + wi));
            }
        }
        if (before(mCumulated.timeEnd, other.timeEnd)) {
            mCumulated.timeEnd = other.timeEnd;
        }
        mCumulated.total += other.total;
        mCumulated.missing += other.missing;
        mCumulated.maxDataElements += other.maxDataElements;
    }

    QString mId;
    std::array<int, N> mCounts {};
    pq::HistogramCalculator mCalculator;
    IntervalCalculator mIntervalCalculator;
    Record mCumulated;
    // The running record began when a value closed the one before and is
    // not stored yet: its first write appends.
    bool mAppendPending = false;
    // The series the running record is stored in; 0 while it is not.
    std::int64_t mCumulatedSeries = 0;
    // A closed record's last state and the series it is stored in (0: never
    // stored, appended).
    struct OwedRecord
    {
        Record record;
        std::int64_t series;
    };
    // Closed records whose last write failed, oldest first.
    std::deque<OwedRecord> mOwed;
    unsigned mOwedDropped = 0;
    // Of the present spell of failing writes: owed records written, and
    // dropped (the queue full, or their series ended).
    unsigned mSpellWritten = 0;
    unsigned mSpellDropped = 0;
    // The queue's first drop of the spell is reported.
    bool mFullReported = false;
    timespec mNextRecordTime {};
    // The local zone's generation when mNextRecordTime was computed.
    std::uint64_t mMidnightZone = 0;
    Record mLastInterval;
    bool mLastTick = false;
    mutable QRecursiveMutex mHistogramMutex;
};

} // namespace logger
