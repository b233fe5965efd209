/*
 * Derives gain, offset and phase (as a sine/cosine pair) for each channel from a calibration curve
 * over amplitude. config() stores the curves and takes start values from their first points;
 * calculateAdjustValuesRms() then looks up the measured amplitude, and
 * calculateAdjustValuesSqareSum() feeds it from raw square sums. The getters copy out the latest
 * results, which channels without a usable curve keep unchanged.
 */
#include "Adjust.h"

#include "InputFactors.h"

#include <cmath>
#include <cstring>

Adjust::Adjust() : TrackObject("Adjust")
{
    for (int c = 0; c < NumChannels; ++c) {
        mCurves[c].phaseSwitch = false;
        mCurves[c].numberOfPoints = 0;
        for (strAdjustPoint& p : mCurves[c].points) {
            clearPoint(&p);
        }
        mGains[c] = InputFactors::sBaseDefaultInputFactors[c];
        mOffsets[c] = 0.0f;
        mSinPhi[c] = 0.0f;
        mCosPhi[c] = 1.0f;
    }
}

Adjust::~Adjust() = default;

void Adjust::clearPoint(strAdjustPoint* point)
{
    point->amplitude = 0.0f;
    point->gain = 0.0f;
    point->offset = 0.0f;
    point->sinPhi = 0.0f;
    point->cosPhi = 0.0f;
}

void Adjust::config(const strAdjustCurve* curves, float referenceFrequency, unsigned int sampleCount,
                    bool frequencyDependent, bool inverted)
{
    mReferenceFrequency = referenceFrequency;
    mSampleCount = sampleCount;
    mFrequencyDependent = frequencyDependent;
    mInverted = inverted;
    // Copies the whole array, so curves must point to NumChannels entries.
    std::memcpy(mCurves, curves, sizeof(mCurves));
    for (int c = 0; c < NumChannels; ++c) {
        // A curve without usable points keeps the present values: its
        // zeroed first point would set the gain to 0.
        if (!usable(mCurves[c])) {
            continue;
        }
        const strAdjustPoint& first = mCurves[c].points[0];
        mGains[c] = first.gain;
        mSinPhi[c] = mCurves[c].phaseSwitch ? first.sinPhi : 0.0f;
        mCosPhi[c] = mCurves[c].phaseSwitch ? first.cosPhi : 1.0f;
    }
}

// Linear between two points: (10, 1.0) and (20, 1.2) at x = 15 give (5 * 1.2 + 5 * 1.0) / 10 =
// 1.1. Equal x values return y1 instead of dividing by zero.
float Adjust::interpolate(float x1, float y1, float x2, float y2, float x)
{
    if (x1 == x2) {
        return y1;
    }
    return ((x - x1) * y2 + (x2 - x) * y1) / (x2 - x1);
}

void Adjust::AdjustPhiFrequencyCompensation(float& cosPhi, float& sinPhi, float frequency) const
{
    // The negated comparisons also catch NaN.
    if (!(frequency > 0.0f) || !(mReferenceFrequency > 0.0f)) {
        // No usable frequency: the pair stays as it is.
        return;
    }
    const float phi = std::atan2(sinPhi, cosPhi);
    // With a reference of 50 and a frequency of 60, an angle of 0.1 becomes 0.12, or about 0.083
    // when inverted.
    const float factor = mInverted ? mReferenceFrequency / frequency : frequency / mReferenceFrequency;
    cosPhi = std::cos(phi * factor);
    sinPhi = std::sin(phi * factor);
}

void Adjust::calculateAdjustValuesRms(const float* rms, float frequency)
{
    for (int c = 0; c < NumChannels; ++c) {
        const strAdjustCurve& curve = mCurves[c];
        if (!usable(curve)) {
            continue;
        }
        const int n = curve.numberOfPoints;
        const float x = rms[c];
        const strAdjustPoint& first = curve.points[0];
        const strAdjustPoint& last = curve.points[n - 1];
        const strAdjustPoint* point = nullptr;
        if (n == 1 || x <= first.amplitude) {
            point = &first;
        } else if (x >= last.amplitude) {
            point = &last;
        }
        if (point != nullptr) {
            mGains[c] = point->gain;
            mOffsets[c] = point->offset;
            if (curve.phaseSwitch) {
                mSinPhi[c] = point->sinPhi;
                mCosPhi[c] = point->cosPhi;
            }
        } else {
            int k = 1;
            // Finds the first point above x, which relies on ascending amplitudes. For 10, 20, 40
            // and x = 25, k ends at 2 and the values lie between points 1 and 2.
            while (k < n - 1 && !(curve.points[k].amplitude > x)) {
                ++k;
            }
            const strAdjustPoint& a = curve.points[k - 1];
            const strAdjustPoint& b = curve.points[k];
            mGains[c] = interpolate(a.amplitude, a.gain, b.amplitude, b.gain, x);
            mOffsets[c] = interpolate(a.amplitude, a.offset, b.amplitude, b.offset, x);
            if (curve.phaseSwitch) {
                mSinPhi[c] = interpolate(a.amplitude, a.sinPhi, b.amplitude, b.sinPhi, x);
                mCosPhi[c] = interpolate(a.amplitude, a.cosPhi, b.amplitude, b.cosPhi, x);
            }
        }
        // The pair was just reloaded from the curve, so the scaling does not build up over calls.
        // With phaseSwitch off, config() left the angle at 0, which scaling does not change.
        if (mFrequencyDependent) {
            AdjustPhiFrequencyCompensation(mCosPhi[c], mSinPhi[c], frequency);
        }
    }
}

void Adjust::calculateAdjustValuesSqareSum(const unsigned int* squareSums, float frequency)
{
    float rms[NumChannels];
    for (int c = 0; c < NumChannels; ++c) {
        const strAdjustCurve& curve = mCurves[c];
        if (!usable(curve) || mSampleCount == 0) {
            rms[c] = 0.0f;
            continue;
        }
        // Widened first, because a sum from 33554432 up would overflow 32 bits when multiplied by
        // 128. A sum of 5000 over 64 samples gives 640000 / 64 = 10000, root 100; a last-point
        // gain of 0.5 makes that 50.
        const std::uint64_t scaled = static_cast<std::uint64_t>(squareSums[c]) * 128u;
        const double meanSquare = static_cast<double>(scaled) / static_cast<double>(mSampleCount);
        rms[c] = static_cast<float>(std::sqrt(meanSquare) * curve.points[curve.numberOfPoints - 1].gain);
    }
    calculateAdjustValuesRms(rms, frequency);
}

void Adjust::getAdjustGain(float* gains) const
{
    std::memcpy(gains, mGains, sizeof(mGains));
}

void Adjust::getAdjustOffset(float* offsets) const
{
    std::memcpy(offsets, mOffsets, sizeof(mOffsets));
}

void Adjust::getAdjustPhi(float* sinPhi, float* cosPhi, unsigned int first, unsigned int count) const
{
    // Results are packed from index 0; entries past the last channel are left untouched.
    for (unsigned int i = 0; i < count && first + i < static_cast<unsigned int>(NumChannels); ++i) {
        sinPhi[i] = mSinPhi[first + i];
        cosPhi[i] = mCosPhi[first + i];
    }
}
