#include "CoreIO.h"

#include "ProcessImageSync.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QVariant>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace oxcoreio {

namespace {

constexpr const char* kService = "ox.CommandServices";
constexpr const char* kPath = "/";
constexpr const char* kInterface = "ox.CommandServices";
constexpr int kCallTimeoutMs = 1000;
constexpr int kRetryMs = 1000;
constexpr long kLockTimeoutMs = 2000;
// Attempts without sleeping before the lock is waited for.
constexpr int kLockAttemptsBeforeWaiting = 50;
// Longest single wait of a waiter thread, so that it sees its end in time.
constexpr long kWaitSliceMs = 200;
// Most notifications delivered for one wake-up (the counter wraps).
constexpr std::uint32_t kMaxBurst = 10000;

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

struct Subscriber
{
    QPointer<QObject> receiver;
    std::function<void(bool)> slot;
};

// One change condition followed by a thread of its own.
class Watch
{
public:
    explicit Watch(const std::string& name) : mName(name) {}
    ~Watch() { stop(); }

    void setTimeout(int ms) { mTimeoutMs = ms; }

    void add(Subscriber s)
    {
        // One follower, however many threads subscribe at once: the look
        // and the start under the lock.
        std::lock_guard<std::mutex> lock(mMutex);
        mSubscribers.push_back(std::move(s));
        if (!mThread.joinable()) {
            // The counter as it stands now: changes from here on notify.
            // It is read without the condition's mutex: a holder that is
            // stopped or slow would have the count start only once it let
            // go, and the changes it made meanwhile would be lost.
            if (open()) {
                mLast = __atomic_load_n(&mSync->counter, __ATOMIC_ACQUIRE);
                mPrimed = true;
            }
            mThread = std::thread([this] { run(); });
        }
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
        }
        mStopped.notify_all();
        if (mThread.joinable())
            mThread.join();
        if (mSync) {
            munmap(mSync, ProcessImageShmSyncSize);
            mSync = nullptr;
        }
    }

private:
    bool open()
    {
        if (mSync)
            return true;
        const int fd = shm_open(("/" + mName).c_str(), O_RDWR, 0);
        if (fd < 0)
            return false;
        struct stat st {};
        void* p = MAP_FAILED;
        if (fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) >= ProcessImageShmSyncSize)
            p = mmap(nullptr, ProcessImageShmSyncSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED)
            return false;
        mSync = static_cast<ProcessImageShmSync*>(p);
        return true;
    }

    void deliver(bool timedOut, std::uint32_t times)
    {
        std::vector<Subscriber> subs;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            subs = mSubscribers;
        }
        for (std::uint32_t i = 0; i < times; ++i) {
            for (const Subscriber& s : subs) {
                QObject* r = s.receiver.data();
                if (!r)
                    continue;
                auto slot = s.slot;
                QMetaObject::invokeMethod(r, [slot, timedOut] { slot(timedOut); }, Qt::QueuedConnection);
            }
        }
    }

    void run()
    {
        Clock::time_point lastEvent = Clock::now();
        while (!mStop) {
            const long timeout = mTimeoutMs.load();
            long slice = kWaitSliceMs;
            if (timeout > 0) {
                const long left = timeout - msSince(lastEvent);
                if (left <= 0) {
                    deliver(true, 1);
                    lastEvent = Clock::now();
                    continue;
                }
                slice = std::min(slice, left);
            }
            if (!open()) {
                // Looked for again after the slice, or ended at once.
                std::unique_lock<std::mutex> lock(mMutex);
                mStopped.wait_for(lock, std::chrono::milliseconds(slice), [this] { return mStop.load(); });
                continue;
            }
            // Bounded: a holder that is stopped costs this round only.
            if (processImageSyncLock(mSync, slice) != 0)
                continue;
            std::uint32_t counter = mSync->counter;
            if (!mPrimed) {
                mLast = counter;
                mPrimed = true;
            }
            if (counter == mLast) {
                processImageSyncWait(mSync, slice);
                counter = mSync->counter;
            }
            pthread_mutex_unlock(&mSync->mutex);
            if (counter != mLast) {
                std::uint32_t n = counter - mLast;
                mLast = counter;
                deliver(false, std::min(n, kMaxBurst));
                lastEvent = Clock::now();
            }
        }
    }

    std::string mName;
    std::atomic<int> mTimeoutMs {0};
    std::atomic<bool> mStop {false};
    std::mutex mMutex; // the subscribers, the follower's start and its stop
    std::condition_variable mStopped;
    std::vector<Subscriber> mSubscribers;
    ProcessImageShmSync* mSync = nullptr;
    std::uint32_t mLast = 0;
    bool mPrimed = false;
    std::thread mThread;
};

