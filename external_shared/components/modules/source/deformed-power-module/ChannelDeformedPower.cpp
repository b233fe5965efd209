/*
 * Derives the distortion power from two input streams. The In_q handler only gathers a sum, a
 * count and quality flags; the In_q_h1 handler turns them into one output and clears them, so each
 * output covers the inputs since the one before. Both fetch their number through selectedValue.
 */
#include "ChannelDeformedPower.h"

#include "DeformedPowerModule.h"
#include "MoCaFactory.h"

#include <cmath>

ChannelDeformedPower::ChannelDeformedPower(QObject* parent) : ChannelBaseDeformedPower(parent) {}

ChannelDeformedPower::~ChannelDeformedPower() = default;

bool ChannelDeformedPower::selectedValue(const XtqInput<float, Quality>& input, bool& reported, float& value)
{
    // The sign is tested before the cast below, which would turn a negative index into a huge one.
    // This case leaves the reported flag alone.
    if (!input.mXtq || input.mValueIndex < 0) {
        return false;
    }
    const quint32 index = static_cast<quint32>(input.mValueIndex);
    if (index >= input.mXtq->getNumberOfValues()) {
        if (!reported) {
            TRACK_ERROR(getName().constData() << ": value index " << input.mValueIndex << " outside the record of "
                                              << input.mXtq->getNumberOfValues() << " values, taken as no value");
            reported = true;
        }
        return false;
    }
    reported = false;
    value = input.mXtq->getValue(index);
    return true;
}

void ChannelDeformedPower::calculateIn_q(const XtqInput<float, Quality>& input)
{
    float value = 0.0f;
    if (selectedValue(input, mInQReported, value)) {
        mSum += value;
    }
    // The count rises even when no value could be selected, so such an input enters the mean as 0.
    ++mCount;
    if (input.mXtq) {
        mQuality |= input.mXtq->getQualityFlags();
    }
}

void ChannelDeformedPower::calculateIn_q_h1(const XtqInput<float, Quality>& input, XtqContainer& outOut)
{
    float h = 0.0f;
    // Without a usable value h stays 0 and the result is the magnitude of the mean.
    selectedValue(input, mInQH1Reported, h);
    const float h2 = h * h;
    float d = 0.0f;
    if (mCount != 0) {
        const float m = mSum / static_cast<float>(mCount);
        const float m2 = m * m;
        // A sum of 10 over 2 inputs gives m = 5; with h = 3 the result is sqrt(25 - 9) = 4. The
        // comparison keeps a negative number out of the root.
        d = m2 >= h2 ? std::sqrt(m2 - h2) : 0.0f;
    } else {
        // No reactive power arrived since the last output (the first output
        // after a start, or a fundamental that overtook it): the 0 is no
        // measurement and must not read as a good one.
        mQuality |= QualityFlags::ModuleInterval_Incomplete;
    }
    VtqPointer out = outOut.getVtq();
    if (out) {
        if (input.mXtq) {
            out->setTimestamp(input.mXtq->getTimestamp());
            out->setQuality(input.mXtq->getQualityFlags() | mQuality);
        } else {
            out->setTimestamp(timespec {0, 0});
            out->setQuality(mQuality);
        }
        out->setValue(d, 0);
        outOut.mSend = true;
    }
    // Cleared even when no output record was available, so the next mean starts afresh.
    mSum = 0.0f;
    mCount = 0;
    mQuality = QualityFlags::Ok;
}

OX_REGISTER_MOCA_CLASS(ChannelDeformedPower);

namespace deformedpowermodule {

int registerDeformedPowerModuleClasses()
{
    return mocafactory::registerMoCaClass<ChannelDeformedPower>("ChannelDeformedPower") >= 0 ? 1 : 0;
}

} // namespace deformedpowermodule
