/*
 * Averages a stream of records over intervals that end on a time grid or after a number of inputs,
 * and estimates the final mean while an interval is still running. MeanBase::calculate checks the
 * record and gathers its quality, calcState decides on the next state and whether the interval
 * ends, and calcMeanState then adds the input or closes the interval. Two sets of sums let an
 * interval that starts at a ten-minute tick overlap the one still running. MeanTrend is driven
 * separately, with the state, count and mean handed to each call.
 */
#include "MeanBase.h"

#include "TimeArithmetic.h"

namespace {

const timespec kTenMinutes {600, 0};

} // namespace

MeanBase::MeanBase() : TrackObject("MeanBase"), mMeans(0)
{
    reset();
}

MeanBase::MeanBase(quint32 size) : TrackObject("MeanBase"), mMeans(size)
{
    reset();
}

MeanBase::~MeanBase() = default;

// Returns to the state before the first input. The configured interval length, count limit and
// number of values stay as they are.
void MeanBase::reset()
{
    mMeans.mMeanState = MeanStateStart;
    mMeans.mCount1 = 0;
    mMeans.mCount2 = 0;
    mMeans.setKind(&FloatMeanArray::meanLinear, &FloatMeanArray::meanInverseLinear);
    for (quint32 i = 0; i < mMeans.mSize; ++i) {
        mMeans.mMeans[i] = mMeans.mStartValue;
        mMeans.mSums1[i] = mMeans.mSumStart;
        mMeans.mSums2[i] = mMeans.mSumStart;
        mMeans.mLastSums[i] = mMeans.mSumStart;
    }
    mMeans.mLastCount = 0;
    mMeans.mItem.reset();
    mMeans.mSummed = false;
    mMeans.mIntervalQuality = QualityFlags::Ok;
    mStepResult = 0;
    mIntervalEnd = timespec {};
    mIntervalStart = timespec {};
    mClosedStart = timespec {};
    mEndCopy = timespec {};
    mSyncTime = timespec {};
    mSyncFraction = 0.0f;
    mMeasuredInterval.setLength(timespec {});
    mIntervalCounter = 1.0;
    mFirstStep = true;
    mChanged = false;
    mQuality = QualityFlags::ModuleReset;
}

quint32 MeanBase::getCount() const
{
    // The state decides which set of sums is current: the second one while the interval begun at
    // the tick runs alone, the first one otherwise.
    return mMeans.mMeanState == MeanStateResyncAlone ? mMeans.mCount2 : mMeans.mCount1;
}

float MeanBase::getMean(quint32 i) const
{
    OX_REQUIRE(i < mMeans.mSize);
    return mMeans.mMeans[i];
}

float MeanBase::calculateMeanValue(quint32 i) const
{
    OX_REQUIRE(i < mMeans.mSize);
    if (mMeans.mMeanState == MeanStateResyncAlone) {
        // An interval without summed inputs yields the start value, which also avoids a division
        // by zero.
        return mMeans.mCount2 == 0 ? mMeans.mStartValue : mMeans.mInverse(mMeans.mSums2[i] / mMeans.mCount2);
    }
    return mMeans.mCount1 == 0 ? mMeans.mStartValue : mMeans.mInverse(mMeans.mSums1[i] / mMeans.mCount1);
}

float MeanBase::getCurrentMeanValue(quint32 i) const
{
    // Bit 0 of the step result marks a closed interval. Its sums are already cleared by then, so
    // the stored mean is returned; between closings the mean is computed from the running sums.
    return (mStepResult & 1u) != 0 ? getMean(i) : calculateMeanValue(i);
}

bool MeanBase::isValueIgnored(const Xtq<float, Quality>& input) const
{
    return mMeans.mIgnoreManipulated && (input.getQualityFlags() & QualityFlags::ValueManipulated) != 0;
}

void MeanBase::calcNextSum(const Xtq<float, Quality>& input)
{
    mMeans.calcNextSum(input, 0);
    mMeans.mSummed = true;
}

bool MeanBase::setMeanInterval(const timespec& length, quint32 countLimit)
{
    // A zero length is allowed only together with a count limit: {0, 0} with limit 10 is accepted,
    // with limit 0 it is refused. A refused call keeps the earlier settings.
    const bool zero = length.tv_sec <= 0 && (length.tv_sec < 0 || length.tv_nsec <= 0);
    if (length.tv_sec < 0 || length.tv_nsec < 0 || length.tv_nsec >= 1000000000L || (zero && countLimit == 0)) {
        TRACK_ERROR("mean interval " << length.tv_sec << "." << length.tv_nsec
                                     << " s refused: the interval needs a length above 0 or a count limit");
        return false;
    }
    // The end of the running interval is not recomputed here; the new length takes effect when the
    // next end is calculated.
    mMeanInterval.setLength(length);
    mCountLimit = countLimit;
    return true;
}

