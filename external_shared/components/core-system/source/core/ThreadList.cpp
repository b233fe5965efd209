/*
 * Keeps a process-wide list of named threads and creates, starts, finds, stops and releases them.
 * Each QThread is paired with a MyThread wrapper, which remembers the wanted scheduling and
 * applies it from inside the thread once it runs. The static functions work on one shared instance
 * under its mutex, and long waits take place outside that lock. Threads created here are also
 * deleted here, while appended ones stay with their owner. OxWorkerThread stands apart from the
 * list: it runs one function and reports the outcome by signal.
 */
#include "ThreadList.h"

#include <TrackObject.h>

#include <QDeadlineTimer>
#include <QThread>
#include <QtGlobal>

#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <utility>

ThreadList ThreadList::mInstance;

namespace {

// Low byte of a word that carries a policy and priority. QThread::InheritPriority is 7, so the two
// cannot be confused.
constexpr int kWordMarker = 100;

struct PolicyName
{
    const char* name;
    int policy;
};

// The numbers are those of the Linux scheduler, which has a gap at 4; getSchedPolicyString(4)
// therefore gives "unknown".
constexpr PolicyName kPolicies[] = {
    {"SCHED_NORMAL", 0}, {"SCHED_FIFO", 1}, {"SCHED_RR", 2},
    {"SCHED_BATCH", 3},  {"SCHED_IDLE", 5}, {"SCHED_DEADLINE", 6},
};

TrackObject& threadTrack()
{
    // Built on first use, so it does not depend on the order in which static objects are
    // initialised.
    static TrackObject track("ThreadList");
    return track;
}

bool realTimeDisabled()
{
    // Only the exact text "1" switches real-time scheduling off; it is looked up each time a
    // thread with a request starts.
    return qEnvironmentVariable("OX_NO_RT") == QLatin1String("1");
}

} // namespace

// ---------------------------------------------------------------- MyThread

MyThread::MyThread(QThread* thread) : MyThread(thread, -1, -1) {}

// The name is copied here, so it must be set on the thread beforehand; a later rename is not seen
// by the list's lookups.
MyThread::MyThread(QThread* thread, int policy, int priority)
    : mThread(thread), mName(thread != nullptr ? thread->objectName() : QString()), mPolicy(policy), mPriority(priority)
{
    if (thread != nullptr) {
        // Made before anyone else connects to started(), so the scheduling is
        // in place before the first slot of the thread runs.
        mStartedConnection =
            QObject::connect(thread, &QThread::started, thread, [this]() { applyScheduling(); }, Qt::DirectConnection);
    }
}

MyThread::~MyThread()
{
    // The connected lambda holds this wrapper's address, so it must not outlive the wrapper.
    QObject::disconnect(mStartedConnection);
}

int MyThread::priorityWord(int policy, int priority)
{
    if (policy < 0 || priority < 0) {
        return QThread::InheritPriority;
    }
    // Policy 1 with priority 50 gives 65536 + 12800 + 100 = 78436. Each part keeps only its low 8
    // bits, so a priority of 256 would become 0.
    return ((policy & 255) << 16) | ((priority & 255) << 8) | kWordMarker;
}

void MyThread::start()
{
    if (mThread == nullptr) {
        return;
    }
    const int word = priorityWord(mPolicy, mPriority);
    // Stored before the thread starts, because applyScheduling reads it in the new thread.
    mStartWord.store(word);
    // Qt's own thread start does not know the word: the thread applies it
    // itself once it runs.
    mThread->start(QThread::InheritPriority);
}

// Runs in the started thread itself through the direct connection, which is why pthread_self()
// below names the right one.
void MyThread::applyScheduling()
{
    const int word = mStartWord.load();
    if ((word & 255) != kWordMarker) {
        mRequestedPolicy.store(-1);
        mRequestedPriority.store(-1);
        mScheduling.store(int(Scheduling::NotRequested));
        return;
    }
    const int policy = (word >> 16) & 255;
    const int priority = (word >> 8) & 255;
    // Recorded before anything can be skipped or fail, so the request stays visible next to the
    // outcome.
    mRequestedPolicy.store(policy);
    mRequestedPriority.store(priority);
    if (realTimeDisabled()) {
        mScheduling.store(int(Scheduling::Skipped));
        return;
    }
    sched_param param;
    std::memset(&param, 0, sizeof(param));
    param.sched_priority = priority;
    // The error comes back as the return value, not in errno, so rc is what strerror gets.
    const int rc = pthread_setschedparam(pthread_self(), policy, &param);
    if (rc != 0) {
        mScheduling.store(int(Scheduling::Failed));
        TRACK_LOG_WARN(threadTrack().getLogger(),
                       "Thread '" << mName << "' cannot run under '" << getSchedPolicyString(policy)
                                  << "' policy with priority '" << priority << "' (" << std::strerror(rc)
                                  << "); it runs on with its inherited scheduling");
        return;
    }
    mScheduling.store(int(Scheduling::Applied));
}

