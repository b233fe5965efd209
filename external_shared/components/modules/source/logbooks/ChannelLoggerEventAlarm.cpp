/*
 * Turns incoming boolean records into logbook entries. calculateInput() checks the value index,
 * fixes the logbook, adjusts the time, picks up a waiting configuration and hands a DataEvent
 * through logItem() to one of three loggers. getNewConfiguration() copies assignments and texts
 * out of mReceivingConfig under its mutex, and logging works on these copies. It passes changed
 * texts to the loggers only when all three are initialised; initialize() makes up for texts that
 * came earlier. All inputs share mLastTime, so the order in which values are processed decides
 * their entry times.
 */
#include "ChannelLoggerEventAlarm.h"

#include "LogbookEntryTime.h"

#include <QualityFlags.h>
#include <TimeUtils.h>
#include <TrackObject.h>
#include <seclog.h>

#include <QMutexLocker>

namespace {

using Params = CaConfigParamsLoggerEventAlarm;
using Diff = CaConfigDiffLoggerEventAlarm;

// Position i belongs to input i + 1, in this table and in the two below; the order must be kept in
// all three. A surplus entry does not compile, but a missing one would leave a null member pointer
// at the end.
QString Params::* const kEventString[ChannelLoggerEventAlarm::kInputs] = {
    &Params::eventString1,
    &Params::eventString2,
    &Params::eventString3,
    &Params::eventString4,
    &Params::eventString5,
    &Params::eventString6,
    &Params::eventString7,
    &Params::eventString8,
    &Params::eventString9,
    &Params::eventString10,
    &Params::eventString11,
    &Params::eventString12,
    &Params::eventString13,
    &Params::eventString14,
    &Params::eventString15,
    &Params::eventString16,
    &Params::eventString17,
    &Params::eventString18,
    &Params::eventString19,
    &Params::eventString20,
    &Params::eventString21,
    &Params::eventString22,
    &Params::eventString23,
    &Params::eventString24,
    &Params::eventString25,
    &Params::eventString26,
    &Params::eventString27,
    &Params::eventString28,
    &Params::eventString29,
    &Params::eventString30,
    &Params::eventString31,
    &Params::eventString32,
    &Params::eventString33,
    &Params::eventString34,
    &Params::eventString35,
    &Params::eventString36,
    &Params::eventString37,
    &Params::eventString38,
    &Params::eventString39,
    &Params::eventString40,
    &Params::eventString41,
    &Params::eventString42,
    &Params::eventString43,
    &Params::eventString44};

// The logbook assignment of each input: kSet[4] is set5 and is copied to mOutputTypes[4], which
// getOutputType(4) reads for input 5.
qint32 Params::* const kSet[ChannelLoggerEventAlarm::kInputs] = {
    &Params::set1,
    &Params::set2,
    &Params::set3,
    &Params::set4,
    &Params::set5,
    &Params::set6,
    &Params::set7,
    &Params::set8,
    &Params::set9,
    &Params::set10,
    &Params::set11,
    &Params::set12,
    &Params::set13,
    &Params::set14,
    &Params::set15,
    &Params::set16,
    &Params::set17,
    &Params::set18,
    &Params::set19,
    &Params::set20,
    &Params::set21,
    &Params::set22,
    &Params::set23,
    &Params::set24,
    &Params::set25,
    &Params::set26,
    &Params::set27,
    &Params::set28,
    &Params::set29,
    &Params::set30,
    &Params::set31,
    &Params::set32,
    &Params::set33,
    &Params::set34,
    &Params::set35,
    &Params::set36,
    &Params::set37,
    &Params::set38,
    &Params::set39,
    &Params::set40,
    &Params::set41,
    &Params::set42,
    &Params::set43,
    &Params::set44};

// The change flags that match kEventString; getNewConfiguration() merges them into the single flag
// mEventStringsChanged.
bool Diff::* const kEventStringChanged[ChannelLoggerEventAlarm::kInputs] = {
    &Diff::eventString1,
    &Diff::eventString2,
    &Diff::eventString3,
    &Diff::eventString4,
    &Diff::eventString5,
    &Diff::eventString6,
    &Diff::eventString7,
    &Diff::eventString8,
    &Diff::eventString9,
    &Diff::eventString10,
    &Diff::eventString11,
    &Diff::eventString12,
    &Diff::eventString13,
    &Diff::eventString14,
    &Diff::eventString15,
    &Diff::eventString16,
    &Diff::eventString17,
    &Diff::eventString18,
    &Diff::eventString19,
    &Diff::eventString20,
    &Diff::eventString21,
    &Diff::eventString22,
    &Diff::eventString23,
    &Diff::eventString24,
    &Diff::eventString25,
    &Diff::eventString26,
    &Diff::eventString27,
    &Diff::eventString28,
    &Diff::eventString29,
    &Diff::eventString30,
    &Diff::eventString31,
    &Diff::eventString32,
    &Diff::eventString33,
    &Diff::eventString34,
    &Diff::eventString35,
    &Diff::eventString36,
    &Diff::eventString37,
    &Diff::eventString38,
    &Diff::eventString39,
    &Diff::eventString40,
    &Diff::eventString41,
    &Diff::eventString42,
    &Diff::eventString43,
    &Diff::eventString44};

} // namespace