bool MeanBase::isAtEnd(const timespec& time) const
{
    if (mCountLimit != 0) {
        // The input being judged is not summed yet, hence the + 1: with a limit of 10 the interval
        // closes on the input that finds a count of 9. With a limit set, time plays no part.
        return mCountLimit == getCount() + 1;
    }
    return oxtime::atOrAfter(time, mIntervalEnd);
}

timespec MeanBase::nextEnd(const timespec& time) const
{
    timespec t = time;
    mMeanInterval.calcNextTime(t);
    return t;
}

void MeanBase::startResync(const timespec& time)
{
    // The counter is saved before it is cleared, because the fraction below still needs the number
    // of intervals since the last tick.
    const float oldCounter = static_cast<float>(mIntervalCounter);
    mSyncTime = time;
    mIntervalCounter = 0.0;
    double length = oxtime::toSeconds(mMeasuredInterval.getLength());
    // Until an interval has been measured, the planned length serves instead. This reads
    // mIntervalEnd, so calcState must call startResync before it moves the end.
    if (length == 0.0) {
        length = oxtime::secondsBetween(mIntervalEnd, mIntervalStart);
    }
    float f = 0.0f;
    if (length > 0.0) {
        f = static_cast<float>(oxtime::secondsBetween(time, mIntervalStart) / length);
    }
    // The result is a position in intervals. Starting at 100 s with a length of 10 s, a tick at
    // 104 s gives f = 0.4; an old counter of 3 makes it 0.4 + 3 - 1 = 2.4, an old counter of 0
    // leaves 0.4.
    mSyncFraction = (f + oldCounter < 1.0f) ? f : f + oldCounter - 1.0f;
}

// Decides the next state and the step result, and moves the interval bounds, but neither touches
// the sums nor stores the state. The caller does both afterwards, since the summing and clearing
// still depend on the old state.
void MeanBase::calcState(const timespec& time, Quality& quality, EnumMeanSyncSource source, MeanState& state,
                         quint32& result)
{
    const MeanState old = mMeans.mMeanState;
    state = old;
    result = MeanResult::None;
    switch (old) {
    case MeanStateStart:
        mIntervalStart = time;
        mIntervalEnd = nextEnd(time);
        state = MeanStateFirstInput;
        result = isAtEnd(time) ? MeanResult::IntervalEnded : MeanResult::None;
        break;
    case MeanStateFirstInput:
        // This is an assignment and not an OR: the flags gathered so far, ModuleReset included,
        // give way to the incomplete mark.
        quality = QualityFlags::ModuleInterval_Incomplete;
        // The first input stands for the span up to the second one.
        mIntervalStart = oxtime::subtract(mIntervalStart, oxtime::subtract(time, mIntervalStart));
        // With inputs at 10.0 s and 10.2 s the start moves back to 9.8 s. On a 1 s grid the end is
        // then 10.0 s, so this second input already closes the interval.
        mIntervalEnd = nextEnd(mIntervalStart);
        // Reaching back may cross a boundary: the interval this input closes
        // then ends there, and its record carries that end rather than the
        // one taken before the step (which the next interval ends at).
        mEndCopy = mIntervalEnd;
        state = MeanStateRunning;
        result = isAtEnd(time) ? MeanResult::IntervalEnded : MeanResult::None;
        break;
    case MeanStateRunning: {
        const bool atEnd = isAtEnd(time);
        // The quality passed in holds the flags collected over the whole interval, not just those
        // of this input, so a tick left in it would be seen again on the next step.
        if ((quality & QualityFlags::_10MinTick) == 0) {
            if (atEnd) {
                mIntervalEnd = nextEnd(time);
                result = MeanResult::IntervalEnded;
            }
        } else if (source == MeanSyncTenMinuteTick) {
            startResync(time);
            if (atEnd) {
                mIntervalEnd = nextEnd(time);
                result = MeanResult::IntervalEndedAtTick;
            } else {
                // The running interval goes on to its own end while a second one begins at the
                // tick. If input and interval end coincide, as in the branch above, no overlap is
                // needed.
                state = MeanStateResync;
                result = MeanResult::ResyncStarted;
            }
        } else if (atEnd) {
            mIntervalEnd = nextEnd(time);
            result = MeanResult::IntervalEndedAtTick;
        } else {
            // Reported once: the tick is taken out of the interval quality.
            quality &= ~QualityFlags::_10MinTick;
            result = MeanResult::ResyncStarted;
        }
        break;
    }
    case MeanStateResync:
        // The end found here is that of the older interval; from then on only the one begun at the
        // tick continues.
        if (isAtEnd(time)) {
            state = MeanStateResyncAlone;
            result = MeanResult::IntervalEnded;
        }
        break;
    case MeanStateResyncAlone:
        quality &= ~QualityFlags::_10MinTick;
        if (isAtEnd(time)) {
            state = MeanStateRunning;
            result = MeanResult::IntervalEnded;
        }
        break;
    default:
        result = isAtEnd(time) ? MeanResult::IntervalEnded : MeanResult::None;
        break;
    }
}

