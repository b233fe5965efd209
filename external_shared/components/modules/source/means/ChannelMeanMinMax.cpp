/*
 * Turns single float values into interval records of mean, minimum and maximum, with a trend and
 * an interval counter beside them. calculateSource takes a waiting configuration, picks the value,
 * widens the running extremes, lets MeanBase and mTrend do their step and sends what the resulting
 * bits ask for. The extremes of the running interval are in mMin and mMax; calcMeanEndValues moves
 * them to mLastMin and mLastMax, which setMeanOutput sends. With external synchronisation
 * calculateSynchinput closes the intervals instead.
 */
#include "ChannelMeanMinMax.h"

#include "TimeArithmetic.h"

#include <ErrorManagement.h>

#include <QMutexLocker>

namespace {

EnumMeanSyncSource syncSourceOf(int value)
{
    // Values other than 1 and 2 fall back to the clock, so 0 and 7 mean the same.
    switch (value) {
    case 1:
        return MeanSyncExternal;
    case 2:
        return MeanSyncTenMinuteTick;
    default:
        return MeanSyncClock;
    }
}

} // namespace

// Base classes are constructed before members, so the two MeanBase members handed to mTrend
// already exist here.
ChannelMeanMinMax::ChannelMeanMinMax() : ChannelBaseMeanMinMax(), MeanBase(1), mTrend(mMeanInterval, mIntervalStart)
{
}

ChannelMeanMinMax::~ChannelMeanMinMax() = default;

void ChannelMeanMinMax::getNewConfiguration()
{
    if (!mReceivingConfig.newConfigurationAvailable()) {
        return;
    }
    mReceivingConfig.configure();
    CaConfigParamsMeanMinMax p;
    {
        QMutexLocker lock(&mReceivingConfig.mMutex);
        p.copyConfiguration(mReceivingConfig.mParams);
    }
    mControl.meanType = p.meanType;
    meankinds::apply(*this, p.meanType);
    mControl.resetPending = true;
    mControl.enabled = p.modulExistence != 0;
    // Allows one new report of a wrong index under the new configuration.
    mControl.indexReported = false;
    mTrend.setTrendInterval(static_cast<long>(p.trendInterval));
    mTrend.setTrendDamping(static_cast<double>(p.trendDamping));
    mSyncFraction = 0.0f;
    mAlwaysSendCounter = p.alwaysSndInvCntr;
    mSyncSource = syncSourceOf(p.synchSource);
    const timespec length {static_cast<time_t>(p.interval < 0 ? 0 : p.interval), 0};
    if (p.interval <= 0 && p.numSamples == 0) {
        mControl.usable = false;
        TRACK_ERROR(getName() << ": Intervall ist 0s und .numSamples ist 0: es wird nichts gemittelt");
        return;
    }
    mControl.usable = setMeanInterval(length, p.numSamples);
}

void ChannelMeanMinMax::calculateSource(const XtqInput<float, Quality>& input)
{
    const VtqPointer& r = input.mXtq;
    const timespec t = r ? r->getTimestamp() : timespec {};
    const Quality q = r ? r->getQualityFlags() : QualityFlags::Ok;
    // This returns before getNewConfiguration, so a configuration that is waiting is taken with a
    // later record.
    if (r && !oxtime::isZero(t) && (q & QualityFlags::PrusTimeout) != 0) {
        TRACK_ERROR(getName() << ": Ungueltiger Messwert, Mittelwerte werden zurueckgesetzt");
        mControl.resetMean(*this);
        return;
    }
    if (!r || oxtime::isZero(t)) {
        ErrorManagement::Error(ErrorTypeError, ErrorCodes(6), QStringLiteral(__FILE__), __LINE__, "Xtq Time is 0");
    }
    getNewConfiguration();
    if (!mControl.enabled || !mControl.usable) {
        return;
    }
    float v = 0.0f;
    if (r && input.mValueIndex >= 0) {
        const quint32 index = static_cast<quint32>(input.mValueIndex);
        if (index >= r->getNumberOfValues()) {
            if (!mControl.indexReported) {
                mControl.indexReported = true;
                TRACK_ERROR(getName() << ": the source record holds " << r->getNumberOfValues()
                                      << " values, none at index " << index << "; such records are dropped");
            }
            return;
        }
        v = r->getValue(index);
    }
    // Merged after the checks above, so a dropped record leaves no flags behind for the next
    // output.
    mQuality |= q;
    VtqPointer held = Vtq::create(1, t, q);
    held->setValue(v, 0);
    setInput(held);
    if (mControl.clockChanged(mQuality)) {
        mIntervalEnd = t;
    }
    if (mControl.resetPending) {
        resetMean(t, v);
        return;
    }
    // Read before calculate, which may move the state on; the trend step below needs the state in
    // which this record was met.
    const MeanState before = getMeanState();
    if (before == MeanStateStart) {
        mLastMin = v;
        mLastMax = v;
    }
    // This must come before calculate: closing an interval moves the extremes away, and a value
    // that closes the interval would otherwise be missing from them.
    calcMinMax(v);
    quint32 bits = calculate(mSyncSource);
    const float m = getCurrentMeanValue(0);
    // The trend learns through bit 1 whether the interval was closed, and its own bits are added
    // to the same word, where bit 2 asks for a trend output.
    bits |= mTrend.calcTrendState(*held, before, (bits & 1u) != 0, mMeans.mCount1 + mMeans.mCount2, m);
    if ((bits & 2u) != 0) {
        setTrendOutput();
    }
    // With external synchronisation a closed interval is sent from calculateSynchinput and not
    // from here.
    if ((bits & 1u) != 0 && mSyncSource != MeanSyncExternal) {
        setMeanOutput(mCountLimit == 0 ? mEndCopy : t);
    }
    if ((bits & 4u) != 0 && !mAlwaysSendCounter) {
        setIntervalOutput(t);
    }
}

