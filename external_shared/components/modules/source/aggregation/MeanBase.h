#pragma once
// Interval means of an array of float values: the interval boundaries on the
// clock grid (or a count of inputs), the running sums in double precision,
// the finished means, the interval quality, the resynchronisation to the
// ten-minute tick and the trend estimate of a running mean.
//
// Everything runs in the owning module's thread; nothing here locks.

#include "QualityFlags.h"
#include "TimeUtils.h"
#include "TrackObject.h"
#include "Xtq.h"
#include "XtqContainer.h"

#include <QtGlobal>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

enum MeanState : std::int32_t
{
    MeanStateStart = 0,       // no input yet
    MeanStateFirstInput = 1,  // first input seen
    MeanStateRunning = 2,
    MeanStateUnused = 3,
    MeanStateResync = 4,      // resynchronised: two intervals summed in parallel
    MeanStateResyncAlone = 5, // the interval begun at the resynchronisation continues alone
};

enum EnumMeanSyncSource : std::int32_t
{
    MeanSyncClock = 0,        // the clock grid only
    MeanSyncExternal = 1,     // the owner ends intervals (setIntervalToEnd)
    MeanSyncTenMinuteTick = 2 // the clock grid, resynchronised on the ten-minute tick
};

// The step result word; bit 0 set means that the means were just closed.
namespace MeanResult {
constexpr quint32 None = 0;
constexpr quint32 IntervalEnded = 3;
constexpr quint32 ResyncStarted = 4;
constexpr quint32 IntervalEndedAtTick = 7;
} // namespace MeanResult

// Per-value accumulation with a selectable mean kind. V is the value type, S
// the sum type, Q the quality type.
template <typename V, typename S, typename Q>
class MeanArray
{
public:
    typedef S (*ForwardFunction)(V);
    typedef V (*InverseFunction)(S);

    explicit MeanArray(quint32 size = 0) { allocate(size); }
    virtual ~MeanArray() = default;

    // The mean kinds: forward transform of an input, inverse of a quotient.
    static S meanLinear(V x) { return static_cast<S>(x); }
    static S meanAbsolute(V x) { return static_cast<S>(std::fabs(x)); }
    static S meanQuadratic(V x) { return static_cast<S>(x) * static_cast<S>(x); }
    static S meanCubic(V x) { return static_cast<S>(x) * static_cast<S>(x) * static_cast<S>(x); }
    static S meanAbsoluteSquare(V x)
    {
        const S a = std::fabs(static_cast<S>(x));
        return a * a;
    }
    static S meanOverdev(V x)
    {
        const S a = static_cast<S>(x) + 100.0;
        return a * a;
    }
    static S meanUnderdev(V x)
    {
        const S a = 100.0 - static_cast<S>(x);
        return a * a;
    }
    static V meanInverseLinear(S s) { return static_cast<V>(s); }
    static V meanInverseQuadratic(S s) { return static_cast<V>(std::sqrt(s)); }
    static V meanInverseCubic(S s) { return static_cast<V>(std::cbrt(s)); }
    static V meanInverseOverdev(S s) { return static_cast<V>(std::sqrt(s) - 100.0); }
    static V meanInverseUnderdev(S s) { return static_cast<V>(100.0 - std::sqrt(s)); }

    void setKind(ForwardFunction forward, InverseFunction inverse)
    {
        mForward = forward;
        mInverse = inverse;
    }

    // Sums the values offset .. offset + size - 1 of the input into the sum
    // sets of the current mean state. The caller has checked the size.
    void calcNextSum(const Xtq<V, Q>& input, quint32 offset)
    {
        const V* x = input.data() + offset;
        switch (mMeanState) {
        case MeanStateStart:
        case MeanStateFirstInput:
        case MeanStateRunning:
            for (quint32 i = 0; i < mSize; ++i) {
                mSums1[i] += mForward(x[i]);
            }
            ++mCount1;
            break;
        case MeanStateResync:
            for (quint32 i = 0; i < mSize; ++i) {
                const S f = mForward(x[i]);
                mSums1[i] += f;
                mSums2[i] += f;
            }
            ++mCount1;
            ++mCount2;
            break;
        case MeanStateResyncAlone:
            for (quint32 i = 0; i < mSize; ++i) {
                mSums2[i] += mForward(x[i]);
            }
            ++mCount2;
            break;
        default:
            break;
        }
    }