quint32 MeanBase::calcMeanState(const Xtq<float, Quality>& input, Quality& quality, EnumMeanSyncSource source,
                                float& out)
{
    const timespec time = input.getTimestamp();
    out = mMeans.mSize == 0 ? mMeans.mStartValue : calculateMeanValue(0);
    const MeanState old = mMeans.mMeanState;
    MeanState state = old;
    quint32 result = MeanResult::None;
    calcState(time, quality, source, state, result);
    // The first input seeds the means, so that getMean returns a measured value before any
    // interval has closed.
    if (old == MeanStateStart) {
        for (quint32 i = 0; i < mMeans.mSize; ++i) {
            mMeans.mMeans[i] = input.getValue(i);
        }
        mMeans.mCount1 = 0;
        mMeans.mCount2 = 0;
    }
    if ((result & 1u) != 0) {
        // calcMeanEndValues moves mIntervalStart to the next interval, so the old start is kept
        // for the length measurement in calculate.
        mClosedStart = mIntervalStart;
        calcMeanEndValues(input, time);
        if (old == MeanStateResync && state == MeanStateResyncAlone) {
            // The interval that goes on alone began at the tick; its end is
            // one interval length after it, realigned to the tick.
            mIntervalStart = mSyncTime;
            // This replaces the bounds that calcMeanEndValues has just set, so it must come after
            // that call. With a 7 s length and a tick at 600 s, the interval ends at 607 s even if
            // the older one closed at 602 s.
            mIntervalEnd = mSyncTime;
            mMeanInterval.calcNextTimeNoTrunc(mIntervalEnd);
        }
        out = mMeans.mMeans.empty() ? mMeans.mStartValue : mMeans.mMeans[0];
    } else {
        if (isValueIgnored(input)) {
            mMeans.mIntervalQuality |= QualityFlags::ModuleInterval_Incomplete;
        } else {
            calcNextSum(input);
        }
        out = mMeans.mSize == 0 ? mMeans.mStartValue : calculateMeanValue(0);
    }
    // The state is stored last because resetInternal picks the sums to clear by the state in which
    // the interval ended.
    mMeans.mMeanState = state;
    mStepResult = result;
    return result;
}

quint32 MeanBase::calculate(EnumMeanSyncSource source)
{
    // The checks come before any change, so a rejected record leaves the running interval as it
    // was. A record with more values than the mean holds is accepted.
    if (!mInput) {
        TRACK_ERROR("mean step without an input record");
        return MeanResult::None;
    }
    const Xtq<float, Quality>& input = *mInput;
    if (input.getNumberOfValues() < mMeans.mSize) {
        TRACK_ERROR("record with " << input.getNumberOfValues() << " values rejected: the mean holds "
                                   << mMeans.mSize << " values (check the wiring of its source)");
        return MeanResult::None;
    }
    if (mCountLimit == 0 && oxtime::toNs(mMeanInterval.getLength()) <= 0) {
        TRACK_ERROR("record rejected: the mean has neither an interval length nor a count limit");
        return MeanResult::None;
    }
    // The quality is cleared one step late, so that the closed interval's flags can still be read
    // after the step that closed it.
    if ((mStepResult & 1u) != 0) {
        // The previous step closed an interval: a new one collects its quality.
        mQuality = QualityFlags::Ok;
        mMeans.mIntervalQuality = QualityFlags::Ok;
    }
    mQuality |= input.getQualityFlags();
    const timespec time = input.getTimestamp();
    // With an external source the end is kept one second ahead of the input, so that in the
    // running state time alone does not close the interval; a count limit still can.
    if (source == MeanSyncExternal && oxtime::atOrAfter(time, mIntervalEnd)) {
        mIntervalEnd = oxtime::add(time, timespec {1, 0});
    }
    // For intervals of ten minutes or more the tick is removed before calcState sees it, so it
    // starts no resynchronization.
    if (!oxtime::before(mMeanInterval.getLength(), kTenMinutes)) {
        mQuality &= ~QualityFlags::_10MinTick;
    }
    // Taken before the step, since closing an interval moves mIntervalEnd on to the next one.
    mEndCopy = mIntervalEnd;
    float out = 0.0f;
    const quint32 result = calcMeanState(input, mQuality, source, out);
    if ((result & 1u) != 0) {
        mMeasuredInterval.setLength(oxtime::subtract(time, mClosedStart));
    }
    mFirstStep = false;
    return result;
}

