/*
 * Turns period marks in a stream of sample events into a frequency. calcSubSum reduces a block to
 * its mark count, outer mark times and quality; addToMeasInterval merges that summary into a
 * window, and calcInterval divides the window's periods by the time between its outer marks. The
 * summary is kept in members, so it must be computed before a window takes it.
 * FrequencyMeasurement separately smooths readings over a small ring of values.
 */
#include "FrequencyCalculation.h"

void FrequencyCalculation::calcSubSum(unsigned int n)
{
    // Cleared before the read, so a block that cannot be read adds no marks and no quality bits.
    mBlockMarks = 0;
    mBlockQuality = QualityFlags::Ok;
    const strEQT* block = readBlock(mPointer, n);
    if (block == nullptr) {
        return;
    }
    for (unsigned int i = 0; i < n; ++i) {
        if (block[i].mEvent & kEventPeriodMark) {
            mBlockLastMark = block[i].mTime;
            if (mBlockMarks == 0) {
                mBlockFirstMark = block[i].mTime;
            }
            ++mBlockMarks;
        }
        mBlockQuality |= block[i].mQuality;
    }
}

void FrequencyCalculation::addToMeasInterval(rmsIntervallStruct& window, unsigned int n)
{
    // A negative count means no mark yet. A block without marks stores a stale time here, but the
    // count stays negative and the next block overwrites it. From -1, blocks with 0, 3 and 2 marks
    // give -1, 2 and 4: five marks enclose four periods.
    if (window.periods < 0) {
        window.firstCrossing = mBlockFirstMark;
    }
    if (mBlockMarks > 0) {
        window.lastCrossing = mBlockLastMark;
    }
    window.periods += mBlockMarks;
    window.count += n;
    window.quality |= mBlockQuality;
}

void FrequencyCalculation::calcInterval(rmsIntervallStruct& window, Quality* quality, unsigned int*, float* value)
{
    if (quality != nullptr) {
        *quality |= window.quality;
    }
    if (value == nullptr) {
        return;
    }
    long long seconds = static_cast<long long>(window.lastCrossing.tv_sec) - window.firstCrossing.tv_sec;
    long long nanoseconds = static_cast<long long>(window.lastCrossing.tv_nsec) - window.firstCrossing.tv_nsec;
    // Borrows a second when the nanoseconds are negative: 10.9 s to 11.1 s gives 1 s and
    // -800000000 ns, then 0 s and 200000000 ns. Ten periods in that time are 50 Hz.
    while (nanoseconds < 0) {
        nanoseconds += 1000000000LL;
        --seconds;
    }
    while (nanoseconds >= 1000000000LL) {
        nanoseconds -= 1000000000LL;
        ++seconds;
    }
    const float duration = static_cast<float>(static_cast<double>(seconds) + static_cast<double>(nanoseconds) * 1e-9);
    // A window without two marks has no period to measure; a span that is
    // not positive (a clock set back) gives no frequency either.
    if (window.periods <= 0 || !(duration > 0.0f)) {
        *value = 0.0f;
        return;
    }
    *value = static_cast<float>(window.periods) / duration;
}

void FrequencyCalculation::getReadPointers(unsigned int& n, strEQT** block)
{
    if (block == nullptr || mPointer == nullptr) {
        return;
    }
    const long long space = (mPointer->last() - mPointer->current()) + 1;
    const unsigned int available = space <= 0 ? static_cast<unsigned int>(mPointer->size()) : static_cast<unsigned int>(space);
    if (n > available) {
        n = available;
    }
    *block = mPointer->current();
    mPointer->setPosOffset(static_cast<int>(n));
}

void FrequencyCalculation::calcSingleRms(std::uint32_t eventWord, unsigned int n, bool& valid, float& value,
                                         Quality& quality, bool& reset)
{
    FrequencyCalculation::calcSubSum(n);
    calcRmsVariant(eventWord, n, valid, quality, value, reset, Variant0);
}

void FrequencyCalculation::calcRmsVariant(std::uint32_t eventWord, unsigned int n, bool& valid, Quality& quality,
                                          float& value, bool& reset, calculationVariant v)
{
    // Uses the summary calcSubSum left for the same n samples. An inactive variant leaves every
    // output untouched.
    Variant& variant = mVariants[v == Variant1 ? 1 : 0];
    if (!variant.active) {
        return;
    }
    if (quietStep(variant, eventWord,
                  [this, n](rmsIntervallStruct& w) { FrequencyCalculation::addToMeasInterval(w, n); })) {
        valid = false;
        return;
    }
    valid = rmsStateMachine(variant.rms, evalMeasWindowStartStop(v, eventWord), static_cast<int>(n), &value, &quality,
                            nullptr, reset);
}

void FrequencyMeasurement::resetData()
{
    mEmpty = true;
    mNewest = 0;
    mOldest = 0;
}

void FrequencyMeasurement::fillBuffer(float x)
{
    for (float& v : mValues) {
        v = x;
    }
    // The oldest entry is the one after the newest, modulo the ring size; addValue keeps this by
    // advancing both.
    mNewest = kEntries - 1;
    mOldest = 0;
    mEmpty = false;
}

void FrequencyMeasurement::addValue(float x)
{
    if (mEmpty) {
        fillBuffer(x);
        return;
    }
    mNewest = (mNewest + 1) % kEntries;
    mOldest = (mOldest + 1) % kEntries;
    mValues[mNewest] = x;
}

float FrequencyMeasurement::calculateFrequency() const
{
    if (mEmpty) {
        return 0.0f;
    }
    float sum = 0.0f;
    for (int i = 0; i < kEntries; ++i) {
        sum += mValues[(mOldest + i) % kEntries];
    }
    // The factor is 1 / kEntries, so both must change together. Nine entries of 50 and one of 51
    // give 50.1.
    return sum * 0.1f;
}
