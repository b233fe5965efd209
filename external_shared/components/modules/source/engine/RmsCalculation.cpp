/*
 * Passes a window's collected quality and event bits to the caller and supplies two small
 * conversion helpers.
 */
#include "RmsCalculation.h"

#include <algorithm>
#include <cmath>

void QualityCalculation::calcInterval(rmsIntervallStruct& window, Quality* quality, unsigned int* events, float*)
{
    // Either output may be null and is then skipped.
    if (quality != nullptr) {
        *quality |= window.quality;
    }
    if (events != nullptr) {
        *events |= window.events;
    }
}

namespace RmsUtils {

float calcUnbRatio(float a, float b)
{
    // Tested before the comparison, so a = 5, b = 0 gives 0 rather than 100.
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
