#pragma once
// The named threads of the program. ThreadList creates a thread on the first
// request of a name and hands out the same thread for every later request of
// that name; it starts and stops all registered threads together. MyThread
// wraps one registered thread with its Linux scheduling policy and priority.
//
// Scheduling: a thread whose policy and priority are both 0 or more starts
// with a priority word that carries them ((policy & 255) << 16 |
// (priority & 255) << 8 | 100). The started thread decodes the word, records
// what it was asked for and applies it to itself with pthread_setschedparam
// before anything else runs in it (before the slots connected to its
// started() signal). With OX_NO_RT=1 in the environment the policy is
// recorded but not applied. A policy that cannot be applied is logged as a
// warning (logger "ThreadList") and the thread runs on under its inherited
// scheduling.

#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class Channel;

class MyThread
{
public:
    // What became of the scheduling the thread was started with.
    enum class Scheduling {
        NotRequested = 0, // inherits the creating thread's scheduling
        Skipped = 1,      // requested, not applied (OX_NO_RT=1)
        Applied = 2,      // the thread runs under the requested policy
        Failed = 3,       // the system refused it; logged as a warning
    };

    explicit MyThread(QThread* thread);
    MyThread(QThread* thread, int policy, int priority);
    ~MyThread();

    MyThread(const MyThread&) = delete;
    MyThread& operator=(const MyThread&) = delete;

    void start();
    // Ends the thread's event loop with returnCode.
    void exit(int returnCode);
    // Asks the thread's event loop to quit.
    void destroy();
    bool isRunning() const;
    // The name the thread was registered under.
    QString objectName() const;
    QThread* getThread() const { return mThread.data(); }
    int getPolicy() const { return mPolicy; }
    int getPriority() const { return mPriority; }

    // The word start() hands to the thread: policy, priority and the marker
    // byte 100 when both are 0 or more, else QThread::InheritPriority (7).
    static int priorityWord(int policy, int priority);
    // The word of the last start (0 before the first).
    int startWord() const { return mStartWord.load(); }
    // What the started thread decoded from its word (-1 when it carried
    // none) and what became of it. Valid once the thread has started.
    int requestedPolicy() const { return mRequestedPolicy.load(); }
    int requestedPriority() const { return mRequestedPriority.load(); }
    Scheduling scheduling() const { return static_cast<Scheduling>(mScheduling.load()); }

    // "SCHED_FIFO" -> 1 and so on; -1 for any other text (exact, case-sensitive).
    static int getSchedPolicy(const char* name);
    // 1 -> "SCHED_FIFO" and so on; "unknown" for any other number.
    static const char* getSchedPolicyString(int policy);

private:
    void applyScheduling();

    // A thread made by the registry deletes itself once it has finished.
    QPointer<QThread> mThread;
    // The thread's object name when it was wrapped: the registration name,
    // still known after a finished thread has deleted itself.
    QString mName;
    int mPolicy;
    int mPriority;
    std::atomic<int> mStartWord {0};
    std::atomic<int> mRequestedPolicy {-1};
    std::atomic<int> mRequestedPriority {-1};
    std::atomic<int> mScheduling {0};
    QMetaObject::Connection mStartedConnection;
};

class ThreadList
{
public:
    // The thread registered under name, or a new one (not started) made with
    // policy and priority; a thread that exists keeps its first scheduling.
    // *created tells which. Null (and a critical Qt message) when no thread
    // can be made.
    static QThread* createThread(const QString& name, int policy, int priority, bool* created = nullptr);
    // Registers a thread made elsewhere under its object name, without
    // scheduling. A name registered already: warning, ignored.
    static void appendThread(QThread* thread);
    static QThread* findThread(const QString& name);
    static MyThread* findWrapper(const QString& name);
    static int count();
    // Starts every registered thread that is not running, in order.
    static void startThreads();
    // Tells every running thread but "MainThread" and "TestRunnerThread" to
    // exit and waits for each until it has finished, up to timeoutMs from
    // the request (they stop side by side). Returns the names of the threads
    // that are still running, each also logged as an error: the objects that
    // live in them must not be destroyed.
    static QStringList stopThreads(int timeoutMs = kStopTimeoutMs);
    static constexpr int kStopTimeoutMs = 5000;
    // Stops the threads as stopThreads does, waits for each (up to
    // timeoutMs in all), deletes the threads this registry made that have
    // finished and forgets every registration. For an orderly end of the
    // program and between tests.
    static void releaseThreads(int timeoutMs = 5000);

    ~ThreadList();

private:
    ThreadList() = default;

    struct Entry
    {
        std::unique_ptr<MyThread> wrapper;
        bool madeHere = false;
    };

    MyThread* findLocked(const QString& name) const;
    static bool isExempt(const QString& name);

    mutable std::mutex mMutex;
    std::vector<Entry> mThreads;

    static ThreadList mInstance;
};

// A short-lived thread that runs one function once and reports its result.
class OxWorkerThread : public QThread
{
    Q_OBJECT

public:
    OxWorkerThread(Channel* channel, std::function<bool()> function);
    ~OxWorkerThread() override;

signals:
    void resultReady(bool success);
    void handleResults();

protected:
    void run() override;

private:
    std::function<bool()> mFunction;
};
