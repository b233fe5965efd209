/*
 * Logs four meter readings per record and can be reset selectively by channel index. Records on
 * sys are checked for four values, copied into mMeterValues and passed to the base class through
 * valueArrived. The index taken from the channel name in initialized decides which selective
 * resets apply, so it must be set before they arrive.
 */
#include "ChannelLoggerSystemMeter.h"

ChannelLoggerSystemMeter::ChannelLoggerSystemMeter() : LoggerSystemMeterChannel(LoggerTypeData, LoggerDataSystemMeter) {}

ChannelLoggerSystemMeter::~ChannelLoggerSystemMeter() = default;

QString ChannelLoggerSystemMeter::itemKey(bool& changed) const
{
    QMutexLocker lock(&mReceivingConfig.mMutex);
    changed = mReceivingConfig.mChanged.sys_config;
    return mReceivingConfig.mParams.sys_config;
}

void ChannelLoggerSystemMeter::initialized()
{
    mChannelIndex = static_cast<int>(getChannelIndexFromName());
    // An index out of range is reported but does not stop the logger; its readings are still
    // recorded.
    if (mChannelIndex < 1 || mChannelIndex > 100) {
        TRACK_ERROR("Channel Index must be from 1...100 current index:" << mChannelIndex
                                                                        << " reset will not work properly");
    }
}

// Positions the record does not fill stay 0: a record with 5 and 7 gives 5, 7, 0, 0, and a null
// record gives four zeros.
std::array<double, 4> ChannelLoggerSystemMeter::getQuadrantValues(const DtqPointer& record, unsigned int index)
{
    Q_UNUSED(index);
    std::array<double, 4> v {};
    for (quint32 i = 0; i < 4 && record && i < record->getNumberOfValues(); ++i) {
        v[i] = record->getValue(i);
    }
    return v;
}

DataSystemMeter ChannelLoggerSystemMeter::getMeterValues(const timespec& time, Quality quality) const
{
    DataSystemMeter r {};
    r.mTime = Timespec32(time);
    r.mQuality = quality;
    for (int i = 0; i < 4; ++i) {
        r.mValues[i] = mMeterValues[static_cast<std::size_t>(i)];
    }
    return r;
}

DataSystemMeter ChannelLoggerSystemMeter::rememberedRecord(const timespec& time, Quality quality) const
{
    return getMeterValues(time, quality);
}

// Stores just the four readings; rememberedRecord later combines them with the time and quality it
// is given.
void ChannelLoggerSystemMeter::remember(const DataSystemMeter& record)
{
    for (int i = 0; i < 4; ++i) {
        mMeterValues[static_cast<std::size_t>(i)] = record.mValues[i];
    }
}

void ChannelLoggerSystemMeter::calculateSys(const XtqInput<double, Quality>& input)
{
    calculateInput(input, 0);
}

void ChannelLoggerSystemMeter::calculateInput(const XtqInput<double, Quality>& input, unsigned int index)
{
    QMutexLocker lock(&mMutex);
    if (!input.mXtq) {
        TRACK_ERROR("inputDtq == nullptr");
        return;
    }
    if (!mStarted) {
        return;
    }
    // Without this check getQuadrantValues would fill the gaps with zeros, and these would be
    // logged as real readings.
    if (input.mXtq->getNumberOfValues() < 4) {
        // Not the four quadrant meters: rejected and counted.
        TRACK_ERROR(getFullName() << ": the record on sys holds " << input.mXtq->getNumberOfValues()
                                  << " values, four quadrant meters are needed; it is ignored");
        return;
    }
    const timespec t = input.mXtq->getTimestamp();
    const Quality q = input.mXtq->getQualityFlags();
    mMeterValues = getQuadrantValues(input.mXtq, index);
    valueArrived(getMeterValues(t, q));
}

void ChannelLoggerSystemMeter::calculateSelective_reset(const XtqInput<unsigned int, Quality>& input)
{
    // Stays 0 when the input has no value at its index, which matches no channel index from 1 to
    // 100.
    quint32 v = 0;
    if (input.mXtq && input.mValueIndex >= 0 &&
        static_cast<quint32>(input.mValueIndex) < input.mXtq->getNumberOfValues()) {
        v = input.mXtq->getValue(static_cast<quint32>(input.mValueIndex));
    }
    // A value of 7 resets the logger with channel index 7, while 0xFFFFFFFF resets whatever the
    // index is.
    if (v == 0xFFFFFFFFu || static_cast<int>(v) == mChannelIndex) {
        // The reset holder carries the command's time and quality, so the
        // reset's time is the command's.
        XtqInput<EtqFake, Quality>& holder = getSelectiveResetEtq(static_cast<int>(v));
        holder.mXtq = input.mXtq ? Etq::create(0, input.mXtq->getTimestamp(), input.mXtq->getQualityFlags()) : EtqPointer();
        calculateReset(holder);
    }
}

void ChannelLoggerSystemMeter::writeResetAudit(const XtqInput<EtqFake, Quality>& input)
{
    logReset(static_cast<ResetSourceType>(1), input, mChannelIndex, getName(), getLogger());
}

std::array<double, 4> ChannelLoggerSystemMeter::meterValues()
{
    // The copy is made under the lock, so the four readings come from one update and not from a
    // half-written one.
    QMutexLocker lock(&mMutex);
    return mMeterValues;
}
