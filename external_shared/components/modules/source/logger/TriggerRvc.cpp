/*
 * Detects rapid voltage changes phase by phase, and separately keeps the sliding reference voltage
 * of one phase in RvcReference. A step needs incStartCounter() first, then readMinMaxValues() for
 * a phase, which rebuilds its window statistics and limits, then calculateSteadyState(), which
 * judges them against the steady flag of the step before. The three phases share one state that
 * goes from Armed through Start, Running and End back to Armed; a cancellation returns it to Armed
 * directly. The results of a change stay readable after its end until resetValuesAfterEvent()
 * clears them, which the next change starting from Armed also does.
 */
#include "TriggerRvc.h"

#include "EventTime.h"
#include "TriggerBase.h"
#include "TriggerList.h"

#include <RB_ReadPointer.h>

#include <algorithm>
#include <cmath>

using namespace TriggerStates;

namespace logger {

TriggerRvc::TriggerRvc() : TrackObject("Trigger.TriggerRvc") { initialize(); }

// Clears the running state only: limit parameters, event band, system type and frequency stay as
// configured, so a restart needs no new settings.
void TriggerRvc::initialize()
{
    mStartCounter = 0;
    for (int i = 0; i < NumPhases; ++i) {
        mMinimum[i] = 0.0f;
        mMaximum[i] = 0.0f;
        mMean[i] = 0.0f;
        // The hold-off falls by one per evaluated step, also while the window is still filling, so
        // at N = 100 about 50 steps of it remain once the first window is full.
        mSteadyStateCount[i] = MaxStartCount;
        mEventCount[i] = 0;
        mSteadyState[i] = true;
        mTriggered[i] = false;
        mSteadyStateChanged[i] = false;
        mPhaseStartTime[i] = timespec {};
        mPhaseEndTime[i] = timespec {};
        mPreviousWindowStart[i] = timespec {};
        mWindowStart[i] = timespec {};
        mWindowReference[i] = 0.0f;
        mEventReference[i] = 0.0f;
        mNewSteadyMean[i] = 0.0f;
        mSettled[i] = false;
    }
    mAggregatedQuality = QualityFlags::Ok;
    mOtherChannelTriggered = false;
    setSystemFrequency(mSystemFrequency);
    resetValuesAfterEvent();
    mPolyPhaseState = Armed;
    mCancelled = false;
}

void TriggerRvc::setSystemFrequency(EnumSysFreq frequency)
{
    mSystemFrequency = frequency;
    if (frequency == 0) {
        mNumValues = 100;
    } else if (frequency == 1) {
        mNumValues = 120;
    }
}

// Must come before setLimitParameters(): the factor is applied there when the limits are stored,
// and limits already stored are not rescaled here.
void TriggerRvc::setSystemType(EnumSystemType systemType)
{
    mSystemType = systemType;
    mScaleFactor = TriggerBase::getScaleFactor(systemType);
}

void TriggerRvc::setLimitParameters(float referenceVoltage, float threshold, float hysteresis)
{
    mReferenceVoltage = referenceVoltage * mScaleFactor;
    mThreshold = threshold * mScaleFactor;
    mHysteresis = hysteresis * mScaleFactor;
}

void TriggerRvc::setEventBand(float dipPercent, float swellPercent)
{
    if (dipPercent > 0.0f) {
        mDipPercent = dipPercent;
    }
    if (swellPercent > 0.0f) {
        mSwellPercent = swellPercent;
    }
}

// Both comparisons are strict, and a percentage of 0 leaves its side open. With a reference of 230
// V and thresholds of 90 and 110 percent, the band runs from about 207 to 253 V, so a window with
// a minimum of 206 V fails.
bool TriggerRvc::insideEventBand(float minimum, float maximum) const
{
    const float reference = mReferenceVoltage;
    const bool aboveDip = !(mDipPercent > 0.0f) || minimum > reference * mDipPercent * 0.01f;
    const bool belowSwell = !(mSwellPercent > 0.0f) || maximum < reference * mSwellPercent * 0.01f;
    return aboveDip && belowSwell;
}

// Touches only phases that left their steady state and have not come back; phases that already
// ended keep their own end time. An all-zero time means none was given, and a time not later than
// the phase's start is ignored so that no duration turns negative.
void TriggerRvc::cutAt(timespec end)
{
    const bool known = end.tv_sec != 0 || end.tv_nsec != 0;
    for (int i = 0; i < NumPhases; ++i) {
        if (mTriggered[i] && !mSteadyState[i] && known && isLater(end, mPhaseStartTime[i])) {
            mPhaseEndTime[i] = end;
        }
    }
    mDumaxSystem = getMaxValue(mDumax[0], mDumax[1], mDumax[2]);
}

void TriggerRvc::incStartCounter()
{
    if (mStartCounter < MaxStartCount) {
        ++mStartCounter;
    }
}

void TriggerRvc::readMinMaxValues(RingbufferPointerInterface* pointer, unsigned ringIndex, int i)
{
    auto* reader = dynamic_cast<RB_ReadPointer<DataXtq<float>>*>(pointer);
    // While the ring is still filling, the window is only as long as the steps counted so far.
    // With a counter of 0 nothing is read, which is why the counter has to be raised before the
    // first call.
    const int n = std::min(mNumValues, mStartCounter);
    if (reader == nullptr || !validPhase(i) || n <= 0) {
        return;
    }
    // Saved before the mean is recomputed: the deviation of a value that starts a change is
    // measured from the mean of the window before it, which that value has not yet influenced.
    mWindowReference[i] = mMean[i];
    mPreviousWindowStart[i] = mWindowStart[i];
    // The n records ending with the one at ringIndex, walked through the
    // ring's memory (as the pointer's steps would), the reader left after
    // the last of them.
    reader->setPos(static_cast<int>(ringIndex));
    // Stepping back n places lands on the record before the window, so the walk advances first and
    // reads afterwards. With ringIndex 5 and n = 3 the position becomes 2 and records 3, 4 and 5
    // are read.
    reader->setPosOffset(-n);
    const DataXtq<float>* const first = reader->first();
    const DataXtq<float>* const last = reader->last();
    const DataXtq<float>* e = reader->current();
    e = e == last ? first : e + 1;
    Quality quality = QualityFlags::Ok;
    quality |= e->mQuality;
    double sum = 0.0;
    sum += e->mValue;
    float minimum = e->mValue;
    float maximum = e->mValue;
    mWindowStart[i] = e->mTime;
    for (int k = 1; k < n; ++k) {
        e = e == last ? first : e + 1;
        quality |= e->mQuality;
        sum += e->mValue;
        if (e->mValue < minimum) {
            minimum = e->mValue;
        }
        if (e->mValue > maximum) {
            maximum = e->mValue;
        }
    }
    if (n > 1) {
        mCurrent[i] = *e;
    }
    mMinimum[i] = minimum;
    mMaximum[i] = maximum;
    reader->setPosOffset(n);
    mMean[i] = static_cast<float>(sum / n);
    // Uses the steady flag as the previous step left it, so this must run before
    // calculateSteadyState() changes that flag.
    calculateLimits(i);
    mAggregatedQuality |= quality;
}

// An unsteady phase gets a narrower band to return through. With a mean of 230 V, a threshold of
// 11.5 V and a hysteresis of 5.75 V, a steady phase has 218.5 to 241.5 V, while an unsteady one
// must fit between 224.25 and 235.75 V.
void TriggerRvc::calculateLimits(int i)
{
    if (!validPhase(i)) {
        return;
    }
    mLowerLimit[i] = mMean[i] - mThreshold;
    mUpperLimit[i] = mMean[i] + mThreshold;
    if (mSteadyState[i]) {
        mLowerStartLimit[i] = mLowerLimit[i];
        mUpperStartLimit[i] = mUpperLimit[i];
    } else {
        mLowerStartLimit[i] = mLowerLimit[i] + mHysteresis;
        mUpperStartLimit[i] = mUpperLimit[i] - mHysteresis;
    }
}

// Only the flags of the registered triggers decide the return value and thus a cancellation. The
// quality of the values read merely sets mOtherChannelTriggered, which stays set until
// resetSteadyStates() or initialize() clears it.
bool TriggerRvc::checkQualityFlags()
{
    const bool global = isPQtriggered(TriggersQuality::getQualityFlags());
    const bool own = isPQtriggered(mAggregatedQuality);
    mOtherChannelTriggered = mOtherChannelTriggered || global || own;
    return global;
}

bool TriggerRvc::calculateSteadyState(unsigned phase)
{
    if (phase >= static_cast<unsigned>(NumPhases)) {
        return true;
    }
    const int i = static_cast<int>(phase);
    const float v = mCurrent[i].mValue;
    const timespec t = mCurrent[i].mTime;
    const bool wasSteady = mSteadyState[i];
    const float mn = mMinimum[i];
    const float mx = mMaximum[i];

    // For an unsteady phase a window can be neither outside nor inside: with the half widths 11.5
    // and 5.75 V, an extreme 8 V from the mean does not count as a return, so the change goes on.
    const bool outside = mn < mLowerLimit[i] || mx < mLowerLimit[i] || mn > mUpperLimit[i] || mx > mUpperLimit[i];
    const bool inside = mLowerStartLimit[i] < mn && mn < mUpperStartLimit[i] && mLowerStartLimit[i] < mx &&
                        mx < mUpperStartLimit[i];
    // A phase starts a change only from a steady state that a whole window
    // showed: after the start, a reset or a cancellation by another voltage
    // event the end of the hold-off alone does not say so (the window may
    // still hold the rest of that disturbance, a burst of the second
    // harmonic after a dip for one).
    const bool armed = wasSteady && mSteadyStateCount[i] == 0 && mSettled[i];
    const bool cancelled = checkQualityFlags();

    // After a start or a cancellation nothing is evaluated until a phase's window minimum reaches
    // 5 percent of the reference, 11.5 V at 230 V. The flag is shared, so the first phase with
    // voltage releases all three.
    if (mWaitForVoltage) {
        if (0.05 * static_cast<double>(mReferenceVoltage) > static_cast<double>(mn)) {
            return false;
        }
        mWaitForVoltage = false;
    }
    if (cancelled) {
        resetSteadyStates();
        // A change that another voltage event overlaps is discarded; left
        // running it would never end, since every phase is steady now.
        if (mPolyPhaseState == Start || mPolyPhaseState == Running) {
            mPolyPhaseState = Armed;
            mCancelled = true;
            resetValuesAfterEvent();
            mTriggerSource = 0;
        } else if (mPolyPhaseState == End) {
            // The change's end record has gone out: it is over, and nothing
            // more is sent for it.
            mPolyPhaseState = Armed;
        }
        return true;
    }
    if (!outside && mStartCounter >= mNumValues && insideEventBand(mn, mx)) {
        mSettled[i] = true;
    }
    // Until more than N steps are counted the hold-off runs down but no change can start, since a
    // shorter window has no full mean to compare with.
    if (!isTriggeringStarted()) {
        if (mSteadyStateCount[i] > 0) {
            --mSteadyStateCount[i];
        }
        return wasSteady;
    }

    float d = std::fabs(v - mEventReference[i]);
    bool phaseEnded = false;
    bool countDown = true;
    // The newest value leaves the band: a window that is outside only
    // because its mean moved (older values near the edge, the mean drawn
    // away by the values that came or left since) holds no change.
    const bool departs = v < mLowerLimit[i] || v > mUpperLimit[i];
    // The phase may join a change already running in another one; the results are cleared only
    // when starting from Armed, so the earlier phases keep their times and deviations.
    if (armed && outside && departs) {
        // A phase leaves its steady state: an event starts, or goes on with
        // one more phase.
        if (mPolyPhaseState == Armed) {
            mTriggerSource = 0;
            resetValuesAfterEvent();
        }
        mTriggered[i] = true;
        mSteadyState[i] = false;
        mPhaseStartTime[i] = t;
        mPhaseEndTime[i] = t;
        // Both counters already fall in this same step. At N = 100 the phase can return to steady
        // 100 steps later at the earliest, when the window begins just after the value that
        // started the change; its end time then equals its start time.
        mSteadyStateCount[i] = mNumValues - 1;
        mEventCount[i] = mNumValues;
        d = std::fabs(v - mWindowReference[i]);
        mDumax[i] = d;
        mPolyPhaseState = Start;
        setTriggerSource(phase);
    } else if (!wasSteady && inside && mSteadyStateCount[i] == 0) {
        if (mEventCount[i] == 0) {
            // The whole window lies inside the narrowed band: the phase is
            // steady again; its event ended before this window.
            mPhaseEndTime[i] = mPreviousWindowStart[i];
            mSteadyState[i] = true;
            mSteadyStateChanged[i] = !wasSteady;
            phaseEnded = true;
        } else {
            countDown = false;
        }
    }
    if (!phaseEnded) {
        if (countDown && mSteadyStateCount[i] > 0) {
            --mSteadyStateCount[i];
        }
        if (!mSteadyState[i] && d > mDumax[i]) {
            mDumax[i] = d;
        }
        mSteadyStateChanged[i] = wasSteady != mSteadyState[i];
        if (mEventCount[i] > 0) {
            --mEventCount[i];
        }
    }

    // Start and End are left only when no phase has its changed flag set. The other phases
    // evaluated in the same step therefore still see the state, and a caller that looks once per
    // step does not miss it.
    if (!mSteadyStateChanged[i]) {
        if (!isSteadyStateChanged()) {
            if (mPolyPhaseState == End) {
                mPolyPhaseState = Armed;
            } else if (mPolyPhaseState == Start) {
                mPolyPhaseState = Running;
            }
        }
    }
    if (wasSteady && !mSteadyState[i]) {
        mEventReference[i] = mWindowReference[i];
    }
    // dUss compares the new steady mean with the mean before the change: 230 V before and 216 V
    // after give 14 V, even if a single value of 210 V made dUmax 20 V. The system values are
    // formed only when the last phase is steady again.
    if (!wasSteady && mSteadyState[i]) {
        mNewSteadyMean[i] = mMean[i];
        mDuss[i] = std::fabs(mMean[i] - mEventReference[i]);
        if (isSteadyState()) {
            mEventHappened = true;
            mDumaxSystem = getMaxValue(mDumax[0], mDumax[1], mDumax[2]);
            mDussSystem = getMaxValue(mDuss[0], mDuss[1], mDuss[2]);
            mPolyPhaseState = End;
        }
    }
    if (mSteadyStateChanged[i]) {
        debugRvc(t, phase);
    }
    return mSteadyState[i];
}

bool TriggerRvc::isSteadyState(int phase) const { return validPhase(phase) && mSteadyState[phase]; }

bool TriggerRvc::isSteadyState() const { return mSteadyState[0] && mSteadyState[1] && mSteadyState[2]; }

bool TriggerRvc::isSteadyStateChanged(int phase) const { return validPhase(phase) && mSteadyStateChanged[phase]; }

bool TriggerRvc::isSteadyStateChanged() const
{
    return mSteadyStateChanged[0] || mSteadyStateChanged[1] || mSteadyStateChanged[2];
}

// Makes every phase steady but not settled, so each one needs a fresh window within the band as
// well as N steps of hold-off before it can start a change again.
void TriggerRvc::resetSteadyStates()
{
    for (int i = 0; i < NumPhases; ++i) {
        mSteadyState[i] = true;
        mSteadyStateCount[i] = mNumValues;
        mSettled[i] = false;
    }
    mTriggerSource = 0;
    mWaitForVoltage = true;
    mOtherChannelTriggered = false;
    mAggregatedQuality = QualityFlags::Ok;
}

// The phase start and end times are left alone; getUtcStart() and getUtcEnd() skip them because
// mTriggered is cleared here.
void TriggerRvc::resetValuesAfterEvent()
{
    for (int i = 0; i < NumPhases; ++i) {
        mTriggered[i] = false;
        mDumax[i] = 0.0f;
        mDuss[i] = 0.0f;
    }
    mDumaxSystem = 0.0f;
    mDussSystem = 0.0f;
    mAggregatedQuality = QualityFlags::Ok;
}

// Adds the phase to those already collected, so the source of a change names each phase that took
// part. It is emptied when a change starts from Armed.
void TriggerRvc::setTriggerSource(unsigned phase)
{
    static const EnumPqEventSource lineToNeutral[NumPhases] = {PqEventSource::U1, PqEventSource::U2,
                                                               PqEventSource::U3};
    static const EnumPqEventSource lineToLine[NumPhases] = {PqEventSource::U12, PqEventSource::U23,
                                                            PqEventSource::U31};
    if (phase >= static_cast<unsigned>(NumPhases)) {
        return;
    }
    mTriggerSource |= SystemTypes::isPhaseToPhase(mSystemType) ? lineToLine[phase] : lineToNeutral[phase];
}

// Reading clears the flag, so a second call for the same cancellation returns false;
// hasEventHappened() works the same way.
bool TriggerRvc::takeCancelled()
{
    const bool cancelled = mCancelled;
    mCancelled = false;
    return cancelled;
}

bool TriggerRvc::hasEventHappened()
{
    const bool happened = mEventHappened;
    mEventHappened = false;
    return happened;
}

// Earliest start among the phases that took part, or an all-zero time if none did.
timespec TriggerRvc::getUtcStart() const
{
    bool any = false;
    timespec first {};
    for (int i = 0; i < NumPhases; ++i) {
        if (mTriggered[i] && (!any || isEarlier(mPhaseStartTime[i], first))) {
            first = mPhaseStartTime[i];
            any = true;
        }
    }
    return first;
}

timespec TriggerRvc::getUtcEnd() const
{
    bool any = false;
    timespec last {};
    for (int i = 0; i < NumPhases; ++i) {
        if (mTriggered[i] && (!any || isLater(mPhaseEndTime[i], last))) {
            last = mPhaseEndTime[i];
            any = true;
        }
    }
    return last;
}

// Spans from the earliest start to the latest end, which can exceed the duration of each single
// phase: 1.0 to 2.0 s on one and 1.5 to 3.0 s on another give 2.0 s.
timespec TriggerRvc::getDuration() const { return subtractTime(getUtcEnd(), getUtcStart()); }

timespec TriggerRvc::getDuration(int phase) const
{
    if (!validPhase(phase)) {
        return timespec {};
    }
    return subtractTime(mPhaseEndTime[phase], mPhaseStartTime[phase]);
}

float TriggerRvc::getDumax(int phase) const { return validPhase(phase) ? mDumax[phase] : 0.0f; }

float TriggerRvc::getDuss(int phase) const { return validPhase(phase) ? mDuss[phase] : 0.0f; }

float TriggerRvc::getMaxValue(float a, float b, float c) const { return std::max(a, std::max(b, c)); }

timespec TriggerRvc::getFirstTime(const timespec& a, const timespec& b) const { return isEarlier(b, a) ? b : a; }

timespec TriggerRvc::getFirstTime(const timespec& a, const timespec& b, const timespec& c) const
{
    return getFirstTime(getFirstTime(a, b), c);
}

timespec TriggerRvc::getLastTime(const timespec& a, const timespec& b) const { return isLater(b, a) ? b : a; }

timespec TriggerRvc::getLastTime(const timespec& a, const timespec& b, const timespec& c) const
{
    return getLastTime(getLastTime(a, b), c);
}

float TriggerRvc::getMinimum(int phase) const { return validPhase(phase) ? mMinimum[phase] : 0.0f; }

float TriggerRvc::getMaximum(int phase) const { return validPhase(phase) ? mMaximum[phase] : 0.0f; }

float TriggerRvc::getMean(int phase) const { return validPhase(phase) ? mMean[phase] : 0.0f; }

DataXtq<float> TriggerRvc::getCurrentRms(int phase) const
{
    return validPhase(phase) ? mCurrent[phase] : DataXtq<float> {};
}

int TriggerRvc::getSteadyStateCount(int phase) const { return validPhase(phase) ? mSteadyStateCount[phase] : 0; }

QString TriggerRvc::getSteadyStateString(int phase) const
{
    return isSteadyState(phase) ? QStringLiteral("T") : QStringLiteral("F");
}

void TriggerRvc::debugRvc(timespec, unsigned) {}

} // namespace logger

