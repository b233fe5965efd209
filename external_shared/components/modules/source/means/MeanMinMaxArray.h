#pragma once
// Interval means, minima and maxima of N float values per record, position
// by position (N = 12 or 24): the aggregation of the min/mean/max array
// modules. Values marked ValueManipulated are left out of sums and extremes
// while ignoring them is configured. The output record holds the N means,
// then the N minima, then the N maxima of the last closed interval.

#include "MeanBase.h"
#include "MeanModuleControl.h"

#include <TimeArithmetic.h>

#include <array>
#include <limits>

template <int N>
class MeanMinMaxArray : public MeanBase
{
public:
    static constexpr quint32 kSize = static_cast<quint32>(N);

    MeanMinMaxArray() : MeanBase(kSize)
    {
        mMin.fill(0.0f);
        mMax.fill(0.0f);
        mLastMin.fill(0.0f);
        mLastMax.fill(0.0f);
    }

    // One record: copy of the N values from first on (the caller has checked
    // that the record holds them), then restart or a mean step. Returns the
    // step bits (0 for a restart and for a disabled module); outTime is the
    // time of the closed interval's record, zero when none closed.
    quint32 calculateArraySource(const Xtq<float, Quality>& r, quint32 first, timespec& outTime,
                                 EnumMeanSyncSource source)
    {
        const timespec t = r.getTimestamp();
        mQuality |= r.getQualityFlags();
        VtqPointer held = Vtq::create(kSize, t, r.getQualityFlags());
        held->setValues(r.data() + first, 0, kSize);
        mHeld = held;
        if (!mControl.enabled) {
            return 0;
        }
        if (mControl.clockChanged(mQuality)) {
            mIntervalEnd = t;
        }
        if (mControl.resetPending) {
            resetMean();
            return 0;
        }
        const float* v = held->data();
        if (getMeanState() == MeanStateStart) {
            for (quint32 i = 0; i < kSize; ++i) {
                mLastMin[i] = v[i];
                mLastMax[i] = v[i];
            }
        }
        outTime = timespec {};
        const bool ignored = isValueIgnored(*held);
        if (!ignored) {
            for (quint32 i = 0; i < kSize; ++i) {
                if (v[i] < mMin[i]) {
                    mMin[i] = v[i];
                }
                if (v[i] > mMax[i]) {
                    mMax[i] = v[i];
                }
            }
        }
        setInput(held);
        const quint32 bits = calculate(source);
        if ((bits & 1u) != 0) {
            outTime = mCountLimit == 0 ? mEndCopy : t;
            mQuality = QualityFlags::Ok;
        } else if (!ignored) {
            mValueAdded = true;
        }
        return bits;
    }

    void calcMeanEndValues(const Xtq<float, Quality>& c, const timespec& time) override
    {
        if (mValueAdded) {
            mLastMin = mMin;
            mLastMax = mMax;
        } else {
            mLastMin.fill(0.0f);
            mLastMax.fill(0.0f);
        }
        const bool ignored = isValueIgnored(c);
        for (quint32 i = 0; i < kSize; ++i) {
            if (ignored) {
                mMin[i] = std::numeric_limits<float>::max();
                mMax[i] = std::numeric_limits<float>::lowest();
            } else {
                mMin[i] = c.getValue(i);
                mMax[i] = c.getValue(i);
            }
        }
        if (!mValueAdded) {
            mMeans.mIntervalQuality |= QualityFlags::ModuleReset;
        }
        mValueAdded = !ignored;
        MeanBase::calcMeanEndValues(c, time);
    }

    // The record of the last closed interval: means, minima, maxima; it
    // carries the interval flags gathered since the previous record.
    VtqPointer createMeanOutput(const timespec& time)
    {
        mQuality |= mMeans.mIntervalQuality;
        mMeans.mIntervalQuality = QualityFlags::Ok;
        VtqPointer out = Vtq::create(3 * kSize, time, mQuality);
        out->setValues(getMeans().data(), 0, kSize);
        out->setValues(mLastMin.data(), kSize, kSize);
        out->setValues(mLastMax.data(), 2 * kSize, kSize);
        return out;
    }

    // Restart at the held record; emits nothing.
    void resetMean()
    {
        if (!mHeld) {
            return;
        }
        resetInternalMinMax(*mHeld);
        resetActualValues(*mHeld);
        mStepResult = 0;
        mControl.resetPending = false;
    }

    void resetInternalMinMax(const Xtq<float, Quality>& r)
    {
        for (quint32 i = 0; i < kSize; ++i) {
            mMin[i] = r.getValue(i);
            mMax[i] = r.getValue(i);
        }
    }

    const std::array<float, N>& getLastMin() const { return mLastMin; }
    const std::array<float, N>& getLastMax() const { return mLastMax; }

protected:
    std::array<float, N> mMin;
    std::array<float, N> mMax;
    std::array<float, N> mLastMin;
    std::array<float, N> mLastMax;
    bool mValueAdded = false;
    MeanModuleControl mControl;
    VtqPointer mHeld;
};
