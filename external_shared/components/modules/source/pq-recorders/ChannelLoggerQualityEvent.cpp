/*
 * Turns trigger records into stored PQ events. Each trigger input feeds its own slot of mEvents:
 * calculateTrigger checks the record and copies it into the slot, calcStateMachine reads the ring
 * buffers and sets the excerpt times, and once the event has ended and both recordings are
 * through, logQualityEvent builds the stored record and hands it to mEventCache, which orders the
 * writes. The three readers are shared by the slots, so their times and pre-trigger counts must be
 * set for the slot at hand before use. Trigger steps, reset, module count, timer and stop exclude
 * each other through mStepMutex.
 */
#include "ChannelLoggerQualityEvent.h"

#include <DisturbStateMachine.h>
#include <EventTime.h>
#include <LoggerDebug.h>
#include <PqEventRecord.h>
#include <RmsLoggerNames.h>
#include <TriggerRmsOutput.h>

#include <ChannelThreadCall.h>
#include <CoreSystemInterface.h>
#include <EventPersistanceInterface.h>

#include <QMutexLocker>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace {

bool isZero(timespec t) { return t.tv_sec == 0 && t.tv_nsec == 0; }

bool sameTime(Timespec32 a, Timespec32 b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Drops the bits outside the mask, so that a word with further bits set, such as Modifier, still
// compares equal to its plain state.
TriggerState lowState(TriggerState s) { return s & TriggerStates::Mask; }

// A recording at its start or running: its next steps are still to come.
bool recording(TriggerState word)
{
    const TriggerState s = lowState(word);
    return s == TriggerStates::Start || s == TriggerStates::Running;
}

QString typeText(EnumTriggerType type) { return LoggerDebug::getTriggerTypeString(type).trimmed(); }

// (seconds, then nanoseconds)
bool endBeforeStart(const DataPqEventTimeRange& r)
{
    // Nanoseconds count only when the seconds are equal: start 10 s 5 ns with end 10 s 4 ns gives
    // true, while equal times give false, so an empty range is accepted.
    return r.end.tv_sec != r.start.tv_sec ? r.end.tv_sec < r.start.tv_sec : r.end.tv_nsec < r.start.tv_nsec;
}

bool isZero32(Timespec32 t) { return t.tv_sec == 0 && t.tv_nsec == 0; }

} // namespace

ChannelLoggerQualityEvent::ChannelLoggerQualityEvent(QObject* parent)
    : ChannelLoggerQualityEvent("channel.LoggerQualityEvent", parent)
{
}

ChannelLoggerQualityEvent::ChannelLoggerQualityEvent(const char* name, QObject* parent)
    : ChannelBaseLoggerQualityEvent(name, parent), mEventCache(mEvents), mSampleReader(mDisturbInfoGlobal)
{
    mDisturbInfoGlobal.clear();
    mPqEventLogger = std::make_unique<logger::LoggerDataPqEvent>(QString::fromUtf8(name), nullptr);
    mPqEventLogger->setNonVolatileInterface(new logger::NonVolatileEvent(mNonVolatile));
    mEventCache.setLogger(mPqEventLogger.get());
    mRmsReader.setEventLogger(this);
    mSampleReader.setEventLogger(this);
    mDigitalReader.setEventLogger(this);
    // Reserving the full number keeps the slots where they are while the loop adds them. Their
    // index must match their position, because it selects the slot's flags and is the number under
    // which the cache notes its records.
    mEvents.reserve(NumSlots);
    for (unsigned k = 0; k < NumSlots; ++k) {
        mEvents.emplace_back(SingleModuleLoggers, 1, mDisturbInfoGlobal);
        mEvents.back().mEventIndex = k;
    }
    // A child: it moves to the recorder's thread with it.
    mHeldRecordsTimer = new QTimer(this);
    mHeldRecordsTimer->setInterval(HeldRecordCheckMs);
    connect(mHeldRecordsTimer, &QTimer::timeout, this, &ChannelLoggerQualityEvent::checkHeldRecordsOnTimer);
}

ChannelLoggerQualityEvent::~ChannelLoggerQualityEvent()
{
    stopTakingRecordingStarts();
    // The cache writes through the logger: it goes first.
    mEventCache.setLogger(nullptr);
    mPqEventLogger.reset();
}

// ---- structure, configuration, recorders ----

bool ChannelLoggerQualityEvent::initialize()
{
    // A call after a success does nothing more. After a failure mIsInitialized stays false, so a
    // further call goes through all steps again.
    if (mIsInitialized) {
        return true;
    }
    const bool baseOk = ChannelBaseLoggerQualityEvent::initialize();
    resetStates(false);
    // The configuration must be in before the steps below: multiPQ decides the read pointers, the
    // number of RMS recorders and their names, and the recorder names for samples and digital data
    // come from it too.
    getNewConfiguration();
    mPqEventLogger->setMobile(mSettings.mobile);
    mPqEventLogger->setLoggerName(QString::fromUtf8(getName()));
    const bool pointersOk = createReadPointers(mSettings.multiPQ);
    bool ok = false;
    if (baseOk && pointersOk) {
        (void)initializeNumRmsLoggers(getMaxNumRmsLoggers());
        mSampleLoggers = createDisturbBase(getCoreSystem(), 0, mSettings.sampleLoggers, true);
        if (mSampleLoggers != nullptr) {
            TRACK_INFO("Samplelogger found");
        }
        mDigitalLoggers = createDisturbBase(getCoreSystem(), 0, mSettings.digitalLoggers, false);
        if (mDigitalLoggers != nullptr) {
            TRACK_INFO("Digitallogger found");
        }
        ok = mPqEventLogger->initialize();
        if (mSampleLoggers == nullptr) {
            // Events are still written, without their sample excerpts; a
            // false answer would end the program's start (the signal-event
            // recorder does the same without its recorder).
            TRACK_FATAL("Could not initialize ChannelLoggerQualityEvent");
        }
    }
    if (!ok) {
        TRACK_FATAL("Could not initialize ChannelLoggerQualityEvent");
    }
    // Registered once only, however often initialisation runs; the flag lets
    // stopTakingRecordingStarts take back exactly this one registration.
    if (ok && !mTakesRecordingStarts) {
        RecordingStartHolds::instance().addRecorder();
        mTakesRecordingStarts = true;
    }
    // A channel that keeps running events across a restart; none of the
    // system's modules is one, so the cache works without it.
    Channel* persistance =
        getCoreSystem() != nullptr ? getCoreSystem()->getChannelByName(QStringLiteral("interruptPersistance")) : nullptr;
    // The cast gives null both for a channel that was not found and for one of another type, so
    // the cache gets either a usable interface or none.
    mEventCache.setEventPersistance(dynamic_cast<EventPersistanceInterface*>(persistance));
    mIsInitialized = ok;
    return ok;
}

