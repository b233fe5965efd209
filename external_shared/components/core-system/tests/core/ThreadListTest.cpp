// Named threads: the registry, the scheduling a thread starts with, stopping,
// and the one-shot worker thread.
#include "ThreadList.h"

#include "FrameworkTestSupport.h"

#include <QPointer>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <memory>

namespace {

// Threads live in a registry shared by the whole process, so it is emptied before and after each
// test. The fixture also restores OX_NO_RT, which decides whether a requested policy is applied or
// skipped.
class Threads : public ::testing::Test
{
protected:
    void SetUp() override { ThreadList::releaseThreads(); }
    void TearDown() override
    {
        ThreadList::releaseThreads();
        if (mHadNoRt) {
            qputenv("OX_NO_RT", mNoRt);
        } else {
            qunsetenv("OX_NO_RT");
        }
    }
    void setNoRt(bool on)
    {
        if (on) {
            qputenv("OX_NO_RT", "1");
        } else {
            qunsetenv("OX_NO_RT");
        }
    }

    // Runs fn in the thread's event loop and waits for it.
    static bool runIn(QThread* thread, const std::function<void()>& fn)
    {
        QThread* home = QThread::currentThread();
        QObject context;
        // Once the object lives in the target thread, invokeMethod() posts the call to that
        // thread's event loop instead of running it here. A true result therefore also proves that
        // the loop is running.
        context.moveToThread(thread);
        std::atomic<bool> done {false};
        QMetaObject::invokeMethod(&context, [&]() {
            fn();
            // Back home, so that it is destroyed in the thread it lives in.
            context.moveToThread(home);
            // Must stay the last step: as soon as the waiting caller sees the flag it may return
            // and destroy context and the captured variables.
            done = true;
        });
        return fwtest::waitUntil([&]() { return done.load(); });
    }

    // Reports the policy of the calling thread, so it has to be called from inside the thread
    // under examination.
    static int currentPolicy()
    {
        int policy = -1;
        sched_param param;
        pthread_getschedparam(pthread_self(), &policy, &param);
        return policy;
    }

