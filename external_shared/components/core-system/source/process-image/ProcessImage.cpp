#include "ProcessImage.h"

#include "ErrorManagement.h"
#include "ProcessInfo.h"
#include "ThreadPass.h"
#include "UserDatabase.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <QTimer>
#include <QString>

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <list>
#include <sstream>
#include <thread>
#include <vector>

namespace {

void* const kNotAttached = reinterpret_cast<void*>(-1);

// Last holder of the image lock inside this program.
std::atomic<pid_t> gLockOwnerPid {-1};
std::atomic<pid_t> gLockOwnerTid {-1};

union SemArg {
    int val;
    semid_ds* buf;
    unsigned short* array;
};

// The calling thread's process and thread id, cached per thread: every
// store records them, and each lookup is a system call. A fork makes every
// cache stale.
std::atomic<unsigned> gForkGeneration {0};

void afterFork()
{
    gForkGeneration.fetch_add(1, std::memory_order_relaxed);
}

struct OwnIds
{
    unsigned generation = ~0u;
    pid_t pid = -1;
    pid_t tid = -1;
};

const OwnIds& ownIds()
{
    static const bool registered = (pthread_atfork(nullptr, nullptr, afterFork), true);
    (void)registered;
    thread_local OwnIds ids;
    const unsigned generation = gForkGeneration.load(std::memory_order_relaxed);
    if (ids.generation != generation) {
        ids.generation = generation;
        ids.pid = getpid();
        ids.tid = static_cast<pid_t>(::syscall(SYS_gettid));
    }
    return ids;
}

pid_t currentTid()
{
    return ownIds().tid;
}

std::string errorText(int error)
{
    return std::strerror(error);
}


// The event that makes the image's thread write its kept stores.
QEvent::Type flushEventType()
{
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

std::string hex(unsigned long long value)
{
    std::ostringstream os;
    os << std::hex << value;
    return os.str();
}

} // namespace

// Held weakly by the passes of the module threads that stored; the image
// lets go of it first as it ends, so that no pass flushes into an image
// going away.
class ProcessImage::PassFlush final : public threadpass::Hook
{
public:
    explicit PassFlush(ProcessImage* image) : mImage(image) {}
    void passEnded() override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mImage != nullptr) {
            mImage->flushAtPassEnd();
        }
    }
    // Waits for a flush under way.
    void detach()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mImage = nullptr;
    }

private:
    std::mutex mMutex;
    ProcessImage* mImage;
};

ProcessImage::ProcessImage(QObject* parent)
    : ProcessImageSlots(parent), TrackObject(), mBaseAddress(kNotAttached), mFlushWake(flushEventType()),
      mPassFlush(std::make_shared<PassFlush>(this))
{
    initTrack("ProcessImage");
    mRetryTimer = new QTimer(this);
    mRetryTimer->setSingleShot(true);
    mRetryTimer->setInterval(RetryIntervalMs);
    QObject::connect(mRetryTimer, &QTimer::timeout, this, [this] { flushStores(); });
}

ProcessImage::~ProcessImage()
{
    mPassFlush->detach();
    // Stores kept since the last turn of the event loop still belong in the
    // image that outlives the program.
    if (mBaseAddress != kNotAttached && mSemId != -1) {
        flushStores();
    }
    // What the lock did not let in by now is lost.
    {
        std::lock_guard<std::mutex> lock(mKeptMutex);
        std::size_t lost = 0;
        for (const KeptStore& kept : mKept.stores) {
            lost += kept.broadcast ? 0 : 1;
        }
        mDroppedStores.fetch_add(lost, std::memory_order_relaxed);
        mKept.stores.clear();
        mKept.bytes.clear();
    }
    if (mLockBusy.load()) {
        reportBusyEpisode("not had again until the end");
    }
    if (mBaseAddress != kNotAttached) {
        if (shmdt(mBaseAddress) != 0) {
            report(__LINE__, ErrorCodeSharedMemoryFailed, "Cannot detach shared memory segment: " + errorText(errno));
        }
        mBaseAddress = kNotAttached;
    }
    if (mSemId != -1) {
        if (semctl(mSemId, 0, IPC_RMID) != 0) {
            report(__LINE__, ErrorCodeSharedMemoryFailed, "Cannot remove semaphore: " + errorText(errno));
        }
        mSemId = -1;
    }
    for (SyncPlace& place : mSyncTable) {
        if (place.sync != nullptr) {
            munmap(place.sync, ProcessImageShmSyncSize);
            place.sync = nullptr;
        }
    }
}

void ProcessImage::report(int line, ErrorCodes code, const std::string& text)
{
    ErrorManagement::Error(ErrorTypeError, code, QStringLiteral(__FILE__), line, text);
}

bool ProcessImage::lookupGroup(gid_t& gid)
{
    int error = 0;
    switch (userdb::groupId("ox-core", gid, &error)) {
    case userdb::Lookup::Found:
        return true;
    case userdb::Lookup::NotFound:
        return false;
    case userdb::Lookup::Failed:
        break;
    }
    // Not the same as a missing group: the readers of the group lose their
    // access, so say why.
    report(__LINE__, ErrorCodeSharedMemoryFailed,
           "Cannot look up the group ox-core (" + errorText(error) + "): the shared objects are made for this user only");
    return false;
}

