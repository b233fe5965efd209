/*
 * Forwards logger calls to the library through objects that live for one call or through static
 * functions, so no state is kept here between calls. Start-up, shutdown and operator events are
 * separate entry points, and the caller decides their order.
 */
#include "CoreSystemLogger.h"

#include "DataOperator.h"
#include "DatabaseInterface.h"
#include "LoggerApiInterface.h"
#include "LoggerMemoryInterface.h"
#include "LoggerOperatorInterface.h"
#include "TimeUtils.h"

#include <memory>

namespace corelogger {

void setWriterMode()
{
    DatabaseInterface().setWriterMode(true);
}

void readDiskInfo()
{
    LoggerMemoryInterface().readDiskInfo();
}

bool isSdcardMounted()
{
    return DatabaseInterface().isSdcardMounted();
}

bool initializeDatabase(const QString& descriptionPath)
{
    return DatabaseInterface().initialize(descriptionPath);
}

int initializeCompleted()
{
    DatabaseInterface().initializeCompleted();
    // The pointer is owned here and the object is deleted on return. Without an API object the
    // result is 0, the same as for no loggers.
    std::unique_ptr<LoggerApiInterface> api(LoggerApiInterface::getApi());
    return api ? api->getNumberOfLoggers() : 0;
}

void closeOperatorTimer()
{
    LoggerOperatorInterface::closeTimer();
}

void stopLoggersWhenInitialized()
{
    DatabaseInterface database;
    if (database.isInitialized()) {
        database.startStopLoggers(false);
    }
}

void logOperatorEvent(const DBUSUserInfo& who, int group, int code)
{
    LoggerOperatorInterface logger;
    // Fields not set below keep the library's defaults. The event is logged last, once time, user,
    // address and codes are in.
    DataOperator record = LoggerOperatorInterface::createDefault();
    record.time = LoggerTimespec(TimeUtils::getTime());
    record.userNumber = who.number;
    logger.setUser(who.userName, record);
    logger.setIp(who.address, record);
    record.action = group;
    record.object = code;
    logger.logEvent(record);
}

} // namespace corelogger