ChannelLoggerEventAlarm::ChannelLoggerEventAlarm() : ChannelBaseLoggerEventAlarm() {}

ChannelLoggerEventAlarm::~ChannelLoggerEventAlarm() = default;

// One logger that is not ready makes the whole channel count as uninitialised, which holds back
// the texts in getNewConfiguration() and lets initialize() run its setup again.
bool ChannelLoggerEventAlarm::isInitialized() const
{
    return mEventLogger.isInitialized() && mAlarmLogger.isInitialized() && mStateLogger.isInitialized();
}

bool ChannelLoggerEventAlarm::initialize()
{
    // A repeated call on a ready channel changes nothing; it does not fetch a waiting
    // configuration either, which is left to the next value.
    if (isInitialized()) {
        return true;
    }
    // Fetched first, so that the mobile flag and the texts used below come from the newest
    // configuration.
    getNewConfiguration();
    bool mobile = false;
    {
        QMutexLocker lock(&mReceivingConfig.mMutex);
        mobile = mReceivingConfig.mParams.EnabledStartStop;
    }
    mEventLogger.setMobile(mobile);
    mAlarmLogger.setMobile(mobile);
    mStateLogger.setMobile(mobile);
    mEventLogger.setLoggerName("event");
    mAlarmLogger.setLoggerName("alarm");
    mStateLogger.setLoggerName("state");
    // Texts fetched above were held back if the loggers were not initialised at that moment; the
    // change flag is still set, so they are sent now.
    if (isInitialized() && hasEventStringChanged()) {
        updateEventStrings();
    }
    return true;
}

void ChannelLoggerEventAlarm::getNewConfiguration()
{
    // calculateInput() comes here for nearly every value, so without news the method leaves at
    // once and keeps the texts, the change flag and the index report as they are.
    if (!mReceivingConfig.newConfigurationAvailable()) {
        return;
    }
    applyNewConfiguration();
    bool anyChanged = false;
    quint32 maxFileSize = 0;
    {
        QMutexLocker lock(&mReceivingConfig.mMutex);
        const Params& p = mReceivingConfig.mParams;
        const Diff& c = mReceivingConfig.mChanged;
        anyChanged = c.mSummary;
        // Rebuilt for each configuration, so the flag describes the latest one only; a single
        // changed text among the 44 sets it.
        mEventStringsChanged = false;
        for (int i = 0; i < kInputs; ++i) {
            mEventStringsChanged = mEventStringsChanged || c.*kEventStringChanged[i];
        }
        // Without a change in the summary the previous assignments and file size limits stay in
        // force.
        if (anyChanged) {
            maxFileSize = p.maxFileSize;
            for (int i = 0; i < kInputs; ++i) {
                mOutputTypes[static_cast<std::size_t>(i)] = p.*kSet[i];
            }
        }
    }
    // Must stay outside the block above, because getEventStrings() locks the same mutex again.
    initConfigParameters();
    // A new configuration may select another value index, so a further mismatch is worth one new
    // error.
    mIndexReported = false;
    if (anyChanged) {
        // The setting is unsigned but the loggers receive an int, so larger values are capped:
        // 3000000000 becomes 2147483647 instead of turning negative.
        const int bytes = maxFileSize > 0x7fffffffu ? 0x7fffffff : static_cast<int>(maxFileSize);
        mEventLogger.setMaximumFileSize(bytes);
        mAlarmLogger.setMaximumFileSize(bytes);
        mStateLogger.setMaximumFileSize(bytes);
    }
    if (isInitialized() && hasEventStringChanged()) {
        updateEventStrings();
    }
}