// The identifier of a key: the key less its suffix; empty when it has not.
QString identifier(const QString& key, const char* suffix)
{
    const QLatin1String s(suffix);
    if (!key.endsWith(s) || key.size() == s.size())
        return QString();
    return key.left(key.size() - s.size());
}

}  // namespace

// A descriptor that becomes readable when the process ends; -1 when the
// kernel gives none.
int openProcessHandle(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

struct CoreIO::Private
{
    QString connectionName;
    bool busOpen = false;
    std::atomic<bool> connected {false};
    std::atomic<key_t> key {-1};
    int shmId = -1;
    std::atomic<int> semId {-1};
    void* base = nullptr;
    // The process that owns the image (the bus service's owner when it was
    // found): once it has ended, the image holds the last values of a
    // program that is gone, and its semaphore set, left by a killed
    // program, still works. Without this, readers took those values as
    // current until the next start made a new set.
    std::mutex ownerMutex;
    int ownerFd = -1;
    // Wakes this object's thread when the owner ends, so that the image is
    // looked for again at once, not only at the next read (a reader that
    // asked again at once got refusals until its retries were spent).
    std::unique_ptr<QSocketNotifier> ownerWatch;
    QTimer retry;
    std::map<std::string, std::unique_ptr<Watch>> watches;
    std::mutex watchMutex;
    // The image locks this object holds, each with the semaphore set it was
    // taken on: a hold is given back to that set, never to the one a new
    // start of the main program made meanwhile (which would then let two
    // holders in at once).
    struct Hold
    {
        std::thread::id thread;
        int semId;
    };
    std::mutex holdMutex;
    std::vector<Hold> holds;

    void noteHold(int semId)
    {
        std::lock_guard<std::mutex> lock(holdMutex);
        holds.push_back({std::this_thread::get_id(), semId});
    }

    QDBusConnection bus() const { return QDBusConnection(connectionName); }

    Watch& watch(const QString& name)
    {
        std::lock_guard<std::mutex> lock(watchMutex);
        auto& w = watches[name.toStdString()];
        if (!w)
            w = std::make_unique<Watch>(name.toStdString());
        return *w;
    }

    bool ownerGone()
    {
        std::lock_guard<std::mutex> lock(ownerMutex);
        if (ownerFd < 0)
            return false;
        pollfd p {ownerFd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    void setOwner(int fd)
    {
        std::lock_guard<std::mutex> lock(ownerMutex);
        if (ownerFd >= 0)
            ::close(ownerFd);
        ownerFd = fd;
    }

    int call(const char* method, const QList<QVariant>& args)
    {
        if (!busOpen)
            return -1;
        QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kInterface, QLatin1String(method));
        m.setArguments(args);
        const QDBusMessage reply = bus().call(m, QDBus::Block, kCallTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return -1;
        bool ok = false;
        const int r = reply.arguments().at(0).toInt(&ok);
        if (!ok)
            return -1;
        return r;
    }
};

CoreIO::CoreIO(QObject* parent) : QObject(parent), d(std::make_unique<Private>())
{
    static std::atomic<unsigned> serial {0};
    d->connectionName = QStringLiteral("oxcoreio-%1-%2").arg(::getpid()).arg(serial++);
    d->retry.setInterval(kRetryMs);
    connect(&d->retry, &QTimer::timeout, this, &CoreIO::tryConnect);
}

CoreIO::~CoreIO()
{
    d->retry.stop();
    {
        std::lock_guard<std::mutex> lock(d->watchMutex);
        d->watches.clear();
    }
    if (d->base)
        shmdt(d->base);
    d->ownerWatch.reset();
    d->setOwner(-1);
    if (d->busOpen)
        QDBusConnection::disconnectFromBus(d->connectionName);
}

bool CoreIO::initialize()
{
    if (!d->busOpen) {
        // A connection of this object's own, so that a process forked from
        // one that had a connection gets a fresh one.
        QDBusConnection c = QDBusConnection::connectToBus(QDBusConnection::SystemBus, d->connectionName);
        if (!c.isConnected()) {
            QDBusConnection::disconnectFromBus(d->connectionName);
            return false;
        }
        d->busOpen = true;
    }
    tryConnect();
    if (!d->connected)
        d->retry.start();
    return true;
}

void CoreIO::tryConnect()
{
    if (d->connected)
        return;
    // The owner first, so that the key comes from a process that was alive
    // when its handle was taken.
    // Without an owner at this look (the program not started yet, or one
    // that has ended and whose name the bus has not let go yet) this attempt
    // ends here: the key could still come from a program that takes the name
    // a moment later, and an image taken without its owner's handle would be
    // served as current after that owner was killed.
    int ownerFd = -1;
    if (d->busOpen) {
        if (QDBusConnectionInterface* bus = d->bus().interface()) {
            const QDBusReply<uint> pid = bus->servicePid(QLatin1String(kService));
            if (!pid.isValid() || pid.value() == 0)
                return;
            ownerFd = openProcessHandle(static_cast<pid_t>(pid.value()));
            if (ownerFd < 0 && errno != ENOSYS)
                return;
        }
    }
    auto giveUp = [ownerFd] {
        if (ownerFd >= 0)
            ::close(ownerFd);
    };
    const int key = d->call("getSharedMemoryKey", {});
    if (key == -1)
        return giveUp();
    const int shmId = shmget(static_cast<key_t>(key), 0, 0);
    const int semId = semget(static_cast<key_t>(key), 0, 0);
    if (shmId < 0 || semId < 0)
        return giveUp();
    void* base = d->base;
    if (!base) {
        base = shmat(shmId, nullptr, SHM_RDONLY);
    } else if (shmId != d->shmId) {
        // Another segment after a restart: mapped where the old one was, so
        // that addresses taken from piData() stay valid.
        base = shmat(shmId, d->base, SHM_RDONLY | SHM_REMAP);
    }
    if (base == reinterpret_cast<void*>(-1))
        return giveUp();
    d->key = static_cast<key_t>(key);
    d->shmId = shmId;
    d->semId = semId;
    d->base = base;
    d->ownerWatch.reset();
    d->setOwner(ownerFd);
    if (ownerFd >= 0) {
        d->ownerWatch = std::make_unique<QSocketNotifier>(ownerFd, QSocketNotifier::Read);
        connect(d->ownerWatch.get(), &QSocketNotifier::activated, this, [this] {
            d->ownerWatch->setEnabled(false);
            ownerLost();
        });
    }
    d->connected = true;
    d->retry.stop();
    QMetaObject::invokeMethod(this, &CoreIO::connected, Qt::QueuedConnection);
}

bool CoreIO::ownerLost()
{
    if (!d->connected || !d->ownerGone())
        return false;
    if (d->connected.exchange(false)) {
        // Looked for again once a second, in this object's thread.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!d->connected) {
                    tryConnect();
                }
                if (!d->connected) {
                    d->retry.start();
                }
            },
            Qt::QueuedConnection);
    }
    return true;
}

