// The Modbus servers' entry. The TCP server is a supervising process with
// two forked server processes (port 502, and the configured second port);
// the RTU server is one process on the RS-485 line.
#include "CharacteristicsLibrary.h"
#include "Configuration.h"
#include "ModbusGroups.h"
#include "PollingThread.h"
#include "ServerGlobals.h"

#include <ConfigFiles.h>
#include <CoreIO.h>
#include <FileCreationMask.h>
#include <SignalHandler.h>
#include <TrackObject.h>
#include <TrackSystem.h>

#include "mb.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <new>

#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace mbserver;

namespace {

#ifdef OX_MB_TCP
constexpr const char* kName = "ox-modbus-server-tcp";
constexpr const char* kDescription = "Modbus/TCP-Server für das Vela core-system.";
constexpr const char* kTrackFile = "ox-modbus-server-tcp.trackconfig.xml";
#else
constexpr const char* kName = "ox-modbus-server-rtu";
constexpr const char* kDescription = "Modbus/RTU-Server für das Vela core-system.";
constexpr const char* kTrackFile = "ox-modbus-server-rtu.trackconfig.xml";
#endif

// The orderly end of every process that got as far as the library.
int finish(std::unique_ptr<CharacteristicsLibrary>& library, const log4cxx::LoggerPtr& logger, int code)
{
    library.reset();
    if (gCoreIo != nullptr) {
        oxcoreio::CoreIO* io = gCoreIo;
        gCoreIo = nullptr;
        delete io;
    }
    delete gMbGroupsPtr;
    gMbGroupsPtr = nullptr;
    TRACK_LOG_INFO(logger, "Terminating with exit code " << code);
    return code;
}

void disableFunction(int& failures, unsigned char code, const char* name, const log4cxx::LoggerPtr& logger)
{
    if (eMBRegisterCB(code, nullptr) != MB_ENOERR) {
        TRACK_LOG_FATAL(logger, "Cannot disable modbus function '" << name << "'");
        ++failures;
    }
}

int serve(int argc, char** argv, Configuration::InitMode mode, const log4cxx::LoggerPtr& logger)
{
    QCoreApplication app(argc, argv);
#ifndef OX_MB_TCP
    // The image client's retry timer and its watch of the image's owner run
    // on the application's event loop: made before the application, they
    // never ran, and the server found a restarted main program only when a
    // request came, answering it and those that followed "busy" until it
    // had looked the image up again.
    if (!initializeCoreIo(logger))
        return 1;
#endif
    auto* config = new Configuration();
    if (!config->initialize(mode)) {
        delete config;
        return 1;
    }
    if (eMBEnable() != MB_ENOERR) {
        TRACK_LOG_FATAL(logger, "mainProcess(): eMBEnable() failed");
        delete config;
        return 1;
    }
    gPollingThread.start(QThread::InheritPriority);
    const int result = QCoreApplication::exec();
    gPollingThread.requestStop();
    // From here the main thread only waits in stack calls: forks need not
    // wait for it to park.
    enterStackCall();
    if (const eMBErrorCode rc = eMBDisable())
        TRACK_LOG_WARN(logger, "eMBDisable() failed: " << rc);
    if (const eMBErrorCode rc = eMBClose())
        TRACK_LOG_WARN(logger, "eMBClose() failed: " << rc);
    if (gPollingThread.wait(10000) && !gPollingThread.awaitSystemThreadEnd(2000))
        TRACK_LOG_WARN(logger, "The polling thread has not ended two seconds after its loop");
    leaveStackCall();
#ifndef OX_MB_TCP
    // Ended with the event loop it ran on, once no request can use it.
    if (gPollingThread.isFinished()) {
        oxcoreio::CoreIO* io = gCoreIo;
        gCoreIo = nullptr;
        delete io;
    }
#endif
    delete config;
    return result;
}

#ifdef OX_MB_TCP
int mainProcess(int argc, char** argv, Configuration::InitMode mode, const log4cxx::LoggerPtr& logger)
{
    updateMdcPid();
    if (::setpgid(0, 0) != 0) {
        TRACK_LOG_ERROR(logger, "Cannot change the PGID of the process: " << std::strerror(errno));
        return 1;
    }
    return serve(argc, argv, mode, logger);
}
#endif

}  // namespace

