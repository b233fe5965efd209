// Where the process image lies: the access library connects in a child of
// its own, the child finds the System V segment mapped at the image's
// address and hands its identifier back through a pipe.
#include "ServerGlobals.h"

#include <CoreIO.h>
#include <SignalHandler.h>
#include <TrackObject.h>

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

int getShmIdFromMapsText(const void* address, const std::string& maps, const log4cxx::LoggerPtr& logger)
{
    // As the kernel writes the start column: at least 8 digits, more on
    // 64-bit hosts.
    char text[2 * sizeof(void*) + 1] = {};
    const int n = std::snprintf(text, sizeof text, "%08lx", reinterpret_cast<unsigned long>(address));
    if (n <= 0) {
        TRACK_LOG_ERROR(logger, "getShmIdFromStartAddress(): Cannot generate string with memory start address for "
                                "comparison");
        return -1;
    }
    std::istringstream in(maps);
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        const auto dash = line.find('-');
        if (dash != std::string::npos && line.compare(0, dash, text) == 0) {
            found = true;
            break;
        }
    }
    if (!found) {
        TRACK_LOG_ERROR(logger, "getShmIdFromStartAddress(): Cannot find mapped memory segment with start address "
                                    << text);
        return -1;
    }
    std::istringstream tokens(line);
    std::vector<std::string> t;
    for (std::string s; tokens >> s;)
        t.push_back(s);
    if (t.size() <= 4) {
        TRACK_LOG_ERROR(logger, "getShmIdFromStartAddress(): Memory map line with unexpected format (number of tokens = "
                                    << t.size() << ")");
        return -1;
    }
    try {
        return std::stoi(t[4]);
    } catch (const std::invalid_argument& e) {
        TRACK_LOG_FATAL(logger, "getShmIdFromStartAddress(): Invalid argument: " << e.what());
    } catch (const std::out_of_range& e) {
        TRACK_LOG_FATAL(logger, "getShmIdFromStartAddress(): Out of range error: " << e.what());
    } catch (...) {
        TRACK_LOG_FATAL(logger, "getShmIdFromStartAddress(): Undefined exception error catched: stoi");
    }
    return -1;
}

int getShmIdFromStartAddress(const void* address, const log4cxx::LoggerPtr& logger)
{
    std::ifstream maps("/proc/self/maps");
    std::stringstream all;
    all << maps.rdbuf();
    return getShmIdFromMapsText(address, all.str(), logger);
}

