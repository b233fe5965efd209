#pragma once
// System frequency from the period marks of the "SampleQuality" ring
// buffer: the whole periods between the first and the last mark of a
// measuring window divided by the time between those two marks.
// FrequencyMeasurement is a moving mean over the last ten readings.

#include "BaseCalculation.h"
#include "strEQT.h"

class FrequencyCalculation final : public BaseCalculation
{
public:
    FrequencyCalculation() = default;

    void setPointers(RB_ReadPointer<strEQT>* pointer) { mPointer = pointer; }

    // Counts the period marks of the block, keeps the first and the last
    // mark's time and ORs the quality words.
    void calcSubSum(unsigned int n) override;
    void scale(float&) override {}
    void addToMeasInterval(rmsIntervallStruct& window, unsigned int n) override;
    // periods / (last crossing - first crossing); 0 for a window with fewer
    // than two marks or a time span that is not positive.
    void calcInterval(rmsIntervallStruct& window, Quality* quality, unsigned int* events, float* value) override;

    // Hands out the next elements up to the buffer's end without copying:
    // n is lowered to them, *block receives the current position and the
    // pointer advances by n. Nothing when block is null.
    virtual void getReadPointers(unsigned int& n, strEQT** block);

    void calcSingleRms(std::uint32_t eventWord, unsigned int n, bool& valid, float& value, Quality& quality,
                       bool& reset);
    void calcRmsVariant(std::uint32_t eventWord, unsigned int n, bool& valid, Quality& quality, float& value,
                        bool& reset, calculationVariant v);
    void resetStates() { reset(); }

    int getBlockMarks() const { return mBlockMarks; }

private:
    RB_ReadPointer<strEQT>* mPointer = nullptr;
    std::int32_t mBlockMarks = 0;
    Timespec32 mBlockFirstMark;
    Timespec32 mBlockLastMark;
    Quality mBlockQuality = QualityFlags::Ok;
};

class FrequencyMeasurement
{
public:
    static constexpr int kEntries = 10;

    FrequencyMeasurement() { resetData(); }
    virtual ~FrequencyMeasurement() = default;

    void resetData();
    // All ten entries = x.
    void fillBuffer(float x);
    // Replaces the oldest entry; the first value after a reset fills all.
    void addValue(float x);
    // Mean of the ten entries, 0 while empty.
    float calculateFrequency() const;

private:
    bool mEmpty = true;
    int mNewest = 0;
    int mOldest = 0;
    float mValues[kEntries] = {};
};
