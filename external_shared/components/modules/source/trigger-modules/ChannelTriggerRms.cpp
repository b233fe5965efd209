/*
 * Evaluates one trigger kind per half period and turns its events into records for the recorder.
 * triggerEvent() is the step: it takes over a pending configuration, reads the values at the given
 * ring positions, judges them by the method of the kind, moves the RMS and the sample recording
 * along with the event state, and sends a record when one is due. A half period flagged invalid is
 * not judged; it leaves an open event standing or closes it, depending on kind and flag. Step,
 * snapshot, reset and stop change the same states under the trigger's lock, which the helpers
 * between them expect to be held.
 */
#include "ChannelTriggerRms.h"

#include "DisturbStateMachine.h"
#include "ErrorManagement.h"
#include "SampleRingGuard.h"
#include "SystemTypeUtils.h"
#include "TriggerStateMachine.h"
#include "logger/EventTime.h"
#include "logger/TriggerList.h"
#include "logger/TriggerRmsOutput.h"

#include <QMutexLocker>

#include <algorithm>
#include <cmath>

namespace {

const char* const kTrackName = "channel.TriggerRms";

using namespace TriggerStates;

// Widens the seconds before multiplying, so a 32-bit time_t cannot overflow: 2 s and 5000000 ns
// give 2005000000. The checks below subtract two such values instead of comparing seconds and
// nanoseconds apart.
std::int64_t nanoseconds(const timespec& t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// An all-zero time stands for "none yet" in mLastRmsUtc, mLastSampleUtc and the closing time of
// closeEvent(). Both fields have to be zero, so a time on a whole second still counts as a time.
bool isZero(const timespec& t) { return t.tv_sec == 0 && t.tv_nsec == 0; }

// The kinds whose three values are voltages (read phase-to-neutral or
// phase-to-phase by the measuring system).
bool isVoltageKind(EnumTriggerType type)
{
    // getRmsValues() consults the validity bits of the measuring system only for these kinds. A
    // voltage kind left out here would have its phases read without asking which voltages the
    // system has.
    return (type >= 0 && type <= 4) || type == 7 || (type >= 10 && type <= 14) || type == 22;
}

// For these two kinds the RMS recording runs on after the event by maxRmsItems half periods; for
// the others getConfigParameters() sets its post-trigger count to 0.
bool hasPostTrigger(EnumTriggerType type) { return type == TriggerType::SnapShot || type == TriggerType::Transient; }

// The phases in the order of their value times, earliest first.
void phaseOrder(RmsTimeOrder order, int sequence[3])
{
    using namespace RmsTimeOrders;
    static const int kOrders[9][3] = {
        {0, 1, 2}, // T1T2T3
        {0, 2, 1}, // T1T3T2, also every tie of the two earliest and all equal
        {1, 0, 2}, // T2T1T3
        {1, 2, 0}, // T2T3T1
        {2, 0, 1}, // T3T1T2
        {2, 1, 0}, // T3T2T1
        {0, 1, 2}, // L1 earliest, L2 = L3
        {1, 0, 2}, // L2 earliest, L1 = L3
        {2, 1, 0}, // L3 earliest, L1 = L2
    };
    // An order outside the table falls back to the row used for ties, so the caller gets each
    // phase exactly once in any case.
    const int row = order >= 0 && order < 9 ? order : T1T3T2;
    std::copy(kOrders[row], kOrders[row] + 3, sequence);
}

} // namespace

ChannelTriggerRms::ChannelTriggerRms(QObject* parent) : ChannelTriggerRms(kTrackName, parent) {}

// The trigger joins the process-wide trigger list here, but the list of trigger qualities only in
// initialize(). The destructor leaves both.
ChannelTriggerRms::ChannelTriggerRms(const char* name, QObject* parent)
    : ChannelBaseTriggerRms(name, parent), mRmsGaps(*this, "Rms12 UTC", LossEpisode::kQuietNs, "reported"),
      mSampleGaps(*this, "Sample UTC", LossEpisode::kQuietNs, "reported")
{
    setObjectName(QString::fromLatin1(name));
    logger::TriggerList::getInstance()->addRmsTrigger(this);
    resetStatesUnlocked();
}

// Takes the trigger out of both process-wide lists, so that neither keeps a pointer to an object
// that is gone.
ChannelTriggerRms::~ChannelTriggerRms()
{
    closeReadPointers();
    logger::TriggersQuality::unregisterTrigger(this);
    logger::TriggerList::getInstance()->removeRmsTrigger(this);
}

// ---- life cycle and configuration ----

bool ChannelTriggerRms::initialize()
{
    ChannelBaseTriggerRms::initialize();
    initTriggerBase();
    // The trigger's lock is a plain member of the trigger: it always exists
    // (a lock created apart could fail, "Mutex konnte nicht erzeugt werden").
    QMutexLocker lock(&triggerMutex());
    // A pending configuration is taken first, because the kind set by getConfigParameters()
    // decides whether the RSE evaluation is initialised below.
    if (mReceivingConfig.newConfigurationAvailable()) {
        applyNewConfiguration();
    }
    getConfigParameters();
    resetStatesUnlocked();
    bool result = createReadPointers();
    if (!result) {
        ErrorManagement::Error(ErrorTypeInfo, ErrorCodeInitFailed, QStringLiteral(__FILE__), __LINE__,
                               "Could not initialize ChannelTriggerRms");
    }
    if (configuration.triggerType == TriggerType::Dip) {
        result = mRse.initialize();
        if (!result) {
            ErrorManagement::Error(ErrorTypeInfo, ErrorCodeInitFailed, QStringLiteral(__FILE__), __LINE__,
                                   "Could not initialize TriggerRse");
        }
    }
    // Remembers the kind the readers were created for. getNewConfiguration() compares against it
    // and replaces the readers only after this has been set once.
    mReadPointersType = configuration.triggerType;
    logger::TriggersQuality::registerTrigger(this);
    return result;
}

void ChannelTriggerRms::getNewConfiguration()
{
    // Runs at the head of the half-period step, under its lock, so a configuration never changes
    // in the middle of an evaluation. Without a pending one the step goes on at once.
    if (!mReceivingConfig.newConfigurationAvailable()) {
        return;
    }
    applyNewConfiguration();
    // Switched off or given another kind: an event or recording of the kind
    // it had is closed now, with its values so far, and the trigger starts
    // again. Left open, its slot in the recorder would wait for an end that
    // never comes (and hold back the records of other kinds), and a switch
    // back on would end it then, long after it was over.
    const CaConfigParamsTriggerRms& p = params();
    // params() already holds the new values here, while configuration keeps the former kind until
    // getConfigParameters() copies them. The comparison therefore has to stand before that call.
    const bool wasOn = isEnabledAndValid();
    const bool on = p.modulExistence == 1 && p.triggerType != 0;
    if (wasOn && (!on || p.triggerType != configuration.triggerType)) {
        // Closing comes before the reset: the record must go out under the former kind and with
        // the event's values, and resetStatesUnlocked() clears the values and loads the new kind.
        closeInProgress(QualityFlags::ModuleConfigChanged);
        resetStatesUnlocked();
    }
    getConfigParameters();
    // Another kind reads other buffers.
    if (mReadPointersType >= 0 && configuration.triggerType != mReadPointersType) {
        closeReadPointers();
        createReadPointers();
        if (configuration.triggerType == TriggerType::Dip) {
            mRse.initialize();
        }
        mReadPointersType = configuration.triggerType;
    }
}

// Copies the parameters into the working configuration and the counts of both recordings, and
// leaves their states alone. That is why it can also be called in the middle of operation, by each
// reset and by the rapid-voltage-change step.
void ChannelTriggerRms::getConfigParameters()
{
    const CaConfigParamsTriggerRms& p = params();
    configuration.enabled = p.modulExistence == 1;
    configuration.triggerType = p.triggerType;
    triggerRef = p.triggerRef;
    channelIndex = static_cast<std::int32_t>(p.channelIndex);
    setThreasholdHysteresis(p.threshold, p.threshold2, p.hysteresis);
    mRmsDisturbState.enabled = p.enabledRms_1_2;
    // The ring holds an event's first half period and the ones before it:
    // its size less one can precede the first.
    constexpr quint32 kMaxRmsPretrigger = DisturbStateMachine::RmsRingSize - 1;
    // Said once per configured value, not at each call: with a ring of 150 entries, a setting of
    // 200 is reported the first time and 149 are used from then on. Another excessive value is
    // reported again.
    if (p.pretrigRms > kMaxRmsPretrigger && p.pretrigRms != mPretriggerReported) {
        mPretriggerReported = p.pretrigRms;
        TRACK_ERROR(getName() << ": .pretrigRms " << p.pretrigRms << " exceeds the " << kMaxRmsPretrigger
                              << " half periods the ring holds before an event; " << kMaxRmsPretrigger
                              << " are used");
    }
    mRmsDisturbState.pretriggerCount = static_cast<int>(std::min(p.pretrigRms, kMaxRmsPretrigger));
    mRmsDisturbState.maxCount = static_cast<int>(p.maxRmsItems);
    // The sample recording below always gets a post-trigger part of maxSampleItems; the RMS
    // recording gets one only for the kinds named in hasPostTrigger().
    mRmsDisturbState.posttriggerCount = hasPostTrigger(p.triggerType) ? static_cast<int>(p.maxRmsItems) : 0;
    mSampleDisturbState.enabled = p.enabledSamples;
    mSampleDisturbState.pretriggerCount = static_cast<int>(p.pretrigSamples);
    mSampleDisturbState.posttriggerCount = static_cast<int>(p.maxSampleItems);
    mSampleDisturbState.maxCount = static_cast<int>(p.maxSampleItems);
    mOutput.triggerType = p.triggerType;
    // Each phase judges by a configuration of its own, so it has to be handed on after every
    // change of the trigger's.
    for (TriggerBase& phase : mPhaseTrigger) {
        phase.setTriggerConfiguration(configuration);
    }
}

// For callers that do not hold the trigger's lock. Code that already runs under it, such as the
// step and calculateReset(), calls resetStatesUnlocked() directly.
void ChannelTriggerRms::resetStates()
{
    QMutexLocker lock(&triggerMutex());
    resetStatesUnlocked();
}

// Puts event, recordings, detector and output back to their beginning and loads the parameters
// again. It sends nothing, so an open event has to be closed by closeInProgress() or closeEvent()
// beforehand or it is lost. mSinceClockStep is left alone on purpose of use: the reset that
// follows a clock step must not forget how far back that step lies.
void ChannelTriggerRms::resetStatesUnlocked()
{
    EventTrigger::resetStates();
    mOutputSent = false;
    mEventFlags = QualityFlags::Ok;
    mInvalidHalves = 0;
    std::fill(std::begin(mStartedInside), std::end(mStartedInside), false);
    // With both last times zero, the next half period has nothing to compare with, so the pause
    // around a reset is not reported as a gap.
    mLastRmsUtc = timespec {};
    mLastSampleUtc = timespec {};
    mRvc.initialize();
    mOutput.resetStates();
    getConfigParameters();
    mRse.clearStates();
    mRmsDisturbState.enabled = params().enabledRms_1_2;
    mSampleDisturbState.enabled = params().enabledSamples;
    TriggerRmsDebug::reset(mDebugInfo);
}

// Waits for a step in progress through the lock, then sets the stop flag; later steps return Ok
// without evaluating. A second call finds the flag set and returns, so the closing record is sent
// at most once.
void ChannelTriggerRms::stop()
{
    QMutexLocker lock(&triggerMutex());
    if (isStopThread()) {
        return;
    }
    setStopThread(true);
    // What runs now would never end: it is written as far as it went.
    if (isEnabledAndValid()) {
        closeInProgress(QualityFlags::ModuleInterval_Incomplete);
    }
}

bool ChannelTriggerRms::createReadPointers() { return EventTrigger::createReadPointers(); }

void ChannelTriggerRms::closeReadPointers() { EventTrigger::closeReadPointers(); }

// The step, the resets and stop() emit this while they hold the trigger's lock. A directly
// connected slot runs inside that lock and holds up the half-period evaluation for as long as it
// takes.
void ChannelTriggerRms::sendItq(ItqPointer record) { emit signalSynclog(record); }

// ---- inputs ----

void ChannelTriggerRms::calculateStartTrigger(const XtqInput<EtqFake, Quality>&) { snapShot(); }

// Only leaves the request; nothing is judged or sent here. Kinds other than the snapshot ignore
// it, so one start signal can go to every trigger.
void ChannelTriggerRms::snapShot()
{
    QMutexLocker lock(&triggerMutex());
    if (configuration.triggerType != TriggerType::SnapShot) {
        return;
    }
    // Each phase runs the one-shot rule on its own request.
    oneShotPending = true;
    for (TriggerBase& phase : mPhaseTrigger) {
        phase.oneShotPending = true;
    }
}

// Three steps in a fixed order: the open event is written with the values it has, the states are
// cleared, and the hold-off is set last so that the reset cannot touch it. With a count of 3, the
// next three steps of an enabled trigger return unevaluated and the fourth is judged again.
void ChannelTriggerRms::calculateReset(const XtqInput<EtqFake, Quality>&)
{
    QMutexLocker lock(&triggerMutex());
    closeInProgress(QualityFlags::ModuleReset);
    resetStatesUnlocked();
    holdOffCount = static_cast<std::int32_t>(ResetHoldOff);
}

// Like calculateReset() but with the caller's reason and without a hold-off: the next half period
// is judged again at once.
void ChannelTriggerRms::closeAndResetStates(Quality reason)
{
    QMutexLocker lock(&triggerMutex());
    closeInProgress(reason);
    resetStatesUnlocked();
}

// The event and its two recordings are asked separately, since a recording can still be in its
// post-trigger part when the event is over. An event in End is not open any more. With nothing
// open, no record is sent and the result is false.
bool ChannelTriggerRms::closeInProgress(Quality reason)
{
    const bool eventOpen = isActive(polyPhaseState) && low(polyPhaseState) != End;
    const bool rmsOpen = isRecording(mRmsDisturbState.state);
    const bool samplesOpen = isRecording(mSampleDisturbState.state);
    if (!eventOpen && !rmsOpen && !samplesOpen) {
        return false;
    }
    closeEvent(reason, eventOpen, rmsOpen, samplesOpen, mLastValidUtc, "event in progress closed");
    return true;
}

// low() takes the modifier bits off first, so a modified Start or Running still counts as open.
// End does not: such a recording has its last value.
bool ChannelTriggerRms::isRecording(TriggerState s) { return low(s) == Start || low(s) == Running; }

// Forces the end of whatever the three flags name and sends one record for it. The flags come from
// the caller because the states themselves may already have moved on in this step, as in
// closeCutRecordings().
void ChannelTriggerRms::closeEvent(Quality reason, bool eventOpen, bool rmsOpen, bool samplesOpen,
                                   const timespec& at, const char* what)
{
    // The event ends at its last valid value; its recordings end with what
    // the container wrote up to that step. The reason goes with the record,
    // so that the event is written once, whole as far as it went, flagged.
    auto closeRecording = [](DisturbanceState& r, bool open) {
        // An open recording ends, a closed one is armed again, and one in NoState stays there, so
        // closing an event does not switch on a recording that was not in use.
        if (open) {
            r.state = End;
        } else if (r.state != NoState) {
            r.state = Armed;
        }
    };
    // The duration sent with a change comes from the detector, so the detector has to be cut at
    // the closing time before sendOutput() reads it.
    if (eventOpen && configuration.triggerType == TriggerType::RapidVoltageChange) {
        mRvc.cutAt(at);
    }
    // On a regular end checkRseTrigger() works this result out. An event closed early never gets
    // there, so the type is calculated here from what was seen so far.
    if (eventOpen && configuration.triggerType == TriggerType::Dip && params().enabledRse) {
        mRse.setRseTriggerResult(mRse.calculateRseTriggerType());
    }
    polyPhaseState = eventOpen ? End : Armed;
    closeRecording(mRmsDisturbState, rmsOpen);
    closeRecording(mSampleDisturbState, samplesOpen);
    // A zero time means that no valid half period has been seen since none was noted; the event
    // then keeps the time it has.
    if (!isZero(at)) {
        polyPhaseUtc = at;
    }
    currentQuality |= reason;
    TRACK_WARN(logger::TriggerRmsOutput::getTriggerTypeString(configuration.triggerType)
               << ": " << what << ", quality 0x" << QString::number(reason, 16));
    sendOutput();
}

// Used when another voltage event appears while recordings of a change are still open. Only the
// recordings are closed: the event itself is passed on as not open, so its state goes back to
// Armed.
void ChannelTriggerRms::closeCutRecordings(unsigned rmsIndex, unsigned sampleIndex)
{
    const bool rmsOpen = isRecording(mRmsDisturbState.state);
    const bool samplesOpen = isRecording(mSampleDisturbState.state);
    if (!rmsOpen && !samplesOpen) {
        return;
    }
    // The recordings take this step's values as their last: one that ends
    // with them is whole, one that would have gone on is incomplete. The
    // change's own values (start, duration, the deviations) are those it
    // ended with: the cancellation of this step leaves them alone.
    advanceRecordings(polyPhaseState, rmsIndex, sampleIndex);
    // Asked after the recordings have taken this step. If both reached End with it, the reason is
    // Ok and adds no flag; if either is still Start or Running, the record is marked incomplete.
    // rmsOpen and samplesOpen keep the state from before the step, so a recording that has just
    // ended is still sent as ended.
    const bool incomplete = isRecording(mRmsDisturbState.state) || isRecording(mSampleDisturbState.state);
    currentQuality = getQuality(polyPhaseState);
    closeEvent(incomplete ? QualityFlags::ModuleInterval_Incomplete : QualityFlags::Ok, false, rmsOpen, samplesOpen,
               polyPhaseUtc, "recordings of the change cut off by another voltage event, closed");
    // Tells triggerEvent() that a record went out in this step, so that it leaves mOutputSent set.
    mRvcRecordingsClosed = true;
}

// Gathers the detector's values, sends the record and puts back what it changed for it. Quality
// and pre-trigger counts are altered only for the time of getOutputData(); if they stayed altered,
// the event's flags would show in later half periods and a shortened pre-trigger would hold for
// later events.
void ChannelTriggerRms::sendOutput()
{
    mOutput.rvcStartUtc = mRvc.getUtcStart();
    mOutput.rvcDuration = mRvc.getDuration();
    mOutput.dUss = mRvc.getDussSystem();
    mOutput.dUmax = mRvc.getDumaxSystem();
    // The event's flags go with its records only: the trigger's quality is
    // what the rings and the other triggers see of the present half period.
    const Quality own = currentQuality;
    currentQuality |= mEventFlags;
    // An event that begins soon after a clock step takes nothing from before
    // it as its pre-trigger.
    const int rmsPretrigger = mRmsDisturbState.pretriggerCount;
    const int samplePretrigger = mSampleDisturbState.pretriggerCount;
    // Example: with 20 half periods of pre-trigger configured and a clock step 5 half periods ago,
    // the starting event takes 5. Samples are limited the same way by their own count. Records
    // after the start are not affected.
    if (mSinceClockStep.recent && low(polyPhaseState) == Start) {
        mRmsDisturbState.pretriggerCount =
            static_cast<int>(std::min<long long>(rmsPretrigger, mSinceClockStep.halfPeriods));
        mSampleDisturbState.pretriggerCount =
            static_cast<int>(std::min<long long>(samplePretrigger, mSinceClockStep.samples));
    }
    sendItq(getOutputData(mRse.getRseTriggerResult(), mRvc.getNumValues(), static_cast<int>(params().maxRmsItems),
                          static_cast<int>(params().maxSampleItems), configuration.triggerType));
    // The configured counts come back at once, as the next event may lie further from the clock
    // step.
    mRmsDisturbState.pretriggerCount = rmsPretrigger;
    mSampleDisturbState.pretriggerCount = samplePretrigger;
    currentQuality = own;
    mOutputSent = true;
    // Free-running, what lies before the start is kept until the recorder
    // has the record (its thread lags the container's).
    if (low(mOutput.rmsRecordingState) == Start || low(mOutput.sampleRecordingState) == Start) {
        RecordingStartHolds::instance().announce(
            static_cast<int>(mOutput.sampleIndex),
            RecordingStartHolds::reachOf(mOutput.numSampleValues, mOutput.numRmsValues));
    }
    if (getLogger()->isDebugEnabled()) {
        TRACK_DEBUG(TriggerRmsDebug::getEventString(mOutput));
    }
}

// ---- the half-period step ----

Quality ChannelTriggerRms::triggerEvent(unsigned rmsIndex, unsigned h2Index, unsigned sampleIndex,
                                        ReferenceValues& references, unsigned pruStatusWord)
{
    // Held to the end of the step, so stop, reset and snapshot take effect between two half
    // periods and never within one.
    QMutexLocker lock(&triggerMutex());
    mPruStatusWord = pruStatusWord;
    pruStatus = pruStatusWord;
    for (TriggerBase& phase : mPhaseTrigger) {
        phase.pruStatus = pruStatusWord;
    }
    mReferences = references;
    // Stands before all early returns: the rings go on being written while the trigger is off,
    // held off or stopped, and a distance counted only in evaluated steps would come out too
    // short.
    followClockStep(rmsIndex, sampleIndex);
    if (isStopThread()) {
        // Ok adds nothing when the qualities of the triggers are combined, so a trigger that is
        // stopped, off or held off has no influence on the others.
        return QualityFlags::Ok;
    }
    getNewConfiguration();
    if (!isEnabledAndValid()) {
        return QualityFlags::Ok;
    }
    // Counted after the check for an enabled trigger, so the hold-off does not run down while the
    // trigger is switched off.
    if (holdOffCount > 0) {
        --holdOffCount;
        return QualityFlags::Ok;
    }
    updateParameters(references, rmsIndex, sampleIndex);
    // The states are kept from before the evaluation. What follows needs both sides: a start is
    // only new when no event was open before, and an invalid half period concerns what was open
    // when it came.
    const bool wasRunning = isRunning();
    const TriggerState eventBefore = polyPhaseState;
    const TriggerState rmsBefore = mRmsDisturbState.state;
    const TriggerState samplesBefore = mSampleDisturbState.state;
    // Both flags describe one step only. Left set from an earlier one, the first would force out
    // another record and the second would keep mOutputSent from being cleared.
    mRvcCancelled = false;
    mRvcRecordingsClosed = false;
    Quality q = QualityFlags::Ok;
    switch (configuration.triggerType) {
    case TriggerType::Frequency:
        q = triggerFrequencyValue(h2Index, rmsIndex, sampleIndex);
        break;
    case TriggerType::Imbalance:
        q = triggerVoltage4Value(rmsIndex, sampleIndex, references);
        break;
    case TriggerType::RapidVoltageChange:
        q = triggerRvcValues(rmsIndex, sampleIndex, references);
        break;
    default:
        q = triggerRmsValues(rmsIndex, h2Index, sampleIndex, references);
        break;
    }
    currentQuality = q;
    // Has to come before passOverInvalidData(): a clock step makes that method close and reset,
    // and the event that starts afterwards needs the distance counted from here.
    if ((stepQuality(q) & QualityFlags::ClockChanged) != 0) {
        mSinceClockStep = SinceClockStep {true, 0, 0, rmsIndex, sampleIndex};
    }
    // If nothing was open, passOverInvalidData() returns false and the step runs on with unchanged
    // states. Otherwise it ends here, so the last valid time is not moved, and the event's own
    // quality is still returned as long as it goes on.
    if (!isStepValid()) {
        const bool eventOpen = isActive(eventBefore) && low(eventBefore) != End;
        if (passOverInvalidData(stepQuality(q), eventOpen, isRecording(rmsBefore), isRecording(samplesBefore))) {
            return q | getQuality(polyPhaseState);
        }
    }
    noteEventStart(eventBefore);
    TriggerStateMachine::updateTriggerCounter(polyPhaseState, mRmsDisturbState.state, mSampleDisturbState.state,
                                              counter, wasRunning);
    // A change sends a record in every step of its event, and one more when
    // another voltage event cancelled it, so that its recorder slot closes.
    const bool rvc = configuration.triggerType == TriggerType::RapidVoltageChange;
    const bool force = rvc && (isRunning() || mRvcCancelled);
    if (isOutputReady(force)) {
        if (!checkOutputState(polyPhaseState)) {
            TRACK_WARN("Quality Flags: Data not valid" << getValidityString());
        }
        sendOutput();
    } else if (!mRvcRecordingsClosed) {
        mOutputSent = false;
    }
    // Only valid half periods move this time. An event that is closed early ends at it, and so at
    // the last value that was really judged.
    if (isStepValid()) {
        mLastValidUtc = isSingleValueKind() ? parameters.valueTime : mPhaseTrigger[0].parameters.valueTime;
    }
    // Cleared only after sendOutput(), so that the last record of the event still carries its
    // flags. The message needs more than one passed-over half period, since the first was already
    // reported when it came.
    if (!isRunning()) {
        if (mInvalidHalves > 1) {
            TRACK_INFO(logger::TriggerRmsOutput::getTriggerTypeString(configuration.triggerType)
                       << ": the event is over; " << mInvalidHalves << " half periods of it could not be judged");
        }
        mEventFlags = QualityFlags::Ok;
        mInvalidHalves = 0;
    }
    mDebugInfo.currentTime = mPhaseTrigger[0].parameters.valueTime;
    recordEvaluation(polyPhaseUtc, polyPhaseState);
    previousPolyPhaseState = polyPhaseState;
    return q;
}

// Adds up how far both rings have been written since the clock step, from the index change of each
// step. The two are counted apart because they have different sizes: with 150 half periods passed
// but the sample ring not yet written through, the step still counts as recent.
void ChannelTriggerRms::followClockStep(unsigned rmsIndex, unsigned sampleIndex)
{
    SinceClockStep& c = mSinceClockStep;
    if (!c.recent) {
        return;
    }
    c.halfPeriods += DisturbStateMachine::calcRingBufferDifference(static_cast<int>(rmsIndex),
                                                                   static_cast<int>(c.rmsIndex), RmsRingSize);
    c.samples += DisturbStateMachine::calcRingBufferDifference(static_cast<int>(sampleIndex),
                                                               static_cast<int>(c.sampleIndex), SampleRingSize);
    c.rmsIndex = rmsIndex;
    c.sampleIndex = sampleIndex;
    // Both rings written over since: no pre-trigger reaches it any more.
    c.recent = c.halfPeriods < RmsRingSize || c.samples < SampleRingSize;
}

bool ChannelTriggerRms::passOverInvalidData(Quality q, bool eventOpen, bool rmsOpen, bool samplesOpen)
{
    // Nothing to protect: the caller goes on, and invalid values outside an event leave no trace
    // in its flags.
    if (!eventOpen && !rmsOpen && !samplesOpen) {
        return false;
    }
    const Quality invalid = q & InvalidDataFlags;
    // Two cases in which the event cannot be carried across the gap; all others take the path
    // further down and keep it open.
    if (configuration.triggerType == TriggerType::RapidVoltageChange || (invalid & QualityFlags::ClockChanged) != 0) {
        // A change: the detector's windows would take the value. A clock
        // step: a duration across it would hold the step. The event is closed
        // with what it had, and the trigger starts again; a disturbance that
        // goes on is then an event of its own, flagged as begun inside.
        TRACK_WARN("Quality Flags: Data not valid" << getValidityString());
        TRACK_WARN("Invalid Data during PQ Event");
        closeEvent(invalid, eventOpen, rmsOpen, samplesOpen, mLastValidUtc, "event in progress closed");
        // After the reset a disturbance that still lasts is seen as the first value of a fresh
        // trigger, which is how notePhaseState() comes to mark it as begun inside.
        resetStatesUnlocked();
        return true;
    }
    // A half period that cannot be judged (an ADC read error, a clock or
    // configuration change) ends no event: it is not evaluated, the states
    // stay, and the event goes on to its real end, its records flagged. The
    // rest of a disturbance is so never an event of its own, and its flags
    // keep the rapid-voltage-change detection off.
    if (mInvalidHalves++ == 0) {
        TRACK_WARN("Quality Flags: Data not valid" << getValidityString());
        TRACK_WARN("Invalid Data during PQ Event");
    }
    // Collected over the whole event and added by sendOutput(), so one unreadable half period in
    // the middle still shows in the record of the end. Example: in a dip with two of them only the
    // first is logged here, mInvalidHalves reaches 2, and the message at the end names 2.
    mEventFlags |= invalid;
    // The evaluation returned early, with the flags of the data only. The quality of the running
    // event is added here, so that the half period still counts as part of it.
    currentQuality |= getQuality(polyPhaseState);
    return true;
}

// Tells a true start from one that was already under way. A phase going from Armed to Start was
// seen below its limit first; going from Initial straight to Start, its first judged value was
// already beyond it. The mark stays while the phase is Running and goes when it is Armed again.
void ChannelTriggerRms::notePhaseState(int phase, TriggerState before, TriggerState after)
{
    if (phase < 0 || phase >= NumPhases) {
        return;
    }
    if (low(before) == Initial && low(after) == Start) {
        mStartedInside[phase] = true;
    } else if (low(after) == Armed || low(after) == Initial) {
        mStartedInside[phase] = false;
    }
}

bool ChannelTriggerRms::startedInside() const
{
    // One phase is enough: if any of them was already disturbed, the start of the whole event is
    // unknown.
    return std::any_of(std::begin(mStartedInside), std::end(mStartedInside), [](bool b) { return b; });
}

// Runs before the output of the step, so the first record of an event already carries its flags.
// Setting them anew also drops what was left from an earlier event.
void ChannelTriggerRms::noteEventStart(TriggerState before)
{
    // A start beside a running event (a phase that joins a change) is no
    // new event.
    const bool wasOpen = isActive(before) && low(before) != End;
    if (low(polyPhaseState) != Start || wasOpen) {
        return;
    }
    // Begun before the trigger saw it: its true start is unknown.
    mEventFlags = startedInside() ? QualityFlags::ModuleInterval_Incomplete : QualityFlags::Ok;
    mInvalidHalves = 0;
    if (startedInside()) {
        TRACK_WARN(logger::TriggerRmsOutput::getTriggerTypeString(configuration.triggerType)
                   << ": an event in progress when the trigger began; its start is not known");
    }
}

void ChannelTriggerRms::updateParameters(ReferenceValues& r, unsigned rmsIndex, unsigned sampleIndex)
{
    // The number of phases and the validity bits are derived from the system type and worked out
    // again only when it changes. The loop at the end hands the result to the phases.
    if (r.systemType != configuration.systemType) {
        configuration.systemType = r.systemType;
        configuration.numPhases = SystemTypeUtils::getNumPhases(r.systemType);
        validity = SystemTypeUtils::getValidity(r.systemType);
    }
    if (r.systemFrequency != configuration.systemFrequency) {
        configuration.systemFrequency = r.systemFrequency;
        mRvc.setSystemFrequency(r.systemFrequency);
    }
    mOutput.systemType = r.systemType;
    mOutput.systemFrequency = r.systemFrequency;
    mOutput.rmsIndex = rmsIndex;
    mOutput.sampleIndex = sampleIndex;
    configuration.referenceValue = r.voltageReference;
    // Current kinds are measured against the current reference; configuration.referenceValue above
    // holds the voltage reference for every kind.
    const float reference = TriggerType::isCurrentType(configuration.triggerType) ? r.currentReference
                                                                                   : r.voltageReference;
    mOutput.referenceValue = reference;
    logger::PhaseInfos* info[NumPhases] = {&mOutput.phase1, &mOutput.phase2, &mOutput.phase3};
    const float sliding[NumPhases] = {r.phaseReference1, r.phaseReference2, r.phaseReference3};
    for (int k = 0; k < NumPhases; ++k) {
        // Fills only the reference written into the record; the limits are judged with
        // getReferenceValue() in checkSystemLimit(). Selections 0 and 1 give the common reference,
        // 2 the sliding one of the phase, 3 the detector's mean. With another number the entry
        // keeps its last value.
        switch (triggerRef) {
        case 0:
        case 1:
            info[k]->reference = reference;
            break;
        case 2:
            info[k]->reference = sliding[k];
            break;
        case 3:
            info[k]->reference = mRvc.getMean(k);
            break;
        default:
            break;
        }
    }
    for (TriggerBase& phase : mPhaseTrigger) {
        phase.setTriggerConfiguration(configuration);
    }
}

// Reads the three phases at one ring position and returns their qualities combined, so a single
// bad phase marks the half period.
Quality ChannelTriggerRms::getRmsValues(unsigned rmsIndex)
{
    const bool voltages = isVoltageKind(configuration.triggerType);
    Quality q = QualityFlags::Ok;
    for (int k = 0; k < NumPhases; ++k) {
        TriggerBase& phase = mPhaseTrigger[k];
        if (!voltages) {
            phase.getRmsBufferValue(rmsIndex, phase.parameters, true, false);
        } else if ((validity & (1 << k)) != 0) {
            // Bits 0 to 2 of validity stand for the phase-to-neutral voltages, bits 3 to 5 for the
            // phase-to-phase ones. With 0x38, phase 1 fails on bit 0 and is read phase-to-phase by
            // bit 3. If a system had both, phase-to-neutral wins; with neither, the phase is
            // marked not valid.
            phase.getRmsBufferValue(rmsIndex, phase.parameters, true, false);
        } else if ((validity & (1 << (k + 3))) != 0) {
            phase.getRmsBufferValue(rmsIndex, phase.parameters, false, true);
        } else {
            phase.parameters.valid = false;
        }
    }
    TriggerParameters& p1 = mPhaseTrigger[0].parameters;
    TriggerParameters& p2 = mPhaseTrigger[1].parameters;
    TriggerParameters& p3 = mPhaseTrigger[2].parameters;
    // Phases that checkPhaseLimit() skips for these systems get the time of a measured one.
    // Otherwise an old or empty time would take part in the time order that decides which phase is
    // judged first.
    if (configuration.systemType == 1) {
        p2.valueTime = p1.valueTime;
        p3.valueTime = p1.valueTime;
    } else if (configuration.systemType == 2) {
        p3.valueTime = p2.valueTime;
    }
    for (const TriggerBase& phase : mPhaseTrigger) {
        q |= phase.parameters.quality;
    }
    return q;
}

// Both recordings follow the same event state, each with its own index, counts and ring size. They
// can therefore end in different steps.
void ChannelTriggerRms::advanceRecordings(TriggerState state, unsigned rmsIndex, unsigned sampleIndex)
{
    mRmsDisturbState.state = DisturbStateMachine::calcDisturbState(state, mRmsDisturbState, static_cast<int>(rmsIndex),
                                                                   DisturbStateMachine::RmsRingSize);
    mSampleDisturbState.state = DisturbStateMachine::calcDisturbState(
        state, mSampleDisturbState, static_cast<int>(sampleIndex), DisturbStateMachine::SampleRingSize);
}

// The way of the three-phase kinds. The event state has to be settled before the recordings and
// the RSE evaluation run, as both act on it.
Quality ChannelTriggerRms::triggerRmsValues(unsigned rmsIndex, unsigned h2Index, unsigned sampleIndex,
                                            ReferenceValues& references)
{
    Quality q = getRmsValues(rmsIndex);
    if (!isDataValid()) {
        // Not evaluated: triggerEvent closes an event in progress.
        return q;
    }
    const TriggerState s = checkSystemLimit(references, polyPhaseState, q);
    polyPhaseState = s;
    // The source flags are widened by digital inputs that coincide with the start of the event;
    // without an active event there is no start to compare with.
    if (isActive(s)) {
        triggerFlags |= logger::TriggerDigitalState::getInstance()->checkCoincidence(startUtc);
    }
    advanceRecordings(s, rmsIndex, sampleIndex);
    q |= getQuality(s);
    checkRseTrigger(h2Index);
    checkSampleUtc(sampleIndex);
    checkRmsUtc(mPhaseTrigger[0].parameters);
    return q;
}

// Judges one phase and returns the state of the whole system after it. A phase the system type
// does not have returns the incoming state unchanged, so the chain in checkSystemLimit() passes it
// by.
TriggerState ChannelTriggerRms::checkPhaseLimit(int k, TriggerState incoming, const float reference[3], Quality& q)
{
    const EnumSystemType systemType = configuration.systemType;
    if ((systemType == 1 && k > 0) || (systemType == 2 && k == 2)) {
        return incoming;
    }
    TriggerBase& phase = mPhaseTrigger[k];
    const TriggerState before = phase.parameters.state;
    phase.parameters.state = phase.checkPhaseLimit(reference[k], phase.parameters, k);
    notePhaseState(k, before, phase.parameters.state);
    const TriggerState own = low(phase.parameters.state);
    // End still counts as active here, so in an interruption the half period in which the phase
    // comes back keeps its interruption bit too.
    phase.parameters.active = own != Initial && own != Armed && own != NoState;
    // Combines all three phases each time. Those later in the order still hold their state from
    // the last half period, which is why the phases have to be judged in the order of their times.
    const TriggerState combined = getPolyPhaseState(systemType, mPhaseTrigger[0].parameters,
                                                    mPhaseTrigger[1].parameters, mPhaseTrigger[2].parameters, incoming);
    if (configuration.triggerType == TriggerType::Interruption && phase.parameters.active) {
        static const Quality kBits[NumPhases] = {QualityFlags::VoltageInterruptU1, QualityFlags::VoltageInterruptU2,
                                                 QualityFlags::VoltageInterruptU3};
        q |= kBits[k];
    }
    return combined;
}

TriggerState ChannelTriggerRms::checkPhase1Limit(TriggerState incoming, const float reference[3], Quality& q)
{
    return checkPhaseLimit(0, incoming, reference, q);
}

TriggerState ChannelTriggerRms::checkPhase2Limit(TriggerState incoming, const float reference[3], Quality& q)
{
    return checkPhaseLimit(1, incoming, reference, q);
}

TriggerState ChannelTriggerRms::checkPhase3Limit(TriggerState incoming, const float reference[3], Quality& q)
{
    return checkPhaseLimit(2, incoming, reference, q);
}

// Judges the phases earliest first and joins them into one event state. Example: with the order
// T2T1T3 the second phase goes first, the first phase gets the state that results, and the third
// gets the state after both. checkStartStopState() follows each phase, so a start or end is noted
// with the phase that brought it.
TriggerState ChannelTriggerRms::checkSystemLimit(ReferenceValues& references, TriggerState previous, Quality& q)
{
    if (!isDataValid()) {
        return Armed;
    }
    float reference[NumPhases];
    for (int k = 0; k < NumPhases; ++k) {
        reference[k] = getReferenceValue(references, configuration.triggerType, k);
    }
    int sequence[NumPhases];
    phaseOrder(getRmsTimeOrder(mPhaseTrigger[0].parameters.valueTime, mPhaseTrigger[1].parameters.valueTime,
                               mPhaseTrigger[2].parameters.valueTime),
               sequence);
    TriggerState state = previous;
    TriggerState result = NoState;
    for (int k : sequence) {
        switch (k) {
        case 0:
            state = checkPhase1Limit(state, reference, q);
            break;
        case 1:
            state = checkPhase2Limit(state, reference, q);
            break;
        default:
            state = checkPhase3Limit(state, reference, q);
            break;
        }
        checkStartStopState(state, result, mPhaseTrigger[k].parameters);
    }
    if (configuration.triggerType == TriggerType::Interruption && configuration.numPhases == 3) {
        // Three wires: a phase is also out when the other two line voltages
        // add up to the third.
        const float x = references.voltageReference;
        const float u1 = mPhaseTrigger[0].parameters.value;
        const float u2 = mPhaseTrigger[1].parameters.value;
        const float u3 = mPhaseTrigger[2].parameters.value;
        // Example with a reference of 400: values 200, 205 and 400 give |200 + 205 - 400| / 400 =
        // 0.0125, below 0.05, and the first bit is set. The three tests are independent: with all
        // values at 0 each sum is 0 and all three bits are set. A reference of 0 is kept out of
        // the division.
        if (x > 0.0f) {
            if (std::fabs(u1 + u2 - u3) / x < 0.05f) {
                q |= QualityFlags::VoltageInterruptU1;
            }
            if (std::fabs(u1 + u3 - u2) / x < 0.05f) {
                q |= QualityFlags::VoltageInterruptU2;
            }
            if (std::fabs(u2 + u3 - u1) / x < 0.05f) {
                q |= QualityFlags::VoltageInterruptU3;
            }
        }
    }
    if (configuration.triggerType != TriggerType::RapidVoltageChange) {
        getEventVoltages(result, getScaleFactor(references.systemType) * references.voltageReference);
    }
    logger::PhaseInfos* info[NumPhases] = {&mOutput.phase1, &mOutput.phase2, &mOutput.phase3};
    // Only Start and End move the event time, to the times noted while the phases were judged. A
    // half period in between keeps the time of the start.
    if (low(result) == Start) {
        polyPhaseUtc = startUtc;
        for (int k = 0; k < NumPhases; ++k) {
            resetEventValues(mPhaseTrigger[k].parameters.state, *info[k], mPhaseTrigger[k].parameters.value);
        }
    } else if (low(result) == End) {
        polyPhaseUtc = endUtc;
    }
    for (int k = 0; k < NumPhases; ++k) {
        mPhaseTrigger[k].configuration.referenceValue = reference[k];
    }
    return result;
}

// Keeps the lowest and highest value of each phase over the event and the depth below y. Example
// with y = 230: a start at 200 gives depth 30, a following 150 gives 80, and an end at 226 raises
// the maximum to 226 but leaves the depth at 80. States with a modifier bit change nothing.
void ChannelTriggerRms::getEventVoltages(TriggerState state, float y)
{
    if ((state & Modifier) != 0) {
        return;
    }
    logger::PhaseInfos* info[NumPhases] = {&mOutput.phase1, &mOutput.phase2, &mOutput.phase3};
    const TriggerState s = low(state);
    for (int k = 0; k < NumPhases; ++k) {
        const float v = mPhaseTrigger[k].parameters.value;
        if (s == Start) {
            info[k]->minimum = v;
            info[k]->maximum = v;
        }
        if (s == Start || s == Running || s == End) {
            info[k]->minimum = std::min(info[k]->minimum, v);
            info[k]->maximum = std::max(info[k]->maximum, v);
            info[k]->depth = y - info[k]->minimum;
        }
    }
}

// Maps the synchronisation channel to the event source for the frequency kind, whose value belongs
// to no phase. A channel outside 0 to 5 gives 0, no source.
EnumPqEventSource ChannelTriggerRms::getSyncChannelSource(std::int32_t channel)
{
    switch (channel) {
    case 0:
        return PqEventSource::U1;
    case 1:
        return PqEventSource::U2;
    case 2:
        return PqEventSource::U3;
    case 3:
        return PqEventSource::I1;
    case 4:
        return PqEventSource::I2;
    case 5:
        return PqEventSource::I3;
    default:
        return 0;
    }
}

// The nominal frequency serves as reference: 60 Hz for a systemFrequency of 1, otherwise 50 Hz.
// Value, time and quality go into the trigger's own parameters, not into a phase.
Quality ChannelTriggerRms::triggerFrequencyValue(unsigned h2Index, unsigned rmsIndex, unsigned sampleIndex)
{
    const float f = configuration.systemFrequency == 1 ? 60.0f : 50.0f;
    // For this kind the first reader of the first phase stands on the frequency ring. It is
    // positioned by h2Index, not by rmsIndex; the latter only serves the recordings.
    auto* reader = dynamic_cast<RB_ReadPointer<DataXtq<float>>*>(mPhaseTrigger[0].firstReadPointer);
    if (reader == nullptr) {
        parameters.valid = false;
        parameters.quality = QualityFlags::Ok;
    } else {
        reader->setPos(static_cast<int>(h2Index));
        const DataXtq<float>& e = *reader->current();
        parameters.value = e.mValue;
        parameters.valueTime = e.mTime;
        parameters.quality = e.mQuality;
        parameters.index = h2Index;
        parameters.valid = true;
    }
    if ((parameters.quality & InvalidDataFlags) != 0) {
        // The peripheral block could not be read, or the half period holds
        // a clock change or a configuration change: not evaluated
        // (triggerEvent closes an event in progress). The failure stays on
        // the frequency record; it says nothing about the voltages, whose
        // ring entries take the step's quality and which the
        // rapid-voltage-change detection watches.
        return QualityFlags::Ok;
    }
    singleValueStep(f, getSyncChannelSource(mReferences.synchronisationChannel), rmsIndex, sampleIndex);
    return QualityFlags::Ok;
}

// Read through the first phase's reader but into the trigger's own parameters, where isStepValid()
// looks for this kind. Unlike the frequency, this is a voltage of the ring, so its invalid flags
// are returned.
Quality ChannelTriggerRms::triggerVoltage4Value(unsigned rmsIndex, unsigned sampleIndex, ReferenceValues& references)
{
    mPhaseTrigger[0].getRmsBufferValue(rmsIndex, parameters, true, false);
    if ((parameters.quality & InvalidDataFlags) != 0) {
        // Not evaluated: triggerEvent closes an event in progress.
        return parameters.quality & InvalidDataFlags;
    }
    singleValueStep(references.voltageReference, PqEventSource::U4, rmsIndex, sampleIndex);
    return QualityFlags::Ok;
}

// The one-value counterpart of checkSystemLimit(): judges, moves the recordings and keeps the
// extremes, all in the first phase's entry of the record.
Quality ChannelTriggerRms::singleValueStep(float reference, EnumPqEventSource source, unsigned rmsIndex,
                                           unsigned sampleIndex)
{
    // The class name is needed: the trigger has a checkPhaseLimit() of its own with other
    // arguments, which hides the inherited one.
    const TriggerState next = TriggerBase::checkPhaseLimit(reference, parameters, 0);
    notePhaseState(0, parameters.state, next);
    parameters.state = next;
    TriggerState result = NoState;
    checkStartStopState(next, result, parameters);
    polyPhaseState = result;
    // The time of the value is the default; a start or an end replaces it with the time noted for
    // it.
    polyPhaseUtc = parameters.valueTime;
    if (low(result) == Start) {
        polyPhaseUtc = startUtc;
    } else if (low(result) == End) {
        polyPhaseUtc = endUtc;
    }
    triggerFlags = source;
    advanceRecordings(result, rmsIndex, sampleIndex);
    logger::PhaseInfos& l1 = mOutput.phase1;
    const float v = parameters.value;
    const TriggerState s = low(result);
    if ((result & Modifier) == 0) {
        if (s == Start) {
            l1.minimum = v;
            l1.maximum = v;
        }
        if (s == Start || s == Running || s == End) {
            l1.minimum = std::min(l1.minimum, v);
            l1.maximum = std::max(l1.maximum, v);
            // Measured downwards from the reference: at 50 Hz a lowest value of 49.7 gives 0.3. An
            // event that stays above the reference gives a negative depth.
            l1.depth = reference - l1.minimum;
        }
    }
    l1.reference = reference;
    return QualityFlags::Ok;
}

// Feeds the detector with one half period and takes over its state. All settings go in first, then
// the values of all phases, and only then is the steady state of each phase worked out.
Quality ChannelTriggerRms::triggerRvcValues(unsigned rmsIndex, unsigned sampleIndex, ReferenceValues& r)
{
    const Quality phases = getRmsValues(rmsIndex);
    if (!isDataValid()) {
        // Not evaluated (the detector's windows take no such value):
        // triggerEvent closes a change in progress.
        return phases & InvalidDataFlags;
    }
    const float n = r.voltageReference;
    const float upper = configuration.upperLimit;
    const float lower = configuration.lowerLimit;
    mRvc.setSystemType(r.systemType);
    // Example: with a reference of 230, an upper limit of 3 and a lower one of 2.5, the second
    // argument is 6.9 and the third 1.15, both in the unit of the reference.
    mRvc.setLimitParameters(n, n * upper / 100.0f, n * (upper - lower) / 100.0f);
    const logger::TriggerList* triggers = logger::TriggerList::getInstance();
    // The band comes from the start limits of the dip and swell triggers, so a change of their
    // thresholds also moves what the detector takes for a rapid change.
    mRvc.setEventBand(triggers->getStartLimit(TriggerType::Dip), triggers->getStartLimit(TriggerType::Swell));
    mRvc.incStartCounter();
    static const char* const kMissing[NumPhases] = {"Reader U1x=nullptr", "Reader 2x=nullptr", "Reader U3x=nullptr"};
    for (int k = 0; k < NumPhases; ++k) {
        const bool lineToNeutral = (validity & (1 << k)) != 0;
        const bool lineToLine = !lineToNeutral && (validity & (1 << (k + 3))) != 0;
        // The choice between the two kinds of voltage follows the same bits and the same
        // preference as in getRmsValues(). A phase without a reader is reported and skipped; the
        // other phases are still read.
        RingbufferPointerInterface* reader = getReader(static_cast<unsigned>(k), lineToNeutral, lineToLine);
        if (reader == nullptr) {
            TRACK_ERROR(kMissing[k]);
            continue;
        }
        mRvc.readMinMaxValues(reader, rmsIndex, k);
    }
    polyPhaseUtc = mRvc.getCurrentUtc();
    // polyPhaseState is still that of the last half period here. Clearing only while Armed keeps
    // the quality collected during a change until the change is over.
    if (polyPhaseState == Armed) {
        mRvc.clearAggregatedQuality();
    }
    for (unsigned k = 0; k < NumPhases; ++k) {
        mRvc.calculateSteadyState(k);
    }
    mRvcCancelled = mRvc.takeCancelled();
    polyPhaseState = mRvc.getPolyPhaseState();
    triggerFlags = mRvc.getTriggerSource();
    // Looks at the quality flags of all registered triggers, so a dip found by another trigger
    // ends the recordings here.
    if (mRvc.isPQtriggered(logger::TriggersQuality::getQualityFlags())) {
        // No recording of a change runs during another voltage event. Those
        // of a change that has ended are closed first, so that it is
        // written now; those of a change discarded in this step go without.
        if (!mRvcCancelled) {
            closeCutRecordings(rmsIndex, sampleIndex);
        }
        // Must follow closeCutRecordings(), which still needs the states. The parameters are then
        // loaded again, so that the recordings have their counts for the next change.
        DisturbStateMachine::resetDisturbState(mRmsDisturbState);
        DisturbStateMachine::resetDisturbState(mSampleDisturbState);
        getConfigParameters();
    } else {
        advanceRecordings(polyPhaseState, rmsIndex, sampleIndex);
    }
    const Quality q = getQuality(polyPhaseState);
    checkSampleUtc(sampleIndex);
    checkRmsUtc(mPhaseTrigger[0].parameters);
    return q;
}

// Runs alongside a dip and is cleared in each step of any other kind or when switched off. It acts
// on the state settled in this step: a start sets the start positions, a running dip is followed,
// and the end sets the end positions before the last values are taken and the type is calculated.
// sendOutput() comes later in the same step and finds the result.
void ChannelTriggerRms::checkRseTrigger(unsigned h2Index)
{
    if (configuration.triggerType != TriggerType::Dip || !params().enabledRse) {
        mRse.clearStates();
        return;
    }
    mRse.setLimit(params().rseLimit);
    const bool running = mRse.isRunning();
    const RmsTimeOrder order = getRmsTimeOrder(mPhaseTrigger[0].parameters.valueTime,
                                               mPhaseTrigger[1].parameters.valueTime,
                                               mPhaseTrigger[2].parameters.valueTime);
    switch (low(polyPhaseState)) {
    case Start:
        for (int k = 0; k < NumPhases; ++k) {
            mRse.setStartIndex(h2Index, order, k, triggerFlags);
            mRse.preTriggerPhase(k);
        }
        break;
    case Running:
        mRse.triggerPhases(h2Index);
        break;
    case End:
        for (int k = 0; k < NumPhases; ++k) {
            mRse.setEndIndex(h2Index, order, k, triggerFlags);
        }
        mRse.triggerPhases(h2Index);
        mRse.setRseTriggerResult(mRse.calculateRseTriggerType());
        break;
    case Armed:
        // The dip is over but its evaluation may still be going; it is followed until it stops by
        // itself. Without one running, an armed trigger does nothing here.
        if (running) {
            mRse.checkRunning(static_cast<int>(h2Index));
            mRse.triggerPhases(h2Index);
        }
        break;
    default:
        break;
    }
}

// ---- time checks ----

bool ChannelTriggerRms::gapStarts(LossEpisode& gaps, const char* what, std::int64_t nowNs)
{
    // The name is set only between episodes, since the kind may have changed since the last one. A
    // running episode keeps the name it began with.
    if (!gaps.active()) {
        gaps.setWhat(logger::TriggerRmsOutput::getTriggerTypeString(configuration.triggerType).toStdString() + what);
    }
    // True tells the caller to write the message; other gaps of the same episode are only counted.
    return gaps.counted(nowNs);
}

// Compares the time of the first phase with that of the last evaluated half period. More than 100
// ms is a gap, which is ten half periods at 50 Hz and twelve at 60 Hz: a distance of 10 ms counts
// as intact, one of 250 ms is reported with 250.
void ChannelTriggerRms::checkRmsUtc(const TriggerParameters& phase)
{
    const timespec now = phase.valueTime;
    // A last time of exactly a whole second is a time like any other.
    if (!isZero(mLastRmsUtc)) {
        const std::int64_t d = nanoseconds(now) - nanoseconds(mLastRmsUtc);
        if (d >= 1000000000LL || d > 100000000LL) {
            if (gapStarts(mRmsGaps, " Rms12 UTC", nanoseconds(now))) {
                TRACK_ERROR(logger::TriggerRmsOutput::getTriggerTypeString(configuration.triggerType)
                            << " Rms12 UTC  Difference [ms] :" << static_cast<double>(d) / 1e6);
            }
        } else {
            mRmsGaps.intact(nanoseconds(now));
        }
    }
    mLastRmsUtc = now;
}

// The same limit as for the half periods, applied to the time in the sample ring at the present
// index, so a gap in either ring is seen by itself.
void ChannelTriggerRms::checkSampleUtc(unsigned sampleIndex)
{
    const timespec now = getPretriggerUtcSamples(sampleIndex, 0);
    if (!isZero(mLastSampleUtc)) {
        const std::int64_t d = nanoseconds(now) - nanoseconds(mLastSampleUtc);
        if (d >= 1000000000LL || d > 100000000LL) {
            if (gapStarts(mSampleGaps, " Sample UTC", nanoseconds(now))) {
                TRACK_ERROR(logger::TriggerRmsOutput::getTriggerTypeString(configuration.triggerType)
                            << " Sample UTC  Difference [ms] :" << static_cast<double>(d) / 1e6
                            << "  index:" << sampleIndex);
            }
        } else {
            mSampleGaps.intact(nanoseconds(now));
        }
    }
    mLastSampleUtc = now;
}

// Time of the entry that lies count samples before index, counted around the ring; count 0 gives
// the entry itself. Without a reader the result is the zero time, which checkSampleUtc() takes as
// none.
timespec ChannelTriggerRms::getPretriggerUtcSamples(unsigned index, unsigned count)
{
    RB_ReadPointer<strEQT>* reader = sampleQualityReader();
    if (reader == nullptr) {
        return timespec {};
    }
    const unsigned entry =
        DisturbStateMachine::calculatePretriggerIndex(index, count, DisturbStateMachine::SampleRingSize);
    reader->setPos(static_cast<int>(entry));
    const timespec t = reader->current()->mTime;
    reader->advance();
    return t;
}

timespec ChannelTriggerRms::getPretriggerUtcRms(unsigned index, unsigned count)
{
    auto* reader = dynamic_cast<RB_ReadPointer<DataXtq<float>>*>(mPhaseTrigger[0].firstReadPointer);
    // The cast gives null both when there is no reader and when it reads another type; either way
    // the answer is the zero time.
    if (reader == nullptr) {
        return timespec {};
    }
    const unsigned entry = DisturbStateMachine::calculatePretriggerIndex(index, count, DisturbStateMachine::RmsRingSize);
    reader->setPos(static_cast<int>(entry));
    return reader->current()->mTime;
}

// ---- accessors ----

bool ChannelTriggerRms::isSingleValueKind() const
{
    return configuration.triggerType == TriggerType::Frequency || configuration.triggerType == TriggerType::Imbalance;
}

bool ChannelTriggerRms::isStepValid()
{
    // The frequency and the fourth voltage are one value each, read into
    // the trigger's own parameters; the phases' parameters hold nothing of
    // theirs.
    return isSingleValueKind() ? (parameters.quality & InvalidDataFlags) == 0 : isDataValid();
}

// The frequency evaluation returns Ok even when its value is invalid, so for the one-value kinds
// the flags have to come from the trigger's own parameters.
Quality ChannelTriggerRms::stepQuality(Quality phases) const
{
    return isSingleValueKind() ? parameters.quality : phases;
}

QString ChannelTriggerRms::getValidityString()
{
    QString text = QStringLiteral(" ");
    if (isInvalid()) {
        text += QStringLiteral("invalid, ");
    }
    if (isClockChanged()) {
        text += QStringLiteral("clock, ");
    }
    if (isConfigChanged()) {
        text += QStringLiteral("config");
    }
    return text;
}

// Indexes 4 to 6 give the same three phases as 0 to 2: 5 returns the second phase, like 1. Index 3
// and anything outside gives 0.
float ChannelTriggerRms::getCurrentVoltage(int index) const
{
    if (index >= 0 && index <= 2) {
        return mPhaseTrigger[index].parameters.value;
    }
    if (index >= 4 && index <= 6) {
        return mPhaseTrigger[index - 4].parameters.value;
    }
    return 0.0f;
}

const TriggerParameters& ChannelTriggerRms::getReadedValues(int phase) const
{
    // A phase number out of range gives the first phase, so the reference returned always refers
    // to an existing entry.
    return mPhaseTrigger[phase >= 0 && phase < NumPhases ? phase : 0].parameters;
}

// Overwrites both extremes of one phase in the record; a phase number out of range changes
// nothing.
void ChannelTriggerRms::setMinMax(int phase, float minimum, float maximum)
{
    logger::PhaseInfos* info[NumPhases] = {&mOutput.phase1, &mOutput.phase2, &mOutput.phase3};
    if (phase < 0 || phase >= NumPhases) {
        return;
    }
    info[phase]->minimum = minimum;
    info[phase]->maximum = maximum;
}

void ChannelTriggerRms::recordEvaluation(timespec time, int value)
{
    mEvaluationTimes.add(time);
    mEvaluationValues.add(value);
}

