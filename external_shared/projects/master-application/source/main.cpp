// The measurement program ox-hx7400: finds its files, builds the module
// network through the core system, prepares the logger database, serves the
// command services on the system bus and runs until SIGTERM or SIGINT.

#include "CommandServicesServer.h"
#include "ConfigFiles.h"
#include "CoreSystem.h"
#include "DatabaseInterface.h"
#include "ErrorManagement.h"
#include "ModuleRegistration.h"
#include "ThreadList.h"

#include <FileCreationMask.h>
#include <OxRoot.h>
#include <SignalHandler.h>
#include <TrackObject.h>
#include <TrackSystem.h>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <QTextStream>
#include <QThread>

#include <log4cxx/logger.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

// A component loaded into the process may set both to be told when the
// system has started.
extern "C" {
void (*gMainNotifySystemStartedCallback)(void*) = nullptr;
void* gMainNotifySystemStartedContext = nullptr;
}

namespace {

const char* const kApplicationName = "HX7400";

void reportStop(ErrorCodes code, int line, const QString& text)
{
    ErrorManagement::Error(ErrorTypeStop, code, QStringLiteral("main"), line, text.toStdString());
}

// The one running instance of the program: the process image's segment,
// semaphore set and change condition, the FRAM and the bus name belong to
// it. A second start must not touch any of them (removing the semaphore set
// of a running instance takes its lock away from it and its peers), so it
// takes this lock first and ends when another instance holds it. The kernel
// releases the lock when its holder ends, however it ends.
const char* const kInstanceLock = "/run/ox-hx7400.lock";
int gInstanceLock = -1;

// True when this process holds the lock; otherwise why not.
bool takeInstanceLock(std::string& why)
{
    QDir().mkpath(oxPath(QStringLiteral("/run")));
    const std::string path = oxPath(kInstanceLock);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd == -1) {
        why = "Cannot open the instance lock " + path + ": " + std::strerror(errno) + "; this start is refused";
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        char holder[24] = {};
        const ssize_t n = pread(fd, holder, sizeof holder - 1, 0);
        ::close(fd);
        if (error == EWOULDBLOCK) {
            const QString pid = QString::fromLatin1(holder, n > 0 ? static_cast<int>(n) : 0).trimmed();
            why = "Another instance of " + std::string(kApplicationName) + " runs (pid "
                  + (pid.isEmpty() ? std::string("unknown") : pid.toStdString()) + ", lock " + path
                  + "): this start is refused and leaves the running instance's shared objects alone";
        } else {
            why = "Cannot take the instance lock " + path + ": " + std::strerror(error) + "; this start is refused";
        }
        return false;
    }
    // Who holds it, for the refusal of a later start.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // When this fails the lock holds all the same; only a refusal lacks the pid.
    const bool noted = ftruncate(fd, 0) == 0 && pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
    (void)noted;
    gInstanceLock = fd;
    return true;
}

// A core system whose threads did not all stop: the modules and channels
// living in them may still use it, so it is never destroyed. Reachable from
// here until the process ends.
CoreSystem* gCoreLeftAlive = nullptr;

// What the entry creates after the track system is up, released in the
// fixed order of the shutdown: server, database interface, core system.
struct Objects
{
    std::unique_ptr<CommandServicesServer> server;
    std::unique_ptr<DatabaseInterface> database;
    std::unique_ptr<CoreSystem> core;

    void release(const log4cxx::LoggerPtr& logger)
    {
        server.reset();
        database.reset();
        if (core && !core->threadsLeftRunning().isEmpty()) {
            TRACK_LOG_ERROR(logger, "The core system with its modules and channels is left alive: the threads "
                                        << core->threadsLeftRunning().join(QStringLiteral(", ")).toStdString()
                                        << " did not stop");
            gCoreLeftAlive = core.release();
        }
        core.reset();
    }
};

// How the start-up ended.
struct RunResult
{
    int exitCode = 1; // the event loop's, or 1
    // A start-up file is missing: the program ends before it has touched
    // the system log.
    bool fileMissing = false;
    bool loopRan = false;
    bool syslogOpen = false;
};

