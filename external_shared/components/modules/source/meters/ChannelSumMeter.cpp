/*
 * Keeps the latest value and quality of two inputs and emits their sum or difference. Both input
 * methods go through take(), which stores its slot and then triggers calculteAndSendOutput(). The
 * configuration is picked up there, before each calculation, so a changed subtract setting acts
 * from the next record on.
 */
#include "ChannelSumMeter.h"

#include <QMutexLocker>

ChannelSumMeter::ChannelSumMeter() : ChannelBaseSumMeter() {}

ChannelSumMeter::~ChannelSumMeter() = default;

void ChannelSumMeter::applyNewConfiguration()
{
    mReceivingConfig.configure();
}

void ChannelSumMeter::getNewConfiguration()
{
    if (!mReceivingConfig.newConfigurationAvailable()) {
        return;
    }
    mReceivingConfig.configure();
    {
        QMutexLocker lock(&mReceivingConfig.mMutex);
        mSubtract = mReceivingConfig.mParams.subtract;
    }
    configureChannel();
}

void ChannelSumMeter::calculateInput1(const XtqInput<double, Quality>& input)
{
    take(0, input);
}

void ChannelSumMeter::calculateInput2(const XtqInput<double, Quality>& input)
{
    take(1, input);
}

// A missing record or an index outside the record's values counts as 0.0 and still marks the input
// as received.
void ChannelSumMeter::take(int n, const XtqInput<double, Quality>& input)
{
    mTime = input.mXtq ? input.mXtq->getTimestamp() : timespec {};
    mQuality[n] = input.mXtq ? input.mXtq->getQualityFlags() : QualityFlags::Ok;
    double v = 0.0;
    if (input.mXtq && input.mValueIndex >= 0 &&
        static_cast<quint32>(input.mValueIndex) < input.mXtq->getNumberOfValues()) {
        v = input.mXtq->getValue(static_cast<quint32>(input.mValueIndex));
    }
    mValue[n] = v;
    mReceived[n] = true;
    calculteAndSendOutput();
}

void ChannelSumMeter::calculteAndSendOutput()
{
    getNewConfiguration();
    if (!mReceived[0] || !mReceived[1]) {
        return;
    }
    // With 5 on input 1 and 3 on input 2 the result is 8, or 2 when subtracting.
    const double result = mSubtract ? mValue[0] - mValue[1] : mValue[0] + mValue[1];
    DtqPointer record = Dtq::create(1, mTime, mQuality[0] | mQuality[1]);
    record->setValue(result, 0);
    XtqContainer out(record, XtqTypeDtq);
    out.mSend = true;
    emit signalOut(out.getDtq());
}

ChannelEnergyValues::ChannelEnergyValues() : ChannelBaseEnergyValues() {}

ChannelEnergyValues::~ChannelEnergyValues() = default;