// Runs at the initialisation and at the start of each trigger step, and returns at once unless
// something new has arrived. The parameters are copied under the configuration's own mutex and
// applied after it is released, so the sender is held up only for the copy.
void ChannelLoggerQualityEvent::getNewConfiguration()
{
    if (!mReceivingConfig.newConfigurationAvailable()) {
        return;
    }
    mReceivingConfig.configure();
    quint32 maxFileSize = 0;
    int logSystemEvents = 0;
    Settings s;
    {
        QMutexLocker lock(&mReceivingConfig.mMutex);
        const auto& p = mReceivingConfig.mParams;
        s.mobile = p.EnabledStartStop;
        s.multiPQ = p.isMultiPQ;
        s.periodSamples = p.periodSamples;
        s.perfIndicatorRms = p.perfIndicatorRms;
        s.perfIndicatorSamples = p.perfIndicatorSamples;
        s.sampleLoggers = p.sampleLoggers[0][0];
        s.digitalLoggers = p.digitalLoggers[0][0];
        maxFileSize = p.maxFileSize;
        logSystemEvents = p.logSystemEvents;
    }
    mSettings = s;
    // The limit arrives unsigned and is passed on as int: 0xFFFFFFFF becomes 0x7FFFFFFF here,
    // where a plain cast would give a negative size.
    mPqEventLogger->setMaximumFileSize(static_cast<int>(std::min<quint32>(maxFileSize, 0x7fffffffu)));
    mEventCache.setEnableSystemEvents(logSystemEvents == 1);
    // Nothing reads them; the readers keep them for their diagnostics.
    mRmsReader.mPerfIndicator = s.perfIndicatorRms;
    mDigitalReader.mPerfIndicator = s.perfIndicatorRms;
    mSampleReader.mPerfIndicator = s.perfIndicatorSamples;
}

void ChannelLoggerQualityEvent::stop()
{
    if (isStopThread()) {
        return;
    }
    // In the recorder's thread, behind what is queued to it: the triggers'
    // closing records come first, and nothing of the cache or the slots is
    // touched beside a step. A thread that takes no call in time leaves it
    // to the caller, and the step lock keeps the two apart.
    if (oxgen::runInThreadOf(this, [this] { stopHere(); }, oxgen::kThreadCallWaitLimitMs, oxgen::LateCall::RunHere) ==
        oxgen::ThreadCall::TakenBack) {
        TRACK_WARN("the recorder's thread did not take its stop in time: stopped from outside it");
    }
}

void ChannelLoggerQualityEvent::stopHere()
{
    std::lock_guard<std::mutex> lock(mStepMutex);
    // Tested again under the lock, since two stops can both have passed the test in stop(). The
    // flag is set before the closing work, so a step that was waiting for the lock finds it and
    // leaves the slots alone.
    if (isStopThread()) {
        return;
    }
    setStopThread(true);
    // A QTimer may only be stopped in its own thread, so a stop from outside is queued to it. A
    // tick that still comes before that finds the stop flag and returns.
    if (QThread::currentThread() == mHeldRecordsTimer->thread()) {
        mHeldRecordsTimer->stop();
    } else {
        QMetaObject::invokeMethod(mHeldRecordsTimer, "stop", Qt::QueuedConnection);
    }
    // Nothing is read any more: the stream does not wait for it.
    mSampleReader.releaseHold();
    mRmsReader.releaseHold();
    stopTakingRecordingStarts();
    const unsigned closed = closeAtStop();
    if (closed > 0) {
        TRACK_WARN(closed << " PQ events still open at the stop were written as far as they went, flagged incomplete");
    }
    // The held-back records go out in start order before the logger stops.
    mEventCache.flush();
    mPqEventLogger->stop();
}

// Ends what is still open in two passes: the first gives each open slot its end times, flags it
// incomplete and marks it finished, the second builds the records, sorts them by start and logs
// them. The passes must stay apart: a slot not yet marked finished could hold back the record of
// another. Returns how many events were closed.
unsigned ChannelLoggerQualityEvent::closeAtStop()
{
    std::vector<logger::SinglePqEvent*> closing;
    for (logger::SinglePqEvent& event : mEvents) {
        SlotFlags& flags = flagsOf(event);
        // Slots without an event are passed over. A slot whose event has ended but still waits for
        // its recordings counts as open and is closed too.
        if (!flags.open || (!event.isLogging() && !event.mEndPending)) {
            continue;
        }
        if (event.isStartState() || event.isRunState()) {
            // A change in progress has no end of its own yet: it went on at
            // least to its last record.
            if (event.getTriggerType() == TriggerType::RapidVoltageChange) {
                event.mTriggerOutput.rvcDuration =
                    logger::durationBetween(event.mTriggerOutput.rvcStartUtc, event.mTriggerOutput.time);
            }
            // Only events without an end of their own need this; one that is past its end record
            // already has its classification, source and extreme values from takeEventEnd.
            takeEventEnd(event, event.mTriggerOutput.time);
        }
        // Recordings still running end with what was read of them.
        if (recording(event.mRmsInfos.mInfos.state)) {
            setEndTimeRms(event);
        }
        if (recording(event.mSampleInfos.mInfos.state)) {
            setEndTimeSamples(event);
        }
        flags.quality |= QualityFlags::ModuleInterval_Incomplete;
        // Nothing runs any more: no event holds another back.
        event.updateDatas(true);
        closing.push_back(&event);
    }
    // In start order, as the cache writes them.
    std::vector<std::pair<DataPqEvent, logger::SinglePqEvent*>> records;
    for (logger::SinglePqEvent* event : closing) {
        // Built after the incomplete flag was set, and used for the order and the log line only;
        // logQualityEvent builds the record again from the slot.
        records.emplace_back(getDataItem(*event), event);
    }
    // Sorts by the start in the record, which for a rapid voltage change is the change's own
    // start. Events with equal starts keep the order of their slots.
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        return a.first.utcStart.tv_sec != b.first.utcStart.tv_sec ? a.first.utcStart.tv_sec < b.first.utcStart.tv_sec
                                                                    : a.first.utcStart.tv_nsec < b.first.utcStart.tv_nsec;
    });
    for (auto& r : records) {
        logger::SinglePqEvent& event = *r.second;
        TRACK_INFO("trigger" << event.mEventIndex + 1 << ": " << typeText(event.getTriggerType()) << " from "
                             << r.first.utcStart.tv_sec << "." << r.first.utcStart.tv_nsec
                             << " s open at the stop, written flagged incomplete");
        logQualityEvent(event);
        flagsOf(event).open = false;
    }
    return static_cast<unsigned>(records.size());
}