void RvcReference::config(unsigned count, float startValue)
{
    mCount = count;
    mStartValue = startValue;
    // A window without values has no average to take.
    mInverseCount = count == 0 ? 0.0f : 1.0f / static_cast<float>(count);
    reset();
}

// The sum starts as if the window were full of start values, so it covers count values from the
// first step on.
void RvcReference::reset()
{
    mRemaining = mCount;
    mReference = mStartValue;
    mSum = static_cast<double>(static_cast<float>(mCount) * mStartValue);
    mWindow.clear();
    mNext = 0;
}

// Once the window is full, mNext points at its oldest value, which is overwritten and handed on as
// the leaving one. Calling addValue() directly in between would lower mRemaining without filling
// mWindow, and the two would no longer agree.
float RvcReference::add(float value)
{
    float leaving = mStartValue;
    if (mCount > 0) {
        if (mWindow.size() < mCount) {
            mWindow.push_back(value);
        } else {
            leaving = mWindow[mNext];
            mWindow[mNext] = value;
            mNext = (mNext + 1) % mCount;
        }
    }
    return addValue(value, leaving);
}

float RvcReference::addValue(float value, float leaving)
{
    // The factors add up to 1, so a constant voltage leaves the reference unchanged; a value of
    // 220 V moves a reference of 230 V only to about 229.967 V.
    mReference = value * mNewFactor + mReference * mOldFactor;
    // With a count of 3 and a start value of 230, the sum goes from 690 to 693 on adding 233,
    // because a start value leaves; after three such values it is 699, and a following 230
    // replaces the first 233 and gives 696.
    mSum = mSum + value - (mRemaining != 0 ? mStartValue : leaving);
    if (mRemaining > 0) {
        --mRemaining;
    }
    return mReference;
}
