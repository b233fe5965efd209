/*
 * Logs boolean temperature signals, such as alarms, breakage and short circuit, into one logbook.
 * calculateInput() checks the value index, adjusts the entry time against mLastTime, picks up a
 * waiting configuration and passes a DataEvent through logItem() to mTempLogger.
 * getNewConfiguration() copies the texts out of mReceivingConfig under its mutex; before
 * initialize() has set mInitializeDone, it only stores them, and initialize() sends them on.
 * Resets and the opening or closing of files arrive as inputs too.
 */
#include "ChannelLoggerTemp.h"

#include "LogbookEntryTime.h"

#include <QualityFlags.h>
#include <TimeUtils.h>
#include <TrackObject.h>

#include <QMutexLocker>

namespace {

using Params = CaConfigParamsLoggerTemp;
using Diff = CaConfigDiffLoggerTemp;

// Eight groups of five texts, in input order. The position is the group number times five plus the
// place in the group: temp2_1 is group 2 counted from zero and breakage is place 3, so
// temp2_1_breakage_str is at 13 and belongs to input 14, event number 14.
QString Params::* const kText[ChannelLoggerTemp::kInputs] = {
    &Params::temp1_1_alarm1_str,
    &Params::temp1_1_alarm2_str,
    &Params::temp1_1_alarm_ptc_str,
    &Params::temp1_1_breakage_str,
    &Params::temp1_1_shortcircuit_str,
    &Params::temp1_2_alarm1_str,
    &Params::temp1_2_alarm2_str,
    &Params::temp1_2_alarm_ptc_str,
    &Params::temp1_2_breakage_str,
    &Params::temp1_2_shortcircuit_str,
    &Params::temp2_1_alarm1_str,
    &Params::temp2_1_alarm2_str,
    &Params::temp2_1_alarm_ptc_str,
    &Params::temp2_1_breakage_str,
    &Params::temp2_1_shortcircuit_str,
    &Params::temp2_2_alarm1_str,
    &Params::temp2_2_alarm2_str,
    &Params::temp2_2_alarm_ptc_str,
    &Params::temp2_2_breakage_str,
    &Params::temp2_2_shortcircuit_str,
    &Params::temp3_1_alarm1_str,
    &Params::temp3_1_alarm2_str,
    &Params::temp3_1_alarm_ptc_str,
    &Params::temp3_1_breakage_str,
    &Params::temp3_1_shortcircuit_str,
    &Params::temp3_2_alarm1_str,
    &Params::temp3_2_alarm2_str,
    &Params::temp3_2_alarm_ptc_str,
    &Params::temp3_2_breakage_str,
    &Params::temp3_2_shortcircuit_str,
    &Params::temp4_1_alarm1_str,
    &Params::temp4_1_alarm2_str,
    &Params::temp4_1_alarm_ptc_str,
    &Params::temp4_1_breakage_str,
    &Params::temp4_1_shortcircuit_str,
    &Params::temp4_2_alarm1_str,
    &Params::temp4_2_alarm2_str,
    &Params::temp4_2_alarm_ptc_str,
    &Params::temp4_2_breakage_str,
    &Params::temp4_2_shortcircuit_str};

// The change flags in the same order as kText; getNewConfiguration() only asks whether one of them
// is set.
bool Diff::* const kTextChanged[ChannelLoggerTemp::kInputs] = {
    &Diff::temp1_1_alarm1_str,
    &Diff::temp1_1_alarm2_str,
    &Diff::temp1_1_alarm_ptc_str,
    &Diff::temp1_1_breakage_str,
    &Diff::temp1_1_shortcircuit_str,
    &Diff::temp1_2_alarm1_str,
    &Diff::temp1_2_alarm2_str,
    &Diff::temp1_2_alarm_ptc_str,
    &Diff::temp1_2_breakage_str,
    &Diff::temp1_2_shortcircuit_str,
    &Diff::temp2_1_alarm1_str,
    &Diff::temp2_1_alarm2_str,
    &Diff::temp2_1_alarm_ptc_str,
    &Diff::temp2_1_breakage_str,
    &Diff::temp2_1_shortcircuit_str,
    &Diff::temp2_2_alarm1_str,
    &Diff::temp2_2_alarm2_str,
    &Diff::temp2_2_alarm_ptc_str,
    &Diff::temp2_2_breakage_str,
    &Diff::temp2_2_shortcircuit_str,
    &Diff::temp3_1_alarm1_str,
    &Diff::temp3_1_alarm2_str,
    &Diff::temp3_1_alarm_ptc_str,
    &Diff::temp3_1_breakage_str,
    &Diff::temp3_1_shortcircuit_str,
    &Diff::temp3_2_alarm1_str,
    &Diff::temp3_2_alarm2_str,
    &Diff::temp3_2_alarm_ptc_str,
    &Diff::temp3_2_breakage_str,
    &Diff::temp3_2_shortcircuit_str,
    &Diff::temp4_1_alarm1_str,
    &Diff::temp4_1_alarm2_str,
    &Diff::temp4_1_alarm_ptc_str,
    &Diff::temp4_1_breakage_str,
    &Diff::temp4_1_shortcircuit_str,
    &Diff::temp4_2_alarm1_str,
    &Diff::temp4_2_alarm2_str,
    &Diff::temp4_2_alarm_ptc_str,
    &Diff::temp4_2_breakage_str,
    &Diff::temp4_2_shortcircuit_str};

} // namespace