unsigned ChannelLoggerQualityEvent::getMaxNumRmsLoggers()
{
    if (mSettings.multiPQ) {
        TRACK_INFO("Multi-PQ Gerät");
        return MultiPqLoggers;
    }
    TRACK_INFO("Kein Multi-PQ Gerät");
    return SingleModuleLoggers;
}

// Fills mRmsLoggers so that a position in it is the logger index. A recorder that does not exist
// keeps its place as null, since leaving it out would shift all later indexes; users of the list
// test for null. The result is false if one is missing, but the others stay usable.
bool ChannelLoggerQualityEvent::initializeNumRmsLoggers(unsigned count)
{
    TRACK_INFO("Initialisiert Stoerschreiber");
    mRmsLoggers.clear();
    bool all = true;
    for (unsigned i = 0; i < count; ++i) {
        const QString name = RmsLoggerNames::getRmsRingbufferName(i, mSettings.multiPQ);
        logger::DisturbBase* recorder = createDisturbBase(getCoreSystem(), static_cast<int>(i), name, true);
        mRmsLoggers.push_back(recorder);
        if (recorder == nullptr) {
            TRACK_ERROR("Stoerschreiber " << name << " ist nicht vorhanden");
            all = false;
        }
    }
    if (all) {
        TRACK_INFO("Initialisierung Stoerschreiber war erfolgreich");
    }
    return all;
}

// All three readers are tried even after one has failed, so that each RMS or sample failure is
// logged in the same run. A digital failure has no log line here but still makes the result false.
// The RMS reader must know multiPQ before its pointers are made.
bool ChannelLoggerQualityEvent::createReadPointers(bool multiPQ)
{
    mRmsReader.setMultiPQ(multiPQ);
    const bool rms = mRmsReader.createReadPointers();
    if (!rms) {
        TRACK_ERROR("Rms1/2: Cannot create Read Pointers");
    }
    const bool samples = mSampleReader.createReadPointers();
    if (!samples) {
        TRACK_ERROR("Samples: Cannot create Read Pointers");
    }
    const bool digital = mDigitalReader.createReadPointers();
    return rms && samples && digital;
}

void ChannelLoggerQualityEvent::calculateNumModules(const XtqInput<unsigned int, Quality>& input)
{
    std::lock_guard<std::mutex> lock(mStepMutex);
    if (isStopThread() || !input.mXtq || input.mXtq->getNumberOfValues() == 0) {
        return;
    }
    changeNumCurrentModules(input.mXtq->getValue(0));
}

// Takes a new number of current modules and resizes the RMS reader and each slot to 4 x n + 7
// loggers, so 2 modules give 15. A number above MaxCurrentModules changes nothing; it is reported
// once, and again only after another change has been accepted in between.
void ChannelLoggerQualityEvent::changeNumCurrentModules(unsigned n)
{
    if (n == mNumCurrentModules) {
        return;
    }
    if (n > MaxCurrentModules) {
        // 4 x n + 7 loggers would exceed what the reader and the slots hold.
        if (!mNumModulesRangeReported) {
            TRACK_ERROR("Anzahl Current Module " << n << " ueber " << MaxCurrentModules
                                                 << ", die bisherige Anzahl " << mNumCurrentModules << " bleibt");
            mNumModulesRangeReported = true;
        }
        return;
    }
    mNumModulesRangeReported = false;
    mNumCurrentModules = n;
    const unsigned m = 4 * n + 7;
    TRACK_INFO("Anzahl Current Module geaendert: " << n << ", Stoerschreiber: " << m);
    (void)flushRmsLoggers();
    // Must come after the flush: flushRmsLoggers goes by mRmsReader.mNumLoggers, so it has flushed
    // the loggers of the old count. Reader and slots then change together, because setStartTimes
    // and the reads expect a range for each logger of the reader.
    mRmsReader.changeNumLoggers(m);
    for (logger::SinglePqEvent& e : mEvents) {
        e.changeNumLoggers(m);
    }
}

bool ChannelLoggerQualityEvent::flushRmsLoggers()
{
    const unsigned c = mRmsReader.mNumLoggers;
    const unsigned r = static_cast<unsigned>(mRmsLoggers.size());
    if (r < c) {
        TRACK_ERROR("Readers: " << c << ", Loggers: " << r);
    }
    bool ok = true;
    for (unsigned i = 0; i < c && i < r; ++i) {
        if (mRmsLoggers[i] != nullptr) {
            // The flush stands before the && so that it runs for each recorder; the other way
            // round, the first failure would skip all that follow.
            ok = mRmsLoggers[i]->flushLogger() && ok;
        }
    }
    return ok;
}

// Puts the shared state and each slot back to the beginning. Clearing the slot flags also closes
// the slots, so calculateTrigger ignores the remaining records of an event that was cut off until
// the slot sees a new start. With loggerReset set, an event that completes before the mark is
// cleared is dropped by logQualityEvent.
void ChannelLoggerQualityEvent::resetStates(bool loggerReset)
{
    mDisturbInfoGlobal.clear();
    mSampleReader.releaseHold();
    mRmsReader.releaseHold();
    for (logger::SinglePqEvent& e : mEvents) {
        e.setLoggerReset(loggerReset);
        e.resetStates();
        flagsOf(e) = SlotFlags {};
    }
}

void ChannelLoggerQualityEvent::deleteActualLogger(bool all)
{
    resetStates(true);
    (void)mPqEventLogger->deleteActualLogger(all);
}

void ChannelLoggerQualityEvent::calculateReset(const XtqInput<EtqFake, Quality>& /*input*/)
{
    std::lock_guard<std::mutex> lock(mStepMutex);
    if (!isStopThread()) {
        deleteActualLogger(true);
    }
}

// Defines one slot function per trigger input. The inputs are numbered from 1 and the slots from
// 0, so input 1 works on mEvents[0].
#define OX_QE_DEFINE(k)                                                                                          \
    void ChannelLoggerQualityEvent::calculateTrigger##k(const XtqInput<unsigned int, Quality>& input)           \
    {                                                                                                            \
        calculateTrigger(input, mEvents[(k)-1]);                                                                 \
    }
OX_QE_TRIGGER_INPUTS(OX_QE_DEFINE)
#undef OX_QE_DEFINE