// Start-up from step 7 on.
void run(QCoreApplication& app, const log4cxx::LoggerPtr& logger, bool hasLogger, bool disableServer,
         const QCommandLineParser& parser, const QCommandLineOption& metaDatOption,
         const QCommandLineOption& metaXmlOption, const QCommandLineOption& projectOption, Objects& objects,
         RunResult& result)
{
    QThread::currentThread()->setObjectName(QStringLiteral("MainThread"));
    ThreadList::appendThread(QThread::currentThread());

    QString metaDatText;
    QString metaXmlText;
    QString projectText;
    QString databaseText;
    QTextStream metaDatOut(&metaDatText);
    QTextStream metaXmlOut(&metaXmlText);
    QTextStream projectOut(&projectText);
    QTextStream databaseOut(&databaseText);
    const QString metaDat = getConfigFileName(QStringLiteral("meta.dat"), parser, metaDatOption, metaDatOut);
    const QString metaXml = getConfigFileName(QStringLiteral("meta.xml"), parser, metaXmlOption, metaXmlOut);
    const QString projectFiles =
        getConfigFileName(QStringLiteral("ProjectFileNames.xml"), parser, projectOption, projectOut);
    const QString database = findConfigFile(QStringLiteral("database.xml"), databaseOut);
    projectOut.flush();
    databaseOut.flush();

    if (projectFiles.isEmpty()) {
        reportStop(ErrorCodeFileMissing, __LINE__, projectText);
        result.fileMissing = true;
        return;
    }
    if (database.isEmpty()) {
        reportStop(ErrorCodeFileMissing, __LINE__, databaseText);
        result.fileMissing = true;
        return;
    }
    if (metaDat.isEmpty() && metaXml.isEmpty()) {
        reportStop(ErrorCodeFileMissing, __LINE__, QStringLiteral("No meta data found"));
        result.fileMissing = true;
        return;
    }

    openlog(nullptr, LOG_PID, LOG_AUTHPRIV);
    result.syslogOpen = true;

    std::string refused;
    if (!takeInstanceLock(refused)) {
        reportStop(ErrorCodeCoreStartFailed, __LINE__, QString::fromStdString(refused));
        return;
    }

    objects.core = std::make_unique<CoreSystem>(metaDat, metaXml, database, projectFiles);
    CoreSystem& core = *objects.core;
    core.initTrackSystem();
    if (!core.start()) {
        reportStop(ErrorCodeCoreStartFailed, __LINE__, QStringLiteral("Unable to start the core-system."));
        return;
    }

    objects.database = std::make_unique<DatabaseInterface>();
    objects.database->setWriterMode(true);
    if (!objects.database->initializeSDCard()) {
        TRACK_LOG_ERROR(logger, "Logger SDCard Handler not initialized");
    }

    if (hasLogger) {
        const int timeout = 3600;
        if (!core.hasWatchdog()) {
            // The missing device was reported once, when the core system
            // started ("Cannot open watchdog"); a second error for the same
            // absence would only count it twice.
            TRACK_LOG_WARN(logger, "No kernel watchdog: timeout of " << timeout << " seconds not set");
        } else if (core.setWatchdogTimeout(timeout)) {
            TRACK_LOG_INFO(logger, "Successfully set kernel watchdog timeout to " << timeout << " seconds");
        } else {
            TRACK_LOG_ERROR(logger, "Set kernel watchdog timeout to " << timeout << " seconds failed");
        }
        if (core.initializeDatabase()) {
            QThread::msleep(500);
        } else {
            ErrorManagement::Error(ErrorTypeInfo, ErrorCodeInitFailed, QStringLiteral("main"), __LINE__,
                                   "Unable to initialize the data base." +
                                       objects.database->getLastError().toStdString());
        }
    } else {
        TRACK_LOG_INFO(logger, "No logger");
    }

    if (!core.initializeModules()) {
        TRACK_LOG_ERROR(logger, "Initialisation aborted due to en error.");
        return;
    }
    // The loggers are initialised: a start asked for before (".startAlways"
    // of the logger control) runs now, before any module thread does.
    core.setLoggerInitializedCompleted();

    objects.server = std::make_unique<CommandServicesServer>(&core);
    if (!objects.server->registerConfigurationSlots()) {
        reportStop(ErrorCodeInitFailed, __LINE__, QStringLiteral("Unable to register configuration change slots."));
        return;
    }
    if (!disableServer && !objects.server->initialize(core.getSharedMemoryKey())) {
        reportStop(ErrorCodeInitFailed, __LINE__,
                   QStringLiteral("Unable to initialize the command services server."));
        return;
    }

    ThreadList::startThreads();
    ErrorManagement::TrackMemorySize();
    core.userConfigurationApplied(0);
    ErrorManagement::setSystemInitialized();

    if (gMainNotifySystemStartedCallback != nullptr && gMainNotifySystemStartedContext != nullptr) {
        gMainNotifySystemStartedCallback(gMainNotifySystemStartedContext);
    }

    result.loopRan = true;
    result.exitCode = app.exec();
}

} // namespace

