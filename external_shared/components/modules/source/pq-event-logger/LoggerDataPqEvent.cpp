/*
 * Carries the PQ event logger's name, file size limit and id storage for the logger library, and
 * leaves the writing itself to LoggerTemplate. NonVolatileEvent links the library to a record it
 * only points to, so that record must outlive it. The logger owns this interface object and
 * deletes it once it has left the library.
 */
#include "LoggerDataPqEvent.h"

#include <NonVolatileRecords.h>
#include <TrackObject.h>

#include <log4cxx/logger.h>

namespace logger {

namespace {

const log4cxx::LoggerPtr& pqLogger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("logger.LoggerDataPqEvent");
    return l;
}

} // namespace

NonVolatileEvent::NonVolatileEvent(NonVolatileLoggerQualityEvent& record) : mRecord(&record) {}

int NonVolatileEvent::readUniqueId()
{
    mRecord->readParameters();
    return mRecord->mUniqueId;
}

void NonVolatileEvent::writeUniqueId(int id)
{
    mRecord->mUniqueId = id;
    mRecord->setChangedFlag(true);
    mRecord->writeParameters();
}

LoggerDataPqEvent::LoggerDataPqEvent() : LoggerDataPqEvent(QStringLiteral("channel.LoggerDataPqEvent"), nullptr) {}

LoggerDataPqEvent::LoggerDataPqEvent(QString const& name, QObject* parent)
    : QObject(parent),
      LoggerTemplate<DataPqEvent>(static_cast<LoggerType>(PqEventLoggerType),
                                  static_cast<LoggerDataType>(PqEventDataType)),
      mLoggerName(name)
{
    mLoggerSetting = 30;
}

LoggerDataPqEvent::~LoggerDataPqEvent()
{
    // Out of the library first, so that it cannot reach the non-volatile
    // interface while it goes.
    unregisterLogger();
    delete mNonVolatileInterface;
    mNonVolatileInterface = nullptr;
}

bool LoggerDataPqEvent::initialize()
{
    (void)isInitialized();
    if (!mCache.mDatabase.isInitialized()) {
        TRACK_LOG_WARN(pqLogger(), "initialize: " << mLoggerName
                                                  << ": the logger database is not initialised; PQ event records "
                                                     "are not written until it is");
    }
    return true;
}

void LoggerDataPqEvent::stop()
{
    mCache.mCacheTimer.closeTimer();
}

bool LoggerDataPqEvent::deleteActualLogger(bool all)
{
    mCache.clearCache();
    return LoggerBase::deleteActualLogger(all);
}

void LoggerDataPqEvent::setStartUniqueId(int id)
{
    // The id goes to the non-volatile record as well as to the library, so that both continue from
    // the same number; without an interface the library alone gets it.
    if (mNonVolatileInterface != nullptr) {
        mNonVolatileInterface->writeUniqueId(id);
    }
    setFirstUniqueId(id);
}

void LoggerDataPqEvent::setMaximumFileSize(int size)
{
    mMaxFileSize = size;
}

void LoggerDataPqEvent::setNonVolatileInterface(NonVolatileEvent* nonVolatile)
{
    // Setting the object that is already held must not delete it, because the same pointer is
    // stored right after. Null is accepted and just drops the old object.
    if (mNonVolatileInterface != nonVolatile) {
        delete mNonVolatileInterface;
    }
    mNonVolatileInterface = nonVolatile;
}

} // namespace logger
