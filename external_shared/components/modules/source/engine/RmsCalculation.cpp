#include "RmsCalculation.h"

#include <algorithm>
#include <cmath>

void RmsCalculation::calcSubSum(unsigned int n)
{
    float* x = readBlock(mPointer, n);
    if (x == nullptr) {
        mSubSum = 0.0f;
        return;
    }
    multipyAccumulateSamples(x, x, n);
}

void RmsCalculation::scale(float& value)
{
    value = std::sqrt(value);
}

void PowerCalculation::calcSubSum(unsigned int n)
{
    float* u = readBlock(mFirst, n);
    float* i = readBlock(mSecond, n);
    if (u == nullptr || i == nullptr) {
        mSubSum = 0.0f;
        return;
    }
    multipyAccumulateSamples(u, i, n);
}

void UnsymetryCalculation::calcSubSum(unsigned int n)
{
    float* a = readBlock(mFirst, n);
    float* b = readBlock(mSecond, n);
    float* c = readBlock(mThird, n);
    if (a == nullptr || b == nullptr || c == nullptr) {
        mSubSum = 0.0f;
        return;
    }
    // The three-stream sum through a stack array, chunk by chunk; the
    // partial sums run on across the chunks.
    float s[kChunk];
    ProductSum sum;
    for (unsigned int done = 0; done < n;) {
        const unsigned int m = std::min(kChunk, n - done);
        addSamples(s, a + done, b + done, c + done, m);
        accumulateProducts(sum, s, s, m);
        done += m;
    }
    mSubSum = sum.total();
}

void UnsymetryCalculation::scale(float& value)
{
    value = mFactor * std::sqrt(value);
}

void QualityCalculation::calcSubSum(unsigned int n)
{
    mBlockEvents = 0;
    mBlockQuality = QualityFlags::Ok;
    const strEQT* block = readBlock(mPointer, n);
    if (block == nullptr) {
        return;
    }
    for (unsigned int i = 0; i < n; ++i) {
        mBlockQuality |= block[i].mQuality;
        mBlockEvents |= block[i].mEvent;
    }
}

void QualityCalculation::addToMeasInterval(rmsIntervallStruct& window, unsigned int)
{
    window.quality |= mBlockQuality;
    window.events |= mBlockEvents;
}

void QualityCalculation::calcInterval(rmsIntervallStruct& window, Quality* quality, unsigned int* events, float*)
{
    if (quality != nullptr) {
        *quality |= window.quality;
    }
    if (events != nullptr) {
        *events |= window.events;
    }
}

void QualityCalculation::calcRmsVariant(std::uint32_t eventWord, unsigned int n, bool& valid, Quality& quality,
                                        unsigned int& events, bool& reset, calculationVariant v)
{
    Variant& variant = mVariants[v == Variant1 ? 1 : 0];
    if (!variant.active) {
        return;
    }
    valid = rmsStateMachine(variant.rms, evalMeasWindowStartStop(v, eventWord), static_cast<int>(n), nullptr, &quality,
                            &events, reset);
}

void QualityCalculation::calcSingleRms(std::uint32_t eventWord, unsigned int n, bool& valid, Quality& quality,
                                       unsigned int& events, bool& reset)
{
    calcSubSum(n);
    calcRmsVariant(eventWord, n, valid, quality, events, reset, Variant0);
}

void QualityCalculation::calcSingleRms(std::uint32_t eventWord, unsigned int n, bool& valid0, Quality& quality0,
                                       unsigned int& events0, bool& reset0, bool& valid1, Quality& quality1,
                                       unsigned int& events1, bool& reset1)
{
    calcSubSum(n);
    calcRmsVariant(eventWord, n, valid0, quality0, events0, reset0, Variant0);
    calcRmsVariant(eventWord, n, valid1, quality1, events1, reset1, Variant1);
}

namespace RmsUtils {

float calcUnbRatio(float a, float b)
{
    if (static_cast<double>(b) < 1e-6) {
        return 0.0f;
    }
    if (b < a) {
        return 100.0f;
    }
    return 100.0f * a / b;
}

float SysfreqToFloat(EnumSysFreq frequency)
{
    switch (frequency) {
    case SysFreq50Hz:
        return 50.0f;
    case SysFreq60Hz:
        return 60.0f;
    default:
        return 0.0f;
    }
}

} // namespace RmsUtils
