/*
 * Common part of the loggers: it holds a logger's type, record size and flags, and hands the work
 * on records, series, ids and times to the shared LoggerDatabase, which is given the logger itself
 * with each request. A logger registers there on construction and is taken out on destruction.
 * Writing goes through writeDatas(), which tries a late start and then chooses between logbook
 * entries and series records. Several methods do nothing here or return a neutral value. The
 * cache's reports on dropped records stand at the end and log under the same name.
 */
#include "LoggerBase.h"

#include "LoggerBasePrivate.h"
#include "LoggerCacheBase.h"
#include "LoggerDatabase.h"
#include "LoggerDebug.h"
#include "LoggerTestHook.h"
#include "NonVolatileInterface.h"
#include "TrackObject.h"

#include <cstring>

namespace {

const log4cxx::LoggerPtr& track()
{
    static const TrackObject t("LoggerBase");
    return t.getLogger();
}

} // namespace

// The fields are filled before registerLogger(), because from then on the database can reach this
// object. The derived constructor has not run yet at that point, so virtual calls would still land
// in this class.
LoggerBase::LoggerBase(LoggerType type, LoggerDataType dataType, int recordSize) : d(new LoggerBasePrivate())
{
    d->type = type;
    d->dataType = dataType;
    d->recordSize = recordSize;
    LoggerDatabase::instance().registerLogger(this);
}

// The derived part is already gone when this runs, so virtual methods called while unregistering
// land in the versions of this class.
LoggerBase::~LoggerBase() { unregisterLogger(); }

void LoggerBase::unregisterLogger() { LoggerDatabase::instance().unregisterLogger(this); }

// Ends the series at the caller's time and passes the given data type on; closeFile() makes the
// same call with the present time and -1, which is no LoggerDataType.
bool LoggerBase::createNewFile(timespec t, LoggerDataType dataType)
{
    return LoggerDatabase::instance().closeLoggerSeries(*this, t, QStringLiteral("new file"), false, true, dataType);
}

QString LoggerBase::getLoggerName() { return QStringLiteral("logger"); }

double LoggerBase::getInterval() { return 0.0; }

DataMeasType LoggerBase::getDataMeasType(QString const& itemName)
{
    DataMeasType t;
    t.setName(itemName.toLatin1());
    t.setValid(true);
    return t;
}

bool LoggerBase::flush() { return true; }

void LoggerBase::timerElapsed() {}

void LoggerBase::resetLogger() {}

bool LoggerBase::deleteActualLogger(bool closeSeries)
{
    if (!d->logbook.isEmpty()) {
        // A logbook has no series of its own: its entries go.
        return LoggerDatabase::instance().deleteLogbookEntries(*this);
    }
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    // Among the three closing calls in this file only this one passes true before closeSeries. The
    // data type is the logger's present one, so deleting does not change it.
    return LoggerDatabase::instance().closeLoggerSeries(*this, now, QStringLiteral("deleted"), true, closeSeries,
                                                        d->dataType.load());
}

int LoggerBase::getTimeout() const { return 0; }

void LoggerBase::timerTick(timespec t) { Q_UNUSED(t); }

QString LoggerBase::getConfiguratedMeasuredTypeId() { return QString(); }

bool LoggerBase::initializeLogger() { return true; }

int LoggerBase::getDataBlockSize() const { return d->recordSize; }

bool LoggerBase::readDataToUpdate() { return true; }

LoggerWriteResultPtr LoggerBase::writeDatas(char const* block, int count, bool append, bool numbered)
{
    LoggerDatabase& db = LoggerDatabase::instance();
    // Tried before each write, updates included. Its outcome is not looked at here; the write
    // below gives its own result.
    db.startLateLogger(this);
    if (d->isLogbook) {
        // append is false when existing records are to be replaced, as updateDatas() asks. A
        // logbook answers null and leaves the reason in the last error, without reaching the write
        // call.
        if (!append) {
            LoggerDatabase::instance().setLastError(QStringLiteral("logbook entries are never rewritten"));
            return nullptr;
        }
        return db.writeLogbookEntries(*this, block, count, d->entryText);
    }
    return db.writeRecords(*this, getLoggerName(), getConfiguratedMeasuredTypeId(), block, count, append, numbered);
}

