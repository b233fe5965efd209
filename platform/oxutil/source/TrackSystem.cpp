/*
 * Configures log4cxx from an XML file or with its basic set-up, and passes Qt's own messages on to
 * the log4cxx logger "Qt" until the earlier handler is put back.
 */
#include "TrackSystem.h"

#include "TrackObject.h"

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/xml/domconfigurator.h>

#include <QtGlobal>

#include <sys/stat.h>

log4cxx::LoggerPtr initializeTrackSystem(const std::string& configFile)
{
    struct stat st {};
    // An empty name, a path that does not exist and a directory all lead to the basic
    // configuration, which logs to the console.
    if (!configFile.empty() && ::stat(configFile.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        log4cxx::xml::DOMConfigurator::configure(configFile);
    } else {
        log4cxx::BasicConfigurator::configure();
    }
    return log4cxx::Logger::getRootLogger();
}

namespace {

QtMessageHandler gPreviousHandler = nullptr;

void qtMessageToLog(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Qt");
    const std::string text = message.toStdString();
    const char* function = context.function ? context.function : "";
    switch (type) {
    case QtDebugMsg:
        LOG4CXX_DEBUG(logger, function << " " << text);
        break;
    case QtInfoMsg:
        LOG4CXX_INFO(logger, function << " " << text);
        break;
    case QtWarningMsg:
        LOG4CXX_WARN(logger, function << " " << text);
        break;
    case QtCriticalMsg:
        // Unlike the plain macros above, the TRACK_LOG ones also raise TrackObject's counters. Qt
        // ends the process itself after a handler returns from a fatal message.
        TRACK_LOG_ERROR(logger, function << " " << text);
        break;
    case QtFatalMsg:
        TRACK_LOG_FATAL(logger, function << " " << text);
        break;
    }
}

} // namespace

void installQtMessageHandler()
{
    QtMessageHandler previous = qInstallMessageHandler(qtMessageToLog);
    // A second install gets this same handler back as the previous one; saving it would lose the
    // handler to restore.
    if (previous != qtMessageToLog) {
        gPreviousHandler = previous;
    }
}

void uninstallQtMessageHandler()
{
    qInstallMessageHandler(gPreviousHandler);
    gPreviousHandler = nullptr;
}