bool ProcessImage::initialize(CoreSystemInterface& core)
{
    // 1. The key, from the running program's own file.
    char exe[PATH_MAX + 1] = {};
    const ssize_t n = readlink("/proc/self/exe", exe, PATH_MAX);
    if (n <= 0) {
        report(__LINE__, ErrorCodeSharedMemoryFailed, "Cannot create key: " + errorText(errno));
        return false;
    }
    exe[n] = '\0';
    mKey = ftok(exe, mProjectId);
    if (mKey == -1) {
        report(__LINE__, ErrorCodeSharedMemoryFailed, "Cannot create key: " + errorText(errno));
        return false;
    }

    // 2.-3.
    const bool existed = existsShmKey(mKey);
    TRACK_INFO("Used key is " << mKey << " (0x" << hex(static_cast<unsigned int>(mKey)) << ") process image size "
                              << mImageSize << " (0x" << hex(mImageSize) << ")" << (existed ? " already exists" : ""));

    // 4.-6. The segment.
    gid_t group = 0;
    const bool groupExists = lookupGroup(group);
    bool created = false;
    if (!openSegment(groupExists, group, created)) {
        return false;
    }
    void* base = shmat(mShmId, nullptr, 0);
    if (base == kNotAttached) {
        report(__LINE__, ErrorCodeSharedMemoryFailed, "Cannot attach shared memory segment: " + errorText(errno));
        return false;
    }
    mBaseAddress = base;
    if (created) {
        std::memset(mBaseAddress, 0, mImageSize);
        TRACK_INFO("Shared memory successfully attached and cleared");
    } else {
        TRACK_INFO("Shared memory successfully attached");
    }

    // 7.-9. The lock.
    if (!createSemaphore(groupExists, group)) {
        return false;
    }

    // 10.-11. The item slots.
    TRACK_INFO("Connect slots ...");
    mConnected = connectSlots(core);
    if (!mConnected) {
        report(__LINE__, ErrorCodeConnectFailed, "Cannot connect all signals");
    }
    TRACK_INFO("Number of connected signals: " << core.getConnectionCounter()
                                               << " and ignored signals: " << core.getIgnoredSignalsCounter());

    // 12. The change conditions.
    std::list<ConditionEntry> conditions;
    getConditionList(conditions);
    for (const ConditionEntry& entry : conditions) {
        TRACK_INFO("Setup conditions '" << entry.name << "'");
        if (!setupSyncCondition(entry)) {
            report(__LINE__, ErrorCodeConnectFailed, "Cannot setup condition " + entry.name);
        }
    }

    mInitialized = true;
    return true;
}

bool ProcessImage::openSegment(bool groupExists, gid_t group, bool& created)
{
    const int mode = groupExists ? 0640 : 0600;
    const std::string sizeText = std::to_string(mImageSize);
    created = false;
    mShmId = shmget(mKey, mImageSize, IPC_CREAT | IPC_EXCL | mode);
    if (mShmId != -1) {
        created = true;
    } else if (errno == EEXIST) {
        mShmId = shmget(mKey, 0, 0);
    }
    if (mShmId == -1) {
        report(__LINE__, ErrorCodeSharedMemoryFailed,
               "Cannot create shared memory segment with size " + sizeText + " : " + errorText(errno));
        return false;
    }
    shmid_ds ds {};
    if (shmctl(mShmId, IPC_STAT, &ds) != 0) {
        report(__LINE__, ErrorCodeSharedMemoryFailed,
               "Cannot create shared memory segment with size " + sizeText + " : " + errorText(errno));
        mShmId = -1;
        return false;
    }
    if (!created) {
        // A segment of someone else, or of another layout, is not ours to use.
        if (ds.shm_perm.uid != geteuid()) {
            report(__LINE__, ErrorCodeSharedMemoryFailed,
                   "Shared memory segment of key " + std::to_string(mKey) + " is owned by user "
                       + std::to_string(ds.shm_perm.uid) + ", not by this program: refused");
            mShmId = -1;
            return false;
        }
        if (ds.shm_segsz != mImageSize) {
            report(__LINE__, ErrorCodeSharedMemoryFailed,
                   "Cannot create shared memory segment with size " + sizeText + " : the existing segment has "
                       + std::to_string(ds.shm_segsz) + " bytes");
            mShmId = -1;
            return false;
        }
    }
    const bool modeWrong = (ds.shm_perm.mode & 0777) != static_cast<unsigned>(mode);
    const bool groupWrong = groupExists && ds.shm_perm.gid != group;
    if (modeWrong || groupWrong) {
        ds.shm_perm.mode = static_cast<unsigned short>((ds.shm_perm.mode & ~0777u) | static_cast<unsigned>(mode));
        if (groupExists) {
            ds.shm_perm.gid = group;
        }
        if (shmctl(mShmId, IPC_SET, &ds) != 0) {
            report(__LINE__, ErrorCodeSharedMemoryFailed,
                   "Cannot set group and mode of the shared memory segment: " + errorText(errno));
        } else if (!created) {
            TRACK_WARN("Group and mode of the existing shared memory segment corrected");
        }
    }
    return true;
}

