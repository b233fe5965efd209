/*
 * Gives the logger interfaces inert bodies: opening, starting, deleting and logging answer false,
 * texts come back empty, and states and counts are 0. No card or database is touched, and the
 * answers do not depend on the order of calls. The operator interface's enabled flag is the one
 * setting that is kept.
 */
#include "DatabaseInterface.h"
#include "LoggerApiInterface.h"
#include "LoggerMemoryInterface.h"
#include "LoggerOperatorInterface.h"

QString LoggerSDCard::storagePath() { return QString(); }
bool LoggerSDCard::isMounted() { return false; }
LoggerSDCard::LoggerSDCard(QObject* parent) : QObject(parent) {}

void DatabaseInterface::setWriterMode(bool) {}
bool DatabaseInterface::isWriterMode() const { return false; }
bool DatabaseInterface::initializeSDCard() { return false; }
// Null matches the failed initializeSDCard above; a caller has to check it before connecting to
// the card's signals.
LoggerSDCard* DatabaseInterface::getLoggerSDCard() const { return nullptr; }
bool DatabaseInterface::isSdcardMounted() const { return false; }
bool DatabaseInterface::initialize(const QString&) { return false; }
bool DatabaseInterface::isInitialized() const { return false; }
void DatabaseInterface::close() {}
void DatabaseInterface::initializeCompleted() {}
bool DatabaseInterface::isInitializeCompleted() const { return false; }
bool DatabaseInterface::startStopLoggers(bool) { return false; }
bool DatabaseInterface::areLoggersStarted() const { return false; }
void DatabaseInterface::setShouldStartLoggers(bool) {}
bool DatabaseInterface::shouldStartLoggers() const { return false; }
bool DatabaseInterface::deleteAllLoggers() { return false; }
LoggerState DatabaseInterface::getLoggerState() const { return 0; }
QString DatabaseInterface::getLastError() const { return QString(); }
QString DatabaseInterface::getDatabaseFile() const { return QString(); }

LoggerOperatorInterface::LoggerOperatorInterface(QObject*) {}
LoggerOperatorInterface::~LoggerOperatorInterface() = default;
DataOperator LoggerOperatorInterface::createDefault() { return DataOperator(); }
bool LoggerOperatorInterface::initialize() { return false; }
// The operator record stays as the caller filled it; neither user nor address is entered.
void LoggerOperatorInterface::setUser(const QString&, DataOperator&) const {}
void LoggerOperatorInterface::setIp(const QString&, DataOperator&) {}
// isEnabled reads this flag back, but logEvent answers false whatever its value.
void LoggerOperatorInterface::setEnabled(bool e) { mEnabled = e; }
bool LoggerOperatorInterface::isEnabled() const { return mEnabled; }
bool LoggerOperatorInterface::logEvent(DataOperator) { return false; }
void LoggerOperatorInterface::closeTimer() {}
int LoggerOperatorInterface::pendingEvents() { return 0; }

bool LoggerMemoryInterface::readDiskInfo() { return false; }

// Every call allocates a new object and keeps no pointer to it, so the caller has to delete it, by
// a unique_ptr for instance.
LoggerApiInterface* LoggerApiInterface::getApi() { return new LoggerApiInterface(); }
int LoggerApiInterface::getNumberOfLoggers() const { return 0; }
LoggerState LoggerApiInterface::getLoggerState() const { return 0; }
QString LoggerApiInterface::getLastError() { return QString(); }