ChannelLoggerTemp::ChannelLoggerTemp() : ChannelBaseLoggerTemp()
{
    // Cache size and timeout are set at construction, so they hold before a configuration or value
    // arrives.
    mTempLogger.getCache().setSize(kCacheSize);
    mTempLogger.getCache().getCacheTimer().setTimeout(kCacheTimeoutMs);
}

ChannelLoggerTemp::~ChannelLoggerTemp() = default;

bool ChannelLoggerTemp::initialize()
{
    getNewConfiguration();
    mTempLogger.setLoggerName("temp");
    // From here on getNewConfiguration() sends changed texts itself. On the first run it could not
    // do so above, which is why the flag is checked once more below.
    mInitializeDone = true;
    if (hasEventStringChanged()) {
        updateEventStrings();
    }
    return true;
}

void ChannelLoggerTemp::getNewConfiguration()
{
    if (!mReceivingConfig.newConfigurationAvailable()) {
        return;
    }
    applyNewConfiguration();
    bool anyChanged = false;
    quint32 maxFileSize = 0;
    {
        QMutexLocker lock(&mReceivingConfig.mMutex);
        const Diff& c = mReceivingConfig.mChanged;
        anyChanged = c.mSummary;
        maxFileSize = mReceivingConfig.mParams.maxFileSize;
        // Starts from false for each configuration, so changes of an earlier one are not carried
        // along.
        mEventStringsChanged = false;
        for (int i = 0; i < kInputs; ++i) {
            mEventStringsChanged = mEventStringsChanged || c.*kTextChanged[i];
        }
    }
    // Called after the block has released the mutex, since getEventStrings() takes it again.
    initConfigParameters();
    mIndexReported = false;
    if (anyChanged) {
        // Capped to the largest int, as the setting is unsigned: 4294967295 becomes 2147483647.
        mTempLogger.setMaximumFileSize(maxFileSize > 0x7fffffffu ? 0x7fffffff : static_cast<int>(maxFileSize));
    }
    if (mInitializeDone && hasEventStringChanged()) {
        updateEventStrings();
    }
}

void ChannelLoggerTemp::stop()
{
    setStopThread(true);
    mTempLogger.closeTimer();
}

// An accepted value becomes one entry, even if it equals the one before; there is no comparison
// with the previous value.
void ChannelLoggerTemp::calculateInput(const XtqInput<bool, Quality>& input, int index)
{
    const BtqPointer record = input.mXtq;
    if (!record || index < 0 || index >= kInputs) {
        return;
    }
    bool value = false;
    // With a negative index the value stays false and is still logged as 0. An index beyond the
    // record drops the value, with one error per configuration.
    if (input.mValueIndex >= 0) {
        if (static_cast<quint32>(input.mValueIndex) >= record->getNumberOfValues()) {
            if (!mIndexReported) {
                mIndexReported = true;
                TRACK_ERROR(getName() << ": the record on input " << (index + 1) << " holds "
                                      << record->getNumberOfValues() << " values, none at the connection's index "
                                      << input.mValueIndex << "; such values are not logged");
            }
            return;
        }
        value = record->getValue(static_cast<quint32>(input.mValueIndex));
    }
    // Only a false value is dropped on a module reset; a true one carrying the same flag is
    // logged. This differs from ChannelLoggerEventAlarm, which drops both.
    if (!value && (record->getQualityFlags() & QualityFlags::ModuleReset) != 0) {
        return;
    }
    timespec t = record->getTimestamp();
    const logbooks::EntryOrder order = logbooks::entryOrder(t, mLastTime, TimeUtils::getTime());
    // A value judged AfterLast is placed one nanosecond behind the last entry: after 20 s 7 ns it
    // gets 20 s 8 ns. For NewOrder the record's own time is kept and only a warning is written.
    if (order == logbooks::EntryOrder::AfterLast) {
        t = mLastTime;
        incrementNanoSecond(t);
    } else if (order == logbooks::EntryOrder::NewOrder) {
        TRACK_WARN(logbooks::newOrderText(getFullName(), t, mLastTime, TimeUtils::getTime()));
    }
    mLastTime = t;
    // Runs before logItem() looks up the text, so a configuration that is already waiting applies
    // to this entry.
    getNewConfiguration();
    DataEvent e;
    e.time = LoggerTimespec(t);
    e.eventNumber = index + 1;
    e.value = value ? 1 : 0;
    e.reserved = static_cast<std::int32_t>(logbooks::entryFlags(order));
    logItem(e, index);
}

