/*
 * Passes the calls of its users on to the one LoggerDatabase instance, so every DatabaseInterface
 * object shows and changes the same database. The mount check is the exception: it asks
 * LoggerSDCard directly and needs no card object.
 */
#include "DatabaseInterface.h"

#include "LoggerDatabase.h"
#include "LoggerTestHook.h"

void DatabaseInterface::setWriterMode(bool writer) { LoggerDatabase::instance().setWriterMode(writer); }
bool DatabaseInterface::isWriterMode() const { return LoggerDatabase::instance().isWriterMode(); }

// Success means that sdCard(true) gave a card object. The getter below passes false instead and
// hands on whatever pointer it receives.
bool DatabaseInterface::initializeSDCard() { return LoggerDatabase::instance().sdCard(true) != nullptr; }
LoggerSDCard* DatabaseInterface::getLoggerSDCard() const { return LoggerDatabase::instance().sdCard(false); }
bool DatabaseInterface::isSdcardMounted() const { return LoggerSDCard::isMounted(); }

bool DatabaseInterface::initialize(const QString& descriptionPath)
{
    return LoggerDatabase::instance().initialize(descriptionPath);
}
bool DatabaseInterface::isInitialized() const
{
    // The test fault changes only this answer: the database may be open and stays open while
    // callers are told that it is not initialized.
    return LoggerDatabase::instance().isOpen() && !LoggerTestHook::has(LoggerTestHook::DatabaseNotInitialized);
}
void DatabaseInterface::close() { LoggerDatabase::instance().close(); }

void DatabaseInterface::initializeCompleted() { LoggerDatabase::instance().initializeCompleted(); }
bool DatabaseInterface::isInitializeCompleted() const { return LoggerDatabase::instance().isInitializeCompleted(); }

bool DatabaseInterface::startStopLoggers(bool start) { return LoggerDatabase::instance().startStopLoggers(start); }
bool DatabaseInterface::areLoggersStarted() const { return LoggerDatabase::instance().areLoggersStarted(); }
void DatabaseInterface::setShouldStartLoggers(bool shouldStart)
{
    LoggerDatabase::instance().setShouldStartLoggers(shouldStart);
}
bool DatabaseInterface::shouldStartLoggers() const { return LoggerDatabase::instance().shouldStartLoggers(); }
bool DatabaseInterface::deleteAllLoggers() { return LoggerDatabase::instance().deleteAllLoggers(); }

LoggerState DatabaseInterface::getLoggerState() const { return LoggerDatabase::instance().loggerState(); }
QString DatabaseInterface::getLastError() const { return LoggerDatabase::instance().lastError(); }
QString DatabaseInterface::getDatabaseFile() const { return LoggerDatabase::instance().databaseFile(); }