bool ProcessImage::createSemaphore(bool groupExists, gid_t group)
{
    mGroupExists = groupExists;
    mGroup = group;
    const int mode = groupExists ? 0660 : 0600;
    int id = semget(mKey, 1, IPC_CREAT | IPC_EXCL | mode);
    if (id == -1 && errno == EEXIST) {
        // Left by an earlier run, maybe held or at 0: never reuse it. No
        // live instance uses it: the program takes its single-instance lock
        // before it makes its image.
        const int old = semget(mKey, 0, 0);
        semid_ds ds {};
        SemArg arg {};
        arg.buf = &ds;
        if (old != -1 && semctl(old, 0, IPC_STAT, arg) == 0 && ds.sem_perm.uid != geteuid()) {
            report(__LINE__, ErrorCodeSharedMemoryFailed,
                   "Semaphore set of key " + std::to_string(mKey) + " is owned by user " + std::to_string(ds.sem_perm.uid)
                       + ", not by this program: refused");
            return false;
        }
        if (old != -1 && semctl(old, 0, IPC_RMID) == 0) {
            TRACK_INFO("Removed the semaphore set of an earlier run");
        }
        id = semget(mKey, 1, IPC_CREAT | IPC_EXCL | mode);
    }
    if (id == -1) {
        report(__LINE__, ErrorCodeSharedMemoryFailed, "Cannot crate semaphore: " + errorText(errno));
        return false;
    }
    prepareSemaphore(id);
    mSemId = id;
    return true;
}

void ProcessImage::prepareSemaphore(int id)
{
    if (mGroupExists) {
        semid_ds ds {};
        SemArg arg {};
        arg.buf = &ds;
        if (semctl(id, 0, IPC_STAT, arg) == 0) {
            ds.sem_perm.gid = mGroup;
            semctl(id, 0, IPC_SET, arg);
        }
    }
    SemArg one {};
    one.val = 1;
    if (semctl(id, 0, SETVAL, one) != 0) {
        report(__LINE__, ErrorCodeSharedMemoryFailed, "Cannot initialize semaphore: " + errorText(errno));
    }
}

int ProcessImage::semaphoreAgain(int failedId)
{
    std::lock_guard<std::mutex> lock(mSemMutex);
    const int current = mSemId.load();
    if (current != failedId) {
        // Another thread has looked it up already.
        return current;
    }
    const std::string key = std::to_string(mKey);
    // Whoever removed it may have made another of the key: its value is
    // theirs, it is used as it is. Otherwise the lock is made anew, free.
    int id = semget(mKey, 1, 0);
    if (id != -1) {
        report(__LINE__, ErrorCodeSharedMemoryFailed,
               "The semaphore set of the shared memory was removed (key:" + key + "): the set now under the key is used");
    } else {
        const int mode = mGroupExists ? 0660 : 0600;
        id = semget(mKey, 1, IPC_CREAT | IPC_EXCL | mode);
        if (id == -1 && errno == EEXIST) {
            id = semget(mKey, 1, 0);
        } else if (id != -1) {
            prepareSemaphore(id);
        }
        if (id == -1) {
            report(__LINE__, ErrorCodeSharedMemoryFailed,
                   "The semaphore set of the shared memory was removed (key:" + key
                       + ") and cannot be made again: " + errorText(errno));
            return -1;
        }
        report(__LINE__, ErrorCodeSharedMemoryFailed,
               "The semaphore set of the shared memory was removed (key:" + key + "): made anew");
    }
    mSemId = id;
    return id;
}

bool ProcessImage::existsShmKey(key_t key)
{
    return shmget(key, 0, 0) != -1 || errno == EACCES;
}

bool ProcessImage::lockShMem()
{
    return takeLock(LockWait::Always) == LockResult::Taken;
}