    // Closes the sums of the current state into the means.
    void copyMeanValues()
    {
        const bool second = mMeanState == MeanStateResyncAlone;
        const std::vector<S>& sums = second ? mSums2 : mSums1;
        const quint32 count = second ? mCount2 : mCount1;
        for (quint32 i = 0; i < mSize; ++i) {
            mMeans[i] = count == 0 ? mStartValue : mInverse(sums[i] / static_cast<S>(count));
            mLastSums[i] = sums[i];
        }
        mLastCount = count;
    }

    void freeArray()
    {
        mSums1.clear();
        mSums2.clear();
        mMeans.clear();
        mLastSums.clear();
        mSize = 0;
    }

    V mStartValue = V();
    S mSumStart = S();
    ForwardFunction mForward = &meanLinear;
    InverseFunction mInverse = &meanInverseLinear;
    MeanState mMeanState = MeanStateStart;
    quint32 mSize = 0;
    quint32 mCount1 = 0;
    quint32 mCount2 = 0;
    std::vector<S> mSums1;
    std::vector<S> mSums2;
    std::vector<V> mMeans;
    quint32 mLastCount = 0;
    std::vector<S> mLastSums;
    std::shared_ptr<Xtq<V, Q>> mItem;
    bool mIgnoreManipulated = false;
    bool mSummed = false;
    Q mIntervalQuality = QualityFlags::Ok;

protected:
    void allocate(quint32 size)
    {
        mSize = size;
        mSums1.assign(size, mSumStart);
        mSums2.assign(size, mSumStart);
        mMeans.assign(size, mStartValue);
        mLastSums.assign(size, mSumStart);
    }
};

typedef MeanArray<float, double, Quality> FloatMeanArray;

// The states of an interval mean. calcState is the transition table; the
// count of the sum set in use comes from the implementation.
template <typename V, typename Q>
class MeanStateMachine
{
public:
    virtual ~MeanStateMachine() = default;
    virtual quint32 getCount() const = 0;
};

class MeanBase : public MeanStateMachine<float, Quality>, public TrackObject
{
public:
    typedef std::shared_ptr<Xtq<float, Quality>> InputPointer;

    MeanBase();
    explicit MeanBase(quint32 size);
    ~MeanBase() override;

    void reset();

    quint32 getSize() const { return mMeans.mSize; }
    MeanState getMeanState() const { return mMeans.mMeanState; }
    void setMeanState(MeanState state) { mMeans.mMeanState = state; }
    quint32 getCount() const override;

    float getMean(quint32 i) const;
    const std::vector<float>& getMeans() const { return mMeans.mMeans; }
    float calculateMeanValue(quint32 i) const;
    float getCurrentMeanValue(quint32 i) const;
    bool isValueIgnored(const Xtq<float, Quality>& input) const;
    void calcNextSum(const Xtq<float, Quality>& input);

    // Interval length and count limit. A length of 0 has no clock grid: it is
    // accepted only together with a count limit (count mode). Refused
    // settings are logged and leave the previous ones.
    bool setMeanInterval(const timespec& length, quint32 countLimit);
    const Interval& getMeanInterval() const { return mMeanInterval; }
    quint32 getCountLimit() const { return mCountLimit; }
    void setKind(FloatMeanArray::ForwardFunction forward, FloatMeanArray::InverseFunction inverse)
    {
        mMeans.setKind(forward, inverse);
    }
    void setIgnoreManipulated(bool ignore) { mMeans.mIgnoreManipulated = ignore; }

    // The record the next calculate() works on.
    void setInput(InputPointer input) { mInput = std::move(input); }
    const InputPointer& getInput() const { return mInput; }

