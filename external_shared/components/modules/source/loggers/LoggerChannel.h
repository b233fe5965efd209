#pragma once
// What the value, mean and harmonics loggers share: a generated channel base
// (inputs measuredvalue and reset) joined with the logger template of one
// record kind. Each record that arrives on measuredvalue while the library
// has started the logger and ".Enabled" is true (and that does not carry
// QualityFlags::ModuleReset) becomes one record of the kind, built by the
// concrete logger, and goes through the logging step into the cache, which
// (capacity 0) writes it at once.
//
// The configuration step runs before every record, in initialize and in
// getNewConfiguration: when the store holds a new configuration of the
// module, the keys are read, ".maxFileSize" becomes the library's series
// limit and a changed ".measuredvalue.config" is announced to the library,
// which then begins a new series with the next record.
//
// A record that holds no value at the connection's index is not logged; the
// first such record after each configuration is reported (ERROR, error
// counter).
//
// Threads: records, configuration and commands arrive in the module's
// thread. The library calls the logger's slots (getLoggerName,
// getConfiguratedMeasuredTypeId, flush, ...) from the thread that starts or
// stops the loggers; what those read is kept under mIdMutex.

#include <DataMeasType.h>
#include <LoggerApiInterface.h>
#include <LoggerTemplate.h>
#include <OxData.h>
#include <QualityFlags.h>
#include <TrackObject.h>
#include <Xtq.h>
#include <XtqInput.h>

#include <QByteArray>
#include <QMutex>
#include <QMutexLocker>
#include <QString>

#include <algorithm>
#include <climits>
#include <ctime>

template <typename Base, typename Record>
class LoggerChannel : public Base, public LoggerTemplate<Record>
{
public:
    using Input = XtqInput<float, Quality>;
    using Values = Xtq<float, Quality>;

    LoggerChannel(LoggerType type, LoggerDataType dataType)
        : Base(), LoggerTemplate<Record>(type, dataType), mConfigStore(oxdata::OxData::getInstance(true))
    {
        this->mLoggerSetting = 30;
    }
    // Out of the library first: its calls into the logger read members of
    // this class.
    ~LoggerChannel() override { this->unregisterLogger(); }

    // Start-up. Nothing when the library has started the logger already
    // (it is initialised then); otherwise the base's initialisation, the
    // configuration step, the measured item and the mobile flag.
    bool initialize() override
    {
        if (this->isInitialized()) {
            return true;
        }
        const bool ok = Base::initialize();
        getNewConfiguration();
        setId(mSettings.item);
        this->setMobile(mSettings.mobile);
        initialized();
        TRACK_INFO(this->getName() << ": initialized, measured value '" << mSettings.item << "', enabled "
                                   << int(mSettings.enabled) << ", mobile " << int(this->isMobile()));
        if (!ok) {
            TRACK_FATAL("Could not initialize " << this->metaObject()->className());
            return false;
        }
        return true;
    }

    // The configuration step.
    void getNewConfiguration() override
    {
        if (!this->mReceivingConfig.newConfigurationAvailable()) {
            return;
        }
        this->mReceivingConfig.configure();
        takeConfiguration();
    }

    void calculateMeasuredvalue(const Input& input) override
    {
        if (!input.mXtq || !this->mStarted) {
            return;
        }
        getNewConfiguration();
        const Values& values = *input.mXtq;
        if (!mSettings.enabled || (values.getQualityFlags() & QualityFlags::ModuleReset) != 0) {
            return;
        }
        Record record {};
        record.mTime = Timespec32(values.getTimestamp());
        record.mQuality = values.getQualityFlags();
        if (!fillValues(values, input.mValueIndex, record)) {
            reportMissingValue(input.mValueIndex, values.getNumberOfValues());
            return;
        }
        logDataItem(record);
    }

    // Closes the cache timer, on the first call only; cached records are
    // not written.
    void stop() override
    {
        if (this->isStopThread()) {
            return;
        }
        this->setStopThread(true);
        this->mCache.mCacheTimer.closeTimer();
    }

    // The logging step: measured-item check, a changed item acknowledged,
    // the order check, the cache. True when the record was taken.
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
        // Read and dropped: a failure of this record is not reported again.
        (void)LoggerApiInterface::getLastError();
        return taken;
    }

    // ---- the library's calls ----

    // The channel's name (not the full name).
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
    // The store's description of the item (its name in Latin-1).
    DataMeasType getDataMeasType(QString const& itemName) override
    {
        QByteArray latin1;
        bool cached = false;
        {
            QMutexLocker lock(&mIdMutex);
            if (itemName == mId) {
                latin1 = mIdLatin1;
                cached = true;
            }
        }
        if (!cached) {
            latin1 = itemName.toLatin1();
        }
        return mConfigStore != nullptr ? mConfigStore->getDataMeasType(latin1) : DataMeasType();
    }
    // The interval of the measured item, in seconds.
    double getInterval() override { return getDataMeasType(id()).interval(); }

    // The measured item the logger logs now.
    QString id() const
    {
        QMutexLocker lock(&mIdMutex);
        return mId;
    }
    // ".Enabled" as last taken.
    bool isLoggingEnabled() const { return mSettings.enabled; }

protected:
    // Fills the record's values from the input record at the connection's
    // index; false when the record holds no value there.
    virtual bool fillValues(const Values& values, int index, Record& record) const = 0;
    // Right after the keys are read (before ".maxFileSize" and the item are
    // taken over).
    virtual void keysRead() {}
    // At the end of the start-up work of initialize.
    virtual void initialized() {}

    void setId(const QString& item)
    {
        QMutexLocker lock(&mIdMutex);
        if (item == mId && !mIdLatin1.isNull()) {
            return;
        }
        mId = item;
        mIdLatin1 = item.toLatin1();
    }

    struct Settings
    {
        QString item;
        bool enabled = false;
        bool mobile = false;
        quint32 maxFileSize = 0;
    };
    // The keys as the last configuration step took them (module thread).
    Settings mSettings;
    oxdata::OxData* mConfigStore = nullptr;

private:
    void takeConfiguration()
    {
        Settings s;
        {
            QMutexLocker lock(&this->mReceivingConfig.mMutex);
            const auto& p = this->mReceivingConfig.mParams;
            s.item = p.measuredvalue_config;
            s.enabled = p.Enabled;
            s.mobile = p.EnabledStartStop;
            s.maxFileSize = p.maxFileSize;
        }
        mSettings = s;
        keysRead();
        this->mMaxFileSize = static_cast<int>(std::min<quint32>(s.maxFileSize, INT_MAX));
        if (s.item != id()) {
            this->checkIdStringChanged(s.item);
            setId(s.item);
        }
        mMissingReported = false;
    }

    void reportMissingValue(int index, quint32 count)
    {
        if (mMissingReported) {
            return;
        }
        mMissingReported = true;
        TRACK_ERROR(this->getFullName() << ": the record on measuredvalue holds " << count
                                        << " values, none at the connection's index " << index
                                        << "; such records are not logged");
    }

    mutable QMutex mIdMutex;
    QString mId;
    QByteArray mIdLatin1;
    QByteArray mLoggerNameSource;
    QString mLoggerName;
    bool mMissingReported = false;
};