ProcessImage::LockResult ProcessImage::takeLock(LockWait wait, const timespec* bound)
{
    // Once a holder has kept the lock for a whole time-out, the following
    // stores only try: every one of them would otherwise wait as long
    // again, and the stores run in the main thread, which also answers the
    // bus. Reads always wait their bounded time: a read-back is made once,
    // for a start value, and a peer's ordinary short hold must not make it
    // fail. The episode ends with the first attempt that gets the lock.
    const bool busyEpisode = wait == LockWait::NotInEpisode && mLockBusy.load(std::memory_order_acquire);
    const bool tryOnce = busyEpisode || wait == LockWait::Never;
    sembuf op {};
    op.sem_num = 0;
    op.sem_op = -1;
    op.sem_flg = static_cast<short>(SEM_UNDO | (tryOnce ? IPC_NOWAIT : 0));
    bool lookedUpAgain = false;
    for (;;) {
        timespec timeout = bound != nullptr ? *bound : mLockTimeout;
        const int semId = mSemId.load();
        const int rc = tryOnce ? semop(semId, &op, 1) : semtimedop(semId, &op, 1, &timeout);
        if (rc == 0) {
            mLockCount.fetch_add(1, std::memory_order_relaxed);
            const OwnIds& ids = ownIds();
            gLockOwnerPid.store(ids.pid, std::memory_order_relaxed);
            gLockOwnerTid.store(ids.tid, std::memory_order_relaxed);
            if (mLockBusy.load(std::memory_order_acquire) && mLockBusy.exchange(false, std::memory_order_acq_rel)) {
                // Reported once the lock is released again.
                mBusyEpisodeEnded.store(true, std::memory_order_release);
            }
            return LockResult::Taken;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if ((error == EIDRM || error == EINVAL) && semId != -1 && !lookedUpAgain) {
            // The set was removed under this image: look it up again, once.
            lookedUpAgain = true;
            if (semaphoreAgain(semId) != -1) {
                continue;
            }
        }
        if (error == EAGAIN) {
            // Held by someone else: a time-out, or an attempt that did not wait.
            // A try that does not wait tells nothing of how long it is held.
            if (!tryOnce && !mLockBusy.exchange(true, std::memory_order_acq_rel)) {
                reportLockFailure(error);
                TRACK_WARN("Until the shared memory lock is had again, stores do not wait for it (reads do) (key:"
                           << mKey << ")");
            }
            return LockResult::Busy;
        }
        reportLockFailure(error);
        return LockResult::Failed;
    }
}

void ProcessImage::reportBusyEpisode(const char* end)
{
    const unsigned long long stores = mDroppedStores.exchange(0);
    const unsigned long long reads = mFailedReads.exchange(0);
    report(__LINE__, ErrorCodeSharedMemoryFailed,
           "Shared memory lock " + std::string(end) + " (key:" + std::to_string(mKey) + "): " + std::to_string(stores)
               + " stores dropped and " + std::to_string(reads) + " reads failed while it was held");
}

void ProcessImage::reportLockFailure(int error)
{
    const std::string key = std::to_string(mKey);
    report(__LINE__, ErrorCodeSharedMemoryFailed, "Cannot lock shared memory: " + errorText(error) + " (key:" + key + ")");
    const int lastPid = mSemId == -1 ? -1 : semctl(mSemId, 0, GETPID);
    report(__LINE__, ErrorCodeSharedMemoryFailed, "Lock holded by process with pid=" + std::to_string(lastPid));
    report(__LINE__, ErrorCodeSharedMemoryFailed,
           "own pid=" + std::to_string(ownIds().pid) + ", own tid=" + std::to_string(currentTid()));
    const pid_t pid = gLockOwnerPid;
    const pid_t tid = gLockOwnerTid;
    const QString processName = pid == -1 ? QString() : ProcessInfo::getProcessName(pid);
    const QString threadName = pid == -1 ? QString() : ProcessInfo::getThreadName(pid, tid);
    report(__LINE__, ErrorCodeSharedMemoryFailed,
           std::string("Lock holded form") + " pid='" + processName.toStdString() + "' (" + std::to_string(pid)
               + ") tid='" + threadName.toStdString() + "' (" + std::to_string(tid) + ")");
}

bool ProcessImage::unlockShMem()
{
    gLockOwnerPid.store(-1, std::memory_order_relaxed);
    gLockOwnerTid.store(-1, std::memory_order_relaxed);
    sembuf op {};
    op.sem_num = 0;
    op.sem_op = 1;
    op.sem_flg = SEM_UNDO;
    for (;;) {
        // Raising the semaphore never waits, so it needs no time-out.
        const int semId = mSemId.load();
        if (semop(semId, &op, 1) == 0) {
            if (mBusyEpisodeEnded.exchange(false, std::memory_order_acq_rel)) {
                reportBusyEpisode("had again");
            }
            return true;
        }
        if ((errno == EIDRM || errno == EINVAL) && semId != -1) {
            // The lock held went with the removed set: nothing is left to
            // release, and raising the set made since would free it twice.
            return semaphoreAgain(semId) != -1;
        }
        if (errno != EINTR) {
            report(__LINE__, ErrorCodeSharedMemoryFailed,
                   "Cannot unlock shared memory: " + errorText(errno) + " (key:" + std::to_string(mKey) + ")");
            return false;
        }
    }
}

bool ProcessImage::storeXtq(std::shared_ptr<XtqBase> xtq, quint32 byteOffset, quint32 areaSize)
{
    if (!xtq) {
        return false;
    }
    const quint32 size = xtq->getBufferSize();
    const quint32 written = std::min(size, areaSize);
    if (byteOffset > mImageSize || written > mImageSize - byteOffset) {
        report(__LINE__, ErrorCodeSharedMemoryFailed,
               "Record of " + std::to_string(written) + " bytes at offset " + std::to_string(byteOffset)
                   + " does not fit the process image");
        return false;
    }
    if (mBatched.load(std::memory_order_relaxed)) {
        keep(xtq.get(), byteOffset, areaSize);
        return true;
    }
    if (QThread::currentThread() != thread()) {
        // Stores at once are the image's own thread's (the lock's wait must
        // not hold a module thread): the record goes there, as it did when
        // its connection was queued.
        QMetaObject::invokeMethod(
            this, [this, xtq, byteOffset, areaSize] { storeXtq(xtq, byteOffset, areaSize); }, Qt::QueuedConnection);
        return true;
    }
    // A record longer than its item: its head and the values that fit, made
    // outside the lock, nothing past the item's area.
    thread_local std::vector<unsigned char> scratch;
    if (size > areaSize) {
        if (scratch.size() < size) {
            scratch.resize(size);
        }
        xtq->toBuffer(scratch.data());
    }
    const LockResult lock = takeLock(LockWait::NotInEpisode);
    if (lock != LockResult::Taken) {
        if (lock == LockResult::Busy) {
            mDroppedStores.fetch_add(1, std::memory_order_relaxed);
        }
        return false;
    }
    writeRecord(xtq, byteOffset, areaSize, size > areaSize ? scratch.data() : nullptr);
    return unlockShMem();
}

void ProcessImage::writeRecord(const std::shared_ptr<XtqBase>& xtq, quint32 byteOffset, quint32 areaSize,
                               const unsigned char* cut)
{
    unsigned char* target = static_cast<unsigned char*>(mBaseAddress) + byteOffset;
    if (cut == nullptr) {
        xtq->toBuffer(target);
    } else {
        std::memcpy(target, cut, areaSize);
    }
}

void ProcessImage::keep(const XtqBase* record, quint32 byteOffset, quint32 areaSize)
{
    const bool otherThread = QThread::currentThread() != thread();
    // A module thread within its pass writes the batch itself as the pass
    // ends: no wake-up of the image's thread for each of its passes.
    const bool byPass = otherThread && threadpass::atPassEnd(mPassFlush);
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(mKeptMutex);
        KeptStore kept;
        kept.byteOffset = byteOffset;
        if (record == nullptr) {
            kept.broadcast = true;
        } else {
            // The record's bytes as they are now, as a store at once would
            // have written them.
            const quint32 size = record->getBufferSize();
            kept.bytesAt = mKept.bytes.size();
            kept.length = std::min(size, areaSize);
            mKept.bytes.resize(kept.bytesAt + size);
            record->toBuffer(mKept.bytes.data() + kept.bytesAt);
        }
        mKept.stores.push_back(kept);
        if (!byPass) {
            post = !mFlushPosted;
            mFlushPosted = true;
        }
    }
    // The image's own thread flushes as its event loop wakes and before it
    // sleeps; a posted flush would cost that loop another wake-up.
    if (post && (!mLoopHooked.load(std::memory_order_relaxed) || otherThread)) {
        mFlushWake.post(this);
    }
}