namespace {

// While the server waits for the main program's image (in a child of its
// own, without an event loop here), SIGTERM and SIGINT are passed on to
// that child, whose loop ends on them: a server started before the main
// program, or left without it, still stops when it is told to. Either
// thread of the parent may take the signal, so the two words are atomics:
// the handler sets the stop before it looks for the child, the waiting
// thread names the child before it looks for the stop, and one of the two
// sends it.
std::atomic<pid_t> gWaitingChild{0};
std::atomic<int> gStopRequested{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler's words are lock-free");

extern "C" void onStopWhileWaiting(int)
{
    const int saved = errno;
    gStopRequested = 1;
    const pid_t child = gWaitingChild;
    if (child > 0) {
        ::kill(child, SIGTERM);
    }
    errno = saved;
}

} // namespace

bool stoppedWhileWaitingForImage()
{
    return gStopRequested != 0;
}

int getSharedMemoryId()
{
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getRootLogger();
    int fds[2];
    if (::pipe(fds) != 0) {
        TRACK_LOG_ERROR(logger, "getSharedMemoryId(): pipe() failed: " << std::strerror(errno));
        return -1;
    }
    // The stop signals are held in this thread from before the fork: a
    // stop passed on to the child before the child has its own handler
    // (its own pipe and watcher) would otherwise be taken by the handlers
    // it inherited, which do not end it, and both processes would wait for
    // ever. The child takes a held stop once its handler is there.
    sigset_t stopSignals;
    sigset_t previousMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, &previousMask);
    struct sigaction stop {};
    struct sigaction oldTerm {};
    struct sigaction oldInt {};
    stop.sa_handler = onStopWhileWaiting;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &stop, &oldTerm);
    ::sigaction(SIGINT, &stop, &oldInt);
    auto restore = [&] {
        gWaitingChild = 0;
        ::sigaction(SIGTERM, &oldTerm, nullptr);
        ::sigaction(SIGINT, &oldInt, nullptr);
    };
    // A stop that came before this handler was there went to the program's
    // own handler, whose quit waits for an event loop that this wait never
    // reaches: it is a stop while waiting all the same.
    if (terminationPending()) {
        gStopRequested = 1;
    }
    if (gStopRequested) {
        restore();
        ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
        ::close(fds[1]);
        ::close(fds[0]);
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        TRACK_LOG_ERROR(logger, "getSharedMemoryId(): fork() failed: " << std::strerror(errno));
        restore();
        ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
        ::close(fds[1]);
        ::close(fds[0]);
        return -1;
    }
    if (pid == 0) {
        restore();
        updateMdcPid();
        ::close(fds[0]);
        installSignalHandlerInChild("ox-modbus-server");
        ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
        int status = 0;
        int id = -1;
        {
            int argc = 1;
            char name[] = "ox-modbus-server";
            char* argv[] = {name, nullptr};
            QCoreApplication app(argc, argv);
            oxcoreio::CoreIO io(nullptr);
            const void* address = nullptr;
            QObject::connect(
                &io, &oxcoreio::CoreIO::connected, &io,
                [&] {
                    address = io.piData();
                    QTimer::singleShot(0, &app, [] { QCoreApplication::exit(0); });
                },
                Qt::DirectConnection);
            if (!io.initialize()) {
                TRACK_LOG_ERROR(logger, "Cannot initialize CoreIO instance");
                ::_exit(1);
            }
            // No time-out: the server waits for the main program's image.
            if (QCoreApplication::exec() != 0)
                ::_exit(1);
            if (address != nullptr)
                id = getShmIdFromStartAddress(address, logger);
        }
        const ssize_t n = ::write(fds[1], &id, sizeof id);
        if (n < 0) {
            TRACK_LOG_ERROR(logger, "getSharedMemoryId(): write() failed: " << std::strerror(errno));
            status = 1;
        } else if (n != static_cast<ssize_t>(sizeof id)) {
            TRACK_LOG_ERROR(logger, "getSharedMemoryId(): Not all bytes written");
            status = 1;
        }
        ::close(fds[1]);
        ::_exit(status);
    }
    ::close(fds[1]);
    gWaitingChild = pid;
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    if (gStopRequested) {
        ::kill(pid, SIGTERM); // told to stop before the child was there
    }
    int result = -1;
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    restore();
    if (waited != pid) {
        TRACK_LOG_ERROR(logger, "getSharedMemoryId(): waitpid() failed: " << std::strerror(errno));
        ::kill(pid, SIGTERM);
    } else if (WIFSIGNALED(status) || WIFSTOPPED(status)) {
        TRACK_LOG_ERROR(logger, "getSharedMemoryId(): Processs terminated or stopped by signal");
    } else if (WEXITSTATUS(status) != 0) {
        TRACK_LOG_ERROR(logger, "getSharedMemoryId(): Process terminated with error: "
                                    << std::strerror(WEXITSTATUS(status)));
    } else {
        int id = -1;
        const ssize_t n = ::read(fds[0], &id, sizeof id);
        if (n < 0) {
            TRACK_LOG_ERROR(logger, "getSharedMemoryId(): read() failed: " << std::strerror(errno));
        } else if (n != static_cast<ssize_t>(sizeof id)) {
            TRACK_LOG_ERROR(logger, "getSharedMemoryId(): Not all bytes read");
        } else {
            result = id;
        }
    }
    ::close(fds[0]);
    return result;
}
