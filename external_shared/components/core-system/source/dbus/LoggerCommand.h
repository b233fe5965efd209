#pragma once
// The command argument of loggerOperation on the bus: a structure of one
// signed 32-bit integer, D-Bus signature "(i)". Any integer is taken when
// demarshalling; the server checks the range.

#include <QMetaType>
#include <QString>

#include <cstdint>

class QDBusArgument;

enum LoggerCommand : std::int32_t {
    LoggerCommandStart = 0,
    LoggerCommandStop = 1,
    LoggerCommandReset = 2,
};
Q_DECLARE_METATYPE(LoggerCommand)

QDBusArgument& operator<<(QDBusArgument& argument, const LoggerCommand& command);
const QDBusArgument& operator>>(const QDBusArgument& argument, LoggerCommand& command);

// "Start", "Stop", "Reset"; empty for any other value.
QString loggerCommandText(LoggerCommand command);

// Registers the Qt meta type "LoggerCommand" and its D-Bus marshalling;
// calling it again is harmless.
void registerLoggerCommandType();
