#pragma once
// What the meter logger and the system meter logger share: a generated
// channel base joined with the logger template of one record kind, an
// interval calculator with the library's interval timer, and the rules of
// both loggers. At each interval boundary one record stamped with the
// boundary is written: with the first values that arrive at or after it, or,
// when the interval timer runs out first, with the values taken last. The
// timer runs again after each run, so a quiet source still gets a record at
// every boundary.
// Values with ModuleReset or ClockChanged, and a timer run that sees the
// clock jump, restart the interval without writing; the next record written
// carries ClockChanged. A change of the local zone moves a day, week or
// month boundary not yet reached into the new zone.
//
// While ".Enabled" is false nothing is written, neither by a value nor by
// the timer; the boundaries still move on.
//
// Locks: mMutex (not recursive) serialises the values, the timer runs
// (library thread), the resets and every configuration step, and with them
// the calculator's times and the values taken; the cache's own mutex is
// taken inside it. closeTimer, which waits for a running timer run, is
// never called under mMutex.

#include "IntervalCalculator.h"
#include "ModuleClock.h"

#include <DataMeasType.h>
#include <LoggerApiInterface.h>
#include <LoggerTemplate.h>
#include <OxData.h>
#include <QualityFlags.h>
#include <TrackObject.h>
#include <XtqInput.h>

#include <QByteArray>
#include <QMutex>
#include <QMutexLocker>
#include <QString>

#include <algorithm>
#include <atomic>
#include <climits>

template <typename Base, typename Record>
class MeterLoggerChannel : public Base, public LoggerTemplate<Record>
{
public:
    static constexpr int kDefaultTimeoutMs = 10000;

    MeterLoggerChannel(LoggerType type, LoggerDataType dataType)
        : Base(), LoggerTemplate<Record>(type, dataType), mConfigStore(oxdata::OxData::getInstance(true))
    {
        {
            QMutexLocker lock(&this->mReceivingConfig.mMutex);
            this->mReceivingConfig.mParams.LogInterval = logger::ActionDay;
            this->mReceivingConfig.mParams.Hour = 0;
        }
        mFrequency = logger::ActionDay;
        this->mLoggerSetting = 30;
        mIntervalCalculator.initTimer(this);
        setTimeout(kDefaultTimeoutMs);
    }
    ~MeterLoggerChannel() override
    {
        // A running timer run has returned once the timer is closed; then
        // the library lets go of the logger.
        mIntervalCalculator.closeTimer();
        this->unregisterLogger();
    }

    bool initialize() override
    {
        if (this->isInitialized()) {
            return true;
        }
        const bool ok = Base::initialize();
        {
            QMutexLocker lock(&mMutex);
            configurationStep();
        }
        this->setMobile(mSettings.mobile);
        initialized();
        if (!ok) {
            TRACK_FATAL("Could not initialize " << this->metaObject()->className());
        }
        return ok;
    }

    void getNewConfiguration() override
    {
        QMutexLocker lock(&mMutex);
        configurationStep();
    }
    void applyNewConfiguration() override { getNewConfiguration(); }

    // The interval timer ran out (library thread). The library's timer
    // expires once per start: it is started again here, so that while the
    // source is quiet every boundary still gets its record with the value
    // held before it.
    void timerElapsed() override
    {
        QMutexLocker lock(&mMutex);
        configurationStep();
        mIntervalCalculator.startTimer();
        if (!this->isEnabled()) {
            return;
        }
        // A clock change seen before stays in mQuality until a record is
        // written: the record after it says that its interval was cut.
        const timespec now = getTime();
        mIntervalCalculator.setCurrentUtc(now);
        if (!mIntervalCalculator.checkReset(now) && mIntervalCalculator.hasClockChanged()) {
            mIntervalCalculator.setLastUtc(now);
            mIntervalCalculator.calculateNextLogTime();
            mQuality |= QualityFlags::ClockChanged;
        }
        Record record = rememberedRecord(now, mQuality);
        getNextInputValue(record);
    }

    void timerTick(timespec t) override
    {
        mIntervalCalculator.timerTick(t);
        this->mCache.mCacheTimer.timerTick(t);
    }

