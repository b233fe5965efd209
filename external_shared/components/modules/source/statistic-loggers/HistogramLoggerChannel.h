#pragma once
// What the frequency and the mains-signalling histogram loggers share: the
// generated channel base (inputs measuredvalue and reset) joined with the
// histogram base. Each accepted value on measuredvalue (".Enabled", the
// library has started the logger, no ModuleReset) is entered into the base;
// the configuration step runs before every value. A record on reset drops
// the cache, deletes the logger's data and restarts the histogram from the
// next value.
//
// The two differ in N, the value period, the sub type, whether the
// 10-minute tick reaches the calculator and whether equal limits are
// reported (Traits).

#include "HistogramBase.h"

#include <DataMeasType.h>
#include <OxData.h>
#include <TrackObject.h>
#include <XtqInput.h>

#include <QByteArray>
#include <QMutex>
#include <QMutexLocker>
#include <QString>

#include <algorithm>
#include <cmath>
#include <climits>

namespace logger {

template <typename Base, int N, typename Traits>
class HistogramLoggerChannel : public Base, public HistogramBase<N>
{
public:
    HistogramLoggerChannel() : Base(), HistogramBase<N>(), mConfigStore(oxdata::OxData::getInstance(true))
    {
        this->mLoggerSetting = 30;
        this->mIntervalCalculator.initTimer(this);
        this->mIntervalCalculator.setTimeout(HistogramBase<N>::IntervalTimeoutMs);
        this->setSubType(Traits::SubType);
        this->resetHistogramState();
    }
    ~HistogramLoggerChannel() override
    {
        this->unregisterLogger();
        this->mIntervalCalculator.stopTimer();
    }

    bool initialize() override
    {
        if (this->isInitialized()) {
            return true;
        }
        const bool ok = Base::initialize();
        getNewConfiguration();
        bool mobile = false;
        QString item;
        {
            QMutexLocker lock(&this->mReceivingConfig.mMutex);
            mobile = this->mReceivingConfig.mParams.EnabledStartStop;
            item = this->mReceivingConfig.mParams.measuredvalue_config;
        }
        setId(item);
        this->setMobile(mobile);
        if (!ok) {
            TRACK_FATAL("Could not initialize " << Traits::ClassName);
            return false;
        }
        return true;
    }

    void applyNewConfiguration() override { this->mReceivingConfig.configure(); }

    void getNewConfiguration() override
    {
        QMutexLocker lock(&this->mHistogramMutex);
        if (!this->mReceivingConfig.newConfigurationAvailable()) {
            return;
        }
        applyNewConfiguration();
        float lower = 0.0f;
        float upper = 0.0f;
        qint32 interval = 0;
        bool intervalChanged = false;
        bool itemChanged = false;
        quint32 maxFileSize = 0;
        QString item;
        {
            QMutexLocker configLock(&this->mReceivingConfig.mMutex);
            const auto& p = this->mReceivingConfig.mParams;
            const auto& c = this->mReceivingConfig.mChanged;
            lower = p.lowerLimit;
            upper = p.upperLimit;
            interval = p.LogInterval;
            intervalChanged = c.LogInterval;
            itemChanged = c.measuredvalue_config;
            maxFileSize = p.maxFileSize;
            item = p.measuredvalue_config;
            mEnabled = p.Enabled;
        }
        if (Traits::LimitsInLastInterval) {
            this->mLastInterval.lowerLimit = lower;
            this->mLastInterval.upperLimit = upper;
        }
        // The value period is the measured item's own interval (the
        // mains-signalling value comes every 0.2 s, not every 3 s): a fixed
        // period longer than the item's would count more values than
        // expected and store a negative number of missing ones. Without an
        // interval in the store the kind's own period holds.
        const double itemPeriod = item.isEmpty() ? 0.0 : this->getDataMeasType(item).interval();
        timespec period {};
        if (itemPeriod > 0.0 && std::isfinite(itemPeriod)) {
            const auto ns = static_cast<long long>(std::llround(itemPeriod * 1e9));
            period.tv_sec = static_cast<time_t>(ns / 1000000000LL);
            period.tv_nsec = static_cast<long>(ns % 1000000000LL);
        } else {
            period.tv_sec = Traits::ValuePeriodSeconds;
        }
        this->mCalculator.setParameters(lower, upper, period);
        this->mIntervalCalculator.setIntervalInfos(static_cast<EnumActionFrequency>(interval), 0, 0, 0,
                                                   this->getFullName());
        if (intervalChanged) {
            this->mIntervalCalculator.calculateNextLogTime();
        }
        this->mMaxFileSize = static_cast<int>(std::min<quint32>(maxFileSize, INT_MAX));
        if (itemChanged) {
            this->checkIdStringChanged(item);
            setId(item);
        }
        mIndexReported = false;
    }

