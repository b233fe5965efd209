/*
 * Ties three phase triggers, two recordings and one output record into a single event trigger.
 * createReadPointers fills the reader slots that the trigger type needs, and the phases' qualities
 * then decide whether a step's data can be used. The combined state in polyPhaseState, together
 * with the shared counter and the recording states, decides whether output is due. getOutputData
 * reads those same states, so they and the ring indices in mOutput must be up to date before it is
 * called.
 */
#include "EventTrigger.h"

#include "TriggerStateMachine.h"
#include "logger/RmsLoggerNames.h"

#include <RB_ReadPointer.h>

using namespace TriggerStates;

namespace {
const char* const kSysFreqBuffer = "SysFreq";
const char* const kSampleQualityBuffer = "SampleQuality";
} // namespace

EventTrigger::EventTrigger()
    : mPhaseParameters {&mPhaseTrigger[0].parameters, &mPhaseTrigger[1].parameters, &mPhaseTrigger[2].parameters,
                        &mPhaseTrigger[0].parameters, &mPhaseTrigger[1].parameters, &mPhaseTrigger[2].parameters},
      mRmsBufferList(QStringLiteral("EventTrigger")),
      mQualityBufferList(QStringLiteral("RingbufferList"))
{
    DisturbStateMachine::resetDisturbState(mRmsDisturbState);
    DisturbStateMachine::resetDisturbState(mSampleDisturbState);
}

// Delegating to the default constructor points mPhaseParameters at this object's own phase
// triggers. Copying the table member by member would leave it pointing into the other trigger.
EventTrigger::EventTrigger(const EventTrigger& other) : EventTrigger() { copyEventTrigger(other); }

EventTrigger::~EventTrigger() = default;

void EventTrigger::resetStates()
{
    TriggerBase::resetStates();
    for (TriggerBase& phase : mPhaseTrigger) {
        phase.TriggerBase::resetStates();
    }
    // The whole record is replaced, including enabled and the configured counts, so a recording
    // stays off after a reset until these are set again.
    DisturbStateMachine::resetDisturbState(mRmsDisturbState);
    DisturbStateMachine::resetDisturbState(mSampleDisturbState);
    polyPhaseState = NoState;
    counter = 0;
    holdOffCount = 0;
    oneShotPending = false;
    mOutput.resetStates();
}

void EventTrigger::createRmsReader(RingbufferPointerInterface*& slot, const QString& name, int size)
{
    // A filled slot is kept, so calling createReadPointers again neither leaks a reader nor
    // replaces one handed in from elsewhere.
    if (slot != nullptr) {
        return;
    }
    slot = mRmsBufferList.createReadPointer(name, size, 0);
}

void EventTrigger::deleteRmsReader(RingbufferPointerInterface*& slot)
{
    if (slot == nullptr) {
        return;
    }
    // Only pointers this trigger made are deleted here; one handed in from
    // elsewhere stays with its owner.
    if (!mRmsBufferList.getReadPointers().contains(slot)) {
        return;
    }
    // The static cast holds because the list contains the pointer, and this list makes readers of
    // just this element type.
    auto* reader = static_cast<RB_ReadPointer<DataXtq<float>>*>(slot);
    mRmsBufferList.deleteReadPointer(reader);
    // Emptying the slot lets the next createReadPointers make a new reader.
    slot = nullptr;
}

bool EventTrigger::createReadPointers()
{
    // Types not listed get no RMS reader, only the quality reader below. The result says nothing
    // about the RMS readers; a missing one shows up later, when getRmsBufferValue marks the phase
    // as not valid.
    switch (configuration.triggerType) {
    case TriggerType::Swell:
    case TriggerType::Dip:
    case TriggerType::Interruption:
    case TriggerType::RapidVoltageChange:
    case TriggerType::SignalVoltage:
    case TriggerType::SnapShot:
    case TriggerType::TrueDip:
    case TriggerType::FalseDip:
    case TriggerType::UnknownDip:
    case TriggerType::Transient:
        for (unsigned k = 0; k < NumPhases; ++k) {
            createRmsReader(mPhaseTrigger[k].firstReadPointer, RmsLoggerNames::getRmsRingbufferName(k, false),
                            RmsRingSize);
            // Channels 4, 5, 6: u12, u23, u31.
            createRmsReader(mPhaseTrigger[k].secondReadPointer, RmsLoggerNames::getRmsRingbufferName(k + 4, false),
                            RmsRingSize);
        }
        break;
    case TriggerType::CurrentSwell:
    case TriggerType::CurrentPositiveChange:
    case TriggerType::CurrentNegativeChange:
        for (unsigned k = 0; k < NumPhases; ++k) {
            // Channels 7, 8, 9: i1, i2, i3 of the first current module.
            createRmsReader(mPhaseTrigger[k].firstReadPointer, RmsLoggerNames::getRmsRingbufferName(k + 7, false),
                            RmsRingSize);
        }
        break;
    // Frequency and imbalance are single values, so only phase trigger 0 gets a reader.
    case TriggerType::Frequency:
        createRmsReader(mPhaseTrigger[0].firstReadPointer, QString::fromLatin1(kSysFreqBuffer), FrequencyRingSize);
        break;
    case TriggerType::Imbalance:
        // Channel 3: une.
        createRmsReader(mPhaseTrigger[0].firstReadPointer, RmsLoggerNames::getRmsRingbufferName(3, false),
                        RmsRingSize);
        break;
    default:
        break;
    }
    if (mSampleQualityReader == nullptr) {
        mSampleQualityReader = mQualityBufferList.createReadPointer(QString::fromLatin1(kSampleQualityBuffer),
                                                                    SampleRingSize, SampleRingReserve);
    }
    return mSampleQualityReader != nullptr;
}

