#include "PollingThread.h"

#include "ServerGlobals.h"

#include "mb.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

const char* const PollingThread::kThreadBaseName = "PollThrd";
PollingThread gPollingThread;

PollingThread::PollingThread() : TrackObject("PollingThread")
{
    setObjectName(QString::fromLatin1(kThreadBaseName));
}

void PollingThread::requestStop()
{
    {
        QMutexLocker lock(&mMutex);
        mStopRequest = true;
    }
    // The stack's wait may have no limit: it ends now.
    vMBPollWake();
}

void PollingThread::extendThreadName(const QString& suffix)
{
    const QString name = QString::fromLatin1(kThreadBaseName) + QLatin1Char(' ') + suffix;
    setObjectName(name);
    const int tid = mThreadId.load();
    if (tid == -1)
        return;
    QFile comm(QString::asprintf("/proc/self/task/%u/comm", static_cast<unsigned>(tid)));
    if (!comm.open(QIODevice::ReadWrite | QIODevice::Text)) {
        TRACK_WARN("extendThreadName(): Cannot open '" << comm.fileName() << "': " << comm.errorString());
        return;
    }
    const QByteArray bytes = name.toLocal8Bit().left(15);
    if (comm.write(bytes) != bytes.size())
        TRACK_WARN("extendThreadName(): Cannot update name of thread with tid=" << tid);
}

bool PollingThread::awaitSystemThreadEnd(int timeoutMs)
{
    const int tid = mThreadId.load();
    if (tid == -1)
        return true;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // A thread of this process that has ended, clean-up included, is
        // gone at once (no zombie): its id answers ESRCH.
        if (::syscall(SYS_tgkill, ::getpid(), tid, 0) != 0 && errno == ESRCH)
            return true;
        if (std::chrono::steady_clock::now() >= limit)
            return false;
        ::usleep(1000);
    }
}

void PollingThread::run()
{
    updateMdcPid();
    mThreadId = static_cast<int>(::syscall(SYS_gettid));
    // The stack waits until a request comes, its state changes or the stop
    // wakes it: a thread that woke ten times a second to look for the stop
    // cost more than serving the line. Nothing else here needs this thread
    // in the meantime; a client process of the TCP server, whose image
    // client keeps events in it (below), waits in bounded steps again.
    vMBSetPollTimeout(-1);
#ifdef OX_MB_TCP
    // A client process's events (the image client's timers, its watch of
    // the image's owner, queued calls) need no answer within a request's
    // time: they are taken at most every kEventsEvery while requests come
    // one after another, and after every poll that waited its bound in
    // vain. Taken after each request they were a system call of every
    // request.
    using Clock = std::chrono::steady_clock;
    constexpr auto kEventsEvery = std::chrono::milliseconds(10);
    auto eventsTaken = Clock::now();
#endif
    for (;;) {
        {
            QMutexLocker lock(&mMutex);
            if (mStopRequest)
                return;
        }
        const eMBErrorCode rc = eMBPoll();
        // A disabled stack (during a reconfiguration) is not a failure.
        if (rc != MB_ENOERR && rc != MB_EILLSTATE)
            TRACK_ERROR("eMBPoll() failed");
#ifdef OX_MB_TCP
        const auto now = Clock::now();
        if (now - eventsTaken >= kEventsEvery) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            eventsTaken = now;
        }
#endif
    }
}

