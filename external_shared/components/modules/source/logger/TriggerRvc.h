#pragma once
// Rapid voltage changes by the steady-state method: a phase voltage is in
// steady state while every half-period RMS value of the last second (N
// values: 100 at 50 Hz, 120 at 60 Hz) lies within +- the threshold around
// the mean of that second. An event starts when a phase leaves its steady
// state and ends when all phases are steady again for a whole window. For
// each event the detector keeps the start and end times, dUmax (largest
// deviation of a half-period value from the mean before the event) and dUss
// (difference of the steady-state means after and before the event), per
// phase and for the system. Dips, swells, interruptions and read errors of
// any trigger cancel the detection.
//
// The RMS trigger module holds one next to its EventTrigger and runs it for
// trigger type 4 under the trigger's lock; the detector takes no lock of
// its own.

#include "TriggerTypes.h"

#include <DataXtq.h>
#include <QualityFlags.h>
#include <TrackObject.h>

#include <QString>

#include <cstddef>
#include <ctime>
#include <vector>

class RingbufferPointerInterface;

namespace logger {

class TriggerRvc : public TrackObject
{
public:
    static constexpr int NumPhases = 3;
    // Steps counted after an initialisation; also the first hold-off.
    static constexpr int MaxStartCount = 150;
    // Dip, swell, interruption and the read error of the acquisition.
    static constexpr Quality CancelMask = 0xE00080;

    TriggerRvc();
    TriggerRvc(const TriggerRvc&) = default;
    TriggerRvc& operator=(const TriggerRvc&) = default;
    ~TriggerRvc() override = default;

    void initialize();
    // 0: N = 100, 1: N = 120; any other value keeps N.
    void setSystemFrequency(EnumSysFreq frequency);
    void setSystemType(EnumSystemType systemType);
    // Reference voltage, band half width and hysteresis in volts of a
    // phase-to-neutral voltage; all three are scaled here by the system
    // type's factor, so a line-to-line system compares its line voltages
    // with limits of the same proportion.
    void setLimitParameters(float referenceVoltage, float threshold, float hysteresis);
    // The dip and swell thresholds in percent of the reference voltage (0:
    // none on that side). A phase arms only on a steady state that lies
    // between them: a steady state inside a dip or swell (the program
    // started in one, the triggers reset in one) starts no change when the
    // voltage returns. A side once known keeps its threshold when it is
    // given as 0 (its trigger was given another kind: inside the dip it was
    // reporting, as when it is switched off).
    void setEventBand(float dipPercent, float swellPercent);
    // An event in progress cut off before its end (a reset, a stop, invalid
    // data): its largest deviation so far as the system's, its duration up
    // to the time given (none: as it stands).
    void cutAt(timespec end);
    void incStartCounter();
    bool isTriggeringStarted() const { return mStartCounter > mNumValues; }

    // The window of phase 0..2 ending with the value at ringIndex, read
    // through the phase's RMS read pointer. A missing pointer (or one of
    // another element type) keeps the window of the previous step.
    void readMinMaxValues(RingbufferPointerInterface* reader, unsigned ringIndex, int phase);
    void calculateLimits(int phase);
    // One step of the phase's steady-state evaluation: its steady flag
    // (true also after a cancellation).
    bool calculateSteadyState(unsigned phase);
    bool isSteadyState(int phase) const;
    bool isSteadyState() const;
    bool isSteadyStateChanged(int phase) const;
    bool isSteadyStateChanged() const;
    void resetSteadyStates();
    void resetValuesAfterEvent();
    void clearAggregatedQuality() { mAggregatedQuality = QualityFlags::Ok; }
    bool isPQtriggered(Quality quality) const { return (quality & CancelMask) != 0; }
    // Whether the registered triggers flag a voltage event or read error now.
    bool checkQualityFlags();

    void setTriggerSource(unsigned phase);
    unsigned getTriggerSource() const { return mTriggerSource; }
    TriggerState getPolyPhaseState() const { return mPolyPhaseState; }
    // True once per completed event.
    bool hasEventHappened();
    // True once after the step in which a dip, swell, interruption or read
    // error cancelled a change in progress: the change is discarded (never
    // reported as an event) and the detector is armed again.
    bool takeCancelled();

    timespec getUtcStart() const;
    timespec getUtcEnd() const;
    timespec getDuration() const;
    timespec getDuration(int phase) const;
    float getDussSystem() const { return mDussSystem; }
    float getDumaxSystem() const { return mDumaxSystem; }
    float getDumax(int phase) const;
    float getDuss(int phase) const;
    float getMaxValue(float a, float b, float c) const;
    timespec getFirstTime(const timespec& a, const timespec& b) const;
    timespec getFirstTime(const timespec& a, const timespec& b, const timespec& c) const;
    timespec getLastTime(const timespec& a, const timespec& b) const;
    timespec getLastTime(const timespec& a, const timespec& b, const timespec& c) const;