// ---- the event state machine ----

ChannelLoggerQualityEvent::SlotFlags& ChannelLoggerQualityEvent::flagsOf(const logger::SinglePqEvent& event)
{
    // The index is limited to the last slot, so that an event with an index out of range cannot
    // reach beyond the array.
    return mSlotFlags[std::min<unsigned>(event.mEventIndex, NumSlots - 1)];
}

unsigned ChannelLoggerQualityEvent::getRunningEventCount() const
{
    unsigned n = 0;
    for (const logger::SinglePqEvent& e : mEvents) {
        if (TriggerStates::isActive(e.getTriggerState())) {
            ++n;
        }
    }
    return n;
}

void ChannelLoggerQualityEvent::setStartTimeRms(logger::SinglePqEvent& event, timespec t)
{
    mRmsReader.setStartTimes(event.mRmsInfos.mTimeRanges, t);
}

void ChannelLoggerQualityEvent::setStartTimeSamples(logger::SinglePqEvent& event, timespec t)
{
    mSampleReader.setStartTimes(event.mSampleInfos.mTimeRanges, t);
}

// The end comes from the shared reader's current time, not from the event. Call it right after
// this event's read, or after setting the reader's time, since otherwise it would store the time
// another slot left there.
void ChannelLoggerQualityEvent::setEndTimeRms(logger::SinglePqEvent& event)
{
    mRmsReader.setEndTimes(event.mRmsInfos.mTimeRanges);
    flagsOf(event).rmsEndSet = true;
}

void ChannelLoggerQualityEvent::setEndTimeSamples(logger::SinglePqEvent& event)
{
    mSampleReader.setEndTimes(event.mSampleInfos.mTimeRanges);
    flagsOf(event).sampleEndSet = true;
}

// Sets the starts directly, without the readers. A start of 0 seconds is reported but still
// stored, and a slot with fewer ranges than the reader has loggers gets only those it has.
void ChannelLoggerQualityEvent::setStartTimes(logger::SinglePqEvent& event, timespec sampleTime, timespec rmsTime)
{
    std::vector<logger::TimeRange>& rms = event.mRmsInfos.mTimeRanges;
    if (rms.size() < mRmsReader.mNumLoggers) {
        TRACK_ERROR("Anzahl Logger bei mRmsInfos = " << rms.size());
    }
    if (sampleTime.tv_sec == 0) {
        TRACK_ERROR("Samples: Start UTC = 0");
    }
    if (rmsTime.tv_sec == 0) {
        TRACK_ERROR("Rms: Start UTC = 0");
    }
    if (!event.mSampleInfos.mTimeRanges.empty()) {
        event.mSampleInfos.mTimeRanges[0].start = sampleTime;
    }
    const std::size_t n = std::min<std::size_t>(rms.size(), mRmsReader.mNumLoggers);
    for (std::size_t i = 0; i < n; ++i) {
        rms[i].start = rmsTime;
    }
}

// Also latches the end: the event's end record is often seen while a recording still runs its
// post-trigger part. mEndPending remembers it, so that a later record, with the event back at
// armed and both recordings through, can complete the event.
bool ChannelLoggerQualityEvent::isLoggersTerminated(logger::SinglePqEvent& event)
{
    if (event.isEndState()) {
        event.mEndPending = true;
    }
    // A recording is terminated unless it is at its start or running: at
    // its end (its last values come with this step), armed, or not in use.
    // The pending end stays set until the event is written.
    return event.mEndPending && !recording(event.mRmsInfos.mInfos.state) &&
           !recording(event.mSampleInfos.mInfos.state);
}

// Reads what the rings hold for this event up to the time of its record. The overwritten counts
// add up over the steps of one event and are zeroed at its start; a count above 0 makes
// getDataItem flag the record incomplete. The reads run even if the caller passes null for a
// result it does not need.
void ChannelLoggerQualityEvent::readAll(logger::SinglePqEvent& event, bool* samplesActive, bool* rmsActive)
{
    const bool a =
        mSampleReader.getSampleBufferValues(event.mSampleInfos.mInfos, event.getTriggerType(), event.mTriggerOutput.time);
    event.mSamplesOverwritten += mSampleReader.getLastStepOverwritten();
    mDigitalReader.getDigitalBufferValues(event.mTriggerOutput, event.mRmsInfos.mInfos);
    const bool b = mRmsReader.getRmsBufferValues(event.mEventVoltages.mChannels, event.mTriggerOutput,
                                                 event.mRmsInfos.mInfos, event.mTriggerOutput.time);
    event.mRmsOverwritten += mRmsReader.getLastStepOverwritten();
    if (samplesActive != nullptr) {
        *samplesActive = a;
    }
    if (rmsActive != nullptr) {
        *rmsActive = b;
    }
}

