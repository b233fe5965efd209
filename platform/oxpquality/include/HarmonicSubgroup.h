#pragma once
// Harmonic and interharmonic grouping of a window spectrum after
// FftCalculator::rms_Scale (|X_k| is the RMS value of line k), in the manner
// of IEC 61000-4-7: with f lines per harmonic order (the periods per
// window), harmonic h sits on line h*f.
//
// Units: group values are RMS values in the units of the spectrum; THD and
// TDD results are percent.

#include <complex>
#include <vector>

namespace pq {

class HarmonicSubgroup
{
public:
    // points: the number of spectrum lines a block holds (the transform length).
    explicit HarmonicSubgroup(unsigned int points);

    // periodsPerWindow: lines per harmonic order (10 at 50 Hz, 12 at 60 Hz);
    // harmonicCount: orders 0 .. harmonicCount - 1 are computed. Orders whose
    // lines lie beyond the spectrum are left out.
    void setParameters(unsigned int periodsPerWindow, unsigned int harmonicCount);

    // Keeps |X_k|^2 of every line for the calculations below.
    void calculateSquares(const float* re, const float* im);

    // groups[h] for h = firstOrder .. harmonicCount - 1: the harmonic subgroup
    // (lines h*f - 1, h*f, h*f + 1); groups[0] is the DC value (|X_0| / sqrt 2).
    void calculateSubGroup(float* groups, unsigned int firstOrder);

    // groups[h], h = 0 .. harmonicCount - 1: the centred interharmonic
    // subgroup between orders h and h + 1 (lines h*f + 2 .. (h+1)*f - 2;
    // for h = 0 the lines 1 .. f - 2).
    void calculateCenteredInterharmonicGroup(float* groups);

    // values[h] = X_{h*f} for h = 0 .. min(harmonicCount - 1, 50). The group
    // values are not changed.
    void calculateComplexValues(const float* re, const float* im, const float* groups,
                                std::complex<float>* values);

    // Percent of the fundamental line: sqrt(sum over h = 2 .. harmonicCount-1
    // of |X_{h f}|^2) * 100 / |X_f|; 0 when the fundamental is below 1e-6.
    float calculateThd() const;
    // The same over the subgroups: sqrt(sum groups[h]^2) * 100 / groups[1].
    float calculateThdS(const float* groups) const;
    // Percent of a reference given as a peak amplitude (its RMS is
    // reference / sqrt 2): harmonic lines, then subgroups. 0 for a
    // reference at or below 0.
    float calculateTdd(float referenceAmplitude) const;
    float calculateTddS(float referenceAmplitude, const float* groups) const;

    // Sets groups[h] to 0 where it is below the threshold, for every order
    // except the fundamental.
    void supressLowLevels(float threshold, float* groups) const;

    // Line of the mains-signalling frequency (may be fractional); negative or
    // non-finite values select line 0, a line at or beyond the last one of the
    // spectrum gives a voltage of 0.
    void setMainsSignallingIndex(float line);
    // RMS value at that line: the line itself when the index is within 0.05
    // of a whole line, otherwise the root sum of squares of the four nearest
    // lines (floor - 1 .. floor + 2).
    float calculateMainSignallingVoltage() const;

    unsigned int periodsPerWindow() const { return mPeriods; }
    unsigned int harmonicCount() const { return mHarmonics; }

private:
    unsigned int mPoints;
    unsigned int mPeriods = 10;
    unsigned int mHarmonics = 0;
    float mMainsLine = 0.0f;
    std::vector<float> mSquares;

    unsigned int usableOrders() const;
    float line(unsigned int k) const { return k < mSquares.size() ? mSquares[k] : 0.0f; }
};

} // namespace pq