void ProcessImage::postFlush()
{
    {
        std::lock_guard<std::mutex> lock(mKeptMutex);
        if (mFlushPosted) {
            return;
        }
        mFlushPosted = true;
    }
    mFlushWake.post(this);
}

void ProcessImage::flushAtPassEnd()
{
    std::unique_lock<std::mutex> flushing(mFlushMutex, std::try_to_lock);
    if (!flushing.owns_lock()) {
        // Another thread flushes now, perhaps a batch taken before this
        // pass's stores: the image's thread writes them next.
        postFlush();
        return;
    }
    flushLocked(LockWait::Never);
}

void ProcessImage::setBatchedStores(bool on)
{
    for (const QMetaObject::Connection& c : mLoopConnections) {
        QObject::disconnect(c);
    }
    mLoopConnections.clear();
    mLoopHooked.store(false, std::memory_order_relaxed);
    if (on) {
        // Every pass of the event loop begins with awake() and delivers the
        // queued stores; aboutToBlock() follows when it is going to wait.
        // Flushing at both writes a pass's stores before the loop sleeps, or
        // at the start of the next pass when it does not.
        if (QAbstractEventDispatcher* loop = QAbstractEventDispatcher::instance(thread())) {
            auto flush = [this] { flushStores(); };
            mLoopConnections.push_back(
                QObject::connect(loop, &QAbstractEventDispatcher::aboutToBlock, this, flush, Qt::DirectConnection));
            mLoopConnections.push_back(
                QObject::connect(loop, &QAbstractEventDispatcher::awake, this, flush, Qt::DirectConnection));
            mLoopHooked.store(true, std::memory_order_relaxed);
        }
    }
    mBatched.store(on, std::memory_order_relaxed);
    if (!on) {
        flushStores();
    }
}

void ProcessImage::flushStores()
{
    flushStores(LockWait::NotInEpisode);
}

void ProcessImage::flushStores(LockWait wait)
{
    std::lock_guard<std::mutex> flushing(mFlushMutex);
    flushLocked(wait);
}

void ProcessImage::flushLocked(LockWait wait)
{
    const bool handOver = wait == LockWait::Never;
    {
        std::lock_guard<std::mutex> lock(mKeptMutex);
        if (mKept.stores.empty()) {
            return;
        }
        std::swap(mFlushing, mKept);
        mFlushPosted = false;
    }
    const std::vector<KeptStore>& stores = mFlushing.stores;
    const std::size_t n = stores.size();
    std::size_t i = 0;
    while (i < n) {
        if (stores[i].broadcast) {
            if (!broadcastNow(handOver ? 0 : ProcessImageSyncLockTimeoutMs)) {
                keepAgain(i, true);
                return;
            }
            ++i;
            continue;
        }
        // The run of stores up to the next broadcast, under one lock.
        std::size_t end = i;
        while (end < n && !stores[end].broadcast) {
            ++end;
        }
        const LockResult lock = takeLock(wait);
        if (lock != LockResult::Taken) {
            // Each of these stores told its caller it was made: it is tried
            // again, with everything after it, rather than lost.
            keepAgain(i, handOver);
            return;
        }
        unsigned char* base = static_cast<unsigned char*>(mBaseAddress);
        for (std::size_t k = i; k < end; ++k) {
            const KeptStore& kept = stores[k];
            std::memcpy(base + kept.byteOffset, mFlushing.bytes.data() + kept.bytesAt, kept.length);
        }
        unlockShMem();
        i = end;
    }
    // Emptied, its room kept for the next batch.
    mFlushing.stores.clear();
    mFlushing.bytes.clear();
}