    float getMinimum(int phase) const;
    float getMaximum(int phase) const;
    float getMean(int phase) const;
    DataXtq<float> getCurrentRms(int phase) const;
    timespec getCurrentUtc() const { return mCurrent[0].mTime; }
    float getCurrentValue() const { return mCurrent[0].mValue; }
    int getNumValues() const { return mNumValues; }
    EnumSysFreq getSystemFrequency() const { return mSystemFrequency; }
    EnumSystemType getSystemType() const { return mSystemType; }
    bool getOtherChannelTriggered() const { return mOtherChannelTriggered; }
    Quality getAggregatedAuality() const { return mAggregatedQuality; }
    int getSteadyStateCount(int phase) const;
    int getStartCounter() const { return mStartCounter; }
    float getThreshold() const { return mThreshold; }
    float getHysteresis() const { return mHysteresis; }
    float getReferenceVoltage() const { return mReferenceVoltage; }
    // "T" while the phase is steady, else "F".
    QString getSteadyStateString(int phase) const;
    // Called when a phase's steady flag changes; a hook for diagnostics.
    void debugRvc(timespec time, unsigned phase);

private:
    static bool validPhase(int phase) { return phase >= 0 && phase < NumPhases; }
    // The window's values lie between the dip and swell thresholds.
    bool insideEventBand(float minimum, float maximum) const;

    EnumSysFreq mSystemFrequency = 0;
    EnumSystemType mSystemType = SystemTypes::Default;
    float mScaleFactor = 1.0f;
    float mReferenceVoltage = 0.0f;
    float mThreshold = 0.0f;
    float mHysteresis = 0.0f;
    float mDipPercent = 0.0f;
    float mSwellPercent = 0.0f;
    int mNumValues = 100;
    float mLowerLimit[NumPhases] {};
    float mLowerStartLimit[NumPhases] {};
    float mUpperLimit[NumPhases] {};
    float mUpperStartLimit[NumPhases] {};
    float mMinimum[NumPhases] {};
    float mMaximum[NumPhases] {};
    float mMean[NumPhases] {};
    bool mOtherChannelTriggered = false;
    Quality mAggregatedQuality = QualityFlags::Ok;
    int mStartCounter = 0;
    DataXtq<float> mCurrent[NumPhases] {};
    int mSteadyStateCount[NumPhases] {};
    int mEventCount[NumPhases] {};
    bool mTriggered[NumPhases] {};
    bool mSteadyState[NumPhases] {};
    bool mSteadyStateChanged[NumPhases] {};
    // A whole window of the phase lay within the band since the last
    // start, reset or cancellation.
    bool mSettled[NumPhases] {};
    timespec mPhaseStartTime[NumPhases] {};
    timespec mPhaseEndTime[NumPhases] {};
    bool mWaitForVoltage = true;
    unsigned mTriggerSource = 0;
    float mDumaxSystem = 0.0f;
    float mDussSystem = 0.0f;
    TriggerState mPolyPhaseState = TriggerStates::Armed;
    bool mEventHappened = false;
    bool mCancelled = false;
    timespec mPreviousWindowStart[NumPhases] {};
    timespec mWindowStart[NumPhases] {};
    float mWindowReference[NumPhases] {};
    float mEventReference[NumPhases] {};
    float mNewSteadyMean[NumPhases] {};
    float mDumax[NumPhases] {};
    float mDuss[NumPhases] {};
};

} // namespace logger

// The sliding reference voltage of one phase, kept by the trigger container:
// reference = 0.0033 x value + 0.9967 x reference once per half period, and
// the running sum over the window of the last count values.
class RvcReference
{
public:
    RvcReference() = default;
    virtual ~RvcReference() = default;

    // Window length and the value the reference and the window start from.
    void config(unsigned count, float startValue);
    void reset();
    // One half period: the new value and the value leaving the window (not
    // used while the window still holds start values). The new reference.
    float addValue(float value, float leaving);
    // addValue with the value that leaves the window of the last count
    // values given here (start values while it fills).
    float add(float value);

    float getReference() const { return mReference; }
    double getSum() const { return mSum; }
    unsigned getRemaining() const { return mRemaining; }
    unsigned getCount() const { return mCount; }
    float getInverseCount() const { return mInverseCount; }

private:
    float mOldFactor = 0.9967f;
    float mNewFactor = 0.0033f;
    float mInverseCount = 0.0f;
    float mStartValue = 0.0f;
    unsigned mCount = 0;
    unsigned mRemaining = 0;
    double mSum = 0.0;
    float mReference = 0.0f;
    std::vector<float> mWindow;
    std::size_t mNext = 0;
};
