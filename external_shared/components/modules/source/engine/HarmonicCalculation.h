#pragma once
// One spectral component per measuring window: the sample stream is
// correlated with a sine and a cosine table of one period of n samples, so
// the window value is the RMS value of the component whose period is n
// samples (with n = half a system period: the second harmonic).
// MainsSignallingCorrection corrects the amplitude of a mains-signalling
// frequency that falls between two spectral lines.

#include "BaseCalculation.h"

#include <vector>

class H_ComplexCalculation : public BaseCalculation
{
public:
    H_ComplexCalculation();

    // Rebuilds the tables for n samples per period (n > 0); nothing when n
    // is the current count. The table position stays unless it lies beyond
    // the new period.
    void setSamplesPerPeriod(unsigned int n);
    void setPointers(RB_ReadPointer<float>* pointer) { mPointer = pointer; }

    // Cosine- and sine-weighted sums of the block; the table position runs
    // on across blocks.
    void calcSubSum(unsigned int n) override;
    void scale(float& value) override = 0;
    // calcSubSum of count calculations over their next n samples together,
    // for calculations with the same period and table position (the
    // second-harmonic calculations of the voltages, stepped alike): each
    // calculation's sums are added in the order calcSubSum adds them, the
    // calculations interleaved so that their additions do not wait for one
    // another. False, with nothing read, when count is not the one handled
    // together or the tables differ; calcSubSum of each then does it.
    static bool calcSubSums(H_ComplexCalculation* const* calcs, int count, unsigned int n);
    void addToMeasInterval(rmsIntervallStruct& window, unsigned int n) override
    {
        window.realPart += mBlockReal;
        window.imaginaryPart += mBlockImaginary;
        window.count += n;
    }

    unsigned int samplesPerPeriod() const { return mSamplesPerPeriod; }
    unsigned int tableIndex() const { return mTableIndex; }
    float blockReal() const { return mBlockReal; }
    float blockImaginary() const { return mBlockImaginary; }

protected:
    // The sums of the block x of n samples from the table position on.
    void subSumOf(const float* x, unsigned int n);

    float mAngleStep = 0.0f;
    unsigned int mTableIndex = 0;
    RB_ReadPointer<float>* mPointer = nullptr;
    unsigned int mSamplesPerPeriod = 0;
    std::vector<float> mSin;
    std::vector<float> mCos;
    float mBlockReal = 0.0f;
    float mBlockImaginary = 0.0f;
};

class H_AmplCalculation final : public H_ComplexCalculation
{
public:
    void scale(float&) override {}
    void calcSingleRms(std::uint32_t eventWord, unsigned int n, bool& valid, float& value, bool& reset)
    {
        calcSingleRmsOf(*this, eventWord, n, valid, value, reset);
    }
    // calcSingleRms for a step whose sub-sum calcSubSums has computed.
    void calcWindows(std::uint32_t eventWord, unsigned int n, bool& valid, float& value, bool& reset)
    {
        calcRmsVariantOf(*this, eventWord, n, value, valid, reset, Variant0);
    }
    // sqrt(2 * (re^2 + im^2)) / count: the RMS value of the component.
    void calcInterval(rmsIntervallStruct& window, Quality* quality, unsigned int* events, float* value) override;
};

class MainsSignallingCorrection
{
public:
    virtual ~MainsSignallingCorrection() = default;

    // For the signalling frequency f (Hz): c = cos(2 pi (f mod 5) / 5); the
    // correction factor becomes 1 / (1 + (c - 1) * coefficient). Returns c - 1.
    float evaluateCorrection(float frequency);
    void applyCorrection(float& value) const { value *= mCorrectionFactor; }
    float correctionFactor() const { return mCorrectionFactor; }

private:
    float mCoefficient = 0.0255f;
    float mLineSpacing = 5.0f;
    float mCorrectionFactor = 1.0f;
};