void ChannelLoggerEventAlarm::stop()
{
    // A second stop returns here and does not touch the timers again.
    if (isStopThread()) {
        return;
    }
    setStopThread(true);
    mEventLogger.closeTimer();
    mAlarmLogger.closeTimer();
    mStateLogger.closeTimer();
}

void ChannelLoggerEventAlarm::calculateInput(const XtqInput<bool, Quality>& input, int index)
{
    const BtqPointer record = input.mXtq;
    // Nothing has been changed yet at this point, so a missing record or a bad index leaves the
    // time order untouched.
    if (!record || index < 0 || index >= kInputs) {
        return;
    }
    bool value = false;
    // A negative index selects no value, yet the entry is still made, with the value 0; only an
    // index at or beyond the record's end suppresses it.
    if (input.mValueIndex >= 0) {
        if (static_cast<quint32>(input.mValueIndex) >= record->getNumberOfValues()) {
            if (!mIndexReported) {
                mIndexReported = true;
                TRACK_ERROR(getName() << ": the record on input" << (index + 1) << " holds "
                                      << record->getNumberOfValues() << " values, none at the connection's index "
                                      << input.mValueIndex << "; such values are not logged");
            }
            return;
        }
        value = record->getValue(static_cast<quint32>(input.mValueIndex));
    }
    // Sorted by the assignment that held when the value arrived.
    const int type = getOutputType(index);
    // Records flagged as module reset are dropped whatever their value, and before mLastTime is
    // touched, so they do not shift later entries.
    if ((record->getQualityFlags() & QualityFlags::ModuleReset) != 0) {
        return;
    }
    timespec t = record->getTimestamp();
    const logbooks::EntryOrder order = logbooks::entryOrder(t, mLastTime, TimeUtils::getTime());
    // If the last entry was at 10 s 500 ns and a record from 10 s 200 ns is judged AfterLast, it
    // is logged at 10 s 501 ns.
    if (order == logbooks::EntryOrder::AfterLast) {
        t = mLastTime;
        incrementNanoSecond(t);
    } else if (order == logbooks::EntryOrder::NewOrder) {
        // The record's own time is kept here and becomes the new mLastTime, so the values that
        // follow are ordered against it. The warning must come before that assignment to show the
        // old time.
        TRACK_WARN(logbooks::newOrderText(getFullName(), t, mLastTime, TimeUtils::getTime()));
    }
    // Set before the logbook is chosen, so values of inputs without a logbook move the time on as
    // well.
    mLastTime = t;
    // Comes after the logbook was fixed: if set3 changes from 2 to 1, the value in hand still goes
    // to the alarm logbook. Its text is looked up later in logItem() and may already be the new
    // one.
    getNewConfiguration();
    DataEvent e;
    e.time = LoggerTimespec(t);
    e.eventNumber = index + 1;
    e.value = value ? 1 : 0;
    // The reserved field carries the flags derived from how the time was ordered.
    e.reserved = static_cast<std::int32_t>(logbooks::entryFlags(order));
    switch (type) {
    case AlarmLog:
        logAlarmItem(e, index);
        break;
    case StateLog:
        logStateItem(e, index);
        break;
    case EventLog:
        logEventItem(e, index);
        break;
    // An input assigned to 0 or to a number outside OutputType is not logged.
    default:
        break;
    }
}