    void calculateReset(const XtqInput<EtqFake, Quality>& input) override
    {
        const timespec t = input.mXtq ? input.mXtq->getTimestamp() : timespec {};
        {
            QMutexLocker lock(&mMutex);
            const int a = getTimeout();
            setTimeout(0);
            this->mCache.clearCache();
            this->deleteActualLogger(true);
            setTimeout(a);
            mIntervalCalculator.startTimer();
            mIntervalCalculator.setLastUtc(t);
        }
        writeResetAudit(input);
    }

    void stop() override
    {
        if (this->isStopThread()) {
            return;
        }
        this->setStopThread(true);
        mIntervalCalculator.closeTimer();
        this->mCache.mCacheTimer.closeTimer();
    }

    // ---- the library's calls ----
    QString getLoggerName() override
    {
        const QByteArray name = this->getName();
        QMutexLocker lock(&mIdMutex);
        if (name != mLoggerNameSource || mLoggerName.isNull()) {
            mLoggerNameSource = name;
            mLoggerName = QString::fromUtf8(name);
        }
        return mLoggerName;
    }
    QString getConfiguratedMeasuredTypeId() override { return id(); }
    DataMeasType getDataMeasType(QString const& itemName) override
    {
        return mConfigStore != nullptr ? mConfigStore->getDataMeasType(itemName.toLatin1()) : DataMeasType();
    }
    // The nominal length of the configured interval, in seconds.
    double getInterval() override
    {
        return logger::IntervalCalculator::getInterval(static_cast<logger::EnumActionFrequency>(mFrequency.load()));
    }
    int getTimeout() const override { return mIntervalCalculator.getTimeout(); }

    // ---- own operations ----
    static timespec getTime() { return ModuleClock::realtime(); }
    // Sets the interval timer's time-out; 0 also stops the timer.
    void setTimeout(int milliseconds)
    {
        mIntervalCalculator.setTimeout(milliseconds);
        if (milliseconds == 0) {
            mIntervalCalculator.stopTimer();
        }
    }

    // The logging step: measured-item check, a changed item acknowledged,
    // the order check, the cache.
    bool logDataItem(const Record& record)
    {
        bool taken = false;
        this->mMeasType = this->getNewMeasType();
        if (this->mMeasType.isValid()) {
            if (this->mMeasStringChanged) {
                this->flush();
                if (this->changeMeasuredString()) {
                    this->mMeasStringChanged = false;
                }
            }
            this->mMeasStringCheck = false;
            const timespec t = record.mTime;
            if (this->checkUtcOrder(t) && this->mCache.writeLoggerItem(&record)) {
                this->mLastLogTime = t;
                taken = true;
            }
        }
        (void)LoggerApiInterface::getLastError();
        return taken;
    }

    QString id() const
    {
        QMutexLocker lock(&mIdMutex);
        return mId;
    }
    bool isLoggingEnabled() const { return mSettings.enabled; }
    // Diagnostics and tests; the caller holds no lock of the logger.
    timespec nextLogTime()
    {
        QMutexLocker lock(&mMutex);
        return mIntervalCalculator.getNextUtc();
    }
    logger::IntervalInfos intervalInfos()
    {
        QMutexLocker lock(&mMutex);
        return mIntervalCalculator.getIntervalInfos();
    }
    const logger::IntervalCalculator& intervalCalculator() const { return mIntervalCalculator; }

protected:
    struct Settings
    {
        QString item;
        bool enabled = false;
        bool mobile = false;
        quint32 maxFileSize = 0;
        qint32 logInterval = logger::ActionDay;
        quint32 hour = 0;
        qint32 dayOfWeek = 0;
        qint32 dayOfMonth = 0;
    };

    // The item key of the configuration (".measuredvalue.config" or ".sys.config").
    virtual QString itemKey(bool& changed) const = 0;
    // The record of the values taken last, with time and quality.
    virtual Record rememberedRecord(const timespec& time, Quality quality) const = 0;
    // Takes the record's values as the last ones.
    virtual void remember(const Record& record) = 0;
    virtual void writeResetAudit(const XtqInput<EtqFake, Quality>& input) = 0;
    virtual void initialized() {}

