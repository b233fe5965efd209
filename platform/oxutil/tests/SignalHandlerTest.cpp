#include "SignalHandler.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

// Qt's count of the events posted to this thread and not yet delivered.
extern Q_CORE_EXPORT uint qGlobalPostedEventsCount();

TEST(SignalHandler, SigtermEndsTheEventLoopWithExitCodeZero)
{
    ASSERT_EQ(installSignalHandler("oxutil_tests"), 0);
    int argc = 1;
    char name[] = "oxutil_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QTimer::singleShot(0, [] { ::kill(::getpid(), SIGTERM); });
    // A loop that is not ended by the signal fails with 3.
    QTimer::singleShot(10000, [] { QCoreApplication::exit(3); });
    EXPECT_EQ(app.exec(), 0);
}

// A program that makes a short-lived application object (its command line)
// before the one whose loop it runs: a SIGTERM whose quit went to the first
// one still ends the second loop.
TEST(SignalHandler, ATerminationLostWithAnApplicationObjectEndsTheNextLoop)
{
    ASSERT_EQ(installSignalHandler("oxutil_tests"), 0);
    int argc = 1;
    char name[] = "oxutil_tests";
    char* argv[] = {name, nullptr};
    {
        QCoreApplication first(argc, argv);
        ::kill(::getpid(), SIGTERM);
        // Until the handler's quit is posted to this object; it is then
        // destroyed without running its loop.
        for (int i = 0; i < 10000 && qGlobalPostedEventsCount() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GT(qGlobalPostedEventsCount(), 0u);
    }
    QCoreApplication second(argc, argv);
    // A loop that is not ended by the signal fails with 3.
    QTimer::singleShot(10000, [] { QCoreApplication::exit(3); });
    EXPECT_EQ(second.exec(), 0);
}

// Code that waits without an event loop asks whether it was told to stop:
// the answer is yes from the signal on, and no once a loop took the quit.
TEST(SignalHandler, TerminationIsPendingFromTheSignalUntilALoopTakesIt)
{
    ASSERT_EQ(installSignalHandler("oxutil_tests"), 0);
    EXPECT_FALSE(terminationPending());
    ::kill(::getpid(), SIGTERM);
    for (int i = 0; i < 10000 && !terminationPending(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(terminationPending());
    int argc = 1;
    char name[] = "oxutil_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QTimer::singleShot(10000, [] { QCoreApplication::exit(3); });
    EXPECT_EQ(app.exec(), 0);
    EXPECT_FALSE(terminationPending());
}

namespace {

// Every thread of this process on the core the calling thread runs on, and
// every thread but the calling one in the idle class: a thread woken there
// runs only once the calling thread sleeps. Undone when it goes.
class LateOtherThreads
{
public:
    LateOtherThreads()
    {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            const pid_t tid = static_cast<pid_t>(std::stoi(entry.path().filename().string()));
            Thread t {tid, {}};
            sched_getaffinity(tid, sizeof(t.mask), &t.mask);
            sched_setaffinity(tid, sizeof(one), &one);
            if (tid != self) {
                const sched_param idle {0};
                others += sched_setscheduler(tid, SCHED_IDLE, &idle) == 0 ? 1 : 0;
            }
            mThreads.push_back(t);
        }
    }
    ~LateOtherThreads()
    {
        const sched_param normal {0};
        for (Thread& t : mThreads) {
            sched_setscheduler(t.tid, SCHED_OTHER, &normal);
            sched_setaffinity(t.tid, sizeof(t.mask), &t.mask);
        }
    }
    int others = 0;

    // The thread (and the descriptor) of a one-byte read that one of the
    // other threads waits in: the signal watcher on its pipe. False while
    // none does.
    bool findReader(pid_t& tid, int& fd) const
    {
        const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
        for (const Thread& t : mThreads) {
            if (t.tid != self && readingOneByte(t.tid, fd)) {
                tid = t.tid;
                return true;
            }
        }
        return false;
    }

    // Whether the thread waits in a one-byte read(2) of fd, or of any
    // descriptor when fd is -1 (then set to it).
    static bool readingOneByte(pid_t tid, int& fd)
    {
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
        long number = -1;
        std::string descriptor;
        std::string buffer;
        std::string count;
        if (!(in >> number >> descriptor >> buffer >> count) || number != SYS_read || count != "0x1") {
            return false;
        }
        const int got = static_cast<int>(std::stol(descriptor, nullptr, 16));
        if (fd != -1 && got != fd) {
            return false;
        }
        fd = got;
        return true;
    }

private:
    struct Thread
    {
        pid_t tid;
        cpu_set_t mask;
    };
    std::vector<Thread> mThreads;
};

// Sleeps in steps of a millisecond (so that idle-class threads on this core
// run) until done() or ten seconds have passed; done()'s last answer.
template <typename Done>
bool sleepUntil(Done done)
{
    for (int i = 0; i < 10000 && !done(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

}  // namespace

// The application object made after the signal takes the termination at
// once; the watcher thread that reads the signal's byte only afterwards must
// not make it pending again, or the same signal would end the next loop too.
TEST(SignalHandler, OneSignalEndsOneLoopWhenTheWatcherComesAfterTheApplication)
{
    ASSERT_EQ(installSignalHandler("oxutil_tests"), 0);
    int argc = 1;
    char name[] = "oxutil_tests";
    char* argv[] = {name, nullptr};
    LateOtherThreads late;
    ASSERT_GE(late.others, 1) << "the watcher thread";
    pid_t watcher = -1;
    int pipeFd = -1;
    {
        // The watcher can still hold an earlier signal's byte and wait for
        // an application to deliver it to: with one it goes back to its pipe.
        QCoreApplication earlier(argc, argv);
        ASSERT_TRUE(sleepUntil([&] { return late.findReader(watcher, pipeFd); })) << "the watcher waits on its pipe";
    }
    ::kill(::getpid(), SIGTERM);
    ASSERT_TRUE(terminationPending()) << "the handler ran in this thread";
    QCoreApplication app(argc, argv);
    QTimer::singleShot(10000, [] { QCoreApplication::exit(3); });
    EXPECT_EQ(app.exec(), 0);
    // The watcher runs while this thread sleeps: it has taken the signal's
    // byte once the pipe is empty and it waits on it again.
    ASSERT_TRUE(sleepUntil([&] {
        int waiting = -1;
        return ::ioctl(pipeFd, FIONREAD, &waiting) == 0 && waiting == 0
               && LateOtherThreads::readingOneByte(watcher, pipeFd);
    })) << "the watcher took the signal's byte";
    EXPECT_FALSE(terminationPending());
    QTimer::singleShot(300, [] { QCoreApplication::exit(5); });
    EXPECT_EQ(app.exec(), 5) << "a loop after the one that took the signal runs on";
}
