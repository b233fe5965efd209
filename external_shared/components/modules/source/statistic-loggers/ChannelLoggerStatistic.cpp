/*
 * Counts the values inside and outside the limits, and the missing ones, for each logging
 * interval. A record enters through calculateMeasuredvalue, which takes up new configuration,
 * picks one value and filters it by state, quality flags and time. addValue places the value
 * against the end of the running interval, count updates mRunning, and logData closes the
 * interval. addValue also saves the running record each time, and initialize reads it back, so
 * counting can go on after a restart.
 */
#include "ChannelLoggerStatistic.h"

#include <GlobalParameters.h>
#include <LoggerDebug.h>
#include <QualityFlags.h>
#include <TrackObject.h>

#include <QMutexLocker>

#include <algorithm>
#include <climits>

ChannelLoggerStatistic::ChannelLoggerStatistic() : ChannelBaseLoggerStatistic(), logger::LoggerStatisticBase()
{
    mLoggerSetting = 30;
    mNominalVolt = GlobalParameters::getInstance()->registerFloat(QStringLiteral("rms.nominal.volt"));
}

ChannelLoggerStatistic::~ChannelLoggerStatistic() { unregisterLogger(); }

bool ChannelLoggerStatistic::initialize()
{
    if (isInitialized()) {
        return true;
    }
    const bool ok = ChannelBaseLoggerStatistic::initialize();
    // Runs even when the base class failed, so the item and limits are set up in either case.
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
    clear();
    // The restore follows clear, so that clearing cannot undo what was read back.
    readDataFromFram();
    if (getDataMeasType(id()).interval() == 0.0) {
        TRACK_ERROR(getName() << ": Interval is 0 (measured value '" << id() << "')");
    }
    if (!ok) {
        TRACK_FATAL("Could not initialize ChannelLoggerStatistic");
    }
    return ok;
}

void ChannelLoggerStatistic::applyNewConfiguration() { mReceivingConfig.configure(); }

void ChannelLoggerStatistic::getNewConfiguration()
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
        // The parameters are copied under the lock, and the slower work below, such as store
        // lookups, runs without it.
        QMutexLocker lock(&mReceivingConfig.mMutex);
        const CaConfigParamsLoggerStatistic& p = mReceivingConfig.mParams;
        maxFileSize = p.maxFileSize;
        loggerInterval = p.LoggerInterval;
        inputInterval = p.InputInterval;
        item = p.measuredvalue_config;
        mValueOffset = p.inputIndex;
        mEnabled = p.Enabled;
        mExistence = p.modulExistence;
        mLimitSource = p.limitSource;
        mNominalSource = p.nominalSource;
    }
    // Clamped because the target is an int: 3,000,000,000 becomes 2,147,483,647 instead of a
    // negative size.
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
        // Must run before setId, while id() still gives the old item.
        checkIdStringChanged(item);
        setId(item);
    }
    readNominalValue();
    float upper = 0.0f;
    float lower = 0.0f;
    getLimitConfigValues(mLimitSource, upper, lower);
    // The configured limits are percentages of the nominal value, which is why it is read first:
    // 230 with an upper limit of 110 gives 253.
    mUpperLimit = mNominalValue * upper * 0.01f;
    mLowerLimit = mNominalValue * lower * 0.01f;
    // The new configuration may bring another inputIndex, so a bad index may be reported once
    // more.
    mIndexReported = false;
}

void ChannelLoggerStatistic::readNominalValue()
{
    if (mNominalSource.isEmpty()) {
        // With no nominal source, 100 makes the percentages act as absolute limits, as 100 x 52 x
        // 0.01 is 52.
        mNominalValue = 100.0f;
        return;
    }
    if (mNominalSource == QLatin1String("rms.SystemFrequency")) {
        int code = -1;
        if (mConfigStore != nullptr && mConfigStore->getValue("rms.SystemFrequency", &code, true)) {
            // Any other code, like a failed read, keeps the previous nominal value.
            if (code == 0) {
                mNominalValue = 50.0f;
            } else if (code == 1) {
                mNominalValue = 60.0f;
            }
        }
        return;
    }
    if (mNominalSource == QLatin1String("0")) {
        if (mNominalVolt != nullptr) {
            // The parameter is copied, so a later change takes effect only when this method runs
            // again.
            mNominalValue = *mNominalVolt;
        }
        return;
    }
    float v = 0.0f;
    if (mConfigStore != nullptr && mConfigStore->getValue(mNominalSource.toUtf8(), &v, true)) {
        mNominalValue = v;
    }
}