bool CoreIO::isConnected() const
{
    const_cast<CoreIO*>(this)->ownerLost();
    return d->connected;
}

bool CoreIO::connectedAsKnown() const
{
    return d->connected;
}

const unsigned char* CoreIO::piData() const
{
    return static_cast<const unsigned char*>(d->base);
}

int CoreIO::piLock()
{
    if (!d->connected || ownerLost())
        return ENOTCONN;
    // A holder keeps the lock only for a copy of some registers, so a few
    // attempts that do not sleep, giving the core away in between, mostly
    // get it. Sleeping at once would form a convoy under load: the kernel
    // hands a released semaphore to a sleeping waiter before that one runs
    // again, every later reader sleeps behind it, and each hand-over costs
    // a wake-up (16 clients reading at once got a twentieth of the rate of
    // one). Only then the bounded wait.
    for (int k = 0; k < kLockAttemptsBeforeWaiting; ++k) {
        sembuf op {0, -1, SEM_UNDO | IPC_NOWAIT};
        const int semId = d->semId;
        if (semop(semId, &op, 1) == 0) {
            d->noteHold(semId);
            return 0;
        }
        if (errno != EAGAIN && errno != EINTR)
            break;  // the wait below handles a set made anew
        sched_yield();
    }
    const auto start = Clock::now();
    bool lookedUp = false;
    for (;;) {
        const long left = kLockTimeoutMs - msSince(start);
        if (left <= 0)
            return ETIMEDOUT;
        timespec t {left / 1000, (left % 1000) * 1000000L};
        sembuf op {0, -1, SEM_UNDO};
        const int semId = d->semId;
        if (semtimedop(semId, &op, 1, &t) == 0) {
            d->noteHold(semId);
            return 0;
        }
        const int e = errno;
        if (e == EINTR)
            continue;
        if ((e == EIDRM || e == EINVAL) && !lookedUp) {
            // The main program made the set anew.
            lookedUp = true;
            const int id = semget(d->key.load(), 0, 0);
            if (id >= 0) {
                d->semId = id;
                continue;
            }
        }
        return e == EAGAIN ? ETIMEDOUT : e;
    }
}