    // One step with the held input; returns the step result. A record with
    // fewer values than the mean, a missing record or a time-mode interval
    // of length 0 is logged and rejected (result 0, nothing changes).
    quint32 calculate(EnumMeanSyncSource source);
    quint32 calcMeanState(const Xtq<float, Quality>& input, Quality& quality, EnumMeanSyncSource source, float& out);
    virtual void calcMeanEndValues(const Xtq<float, Quality>& input, const timespec& time);
    virtual void setIntervalToEnd(const timespec& time);
    void resetActualValues(const Xtq<float, Quality>& input);
    void resetInternal(float unused = 0.0f);

    quint32 getStepResult() const { return mStepResult; }
    // The quality of the running interval; right after a step that closed
    // an interval, the quality of the closed one.
    Quality getQuality() const { return mQuality; }
    void setQuality(Quality quality) { mQuality = quality; }
    Quality getIntervalQuality() const { return mMeans.mIntervalQuality; }
    const timespec& getIntervalStart() const { return mIntervalStart; }
    const timespec& getIntervalEnd() const { return mIntervalEnd; }
    const Interval& getMeasuredInterval() const { return mMeasuredInterval; }
    double getIntervalCounter() const { return mIntervalCounter; }
    float getSyncFraction() const { return mSyncFraction; }
    const timespec& getSyncTime() const { return mSyncTime; }
    quint32 getLastCount() const { return mMeans.mLastCount; }

protected:
    // The transition table: new state and step result from the old state.
    void calcState(const timespec& time, Quality& quality, EnumMeanSyncSource source, MeanState& state,
                   quint32& result);
    bool isAtEnd(const timespec& time) const;
    timespec nextEnd(const timespec& time) const;
    void startResync(const timespec& time);

    quint32 mStepResult = 0;
    Interval mMeanInterval;
    quint32 mCountLimit = 0;
    timespec mIntervalEnd {};
    timespec mIntervalStart {};
    Interval mMeasuredInterval;
    double mIntervalCounter = 1.0;
    float mSyncFraction = 0.0f;
    timespec mSyncTime {};
    timespec mEndCopy {};
    Quality mQuality = QualityFlags::ModuleReset;
    bool mFirstStep = true;
    bool mChanged = false;
    InputPointer mInput;
    FloatMeanArray mMeans;

private:
    timespec mClosedStart {};
};

// The trend of a mean: a running estimate of the mean the interval will end
// with, emitted once per trend cycle.
class MeanTrend
{
public:
    MeanTrend(const Interval& meanInterval, const timespec& meanStart);
    virtual ~MeanTrend() = default;

    void reset();
    void resetActualValues(const Xtq<float, Quality>& input, float value);
    void setTrendDamping(double damping) { mDamping = damping; }
    void setTrendInterval(long milliseconds);
    const timespec& getLastTime() const { return mMeanStart; }
    const timespec& getTrendCycleEnd() const { return mNextTrendTime; }
    timespec calcNextTrendTime(const timespec& time) const;
    void setIntervalToEnd(const timespec& time, float value);
    void calcMeanEndValues(float mean);
    // v the latest value, m the running mean, n the number of inputs summed.
    float calcTrend(float v, float m, const timespec& inputTime, quint32 n);
    quint32 calcTrendState(const Xtq<float, Quality>& input, MeanState state, bool meanEnded, quint32 n, float m);
    quint32 calculate(const Xtq<float, Quality>& input, MeanState state, bool meanEnded, quint32 n, float m);
    // A one-value record with the trend, the output time and the quality.
    void setTrendOutput(XtqContainer& container) const;

    float getTrend() const { return mTrend; }
    float getLastTrend() const { return mLastTrend; }
    Quality getQuality() const { return mQuality; }
    const timespec& getOutputTime() const { return mOutputTime; }

private:
    Interval mTrendInterval;
    double mDamping = 0.5;
    const Interval& mMeanInterval;
    const timespec& mMeanStart;
    timespec mNextTrendTime {};
    timespec mOutputTime {};
    float mTrend = 0.0f;
    float mLastTrend = 0.0f;
    Quality mQuality = QualityFlags::ModuleReset;
    std::shared_ptr<Xtq<float, Quality>> mInput;
};
