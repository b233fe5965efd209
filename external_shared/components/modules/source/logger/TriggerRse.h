#pragma once
// Classification of a voltage dip by the second harmonic of the phase
// voltages around it: for each phase the run of consecutive half-period
// second-harmonic values above a limit is counted, from two or three values
// before the dip start until shortly after its end. No phase with three in
// a row: a true dip (11); every phase: a false dip (12); otherwise the kind
// is undecided (13). Until a classification is made the result is a plain
// dip (2).
//
// The RMS trigger module of a dip trigger holds one next to its
// EventTrigger and drives it under the trigger's lock; the classifier takes
// no lock of its own. It reads the 15-entry rings "H2_U1N", "H2_U2N" and
// "H2_U3N" that the trigger container writes once per half period (the
// line-to-line rings are opened with them but not read).

#include "RingbufferList.h"
#include "TriggerTypes.h"

#include <DataXtq.h>

class RingbufferPointerInterface;

namespace logger {

struct RsePhase
{
    bool mRunning = false;
    int mStartIndex = 0;
    int mPreTriggerCount = 0; // values still to read from the start index
    int mEndIndex = 0;
    int mAboveLimitCount = 0; // from 3 on it no longer falls back
    DataXtq<float> mH2 {};
};

class TriggerRse
{
public:
    static constexpr int NumPhases = 3;
    static constexpr int NumReaders = 6;
    // Size of the second-harmonic rings when they have to be made here.
    static constexpr int RingSize = 15;
    // Consecutive values above the limit that mark a phase.
    static constexpr int AboveLimitRun = 3;

    TriggerRse();
    // Limit, result, debug flag and phase records; no read pointers.
    TriggerRse(const TriggerRse& other);
    TriggerRse& operator=(const TriggerRse&) = delete;
    virtual ~TriggerRse();

    // closeReadPointers, then createReadPointers.
    bool initialize();
    // The six read pointers in the order H2_U1N .. H2_U31; false at the
    // first that cannot be made (the rest are not made).
    bool createReadPointers();
    void closeReadPointers();
    void clearStates();
    void setLimit(float limit) { mLimit = limit; }
    float getLimit() const { return mLimit; }
    void setDebugEnabled(bool enabled) { mDebugEnabled = enabled; }
    bool isRunning() const;
    bool isPhaseRunning(int phase) const;
    int getAboveLimitCount(int phase) const;
    const RsePhase* getPhase(int phase) const;

    // A phase without its reader is not evaluated: it does not run.
    void setStartIndex(unsigned ringIndex, RmsTimeOrder order, int phase, EnumPqEventSource source);
    int getStartIndex(unsigned ringIndex, RmsTimeOrder order, int phase, EnumPqEventSource source);
    void setEndIndex(unsigned ringIndex, RmsTimeOrder order, int phase, EnumPqEventSource source);
    int getEndIndex(unsigned ringIndex, RmsTimeOrder order, int phase, EnumPqEventSource source);
    void preTriggerPhase(int phase);
    void triggerPhase(unsigned ringIndex, unsigned phase);
    void triggerPhases(unsigned ringIndex);
    void checkRunning(int ringIndex);
    void checkLimit(int phase);
    EnumTriggerType calculateRseTriggerType() const;
    void setRseTriggerResult(EnumTriggerType result) { mRseTriggerResult = result; }
    EnumTriggerType getRseTriggerResult() const { return mRseTriggerResult; }
    DataXtq<float> readH2Value(unsigned ringIndex, unsigned phase);
    float getH2Value(int phase) const;
    // The record at the reader's position; the reader then moves on by one.
    DataXtq<float> readValue(RB_ReadPointer<DataXtq<float>>* reader);
    RB_ReadPointer<DataXtq<float>>* getRingbuffer(int phase) const;
    RingbufferPointerInterface* getReadPointer(int slot) const;

    // The tables of offsets around the trigger index.
    static int getSourceIndex(EnumPqEventSource source);
    static int getPreTriggerValue(RmsTimeOrder order, int phase, EnumPqEventSource source);
    static int getPostTriggerValue(RmsTimeOrder order, int phase, EnumPqEventSource source);

    // One line of a phase on standard output while debugging is on.
    void debugRmsValue(int phase, float value, TriggerState state) const;
    void debugRmsValues(float u1, float u2, float u3, TriggerState state) const;
    QString getDebugLine(int phase, float value, TriggerState state) const;

private:
    static bool validPhase(int phase) { return phase >= 0 && phase < NumPhases; }
    int wrapIndex(int phase, long long index) const;

    RingbufferList<DataXtq<float>> mBufferList;
    RB_ReadPointer<DataXtq<float>>* mH2Reader[NumReaders] = {};
    RsePhase mPhase[NumPhases];
    float mLimit = 0.0f;
    EnumTriggerType mRseTriggerResult = TriggerType::Dip;
    bool mDebugEnabled = false;
};

} // namespace logger