void ProcessImage::keepAgain(std::size_t first, bool handOver)
{
    std::size_t lost = 0;
    {
        std::lock_guard<std::mutex> lock(mKeptMutex);
        // The batch's stores from `first` on, then those kept meanwhile, in
        // that order.
        mFlushing.stores.erase(mFlushing.stores.begin(), mFlushing.stores.begin() + static_cast<long>(first));
        const std::size_t rebase = mFlushing.bytes.size();
        for (KeptStore kept : mKept.stores) {
            kept.bytesAt += rebase;
            mFlushing.stores.push_back(kept);
        }
        mFlushing.bytes.insert(mFlushing.bytes.end(), mKept.bytes.begin(), mKept.bytes.end());
        // A lock held for long: the oldest stores beyond the bound are lost.
        if (mFlushing.stores.size() > MaxKeptStores) {
            // Down to three quarters, so that a lock held on does not move
            // the whole batch at every pass.
            const std::size_t surplus = mFlushing.stores.size() - MaxKeptStores / 4 * 3;
            for (std::size_t k = 0; k < surplus; ++k) {
                lost += mFlushing.stores[k].broadcast ? 0 : 1;
            }
            mFlushing.stores.erase(mFlushing.stores.begin(), mFlushing.stores.begin() + static_cast<long>(surplus));
        }
        // The bytes before the first store left are no longer needed.
        const std::size_t from = mFlushing.stores.empty() ? mFlushing.bytes.size() : firstBytes(mFlushing.stores);
        if (from > 0) {
            mFlushing.bytes.erase(mFlushing.bytes.begin(), mFlushing.bytes.begin() + static_cast<long>(from));
            for (KeptStore& kept : mFlushing.stores) {
                if (!kept.broadcast) {
                    kept.bytesAt -= from;
                }
            }
        }
        std::swap(mKept, mFlushing);
        mFlushing.stores.clear();
        mFlushing.bytes.clear();
        // The next store posts a flush again where the loop does not flush.
        mFlushPosted = false;
    }
    if (lost > 0) {
        mDroppedStores.fetch_add(lost, std::memory_order_relaxed);
    }
    if (handOver) {
        postFlush();
        return;
    }
    // Tried again shortly also when nothing else comes to flush them.
    if (QThread::currentThread() == thread()) {
        mRetryTimer->start();
    } else {
        QMetaObject::invokeMethod(mRetryTimer, "start", Qt::QueuedConnection);
    }
}

std::size_t ProcessImage::firstBytes(const std::vector<KeptStore>& stores)
{
    for (const KeptStore& kept : stores) {
        if (!kept.broadcast) {
            return kept.bytesAt;
        }
    }
    return 0;
}

void ProcessImage::customEvent(QEvent* event)
{
    if (event->type() == flushEventType()) {
        flushStores();
        return;
    }
    ProcessImageSlots::customEvent(event);
}

bool ProcessImage::restoreXtq(std::shared_ptr<XtqBase> xtq, quint32 byteOffset)
{
    if (!xtq) {
        return false;
    }
    const quint32 size = xtq->getBufferSize();
    if (byteOffset > mImageSize || size > mImageSize - byteOffset) {
        report(__LINE__, ErrorCodeSharedMemoryFailed,
               "Record of " + std::to_string(size) + " bytes at offset " + std::to_string(byteOffset)
                   + " does not fit the process image");
        return false;
    }
    std::unique_lock<std::mutex> flushing;
    const LockResult lock = mBatched.load(std::memory_order_relaxed) ? takeLockForRead(flushing)
                                                                      : takeLock(LockWait::Always);
    if (lock != LockResult::Taken) {
        if (lock == LockResult::Busy) {
            mFailedReads.fetch_add(1, std::memory_order_relaxed);
        }
        return false;
    }
    // The stores kept before the read, under the lock the read holds.
    const std::size_t broadcasts = flushing.owns_lock() ? writeKeptHeld() : 0;
    xtq->fromBuffer(static_cast<unsigned char*>(mBaseAddress) + byteOffset);
    const bool unlocked = unlockShMem();
    std::size_t made = 0;
    while (made < broadcasts && broadcastNow(0)) {
        ++made;
    }
    // The change condition's mutex held elsewhere: this object's thread
    // makes the rest, after the stores kept since.
    for (; made < broadcasts; ++made) {
        keep(nullptr, 0, 0);
    }
    return unlocked;
}

