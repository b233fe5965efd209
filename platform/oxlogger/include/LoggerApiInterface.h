#pragma once
// The library's view for the modules that control or watch the loggers.
//
//   std::unique_ptr<LoggerApiInterface> api(LoggerApiInterface::getApi());
//   int n = api->getNumberOfLoggers();

#include "LoggerState.h"

#include <QString>

class QObject;

class LoggerApiInterface
{
public:
    // A new API object; the caller owns and deletes it.
    static LoggerApiInterface* getApi();
    virtual ~LoggerApiInterface() = default;

    // Loggers registered with the library in this process.
    virtual int getNumberOfLoggers() const;
    // The logger state word (LoggerState.h).
    virtual LoggerState getLoggerState() const;

    // Registers a receiver of the logger state word: its slot
    // loggerStateChanged(LoggerState) is invoked in the receiver's own
    // thread (queued) with the present word at once and with every change.
    // False when the object has no such slot. A receiver that is destroyed
    // is dropped by itself.
    virtual bool registerLoggerStateReceiver(QObject* receiver);
    virtual bool unregisterLoggerStateReceiver(QObject* receiver);

    // Text of the last failure of the library (DatabaseInterface::getLastError).
    static QString getLastError();

protected:
    LoggerApiInterface() = default;
};