void MyThread::exit(int returnCode)
{
    if (mThread != nullptr) {
        mThread->exit(returnCode);
    }
}

void MyThread::destroy()
{
    if (mThread != nullptr) {
        // Only asks the event loop to end; it does not wait for the thread.
        mThread->quit();
    }
}

bool MyThread::isRunning() const
{
    return mThread != nullptr && mThread->isRunning();
}

QString MyThread::objectName() const
{
    return mName;
}

int MyThread::getSchedPolicy(const char* name)
{
    // Null and unknown names both give -1, which priorityWord turns into inherited scheduling.
    if (name == nullptr) {
        return -1;
    }
    for (const PolicyName& p : kPolicies) {
        if (std::strcmp(p.name, name) == 0) {
            return p.policy;
        }
    }
    return -1;
}

const char* MyThread::getSchedPolicyString(int policy)
{
    for (const PolicyName& p : kPolicies) {
        if (p.policy == policy) {
            return p.name;
        }
    }
    return "unknown";
}

// -------------------------------------------------------------- ThreadList

ThreadList::~ThreadList()
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (Entry& entry : mThreads) {
        entry.wrapper->destroy();
    }
    // A thread made here that never ran, or has finished, has no event loop
    // left to delete it.
    for (Entry& entry : mThreads) {
        QThread* thread = entry.wrapper->getThread();
        // A thread that never started is not finished either, hence the second test. A running one
        // is left alone, since Qt aborts the process when a running QThread is destroyed.
        if (entry.madeHere && thread != nullptr && (thread->isFinished() || !thread->isRunning())) {
            entry.wrapper.reset();
            QObject::disconnect(thread, &QThread::finished, thread, &QObject::deleteLater);
            delete thread;
        }
    }
    mThreads.clear();
}

// Threads with these names are neither asked to stop by stopThreads nor stopped or deleted by
// releaseThreads.
bool ThreadList::isExempt(const QString& name)
{
    return name == QLatin1String("MainThread") || name == QLatin1String("TestRunnerThread");
}

// The caller must hold mMutex. The public lookups take it themselves and would deadlock if called
// from under it.
MyThread* ThreadList::findLocked(const QString& name) const
{
    for (const Entry& entry : mThreads) {
        if (entry.wrapper->objectName() == name) {
            return entry.wrapper.get();
        }
    }
    return nullptr;
}

QThread* ThreadList::createThread(const QString& name, int policy, int priority, bool* created)
{
    if (created != nullptr) {
        *created = false;
    }
    // Lookup and insertion happen under one lock, so two callers asking for the same name get the
    // same thread. The later caller's policy and priority are ignored, and created stays false.
    std::lock_guard<std::mutex> lock(mInstance.mMutex);
    if (MyThread* existing = mInstance.findLocked(name)) {
        return existing->getThread();
    }
    QThread* thread = new (std::nothrow) QThread();
    if (thread == nullptr) {
        qCritical("Cannot create thread %s", qUtf8Printable(name));
        return nullptr;
    }
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // Must come before the wrapper is made, as that copies the name.
    thread->setObjectName(name);
    std::unique_ptr<MyThread> wrapper(new (std::nothrow) MyThread(thread, policy, priority));
    if (!wrapper) {
        qCritical("Cannot create wrapper for thread %s", qUtf8Printable(name));
        // Deleted directly, because the thread has not started and finished() will not come.
        delete thread;
        return nullptr;
    }
    mInstance.mThreads.push_back(Entry {std::move(wrapper), true});
    if (created != nullptr) {
        *created = true;
    }
    return thread;
}

