/*
 * Narrows a double input to a float output record, keeping the input's time and adding a quality
 * flag when the value had to be clamped.
 */
#include "ChannelDtqToVtq.h"

#include <limits>

ChannelDtqToVtq::ChannelDtqToVtq(QObject* parent) : ChannelBaseDtqToVtq(parent) {}

ChannelDtqToVtq::~ChannelDtqToVtq() = default;

void ChannelDtqToVtq::configChanged()
{
    mIndexReport.rearm();
}

void ChannelDtqToVtq::calculateMeasuredvalue(const XtqInput<double, Quality>& input, XtqContainer& out)
{
    VtqPointer record = out.getVtq();
    // Returning here leaves mSend as the caller set it.
    if (!input.mXtq || !record) {
        return;
    }
    const double x = functions::selectedValue(input, "measuredvalue", *this, mName, mIndexReport);
    constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
    Quality quality = input.mXtq->getQuality();
    float value;
    // The range is tested before the cast because converting a double beyond the float range is
    // undefined: 1e39 becomes about 3.4e38. NaN fails both comparisons and reaches the plain cast.
    if (x > kMax) {
        value = std::numeric_limits<float>::max();
        quality |= QualityFlags::ValueManipulated;
    } else if (x < -kMax) {
        value = std::numeric_limits<float>::lowest();
        quality |= QualityFlags::ValueManipulated;
    } else {
        value = static_cast<float>(x);
    }
    record->setValue(value, 0);
    record->setTimestamp(input.mXtq->getTimestamp());
    record->setQuality(quality);
    out.mSend = true;
}
