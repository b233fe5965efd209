#include "HarmonicCalculation.h"

#include "ErrorManagement.h"

#include <algorithm>
#include <cmath>

H_ComplexCalculation::H_ComplexCalculation()
{
    setSamplesPerPeriod(360);
}

void H_ComplexCalculation::setSamplesPerPeriod(unsigned int n)
{
    if (n == mSamplesPerPeriod) {
        return;
    }
    if (n == 0) {
        TRACK_ERROR("H_ComplexCalculation: 0 samples per period refused, keeping " << mSamplesPerPeriod);
        return;
    }
    mSamplesPerPeriod = n;
    mAngleStep = 6.2831855f / static_cast<float>(n);
    mSin.resize(n);
    mCos.resize(n);
    for (unsigned int k = 0; k < n; ++k) {
        const float angle = static_cast<float>(k) * mAngleStep;
        mSin[k] = std::sin(angle);
        mCos[k] = std::cos(angle);
    }
    if (mTableIndex >= n) {
        mTableIndex = 0;
    }
}

void H_ComplexCalculation::calcSubSum(unsigned int n)
{
    mBlockReal = 0.0f;
    mBlockImaginary = 0.0f;
    const float* x = readBlock(mPointer, n);
    if (x == nullptr) {
        return;
    }
    // The sums in local variables and the block in runs up to the end of
    // the tables: the same additions in the same order, without a store of
    // both sums and a test of the table's end for every sample.
    const float* cosine = mCos.data();
    const float* sine = mSin.data();
    float re = 0.0f;
    float im = 0.0f;
    unsigned int k = mTableIndex;
    unsigned int i = 0;
    while (i < n) {
        const unsigned int run = std::min(n - i, mSamplesPerPeriod - k);
        for (unsigned int j = 0; j < run; ++j) {
            re += cosine[k + j] * x[i + j];
            im += sine[k + j] * x[i + j];
        }
        i += run;
        k += run;
        if (k == mSamplesPerPeriod) {
            k = 0;
        }
    }
    mBlockReal = re;
    mBlockImaginary = im;
    mTableIndex = k;
}

void H_AmplCalculation::calcInterval(rmsIntervallStruct& window, Quality*, unsigned int*, float* value)
{
    if (value == nullptr) {
        return;
    }
    if (window.count == 0) {
        ErrorManagement::Error(ErrorTypeError, ErrorCodeInvalidParameter, __FILE__, __LINE__,
                               "Rms-Berechnung über einen Intervall der Länge 0!");
        *value = mDefaultValue;
        return;
    }
    const float re = window.realPart;
    const float im = window.imaginaryPart;
    *value = std::sqrt(2.0f * (re * re + im * im)) / static_cast<float>(window.count);
}

float MainsSignallingCorrection::evaluateCorrection(float frequency)
{
    const float c = std::cos(std::fmod(frequency, mLineSpacing) * 6.2831855f / mLineSpacing);
    mCorrectionFactor = 1.0f / (1.0f + (c - 1.0f) * mCoefficient);
    return c - 1.0f;
}
