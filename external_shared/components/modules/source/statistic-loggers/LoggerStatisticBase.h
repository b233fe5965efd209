#pragma once
// The logger core of the statistic loggers: over one logging interval (the
// grid of multiples of its length from 1970-01-01 UTC) the values of one
// input counted inside and outside limits, the missing ones (by the
// expected input interval) and the OR of their qualities, in one running
// DataStatisticBase<long> record; at each boundary the record is written
// (cache of capacity 0) and a new one begins. The modules keep six words of
// the running record in the FRAM (NonVolatileStatisticWords), so that a
// statistic survives a restart.
//
// Used from the module's thread only; the library's calls (getDataMeasType,
// getInterval) read the measured item under mIdMutex.

#include <DataMeasType.h>
#include <LoggerTemplate.h>
#include <NonVolatileRecords.h>
#include <OxData.h>
#include <StatisticAggregator.h>
#include <TimeUtils.h>

#include <QMutex>
#include <QString>

#include <ctime>

namespace logger {

class LoggerStatisticBase : public LoggerTemplate<DataStatisticBase<long>>
{
public:
    using Record = DataStatisticBase<long>;

    LoggerStatisticBase();
    ~LoggerStatisticBase() override;

    DataMeasType getDataMeasType(QString const& id) override;
    // The interval in seconds of the item's description.
    double getInputInterval(QString const& id);
    // upper, lower = the floats at key + ".upperLimit", key + ".lowerLimit"
    // (0 for a key the store does not hold).
    void getLimitConfigValues(QString const& key, float& upper, float& lower);
    // limits[0], limits[1] = 1e29; limits[p] for p from 2 to count - 1 = the
    // list at key + ".harmLimit" (comma-separated), element p - 2 (text that
    // is no number gives 0); a missing element gives 0 and the answer false.
    bool getLimitHarmonicValues(QString const& key, float* limits, int count);
    // A clock change to t: a record not yet at t moves its last time there
    // and the next boundary follows t; a forward jump adds no missing values.
    // A record whose last time lies after t is closed (closeBeforeSetBack).
    void setTimeChanged(timespec t);
    // t lies before the running record's last time (the clock was set back,
    // or a record restored after a restart lies ahead of the clock, which
    // lost its time in the outage): the record is written as it is, flagged
    // ClockChanged, and the next value begins a new one. True when it was.
    bool closeBeforeSetBack(const timespec& t);
    // The running record emptied; the next value computes the next boundary.
    void clear();
    // Writes the running record and begins the next one at the next boundary.
    void logData();
    // The logging step for one record; true when it was taken (or dropped
    // as out of order).
    bool logDataItem(Record const& record);

    // Adds the values missing between the record's last time and t;
    // answers how many were added.
    int countMissing(const timespec& t);
    // The first multiple of the logging interval after t (0 without interval).
    timespec firstBoundaryAfter(timespec t) const;
    // A value at t with no next boundary yet (after a start, a restore or a
    // reset): the next boundary after t. A running record restored from the
    // FRAM whose own interval has ended by t is first closed at its own
    // boundary (its missing values counted up to there) and written, so that
    // a record from before an outage never joins the current interval; one
    // that lies ahead of t is closed as it is (closeBeforeSetBack).
    void startInterval(const timespec& t);

    // FRAM image of the running record: save (packs the six words and writes
    // them when they changed) and restore.
    void saveRunningRecord(NonVolatileBase& fram, NonVolatileStatisticWords& words);
    void restoreRunningRecord(NonVolatileBase& fram, NonVolatileStatisticWords& words);

    Record runningRecord() const { return mRunning; }
    timespec nextLogTime() const { return mNextLogTime; }

    QString id() const;
    void setId(const QString& item);

protected:
    static bool before(const timespec& a, const timespec& b)
    {
        return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
    }
    static timespec seconds(unsigned s)
    {
        timespec t {};
        t.tv_sec = static_cast<time_t>(s);
        return t;
    }
    static timespec timeOf(const LoggerTimespec& t)
    {
        timespec r {};
        r.tv_sec = t.tv_sec;
        r.tv_nsec = t.tv_nsec;
        return r;
    }

    QString mId;
    Record mRunning;
    timespec mNextLogTime {};
    timespec mInputInterval {3, 0};
    Interval mLoggingInterval;
    float mLowerLimit = 0.0f;
    float mUpperLimit = 0.0f;
    float mNominalValue = 0.0f;
    oxdata::OxData* mConfigStore = nullptr;
    mutable QMutex mIdMutex;
};

} // namespace logger
