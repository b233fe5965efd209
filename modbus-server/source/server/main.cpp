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
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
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

#ifdef OX_MB_TCP
// The write end of this server process's pipe to the supervisor: one byte
// once it serves (its stack enabled and polled), then closed.
int gServingFd = -1;
#endif

void announceServing()
{
#ifdef OX_MB_TCP
    if (gServingFd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(gServingFd, &byte, 1);
        ::close(gServingFd);
        gServingFd = -1;
    }
#endif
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
    announceServing();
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
// Waits at most seconds for the child to end; its wait status in status.
bool awaitEnd(pid_t child, int seconds, int& status)
{
    timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const pid_t rc = ::waitpid(child, &status, WNOHANG);
        if (rc == child)
            return true;
        if (rc < 0 && errno == ECHILD) {
            status = 0;
            return true;
        }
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

// SIGCHLD reaches the supervisor's event loop through this pipe.
int gChildPipe[2] = {-1, -1};

extern "C" void onChildEnded(int)
{
    const int saved = errno;
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(gChildPipe[1], &byte, 1);
    errno = saved;
}

bool watchChildren()
{
    if (::pipe2(gChildPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = onChildEnded;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    return ::sigaction(SIGCHLD, &action, nullptr) == 0;
}

// One of the two server processes, as the supervisor keeps it.
struct Server
{
    Configuration::InitMode mode;
    const char* what;  // for the log
    pid_t pid = 0;     // 0 while it does not run
    // The read end of its pipe: one byte once it serves.
    int servingFd = -1;
    bool serving = false;
    // Ends not asked for since it last served, and the wait before the next
    // start: 1 s after it served, doubled while it ends before it serves
    // again (a port taken), at most 30 s.
    int failures = 0;
    int delay = 0;
    std::chrono::steady_clock::time_point startAt {};
    // Ended cleanly while the supervisor's own stop was pending: a server
    // forked in the moment the termination came inherits it and ends with
    // it, which is no failure.
    bool endedWithTheStop = false;
};

std::string describeEnd(int status)
{
    if (WIFEXITED(status))
        return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    return "status " + std::to_string(status);
}

// Whether the server's byte has come, taken without waiting; the pipe is
// closed once it has come or the server has gone.
void takeServing(Server& server, const log4cxx::LoggerPtr& logger)
{
    if (server.servingFd < 0)
        return;
    char byte = 0;
    const ssize_t n = ::read(server.servingFd, &byte, 1);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    ::close(server.servingFd);
    server.servingFd = -1;
    if (n != 1)
        return;
    server.serving = true;
    if (server.failures > 0)
        TRACK_LOG_INFO(logger, "Server process " << server.pid << " (" << server.what << ") serves again after "
                                                 << server.failures
                                                 << (server.failures == 1 ? " restart" : " restarts"));
    server.failures = 0;
    server.delay = 0;
}

void scheduleStart(Server& server)
{
    server.delay = server.serving || server.delay == 0 ? 1 : std::min(server.delay * 2, 30);
    server.serving = false;
    ++server.failures;
    server.startAt = std::chrono::steady_clock::now() + std::chrono::seconds(server.delay);
}

// A server ended without being asked: logged when it starts to fail (at
// ERROR), a further end before it serves again at DEBUG with the count.
void serverEnded(Server& server, int status, const log4cxx::LoggerPtr& logger)
{
    takeServing(server, logger);
    if (server.servingFd >= 0) {
        ::close(server.servingFd);
        server.servingFd = -1;
    }
    const pid_t pid = server.pid;
    server.pid = 0;
    scheduleStart(server);
    if (server.failures == 1)
        TRACK_LOG_ERROR(logger, "Server process " << pid << " (" << server.what << ") ended with "
                                                  << describeEnd(status) << "; it is started again in "
                                                  << server.delay << " s");
    else
        TRACK_LOG_DEBUG(logger, "Server process " << pid << " (" << server.what << ") ended again with "
                                                  << describeEnd(status) << " (" << server.failures
                                                  << " times); it is started again in " << server.delay << " s");
}

// For tests in a root of their own: the supervisor's termination comes
// between its look at a pending stop and the fork of its first server, a
// moment no signal from outside can be aimed at.
bool terminationAtForkForTests()
{
    static bool once = std::getenv("OX_ROOT") != nullptr && std::getenv("OX_MODBUS_TERM_AT_FORK") != nullptr;
    const bool now = once;
    once = false;
    return now;
}

enum class Forked
{
    Parent,
    Child,
    Failed,
};

// Forks the server process. In the child: its signal handling, its end of
// the pipe, no descriptor of the supervisor's; Child is returned there.
Forked startServer(Server& server, std::vector<Server>& servers, const log4cxx::LoggerPtr& logger)
{
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        TRACK_LOG_ERROR(logger, "Cannot fork process: " << std::strerror(errno));
        return Forked::Failed;
    }
    const pid_t supervisor = ::getpid();
    if (terminationAtForkForTests())
        ::kill(supervisor, SIGTERM);
    const pid_t pid = ::fork();
    if (pid < 0) {
        TRACK_LOG_ERROR(logger, "Cannot fork process: " << std::strerror(errno));
        ::close(fds[0]);
        ::close(fds[1]);
        return Forked::Failed;
    }
    if (pid == 0) {
        // A server ends with its supervisor: one that was killed leaves no
        // server behind to hold the ports against the next one.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != supervisor)
            ::kill(::getpid(), SIGTERM);
        // Its client processes leave no zombies.
        std::signal(SIGCHLD, SIG_IGN);
        ::close(gChildPipe[0]);
        ::close(gChildPipe[1]);
        for (Server& other : servers) {
            if (other.servingFd >= 0)
                ::close(other.servingFd);
        }
        ::close(fds[0]);
        gServingFd = fds[1];
        installSignalHandlerInChild(kName);
        if (server.mode == Configuration::TcpAdditional)
            beMBTCPIgnoreDefaultPortListener = 1;
        return Forked::Child;
    }
    ::close(fds[1]);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    makeGroupLeader(pid);
    server.pid = pid;
    server.servingFd = fds[0];
    return Forked::Parent;
}

// The supervisor: starts both server processes, starts again one that ends
// without being asked (after a back-off, see Server), and on a termination
// signal stops both. Its exit code: 0 when both served and ended cleanly, 1
// when one was not serving at the stop or did not end cleanly. In a forked
// server child is set instead, with the server's mode.
int supervise(int argc, char** argv, std::vector<Server>& servers, const log4cxx::LoggerPtr& logger, bool& child,
              Configuration::InitMode& childMode)
{
    bool first = true;
    for (;;) {
        // Starts are made outside every application object: a forked
        // process makes its own.
        const auto now = std::chrono::steady_clock::now();
        for (Server& server : servers) {
            if (terminationPending() || server.pid != 0 || (!first && server.startAt > now))
                continue;
            switch (startServer(server, servers, logger)) {
            case Forked::Child:
                child = true;
                childMode = server.mode;
                return 0;
            case Forked::Failed:
                if (first)
                    return 1;
                scheduleStart(server);
                break;
            case Forked::Parent:
                break;
            }
        }
        first = false;
        if (terminationPending())
            break;
        bool startDue = false;
        {
            QCoreApplication app(argc, argv);
            QTimer timer;
            timer.setSingleShot(true);
            QObject::connect(&timer, &QTimer::timeout, &app, [&startDue] {
                startDue = true;
                QCoreApplication::exit(0);
            });
            auto schedule = [&] {
                auto next = std::chrono::steady_clock::time_point::max();
                for (const Server& server : servers) {
                    if (server.pid == 0 && !server.endedWithTheStop)
                        next = std::min(next, server.startAt);
                }
                if (next == std::chrono::steady_clock::time_point::max())
                    return;
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
                timer.start(static_cast<int>(std::max<long long>(0, left.count())));
            };
            // The servers' pipes, each watched until its byte or its end has
            // come (its watch is off before the pipe is closed).
            std::vector<std::pair<Server*, std::unique_ptr<QSocketNotifier>>> serving;
            for (Server& server : servers) {
                if (server.servingFd < 0)
                    continue;
                serving.emplace_back(&server,
                                     std::make_unique<QSocketNotifier>(server.servingFd, QSocketNotifier::Read));
                QSocketNotifier* notifier = serving.back().second.get();
                QObject::connect(notifier, &QSocketNotifier::activated, &app, [&server, notifier, &logger] {
                    notifier->setEnabled(false);
                    takeServing(server, logger);
                    if (server.servingFd >= 0)
                        notifier->setEnabled(true);
                });
            }
            auto reap = [&] {
                char bytes[64];
                while (::read(gChildPipe[0], bytes, sizeof bytes) > 0) {
                }
                int status = 0;
                pid_t pid = 0;
                while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
                    for (Server& server : servers) {
                        if (server.pid != pid)
                            continue;
                        for (auto& watched : serving) {
                            if (watched.first == &server)
                                watched.second->setEnabled(false);
                        }
                        if (terminationPending() && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                            takeServing(server, logger);
                            if (server.servingFd >= 0) {
                                ::close(server.servingFd);
                                server.servingFd = -1;
                            }
                            server.pid = 0;
                            server.endedWithTheStop = true;
                            continue;
                        }
                        serverEnded(server, status, logger);
                    }
                }
                schedule();
            };
            QSocketNotifier ended(gChildPipe[0], QSocketNotifier::Read);
            QObject::connect(&ended, &QSocketNotifier::activated, &app, reap);
            reap();
            QCoreApplication::exec();
        }
        if (!startDue)
            break;
    }

    // Each server leads a process group with its client processes: the
    // clients end with it.
    for (const Server& server : servers) {
        if (server.pid != 0)
            signalServer(server.pid, SIGTERM);
    }
    // The supervisor ends after its servers, so that whoever restarts it
    // finds port 502 and the images free; a server that has not ended
    // within 10 s is killed with its group.
    int code = 0;
    for (Server& server : servers) {
        // Not started because the stop came first, or ended with it: no
        // failure.
        if (server.pid == 0 && (server.endedWithTheStop || server.failures == 0))
            continue;
        if (server.pid == 0) {
            TRACK_LOG_ERROR(logger, "The server process of " << server.what << " is not running: it ended "
                                                             << server.failures << " times without serving");
            code = 1;
            continue;
        }
        int status = 0;
        if (!awaitEnd(server.pid, 10, status)) {
            TRACK_LOG_WARN(logger, "Server process " << server.pid << " did not end on SIGTERM; killing it");
            signalServer(server.pid, SIGKILL);
            awaitEnd(server.pid, 10, status);
            code = 1;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            TRACK_LOG_ERROR(logger, "Server process " << server.pid << " (" << server.what << ") ended with "
                                                      << describeEnd(status) << " on its stop");
            code = 1;
        } else {
            // Its byte may have come after the loop's last look.
            takeServing(server, logger);
            if (server.failures > 0 && !server.serving) {
                TRACK_LOG_ERROR(logger, "The server process of " << server.what << " has not served since it "
                                                                 << "ended " << server.failures << " times");
                code = 1;
            }
        }
    }
    return code;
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
    if (!watchChildren())
        TRACK_LOG_WARN(logger, "Cannot watch the server processes (SIGCHLD): " << std::strerror(errno));
    std::vector<Server> servers{{Configuration::TcpStandard, "port 502"},
                                {Configuration::TcpAdditional, "the configured port"}};
    bool child = false;
    Configuration::InitMode mode = Configuration::TcpStandard;
    const int code = supervise(argc, argv, servers, logger, child, mode);
    if (child)
        return finish(library, logger, mainProcess(argc, argv, mode, logger));
    return finish(library, logger, code);
#else
    return finish(library, logger, serve(argc, argv, Configuration::Rtu, logger));
#endif
}