// The closing input still belongs to the interval it ends: it is summed first, then the means are
// taken, and only then are the sums cleared. The next interval starts at this input's time.
void MeanBase::calcMeanEndValues(const Xtq<float, Quality>& input, const timespec& time)
{
    if (isValueIgnored(input)) {
        mMeans.mIntervalQuality |= QualityFlags::ModuleInterval_Incomplete;
    } else {
        calcNextSum(input);
    }
    mMeans.copyMeanValues();
    mIntervalStart = time;
    mIntervalEnd = nextEnd(time);
    mIntervalCounter += 1.0;
    resetInternal();
}

void MeanBase::setIntervalToEnd(const timespec& time)
{
    // The mean has to be computed before the counts are cleared, or it would be the start value.
    if (mMeans.mSize > 0) {
        mMeans.mMeans[0] = calculateMeanValue(0);
    }
    // Every sum restarts with the counts, so that the next interval's means
    // hold only its own inputs; values other than 0 keep their last means.
    for (quint32 i = 0; i < mMeans.mSize; ++i) {
        mMeans.mSums1[i] = mMeans.mSumStart;
        mMeans.mSums2[i] = mMeans.mSumStart;
    }
    mMeans.mCount1 = 0;
    mMeans.mCount2 = 0;
    mIntervalStart = time;
    mIntervalEnd = time;
    // The end lies one full length after the given time instead of on the next grid boundary.
    mMeanInterval.calcNextTimeNoTrunc(mIntervalEnd);
}

void MeanBase::resetActualValues(const Xtq<float, Quality>& input)
{
    mIntervalEnd = input.getTimestamp();
    mMeans.copyMeanValues();
    // Set before resetInternal, which in the start state clears both sets of sums. The next input
    // then begins a new interval.
    mMeans.mMeanState = MeanStateStart;
    resetInternal();
    mQuality = QualityFlags::ModuleReset;
}

void MeanBase::resetInternal(float)
{
    const MeanState state = mMeans.mMeanState;
    // While two intervals overlap, only the older one's sums are cleared, as the second set
    // already holds inputs since the tick. When the second interval runs alone only its set is
    // cleared, and in the remaining states both are.
    const bool first = state == MeanStateRunning || state == MeanStateResync;
    const bool second = state == MeanStateResyncAlone;
    if (first || !second) {
        mMeans.mCount1 = 0;
        for (double& s : mMeans.mSums1) {
            s = mMeans.mSumStart;
        }
    }
    if (second || !first) {
        mMeans.mCount2 = 0;
        for (double& s : mMeans.mSums2) {
            s = mMeans.mSumStart;
        }
    }
}

// ---- MeanTrend ----

MeanTrend::MeanTrend(const Interval& meanInterval, const timespec& meanStart)
    : mMeanInterval(meanInterval), mMeanStart(meanStart)
{
    reset();
}

void MeanTrend::reset()
{
    mTrend = 0.0f;
    mLastTrend = 0.0f;
    mNextTrendTime = timespec {};
    mOutputTime = timespec {};
    mInput.reset();
    mDamping = 0.5;
    mQuality = QualityFlags::ModuleReset;
}

void MeanTrend::resetActualValues(const Xtq<float, Quality>& input, float value)
{
    mTrend = value;
    mLastTrend = value;
    mNextTrendTime = input.getTimestamp();
    mQuality = QualityFlags::ModuleReset;
}

void MeanTrend::setTrendInterval(long milliseconds)
{
    timespec t {};
    // For example, 1500 ms becomes 1 s and 500000000 ns.
    t.tv_sec = static_cast<time_t>(milliseconds / 1000);
    t.tv_nsec = (milliseconds % 1000) * 1000000L;
    mTrendInterval.setLength(t);
}