#ifdef OX_MB_TCP
namespace {
// Waits at most seconds for the child to end. SIGCHLD is ignored, so the
// children leave no zombies: waitpid answers ECHILD once the child is gone.
bool awaitEnd(pid_t child, int seconds)
{
    timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const pid_t rc = ::waitpid(child, nullptr, WNOHANG);
        if (rc == child || (rc < 0 && errno == ECHILD))
            return true;
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= seconds)
            return false;
        const timespec pause {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// A server and its client processes: its group, which both the server and
// this process make (whichever runs first); should the group not exist yet
// after all, the server itself.
void signalServer(pid_t server, int signo)
{
    if (::kill(-server, signo) != 0)
        ::kill(server, signo);
}

// In the supervisor right after a fork: the server leads its own group from
// now on, whether or not it has reached its own setpgid, so the stop always
// finds it. A server that got there first (or is gone) makes this fail
// harmlessly.
void makeGroupLeader(pid_t server)
{
    ::setpgid(server, server);
}
}  // namespace
#endif

int main(int argc, char** argv)
{
    // Nothing made here is writable by others, whatever the starter's mask.
    restrictFileCreationMask();
#ifdef OX_MB_TCP
    peMBTCPNewClientCB = &eMBTCPNewClientCB;
#endif
    // Every process here makes its own application object after a fork. The
    // GLib event dispatcher runs the main thread on GLib's process-wide
    // default context, whose wake-up descriptor outlives the application
    // object and is inherited by every fork: the supervisor, both servers
    // and the attachment child would share one, and a wake-up meant for one
    // (a posted call, the end of the event loop on SIGTERM) would be
    // swallowed by another. Qt's own dispatcher makes its wake-up descriptor
    // with each application object.
    qputenv("QT_NO_GLIB", "1");
    if (installSignalHandler(kName) == -1) {
        std::fputs("Abort. Cannot install signal handler, see systemlog for details.\n", stderr);
        return 1;
    }
    VersionInfo versionInfo;
    versionInfo.version = QVersionNumber(1, 10, 1798);
    versionInfo.builder = QStringLiteral("yocto");
    const QString version = versionString(versionInfo);
    QString trackFile;
    {
        QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationName(QString::fromLatin1(kName));
        QCoreApplication::setApplicationVersion(version);
        QCommandLineParser parser;
        parser.setApplicationDescription(QString::fromUtf8(kDescription));
        parser.addHelpOption();
        parser.addVersionOption();
        QCommandLineOption track(QStringList{QStringLiteral("track")},
                                 QCoreApplication::translate("main", "track configuration file"),
                                 QStringLiteral("filename"));
        parser.addOption(track);
        parser.process(app);
        QTextStream err(stderr);
        trackFile = getConfigFileName(QString::fromLatin1(kTrackFile), parser, track, err);
    }
    if (trackFile.isEmpty())
        return 1;

    updateMdcPid();
    const log4cxx::LoggerPtr logger = initializeTrackSystem(trackFile.toUtf8().toStdString());
    TRACK_LOG_INFO(logger, "Starting (Version " << version << ", Build " << __DATE__ << " " << __TIME__ << ")");
    (void)log4cxx::Logger::getLogger("Callbacks");

    auto library = std::make_unique<CharacteristicsLibrary>();
    if (!library->load(QStringLiteral("ox-mb-characteristics"), 4)) {
        TRACK_LOG_FATAL(logger, library->errorString());
        return finish(library, logger, 1);
    }
    const CharacteristicsSymbols& sym = library->symbols();
    gMbGroupsPtr = new (std::nothrow) ModbusGroups(&sym);
    if (gMbGroupsPtr == nullptr) {
        TRACK_LOG_FATAL(logger, "Cannot instantiate ModbusGroups instance");
        return finish(library, logger, 1);
    }
    const int shmId = getSharedMemoryId();
    // A stop asked for while it waited ends it even when the image came in
    // the meantime: the signal went to the wait, not to the event loop.
    if (stoppedWhileWaitingForImage()) {
        TRACK_LOG_INFO(logger, "Stopped while waiting for the main program's process image");
        return finish(library, logger, 0);
    }
    if (shmId == -1) {
        TRACK_LOG_ERROR(logger, "Cannot get shared memory segment identifier");
        return finish(library, logger, 1);
    }
    void* image = ::shmat(shmId, nullptr, SHM_RDONLY);
    if (image == reinterpret_cast<void*>(-1)) {
        TRACK_LOG_ERROR(logger, "Cannot attach shared memory segment: " << std::strerror(errno));
        return finish(library, logger, 1);
    }
    std::vector<void*> bases{image};
    if (*sym.gFreeModbusImageEnable && !sym.gFreeModbusImageNamePostfix->empty())
        createFreeImages(*sym.gFreeModbusImageNamePostfix, *sym.gFreeModbusImageSize, bases, logger);
    try {
        gMbGroupsPtr->rebase(bases);
    } catch (const std::exception& e) {
        TRACK_LOG_FATAL(logger, "Cannot place the register tables on the images: " << e.what());
        return finish(library, logger, 1);
    }
    mbserver::gUseVariantTypeReadRegisterGroups = *sym.gUseVariantTypeReadRegisterGroups;

    const unsigned char dataLen = *sym.gMbReportSlaveIdDataLen;
    if (dataLen == 0 || eMBSetSlaveID(*sym.gMbSlaveId, sym.gMbReportSlaveIdData[0], sym.gMbReportSlaveIdData + 1,
                                      static_cast<USHORT>(dataLen - 1)) != MB_ENOERR) {
        TRACK_LOG_FATAL(logger, "Cannot set information for ReportSlaveID()");
        return finish(library, logger, 1);
    }
    int failures = 0;
    if (*sym.gDisableAllCoilFuncs) {
        disableFunction(failures, 1, "Read Coils", logger);
        disableFunction(failures, 5, "Write Single Coil", logger);
        disableFunction(failures, 15, "Write Multiple Coils", logger);
    }
    if (*sym.gDisableReadWriteMultipleRegsFunc)
        disableFunction(failures, 23, "Read/Write Multiple Registers", logger);
    if (failures > 0)
        return finish(library, logger, 1);

#ifdef OX_MB_TCP
    installForkGate();
    if (std::signal(SIGCHLD, SIG_IGN) == SIG_ERR)
        TRACK_LOG_WARN(logger, "Cannot ignore signal SIGCHLD: " << std::strerror(errno));
    const pid_t first = ::fork();
    if (first < 0) {
        TRACK_LOG_ERROR(logger, "Cannot fork process: " << std::strerror(errno));
        return finish(library, logger, 1);
    }
    if (first == 0) {
        installSignalHandlerInChild(kName);
        return finish(library, logger, mainProcess(argc, argv, Configuration::TcpStandard, logger));
    }
    makeGroupLeader(first);
    const pid_t second = ::fork();
    if (second < 0) {
        TRACK_LOG_ERROR(logger, "Cannot fork process: " << std::strerror(errno));
        return finish(library, logger, 1);
    }
    if (second == 0) {
        installSignalHandlerInChild(kName);
        beMBTCPIgnoreDefaultPortListener = 1;
        return finish(library, logger, mainProcess(argc, argv, Configuration::TcpAdditional, logger));
    }
    makeGroupLeader(second);
    int result = 0;
    {
        QCoreApplication app(argc, argv);
        result = QCoreApplication::exec();
    }
    // Each server leads a process group with its client processes: the
    // clients end with it.
    signalServer(first, SIGTERM);
    signalServer(second, SIGTERM);
    // The supervisor ends after its servers, so that whoever restarts it
    // finds port 502 and the images free; a server that has not ended
    // within 10 s is killed with its group.
    for (const pid_t server : {first, second}) {
        if (!awaitEnd(server, 10)) {
            TRACK_LOG_WARN(logger, "Server process " << server << " did not end on SIGTERM; killing it");
            signalServer(server, SIGKILL);
            awaitEnd(server, 10);
        }
    }
    return finish(library, logger, result);
#else
    return finish(library, logger, serve(argc, argv, Configuration::Rtu, logger));
#endif
}