// The record is taken by value, so setting the text index leaves the caller's copy alone. If no
// texts are loaded yet, the entry is logged with a null string rather than skipped.
bool ChannelLoggerEventAlarm::logItem(LoggerEventAlarm& logger, DataEvent record, int index)
{
    record.textIndex = index;
    const QString text = index >= 0 && index < mEventStrings.size() ? QString::fromUtf8(mEventStrings[index]) : QString();
    return logger.logEventItem(record, text);
}

bool ChannelLoggerEventAlarm::logEventItem(DataEvent record, int index) { return logItem(mEventLogger, record, index); }
bool ChannelLoggerEventAlarm::logAlarmItem(DataEvent record, int index) { return logItem(mAlarmLogger, record, index); }
bool ChannelLoggerEventAlarm::logStateItem(DataEvent record, int index) { return logItem(mStateLogger, record, index); }

// Answers 0, which is no OutputType, for an index out of range; the array also starts with zeros,
// so nothing is logged before assignments arrive.
int ChannelLoggerEventAlarm::getOutputType(int index) const
{
    return index >= 0 && index < kInputs ? mOutputTypes[static_cast<std::size_t>(index)] : 0;
}

// Expects a normalised time: 12 s 999999999 ns becomes 13 s 0 ns.
void ChannelLoggerEventAlarm::incrementNanoSecond(timespec& t)
{
    ++t.tv_nsec;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec = 0;
        ++t.tv_sec;
    }
}

// The lock is held over the whole loop so that all texts come from one configuration. They are
// stored as UTF-8, which logItem() turns back into a QString.
QList<QByteArray> ChannelLoggerEventAlarm::getEventStrings() const
{
    QList<QByteArray> texts;
    texts.reserve(kInputs);
    QMutexLocker lock(&mReceivingConfig.mMutex);
    const Params& p = mReceivingConfig.mParams;
    for (int i = 0; i < kInputs; ++i) {
        texts.append((p.*kEventString[i]).toUtf8());
    }
    return texts;
}

void ChannelLoggerEventAlarm::initConfigParameters() { mEventStrings = getEventStrings(); }

// All three loggers receive the full list, whatever the assignments, so an input's text index
// means the same in each logbook.
bool ChannelLoggerEventAlarm::updateEventStrings()
{
    mEventLogger.updateEventStrings(mEventStrings);
    mAlarmLogger.updateEventStrings(mEventStrings);
    return mStateLogger.updateEventStrings(mEventStrings);
}

// Stays true after the texts were sent, until the next configuration is evaluated.
bool ChannelLoggerEventAlarm::hasEventStringChanged() const { return mEventStringsChanged; }

// The caches are cleared before the logbooks are deleted. The qualified calls go to LoggerBase
// directly and bypass an override in the derived class. Both results are stored first, so a
// failure with the events does not keep the alarms from being deleted.
bool ChannelLoggerEventAlarm::deleteActualLogger(bool closeSeries)
{
    mEventLogger.getCache().clearCache();
    mAlarmLogger.getCache().clearCache();
    const bool events = mEventLogger.LoggerBase::deleteActualLogger(closeSeries);
    const bool alarms = mAlarmLogger.LoggerBase::deleteActualLogger(closeSeries);
    // The texts are read afresh and sent again after the deletion, without asking the change flag;
    // the state logger receives them too.
    initConfigParameters();
    updateEventStrings();
    return events && alarms;
}

bool ChannelLoggerEventAlarm::deleteStateLogger(bool closeSeries)
{
    mStateLogger.getCache().clearCache();
    const bool ok = mStateLogger.LoggerBase::deleteActualLogger(closeSeries);
    initConfigParameters();
    updateEventStrings();
    return ok;
}

void ChannelLoggerEventAlarm::calculateReset(const XtqInput<EtqFake, Quality>& input)
{
    Q_UNUSED(input);
    // The audit entry below is written whatever this call answers.
    deleteActualLogger(true);
    logReset(getName());
}

