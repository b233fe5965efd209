/*
 * Turns trigger reports into one record per signal event. Each full report updates the trigger
 * state, the recording state and the ring position; the state machine then reads the announced
 * ring records, passes them to the voltage recorder and decides whether the event is over. The
 * current record is rebuilt after that step, so that it covers the records just read, and only
 * then logged through the cache. Initialization must come first, since it creates the ring read
 * pointer and looks up the voltage recorder.
 */
#include "ChannelLoggerSignalEvent.h"

#include "ChannelLoggerSignalVoltages.h"

#include <QMutexLocker>

namespace {

using namespace TriggerStates;

// Compares only the bits under Mask, so other bits set in the state do not matter. Armed does not
// count as recording.
bool isRecording(TriggerState s)
{
    const TriggerState l = s & Mask;
    return l == Start || l == Running || l == End;
}

} // namespace

ChannelLoggerSignalEvent::ChannelLoggerSignalEvent(QObject* parent)
    : ChannelLoggerSignalEvent("channel.LoggerSignalEvent", parent)
{
}

ChannelLoggerSignalEvent::ChannelLoggerSignalEvent(const char* name, QObject* parent)
    : ChannelBaseLoggerSignalEvent(name, parent), LoggerTemplate<DataSignalEvent>(LoggerTypeEvent, LoggerDataSignalEvent)
{
    mLoggerSetting = 30;
    mReader.setEventLogger(this);
    for (logger::PhaseData& d : mPhaseData) {
        d = logger::PhaseData {};
    }
    clearDataItem(mCurrent);
}

ChannelLoggerSignalEvent::~ChannelLoggerSignalEvent()
{
    // The library's calls into the logger read members of this class.
    unregisterLogger();
}

QString ChannelLoggerSignalEvent::getLoggerName() { return QString::fromUtf8(getName()); }

QString ChannelLoggerSignalEvent::getConfiguratedMeasuredTypeId() { return QString::fromUtf8(getName()); }

// ---- structure and configuration ----

bool ChannelLoggerSignalEvent::initialize()
{
    // A repeated call answers true without setting up the read pointers or the recorder again.
    if (mInitializeDone || isInitialized()) {
        return true;
    }
    mInitializeDone = true;
    const bool baseOk = ChannelBaseLoggerSignalEvent::initialize();
    // Must come before setMobile and createDisturbBase, which use the mobile flag and the recorder
    // name taken here.
    getNewConfiguration();
    setMobile(mMobile);
    // Cached records are written first; up to 100 of them are kept.
    mCache.setSize(CacheRecords);
    mCache.mCacheTimer.setTimeout(TimerTimeout);
    const bool pointersOk = createReadPointers();
    if (baseOk && pointersOk) {
        mRecorder = createDisturbBase(getCoreSystem(), 0, mSignalLoggers, true);
        // Stays null when the named channel is of another type, even though mRecorder is then set.
        // The rest of the class therefore tests mVoltages before it uses the recorder.
        mVoltages = dynamic_cast<ChannelLoggerSignalVoltages*>(mRecorder);
    }
    if (mVoltages == nullptr) {
        // Events are still logged, without their voltage records: a false
        // answer would end the program's start.
        TRACK_FATAL("Could not initialize ChannelLoggerSignalEvent");
    }
    return true;
}

void ChannelLoggerSignalEvent::getNewConfiguration()
{
    if (!mReceivingConfig.newConfigurationAvailable()) {
        return;
    }
    mReceivingConfig.configure();
    // The parameters are copied under the lock, so later code works on the members without holding
    // it.
    QMutexLocker lock(&mReceivingConfig.mMutex);
    mMobile = mReceivingConfig.mParams.EnabledStartStop;
    mSignalLoggers = mReceivingConfig.mParams.signalLoggers[0][0];
}

bool ChannelLoggerSignalEvent::createReadPointers() { return mReader.createReadPointers(); }

void ChannelLoggerSignalEvent::stop()
{
    if (isStopThread()) {
        return;
    }
    // Set before the flush, so a second call returns at once. The timer is closed only after the
    // cached records have been flushed.
    setStopThread(true);
    (void)mCache.flush(false);
    mCache.mCacheTimer.closeTimer();
}

void ChannelLoggerSignalEvent::calculateReset(const XtqInput<EtqFake, Quality>& /*input*/)
{
    // The cache lock: the cache timer may be writing the cache just now.
    mCache.clearCache();
    (void)deleteActualLogger(true);
}

void ChannelLoggerSignalEvent::resetStates()
{
    mInfos = DisturbanceInfos {};
    mEvent.resetStates();
    clearDataItem(mCurrent);
}