// Does one step for the record just copied into the slot and returns true when the event is
// complete and can be logged. The event and its two recordings have separate states: the switch
// follows the event, while rs and ss tell when a recording has reached its end and its excerpt's
// end time is to be taken.
bool ChannelLoggerQualityEvent::calcStateMachine(logger::SinglePqEvent& event)
{
    timespec t = event.mTriggerOutput.time;
    const EnumTriggerType type = event.getTriggerType();
    const TriggerState rs = lowState(event.mRmsInfos.mInfos.state);
    const TriggerState ss = lowState(event.mSampleInfos.mInfos.state);
    // Taken before the switch on purpose: it notes the end record even where the branch does not
    // return it.
    const bool term = isLoggersTerminated(event);
    if (isZero(t)) {
        TRACK_ERROR(LoggerDebug::getTriggerTypeString(type)
                    << " :  utcItq == 0, "
                    << "State=" << logger::TriggerRmsOutput::getTriggerStateString(event.getTriggerState()) << " ");
    }
    if (rs == TriggerStates::End) {
        event.mRmsInfos.mInfos.endTime = t;
    }
    if (ss == TriggerStates::End) {
        event.mSampleInfos.mInfos.endTime = t;
    }
    SlotFlags& flags = flagsOf(event);
    const TriggerState state = event.getTriggerState();
    switch (lowState(state)) {
    // The event is over or was never there, but its recordings may still be going on, so reading
    // continues until both are armed. True is returned only with a pending end; an armed record by
    // itself completes nothing.
    case TriggerStates::Armed:
        if (!(rs == TriggerStates::Armed && ss == TriggerStates::Armed)) {
            readAll(event, nullptr, nullptr);
            if (ss == TriggerStates::End) {
                setEndTimeSamples(event);
            }
        }
        if (rs == TriggerStates::End) {
            setEndTimeRms(event);
        }
        return term;
    case TriggerStates::Start: {
        flags.sampleStartSet = false;
        flags.sampleEndSet = false;
        event.mSamplesOverwritten = 0;
        event.mRmsOverwritten = 0;
        // The change began before the record that reports it, so its own start is used here and
        // the pre-trigger times below are counted back from it.
        if (type == TriggerType::RapidVoltageChange) {
            t = event.mTriggerOutput.rvcStartUtc;
        }
        const timespec tr = DisturbStateMachine::calculatePretriggerTime(t, event.mRmsInfos.mPretriggerCount, RmsPeriod);
        const timespec tp =
            DisturbStateMachine::calculatePretriggerTime(t, event.mSampleInfos.mPretriggerCount, mSettings.periodSamples);
        // A recording whose state word is 0 begins at the event's time and not at a pre-trigger
        // time. This runs twice because the steps in between write the pre-trigger start into both
        // excerpts; the second run puts t back for such a recording.
        auto applyZeroStates = [&]() {
            if (event.mSampleInfos.mInfos.state == 0) {
                mSampleReader.setCurrentUtc(t);
                setStartTimeSamples(event, t);
            }
            if (event.mRmsInfos.mInfos.state == 0) {
                mRmsReader.setCurrentUtc(t);
                setStartTimeRms(event, t);
            }
        };
        applyZeroStates();
        setStartTimeRms(event, tr);
        setStartTimeSamples(event, tp);
        event.mStartTime = t;
        event.mEndTime = t;
        setEndTimeSamples(event);
        setEndTimeRms(event);
        // With this bit the positions come from the record itself. They are stored as the write
        // indexes, the starts are set directly, and nothing is read in this step.
        if ((state & TriggerStates::Modifier) != 0) {
            setStartTimes(event, tp, tr);
            event.mRmsInfos.mInfos.writeIndex = static_cast<int>(event.mTriggerOutput.rmsIndex);
            event.mSampleInfos.mInfos.writeIndex = static_cast<int>(event.mTriggerOutput.sampleIndex);
            return false;
        }
        mRmsReader.getPretriggers(event.mRmsInfos.mInfos, event.mRmsInfos.mTimeRanges);
        mSampleReader.getPretriggers(event.mSampleInfos.mInfos, event.mSampleInfos.mTimeRanges);
        // An excerpt of which nothing can be read ends where it begins, not
        // at the time another event's read left in the shared reader.
        event.mSampleInfos.mInfos.startTime = timespec {};
        if (!event.mSampleInfos.mTimeRanges.empty()) {
            mSampleReader.setCurrentUtc(event.mSampleInfos.mTimeRanges[0].start);
        }
        readAll(event, nullptr, nullptr);
        if (event.mSamplesOverwritten > 0 && !event.mSampleInfos.mTimeRanges.empty()) {
            // The ring's pre-trigger entry is of a later lap: the excerpt
            // begins with its first sample that was still there, if any.
            const DisturbanceInfos& si = event.mSampleInfos.mInfos;
            event.mSampleInfos.mTimeRanges[0].start = isZero(si.startTime) ? tp : si.startTime;
            // With nothing left to read, the reader is put back to tp, so that the end taken below
            // equals the start and the excerpt is empty rather than of a wrong length.
            if (isZero(si.startTime)) {
                mSampleReader.setCurrentUtc(tp);
            }
        }
        // The ends set above were the readers' times before this event's
        // first read (another event's, or this slot's previous one): a
        // recording that is cut off before its end state would keep them.
        setEndTimeSamples(event);
        setEndTimeRms(event);
        applyZeroStates();
        return false;
    }
    case TriggerStates::Running:
        // The end moves along with each record, so the event has a usable end at any step, even
        // before its end record.
        event.setEndTime(t);
        readAll(event, nullptr, nullptr);
        if (ss == TriggerStates::End) {
            setEndTimeSamples(event);
        }
        if (rs == TriggerStates::End) {
            setEndTimeRms(event);
        }
        return false;
    case TriggerStates::End: {
        // The end values are taken first, then the last data are read. When both recordings are
        // through in this same step, term is already true, and the reads and end times below are
        // done before the caller logs the event.
        takeEventEnd(event, t);
        readAll(event, nullptr, nullptr);
        if (ss == TriggerStates::End) {
            setEndTimeSamples(event);
        }
        if (rs == TriggerStates::End) {
            setEndTimeRms(event);
        }
        return term;
    }
    default:
        return false;
    }
}

// Fixes what is only known at the end: classification, source, extreme values and end time.
// fillPqEventRecord relies on these, so it must run before a record is built. A rapid voltage
// change ends at its start plus its duration, for example 100.9 s plus 0.3 s gives 101.2 s; it
// needs no extreme values, since its record takes dUmax and dUss from the trigger output.
void ChannelLoggerQualityEvent::takeEventEnd(logger::SinglePqEvent& event, timespec t)
{
    const EnumTriggerType type = event.getTriggerType();
    event.mClassifiedType = event.mTriggerOutput.rseTriggerType;
    event.mEventSource = event.mTriggerOutput.triggerSource;
    timespec end = t;
    if (type == TriggerType::RapidVoltageChange) {
        end = logger::addTime(event.mTriggerOutput.rvcStartUtc, event.mTriggerOutput.rvcDuration);
    } else {
        event.mEventVoltages.calcMinMax(type, event.mTriggerOutput.phase1, event.mTriggerOutput.phase2,
                                        event.mTriggerOutput.phase3);
    }
    event.setEndTime(end);
}

void ChannelLoggerQualityEvent::emitOutput(const logger::SinglePqEvent& event) { emit signalEvent(event.getOutputItq()); }

