/*
 * Turns incoming trigger output records into the state of one event and answers questions about
 * it. A step begins with copyInputValues, which overwrites the recording infos; checkPretrigger
 * may then raise their value counts, and updateDatas closes the step. The state questions read the
 * output record, so their answers change with each record copied in.
 */
#include "SinglePqEvent.h"

#include <Xtq.h>

namespace logger {

namespace {

// Compares only the bits under the mask, so further bits in the state word do not disturb the
// test.
bool lowStateIs(TriggerState s, TriggerState wanted) { return (s & TriggerStates::Mask) == wanted; }

void clearInfos(DisturbanceInfos& infos)
{
    infos = DisturbanceInfos {};
    infos.state = TriggerStates::NoState;
}

} // namespace

SinglePqEvent::SinglePqEvent(unsigned int numRmsLoggers, unsigned int numSampleLoggers, DisturbInfoGlobal& global)
    : mGlobalInfo(global), mRmsInfos(numRmsLoggers), mSampleInfos(numSampleLoggers)
{
}

void SinglePqEvent::resetStates()
{
    clearInfos(mRmsInfos.mInfos);
    clearInfos(mSampleInfos.mInfos);
    mStartTime = timespec {};
    mEndTime = timespec {};
    setTriggerState(TriggerStates::Armed);
    mTriggerOutput.resetStates();
}

void SinglePqEvent::changeNumLoggers(unsigned int n) { mRmsInfos.changeNumLoggers(n); }

unsigned SinglePqEvent::getCurrentModule() const
{
    // The lowest set bit wins: with DIN3 and DIN5 both set the loop stops at k = 2 and returns 3.
    // This relies on the DIN bits being adjacent.
    for (unsigned k = 0; k < 10; ++k) {
        if ((mEventSource & (PqEventSource::DIN1 << k)) != 0) {
            return k + 1;
        }
    }
    return 0;
}

bool SinglePqEvent::isStartState() const { return lowStateIs(getTriggerState(), TriggerStates::Start); }
bool SinglePqEvent::isRunState() const { return lowStateIs(getTriggerState(), TriggerStates::Running); }
bool SinglePqEvent::isEndState() const { return lowStateIs(getTriggerState(), TriggerStates::End); }
bool SinglePqEvent::isStartOrEndState() const { return isStartState() || isEndState(); }

bool SinglePqEvent::isLogging() const
{
    // All three states count, so the event still reports logging while a recording runs on after
    // the trigger itself has gone inactive.
    return TriggerStates::isActive(getTriggerState()) || TriggerStates::isActive(mRmsInfos.mInfos.state) ||
           TriggerStates::isActive(mSampleInfos.mInfos.state);
}

TriggerState SinglePqEvent::getItqTriggerState(ItqConstPointer record)
{
    return TriggerRmsOutput::getItqTriggerState(record);
}

void SinglePqEvent::copyInputValues(ItqConstPointer record)
{
    // Has to come first: everything below, including getCurrentModule and isStartState, works on
    // the values this call stores.
    mTriggerOutput.getItqValues(record);
    mEventVoltages.mSystemType = mTriggerOutput.systemType;
    mEventSource = mTriggerOutput.triggerSource;
    mClassifiedType = mTriggerOutput.rseTriggerType;
    mCurrentModule = getCurrentModule();

    DisturbanceInfos& rms = mRmsInfos.mInfos;
    rms.state = mTriggerOutput.rmsRecordingState;
    rms.writeIndex = static_cast<int>(mTriggerOutput.rmsIndex);
    rms.valueCount = mTriggerOutput.numRmsValues;
    DisturbanceInfos& samples = mSampleInfos.mInfos;
    samples.state = mTriggerOutput.sampleRecordingState;
    samples.writeIndex = static_cast<int>(mTriggerOutput.sampleIndex);
    samples.valueCount = mTriggerOutput.numSampleValues;

    // The pre-trigger lengths are those reported at the start; later records
    // change only the value counts.
    if (isStartState()) {
        mRmsInfos.mPretriggerCount = mTriggerOutput.numRmsValues;
        mSampleInfos.mPretriggerCount = mTriggerOutput.numSampleValues;
    }
}

void SinglePqEvent::checkPretrigger()
{
    if (!isStartState()) {
        return;
    }
    // The test uses the reported pre-trigger length, but only the value count is raised. With 6
    // RMS values reported, valueCount becomes 10 and mPretriggerCount stays 6. Calling this before
    // copyInputValues would lose the correction, as that method sets valueCount again.
    if (mRmsInfos.mPretriggerCount < MinRmsPretrigger) {
        mRmsInfos.mInfos.valueCount = MinRmsPretrigger;
    }
    if (mSampleInfos.mPretriggerCount < MinSamplePretrigger) {
        mSampleInfos.mInfos.valueCount = MinSamplePretrigger;
    }
}

bool SinglePqEvent::hasStateChangedDebug()
{
    // The comparison is finished before the stored states are replaced; a second call without a
    // new record therefore returns false.
    const bool changed = mTriggerOutput.triggerState != mLastState ||
                         mTriggerOutput.rmsRecordingState != mLastRmsState ||
                         mTriggerOutput.sampleRecordingState != mLastSampleState;
    mLastState = mTriggerOutput.triggerState;
    mLastRmsState = mTriggerOutput.rmsRecordingState;
    mLastSampleState = mTriggerOutput.sampleRecordingState;
    return changed;
}

void SinglePqEvent::setDefaultState()
{
    setTriggerState(TriggerStates::Armed);
    // A recording state of 0 stays 0 instead of becoming armed; only a recording that had a state
    // is set back.
    if (mTriggerOutput.rmsRecordingState != 0) {
        mTriggerOutput.rmsRecordingState = TriggerStates::Armed;
    }
    if (mTriggerOutput.sampleRecordingState != 0) {
        mTriggerOutput.sampleRecordingState = TriggerStates::Armed;
    }
}

void SinglePqEvent::updateDatas(bool complete)
{
    for (DisturbanceInfos* infos : {&mRmsInfos.mInfos, &mSampleInfos.mInfos}) {
        // Remembers where this step ended, so the next record's write index can be compared with
        // it.
        infos->previousWriteIndex = infos->writeIndex;
        infos->lastUpdateTime = mTriggerOutput.time;
    }
    // Completion changes states only. Write indexes, value counts and the event's times stay until
    // resetStates clears them.
    if (complete) {
        setDefaultState();
        mRmsInfos.mInfos.state = TriggerStates::Armed;
        mSampleInfos.mInfos.state = TriggerStates::Armed;
    }
}

ItqPointer SinglePqEvent::getOutputItq() const
{
    auto record = std::make_shared<Itq>(4u, mStartTime, QualityFlags::Ok);
    // The values below are set only if the record really has room for all four; otherwise it is
    // returned as created.
    if (record->getNumberOfValues() < 4u) {
        return record;
    }
    record->setValue(static_cast<unsigned>(mTriggerOutput.triggerType), 0);
    record->setValue(static_cast<unsigned>(mEndTime.tv_sec), 1);
    record->setValue(static_cast<unsigned>(mEndTime.tv_nsec), 2);
    // Takes the state as it is now, so the record has to be built before setDefaultState or
    // resetStates changes it.
    record->setValue(getTriggerState(), 3);
    return record;
}

} // namespace logger