    // Both members are initialised when the fixture is constructed, before a test can change the
    // variable. The separate flag is needed because qgetenv() returns an empty array for an unset
    // variable as well as for an empty one.
    bool mHadNoRt = qEnvironmentVariableIsSet("OX_NO_RT");
    QByteArray mNoRt = qgetenv("OX_NO_RT");
};

TEST(ThreadPolicies, NamesAndNumbers)
{
    struct Case
    {
        const char* name;
        int policy;
    };
    // The numbers are those of the Linux scheduler, which has a gap at 4; that number is expected
    // to be "unknown" below.
    const Case cases[] = {
        {"SCHED_NORMAL", 0}, {"SCHED_FIFO", 1}, {"SCHED_RR", 2},  {"SCHED_BATCH", 3},
        {"SCHED_IDLE", 5},   {"SCHED_DEADLINE", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MyThread::getSchedPolicy(c.name), c.policy);
        EXPECT_STREQ(MyThread::getSchedPolicyString(c.policy), c.name);
    }
    // Matching is exact in case and length. SCHED_OTHER is refused as a name, although the system
    // headers use it for the same policy 0 that is called SCHED_NORMAL here.
    for (const char* other : {"sched_fifo", "SCHED_FIFO ", "", "SCHED_OTHER"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(MyThread::getSchedPolicy(other), -1);
    }
    EXPECT_EQ(MyThread::getSchedPolicy(nullptr), -1);
    for (int other : {4, -1, 7, 100}) {
        EXPECT_STREQ(MyThread::getSchedPolicyString(other), "unknown");
    }
}

TEST(ThreadPolicies, PriorityWordCarriesPolicyAndPriority)
{
    struct Case
    {
        int policy;
        int priority;
        int word;
    };
    // The word is policy, priority and the constant 100, one byte each: policy 2 with priority 99
    // gives 0x02, 0x63, 0x64. If either number is -1, the word is InheritPriority instead.
    const Case cases[] = {
        {1, 50, 0x00013264}, // bytes 0, 1, 50, 100
        {0, 0, 0x00000064},  // bytes 0, 0, 0, 100
        {2, 99, 0x00026364},
        {-1, 50, QThread::InheritPriority},
        {1, -1, QThread::InheritPriority},
        {-1, -1, QThread::InheritPriority},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.policy << "/" << c.priority);
        EXPECT_EQ(MyThread::priorityWord(c.policy, c.priority), c.word);
    }
}

TEST_F(Threads, OneThreadPerNameWithItsFirstScheduling)
{
    // With scheduling switched off, the request for FIFO ends as Skipped whether or not the user
    // running the test may use real-time policies.
    setNoRt(true);
    bool created = false;
    QThread* first = ThreadList::createThread("Worker", MyThread::getSchedPolicy("SCHED_FIFO"), 50, &created);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(created);
    // The second request names another policy and priority. Both are ignored, which the checks for
    // 1 and 50 after the start confirm.
    QThread* again = ThreadList::createThread("Worker", MyThread::getSchedPolicy("SCHED_RR"), 10, &created);
    EXPECT_EQ(again, first);
    EXPECT_FALSE(created);
    EXPECT_EQ(first->objectName(), QString("Worker"));
    EXPECT_EQ(ThreadList::findThread("Worker"), first);
    EXPECT_EQ(ThreadList::findThread("worker"), nullptr);
    EXPECT_FALSE(first->isRunning()) << "created, not started";

    // The empty name is a name like any other.
    QThread* unnamed = ThreadList::createThread("", -1, -1, &created);
    EXPECT_TRUE(created);
    EXPECT_EQ(ThreadList::createThread("", 1, 1, &created), unnamed);
    EXPECT_FALSE(created);
    EXPECT_EQ(ThreadList::count(), 2);

    ThreadList::startThreads();
    MyThread* wrapper = ThreadList::findWrapper("Worker");
    ASSERT_NE(wrapper, nullptr);
    // The scheduling result is set while the thread starts up. Waiting for a call in its event
    // loop makes sure that this has happened before the wrapper is asked.
    ASSERT_TRUE(runIn(first, [] {}));
    EXPECT_EQ(wrapper->startWord(), 0x00013264);
    EXPECT_EQ(wrapper->requestedPolicy(), 1);
    EXPECT_EQ(wrapper->requestedPriority(), 50);
    EXPECT_EQ(wrapper->scheduling(), MyThread::Scheduling::Skipped);
    ASSERT_TRUE(runIn(unnamed, [] {}));
    // The second request for the empty name asked for policy 1, but the first one with -1 counts,
    // so nothing was requested.
    EXPECT_EQ(ThreadList::findWrapper("")->scheduling(), MyThread::Scheduling::NotRequested);
    EXPECT_EQ(ThreadList::findWrapper("")->startWord(), int(QThread::InheritPriority));
}

// A policy applied to the thread itself, before any slot connected to its
// start runs; one that the system refuses is logged and the thread runs on.
TEST_F(Threads, ScheduledThreadsRunUnderTheirPolicy)
{
    struct Case
    {
        const char* title;
        bool noRt;
        int policy;
        int priority;
        MyThread::Scheduling scheduling;
        int runningPolicy;
        bool warned;
    };
    // Batch and normal can be set without special rights, so the Applied rows do not depend on the
    // user. The two Failed rows are refused for their parameters. After a refusal or a skip the
    // thread is expected under SCHED_OTHER.
    const Case cases[] = {
        {"batch", false, SCHED_BATCH, 0, MyThread::Scheduling::Applied, SCHED_BATCH, false},
        {"normal", false, SCHED_OTHER, 0, MyThread::Scheduling::Applied, SCHED_OTHER, false},
        // FIFO needs a priority of 1 to 99; 0 is refused on every system.
        {"fifo with priority 0", false, SCHED_FIFO, 0, MyThread::Scheduling::Failed, SCHED_OTHER, true},
        // Deadline scheduling cannot be set through pthread_setschedparam.
        {"deadline", false, 6, 0, MyThread::Scheduling::Failed, SCHED_OTHER, true},
        {"no policy", false, -1, -1, MyThread::Scheduling::NotRequested, SCHED_OTHER, false},
        {"real time off", true, SCHED_BATCH, 0, MyThread::Scheduling::Skipped, SCHED_OTHER, false},
    };
    // Rows in which no policy takes effect expect SCHED_OTHER, which holds only if the process
    // itself started under it.
    ASSERT_EQ(currentPolicy(), SCHED_OTHER) << "the test runs under the normal policy";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ThreadList::releaseThreads();
        // Has to be set before the threads are started, since the choice between Applied and
        // Skipped falls at the start.
        setNoRt(c.noRt);
        oxtest::LogCapture log;
        QThread* thread = ThreadList::createThread(c.title, c.policy, c.priority);
        ASSERT_NE(thread, nullptr);
        std::atomic<int> policyAtStart {-1};
        // The direct connection runs the lambda in the thread that emits started(), which is the
        // new one, at the moment of emission. A queued call would come later and could report the
        // policy of a different thread.
        QObject::connect(
            thread, &QThread::started, thread, [&]() { policyAtStart = currentPolicy(); }, Qt::DirectConnection);
        ThreadList::startThreads();

        int policyInLoop = -1;
        ASSERT_TRUE(runIn(thread, [&]() { policyInLoop = currentPolicy(); })) << "the thread runs on";
        MyThread* wrapper = ThreadList::findWrapper(c.title);
        EXPECT_EQ(wrapper->scheduling(), c.scheduling);
        EXPECT_EQ(policyAtStart.load(), c.runningPolicy);
        EXPECT_EQ(policyInLoop, c.runningPolicy);
        EXPECT_EQ(log.count("cannot run under", log4cxx::Level::getWarn()), c.warned ? 1 : 0) << log.dump();
        // For the row without a policy there is no request to compare with.
        if (c.policy >= 0) {
            EXPECT_EQ(wrapper->requestedPolicy(), c.policy);
            EXPECT_EQ(wrapper->requestedPriority(), c.priority);
        }
    }
}