int CoreIO::piUnlock()
{
    // Also once the owner has gone: a lock taken is given back, to the set
    // it was taken on. The calling thread's latest hold, else the oldest
    // (a lock handed to another thread).
    int semId = -1;
    {
        std::lock_guard<std::mutex> lock(d->holdMutex);
        if (d->holds.empty())
            return d->semId.load() == -1 ? ENOTCONN : EPERM;
        auto hold = d->holds.begin();
        for (auto h = d->holds.begin(); h != d->holds.end(); ++h) {
            if (h->thread == std::this_thread::get_id())
                hold = h;
        }
        semId = hold->semId;
        d->holds.erase(hold);
    }
    sembuf op {0, 1, SEM_UNDO};
    for (;;) {
        if (semop(semId, &op, 1) == 0)
            return 0;
        if (errno == EIDRM || errno == EINVAL)
            return 0;  // the set went with the program that made it, and the hold with it
        if (errno != EINTR)
            return errno;
    }
}

int CoreIO::piSetChangeNotificationTimeout(const QString& name, int timeoutMs)
{
    if (name.isEmpty() || timeoutMs < 0)
        return EINVAL;
    d->watch(name).setTimeout(timeoutMs);
    return 0;
}

int CoreIO::piAddChangeNotificationImpl(const QString& name, QObject* receiver, std::function<void(bool)> slot)
{
    if (name.isEmpty() || !receiver || !slot)
        return EINVAL;
    d->watch(name).add({QPointer<QObject>(receiver), std::move(slot)});
    return 0;
}

int CoreIO::setValue(const QString& key, float value)
{
    const QString id = identifier(key, ".value.input");
    return id.isEmpty() ? EINVAL : d->call("setVTQ", {id, QVariant(double(value))});
}

int CoreIO::setValue(const QString& key, double value)
{
    const QString id = identifier(key, ".value.input");
    return id.isEmpty() ? EINVAL : d->call("setDTQ", {id, QVariant(value)});
}

int CoreIO::setValue(const QString& key, unsigned int value)
{
    const QString id = identifier(key, ".value.input");
    return id.isEmpty() ? EINVAL : d->call("setITQ", {id, QVariant::fromValue(uint(value))});
}

int CoreIO::setState(const QString& key, bool state)
{
    const QString id = identifier(key, ".state.input");
    return id.isEmpty() ? EINVAL : d->call("setBTQ", {id, QVariant(state)});
}

int CoreIO::setEvent(const QString& key)
{
    const QString id = identifier(key, ".event.input");
    return id.isEmpty() ? EINVAL : d->call("setETQ", {id});
}

}  // namespace oxcoreio
