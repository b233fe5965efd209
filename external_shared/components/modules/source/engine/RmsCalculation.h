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

#include <cmath>

class RmsCalculation final : public BaseCalculation
{
public:
    void setPointers(RB_ReadPointer<float>* pointer) { mPointer = pointer; }
    // Sum of squares of the block.
    void calcSubSum(unsigned int n) override
    {
        float* x = readBlock(mPointer, n);
        if (x == nullptr) {
            mSubSum = 0.0f;
            return;
        }
        multipyAccumulateSamples(x, x, n);
    }
    // Square root.
    void scale(float& value) override { value = std::sqrt(value); }
    void calcSingleRms(std::uint32_t eventWord, unsigned int n, bool& valid, float& value, bool& reset)
    {
        calcSingleRmsOf(*this, eventWord, n, valid, value, reset);
    }
    void calcSingleRms(std::uint32_t eventWord, unsigned int n, bool& valid0, float& value0, bool& reset0,
                       bool& valid1, float& value1, bool& reset1)
    {
        calcSingleRmsOf(*this, eventWord, n, valid0, value0, reset0, valid1, value1, reset1);
    }

private:
    RB_ReadPointer<float>* mPointer = nullptr;
};

class PowerCalculation final : public BaseCalculation
{
public:
    void setPointers(RB_ReadPointer<float>* first, RB_ReadPointer<float>* second)
    {
        mFirst = first;
        mSecond = second;
    }
    // Sum of the products of the two blocks.
    void calcSubSum(unsigned int n) override
    {
        float* u = readBlock(mFirst, n);
        float* i = readBlock(mSecond, n);
        if (u == nullptr || i == nullptr) {
            mSubSum = 0.0f;
            return;
        }
        multipyAccumulateSamples(u, i, n);
    }
    void scale(float&) override {}
    void calcSingleRms(std::uint32_t eventWord, unsigned int n, bool& valid, float& value, bool& reset)
    {
        calcSingleRmsOf(*this, eventWord, n, valid, value, reset);
    }
    void calcSingleRms(std::uint32_t eventWord, unsigned int n, bool& valid0, float& value0, bool& reset0,
                       bool& valid1, float& value1, bool& reset1)
    {
        calcSingleRmsOf(*this, eventWord, n, valid0, value0, reset0, valid1, value1, reset1);
    }

private:
    RB_ReadPointer<float>* mFirst = nullptr;
    RB_ReadPointer<float>* mSecond = nullptr;
};

class UnsymetryCalculation final : public BaseCalculation
{
public:
    void setPointers(RB_ReadPointer<float>* first, RB_ReadPointer<float>* second, RB_ReadPointer<float>* third)
    {
        mFirst = first;
        mSecond = second;
        mThird = third;
    }
    // Sum of squares of the sum of the three blocks.
    void calcSubSum(unsigned int n) override
    {
        float* a = readBlock(mFirst, n);
        float* b = readBlock(mSecond, n);
        float* c = readBlock(mThird, n);
        if (a == nullptr || b == nullptr || c == nullptr) {
            mSubSum = 0.0f;
            return;
        }
        // The three-stream sum element by element, (a + b) + c as the vector
        // routine adds them, squared into the lanes of the product sum.
        ProductSum sum;
        Lanes lanes = {0.0f, 0.0f, 0.0f, 0.0f};
        const unsigned int groups = n / 4 * 4;
        for (unsigned int i = 0; i < groups; i += 4) {
            const Lanes s = (loadLanes(a + i) + loadLanes(b + i)) + loadLanes(c + i);
            const Lanes squares = s * s;
            lanes += squares;
        }
        std::memcpy(sum.lanes, &lanes, sizeof lanes);
        for (unsigned int i = groups; i < n; ++i) {
            const float s = (a[i] + b[i]) + c[i];
            sum.tail[sum.tailCount++] = s * s;
        }
        mSubSum = sum.total();
    }
    // One third of the square root.
    void scale(float& value) override { value = mFactor * std::sqrt(value); }
    void calcSingleRms(std::uint32_t eventWord, unsigned int n, bool& valid, float& value, bool& reset)
    {
        calcSingleRmsOf(*this, eventWord, n, valid, value, reset);
    }
    void calcSingleRms(std::uint32_t eventWord, unsigned int n, bool& valid0, float& value0, bool& reset0,
                       bool& valid1, float& value1, bool& reset1)
    {
        calcSingleRmsOf(*this, eventWord, n, valid0, value0, reset0, valid1, value1, reset1);
    }

private:
    RB_ReadPointer<float>* mFirst = nullptr;
    RB_ReadPointer<float>* mSecond = nullptr;
    RB_ReadPointer<float>* mThird = nullptr;
    float mFactor = 1.0f / 3.0f;
};