ProcessImage::LockResult ProcessImage::takeLockForRead(std::unique_lock<std::mutex>& flushing)
{
    // The read waits its bounded time for the lock, and only for the lock:
    // a flush under way in another thread (perhaps waiting for the lock
    // itself, held by a peer) is let go first, and the read tries again.
    // Neither the flush waits behind the read's wait for a peer nor the
    // read behind the flush's.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline
        = Clock::now() + std::chrono::seconds(mLockTimeout.tv_sec) + std::chrono::nanoseconds(mLockTimeout.tv_nsec);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::max(Clock::duration::zero(), deadline - Clock::now()));
        timespec bound {};
        bound.tv_sec = static_cast<time_t>(left.count() / 1000000000);
        bound.tv_nsec = static_cast<long>(left.count() % 1000000000);
        const LockResult lock = takeLock(LockWait::Always, &bound);
        if (lock != LockResult::Taken) {
            return lock;
        }
        flushing = std::unique_lock<std::mutex>(mFlushMutex, std::try_to_lock);
        if (flushing.owns_lock()) {
            return lock;
        }
        unlockShMem();
        if (Clock::now() >= deadline) {
            return LockResult::Busy;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::size_t ProcessImage::writeKeptHeld()
{
    {
        std::lock_guard<std::mutex> lock(mKeptMutex);
        if (mKept.stores.empty()) {
            return 0;
        }
        std::swap(mFlushing, mKept);
        mFlushPosted = false;
    }
    // Every store now, the broadcasts once the lock is let go: a reader
    // woken by one finds at least the stores before it.
    std::size_t broadcasts = 0;
    unsigned char* base = static_cast<unsigned char*>(mBaseAddress);
    for (const KeptStore& kept : mFlushing.stores) {
        if (kept.broadcast) {
            ++broadcasts;
        } else {
            std::memcpy(base + kept.byteOffset, mFlushing.bytes.data() + kept.bytesAt, kept.length);
        }
    }
    mFlushing.stores.clear();
    mFlushing.bytes.clear();
    return broadcasts;
}

void ProcessImage::broadcastSync(quint32 conditionIndex)
{
    if (conditionIndex != 0 || mSyncTable[0].sync == nullptr) {
        return;
    }
    if (mBatched.load(std::memory_order_relaxed)) {
        // Kept after the stores before it.
        keep(nullptr, 0, 0);
        return;
    }
    if (QThread::currentThread() != thread()) {
        // After the stores sent to the image's thread before it.
        QMetaObject::invokeMethod(this, [this, conditionIndex] { broadcastSync(conditionIndex); },
                                  Qt::QueuedConnection);
        return;
    }
    broadcastNow(ProcessImageSyncLockTimeoutMs);
}

bool ProcessImage::broadcastNow(long timeoutMs)
{
    ProcessImageShmSync* sync = mSyncTable[0].sync;
    bool recovered = false;
    const int rc = processImageSyncLock(sync, timeoutMs, &recovered);
    if (rc == ETIMEDOUT && timeoutMs == 0) {
        return false;
    }
    if (rc != 0) {
        // A reader that keeps the mutex must not stop the main thread: this
        // round is skipped, and reported once until the mutex is had again.
        if (!mSyncLockFailing) {
            mSyncLockFailing = true;
            report(__LINE__, ErrorCodeSharedMemoryFailed,
                   "Cannot lock sync object " + mSyncTable[0].name + " (" + errorText(rc) + "): change not signalled");
        }
        return true;
    }
    mSyncLockFailing = false;
    if (recovered) {
        TRACK_WARN("Sync object " << mSyncTable[0].name << " recovered from a holder that died");
    }
    ++sync->counter;
    const int unlockRc = pthread_mutex_unlock(&sync->mutex);
    if (unlockRc != 0) {
        report(__LINE__, ErrorCodeSharedMemoryFailed,
               "Cannot unlock sync object " + mSyncTable[0].name + " (" + errorText(unlockRc) + ")");
        return true;
    }
    pthread_cond_broadcast(&sync->condition);
    return true;
}

QStringList ProcessImage::getPiConditionNames() const
{
    std::list<ConditionEntry> conditions;
    getConditionList(conditions);
    QStringList names;
    for (const ConditionEntry& entry : conditions) {
        names << QString::fromLatin1(entry.name.c_str());
    }
    return names;
}

int ProcessImage::openSyncObject(const char* name, bool& created)
{
    created = false;
    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd != -1) {
        created = true;
    } else if (errno == EEXIST) {
        fd = shm_open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    }
    if (fd == -1) {
        report(__LINE__, ErrorCodeSharedMemoryFailed, "Cannot open/create shared memory sync object(" + errorText(errno) + ")");
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        report(__LINE__, ErrorCodeSharedMemoryFailed,
               "Cannot get shared memory sync object status(" + errorText(errno) + ")");
        close(fd);
        return -1;
    }
    if (!created) {
        if (st.st_uid != geteuid()) {
            report(__LINE__, ErrorCodeSharedMemoryFailed,
                   std::string("Shared memory sync object ") + name + " is owned by user " + std::to_string(st.st_uid)
                       + ", not by this program: refused");
            close(fd);
            return -1;
        }
        if (st.st_size == 0) {
            // Its creator stopped before sizing it: set it up as new.
            created = true;
        } else if (static_cast<std::size_t>(st.st_size) != ProcessImageShmSyncSize) {
            report(__LINE__, ErrorCodeSharedMemoryFailed,
                   std::string("Shared memory sync object ") + name + " has " + std::to_string(st.st_size)
                       + " bytes, not " + std::to_string(ProcessImageShmSyncSize) + ": refused");
            close(fd);
            return -1;
        }
    }
    const bool fresh = created;
    auto fail = [&](const std::string& text) {
        report(__LINE__, ErrorCodeSharedMemoryFailed, text + errorText(errno) + ")");
        if (fresh) {
            shm_unlink(name);
        }
        close(fd);
        return -1;
    };
    if (created && ftruncate(fd, static_cast<off_t>(ProcessImageShmSyncSize)) != 0) {
        return fail("Cannot truncate shared memory sync object (");
    }
    gid_t group = 0;
    const bool groupExists = lookupGroup(group);
    const mode_t mode = groupExists ? 0660 : 0600;
    if (groupExists && st.st_gid != group && fchown(fd, static_cast<uid_t>(-1), group) != 0) {
        return fail("Cannot change shared memory sync object ownership (ox-core) (");
    }
    if ((st.st_mode & 0777) != mode && fchmod(fd, mode) != 0) {
        return fail("Cannot change shared memory sync object permissions (");
    }
    if (!created && ((st.st_mode & 0777) != mode || (groupExists && st.st_gid != group))) {
        TRACK_WARN("Group and mode of the existing sync object " << name << " corrected");
    }
    return fd;
}