namespace {

std::mutex gGateMutex;
std::condition_variable gGateCv;
int gInStackCall = 0;
bool gForking = false;

#ifdef OX_MB_TCP
constexpr int kClientPollMs = 100;

// One generation per fork: the main thread parks for a generation and stays
// until that generation is released, so that a park left over from an
// earlier fork never counts for the next one.
unsigned gForkGeneration = 0;
unsigned gParkedGeneration = 0;
unsigned gReleasedGeneration = 0;

void parkMainThread()
{
    std::unique_lock<std::mutex> lock(gGateMutex);
    if (gReleasedGeneration == gForkGeneration)
        return;
    const unsigned generation = gForkGeneration;
    gParkedGeneration = generation;
    gGateCv.notify_all();
    gGateCv.wait(lock, [generation] { return gReleasedGeneration >= generation; });
}

// The server process that forks a client process, as the client sees its
// parent.
pid_t gServerPid = 0;

void beforeFork()
{
    std::unique_lock<std::mutex> lock(gGateMutex);
    gServerPid = ::getpid();
    ++gForkGeneration;
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, &parkMainThread, Qt::QueuedConnection);
    gGateCv.wait(lock, [] { return gParkedGeneration == gForkGeneration || gInStackCall > 0; });
    // A main thread inside a stack call stays there until the fork is done:
    // leaving it, it could take a logger's lock that the child inherits.
    gForking = true;
}

void afterFork(int)
{
    std::lock_guard<std::mutex> lock(gGateMutex);
    gReleasedGeneration = gForkGeneration;
    gForking = false;
    gGateCv.notify_all();
}

// The event dispatchers' wake-up descriptors (eventfds) are inherited from
// the server process: the polling thread's, on which this client's access
// object posts its events, would be shared with the server and every other
// client, each swallowing the others' wake-ups. The client gets fresh ones
// under the same numbers.
//
// Why this and not a simpler structure: a client process is forked by the
// stack at the moment a master connects, from the listening process, whose
// polling thread and event loop (and their dispatchers) exist by then; the
// client goes on in that thread with the stack's state of its connection,
// so it cannot be made before any Qt object exists, and a fork server
// started first would hand the connection to a process that has neither
// the stack's listener state nor the process-image attachment the client
// inherits. Qt's own dispatcher (QT_NO_GLIB, set in main) keeps its wake-up
// descriptor in an eventfd of the dispatcher object, which survives the
// fork under its number; replacing the descriptor under the same number is
// the one step that needs no access to Qt's internals. It relies on that
// dispatcher's use of eventfd (Qt 5.15 on Linux): with a dispatcher that
// used a pipe instead, the clients would share its wake-ups again.
void renewWakeUpDescriptors()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return;
    const int own = ::dirfd(dir);
    std::vector<int> fds;
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd == own)
            continue;
        char link[64] = {};
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
        if (n > 0 && std::strcmp(link, "anon_inode:[eventfd]") == 0)
            fds.push_back(static_cast<int>(fd));
    }
    ::closedir(dir);
    for (int fd : fds) {
        const int fresh = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fresh < 0)
            continue;
        ::dup3(fresh, fd, O_CLOEXEC);
        ::close(fresh);
    }
}

void inChild()
{
    // A client process ends with its server (whose polling thread forked
    // it), however the server ends: the client processes of a killed
    // server, or of one that ended with its killed supervisor, served on
    // outside the service, and neither the supervisor's restart nor the
    // service's stop ended them. SIGTERM ends a client process at once.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != gServerPid)
        ::kill(::getpid(), SIGTERM);
    // The image client of this process keeps timers and a watch of the
    // image's owner in this thread: its events are taken at least after
    // each poll step of this bound.
    vMBSetPollTimeout(kClientPollMs);
    // Only this thread lives on; nothing is parked here.
    gReleasedGeneration = gParkedGeneration = gForkGeneration;
    gInStackCall = 0;
    gForking = false;
    renewWakeUpDescriptors();
}
#endif

}  // namespace

void installForkGate()
{
#ifdef OX_MB_TCP
    vMBTCPSetForkHooks(&beforeFork, &afterFork, &inChild);
#endif
}

void enterStackCall()
{
    std::lock_guard<std::mutex> lock(gGateMutex);
    ++gInStackCall;
    gGateCv.notify_all();
}

void leaveStackCall()
{
    std::unique_lock<std::mutex> lock(gGateMutex);
    gGateCv.wait(lock, [] { return !gForking; });
    --gInStackCall;
}
