/*
 * Keeps one running record per logging interval and decides when it is written. The shared state
 * is mRunning and mNextLogTime, where a zero mNextLogTime stands for a boundary not yet known,
 * which startInterval then derives from the time of a value. logData closes a record at its
 * boundary and carries the last time over into the next one, while closeBeforeSetBack closes it at
 * a clock set back and carries nothing over. Both write through logDataItem.
 */
#include "LoggerStatisticBase.h"

#include <LoggerApiInterface.h>
#include <LoggerDebug.h>
#include <QualityFlags.h>

#include <QByteArray>
#include <QList>
#include <QMutexLocker>

namespace logger {

LoggerStatisticBase::LoggerStatisticBase()
    : LoggerTemplate<Record>(LoggerTypeData, LoggerDataStatistic), mLoggingInterval(seconds(3600)),
      mConfigStore(oxdata::OxData::getInstance(true))
{
    StatisticAggregator::clearDataAbsolute(mRunning);
}

LoggerStatisticBase::~LoggerStatisticBase() { unregisterLogger(); }

QString LoggerStatisticBase::id() const
{
    QMutexLocker lock(&mIdMutex);
    return mId;
}

void LoggerStatisticBase::setId(const QString& item)
{
    QMutexLocker lock(&mIdMutex);
    mId = item;
}

DataMeasType LoggerStatisticBase::getDataMeasType(QString const& id)
{
    return mConfigStore != nullptr ? mConfigStore->getDataMeasType(id.toLatin1()) : DataMeasType();
}

double LoggerStatisticBase::getInputInterval(QString const& id) { return getDataMeasType(id).interval(); }

void LoggerStatisticBase::getLimitConfigValues(QString const& key, float& upper, float& lower)
{
    upper = 0.0f;
    lower = 0.0f;
    if (mConfigStore == nullptr) {
        return;
    }
    const QByteArray k = key.toUtf8();
    float v = 0.0f;
    if (mConfigStore->getValue(k + ".upperLimit", &v, true)) {
        upper = v;
    }
    v = 0.0f;
    if (mConfigStore->getValue(k + ".lowerLimit", &v, true)) {
        lower = v;
    }
}

bool LoggerStatisticBase::getLimitHarmonicValues(QString const& key, float* limits, int count)
{
    if (limits == nullptr || count <= 0) {
        // Positions 0 and 1 are not taken from the list, so a count up to 2 lacks nothing and
        // still answers true.
        return count <= 2;
    }
    QByteArray text;
    if (mConfigStore != nullptr) {
        mConfigStore->getValue(key.toUtf8() + ".harmLimit", &text, true);
    }
    // Splitting an empty QByteArray gives one empty element, which would pass for a present limit
    // at position 2; hence the explicit empty list.
    const QList<QByteArray> list = text.isEmpty() ? QList<QByteArray>() : text.split(',');
    for (int p = 0; p < count && p < 2; ++p) {
        limits[p] = 1.0e29f;
    }
    bool complete = true;
    // With the text "5,3" and count 5, limits[2] is 5, limits[3] is 3, limits[4] is 0 and the
    // answer is false.
    for (int p = 2; p < count; ++p) {
        if (p - 2 < list.size()) {
            bool ok = false;
            const float v = list[p - 2].trimmed().toFloat(&ok);
            limits[p] = ok ? v : 0.0f;
        } else {
            limits[p] = 0.0f;
            complete = false;
        }
    }
    return complete;
}

void LoggerStatisticBase::setTimeChanged(timespec t)
{
    if (closeBeforeSetBack(t)) {
        return;
    }
    if (!before(timeOf(mRunning.timeLast), t)) {
        return;
    }
    mRunning.timeLast = LoggerTimespec(t);
    mNextLogTime = firstBoundaryAfter(t);
}

void LoggerStatisticBase::clear()
{
    mNextLogTime = timespec {};
    StatisticAggregator::clearDataAbsolute(mRunning);
}

timespec LoggerStatisticBase::firstBoundaryAfter(timespec t) const
{
    // t is the caller's time by value and is advanced in place: with an interval of 3600 s, 7300 s
    // becomes 10800 s.
    mLoggingInterval.calcNextTime(t);
    return t;
}

bool LoggerStatisticBase::closeBeforeSetBack(const timespec& t)
{
    const timespec first = timeOf(mRunning.timeFirst);
    // A zero first time marks an empty record, which has nothing to close; a t equal to the last
    // time is not a step back.
    if ((first.tv_sec == 0 && first.tv_nsec == 0) || !before(t, timeOf(mRunning.timeLast))) {
        return false;
    }
    // Continued, the record would count another day's values and end before
    // it began.
    mRunning.qualityFlags |= QualityFlags::ClockChanged;
    logDataItem(mRunning);
    StatisticAggregator::clearDataAbsolute(mRunning);
    mNextLogTime = timespec {};
    return true;
}

void LoggerStatisticBase::startInterval(const timespec& t)
{
    if (closeBeforeSetBack(t)) {
        mNextLogTime = firstBoundaryAfter(t);
        return;
    }
    const timespec first = timeOf(mRunning.timeFirst);
    if (first.tv_sec != 0 || first.tv_nsec != 0) {
        // With an interval of 3600 s, a record last touched at 5000 s has its own boundary at 7200
        // s, so a value at 9000 s closes it there, and the next boundary becomes 10800 s.
        const timespec own = firstBoundaryAfter(timeOf(mRunning.timeLast));
        if ((own.tv_sec != 0 || own.tv_nsec != 0) && !before(t, own)) {
            // Must be set before logData, which steps on from mNextLogTime.
            mNextLogTime = own;
            if (countMissing(own) > 0) {
                LoggerDebug::logUtcRange(QStringLiteral("Missing Values"), timeOf(mRunning.timeLast), own, true);
            }
            // Moved only after countMissing, which measures the gap from the old last time.
            mRunning.timeLast = LoggerTimespec(own);
            logData();
            // logData has kept the last time; this second clearing drops it, so that the new
            // interval does not start with a gap from the old one.
            StatisticAggregator::clearDataAbsolute(mRunning);
        }
    }
    mNextLogTime = firstBoundaryAfter(t);
}

void LoggerStatisticBase::logData()
{
    logDataItem(mRunning);
    const LoggerTimespec last = mRunning.timeLast;
    StatisticAggregator::clearDataAbsolute(mRunning);
    // The last time stays, so that values missing across the boundary can still be counted from
    // it.
    mRunning.timeLast = last;
    mLoggingInterval.calcNextTime(mNextLogTime);
}

bool LoggerStatisticBase::logDataItem(Record const& record)
{
    mMeasType = getNewMeasType();
    if (!mMeasType.isValid()) {
        return false;
    }
    // The flag is cleared only when the change succeeds, so a failed change is tried again with
    // the next record.
    if (mMeasStringChanged) {
        flush();
        if (changeMeasuredString()) {
            mMeasStringChanged = false;
        }
    }
    mMeasStringCheck = false;
    const timespec t = timeOf(record.timeLast);
    if (!checkUtcOrder(t)) {
        return true;
    }
    const bool ok = mCache.writeLoggerItem(&record);
    // Read and dropped: the library reported the failure once already.
    (void)LoggerApiInterface::getLastError();
    if (!ok) {
        return false;
    }
    mLastLogTime = t;
    return true;
}

int LoggerStatisticBase::countMissing(const timespec& t)
{
    const double intervals = StatisticAggregator::getIntervals(timeOf(mRunning.timeLast), t, mInputInterval);
    // Rounded to whole intervals, the last of which belongs to the value at t itself: 4.6 gives 5
    // and adds 4, while 1.4 gives 1 and adds none.
    const int n = static_cast<int>(intervals + 0.5);
    if (n > 1) {
        mRunning.countMissing += n - 1;
        return n - 1;
    }
    return 0;
}

void LoggerStatisticBase::saveRunningRecord(NonVolatileBase& fram, NonVolatileStatisticWords& words)
{
    words.storeRunningRecord(mRunning);
    fram.writeParameters();
}

void LoggerStatisticBase::restoreRunningRecord(NonVolatileBase& fram, NonVolatileStatisticWords& words)
{
    mNextLogTime = timespec {};
    // Cleared before the restore because the stored words hold only part of the record; the zero
    // boundary above sends the next value through startInterval.
    StatisticAggregator::clearDataAbsolute(mRunning);
    fram.readParameters();
    words.restoreRunningRecord(mRunning);
}

} // namespace logger