// Handles one trigger record for one slot. The order matters: an event still waiting in the slot
// is logged or discarded first, then the new values are copied in, the state machine runs, a
// completed event is logged, and last the ring holds and held-back records are brought up to date
// with the new state.
void ChannelLoggerQualityEvent::calculateTrigger(const XtqInput<unsigned int, Quality>& input,
                                                 logger::SinglePqEvent& event)
{
    std::lock_guard<std::mutex> lock(mStepMutex);
    if (isStopThread()) {
        return;
    }
    getNewConfiguration();
    const ItqPointer& record = input.mXtq;
    const unsigned slot = std::min<unsigned>(event.mEventIndex, NumSlots - 1);
    if (!record || record->getNumberOfValues() < TriggerRecordValues) {
        // The layout needs all 34 values; a shorter record would be read
        // as far as it goes and leave the rest of the previous one.
        if (!mShortRecordReported[slot]) {
            mShortRecordReported[slot] = true;
            TRACK_ERROR("trigger" << slot + 1 << ": Triggerdatensatz mit "
                                  << (record ? record->getNumberOfValues() : 0u) << " statt "
                                  << TriggerRecordValues << " Werten wird verworfen");
        }
        return;
    }
    const TriggerState fullState = record->getValue(4);
    const TriggerState s = lowState(fullState);
    SlotFlags& flags = flagsOf(event);
    // Noted before the test below, so that records which are then ignored still show the cache
    // that this trigger is alive.
    mEventCache.noteRecord(slot);
    if (s != TriggerStates::Start && !flags.open) {
        // A record of an event the slot has not seen start since its last
        // completion or the recorder's reset: the repeated end of an event
        // written already, or the rest of one the reset cut off. It
        // completes nothing.
        ++mIgnoredRecords;
        checkHeldRecords();
        return;
    }
    unsigned n = getRunningEventCount();
    const bool active = TriggerStates::isActive(s);
    if (active) {
        ++n;
        if ((record->getQualityFlags() & QualityFlags::ClockChanged) != 0) {
            const timespec rt = record->getTimestamp();
            TRACK_INFO("Time Changed during Event, UTC: " << rt.tv_sec << " , " << rt.tv_nsec);
        }
    }
    bool several = n > 1;

    // A start while the slot's previous event still waits for its
    // recordings: that event is logged first.
    if (fullState == TriggerStates::Start && event.mEndPending) {
        event.mEndPending = false;
        // A waiting snapshot takes the time of the new start as its end; the other kinds keep the
        // end they already have.
        if (event.getTriggerType() == TriggerType::SnapShot) {
            event.mEndTime = record->getTimestamp();
            several = true;
        }
        // Closes the excerpts with what is there now. This and the logging must precede
        // copyInputValues, which replaces the slot's trigger output with that of the new event.
        mRmsReader.setPostTriggerTime(event.mStartTime, event.mEndTime, event.mRmsInfos.mTimeRanges);
        mSampleReader.setPostTriggerTime(event.mStartTime, event.mEndTime, event.mTriggerOutput.maxSampleItems,
                                         event.mSampleInfos.mTimeRanges);
        event.trackEventValues(QStringLiteral("vorheriges Event geloggt"));
        logQualityEvent(event);
    } else if (fullState == TriggerStates::Start && flags.open && TriggerStates::isActive(event.getTriggerState()) &&
               !event.isEndState() && event.getTriggerType() != TriggerType::RapidVoltageChange) {
        // The slot's event never ended (its trigger was reset without a
        // closing record): it is not written with a start of another. (A
        // start during a rapid voltage change is a phase that joins it: the
        // change goes on from its first phase's start.)
        ++mDiscardedEvents;
        TRACK_WARN("trigger" << slot + 1 << ": " << typeText(event.getTriggerType()) << " from "
                             << event.mStartTime.tv_sec << "." << event.mStartTime.tv_nsec
                             << " s had no end and is discarded (" << mDiscardedEvents << " so far)");
        event.resetStates();
        flags = SlotFlags {};
    }
    // Only now, after the previous event has been logged with its own flags, does the quality
    // start afresh; earlier, that event's record would lose them.
    if (fullState == TriggerStates::Start) {
        flags.open = true;
        flags.quality = QualityFlags::Ok;
    }
    if ((s == TriggerStates::Start || s == TriggerStates::End) && getLogger()->isDebugEnabled()) {
        bool exists = false;
        for (int i = 0; i < mEventCache.getCacheSize(); ++i) {
            logger::ContainerDataPqEvent* c = mEventCache.getPqEvent(static_cast<unsigned>(i));
            if (c != nullptr && c->event.triggerType == event.getTriggerType()) {
                exists = true;
            }
        }
        if (exists) {
            TRACK_ERROR("Triggertype in Ereiginis-Cache[0]: Cache: " << mEventCache.getCacheSize()
                                                                   << ", Type=" << typeText(event.getTriggerType()));
        }
    }

    event.copyInputValues(record);
    // Flags are collected over the event: one that was set in a single record stays until the
    // stored record is built, even if later records come without it. Bits outside
    // EventQualityFlags are left out.
    flags.quality |= record->getQualityFlags() & EventQualityFlags;
    // The readers serve all slots, so the counts of this slot are loaded at its start, before
    // calcStateMachine fetches the pre-trigger data.
    if (event.isStartState()) {
        mRmsReader.mPretriggerCount = event.mRmsInfos.mPretriggerCount;
        mDigitalReader.mPretriggerCount = event.mRmsInfos.mPretriggerCount;
        mSampleReader.mPretriggerCount = event.mSampleInfos.mPretriggerCount;
    }
    if (several) {
        event.checkPretrigger();
    }
    const bool done = calcStateMachine(event);
    // Must come before the logging: an event still counted as running could hold back its own
    // record or those of others in the cache.
    event.updateDatas(done);
    if (done) {
        event.trackEventValues(QStringLiteral("logged:"));
        logQualityEvent(event);
        // Closing the slot makes calculateTrigger ignore a repeated end record, so the event is
        // not written twice.
        flags.open = false;
    } else if (!event.isLogging() && !event.mEndPending) {
        // Back to armed without an end: its trigger discarded the event.
        flags.open = false;
    }
    if (done || event.isStartOrEndState()) {
        emitOutput(event);
    }
    updateRingHolds(static_cast<int>(event.mTriggerOutput.sampleIndex));
    // Records held back for other events may be free now: whenever a slot
    // returns to armed, and while any are held (a slot whose trigger went
    // silent blocks them only for a bounded time).
    checkHeldRecords();
    event.setLoggerReset(false);
}

// Called from both the stop and the destructor; the flag makes the second call do nothing, so the
// registration is taken back only once.
void ChannelLoggerQualityEvent::stopTakingRecordingStarts()
{
    if (mTakesRecordingStarts) {
        mTakesRecordingStarts = false;
        RecordingStartHolds::instance().removeRecorder();
    }
}

// Keeps ring data that is still needed from being passed over while recordings run. Samples and
// RMS are judged separately, each over all slots, so a slot that finishes does not release a hold
// that another slot's recording still needs.
void ChannelLoggerQualityEvent::updateRingHolds(int samplePosition)
{
    bool samples = false;
    bool rms = false;
    for (const logger::SinglePqEvent& e : mEvents) {
        samples = samples || recording(e.mSampleInfos.mInfos.state);
        rms = rms || recording(e.mRmsInfos.mInfos.state);
    }
    if (samples) {
        mSampleReader.holdFrom(samplePosition);
    } else {
        mSampleReader.releaseHold();
    }
    if (rms) {
        mRmsReader.holdFrom(samplePosition);
    } else {
        mRmsReader.releaseHold();
    }
    // A start of this step or before is read: held by the readers now.
    RecordingStartHolds::instance().taken(samplePosition);
}