timespec MeanTrend::calcNextTrendTime(const timespec& time) const
{
    timespec t = time;
    mTrendInterval.calcNextTime(t);
    return t;
}

// Restarts the estimate from the given value; the next trend is due one full trend interval after
// the given time, not on the grid.
void MeanTrend::setIntervalToEnd(const timespec& time, float value)
{
    mTrend = value;
    mLastTrend = value;
    mNextTrendTime = time;
    mTrendInterval.calcNextTimeNoTrunc(mNextTrendTime);
}

void MeanTrend::calcMeanEndValues(float mean)
{
    mTrend = mean;
    mLastTrend = mean;
}

float MeanTrend::calcTrend(float v, float m, const timespec& inputTime, quint32 n)
{
    const double e = oxtime::secondsBetween(inputTime, mMeanStart);
    // Without elapsed time no input rate can be derived, and the division below would be by zero,
    // so the last estimate stands.
    if (e == 0.0) {
        mTrend = mLastTrend;
        return mTrend;
    }
    const double length = oxtime::toSeconds(mMeanInterval.getLength());
    // The number of inputs is projected from the rate so far and rounded: 4 inputs in 4 s of a 10
    // s interval give 10, less one is 9.
    const int expected = static_cast<int>(0.5 + (length / e) * n) - 1;
    double trend;
    if (expected <= 0) {
        // No input is still to come: the estimate is the mean itself.
        trend = m;
    } else {
        const double N = expected;
        const double d = mDamping;
        // The mean so far and a forecast for the remaining inputs are blended with weights that
        // add up to 1. With n = 4, N = 9, d = 0.5, m = 230, v = 236 and a last trend of 230, the
        // forecast is 118 + 115 = 233, and the trend 230 * 3/9 + 233 * 6/9 = 232.
        trend = (static_cast<double>(n) - 1.0) / N * m
              + ((1.0 - d) * v + (2.0 * mLastTrend + m) * (d / 3.0)) * (N - static_cast<double>(n) + 1.0) / N;
    }
    mLastTrend = static_cast<float>(trend);
    mTrend = static_cast<float>(trend);
    return mTrend;
}

quint32 MeanTrend::calcTrendState(const Xtq<float, Quality>& input, MeanState state, bool meanEnded, quint32 n,
                                  float m)
{
    const timespec time = input.getTimestamp();
    const float v = input.getNumberOfValues() > 0 ? input.getValue(0) : 0.0f;
    // Kept before mNextTrendTime advances, so that the output record carries the trend time just
    // reached and not the following one.
    mOutputTime = mNextTrendTime;
    quint32 result = 0;
    bool running = false;
    switch (state) {
    case MeanStateStart:
        mNextTrendTime = calcNextTrendTime(time);
        mLastTrend = v;
        break;
    case MeanStateFirstInput:
        // The due time is worked out again from the start of the mean interval, which MeanBase
        // moves back on the second input; it advances from this input only if that time has
        // already passed.
        mNextTrendTime = calcNextTrendTime(mMeanStart);
        if (oxtime::atOrAfter(time, mNextTrendTime)) {
            mNextTrendTime = calcNextTrendTime(time);
            result = 2;
        }
        break;
    case MeanStateRunning:
    case MeanStateResync:
    case MeanStateResyncAlone:
        running = true;
        if (state == MeanStateResyncAlone) {
            mQuality &= ~QualityFlags::_10MinTick;
        }
        if (oxtime::atOrAfter(time, mNextTrendTime)) {
            mNextTrendTime = calcNextTrendTime(time);
            result = 2;
        }
        break;
    default:
        result = oxtime::atOrAfter(time, mNextTrendTime) ? 2 : 0;
        break;
    }
    // A closed mean takes precedence over a trend that is due: 3 is returned instead of 2, and in
    // the running states the estimate becomes the final mean, from which the next one starts.
    if (meanEnded) {
        if (running) {
            mTrend = m;
            mLastTrend = m;
        }
        return 3;
    }
    calcTrend(v, m, time, n);
    return result;
}

quint32 MeanTrend::calculate(const Xtq<float, Quality>& input, MeanState state, bool meanEnded, quint32 n, float m)
{
    mQuality |= input.getQualityFlags();
    mOutputTime = mNextTrendTime;
    return calcTrendState(input, state, meanEnded, n, m);
}

void MeanTrend::setTrendOutput(XtqContainer& container) const
{
    // The record is stamped with the trend time and not with the time of the input that triggered
    // it.
    auto record = Vtq::create(1, mOutputTime, mQuality);
    record->setValue(mTrend, 0);
    container.setVtq(record);
}
