/*
 * Feeds timestamped arrays of values into one running record and closes that record at the
 * boundaries of a logging interval. Each incoming record first picks up a pending configuration,
 * then passes the gates for enabling, reset, time and interval before its values reach addValues.
 * There its time relative to mNextLogTime decides whether it is counted, counted and closing, or
 * only closing. The running record is restored once in initialize and saved again after each pass
 * through addValues, so counting can go on after a restart.
 */
#include "ChannelLoggerStatisticArray.h"

#include <LoggerDebug.h>
#include <QualityFlags.h>
#include <TrackObject.h>

#include <QMutexLocker>

#include <algorithm>
#include <climits>

ChannelLoggerStatisticArray::ChannelLoggerStatisticArray()
    : ChannelBaseLoggerStatisticArray(), logger::LoggerStatisticBase()
{
    mLoggerSetting = 30;
}

// Unregisters in the destructor body, while the members are still alive.
ChannelLoggerStatisticArray::~ChannelLoggerStatisticArray() { unregisterLogger(); }

bool ChannelLoggerStatisticArray::initialize()
{
    if (isInitialized()) {
        return true;
    }
    // A failure here does not end the setup: configuration, id and the stored record are still
    // loaded, and the result is returned at the end.
    const bool ok = ChannelBaseLoggerStatisticArray::initialize();
    getNewConfiguration();
    bool mobile = false;
    QString item;
    {
        QMutexLocker lock(&mReceivingConfig.mMutex);
        mobile = mReceivingConfig.mParams.EnabledStartStop;
        item = mReceivingConfig.mParams.measuredvalue_config;
    }
    setId(item);
    setMobile(mobile);
    // Clearing comes before the restore; in the other order it would act on the record just read
    // back.
    clear();
    readDataFromFram();
    if (getDataMeasType(id()).interval() == 0.0) {
        TRACK_ERROR(getName() << ": Interval is 0 (measured value '" << id() << "')");
    }
    if (!ok) {
        TRACK_FATAL("Could not initialize ChannelLoggerStatisticArray");
    }
    return ok;
}

void ChannelLoggerStatisticArray::applyNewConfiguration() { mReceivingConfig.configure(); }

void ChannelLoggerStatisticArray::getNewConfiguration()
{
    if (!mReceivingConfig.newConfigurationAvailable()) {
        return;
    }
    applyNewConfiguration();
    quint32 maxFileSize = 0;
    quint32 loggerInterval = 0;
    quint32 inputInterval = 0;
    QString item;
    {
        // The parameters are copied under the lock so that they belong to one configuration; the
        // slower work and the error output follow after its release.
        QMutexLocker lock(&mReceivingConfig.mMutex);
        const CaConfigParamsLoggerStatisticArray& p = mReceivingConfig.mParams;
        maxFileSize = p.maxFileSize;
        loggerInterval = p.LoggerInterval;
        inputInterval = p.InputInterval;
        item = p.measuredvalue_config;
        mEnabled = p.Enabled;
        mExistence = p.modulExistence;
        mLimitSource = p.limitSource;
    }
    // Limited before the cast, since a quint32 such as 3000000000 does not fit an int; it becomes
    // 2147483647.
    mMaxFileSize = static_cast<int>(std::min<quint32>(maxFileSize, INT_MAX));
    mIntervalUsable = loggerInterval > 0;
    if (mIntervalUsable) {
        mLoggingInterval.setLength(seconds(loggerInterval));
    } else {
        TRACK_ERROR(getName() << ": a LoggerInterval of 0 s gives no logging interval; nothing is counted until "
                                 "one is set");
    }
    mInputInterval = seconds(inputInterval);
    if (item != id()) {
        // Runs while id() still returns the previous item.
        checkIdStringChanged(item);
        setId(item);
    }
    if (!getLimitHarmonicValues(mLimitSource, mLimits.data(), kLimits)) {
        TRACK_ERROR(getName() << ": Configuration error of harmonic limits");
    }
    mLengthReported = false;
}