void ChannelLoggerStatistic::calculateMeasuredvalue(const XtqInput<float, Quality>& input)
{
    const VtqPointer record = input.mXtq;
    if (!record || !mStarted) {
        return;
    }
    // Comes before the value is picked, because it may change the offset, the enable flag and the
    // limits.
    getNewConfiguration();
    float value = 0.0f;
    if (input.mValueIndex >= 0) {
        // Added in 64 bits, so that a large offset cannot wrap round to a valid index.
        const quint64 index = static_cast<quint64>(input.mValueIndex) + mValueOffset;
        if (index >= record->getNumberOfValues()) {
            if (!mIndexReported) {
                mIndexReported = true;
                TRACK_ERROR(getName() << ": the record on measuredvalue holds " << record->getNumberOfValues()
                                      << " values, none at index " << index
                                      << " (the connection's index plus inputIndex); such values are not counted");
            }
            return;
        }
        value = record->getValue(static_cast<quint32>(index));
    }
    if (!mEnabled || mExistence == 0) {
        return;
    }
    const Quality quality = record->getQualityFlags();
    // A record flagged with a module reset discards the running counts, and its own value is not
    // counted.
    if ((quality & QualityFlags::ModuleReset) != 0) {
        clear();
        return;
    }
    const timespec t = record->getTimestamp();
    // Zero seconds is refused because an all-zero time marks an unset first value or log time
    // further on.
    if (t.tv_sec == 0) {
        TRACK_ERROR(getName() << ": illegal UTC: " << 0 << " , " << t.tv_nsec);
        return;
    }
    if ((quality & QualityFlags::ClockChanged) != 0) {
        setTimeChanged(t);
        TRACK_INFO(getName() << ": Time Changed UTC: " << t.tv_sec << " , " << t.tv_nsec);
    }
    // Checked this late so that resets and clock changes are still handled without a usable
    // interval.
    if (!mIntervalUsable) {
        return;
    }
    addValue(value, t, quality);
}

void ChannelLoggerStatistic::count(float value, const timespec& t, Quality quality)
{
    // A zero first time marks an empty record. Setting both times to t means the first value has
    // no gap before it.
    if (mRunning.timeFirst.tv_sec == 0 && mRunning.timeFirst.tv_nsec == 0) {
        mRunning.timeLast = LoggerTimespec(t);
        mRunning.timeFirst = LoggerTimespec(t);
        mRunning.countInside = 0;
        mRunning.countMissing = 0;
        mRunning.countOutside = 0;
    }
    // Has to see the previous timeLast, so it comes before the update.
    countMissing(t);
    mRunning.timeLast = LoggerTimespec(t);
    mRunning.qualityFlags |= quality;
    // A value equal to a limit counts as inside.
    if (value < mLowerLimit || value > mUpperLimit) {
        ++mRunning.countOutside;
    } else {
        ++mRunning.countInside;
    }
}

void ChannelLoggerStatistic::addValue(float value, timespec time, Quality quality)
{
    if (mNextLogTime.tv_sec == 0 && mNextLogTime.tv_nsec == 0) {
        startInterval(time);
    }
    const timespec boundary = mNextLogTime;
    if (before(time, boundary)) {
        count(value, time, quality);
    } else if (!before(boundary, time)) {
        // A value exactly on the boundary belongs to the ending interval and closes it.
        count(value, time, quality);
        logData();
    } else {
        const float late = static_cast<float>(static_cast<double>(time.tv_sec - boundary.tv_sec) +
                                              static_cast<double>(time.tv_nsec - boundary.tv_nsec) * 1e-9);
        const float step = static_cast<float>(static_cast<double>(mInputInterval.tv_sec) +
                                              static_cast<double>(mInputInterval.tv_nsec) * 1e-9);
        const timespec last = timeOf(mRunning.timeLast);
        // The gap is counted only up to the boundary, so it is charged to the interval being
        // closed.
        if (countMissing(boundary) > 0) {
            LoggerDebug::logUtcRange(QStringLiteral("Missing Values"), last, boundary, true);
        }
        mRunning.timeLast = LoggerTimespec(boundary);
        logData();
        // With a step of 10 s, a value 7 s past the boundary is counted after the old interval is
        // logged, while one 9 s past it is not.
        if (late < 0.8f * step) {
            count(value, time, quality);
        }
    }
    safeDataToFram();
}

void ChannelLoggerStatistic::calculateReset(const XtqInput<EtqFake, Quality>& input)
{
    Q_UNUSED(input);
    mCache.clearCache();
    // Clearing comes before the save, so a restart reads back the emptied record and not the old
    // counts.
    clear();
    // A deliberate new state: written even after a failed read.
    mNonVolatile.confirmNewState();
    safeDataToFram();
    LoggerBase::deleteActualLogger(true);
}

void ChannelLoggerStatistic::stop()
{
    // A repeated call ends here, so the timer is not closed again.
    if (isStopThread()) {
        return;
    }
    setStopThread(true);
    mCache.mCacheTimer.closeTimer();
}

QString ChannelLoggerStatistic::getLoggerName() { return QString::fromUtf8(getName()); }
double ChannelLoggerStatistic::getInterval() { return getInputInterval(id()); }
QString ChannelLoggerStatistic::getConfiguratedMeasuredTypeId() { return id(); }

void ChannelLoggerStatistic::readDataFromFram() { restoreRunningRecord(mNonVolatile, mNonVolatile); }
void ChannelLoggerStatistic::safeDataToFram() { saveRunningRecord(mNonVolatile, mNonVolatile); }
