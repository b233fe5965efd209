/*
 * Sorts values into equal classes in the caller's count array and tracks the first, latest and
 * current times beside them. add feeds both the counts and the clock; calculateMaxDataElements and
 * calculatePercent only read that state. New limits from setParameters do not move values already
 * counted.
 */
#include "HistogramCalculator.h"

#include <cmath>

namespace pq {

namespace {

bool later(const timespec& a, const timespec& b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

} // namespace

// A null array or a size below 1 gives size 0, and then no method touches mCounts.
HistogramCalculator::HistogramCalculator(int* counts, int size) : mCounts(counts), mSize(counts != nullptr && size > 0 ? size : 0)
{
    clear();
}

void HistogramCalculator::clear()
{
    for (int i = 0; i < mSize; ++i) {
        mCounts[i] = 0;
    }
    mCount = 0;
    mStart = timespec {};
    mEnd = timespec {};
    mCurrent = timespec {};
}

void HistogramCalculator::setParameters(float lowerLimit, float upperLimit, timespec valuePeriod)
{
    mLower = lowerLimit;
    mUpper = upperLimit;
    mPeriod = valuePeriod;
}

int HistogramCalculator::classOf(float value) const
{
    if (std::isnan(value) || mSize == 0) {
        return -1;
    }
    const double x = value;
    if (x < mLower) {
        return 0;
    }
    if (!(mUpper > mLower) || x >= mUpper) {
        return mSize - 1;
    }
    // Limits 0 and 10 with 5 classes put 3.9 at 1.95, so in class 1.
    const double k = std::floor((x - mLower) / (mUpper - mLower) * mSize);
    if (k < 0.0) {
        return 0;
    }
    // Rounding can lift a value just below the upper limit to mSize, one past the last class.
    return k >= mSize ? mSize - 1 : static_cast<int>(k);
}

void HistogramCalculator::add(float value, timespec time, bool tick, bool flag)
{
    (void)tick;
    (void)flag;
    const int k = classOf(value);
    // A value that is not counted still moves the current time forward.
    if (k < 0) {
        setCurrentTime(time);
        return;
    }
    ++mCounts[k];
    if (mCount == 0) {
        mStart = time;
    }
    ++mCount;
    // The first value sets the end time even if it is not later than the cleared zero time.
    if (mCount == 1 || later(time, mEnd)) {
        mEnd = time;
    }
    setCurrentTime(time);
}

void HistogramCalculator::setCurrentTime(timespec time)
{
    if (later(time, mCurrent)) {
        mCurrent = time;
    }
}

int HistogramCalculator::calculateMaxDataElements() const
{
    if (mCount == 0) {
        return 0;
    }
    // In whole nanoseconds, so that a span of exact periods never rounds down.
    const std::int64_t period = static_cast<std::int64_t>(mPeriod.tv_sec) * 1000000000 + mPeriod.tv_nsec;
    if (period <= 0) {
        return mCount;
    }
    // Start 10 s, current 16 s and period 2 s give 6 / 2 + 1 = 4 elements.
    const std::int64_t span = (static_cast<std::int64_t>(mCurrent.tv_sec) - mStart.tv_sec) * 1000000000 +
                              (static_cast<std::int64_t>(mCurrent.tv_nsec) - mStart.tv_nsec);
    if (span < 0) {
        return 1;
    }
    return static_cast<int>(span / period) + 1;
}

void HistogramCalculator::calculatePercent(float* percent) const
{
    if (percent == nullptr) {
        return;
    }
    for (int i = 0; i < mSize; ++i) {
        percent[i] = mCount == 0 ? 0.0f : static_cast<float>(100.0 * mCounts[i] / mCount);
    }
}

} // namespace pq