    void calculateMeasuredvalue(const XtqInput<float, Quality>& input) override
    {
        QMutexLocker lock(&this->mHistogramMutex);
        getNewConfiguration();
        const VtqPointer record = input.mXtq;
        if (!mEnabled || !record || !this->mStarted) {
            return;
        }
        Quality quality = record->getQualityFlags();
        if ((quality & QualityFlags::ModuleReset) != 0) {
            return;
        }
        float value = 0.0f;
        if (input.mValueIndex >= 0) {
            if (static_cast<quint32>(input.mValueIndex) >= record->getNumberOfValues()) {
                if (!mIndexReported) {
                    mIndexReported = true;
                    TRACK_ERROR(this->getName() << ": the record on measuredvalue holds " << record->getNumberOfValues()
                                                << " values, none at the connection's index " << input.mValueIndex
                                                << "; such values are not counted");
                }
                return;
            }
            value = record->getValue(static_cast<quint32>(input.mValueIndex));
        }
        if (!Traits::PassesTick) {
            quality &= ~static_cast<Quality>(QualityFlags::_10MinTick);
        }
        this->calculateInputValue(record->getTimestamp(), quality, value);
        if (Traits::ReportsEqualLimits && this->mLastInterval.lowerLimit == this->mLastInterval.upperLimit) {
            TRACK_FATAL(this->getName() << ": wrong Histogram Limits");
        }
    }

    void calculateReset(const XtqInput<EtqFake, Quality>& input) override
    {
        QMutexLocker lock(&this->mHistogramMutex);
        timespec t {};
        if (input.mXtq) {
            t = input.mXtq->getTimestamp();
        }
        const int timeout = this->mIntervalCalculator.getTimeout();
        this->mIntervalCalculator.setTimeout(0);
        this->mIntervalCalculator.stopTimer();
        this->mCache.clearCache();
        this->deleteActualLogger(true);
        this->mIntervalCalculator.setTimeout(timeout);
        if (timeout == 0) {
            this->mIntervalCalculator.stopTimer();
        }
        this->resetHistogramState();
        this->mIntervalCalculator.startTimer();
        this->mIntervalCalculator.setLastUtc(t);
        this->mNextRecordTime = timespec {};
    }

    void stop() override
    {
        if (this->isStopThread()) {
            return;
        }
        this->setStopThread(true);
        this->mIntervalCalculator.closeTimer();
        this->mCache.mCacheTimer.closeTimer();
    }

    // ---- the library's calls ----
    QString getLoggerName() override { return QString::fromUtf8(this->getName()); }
    QString getConfiguratedMeasuredTypeId() override { return id(); }
    DataMeasType getDataMeasType(QString const& itemName) override
    {
        return mConfigStore != nullptr ? mConfigStore->getDataMeasType(itemName.toLatin1()) : DataMeasType();
    }
    double getInterval() override { return getDataMeasType(id()).interval(); }
    // The library's reset, then the histogram starts again from the next value.
    void resetLogger() override
    {
        QMutexLocker lock(&this->mHistogramMutex);
        LoggerBase::resetLogger();
        this->resetHistogramState();
    }
    // The text form is made, and goes nowhere.
    void debugHistogram(bool updated) override
    {
        (void)updated;
        if (LoggerDebug::isLogEnabled()) {
            (void)this->histogramToString();
        }
    }

    QString id() const
    {
        QMutexLocker lock(&mIdMutex);
        return this->mId;
    }

protected:
    void setId(const QString& item)
    {
        QMutexLocker lock(&mIdMutex);
        this->mId = item;
    }

    oxdata::OxData* mConfigStore = nullptr;
    bool mEnabled = false;
    bool mIndexReported = false;
    mutable QMutex mIdMutex;
};

} // namespace logger