void ChannelMeanMinMax::calculateSynchinput(const XtqInput<EtqFake, Quality>& input)
{
    getNewConfiguration();
    if (!mControl.enabled || !mControl.usable || mSyncSource != MeanSyncExternal) {
        return;
    }
    const timespec t = input.mXtq ? input.mXtq->getTimestamp() : timespec {};
    // The override closes the interval for both the mean and the trend. The trend is sent first
    // because setMeanOutput clears mQuality, which both records are to carry.
    setIntervalToEnd(t);
    setTrendOutput();
    setMeanOutput(mIntervalEnd);
}

void ChannelMeanMinMax::calcMeanEndValues(const Xtq<float, Quality>& input, const timespec& time)
{
    // The old extremes are saved before the new interval starts from the input's first value. With
    // mMin 2, mMax 5 and a first value of 4, the last extremes become 2 and 5, and mMin and mMax
    // both become 4.
    mLastMin = mMin;
    mLastMax = mMax;
    const float first = input.getNumberOfValues() > 0 ? input.getValue(0) : 0.0f;
    mMin = first;
    mMax = first;
    MeanBase::calcMeanEndValues(input, time);
}

void ChannelMeanMinMax::setIntervalToEnd(const timespec& time)
{
    MeanBase::setIntervalToEnd(time);
    // getMean(0) is read after the base has closed the interval, so the trend gets the mean as
    // that step left it.
    mTrend.setIntervalToEnd(time, getMean(0));
}

void ChannelMeanMinMax::calcMinMax(float v)
{
    // A NaN makes both comparisons false and so leaves the extremes unchanged.
    if (v < mMin) {
        mMin = v;
    }
    if (v > mMax) {
        mMax = v;
    }
}

void ChannelMeanMinMax::resetMean(const timespec& t, float v)
{
    VtqPointer held = Vtq::create(1, t, mQuality);
    held->setValue(v, 0);
    setInput(held);
    // Taken before resetActualValues, so the trend restarts from the mean as it was before the
    // base's values are reset.
    const float m0 = calculateMeanValue(0);
    mMin = v;
    mMax = v;
    resetActualValues(*held);
    // The restart is not a closed interval: the next step keeps the quality.
    mStepResult = 0;
    mTrend.resetActualValues(*held, m0);
    setTrendOutput();
    setMeanOutput(mIntervalEnd);
    mControl.resetPending = false;
}

void ChannelMeanMinMax::setMeanOutput(const timespec& t)
{
    VtqPointer out = Vtq::create(3, t, mQuality);
    out->setValue(getMean(0), 0);
    out->setValue(mLastMin, 1);
    out->setValue(mLastMax, 2);
    emit signalOut(out);
    if (mAlwaysSendCounter) {
        setIntervalOutput(t);
    }
    mQuality = QualityFlags::Ok;
}

void ChannelMeanMinMax::setTrendOutput()
{
    // Stamped with the trend's own output time, which need not be the time of the current record.
    VtqPointer out = Vtq::create(1, mTrend.getOutputTime(), mQuality);
    out->setValue(mTrend.getTrend(), 0);
    emit signalOut_trend(out);
}

void ChannelMeanMinMax::setIntervalOutput(const timespec& t)
{
    VtqPointer out = Vtq::create(1, t, mQuality);
    out->setValue(getSyncFraction(), 0);
    emit signalInterval_count(out);
}