// ---- one report ----

void ChannelLoggerSignalEvent::calculateTrigger(const XtqInput<unsigned int, Quality>& input, XtqContainer& outEvent)
{
    getNewConfiguration();
    const ItqPointer& report = input.mXtq;
    // A missing or short report leaves the states, the write index and the current record as the
    // last full report left them.
    if (!report || report->getNumberOfValues() < ReportValues) {
        if (!mShortReportRun) {
            mShortReportRun = true;
            TRACK_ERROR(getFullName().constData() << ": trigger report of " << (report ? report->getNumberOfValues() : 0u)
                                                   << " values instead of " << ReportValues
                                                   << " dropped (reported once per run of such reports)");
        }
        return;
    }
    mShortReportRun = false;

    // Kept before mInfos.state is overwritten: the check for a start during a running recording
    // needs the state of the report before.
    const TriggerState previousRecording = mInfos.state;
    logger::TriggerSignalOutput& out = mEvent.mTriggerOutput;
    out.getItqValues(report);
    mEvent.setTriggerType(out.triggerType);
    mEvent.setTriggerState(out.triggerState);

    // The old index must be saved before the new one is stored. With 120 from the last report and
    // 130 in this one, previousWriteIndex is 120 and writeIndex 130.
    mInfos.previousWriteIndex = mInfos.writeIndex;
    mInfos.state = out.recordingState;
    mInfos.writeIndex = static_cast<int>(out.signalIndex);
    mInfos.valueCount = out.numSignalValues;

    std::vector<logger::TimeRange>& ranges = mEvent.mSignalInfos.mTimeRanges;
    if ((out.triggerState & Mask) == Start && (previousRecording & Mask) == Running) {
        // The previous event's recording has not ended: it ends with the
        // records before this start.
        (void)readRingBufferData();
        // mCurrent still holds the record built at the last report, with the old event's start and
        // duration. Only its end of recording moves, to the last record just read.
        mCurrent.recordedEnd = ranges[0].end;
        logQualityEvent();
        // The start reads the same records again for the new event: the
        // recorder has them (moving its last-logged time back to the first
        // of them would have it write the rest twice).
        mRecordsHandedOver = true;
    }

    // Set before the state machine runs, because its start branch fetches the pre-trigger records.
    mReader.mPretriggerCount = out.numSignalValues;
    mEvent.mSignalInfos.mPretriggerCount = out.numSignalValues;
    const timespec reportTime = report->getTimestamp();
    const bool log = calcStateMachine(reportTime);
    mRecordsHandedOver = false;
    // Rebuilt at every full report, not only at the end, so that a later start that cuts this
    // event off finds a record ready to be logged.
    mCurrent = getDataItem();
    if (log) {
        auto event = std::make_shared<Itq>(1u, reportTime, report->getQuality());
        event->setValue(EventValue, 0);
        outEvent.setItq(event);
        // The output is sent whether or not the logger takes the record, since logQualityEvent may
        // still skip it.
        outEvent.mSend = true;
        logQualityEvent();
    }
}

// Weighs the trigger's state against the recording's state and answers true when the event is to
// be logged. Example: the trigger reports End while the recording is Running, so the answer is
// false; a later report with the trigger Armed and the recording at End answers true. If the
// recording is already at End when the trigger ends, the event is logged at that report.
bool ChannelLoggerSignalEvent::calcStateMachine(timespec reportTime)
{
    const TriggerState recording = mInfos.state & Mask;
    switch (mEvent.getTriggerState() & Mask) {
    case Start:
        mInfos.endTime = reportTime;
        mEvent.setEndTime(reportTime);
        mReader.getPretriggers(mInfos, mEvent.mSignalInfos.mTimeRanges);
        mEvent.setStartTime(reportTime);
        mFirstRecordPending = true;
        (void)readRingBufferData();
        return false;
    case Running:
        mInfos.endTime = reportTime;
        mEvent.setEndTime(reportTime);
        (void)readRingBufferData();
        return false;
    case End:
        mInfos.endTime = reportTime;
        mEvent.setEndTime(reportTime);
        (void)readRingBufferData();
        return recording != Start && recording != Running;
    case Armed:
        // The trigger is over but its recording may still deliver records; once both are Armed
        // nothing is read.
        if (recording != Armed) {
            (void)readRingBufferData();
        }
        return recording == End;
    default:
        return false;
    }
}

