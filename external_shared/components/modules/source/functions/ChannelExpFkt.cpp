#include "ChannelExpFkt.h"

#include <cmath>

ChannelExpFkt::ChannelExpFkt(QObject* parent) : ChannelBaseExpFkt(parent) {}

ChannelExpFkt::~ChannelExpFkt() = default;

void ChannelExpFkt::getNewConfiguration()
{
    if (mReceivingConfig.newConfigurationAvailable()) {
        mReceivingConfig.configure();
        configureChannel();
    }
}

void ChannelExpFkt::configureChannel()
{
    mIndexReport.rearm();
    if (!mReceivingConfig.mChanged.mSummary) {
        return;
    }
    // The key is an int; its bits are read as the unsigned number of ticks.
    const float ticks = static_cast<float>(static_cast<quint32>(mReceivingConfig.mParams.settlingTime));
    if (ticks == 0.0f) {
        mK = 1.0f;
        return;
    }
    mK = 1.0f - std::exp(-kTickLength / (ticks * kTimeConstantRatio));
}

void ChannelExpFkt::calculateSource(const XtqInput<float, Quality>& input)
{
    const float value = functions::selectedValue(input, "source", *this, mName, mIndexReport);
    // One NaN or infinity would stay in the output for good: the filter has
    // no reset. Such a value is not taken over.
    if (std::isfinite(value)) {
        mX = value;
    }
}

void ChannelExpFkt::calculateTick(const XtqInput<EtqFake, Quality>& input, XtqContainer& out)
{
    getNewConfiguration();
    mY = mY + (mX - mY) * mK;
    VtqPointer record = out.getVtq();
    if (!record) {
        return;
    }
    record->setValue(mY, 0);
    record->setTimestamp(input.mXtq ? input.mXtq->getTimestamp() : timespec {0, 0});
    record->setQuality(QualityFlags::Ok);
    out.mSend = true;
}