void EventTrigger::closeReadPointers()
{
    // Every pointer this trigger made goes, whatever the trigger type is
    // now: a type changed since createReadPointers must not leave readers
    // (and so their buffers) behind.
    for (TriggerBase& phase : mPhaseTrigger) {
        deleteRmsReader(phase.firstReadPointer);
        deleteRmsReader(phase.secondReadPointer);
    }
    mQualityBufferList.deleteReadPointer(mSampleQualityReader);
}

bool EventTrigger::isInvalid()
{
    bool any = false;
    for (TriggerBase& phase : mPhaseTrigger) {
        // The call stands before the || so that each phase is asked, even after one has already
        // answered true. The three functions below keep to the same order.
        any = phase.isInvalid() || any;
    }
    return any;
}

bool EventTrigger::isClockChanged()
{
    bool any = false;
    for (TriggerBase& phase : mPhaseTrigger) {
        any = phase.isClockChanged() || any;
    }
    return any;
}

bool EventTrigger::isConfigChanged()
{
    bool any = false;
    for (TriggerBase& phase : mPhaseTrigger) {
        any = phase.isConfigChanged() || any;
    }
    return any;
}

bool EventTrigger::isDataValid()
{
    bool all = true;
    for (TriggerBase& phase : mPhaseTrigger) {
        // A phase whose quality is still Ok from the reset counts as valid, so the unused phases
        // of a single-channel type do not block it.
        all = phase.isDataValid() && all;
    }
    return all;
}

bool EventTrigger::isOutputReady(bool force)
{
    // One counter serves the trigger and both recordings, so while they run their outputs fall due
    // in the same step.
    return TriggerStateMachine::isOutputReady(polyPhaseState, counter) ||
           DisturbStateMachine::isOutputReady(mRmsDisturbState.state, counter) ||
           DisturbStateMachine::isOutputReady(mSampleDisturbState.state, counter) || force;
}

bool EventTrigger::isRunning()
{
    const TriggerState s = polyPhaseState;
    if (isActive(s)) {
        return true;
    }
    // Armed means the event itself is over, but a recording may still be collecting its tail. In
    // other inactive states the recordings are not consulted.
    if (s == Armed) {
        return isActive(mRmsDisturbState.state) || isActive(mSampleDisturbState.state);
    }
    return false;
}

RingbufferPointerInterface* EventTrigger::getReader(unsigned phase, bool first, bool second)
{
    if (phase >= NumPhases) {
        return nullptr;
    }
    if (first) {
        return mPhaseTrigger[phase].firstReadPointer;
    }
    if (second) {
        return mPhaseTrigger[phase].secondReadPointer;
    }
    return nullptr;
}

bool EventTrigger::checkOutputState(TriggerState& state)
{
    if (isDataValid()) {
        return true;
    }
    // Unusable data breaks off the event and both recordings at once, without passing through End.
    // polyPhaseState changes only if the caller passes it as state.
    mRmsDisturbState.state = Armed;
    mSampleDisturbState.state = Armed;
    state = Armed;
    counter = 0;
    return false;
}

ItqPointer EventTrigger::getOutputData(EnumTriggerType rseResult, int rvcValueCount, int maxRmsItems,
                                       int maxSampleItems, EnumTriggerType triggerType)
{
    const TriggerState s = polyPhaseState;
    const bool moduleReset = (currentQuality & QualityFlags::ModuleReset) != 0;
    int numRms = 0;
    int numSamples = 0;
    // Call this once per step: getNumValues moves lastIndex up to the write index, so a second
    // call in a running step would find 0 new values. The two recordings are counted separately
    // because their rings have different sizes and write indices.
    DisturbStateMachine::getNumValues(s, mOutput.rmsIndex, numRms, mRmsDisturbState, RmsRingSize, moduleReset);
    DisturbStateMachine::getNumValues(s, mOutput.sampleIndex, numSamples, mSampleDisturbState, SampleRingSize,
                                      moduleReset);
    // The sources of one event accumulate until the next start.
    mOutput.triggerSource = low(s) == Start ? triggerFlags : (mOutput.triggerSource | triggerFlags);
    mOutput.time = polyPhaseUtc;
    mOutput.quality = currentQuality;
    mOutput.triggerType = triggerType;
    mOutput.triggerState = s;
    mOutput.rmsRecordingState = mRmsDisturbState.state;
    mOutput.sampleRecordingState = mSampleDisturbState.state;
    mOutput.numRmsValues = numRms;
    mOutput.numSampleValues = numSamples;
    mOutput.numRvcValues = rvcValueCount;
    mOutput.maxRmsItems = maxRmsItems;
    mOutput.maxSampleItems = maxSampleItems;
    mOutput.rseTriggerType = rseResult;
    return mOutput.createItq(&mOutputRecords);
}

void EventTrigger::copyEventTrigger(const EventTrigger& other)
{
    // copyTriggerBase empties the reader slots of the target, and closeReadPointers finds RMS
    // readers only through those slots, so close the target's readers before copying into it. The
    // recording states and the measured phase parameters are not taken over.
    copyTriggerBase(other);
    for (int k = 0; k < NumPhases; ++k) {
        mPhaseTrigger[k].copyTriggerBase(other.mPhaseTrigger[k]);
    }
    mOutput = other.mOutput;
}

bool EventTrigger::operator==(const EventTrigger& other) const
{
    // The recording states, the output record and the readers do not take part, so triggers that
    // differ only there compare equal.
    if (!TriggerBase::operator==(other)) {
        return false;
    }
    for (int k = 0; k < NumPhases; ++k) {
        if (mPhaseTrigger[k] != other.mPhaseTrigger[k]) {
            return false;
        }
    }
    return true;
}
