#pragma once
// The adjustment (calibration) curves of the eight ADC channels: for the
// current signal level, the gain, offset and phase correction of every
// channel, interpolated linearly between up to 20 points of ascending RMS
// level, with an optional frequency dependence of the phase.

#include "TrackObject.h"

#include <cstdint>

class Adjust : public TrackObject
{
public:
    static constexpr int NumChannels = 8;
    static constexpr int MaxPoints = 20;

    struct strAdjustPoint
    {
        float amplitude;
        float gain;
        float offset;
        float sinPhi;
        float cosPhi;
    };

    struct strAdjustCurve
    {
        bool phaseSwitch;
        std::int32_t numberOfPoints; // used only with 1 to 20 points
        strAdjustPoint points[MaxPoints];
    };

    Adjust();
    ~Adjust() override;

    static void clearPoint(strAdjustPoint* point);
    void config(const strAdjustCurve* curves, float referenceFrequency, unsigned int sampleCount,
                bool frequencyDependent, bool inverted);
    static float interpolate(float x1, float y1, float x2, float y2, float x);
    void AdjustPhiFrequencyCompensation(float& cosPhi, float& sinPhi, float frequency) const;
    void calculateAdjustValuesRms(const float* rms, float frequency);
    void calculateAdjustValuesSqareSum(const unsigned int* squareSums, float frequency);

    void getAdjustGain(float* gains) const;
    void getAdjustOffset(float* offsets) const;
    void getAdjustPhi(float* sinPhi, float* cosPhi, unsigned int first, unsigned int count) const;

private:
    static bool usable(const strAdjustCurve& curve)
    {
        return curve.numberOfPoints >= 1 && curve.numberOfPoints <= MaxPoints;
    }

    strAdjustCurve mCurves[NumChannels];
    float mGains[NumChannels];
    float mOffsets[NumChannels];
    float mSinPhi[NumChannels];
    float mCosPhi[NumChannels];
    float mReferenceFrequency = 54.0f;
    unsigned int mSampleCount = 360;
    bool mFrequencyDependent = false;
    bool mInverted = false;
};
