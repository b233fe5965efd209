/*
 * Correlates a sample stream with one period of sine and cosine and turns the two sums into an RMS
 * value per window. Each block goes through calcSubSum, or through calcSubSums for several
 * calculations at once, which leaves the block sums in members for the window to add up;
 * calcInterval then forms the amplitude. The table position carries over from block to block, so
 * the correlation stays in phase however the stream is cut. A separate correction derives a gain
 * factor from a frequency's distance to the line grid.
 */
#include "HarmonicCalculation.h"

#include "ErrorManagement.h"

#include <algorithm>
#include <cmath>

H_ComplexCalculation::H_ComplexCalculation()
{
    // The period count starts at 0, so this call does build the tables; they are never empty
    // afterwards, because a count of 0 is refused.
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
    // The position must stay below the period: the summing loops compute period minus position in
    // unsigned arithmetic, which would wrap and read past the tables.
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
    subSumOf(x, n);
}

void H_ComplexCalculation::subSumOf(const float* x, unsigned int n)
{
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
        // A run ends at the block's end or the table's end, whichever comes first. With period
        // 360, position 350 and n = 30 the runs are 10 and 20, and the position ends at 20.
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

namespace {

constexpr int kTogether = 6;

} // namespace

bool H_ComplexCalculation::calcSubSums(H_ComplexCalculation* const* calcs, int count, unsigned int n)
{
    // All refusals come before the first readBlock, so after false the caller can still run
    // calcSubSum on each calculation without losing samples.
    if (count != kTogether) {
        return false;
    }
    const H_ComplexCalculation& first = *calcs[0];
    for (int m = 1; m < kTogether; ++m) {
        const H_ComplexCalculation& c = *calcs[m];
        // The tables follow from the period alone.
        if (c.mSamplesPerPeriod != first.mSamplesPerPeriod || c.mTableIndex != first.mTableIndex) {
            return false;
        }
    }
    const float* x[kTogether];
    for (int m = 0; m < kTogether; ++m) {
        H_ComplexCalculation& c = *calcs[m];
        c.mBlockReal = 0.0f;
        c.mBlockImaginary = 0.0f;
        x[m] = readBlock(c.mPointer, n);
    }
    for (int m = 0; m < kTogether; ++m) {
        // The blocks have been taken by now, so the readable ones are summed singly and the result
        // is true; a repeat by the caller would take further samples.
        if (x[m] == nullptr) {
            // A block that could not be read gives that calculation no sums
            // and keeps its table position, as calcSubSum does.
            for (int j = 0; j < kTogether; ++j) {
                if (x[j] != nullptr) {
                    calcs[j]->subSumOf(x[j], n);
                }
            }
            return true;
        }
    }
    const float* cosine = first.mCos.data();
    const float* sine = first.mSin.data();
    const unsigned int period = first.mSamplesPerPeriod;
    float re[kTogether] = {};
    float im[kTogether] = {};
    unsigned int k = first.mTableIndex;
    unsigned int i = 0;
    while (i < n) {
        const unsigned int run = std::min(n - i, period - k);
        for (unsigned int j = 0; j < run; ++j) {
            const float c = cosine[k + j];
            const float s = sine[k + j];
            for (int m = 0; m < kTogether; ++m) {
                re[m] += c * x[m][i + j];
                im[m] += s * x[m][i + j];
            }
        }
        i += run;
        k += run;
        if (k == period) {
            k = 0;
        }
    }
    // Periods and start positions were equal, so one end position holds for all six.
    for (int m = 0; m < kTogether; ++m) {
        calcs[m]->mBlockReal = re[m];
        calcs[m]->mBlockImaginary = im[m];
        calcs[m]->mTableIndex = k;
    }
    return true;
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
    // A sine of amplitude 10 over 360 samples of whole periods gives a sum vector of length 10 *
    // 360 / 2 = 1800, and sqrt(2) * 1800 / 360 = 7.07, its RMS value.
    const float re = window.realPart;
    const float im = window.imaginaryPart;
    *value = std::sqrt(2.0f * (re * re + im * im)) / static_cast<float>(window.count);
}

float MainsSignallingCorrection::evaluateCorrection(float frequency)
{
    // On a multiple of the spacing c is 1 and the factor 1. Midway, as at 177.5 Hz, the remainder
    // 2.5 gives c = -1 and the factor 1 / (1 - 2 * 0.0255), about 1.054, the largest correction.
    const float c = std::cos(std::fmod(frequency, mLineSpacing) * 6.2831855f / mLineSpacing);
    mCorrectionFactor = 1.0f / (1.0f + (c - 1.0f) * mCoefficient);
    return c - 1.0f;
}