void ChannelLoggerEventAlarm::calculateResetStates(const XtqInput<EtqFake, Quality>& input)
{
    Q_UNUSED(input);
    deleteStateLogger(true);
}

void ChannelLoggerEventAlarm::logReset(const QByteArray& name)
{
    static const char host[] = "localhost";
    static const char user[] = "user";
    const QByteArray text = QByteArrayLiteral("Reset values of ") + name;
    // Lengths are passed without the terminating zero: 9 for the host and 4 for the user.
    seclog(5, host, sizeof(host) - 1, user, sizeof(user) - 1, text.constData(), static_cast<std::size_t>(text.size()));
}

// Writes out the waiting entries of all three caches. A logger that cannot be flushed makes the
// answer false but does not stop the loop.
bool ChannelLoggerEventAlarm::flush()
{
    bool ok = true;
    for (LoggerEventAlarm* l : {&mEventLogger, &mAlarmLogger, &mStateLogger}) {
        LoggerCache<DataEvent>& cache = l->getCache();
        // Checked before the cache's mutex is taken; a cache without an owner is passed over.
        if (cache.getOwner() == nullptr) {
            ok = false;
            continue;
        }
        QMutexLocker lock(&cache.cacheMutex());
        if (!cache.mDatabase.isInitialized()) {
            ok = false;
            continue;
        }
        // An empty cache counts as success and keeps its timer as it is.
        if (cache.mItemCount > 0) {
            cache.getCacheTimer().stopTimer();
            // The write stands left of && so that it runs even after an earlier failure: if the
            // event cache has no owner, three waiting alarms are still written and the answer is
            // false.
            ok = cache.writeDatas() && ok;
        }
    }
    return ok;
}

bool ChannelLoggerEventAlarm::isEnabled() const
{
    return mEventLogger.isEnabled() && mAlarmLogger.isEnabled() && mStateLogger.isEnabled();
}

bool ChannelLoggerEventAlarm::isMobile() const
{
    return mEventLogger.isMobile() && mAlarmLogger.isMobile() && mStateLogger.isMobile();
}

void ChannelLoggerEventAlarm::setEnabled(bool enabled)
{
    mEventLogger.setEnabled(enabled);
    mAlarmLogger.setEnabled(enabled);
    mStateLogger.setEnabled(enabled);
}

// Each logger is started before the results are combined, so one failure does not leave the others
// unstarted; reOpenFiles() and updateAccess() work the same way.
bool ChannelLoggerEventAlarm::startLogger()
{
    const bool ready = isInitialized() ? true : initialize();
    const bool e = mEventLogger.startLogger();
    const bool a = mAlarmLogger.startLogger();
    const bool s = mStateLogger.startLogger();
    return ready && e && a && s;
}

bool ChannelLoggerEventAlarm::stopLogger()
{
    mEventLogger.stopLogger();
    mAlarmLogger.stopLogger();
    return mStateLogger.stopLogger();
}

bool ChannelLoggerEventAlarm::closeFiles()
{
    mEventLogger.closeFile();
    mAlarmLogger.closeFile();
    return mStateLogger.closeFile();
}

bool ChannelLoggerEventAlarm::reOpenFiles()
{
    const bool e = mEventLogger.reOpenFile();
    const bool a = mAlarmLogger.reOpenFile();
    const bool s = mStateLogger.reOpenFile();
    return e && a && s;
}

bool ChannelLoggerEventAlarm::updateAccess()
{
    const bool e = mEventLogger.updateAccess();
    const bool a = mAlarmLogger.updateAccess();
    const bool s = mStateLogger.updateAccess();
    return e && a && s;
}

QString ChannelLoggerEventAlarm::getEventId() { return mEventLogger.getMeasuredTypeId(); }
QString ChannelLoggerEventAlarm::getAlarmid() { return mAlarmLogger.getMeasuredTypeId(); }
QString ChannelLoggerEventAlarm::getStateid() { return mStateLogger.getMeasuredTypeId(); }
bool ChannelLoggerEventAlarm::updateConfigParameters() { return updateEventStrings(); }