int main(int argc, char* argv[])
{
    // Nothing made here is writable by others, whatever the starter's mask.
    restrictFileCreationMask();
    if (installSignalHandler(kApplicationName) == -1) {
        std::cerr << "Abort. Cannot install signal handler, see systemlog for details." << std::endl;
        return 1;
    }

    // Qt's own event dispatcher rather than GLib's: its wake-up of a
    // thread is written once until that thread runs, where GLib's is
    // written for every event posted. The measurement threads post several
    // queued signals per sample block. Set before the application exists;
    // an explicit setting in the environment is kept.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) {
        qputenv("QT_NO_GLIB", "1");
    }
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(versionString(applicationVersionInfo()));
    QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationName));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QCoreApplication::translate("main", "Test-Applikation für das Vela core-system."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption trackOption(QStringLiteral("track"),
                                         QCoreApplication::translate("main", "track configuration file"),
                                         QStringLiteral("filename"));
    const QCommandLineOption metaDatOption(QStringLiteral("metadat"),
                                           QCoreApplication::translate("main", "configuration file: metadat"),
                                           QStringLiteral("filename"));
    const QCommandLineOption metaXmlOption(QStringLiteral("metaxml"),
                                           QCoreApplication::translate("main", "configuration file: metaxml"),
                                           QStringLiteral("filename"));
    const QCommandLineOption projectOption(QStringLiteral("projectfiles"),
                                           QCoreApplication::translate("main", "configuration file: project"),
                                           QStringLiteral("filename"));
    const QCommandLineOption loggerOption(QStringList {QStringLiteral("l"), QStringLiteral("haslogger")},
                                          QCoreApplication::translate("main", "Initializes the Logger."));
    const QCommandLineOption noServerOption(
        QStringList {QStringLiteral("s"), QStringLiteral("disable_cs_server")},
        QCoreApplication::translate("main", "Disable Command Service Server."));
    parser.addOption(trackOption);
    parser.addOption(metaDatOption);
    parser.addOption(metaXmlOption);
    parser.addOption(projectOption);
    parser.addOption(loggerOption);
    parser.addOption(noServerOption);
    parser.process(app);
    const bool hasLogger = parser.isSet(loggerOption);
    const bool disableServer = parser.isSet(noServerOption);

    QTextStream err(stderr);
    const QString trackFile =
        getConfigFileName(QStringLiteral("ox-hx7400.trackconfig.xml"), parser, trackOption, err);
    err.flush();
    if (trackFile.isEmpty()) {
        return 1;
    }
    const log4cxx::LoggerPtr logger = initializeTrackSystem(trackFile.toLocal8Bit().toStdString());
    installQtMessageHandler();

    // The module libraries register their classes by name.
    registerModuleClasses();

    Objects objects;
    RunResult result;
    int exitCode = 1;
    try {
        TRACK_LOG_INFO(logger, std::string(91, '-'));
        TRACK_LOG_INFO(logger, "Starting master-application " << kApplicationName << " (Version "
                                                             << QCoreApplication::applicationVersion()
                                                             << ", Build " << __DATE__ << " " << __TIME__
                                                             << ", pid " << ::getpid() << ")");
        run(app, logger, hasLogger, disableServer, parser, metaDatOption, metaXmlOption, projectOption, objects,
            result);
        exitCode = result.exitCode;
        if (result.fileMissing) {
            objects.release(logger);
            uninstallQtMessageHandler();
            ThreadList::releaseThreads();
            return 1;
        }
        if (result.loopRan) {
            TRACK_LOG_INFO(logger, "Terminating Core-System");
            // Stops the modules, the loggers and every thread, then writes
            // the persistent records.
            objects.core->stop();
        }
        objects.release(logger);
    } catch (const std::exception& e) {
        TRACK_LOG_FATAL(logger, "Unhandled Exception catched! (" << e.what() << ")");
        objects.release(logger);
        exitCode = 1;
    } catch (...) {
        TRACK_LOG_FATAL(logger, "Unhandled Exception catched!");
        objects.release(logger);
        exitCode = 1;
    }

    if (gCoreLeftAlive != nullptr) {
        // A thread that did not stop still uses the core system, the
        // application object and the process-wide objects: destroying any
        // of them under it would crash the process. It ends here instead,
        // with its stop reported as failed.
        TRACK_LOG_FATAL(logger, "Terminating " << kApplicationName
                                               << " without clean-up: not every thread stopped; exit code 1");
        if (result.syslogOpen) {
            closelog();
        }
        std::fflush(nullptr);
        std::_Exit(1);
    }
    TRACK_LOG_INFO(logger, "Terminating " << kApplicationName << " with exit code " << exitCode);
    uninstallQtMessageHandler();
    if (result.syslogOpen) {
        closelog();
    }
    ThreadList::releaseThreads();
    return exitCode;
}