bool LoggerBase::lastWriteFailedForSpace() const { return d->failedForSpace.load(); }

bool LoggerBase::lastWriteFailedForCard() const { return d->failedForCard.load(); }

LoggerWriteResultPtr LoggerBase::updateDatas(char const* block, int count) { return writeDatas(block, count, false, false); }

LoggerWriteResultPtr LoggerBase::readLastData(char* buffer, int count)
{
    return LoggerDatabase::instance().readLastRecords(*this, getLoggerName(), buffer, count);
}

std::int64_t LoggerBase::openSeriesId()
{
    return LoggerDatabase::instance().openSeries(*this, getLoggerName(), getConfiguratedMeasuredTypeId());
}

bool LoggerBase::checkUtcOrder(timespec t)
{
    LoggerDatabase& db = LoggerDatabase::instance();
    // Two of the three answers let the record through: in order, and clock set back, where the old
    // series is dealt with first. Only a time out of order gives false.
    switch (db.checkUtcOrder(*this, t)) {
    case LoggerDatabase::UtcOrder::InOrder:
        return true;
    case LoggerDatabase::UtcOrder::ClockSetBack:
        // What the cache holds belongs to the series that ends.
        flush();
        // Must follow the flush: the other way round, the cached records would be written after
        // their series had ended.
        db.clockSetBack(*this, t);
        return true;
    case LoggerDatabase::UtcOrder::OutOfOrder:
        break;
    }
    return false;
}

timespec LoggerBase::getCurrentUtc() const { return LoggerDatabase::instance().currentUtc(*this); }

// Example: with id 100 the database gives 100 next and the FRAM holds 99, so a restart continues
// with 100 as well. An id of 1 stores 0, which reads as none given yet.
void LoggerBase::setFirstUniqueId(int id)
{
    LoggerDatabase::instance().setNextUniqueId(*this, id);
    if (mNonVolatileInterface != nullptr) {
        // The FRAM keeps the last id given; the next one is id.
        mNonVolatileInterface->writeUniqueId(id - 1);
    }
}

int LoggerBase::getNextUniqueId() const { return LoggerDatabase::instance().nextUniqueId(*this); }

DataMeasType LoggerBase::getNewMeasType() { return getDataMeasType(getConfiguratedMeasuredTypeId()); }

void LoggerBase::checkIdStringChanged(QString const& itemName)
{
    // The flag is only set here, never cleared: a later check that finds no change does not lose
    // an earlier one.
    if (LoggerDatabase::instance().checkIdStringChanged(*this, itemName)) {
        mMeasStringChanged = true;
    }
}

bool LoggerBase::changeMeasuredString() { return LoggerDatabase::instance().changeMeasuredString(*this); }

bool LoggerBase::isInitialized() const { return d->initialized.load(); }

bool LoggerBase::isStarted() const
{
    // The test fault hides the start from callers of this method; mStarted itself keeps its value.
    return mStarted.load() && !LoggerTestHook::has(LoggerTestHook::LoggerNotStarted);
}

bool LoggerBase::startLateLogger()
{
    LoggerDatabase::instance().startLateLogger(this);
    // Answers with the state after the attempt, so a logger that was already running gives true as
    // well.
    return isStarted();
}

bool LoggerBase::startLogger() { return startLateLogger(); }

bool LoggerBase::stopLogger() { return LoggerDatabase::instance().stopLogger(this); }

bool LoggerBase::closeFile()
{
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return LoggerDatabase::instance().closeLoggerSeries(*this, now, QStringLiteral("new file"), false, true, -1);
}

bool LoggerBase::reOpenFile() { return updateAccess(); }

