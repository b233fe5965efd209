#pragma once
// Set-up of the tracing system of a program.

#include <log4cxx/logger.h>

#include <string>

// Loads a log4cxx XML track configuration. Returns the logger a program's
// entry writes its own lines to (the root logger). When the file cannot be
// loaded a basic console configuration is used instead, so that the program
// still logs.
log4cxx::LoggerPtr initializeTrackSystem(const std::string& configFile);

// Routes qDebug/qInfo/qWarning/qCritical/qFatal into the logger "Qt".
void installQtMessageHandler();
void uninstallQtMessageHandler();
