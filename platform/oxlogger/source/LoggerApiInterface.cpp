/*
 * A narrow view of the same LoggerDatabase that DatabaseInterface uses: logger count, state, last
 * error and the receivers of state changes.
 */
#include "LoggerApiInterface.h"

#include "LoggerDatabase.h"

// Each call makes a new object; none is shared or remembered here.
LoggerApiInterface* LoggerApiInterface::getApi() { return new LoggerApiInterface(); }
int LoggerApiInterface::getNumberOfLoggers() const { return LoggerDatabase::instance().numberOfLoggers(); }
LoggerState LoggerApiInterface::getLoggerState() const { return LoggerDatabase::instance().loggerState(); }
QString LoggerApiInterface::getLastError() { return LoggerDatabase::instance().lastError(); }
bool LoggerApiInterface::registerLoggerStateReceiver(QObject* receiver)
{
    return LoggerDatabase::instance().addStateReceiver(receiver);
}
bool LoggerApiInterface::unregisterLoggerStateReceiver(QObject* receiver)
{
    return LoggerDatabase::instance().removeStateReceiver(receiver);
}