TEST_F(Threads, AppendedThreadsAreRegisteredOnceByName)
{
    QThread* main = QThread::currentThread();
    const QString oldName = main->objectName();
    main->setObjectName("MainThread");
    ThreadList::appendThread(main);
    EXPECT_EQ(ThreadList::findThread("MainThread"), main);

    QThread other;
    other.setObjectName("MainThread");
    {
        fwtest::QtMessageCapture messages;
        ThreadList::appendThread(&other);
        // The second thread has the same name but is a different object, so it is turned away with
        // a warning. The count and the lookup below show that the first registration was not
        // replaced.
        EXPECT_EQ(fwtest::QtMessageCapture::all(),
                  QStringList {"warning: Thread with name MainThread already exists, append ignored"});
    }
    EXPECT_EQ(ThreadList::count(), 1);
    EXPECT_EQ(ThreadList::findThread("MainThread"), main);
    EXPECT_EQ(ThreadList::findWrapper("MainThread")->getPolicy(), -1);
    // The registry is emptied while the thread still has the name it was registered under; the old
    // name is restored afterwards for later tests.
    ThreadList::releaseThreads();
    main->setObjectName(oldName);
}

TEST_F(Threads, StopThreadsSparesTheMainAndTestRunnerThreads)
{
    QThread* main = QThread::currentThread();
    const QString oldName = main->objectName();
    main->setObjectName("MainThread");
    ThreadList::appendThread(main);
    QThread* worker = ThreadList::createThread("Worker", -1, -1);
    QThread* runner = ThreadList::createThread("TestRunnerThread", -1, -1);
    QThread* idle = ThreadList::createThread("Idle", -1, -1);
    // The stopped worker deletes itself, so its plain pointer may dangle later. A QPointer turns
    // null at that moment and can be polled.
    QPointer<QThread> watchedWorker(worker);
    // Worker and runner are started one by one, because startThreads() would start the idle thread
    // too, which has to remain one that never ran.
    worker->start();
    runner->start();
    ASSERT_TRUE(fwtest::waitUntil([&] { return worker->isRunning() && runner->isRunning(); }));

    ThreadList::stopThreads();
    // The worker leaves its loop and then deletes itself.
    EXPECT_TRUE(fwtest::waitUntil([&] { return watchedWorker.isNull(); }));
    EXPECT_TRUE(runner->isRunning());
    EXPECT_FALSE(idle->isRunning());
    EXPECT_FALSE(idle->isFinished()) << "a thread that never ran is not started by stopping";

    // A second stop with nothing left to stop is harmless.
    ThreadList::stopThreads();
    EXPECT_TRUE(runner->isRunning());

    // The spared thread must not outlive the test: a thread still running
    // while the process exits races the library's static destructors.
    runner->exit(0);
    EXPECT_TRUE(runner->wait(10000));
    ThreadList::releaseThreads();
    main->setObjectName(oldName);
}

