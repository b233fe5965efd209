#pragma once
// The min/mean/max array modules (module types MeanMinMaxArray12 and
// MeanMinMaxArray24) and the settings channel of their family
// (MeanMinMaxArrayModuleSettings, no ports, no configuration).
//
// Each record on "source" gives the N values from the connection's index on;
// a record that does not hold them all (or a negative index) is dropped and
// reported once per configuration. ".meaninterval" 0 stops all processing
// ("Intervall ist 0s" at each such configuration). Every closed interval
// gives one record of 3N values on "out" (stamped with the interval's end,
// or with the closing record's time in sample mode) and, with a ten-minute
// tick, the interval counter on "interval_count".

#include "ChannelBaseMeanMinMaxArray12.h"
#include "ChannelBaseMeanMinMaxArray24.h"
#include "ChannelBaseMeanMinMaxArrayModuleSettings.h"
#include "MeanMinMaxArray.h"

#include <TimeUtils.h>

#include <QMutexLocker>

template <typename Base, typename Params, int N>
class MeanMinMaxArrayChannel : public Base, public MeanMinMaxArray<N>
{
public:
    using Array = MeanMinMaxArray<N>;

    // The held record, N values stamped now; the base's initialisation step
    // is not run.
    bool initialize() override
    {
        this->mHeld = Vtq::create(Array::kSize, TimeUtils::getTime(), QualityFlags::Ok);
        return true;
    }

    void getNewConfiguration() override
    {
        if (!this->mReceivingConfig.newConfigurationAvailable()) {
            return;
        }
        this->mReceivingConfig.configure();
        Params p;
        {
            QMutexLocker lock(&this->mReceivingConfig.mMutex);
            p.copyConfiguration(this->mReceivingConfig.mParams);
        }
        this->mControl.meanType = p.meanType;
        meankinds::apply(*this, p.meanType);
        this->mControl.enabled = p.modulExistence != 0;
        this->mControl.resetPending = true;
        this->mControl.indexReported = false;
        this->setIgnoreManipulated(p.ignoreManipulatedValues);
        mSyncSource = p.synchSource == 1   ? MeanSyncExternal
                      : p.synchSource == 2 ? MeanSyncTenMinuteTick
                                           : MeanSyncClock;
        if (p.meaninterval <= 0) {
            this->mControl.usable = false;
            TRACK_ERROR(this->getName() << ": Intervall ist 0s");
            return;
        }
        this->mControl.usable = this->setMeanInterval(timespec {static_cast<time_t>(p.meaninterval), 0}, p.numSamples);
    }

    void calculateSource(const XtqInput<float, Quality>& input) override
    {
        const VtqPointer& r = input.mXtq;
        const timespec t = r ? r->getTimestamp() : timespec {};
        const Quality q = r ? r->getQualityFlags() : QualityFlags::Ok;
        if (oxtime::isZero(t)) {
            TRACK_ERROR(this->getName() << ": Input UTC = 0");
            return;
        }
        if ((q & QualityFlags::PrusTimeout) != 0) {
            TRACK_ERROR(this->getName() << ": Ungueltiger Messwert, Mittelwerte werden zurueckgesetzt");
            this->mControl.resetMean(*this);
            return;
        }
        getNewConfiguration();
        if (!this->mControl.usable) {
            return;
        }
        const int index = input.mValueIndex;
        const quint32 n = r->getNumberOfValues();
        if (index < 0 || static_cast<quint64>(index) + Array::kSize > n) {
            if (!this->mControl.indexReported) {
                this->mControl.indexReported = true;
                TRACK_ERROR(this->getName() << ": the source record holds " << n << " values, not " << Array::kSize
                                            << " from index " << index << "; such records are dropped");
            }
            return;
        }
        timespec outTime {};
        const quint32 bits = this->calculateArraySource(*r, static_cast<quint32>(index), outTime, mSyncSource);
        if ((bits & 1u) != 0) {
            if (oxtime::isZero(outTime)) {
                TRACK_ERROR(this->getName() << ": UTC = 0");
            }
            setMeanOutput(outTime);
        }
        if ((bits & 4u) != 0) {
            setIntervalOutput(t);
        }
    }

    void setMeanOutput(const timespec& t) { emit this->signalOut(this->createMeanOutput(t)); }

    void setIntervalOutput(const timespec& t)
    {
        VtqPointer out = Vtq::create(1, t, this->mQuality);
        out->setValue(this->getSyncFraction(), 0);
        emit this->signalInterval_count(out);
    }

    const log4cxx::LoggerPtr& getLogger() const { return Base::getLogger(); }

private:
    EnumMeanSyncSource mSyncSource = MeanSyncClock;
};

class ChannelMeanMinMaxArray12
    : public MeanMinMaxArrayChannel<ChannelBaseMeanMinMaxArray12, CaConfigParamsMeanMinMaxArray12, 12>
{
    Q_OBJECT

public:
    ChannelMeanMinMaxArray12();
    ~ChannelMeanMinMaxArray12() override;
};

class ChannelMeanMinMaxArray24
    : public MeanMinMaxArrayChannel<ChannelBaseMeanMinMaxArray24, CaConfigParamsMeanMinMaxArray24, 24>
{
    Q_OBJECT

public:
    ChannelMeanMinMaxArray24();
    ~ChannelMeanMinMaxArray24() override;
};

class ChannelMeanMinMaxArrayModuleSettings : public ChannelBaseMeanMinMaxArrayModuleSettings
{
    Q_OBJECT

public:
    ChannelMeanMinMaxArrayModuleSettings();
    ~ChannelMeanMinMaxArrayModuleSettings() override;
};