void ThreadList::appendThread(QThread* thread)
{
    if (thread == nullptr) {
        return;
    }
    const QString name = thread->objectName();
    std::lock_guard<std::mutex> lock(mInstance.mMutex);
    if (mInstance.findLocked(name) != nullptr) {
        qWarning("Thread with name %s already exists, append ignored", qUtf8Printable(name));
        return;
    }
    std::unique_ptr<MyThread> wrapper(new (std::nothrow) MyThread(thread, -1, -1));
    if (!wrapper) {
        qCritical("Cannot create wrapper for thread %s", qUtf8Printable(name));
        return;
    }
    // The false marks a thread the list did not make, so it is never deleted here.
    mInstance.mThreads.push_back(Entry {std::move(wrapper), false});
}

QThread* ThreadList::findThread(const QString& name)
{
    std::lock_guard<std::mutex> lock(mInstance.mMutex);
    MyThread* wrapper = mInstance.findLocked(name);
    return wrapper != nullptr ? wrapper->getThread() : nullptr;
}

// The list keeps ownership; the pointer goes stale once releaseThreads has run.
MyThread* ThreadList::findWrapper(const QString& name)
{
    std::lock_guard<std::mutex> lock(mInstance.mMutex);
    return mInstance.findLocked(name);
}

int ThreadList::count()
{
    std::lock_guard<std::mutex> lock(mInstance.mMutex);
    return int(mInstance.mThreads.size());
}

void ThreadList::startThreads()
{
    std::lock_guard<std::mutex> lock(mInstance.mMutex);
    for (Entry& entry : mInstance.mThreads) {
        if (!entry.wrapper->isRunning()) {
            entry.wrapper->start();
        }
    }
}

QStringList ThreadList::stopThreads(int timeoutMs)
{
    // Collected under the lock but waited for without it, so a thread that uses the list while it
    // winds down is not blocked. The entries stay in the list.
    std::vector<std::pair<QString, QPointer<QThread>>> stopping;
    {
        std::lock_guard<std::mutex> lock(mInstance.mMutex);
        for (Entry& entry : mInstance.mThreads) {
            if (entry.wrapper->isRunning() && !isExempt(entry.wrapper->objectName())) {
                entry.wrapper->exit(0);
                stopping.emplace_back(entry.wrapper->objectName(), entry.wrapper->getThread());
            }
        }
    }
    // They leave their event loops side by side: each gets the whole bound,
    // counted from the request. A thread made here deletes itself only
    // through the main thread's event loop, so none goes away meanwhile.
    QDeadlineTimer deadline(timeoutMs);
    QStringList running;
    // All waits share one deadline: with 1000 ms, if the first thread takes 600, the second has
    // 400 left.
    for (auto& [name, thread] : stopping) {
        if (thread != nullptr && !thread->wait(deadline)) {
            running << name;
            TRACK_LOG_ERROR(threadTrack().getLogger(),
                            "Thread '" << name << "' did not stop within " << timeoutMs
                                       << " ms; the objects that live in it are left alive");
        }
    }
    return running;
}

void ThreadList::releaseThreads(int timeoutMs)
{
    std::vector<Entry> entries;
    {
        std::lock_guard<std::mutex> lock(mInstance.mMutex);
        // From here on the shared list is empty, and lookups by other threads find nothing.
        entries.swap(mInstance.mThreads);
    }
    QDeadlineTimer deadline(timeoutMs);
    for (Entry& entry : entries) {
        if (entry.wrapper->isRunning() && !isExempt(entry.wrapper->objectName())) {
            entry.wrapper->exit(0);
        }
    }
    for (Entry& entry : entries) {
        QThread* thread = entry.wrapper->getThread();
        if (!entry.madeHere || thread == nullptr || isExempt(entry.wrapper->objectName())) {
            continue;
        }
        // Also true at once for a thread that was never started, so that one is deleted too.
        if (thread->wait(deadline)) {
            // Forget the pending deleteLater of a finished thread with it.
            QObject::disconnect(thread, &QThread::finished, thread, &QObject::deleteLater);
            // The wrapper refers to the thread, so it goes first.
            entry.wrapper.reset();
            delete thread;
        } else {
            qWarning("Thread %s did not finish; left running", qUtf8Printable(thread->objectName()));
        }
    }
}

// ---------------------------------------------------------- OxWorkerThread

OxWorkerThread::OxWorkerThread(Channel* channel, std::function<bool()> function)
    : QThread(nullptr), mFunction(std::move(function))
{
    Q_UNUSED(channel);
}

OxWorkerThread::~OxWorkerThread() = default;

// No event loop runs here: quit() and exit() do not interrupt the function, and the thread ends
// when it returns. A missing function is reported as failure.
void OxWorkerThread::run()
{
    const bool success = mFunction ? mFunction() : false;
    emit resultReady(success);
}
