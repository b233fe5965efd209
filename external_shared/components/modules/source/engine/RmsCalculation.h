#pragma once
// Window calculations over the sample ring buffers: RMS of one stream,
// mean product of two streams (active power), one third of the RMS of the
// sum of three streams (a symmetrical component) and the OR of the quality
// and event words of the sample-quality stream. The owner gives each object
// its read pointers (they belong to the owner's ring-buffer list), its
// variants and steps it once per block.

#include "BaseCalculation.h"
#include "MeasEnums.h"
#include "strEQT.h"

class RmsCalculation : public BaseCalculation
{
public:
    void setPointers(RB_ReadPointer<float>* pointer) { mPointer = pointer; }
    // Sum of squares of the block.
    void calcSubSum(unsigned int n) override;
    // Square root.
    void scale(float& value) override;

private:
    RB_ReadPointer<float>* mPointer = nullptr;
};

class PowerCalculation : public BaseCalculation
{
public:
    void setPointers(RB_ReadPointer<float>* first, RB_ReadPointer<float>* second)
    {
        mFirst = first;
        mSecond = second;
    }
    // Sum of the products of the two blocks.
    void calcSubSum(unsigned int n) override;
    void scale(float&) override {}

private:
    RB_ReadPointer<float>* mFirst = nullptr;
    RB_ReadPointer<float>* mSecond = nullptr;
};

class UnsymetryCalculation : public BaseCalculation
{
public:
    void setPointers(RB_ReadPointer<float>* first, RB_ReadPointer<float>* second, RB_ReadPointer<float>* third)
    {
        mFirst = first;
        mSecond = second;
        mThird = third;
    }
    // Sum of squares of the sum of the three blocks.
    void calcSubSum(unsigned int n) override;
    // One third of the square root.
    void scale(float& value) override;

private:
    RB_ReadPointer<float>* mFirst = nullptr;
    RB_ReadPointer<float>* mSecond = nullptr;
    RB_ReadPointer<float>* mThird = nullptr;
    float mFactor = 1.0f / 3.0f;
};

class QualityCalculation : public BaseCalculation
{
public:
    void setPointers(RB_ReadPointer<strEQT>* pointer) { mPointer = pointer; }
    // OR of the block's quality words and of its event words.
    void calcSubSum(unsigned int n) override;
    void scale(float&) override {}
    // ORs the block's words into the window; the sample count stays.
    void addToMeasInterval(rmsIntervallStruct& window, unsigned int n) override;
    // ORs the window's words into the outputs (initialised by the caller).
    void calcInterval(rmsIntervallStruct& window, Quality* quality, unsigned int* events, float* value) override;

    void calcRmsVariant(std::uint32_t eventWord, unsigned int n, bool& valid, Quality& quality, unsigned int& events,
                        bool& reset, calculationVariant v);
    void calcSingleRms(std::uint32_t eventWord, unsigned int n, bool& valid, Quality& quality, unsigned int& events,
                       bool& reset);
    void calcSingleRms(std::uint32_t eventWord, unsigned int n, bool& valid0, Quality& quality0, unsigned int& events0,
                       bool& reset0, bool& valid1, Quality& quality1, unsigned int& events1, bool& reset1);

    std::uint32_t getBlockEvents() const { return mBlockEvents; }
    Quality getBlockQuality() const { return mBlockQuality; }

private:
    RB_ReadPointer<strEQT>* mPointer = nullptr;
    std::uint32_t mBlockEvents = 0;
    Quality mBlockQuality = QualityFlags::Ok;
};

namespace RmsUtils {
// a / b in percent: 0 when b is below 1e-6, 100 when a exceeds b.
float calcUnbRatio(float a, float b);
// 50.0, 60.0, or 0.0 for an unknown value.
float SysfreqToFloat(EnumSysFreq frequency);
} // namespace RmsUtils