// Changes nothing, despite its name: it tells whether the database is open, in writer mode and not
// under the test fault. reOpenFile() gives the same answer.
bool LoggerBase::updateAccess()
{
    LoggerDatabase& db = LoggerDatabase::instance();
    return db.isOpen() && db.isWriterMode() && !LoggerTestHook::has(LoggerTestHook::DatabaseNotInitialized);
}

QString LoggerBase::getMeasuredTypeId() { return getConfiguratedMeasuredTypeId(); }

void LoggerBase::setMobile(bool mobile) { d->mobile = mobile; }
bool LoggerBase::isMobile() const { return d->mobile.load(); }
void LoggerBase::setEnabled(bool enabled) { d->enabled = enabled; }
bool LoggerBase::isEnabled() const { return d->enabled.load(); }
void LoggerBase::setSubType(int subType) { d->subType = subType; }
int LoggerBase::getSubType() const { return d->subType.load(); }
LoggerType LoggerBase::getLoggerType() const { return d->type; }
LoggerDataType LoggerBase::getLoggerDataType() const { return static_cast<LoggerDataType>(d->dataType.load()); }
int LoggerBase::getRecordSize() const { return d->recordSize; }

bool LoggerBase::setHeaderParameters(float first, float second)
{
    LoggerDatabase::instance().setHeader(*this, first, second);
    mHeaderChanged = true;
    return true;
}

bool LoggerBase::readHeaderParameters(float& first, float& second) const
{
    return LoggerDatabase::instance().readHeader(*this, first, second);
}

void LoggerBase::debugMessage(QString const& text) const
{
    // The cast is needed because getLoggerName() is not const while this method is.
    TRACK_LOG_DEBUG(track(), const_cast<LoggerBase*>(this)->getLoggerName() << ": " << text);
}

bool LoggerBase::debugHistogramTime(char const* record, int size) const
{
    // The two times at the start of the record take 2 x 8 = 16 bytes. The result tells whether
    // they fit in, not whether a message was logged.
    if (record == nullptr || size < 16) {
        return false;
    }
    if (LoggerDebug::isLogEnabled()) {
        std::int32_t words[4];
        // Copied rather than cast, since a char pointer need not be aligned for 32-bit words. The
        // end time comes first in the record (words 0 and 1), the start second (words 2 and 3);
        // the message prints them in time order.
        std::memcpy(words, record, sizeof(words));
        LoggerTimespec end;
        end.tv_sec = words[0];
        end.tv_nsec = words[1];
        LoggerTimespec start;
        start.tv_sec = words[2];
        start.tv_nsec = words[3];
        debugMessage(QStringLiteral("histogram %1 .. %2").arg(LoggerDebug::getUtcStr(start), LoggerDebug::getUtcStr(end)));
    }
    return true;
}

// ---- the cache's drop report ----

void LoggerCacheBase::reportDropped(LoggerBase* logger, unsigned n)
{
    // Taken before n is added, so only the first drop of a run logs and a lasting fault does not
    // flood the log. Drops of 3, 1 and 5 give one warning and a count of 9, which reportWritten()
    // then names.
    const bool starts = mDropRun == 0;
    mDropRun += n;
    if (starts) {
        const QString name = logger != nullptr ? logger->getLoggerName() : QStringLiteral("?");
        TRACK_LOG_WARN(track(), QStringLiteral("records of '%1' dropped: the cache cannot keep them (full, or the "
                                               "database closed or failing); counted until a write succeeds")
                                    .arg(name));
    }
}

void LoggerCacheBase::reportWritten(LoggerBase* logger)
{
    // Nothing was dropped since the last report, so an ordinary write stays silent.
    if (mDropRun == 0) {
        return;
    }
    const QString name = logger != nullptr ? logger->getLoggerName() : QStringLiteral("?");
    TRACK_LOG_WARN(track(), QStringLiteral("records of '%1' written again; %2 records were dropped")
                                .arg(name)
                                .arg(mDropRun));
    // Cleared only after the count went into the message; the next drop starts a new run and warns
    // again.
    mDropRun = 0;
}
