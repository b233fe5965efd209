/*
 * Keeps the squared magnitude of every spectrum line and derives group values, distortion
 * percentages and the mains-signalling voltage from those squares. setParameters and
 * calculateSquares come first; the array filled by calculateSubGroup is then the input of
 * calculateThdS, calculateTddS and supressLowLevels. usableOrders bounds the loops over orders, so
 * group entries beyond it are neither read nor written.
 */
#include "HarmonicSubgroup.h"

#include <algorithm>
#include <cmath>

namespace pq {

HarmonicSubgroup::HarmonicSubgroup(unsigned int points)
    : mPoints(points)
    , mSquares(points, 0.0f)
{
}

void HarmonicSubgroup::setParameters(unsigned int periodsPerWindow, unsigned int harmonicCount)
{
    mPeriods = periodsPerWindow;
    mHarmonics = harmonicCount;
}

unsigned int HarmonicSubgroup::usableOrders() const
{
    if (mPeriods == 0) {
        return 0;
    }
    // Order h needs line h*f + 1 (its upper neighbour) within the spectrum.
    const unsigned int limit = mPoints > 1 ? (mPoints - 2) / mPeriods + 1 : 0;
    return std::min(mHarmonics, limit);
}

void HarmonicSubgroup::calculateSquares(const float* re, const float* im)
{
    for (unsigned int k = 0; k < mPoints; ++k) {
        mSquares[k] = re[k] * re[k] + im[k] * im[k];
    }
}

void HarmonicSubgroup::calculateSubGroup(float* groups, unsigned int firstOrder)
{
    const unsigned int orders = usableOrders();
    for (unsigned int h = firstOrder; h < orders; ++h) {
        if (h == 0) {
            // The scaled DC line holds sqrt(2) times the mean, so this factor gives back the
            // magnitude of the mean.
            groups[0] = std::sqrt(line(0)) * static_cast<float>(M_SQRT1_2);
            continue;
        }
        const unsigned int k = h * mPeriods;
        groups[h] = std::sqrt(line(k - 1) + line(k) + line(k + 1));
    }
}

void HarmonicSubgroup::calculateCenteredInterharmonicGroup(float* groups)
{
    const unsigned int orders = usableOrders();
    for (unsigned int h = 0; h < orders; ++h) {
        const unsigned int first = h == 0 ? 1 : h * mPeriods + 2;
        const unsigned int last = (h + 1) * mPeriods - 2; // inclusive
        float sum = 0.0f;
        for (unsigned int k = first; k <= last && k < mPoints; ++k) {
            sum += line(k);
        }
        groups[h] = std::sqrt(sum);
    }
}

void HarmonicSubgroup::calculateComplexValues(const float* re, const float* im, const float* /*groups*/,
                                              std::complex<float>* values)
{
    // usableOrders keeps k inside re and im, which are indexed directly here; values above the
    // last computed order stay as they were.
    const unsigned int orders = std::min(usableOrders(), 51u);
    for (unsigned int h = 0; h < orders; ++h) {
        const unsigned int k = h * mPeriods;
        values[h] = std::complex<float>(re[k], im[k]);
    }
}

float HarmonicSubgroup::calculateThd() const
{
    const unsigned int orders = usableOrders();
    if (orders < 2) {
        return 0.0f;
    }
    const float fundamental = std::sqrt(line(mPeriods));
    if (fundamental < 1e-6f) {
        return 0.0f;
    }
    float sum = 0.0f;
    for (unsigned int h = 2; h < orders; ++h) {
        sum += line(h * mPeriods);
    }
    return std::sqrt(sum) * 100.0f / fundamental;
}

float HarmonicSubgroup::calculateThdS(const float* groups) const
{
    const unsigned int orders = usableOrders();
    if (orders < 2 || groups[1] < 1e-6f) {
        return 0.0f;
    }
    float sum = 0.0f;
    for (unsigned int h = 2; h < orders; ++h) {
        sum += groups[h] * groups[h];
    }
    return std::sqrt(sum) * 100.0f / groups[1];
}

float HarmonicSubgroup::calculateTdd(float referenceAmplitude) const
{
    // Written as a negation so that NaN is refused as well.
    if (!(referenceAmplitude > 0.0f)) {
        return 0.0f;
    }
    float sum = 0.0f;
    for (unsigned int h = 2; h < usableOrders(); ++h) {
        sum += line(h * mPeriods);
    }
    // The peak reference becomes an RMS value: 100 gives 70.7, so harmonics of 7.07 RMS in total
    // are 10 percent.
    return std::sqrt(sum) * 100.0f / (referenceAmplitude * static_cast<float>(M_SQRT1_2));
}

float HarmonicSubgroup::calculateTddS(float referenceAmplitude, const float* groups) const
{
    if (!(referenceAmplitude > 0.0f)) {
        return 0.0f;
    }
    float sum = 0.0f;
    for (unsigned int h = 2; h < usableOrders(); ++h) {
        sum += groups[h] * groups[h];
    }
    return std::sqrt(sum) * 100.0f / (referenceAmplitude * static_cast<float>(M_SQRT1_2));
}

void HarmonicSubgroup::supressLowLevels(float threshold, float* groups) const
{
    for (unsigned int h = 0; h < usableOrders(); ++h) {
        // The fundamental is kept whatever its size, since calculateThdS divides by it.
        if (h != 1 && groups[h] < threshold) {
            groups[h] = 0.0f;
        }
    }
}

void HarmonicSubgroup::setMainsSignallingIndex(float line)
{
    // Bounded here, so that the line numbers derived from it always fit an
    // unsigned int: a line at or beyond the spectrum's end carries nothing.
    if (!std::isfinite(line) || !(line > 0.0f)) {
        mMainsLine = 0.0f;
    } else {
        mMainsLine = std::min(line, static_cast<float>(mPoints));
    }
}

float HarmonicSubgroup::calculateMainSignallingVoltage() const
{
    if (mPoints == 0) {
        return 0.0f;
    }
    const float nearest = std::round(mMainsLine);
    if (std::fabs(mMainsLine - nearest) < 0.05f) {
        return std::sqrt(line(static_cast<unsigned int>(nearest)));
    }
    const long base = static_cast<long>(std::floor(mMainsLine));
    float sum = 0.0f;
    for (long k = base - 1; k <= base + 2; ++k) {
        // An index below 1 would start at line -1, which is skipped; neighbours past the end count
        // as 0 through line().
        if (k >= 0) {
            sum += line(static_cast<unsigned int>(k));
        }
    }
    return std::sqrt(sum);
}

} // namespace pq
