/*
 * Carries a logger command over the bus as a structure and turns it into text; the two stream
 * operators must mirror each other and take effect through the registration at the end.
 */
#include "LoggerCommand.h"

#include <QDBusArgument>
#include <QDBusMetaType>

QDBusArgument& operator<<(QDBusArgument& argument, const LoggerCommand& command)
{
    argument.beginStructure();
    argument << qint32(command);
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, LoggerCommand& command)
{
    qint32 value = 0;
    argument.beginStructure();
    argument >> value;
    argument.endStructure();
    // The enum's fixed underlying type keeps an unknown number such as 7 intact, which then gets
    // no text below.
    command = LoggerCommand(value);
    return argument;
}

QString loggerCommandText(LoggerCommand command)
{
    switch (command) {
    case LoggerCommandStart:
        return QStringLiteral("Start");
    case LoggerCommandStop:
        return QStringLiteral("Stop");
    case LoggerCommandReset:
        return QStringLiteral("Reset");
    }
    return QString();
}

void registerLoggerCommandType()
{
    qRegisterMetaType<LoggerCommand>("LoggerCommand");
    // Binds the two operators above to the type, so it must run before a command is marshalled.
    qDBusRegisterMetaType<LoggerCommand>();
}
