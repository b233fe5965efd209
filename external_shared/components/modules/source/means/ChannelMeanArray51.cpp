/*
 * Averages the first 51 values of each source record side by side and emits one record of means
 * per interval. calculateSource copies the values into a new held record, takes a waiting
 * configuration, and then either restarts the mean or passes the record to MeanBase through
 * setInput and calculate. The bits that calculate answers decide which outputs are sent. mQuality
 * gathers the flags of incoming records until setMeanOutput has sent them and sets it back to Ok.
 */
#include "ChannelMeanArray51.h"

#include "TimeArithmetic.h"

#include <TimeUtils.h>

#include <QMutexLocker>

ChannelMeanArray51::ChannelMeanArray51() : ChannelBaseMeanArray51(), MeanBase(kSize) {}

ChannelMeanArray51::~ChannelMeanArray51() = default;

bool ChannelMeanArray51::initialize()
{
    mHeld = Vtq::create(kSize, TimeUtils::getTime(), QualityFlags::Ok);
    return true;
}

void ChannelMeanArray51::getNewConfiguration()
{
    if (!mReceivingConfig.newConfigurationAvailable()) {
        return;
    }
    mReceivingConfig.configure();
    CaConfigParamsMeanArray51 p;
    {
        // The lock covers just the copy; everything after it works on the local p.
        QMutexLocker lock(&mReceivingConfig.mMutex);
        p.copyConfiguration(mReceivingConfig.mParams);
    }
    mControl.meanType = p.meanType;
    meankinds::apply(*this, p.meanType);
    mSyncFraction = 0.0f;
    mControl.enabled = p.modulExistence != 0;
    // The next record that gets past the checks restarts the mean with the new settings and is not
    // passed to calculate.
    mControl.resetPending = true;
    mAlwaysSendCounter = p.alwaysSndInvCntr;
    mSyncSource = p.synchSource == 1 ? MeanSyncExternal : p.synchSource == 2 ? MeanSyncTenMinuteTick : MeanSyncClock;
    if (p.interval <= 0 && p.numSamples == 0) {
        mControl.usable = false;
        TRACK_ERROR(getName() << ": Intervall ist 0s und .numSamples ist 0: es wird nichts gemittelt");
        return;
    }
    // A negative length counts as 0: interval -5 with numSamples 10 gives length 0 and a count of
    // 10.
    mControl.usable = setMeanInterval(timespec {static_cast<time_t>(p.interval < 0 ? 0 : p.interval), 0}, p.numSamples);
}

void ChannelMeanArray51::calculateSource(const XtqInput<float, Quality>& input)
{
    const VtqPointer& r = input.mXtq;
    const Quality q = r ? r->getQualityFlags() : QualityFlags::Ok;
    const timespec t = r ? r->getTimestamp() : timespec {};
    // Merged before the size check, so even a record that is dropped as too short leaves its flags
    // for the next output.
    mQuality |= q;
    const quint32 n = r ? r->getNumberOfValues() : 0;
    // A missing record has n = 0 and leaves here, so r can be used without a further test below.
    if (n < kSize) {
        TRACK_ERROR("Arraygroesse des Eingangs ist zu klein: " << n);
        return;
    }
    if ((q & QualityFlags::PrusTimeout) != 0) {
        TRACK_ERROR(getName() << ": Ungueltiger Messwert, Mittelwerte werden zurueckgesetzt");
        mControl.resetMean(*this);
        return;
    }
    getNewConfiguration();
    // The held record is replaced, not changed: the mean may still hold the
    // previous one.
    VtqPointer held = Vtq::create(kSize, t, q);
    held->setValues(r->data(), 0, kSize);
    mHeld = held;
    if (!mControl.enabled || !mControl.usable) {
        return;
    }
    if (mControl.clockChanged(mQuality)) {
        mIntervalEnd = t;
    }
    if (mControl.resetPending) {
        float v = 0.0f;
        // The connection's index matters just for this start value, which resetMean puts into all
        // 51 places; an index outside the record gives 0.
        if (input.mValueIndex >= 0 && static_cast<quint32>(input.mValueIndex) < n) {
            v = r->getValue(static_cast<quint32>(input.mValueIndex));
        }
        resetMean(t, v);
        // Set after the restart because resetMean ends with mQuality at Ok. The flag therefore
        // travels with the next output and not with the restart record.
        mQuality |= QualityFlags::ModuleReset;
        return;
    }
    setInput(mHeld);
    const quint32 bits = calculate(mSyncSource);
    // Bit 1 reports a closed interval, bit 4 a due interval counter. Without a count limit the
    // mean is stamped with the interval's end, otherwise with the time of the closing record.
    if ((bits & 1u) != 0) {
        setMeanOutput(mCountLimit == 0 ? mEndCopy : t);
    }
    // With mAlwaysSendCounter the counter already goes out with each mean.
    if ((bits & 4u) != 0 && !mAlwaysSendCounter) {
        setIntervalOutput(t);
    }
}

void ChannelMeanArray51::resetMean(const timespec& t, float v)
{
    VtqPointer held = Vtq::create(kSize, t, mQuality);
    for (quint32 i = 0; i < kSize; ++i) {
        held->setValue(v, i);
    }
    mHeld = held;
    setInput(held);
    resetActualValues(*held);
    // The restart is not a closed interval: the next step keeps the quality.
    mStepResult = 0;
    setMeanOutput(mIntervalEnd);
    mControl.resetPending = false;
}

void ChannelMeanArray51::setMeanOutput(const timespec& t)
{
    VtqPointer out = Vtq::create(kSize, t, mQuality);
    out->setValues(getMeans().data(), 0, kSize);
    emit signalOut(out);
    // The counter is sent before mQuality is cleared, so it carries the same quality as its mean.
    if (mAlwaysSendCounter) {
        setIntervalOutput(t);
    }
    mQuality = QualityFlags::Ok;
}

void ChannelMeanArray51::setIntervalOutput(const timespec& t)
{
    VtqPointer out = Vtq::create(1, t, mQuality);
    out->setValue(getSyncFraction(), 0);
    emit signalInterval_count(out);
}