// Lets the cache write what has become free and keeps the timer going while something is left. The
// timer is started only when idle, because starting a running QTimer begins its interval anew and
// frequent records would then put off its tick again and again.
void ChannelLoggerQualityEvent::checkHeldRecords()
{
    if (mEventCache.getCacheSize() > 0) {
        mEventCache.checkUnloggedEvents();
    }
    // Records still held are checked again when no record comes (a slot
    // fallen silent is let go by time alone).
    if (mEventCache.getCacheSize() > 0 && !mHeldRecordsTimer->isActive()) {
        mHeldRecordsTimer->start();
    }
}

// Runs as a step of its own under the lock. Once the cache is empty the timer stops, and the next
// held-back record starts it again through checkHeldRecords.
void ChannelLoggerQualityEvent::checkHeldRecordsOnTimer()
{
    std::lock_guard<std::mutex> lock(mStepMutex);
    if (isStopThread()) {
        return;
    }
    checkHeldRecords();
    if (mEventCache.getCacheSize() == 0) {
        mHeldRecordsTimer->stop();
    }
}

// ---- event data and logging ----

DataPqEvent ChannelLoggerQualityEvent::getDataItem(const logger::SinglePqEvent& event) const
{
    DataPqEvent d = logger::buildPqEventRecord(event, mNumCurrentModules);
    d.fixedOne = 1;
    Quality quality = mSlotFlags[std::min<unsigned>(event.mEventIndex, NumSlots - 1)].quality;
    if (event.mRmsOverwritten > 0 || event.mSamplesOverwritten > 0) {
        quality |= QualityFlags::ModuleInterval_Incomplete;
    }
    d.setQuality(quality);
    const unsigned loggers = event.mRmsInfos.mNumLoggers;
    const std::vector<logger::TimeRange>& ranges = event.mRmsInfos.mTimeRanges;
    if (ranges.size() < loggers) {
        TRACK_ERROR("mNumLoggers" << loggers);
    }
    // Ranges of voltage channels that are not in use stay 0.
    for (unsigned u = loggers; u < static_cast<unsigned>(DataPqEvent::NumRmsTimeRanges); ++u) {
        d.rmsTimeRanges[u] = DataPqEventTimeRange {};
    }
    return d;
}

// Reports implausible excerpt times in the log only; the event is written either way. The record
// has seven ranges, so loggers from 7 on are checked against the first three in turn: logger 7
// uses range 1, 8 uses range 2, 9 uses range 0.
void ChannelLoggerQualityEvent::checkQualityEvent(const logger::SinglePqEvent& event, DataPqEvent d)
{
    const unsigned n = event.mRmsInfos.mNumLoggers;
    auto rangeOf = [&](unsigned u) -> const DataPqEventTimeRange& {
        return d.rmsTimeRanges[u < 7 ? u : u % 3];
    };
    // This first pass ends at the first suspect range, and an event without one returns before any
    // text is built.
    bool suspect = isZero32(d.sampleTimeRange.start) || d.sampleTimeRange.end.tv_sec < d.sampleTimeRange.start.tv_sec;
    for (unsigned u = 0; u < n && !suspect; ++u) {
        const DataPqEventTimeRange& r = rangeOf(u);
        suspect = isZero32(r.start) || isZero32(r.end) || r.end.tv_sec < r.start.tv_sec;
    }
    if (!suspect) {
        return;
    }
    const QString t = typeText(event.getTriggerType());
    if (isZero32(d.sampleTimeRange.start)) {
        TRACK_ERROR(t << ": Sample utcStart = 0");
    }
    if (isZero32(d.sampleTimeRange.end)) {
        TRACK_ERROR(t << ": Sample utcEnd = 0");
    }
    if (d.sampleTimeRange.end.tv_sec < d.sampleTimeRange.start.tv_sec) {
        TRACK_ERROR(t << ": Sample utcEnd < utcEnd,   "
                      << "utc= " << d.utcStart.tv_sec << ", End Time set: "
                      << (flagsOf(event).sampleEndSet ? "true" : "false"));
    }
    for (unsigned u = 0; u < n; ++u) {
        const DataPqEventTimeRange& r = rangeOf(u);
        if (isZero32(r.start)) {
            TRACK_ERROR(t << ": Rms1/2 utcStart = 0");
        }
        if (isZero32(r.end)) {
            TRACK_ERROR(t << ": Rms1/2 utcEnd = 0");
        }
        if (endBeforeStart(r)) {
            TRACK_ERROR("PQ-Event " << t << " [" << u << "]"
                                    << ", utc= (" << d.utcStart.tv_sec << "," << d.utcStart.tv_nsec << ")"
                                    << ", dur=" << d.duration.tv_sec << ": "
                                    << "End(" << r.end.tv_sec << "," << r.end.tv_nsec << ")"
                                    << " < "
                                    << "Start(" << r.start.tv_sec << "," << r.start.tv_nsec << ")"
                                    << ", evntCache " << getRunningEventCount());
        }
    }
}

// Last step of an event: builds its record, reports lost data and passes it to the cache. An event
// marked by a reset goes no further and is only noted. Overwritten samples or half periods do not
// stop the record; it is written with the incomplete flag from getDataItem.
void ChannelLoggerQualityEvent::logQualityEvent(logger::SinglePqEvent& event)
{
    const DataPqEvent d = getDataItem(event);
    // Written or dropped, the event is no longer pending.
    event.mEndPending = false;
    if (event.isLoggerReset()) {
        TRACK_INFO("Event waehrend Reset");
        return;
    }
    checkQualityEvent(event, d);
    if (event.mSamplesOverwritten > 0) {
        ++mIncompleteExcerpts;
        TRACK_ERROR("PQ-Event " << typeText(event.getTriggerType()) << " utc=(" << d.utcStart.tv_sec << ","
                                << d.utcStart.tv_nsec << "): " << event.mSamplesOverwritten
                                << " samples of its excerpt were overwritten before they were read");
    }
    if (event.mRmsOverwritten > 0) {
        ++mIncompleteRmsRecords;
        TRACK_ERROR("PQ-Event " << typeText(event.getTriggerType()) << " utc=(" << d.utcStart.tv_sec << ","
                                << d.utcStart.tv_nsec << "): " << event.mRmsOverwritten
                                << " half periods of its RMS record were overwritten before they were read");
    }
    event.mEndPending = false;
    (void)logDataItem(d);
}

