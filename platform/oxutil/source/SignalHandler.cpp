#include "SignalHandler.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace {

int gPipe[2] = {-1, -1};
std::atomic<bool> gInstalled{false};
// A termination asked for and not yet delivered to an event loop: a quit
// posted to an application object that is destroyed before its loop runs
// (a program that makes a short-lived one for its command line first) is
// lost with it, so the next application object gets it when it is made.
std::atomic<bool> gPending{false};

// The quit is posted to an object of its own that lives as long as the
// process, never to the application object: posted from the watcher thread,
// an event for an application object that the main thread is destroying at
// that moment outlives its receiver, and the thread's event list then holds
// a dangling receiver (a crash when the list is cleared at exit).
QObject* gReceiver = nullptr;

void deliver()
{
    if (gReceiver == nullptr) {
        return;
    }
    QMetaObject::invokeMethod(
        gReceiver,
        [] {
            // A second copy (posted again for a new application object while
            // the first survived) finds the termination already delivered.
            if (gPending.exchange(false)) {
                QCoreApplication::exit(0);
            }
        },
        Qt::QueuedConnection);
}

// Run by every QCoreApplication's constructor.
void deliverPendingToNewApplication()
{
    if (gPending.load()) {
        deliver();
    }
}

static_assert(std::atomic<bool>::is_always_lock_free, "the handler sets the pending flag");

extern "C" void onTerminationSignal(int signo)
{
    const int saved = errno;
    gPending = true;
    const unsigned char byte = static_cast<unsigned char>(signo);
    if (gPipe[1] >= 0) {
        ssize_t ignored = ::write(gPipe[1], &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

void watchPipe()
{
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(gPipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        // The handler set the pending flag before it wrote the byte; it is
        // not set again here: a new application object can have taken the
        // termination already (its constructor delivers what is pending), and
        // setting it again would have the same signal end the next loop too.
        // Wait for the application; the queued call runs once its loop does.
        while (QCoreApplication::instance() == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (gPending.load()) {
            deliver();
        }
    }
}

// Starts the watcher and returns once it runs. A thread still in its
// start-up holds locks of the C library and of the allocator for a moment;
// a fork in that moment (the programs fork soon after they install the
// handler) would give the child those locks held by nobody, and the child's
// first threads would wait on them for ever.
void startWatcher()
{
    std::atomic<bool> running{false};
    std::thread([&running] {
        running = true;
        watchPipe();
    }).detach();
    while (!running.load()) {
        std::this_thread::yield();
    }
}

int fail(const char* name, const char* what)
{
    openlog(name, LOG_PID, LOG_USER);
    syslog(LOG_ERR, "installSignalHandler: %s: %s", what, std::strerror(errno));
    closelog();
    return -1;
}

} // namespace

int installSignalHandler(const char* name)
{
    if (gInstalled.load()) {
        return 0;
    }
    if (::pipe2(gPipe, O_CLOEXEC) != 0) {
        return fail(name, "pipe");
    }
    // Made by the thread that installs the handler (the main thread), whose
    // event loops deliver the quit.
    if (gReceiver == nullptr) {
        gReceiver = new QObject;
    }
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, nullptr) != 0 || ::sigaction(SIGINT, &action, nullptr) != 0) {
        return fail(name, "sigaction");
    }
    try {
        startWatcher();
    } catch (...) {
        return fail(name, "watcher thread");
    }
    qAddPreRoutine(deliverPendingToNewApplication);
    gInstalled = true;
    return 0;
}

bool terminationPending()
{
    return gPending.load();
}

int installSignalHandlerInChild(const char* name)
{
    if (!gInstalled.load()) {
        return installSignalHandler(name);
    }
    // The inherited pipe is shared with the parent, whose watcher would take
    // this process's signals; the watcher thread itself did not survive the
    // fork. A pipe and a watcher of this process's own replace them.
    int fresh[2] = {-1, -1};
    if (::pipe2(fresh, O_CLOEXEC) != 0) {
        return fail(name, "pipe");
    }
    const int oldRead = gPipe[0];
    const int oldWrite = gPipe[1];
    gPipe[0] = fresh[0];
    gPipe[1] = fresh[1];
    ::close(oldRead);
    ::close(oldWrite);
    try {
        startWatcher();
    } catch (...) {
        return fail(name, "watcher thread");
    }
    return 0;
}