// Reads the report's records one by one. Statistics and recorded range advance even when no record
// goes to the voltage recorder. With a count of 0 the range stays as it is and mFirstRecordPending
// stays set for the next report.
bool ChannelLoggerSignalEvent::readRingBufferData()
{
    const bool active = isRecording(mInfos.state);
    RB_ReadPointer<logger::SignalReader::SignalRecord>* pointer = mReader.mSignalPointer;
    setStartPosition(mInfos, pointer);
    if (pointer == nullptr) {
        return active;
    }
    std::vector<logger::TimeRange>& ranges = mEvent.mSignalInfos.mTimeRanges;
    // Never more than the ring holds: more would read records twice.
    const int count = DisturbStateMachine::clampToRing(mInfos.valueCount, logger::SignalReader::RingSize,
                                                       "ChannelLoggerSignalEvent");
    // Decided once per report, so either all of its records are handed over or none.
    const bool toRecorder =
        mVoltages != nullptr && active && count > 0 && !mRecordsHandedOver && mVoltages->isLoggerStarted();
    if (toRecorder) {
        mVoltages->getNewConfiguration();
    }
    for (int k = 0; k < count; ++k) {
        const logger::SignalReader::SignalRecord record =
            mReader.getSignalBufferValue(mPhaseData, pointer, mFirstRecordPending);
        mFirstRecordPending = false;
        ranges[0].start = mPhaseData[0].startTime;
        // Moves with each record, so after the loop it is the time of the last one read.
        ranges[0].end = record.mTime;
        if (toRecorder) {
            mVoltages->logSignalVoltages(DataSignalVoltages::fromElement(record));
        }
    }
    return active;
}

DataSignalEvent ChannelLoggerSignalEvent::getDataItem() const
{
    DataSignalEvent d;
    clearDataItem(d);
    const logger::TriggerSignalOutput& out = mEvent.mTriggerOutput;
    d.start = mEvent.getStartTime();
    d.duration = mEvent.getDuration();
    d.triggerType = out.triggerType;
    d.source = static_cast<std::int32_t>(out.triggerSource);
    d.reportValue0 = out.systemType;
    d.reference = out.referenceValue;
    // The start comes from the statistics of the first signal, the end from the time range that
    // readRingBufferData extends.
    d.recordedStart = mPhaseData[0].startTime;
    d.recordedEnd = mEvent.mSignalInfos.mTimeRanges[0].end;
    return d;
}

// Resets every field except the reference value, which survives the reset; reportValue0 becomes 10
// until getDataItem puts the report's value there.
void ChannelLoggerSignalEvent::clearDataItem(DataSignalEvent& record)
{
    const float reference = record.reference;
    record = DataSignalEvent {};
    record.reference = reference;
    record.reportValue0 = 10;
}

void ChannelLoggerSignalEvent::logQualityEvent()
{
    const QString name = QString::fromUtf8(getName());
    if (!startLateLogger()) {
        // Only the first skipped event is reported, the others are counted. After three skipped
        // events, the next one that finds the logger started reports 3 and sets the count back to
        // 0.
        if (mNotLoggedCount == 0) {
            TRACK_INFO(name << " ist nicht gestartet, Ereignis wird nicht geloggt");
        }
        ++mNotLoggedCount;
        return;
    }
    if (mNotLoggedCount > 0) {
        TRACK_INFO(name << " wurde gerade gestartet, Ereignis wurde " << mNotLoggedCount << " mal nicht geloggt");
        mNotLoggedCount = 0;
    }
    mMeasType = getNewMeasType();
    // Without a valid measurement type the record is not written, but the flush at the end still
    // runs.
    if (mMeasType.isValid()) {
        // Cached records are flushed before the measured string changes, so that they go out ahead
        // of the change.
        if (mMeasStringChanged) {
            (void)mCache.flush(false);
            (void)changeMeasuredString();
        }
        const timespec start = mCurrent.start;
        if (checkUtcOrder(start)) {
            // The last log time moves only when the cache accepts the record, so a failed write
            // does not advance it.
            if (mCache.writeLoggerItem(&mCurrent)) {
                mLastLogTime = start;
            }
        } else {
            TRACK_WARN(name << ": signal event starting before the last one logged is not logged");
        }
    }
    (void)flushLogger();
}

// Flushes the voltage recorder, if there is one, before the event logger itself. The answer is
// true whatever the two flushes return.
bool ChannelLoggerSignalEvent::flushLogger()
{
    if (mVoltages != nullptr) {
        logger::DisturbBase* recorders[1] = {mRecorder};
        (void)mReader.flushLoggers(recorders);
    }
    (void)flush();
    return true;
}