// Hands a finished record to the cache if the logger is started or can be started now. The result
// tells whether the record was free to be written at once; false also stands for one held back,
// not only for one dropped because the logger is not started.
bool ChannelLoggerQualityEvent::logDataItem(const DataPqEvent& d)
{
    const QString name = QString::fromUtf8(getName());
    if (!mPqEventLogger->startLateLogger()) {
        // Only the first drop of a run is logged. The count is reported and cleared when the
        // logger takes a record again.
        if (mNotLoggedCount == 0) {
            TRACK_INFO(name << " ist nicht gestartet, Ereignis wird nicht geloggt");
        }
        ++mNotLoggedCount;
        return false;
    }
    if (mNotLoggedCount > 0) {
        TRACK_INFO(name << " wurde gerade gestartet, Ereignis wurde " << mNotLoggedCount << " mal nicht geloggt");
        mNotLoggedCount = 0;
    }
    if (getLogger()->isDebugEnabled() && (sameTime(d.utcStart, d.rmsTimeRanges[0].start) ||
                                        sameTime(d.utcStart, d.rmsTimeRanges[0].end))) {
        TRACK_ERROR(typeText(d.triggerType) << " t=" << LoggerDebug::getUtcStr(timespec(d.utcStart))
                                            << " trs=" << LoggerDebug::getUtcStr(timespec(d.rmsTimeRanges[0].start))
                                            << " tre=" << LoggerDebug::getUtcStr(timespec(d.rmsTimeRanges[0].end)));
    }
    // Asked before logEvent, which may change the cache, so that the lines below show what the
    // record met. It serves the log and the return value only; logEvent gets the record whatever
    // the answer.
    const bool ok = mEventCache.canLogEvent(d);
    const int size = mEventCache.getCacheSize();
    if (!ok) {
        EnumTriggerType blocking = 0;
        const bool blocked = mEventCache.hasBlockingevents(d, blocking);
        TRACK_INFO("Eventcache[size=" << size << "] " << typeText(d.triggerType) << " utc=" << d.utcStart.tv_sec
                                      << ": cannot Log Data item");
        if (blocked) {
            TRACK_INFO("Blocking Event:" << typeText(blocking));
        }
        for (int i = 0; i < size; ++i) {
            logger::ContainerDataPqEvent* c = mEventCache.getPqEvent(static_cast<unsigned>(i));
            if (c != nullptr) {
                TRACK_INFO("Eventcache[" << i << "] " << typeText(c->event.triggerType)
                                         << " utc=" << c->event.utcStart.tv_sec);
            }
        }
    }
    mEventCache.logEvent(d);
    return ok;
}

// Passes RMS values on to the recorder of that index. An index beyond the list is an error; a
// recorder that is null was already reported by initializeNumRmsLoggers, so its values are dropped
// without another line.
void ChannelLoggerQualityEvent::logRmsValues(RmsXtqPointer values, unsigned loggerIndex, unsigned firstIndex)
{
    if (loggerIndex >= mRmsLoggers.size()) {
        TRACK_ERROR("logRmsValues, Index: " << loggerIndex << ", Loggers: " << mRmsLoggers.size());
        return;
    }
    logger::DisturbBase* recorder = mRmsLoggers[loggerIndex];
    if (recorder == nullptr) {
        return;
    }
    recorder->setChannelIndex(loggerIndex);
    recorder->logRmsData(std::move(values), firstIndex);
}

void ChannelLoggerQualityEvent::logSampleValues(SampleXtqPointer values)
{
    if (mSampleLoggers == nullptr) {
        // Reported at initialize: no recorder takes the excerpts.
        return;
    }
    if (!mSampleLoggers->isLoggerStarted()) {
        // An excerpt comes in every step of a recording: one line when the
        // first is dropped, one with the count when the recorder takes one
        // again, not a line for each.
        if (mSamplesNotLoggedCount == 0) {
            TRACK_INFO("mSampleLoggers is not started");
        }
        ++mSamplesNotLoggedCount;
        return;
    }
    if (mSamplesNotLoggedCount > 0) {
        TRACK_INFO("mSampleLoggers is started again; " << mSamplesNotLoggedCount
                                                        << " sample excerpts were not logged");
        mSamplesNotLoggedCount = 0;
    }
    // An empty excerpt is not sent on. The pointer is moved into the signal, so values must not be
    // used after it.
    if (values && values->getNumberOfValues() > 0) {
        emit signalSamplelogger(std::move(values));
    }
}

// Returns 0 on each path and hands the values to no recorder; a started digital recorder only has
// its hook called.
int ChannelLoggerQualityEvent::logDigitalValues(DigitalXtqPointer values, unsigned firstIndex)
{
    if (mDigitalLoggers == nullptr || !values || values->getNumberOfValues() == 0) {
        return 0;
    }
    if (mDigitalLoggers->isLoggerStarted()) {
        // The digital-data slot: no recorder of the system takes them.
        (void)firstIndex;
        mDigitalLoggers->reservedHook();
    }
    return 0;
}

// Gives a zero time both for an index out of range, which is logged, and for a recorder that does
// not exist, which is not. Callers must therefore read zero as no time known.
timespec ChannelLoggerQualityEvent::getLastLoggedRmsUtc(unsigned loggerIndex)
{
    if (loggerIndex >= mRmsLoggers.size()) {
        TRACK_ERROR("getLastLoggedRmsUtc, Index: " << loggerIndex << ", Loggers: " << mRmsLoggers.size());
        return timespec {};
    }
    logger::DisturbBase* recorder = mRmsLoggers[loggerIndex];
    return recorder != nullptr ? recorder->getLastLoggedUtc() : timespec {};
}

timespec ChannelLoggerQualityEvent::getLastLoggedDigitalUtc()
{
    return mDigitalLoggers != nullptr ? mDigitalLoggers->getLastLoggedUtc() : timespec {};
}

timespec ChannelLoggerQualityEvent::getLastLoggedSampleUtc()
{
    return mSampleLoggers != nullptr ? mSampleLoggers->getLastLoggedUtc() : timespec {};
}

// Without a sample recorder the timeout is 0, just as the two methods above give a zero time
// without their recorder.
int ChannelLoggerQualityEvent::getSampleTimeout()
{
    return mSampleLoggers != nullptr ? mSampleLoggers->getDisturbCacheTimeout() : 0;
}