void ChannelLoggerStatisticArray::calculateMeasuredvalue(const XtqInput<float, Quality>& input)
{
    const VtqPointer record = input.mXtq;
    if (!record || !mStarted) {
        return;
    }
    int count = static_cast<int>(std::min<quint32>(record->getNumberOfValues(), INT_MAX));
    // Fetched before the enabled check, so that a disabled logger can still be switched on by a
    // new configuration.
    getNewConfiguration();
    if (!mEnabled || mExistence == 0) {
        return;
    }
    const Quality quality = record->getQualityFlags();
    // Handled ahead of the time check, so a reset takes effect even with a zero timestamp; a
    // disabled logger has already returned.
    if ((quality & QualityFlags::ModuleReset) != 0) {
        clear();
        return;
    }
    const timespec t = record->getTimestamp();
    if (t.tv_sec == 0) {
        TRACK_ERROR(getName() << ": illegal UTC: " << 0 << " , " << t.tv_nsec);
        return;
    }
    if ((quality & QualityFlags::ClockChanged) != 0) {
        setTimeChanged(t);
        TRACK_INFO(getName() << ": Time Changed UTC: " << t.tv_sec << " , " << t.tv_nsec);
    }
    if (!mIntervalUsable) {
        return;
    }
    if (count > kLimits) {
        if (!mLengthReported) {
            mLengthReported = true;
            TRACK_ERROR(getName() << ": a record of " << count << " values; its first " << kLimits
                                  << " are counted");
        }
        count = kLimits;
    }
    // The buffer holds kLimits floats, so the loop relies on the limit above: 60 values are cut to
    // 51. A shorter record passes its own count, and the zeros behind it are not part of it.
    std::array<float, kLimits> values {};
    for (int i = 0; i < count; ++i) {
        values[static_cast<std::size_t>(i)] = record->getValue(static_cast<quint32>(i));
    }
    addValues(values.data(), t, quality, count);
}

void ChannelLoggerStatisticArray::addValues(const float* values, timespec time, Quality quality, int count)
{
    // Zero in both fields means that no interval is open. Without this start the first array would
    // compare as later than the boundary and go uncounted.
    if (mNextLogTime.tv_sec == 0 && mNextLogTime.tv_nsec == 0) {
        startInterval(time);
    }
    const timespec boundary = mNextLogTime;
    if (before(time, boundary)) {
        StatisticAggregator::addArray(mRunning, mInputInterval, mLimits.data(), values, count, time, quality);
    } else if (!before(boundary, time)) {
        StatisticAggregator::addArray(mRunning, mInputInterval, mLimits.data(), values, count, time, quality);
        logData();
    } else {
        // Taken before timeLast moves to the boundary, so the logged range shows the real gap.
        // With the last array at 590 s, the boundary at 600 s and this one at 603 s, the range is
        // 590 to 600 s.
        const timespec last = timeOf(mRunning.timeLast);
        if (countMissing(boundary) > 0) {
            LoggerDebug::logUtcRange(QStringLiteral("Missing Values"), last, boundary, true);
        }
        mRunning.timeLast = LoggerTimespec(boundary);
        logData();
    }
    safeDataToFram();
}

void ChannelLoggerStatisticArray::calculateReset(const XtqInput<EtqFake, Quality>& input)
{
    Q_UNUSED(input);
    mCache.clearCache();
    // Emptied before the save below, so that the stored copy does not bring the old counts back at
    // the next start.
    clear();
    mNonVolatile.confirmNewState();
    safeDataToFram();
    LoggerBase::deleteActualLogger(true);
}

void ChannelLoggerStatisticArray::stop()
{
    if (isStopThread()) {
        return;
    }
    setStopThread(true);
    mCache.mCacheTimer.closeTimer();
}

QString ChannelLoggerStatisticArray::getLoggerName() { return QString::fromUtf8(getName()); }
// Looked up by the measured value's id, not taken from the configured mInputInterval or
// mLoggingInterval.
double ChannelLoggerStatisticArray::getInterval() { return getInputInterval(id()); }
QString ChannelLoggerStatisticArray::getConfiguratedMeasuredTypeId() { return id(); }

void ChannelLoggerStatisticArray::readDataFromFram() { restoreRunningRecord(mNonVolatile, mNonVolatile); }
void ChannelLoggerStatisticArray::safeDataToFram() { saveRunningRecord(mNonVolatile, mNonVolatile); }
