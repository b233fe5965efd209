#pragma once
// A disturbance recorder module: the generated channel base of its type
// (inputs Measuredvalue and Reset, the six keys ".measuredvalue.config",
// ".reset.config", ".Enabled", ".maxFileSize", ".EnabledStartStop",
// ".modulExistence") joined with the recorder template of its record kind.
//
// The configuration refresh (getNewConfiguration, also reached through
// DisturbBase by the event recorders): when the store reports a new
// configuration of the module, the keys are read again, ".Enabled" becomes
// the enabled flag and ".maxFileSize" the size limit of the logger's series.
//
// initialize(): a recorder that the library has initialised already only
// refreshes its configuration; otherwise the base's initialisation, the
// refresh, the measured-type id, the mobile flag (".EnabledStartStop"), the
// cache of its size (written first when it holds records) and the timer's
// time-out. stop() (once, in the recorder's thread behind what is queued to
// it): the cache written out, the timer and the series closed. The
// destructor stops the recorder first.

#include "LoggerDataDisturb.h"

#include <ChannelThreadCall.h>
#include <XtqInput.h>

#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <climits>

template <typename Base, typename T>
class DisturbRecorderChannel : public Base, public logger::LoggerDataDisturb<T>
{
public:
    DisturbRecorderChannel(const char* objectName, QObject* parent, LoggerDataType dataType, int cacheRecords)
        : Base(objectName, parent), logger::LoggerDataDisturb<T>(dataType), mCacheRecords(cacheRecords)
    {
        this->mLoggerSetting = 30;
    }
    // Stopped (what is cached is written), then out of the library: its
    // calls into the recorder read members of this class.
    ~DisturbRecorderChannel() override
    {
        stop();
        this->unregisterLogger();
    }

    QString getLoggerName() override { return QString::fromUtf8(this->getName()); }

    // The event recorders refresh from their threads: one refresh at a time.
    void getNewConfiguration() override
    {
        QMutexLocker refresh(&mRefreshMutex);
        if (!this->mReceivingConfig.newConfigurationAvailable()) {
            return;
        }
        this->applyNewConfiguration();
        takeSettings();
        configurationTaken();
    }

    void calculateReset(const XtqInput<EtqFake, Quality>& /*input*/) override { (void)this->deleteActualLogger(true); }

    bool initialize() override
    {
        if (this->isInitialized()) {
            getNewConfiguration();
            return true;
        }
        const bool ok = Base::initialize();
        getNewConfiguration();
        if (copyEnabledAtInitialize()) {
            QMutexLocker lock(&this->mReceivingConfig.mMutex);
            this->setEnabledFlag(this->mReceivingConfig.mParams.Enabled);
        }
        (void)this->getConfiguratedMeasuredTypeId();
        bool mobile = false;
        {
            QMutexLocker lock(&this->mReceivingConfig.mMutex);
            mobile = this->mReceivingConfig.mParams.EnabledStartStop;
        }
        this->setMobile(mobile);
        this->setUpCache(mCacheRecords);
        initialized();
        if (!ok) {
            TRACK_FATAL("Could not initialize " << this->metaObject()->className());
            return false;
        }
        return true;
    }

    // In the recorder's thread, behind the excerpts queued to it (the event
    // recorder's last ones, sent before its own stop): they are written with
    // the rest, then the series is closed; nothing is taken after it. The
    // stop is never run beside the recorder's own steps: a thread that takes
    // no call in time keeps it queued and stops when it gets to it.
    void stop() override
    {
        if (this->isStopThread()) {
            return;
        }
        if (oxgen::runInThreadOf(this, [this] { stopHere(); }) == oxgen::ThreadCall::LeftQueued) {
            TRACK_LOG_WARN(this->getLogger(), this->getLoggerName()
                                                  << ": the recorder's thread did not take its stop in time: "
                                                     "it stops when its thread gets to it");
        }
    }

    int cacheRecords() const { return mCacheRecords; }

protected:
    // After a refresh that took new keys.
    virtual void configurationTaken() {}
    // At the end of the first initialize, before its result.
    virtual void initialized() {}
    // Whether initialize copies ".Enabled" once more after its refresh.
    virtual bool copyEnabledAtInitialize() const { return false; }

private:
    void stopHere()
    {
        if (this->isStopThread()) {
            return;
        }
        this->setStopThread(true);
        this->writeOutAndClose();
    }

    void takeSettings()
    {
        bool enabled = false;
        quint32 maxFileSize = 0;
        {
            QMutexLocker lock(&this->mReceivingConfig.mMutex);
            enabled = this->mReceivingConfig.mParams.Enabled;
            maxFileSize = this->mReceivingConfig.mParams.maxFileSize;
        }
        this->setEnabledFlag(enabled);
        this->mMaxFileSize = static_cast<int>(std::min<quint32>(maxFileSize, INT_MAX));
    }

    const int mCacheRecords;
    QMutex mRefreshMutex;
};