class QualityCalculation final : public BaseCalculation
{
public:
    void setPointers(RB_ReadPointer<strEQT>* pointer) { mPointer = pointer; }
    // OR of the block's quality words and of its event words.
    void calcSubSum(unsigned int n) override
    {
        mBlockEvents = 0;
        mBlockQuality = QualityFlags::Ok;
        const strEQT* block = readBlock(mPointer, n);
        if (block == nullptr) {
            return;
        }
        Quality quality = QualityFlags::Ok;
        std::uint32_t events = 0;
        for (unsigned int i = 0; i < n; ++i) {
            quality |= block[i].mQuality;
            events |= block[i].mEvent;
        }
        mBlockQuality = quality;
        mBlockEvents = events;
    }
    void scale(float&) override {}
    // ORs the block's words into the window; the sample count stays.
    void addToMeasInterval(rmsIntervallStruct& window, unsigned int) override
    {
        window.quality |= mBlockQuality;
        window.events |= mBlockEvents;
    }
    // ORs the window's words into the outputs (initialised by the caller).
    void calcInterval(rmsIntervallStruct& window, Quality* quality, unsigned int* events, float* value) override;

    void calcRmsVariant(std::uint32_t eventWord, unsigned int n, bool& valid, Quality& quality, unsigned int& events,
                        bool& reset, calculationVariant v)
    {
        Variant& variant = mVariants[variantIndex(v)];
        if (!variant.active) {
            return;
        }
        if (quietStep(variant, eventWord,
                      [this](rmsIntervallStruct& w) { QualityCalculation::addToMeasInterval(w, 0); })) {
            valid = false;
            return;
        }
        valid = rmsStateMachine(variant.rms, evalMeasWindowStartStop(v, eventWord), static_cast<int>(n), nullptr,
                                &quality, &events, reset);
    }
    void calcSingleRms(std::uint32_t eventWord, unsigned int n, bool& valid, Quality& quality, unsigned int& events,
                       bool& reset)
    {
        QualityCalculation::calcSubSum(n);
        calcRmsVariant(eventWord, n, valid, quality, events, reset, Variant0);
    }
    // calcSingleRms for a step whose words calcSubSums has computed.
    void calcWindows(std::uint32_t eventWord, unsigned int n, bool& valid, Quality& quality, unsigned int& events,
                     bool& reset)
    {
        calcRmsVariant(eventWord, n, valid, quality, events, reset, Variant0);
    }
    // calcSubSum of count calculations whose pointers stand at the same
    // element of the same ring (the owner's windows of one sample-quality
    // stream): the words ORed in one pass, every pointer moved on by n.
    // False, with nothing read, when the pointers stand apart; calcSubSum
    // of each then does it.
    static bool calcSubSums(QualityCalculation* const* calcs, int count, unsigned int n)
    {
        if (count < 1) {
            return false;
        }
        const RB_ReadPointer<strEQT>* first = calcs[0]->mPointer;
        for (int m = 0; m < count; ++m) {
            const RB_ReadPointer<strEQT>* p = calcs[m]->mPointer;
            if (p == nullptr || first == nullptr || p->current() != first->current() || p->first() != first->first()) {
                return false;
            }
        }
        calcs[0]->QualityCalculation::calcSubSum(n);
        for (int m = 1; m < count; ++m) {
            QualityCalculation& c = *calcs[m];
            const bool read = readBlock(c.mPointer, n) != nullptr;
            c.mBlockQuality = read ? calcs[0]->mBlockQuality : QualityFlags::Ok;
            c.mBlockEvents = read ? calcs[0]->mBlockEvents : 0;
        }
        return true;
    }
    void calcSingleRms(std::uint32_t eventWord, unsigned int n, bool& valid0, Quality& quality0, unsigned int& events0,
                       bool& reset0, bool& valid1, Quality& quality1, unsigned int& events1, bool& reset1)
    {
        QualityCalculation::calcSubSum(n);
        calcRmsVariant(eventWord, n, valid0, quality0, events0, reset0, Variant0);
        calcRmsVariant(eventWord, n, valid1, quality1, events1, reset1, Variant1);
    }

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