// A text index without a loaded text gives a null string; the entry is logged all the same.
bool ChannelLoggerTemp::logItem(DataEvent record, int index)
{
    record.textIndex = index;
    const QString text = index >= 0 && index < mEventStrings.size() ? QString::fromUtf8(mEventStrings[index]) : QString();
    return mTempLogger.logEventItem(record, text);
}

// Carries into the seconds: 5 s 999999999 ns becomes 6 s 0 ns.
void ChannelLoggerTemp::incrementNanoSecond(timespec& t)
{
    ++t.tv_nsec;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec = 0;
        ++t.tv_sec;
    }
}

QList<QByteArray> ChannelLoggerTemp::getEventStrings() const
{
    QList<QByteArray> texts;
    texts.reserve(kInputs);
    QMutexLocker lock(&mReceivingConfig.mMutex);
    const Params& p = mReceivingConfig.mParams;
    for (int i = 0; i < kInputs; ++i) {
        texts.append((p.*kText[i]).toUtf8());
    }
    return texts;
}

void ChannelLoggerTemp::initConfigParameters() { mEventStrings = getEventStrings(); }

bool ChannelLoggerTemp::updateEventStrings() { return mTempLogger.updateEventStrings(mEventStrings); }

bool ChannelLoggerTemp::hasEventStringChanged() const { return mEventStringsChanged; }

// Clears the cache first, then deletes through LoggerBase explicitly, and finally reads and sends
// the texts again whether or not they have changed.
bool ChannelLoggerTemp::deleteActualLogger(bool closeSeries)
{
    mTempLogger.getCache().clearCache();
    const bool ok = mTempLogger.LoggerBase::deleteActualLogger(closeSeries);
    initConfigParameters();
    updateEventStrings();
    return ok;
}

void ChannelLoggerTemp::calculateReset(const XtqInput<EtqFake, Quality>& input)
{
    Q_UNUSED(input);
    deleteActualLogger(true);
}

void ChannelLoggerTemp::calculateOpenclosefiles(const XtqInput<bool, Quality>& input)
{
    // An empty record is ignored, because reading its value 0 would be out of range.
    if (!input.mXtq || input.mXtq->getNumberOfValues() == 0) {
        return;
    }
    // Reads the first value of the record, not the one at the connection's value index: true opens
    // the files again, false closes them.
    if (input.mXtq->getValue(0)) {
        reOpenFiles();
    } else {
        closeFiles();
    }
}

bool ChannelLoggerTemp::flush()
{
    LoggerCache<DataEvent>& cache = mTempLogger.getCache();
    // The owner is checked before locking, the database under the lock; both failures answer false
    // with nothing written.
    if (cache.getOwner() == nullptr) {
        return false;
    }
    QMutexLocker lock(&cache.cacheMutex());
    if (!cache.mDatabase.isInitialized()) {
        return false;
    }
    // Nothing waiting counts as success, and the timer is left alone.
    if (cache.mItemCount == 0) {
        return true;
    }
    // The timer is stopped before the write, while the cache's mutex is still held, since this
    // call takes over the work the timeout was set for.
    cache.getCacheTimer().stopTimer();
    return cache.writeDatas();
}

QString ChannelLoggerTemp::getId() { return mTempLogger.getMeasuredTypeId(); }
bool ChannelLoggerTemp::closeFiles() { return mTempLogger.closeFile(); }
bool ChannelLoggerTemp::reOpenFiles() { return mTempLogger.reOpenFile(); }
bool ChannelLoggerTemp::updateConfigParameters() { return updateEventStrings(); }