bool ProcessImage::setupSyncObject(ProcessImageShmSync* sync)
{
    pthread_condattr_t condAttr;
    pthread_condattr_init(&condAttr);
    int rc = pthread_condattr_setpshared(&condAttr, PTHREAD_PROCESS_SHARED);
    if (rc != 0) {
        pthread_condattr_destroy(&condAttr);
        report(__LINE__, ErrorCodeSharedMemoryFailed, "Cannot set shared attribute on condition (" + errorText(rc) + ")");
        return false;
    }
    rc = pthread_cond_init(&sync->condition, &condAttr);
    pthread_condattr_destroy(&condAttr);
    if (rc != 0) {
        report(__LINE__, ErrorCodeSharedMemoryFailed, "Cannot init condition (" + errorText(rc) + ")");
        return false;
    }
    pthread_mutexattr_t mutexAttr;
    pthread_mutexattr_init(&mutexAttr);
    rc = pthread_mutexattr_setpshared(&mutexAttr, PTHREAD_PROCESS_SHARED);
    if (rc != 0) {
        pthread_mutexattr_destroy(&mutexAttr);
        report(__LINE__, ErrorCodeSharedMemoryFailed, "Cannot set shared attribute on mutex (" + errorText(rc) + ")");
        return false;
    }
    // A reader that dies holding the mutex must not leave it locked for good.
    rc = pthread_mutexattr_setrobust(&mutexAttr, PTHREAD_MUTEX_ROBUST);
    if (rc != 0) {
        pthread_mutexattr_destroy(&mutexAttr);
        report(__LINE__, ErrorCodeSharedMemoryFailed, "Cannot set robust attribute on mutex (" + errorText(rc) + ")");
        return false;
    }
    rc = pthread_mutex_init(&sync->mutex, &mutexAttr);
    pthread_mutexattr_destroy(&mutexAttr);
    if (rc != 0) {
        report(__LINE__, ErrorCodeSharedMemoryFailed, "Cannot init mutex (" + errorText(rc) + ")");
        return false;
    }
    sync->counter = 0;
    sync->reserved = 0;
    return true;
}

bool ProcessImage::setupSyncCondition(const ConditionEntry& entry)
{
    if (entry.index < 0 || entry.index >= SyncTableSize) {
        report(__LINE__, ErrorCodeSharedMemoryFailed, "Sync index out of bound");
        return false;
    }
    bool created = false;
    const int fd = openSyncObject(entry.name.c_str(), created);
    if (fd == -1) {
        return false;
    }
    void* mapped = mmap(nullptr, ProcessImageShmSyncSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int mapError = errno;
    close(fd);
    if (mapped == MAP_FAILED) {
        report(__LINE__, ErrorCodeSharedMemoryFailed, "Cannot map shared memory sync object (" + errorText(mapError) + ")");
        if (created) {
            shm_unlink(entry.name.c_str());
        }
        return false;
    }
    auto* sync = static_cast<ProcessImageShmSync*>(mapped);
    if (created && !setupSyncObject(sync)) {
        munmap(mapped, ProcessImageShmSyncSize);
        shm_unlink(entry.name.c_str());
        return false;
    }
    SyncPlace& place = mSyncTable[entry.index];
    if (place.sync != nullptr) {
        munmap(place.sync, ProcessImageShmSyncSize);
    }
    place.name = entry.name;
    place.sync = sync;
    return true;
}

const unsigned char* ProcessImage::baseAddress() const
{
    return mBaseAddress == kNotAttached ? nullptr : static_cast<const unsigned char*>(mBaseAddress);
}

ProcessImageShmSync* ProcessImage::syncObject(int index) const
{
    return index >= 0 && index < SyncTableSize ? mSyncTable[index].sync : nullptr;
}

pid_t ProcessImage::lockOwnerPid()
{
    return gLockOwnerPid;
}

pid_t ProcessImage::lockOwnerTid()
{
    return gLockOwnerTid;
}
