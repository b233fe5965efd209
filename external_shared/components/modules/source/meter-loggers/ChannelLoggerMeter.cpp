/*
 * Turns records of a double input into logger records and hands them to the interval logic of the
 * base class through valueArrived. The overrides supply what that logic needs for this record
 * type: the configuration key, the storing of a reading and its return as a record.
 */
#include "ChannelLoggerMeter.h"

#include <MinMaxBase.h>

ChannelLoggerMeter::ChannelLoggerMeter() : LoggerMeterChannel(LoggerTypeData, LoggerDataXtqDouble) {}

ChannelLoggerMeter::~ChannelLoggerMeter() = default;

QString ChannelLoggerMeter::itemKey(bool& changed) const
{
    // Key and changed flag are read under one lock, so they belong to the same configuration
    // state.
    QMutexLocker lock(&mReceivingConfig.mMutex);
    changed = mReceivingConfig.mChanged.measuredvalue_config;
    return mReceivingConfig.mParams.measuredvalue_config;
}

DataXtq<double> ChannelLoggerMeter::rememberedRecord(const timespec& time, Quality quality) const
{
    DataXtq<double> r {};
    r.mTime = Timespec32(time);
    r.mQuality = quality;
    r.mValue = mLastValue;
    return r;
}

// Time and quality are not kept; the caller of rememberedRecord supplies them.
void ChannelLoggerMeter::remember(const DataXtq<double>& record)
{
    mLastValue = record.mValue;
}

void ChannelLoggerMeter::calculateMeasuredvalue(const XtqInput<double, Quality>& input)
{
    // Held until valueArrived returns, so that call runs with mMutex locked.
    QMutexLocker lock(&mMutex);
    if (!input.mXtq || !mStarted) {
        return;
    }
    DataXtq<double> record {};
    record.mTime = Timespec32(input.mXtq->getTimestamp());
    record.mQuality = input.mXtq->getQualityFlags();
    // With a negative index this 0 is logged, together with the record's time and quality.
    record.mValue = 0.0;
    if (input.mValueIndex >= 0) {
        if (static_cast<quint32>(input.mValueIndex) >= input.mXtq->getNumberOfValues()) {
            if (!mMissingReported) {
                mMissingReported = true;
                TRACK_ERROR(getFullName() << ": the record on measuredvalue holds " << input.mXtq->getNumberOfValues()
                                          << " values, none at the connection's index " << input.mValueIndex
                                          << "; such records are ignored");
            }
            return;
        }
        record.mValue = input.mXtq->getValue(static_cast<quint32>(input.mValueIndex));
    }
    valueArrived(record);
}

void ChannelLoggerMeter::writeResetAudit(const XtqInput<EtqFake, Quality>& input)
{
    Q_UNUSED(input);
    logReset(getName());
}

void ChannelLoggerMeter::logReset(const QByteArray& name)
{
    writeAuditEntry("Reset values of " + name);
}

double ChannelLoggerMeter::lastValue()
{
    QMutexLocker lock(&mMutex);
    return mLastValue;
}