    // A value record that passed the logger's checks (mMutex held): the
    // interval restarts at a flagged record, otherwise the record goes to
    // getNextInputValue. False when ".Enabled" stopped it.
    void valueArrived(const Record& record)
    {
        mIntervalCalculator.setCurrentUtc(record.mTime);
        configurationStep();
        if (!mSettings.enabled) {
            return;
        }
        const Quality q = record.mQuality;
        if ((q & (QualityFlags::ModuleReset | QualityFlags::ClockChanged)) != 0) {
            remember(record);
            mQuality = q & ~static_cast<Quality>(QualityFlags::ModuleReset);
            mIntervalCalculator.setLastUtc(record.mTime);
            mIntervalCalculator.calculateNextLogTime();
            mIntervalCalculator.startTimer();
            return;
        }
        Record r = record;
        getNextInputValue(r);
        mIntervalCalculator.startTimer();
    }

    // mMutex held. At most one record per call: after a gap the following
    // calls catch up one boundary each.
    void getNextInputValue(Record& record)
    {
        const timespec cur = mIntervalCalculator.getCurrentUtc();
        configurationStep();
        mIntervalCalculator.checkReset(record.mTime);
        mIntervalCalculator.followZoneChange(record.mTime);
        remember(record);
        mIntervalCalculator.setLastUtc(cur);
        if (mIntervalCalculator.intervalExceeded(record.mTime)) {
            const timespec boundary = mIntervalCalculator.getNextUtc();
            record.mTime = Timespec32(boundary);
            // The first record after a clock change carries it, whether a
            // value or the timer writes it: its interval did not run whole
            // (after a set-back it may even repeat a boundary's time).
            record.mQuality |= mQuality & QualityFlags::ClockChanged;
            if (mSettings.enabled) {
                logDataItem(record);
            }
            mIntervalCalculator.setCurrentUtc(boundary);
            mIntervalCalculator.calculateNextLogTime();
            mQuality = QualityFlags::Ok;
        }
    }

    // The configuration step (mMutex held): only when the store holds a new
    // configuration of the module.
    void configurationStep()
    {
        if (!this->mReceivingConfig.newConfigurationAvailable()) {
            return;
        }
        this->mReceivingConfig.configure();
        Settings s;
        bool intervalChanged = false;
        bool itemChanged = false;
        {
            QMutexLocker lock(&this->mReceivingConfig.mMutex);
            const auto& p = this->mReceivingConfig.mParams;
            s.enabled = p.Enabled;
            s.mobile = p.EnabledStartStop;
            s.maxFileSize = p.maxFileSize;
            s.logInterval = p.LogInterval;
            s.hour = p.Hour;
            s.dayOfWeek = p.DayOfWeek;
            s.dayOfMonth = p.DayOfMonth;
            intervalChanged = this->mReceivingConfig.mChanged.LogInterval;
        }
        s.item = itemKey(itemChanged);
        mSettings = s;
        mFrequency = s.logInterval;
        mIntervalCalculator.setIntervalInfos(static_cast<logger::EnumActionFrequency>(s.logInterval), s.hour,
                                             s.dayOfWeek, s.dayOfMonth, this->getFullName());
        if (intervalChanged) {
            mIntervalCalculator.calculateNextLogTime();
        }
        this->mMaxFileSize = static_cast<int>(std::min<quint32>(s.maxFileSize, INT_MAX));
        if (itemChanged || (mId.isEmpty() && !s.item.isEmpty())) {
            this->checkIdStringChanged(s.item);
            QMutexLocker lock(&mIdMutex);
            mId = s.item;
        }
        if (s.logInterval == logger::ActionSecond || s.logInterval == logger::ActionMinute) {
            setTimeout(0);
        } else if (intervalChanged && getTimeout() == 0) {
            // Back from a rule without a timer: the timer runs again.
            setTimeout(kDefaultTimeoutMs);
        }
    }

    logger::IntervalCalculator mIntervalCalculator;
    Quality mQuality = QualityFlags::Ok;
    QMutex mMutex;
    oxdata::OxData* mConfigStore = nullptr;
    Settings mSettings;
    std::atomic<int> mFrequency {logger::ActionDay};

private:
    mutable QMutex mIdMutex;
    QString mId;
    QByteArray mLoggerNameSource;
    QString mLoggerName;
};
