#pragma once
// Counts values into N equal classes over [lower, upper) and answers the
// period's figures:
//   - class = floor((x - lower) / (upper - lower) * N); values below the
//     range count in the first class, values at or above upper in the last;
//   - equal or inverted limits: a value below lower counts in the first
//     class, any other in the last (nothing is divided);
//   - NaN is not counted;
//   - maxDataElements = floor((current - start) / period) + 1 once a value
//     was added since the last clear, else 0 (start: time of the first value
//     added, current: the latest time given by add or setCurrentTime); with
//     a period of 0 it is the number of values counted;
//   - percent of a class = 100 * its count / the number of values counted,
//     0 for all while nothing is counted.
// The tick flag of add is not used.
//
// The counts live in the caller's array of N integers. Not thread-safe: the
// owner serialises its calls.

#include <cstdint>
#include <ctime>

namespace pq {

class HistogramCalculator
{
public:
    HistogramCalculator(int* counts, int size);

    // Every count 0, no values, times 0 (the limits and the period stay).
    void clear();
    void setParameters(float lowerLimit, float upperLimit, timespec valuePeriod);
    void add(float value, timespec time, bool tick, bool flag);
    void setCurrentTime(timespec time);

    int calculateMaxDataElements() const;
    // Writes size floats.
    void calculatePercent(float* percent) const;

    double getLowerLimit() const { return mLower; }
    double getUpperLimit() const { return mUpper; }
    int getHistogramSize() const { return mSize; }
    int getCount() const { return mCount; }
    timespec getStartTime() const { return mStart; }
    timespec getEndTime() const { return mEnd; }
    timespec getCurrentTime() const { return mCurrent; }
    // The class a value counts in (-1 for NaN).
    int classOf(float value) const;

private:
    int* mCounts = nullptr;
    int mSize = 0;
    double mLower = 0.0;
    double mUpper = 0.0;
    timespec mPeriod {};
    int mCount = 0;
    timespec mStart {};
    timespec mEnd {};
    timespec mCurrent {};
};

} // namespace pq