// A thread that does not leave its event loop within the bound is named,
// logged and left running; the caller keeps its objects.
TEST_F(Threads, AThreadThatDoesNotStopIsNamedAndLeftRunning)
{
    QThread* stuck = ThreadList::createThread("Stuck", -1, -1);
    QPointer<QThread> watched(stuck);
    // The guest lives in the stuck thread, so the call posted to it waits until that thread's
    // event loop runs, and then blocks the loop from inside.
    auto guest = std::make_unique<QObject>();
    guest->moveToThread(stuck);
    std::atomic<bool> entered {false};
    std::atomic<bool> release {false};
    QMetaObject::invokeMethod(
        guest.get(),
        [&] {
            entered = true;
            while (!release) {
                QThread::msleep(5);
            }
        },
        Qt::QueuedConnection);
    stuck->start();
    // The thread must be inside the blocking call before it is asked to stop; otherwise it could
    // leave its loop in time and there would be nothing to report.
    ASSERT_TRUE(fwtest::waitUntil([&] { return entered.load(); }));

    oxtest::LogCapture log;
    // The bound is 200 ms, and the returned list holds the names of the threads that were still
    // running when it expired.
    EXPECT_EQ(ThreadList::stopThreads(200), QStringList {QStringLiteral("Stuck")});
    EXPECT_EQ(log.count("Thread 'Stuck' did not stop within 200 ms; the objects that live in it are left alive",
                        log4cxx::Level::getError()),
              1)
        << log.dump();
    EXPECT_TRUE(stuck->isRunning());

    // Let go, it leaves on the exit it was asked for.
    release = true;
    EXPECT_TRUE(stuck->wait(30000));
    // The guest belongs to the stuck thread, so it is deleted only after wait() has confirmed that
    // this thread has ended and can no longer deliver events to it.
    guest.reset();
    EXPECT_TRUE(ThreadList::stopThreads().isEmpty());
    EXPECT_TRUE(fwtest::waitUntil([&] { return watched.isNull(); }));
}

TEST_F(Threads, StartThreadsStartsEveryThreadOnce)
{
    QThread* a = ThreadList::createThread("A", -1, -1);
    QThread* b = ThreadList::createThread("B", -1, -1);
    std::atomic<int> startsOfA {0};
    // Counts in the starting thread itself, so the count does not depend on an event loop
    // elsewhere. It is atomic because the test thread reads it.
    QObject::connect(a, &QThread::started, a, [&] { ++startsOfA; }, Qt::DirectConnection);
    ThreadList::startThreads();
    ASSERT_TRUE(fwtest::waitUntil([&] { return a->isRunning() && b->isRunning(); }));
    // Both threads are known to be running here, so this call meets running threads and must not
    // start them again.
    ThreadList::startThreads();
    ASSERT_TRUE(runIn(a, [] {}));
    EXPECT_EQ(startsOfA.load(), 1);
}

TEST_F(Threads, WorkerThreadReportsItsResultOnce)
{
    for (bool result : {false, true}) {
        SCOPED_TRACE(result);
        int calls = 0;
        OxWorkerThread worker(nullptr, [&]() {
            ++calls;
            return result;
        });
        // The spy records directly in the emitting thread, so no event loop has to run here.
        // Reading it after wait() keeps the two threads from using it at the same time.
        QSignalSpy spy(&worker, &OxWorkerThread::resultReady);
        worker.start();
        ASSERT_TRUE(worker.wait(10000));
        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(spy.at(0).at(0).toBool(), result);
        // A plain int is enough, because the worker has finished by the time it is read.
        EXPECT_EQ(calls, 1);
    }
}

} // namespace
