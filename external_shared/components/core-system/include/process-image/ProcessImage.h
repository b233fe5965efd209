#pragma once
// The shared-memory process image: a System V segment holding the buffer
// image of every published output at its item's fixed byte offset, a System
// V semaphore set (one semaphore, 1 = free) that every writer and reader
// holds for the copy of one record, and one POSIX shared-memory change
// condition (ProcessImageSync.h) per entry of the item table's condition
// list. The segment and the change condition outlive the program and keep
// their contents for the next start; the semaphore set is made anew at each
// start and removed at the end.
//
// Every shared object is checked before it is used: one owned by another
// user or of another size is refused; one of ours with the wrong group or
// mode is corrected. Modes: segment 0640, semaphore set and change condition
// 0660, all with the group "ox-core" when that group exists; 0600 otherwise.

#include "ErrorManagement.h"
#include "PostedWake.h"
#include "CoreSystemInterface.h"
#include "ProcessImageSync.h"
#include "TrackObject.h"
#include "items/ProcessImageSlots.h"

#include <QStringList>

class QTimer;

#include <sys/types.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ProcessImage : public ProcessImageSlots, public TrackObject
{
    Q_OBJECT

public:
    static constexpr int SyncTableSize = 1;

    explicit ProcessImage(QObject* parent = nullptr);
    ~ProcessImage() override;

    // Creates or opens the segment, the semaphore set and the change
    // conditions, and binds every item slot. False when the key, the segment
    // or the semaphore cannot be had; a failed binding or condition is
    // reported and start-up goes on. Called once.
    bool initialize(CoreSystemInterface& core);

    key_t getSharedMemoryKey() const { return mKey; }
    bool isPiInitialized() const { return mInitialized; }
    bool isConnected() const { return mConnected; }

    // Writes the record's image at offset under the image lock. A record
    // longer than areaSize bytes is cut at the area's end: its head and the
    // values that fit. False when nothing was written or the lock could not
    // be released. With batched stores the record's buffer image is kept
    // as it is now and written by the next flush; true when it fits the
    // image.
    bool storeXtq(std::shared_ptr<XtqBase> xtq, quint32 byteOffset, quint32 areaSize) override;
    // Fills the record from the image at offset under the image lock; false
    // (record unchanged) when the lock cannot be had within its time-out or
    // the record would reach past the image. Kept stores are written first,
    // under the read's lock, so a read finds every store made before it; a
    // read in a module thread waits for a peer's hold on its own, never
    // holding up the flushes of this object's thread meanwhile.
    bool restoreXtq(std::shared_ptr<XtqBase> xtq, quint32 byteOffset);
    // Raises the counter of condition 0 and wakes its waiters. Other indexes,
    // and a condition that is not set up, do nothing; when the condition's
    // mutex cannot be had within its bound, this round is skipped. With
    // batched stores the broadcast follows the stores kept before it, in the
    // flush: a woken reader finds them in the image.
    void broadcastSync(quint32 conditionIndex) override;

    // Batched stores: the main thread stores one record per item slot call,
    // several hundred a second, and a lock and an unlock of the semaphore
    // are two system calls each time. With batching on, stores and
    // broadcasts are kept in order and written by one flush, under one lock
    // per run of stores up to a broadcast: this object's thread runs the
    // flush at the end of each pass of its event loop,
    // once the loop has delivered what was queued (before it waits, or as it
    // begins the next pass). A module thread that stores within a pass of
    // its own (threadpass) writes the batch itself as that pass ends,
    // without waiting: when the lock or the change condition's mutex is
    // held elsewhere, or another flush is under way, what is left goes to
    // this object's thread, which waits for it as it always did (a module
    // thread never waits for a peer process). Reads, the end of the image
    // and flushStores() write what is kept as well. A run of stores that the flush cannot
    // write (the lock is held elsewhere) stays kept, ahead of the later
    // ones, and is tried again at the next flush (at the latest after
    // RetryIntervalMs): a store that told its caller it was made is counted
    // as dropped only when it is lost, beyond MaxKeptStores kept stores or
    // at the end of the image.
    // Off by default (the stores of a caller without an event loop land at
    // once).
    void setBatchedStores(bool on);
    static constexpr std::size_t MaxKeptStores = 16384;
    static constexpr int RetryIntervalMs = 100;
    // Stores and broadcasts kept now (tests).
    std::size_t keptCount()
    {
        std::lock_guard<std::mutex> lock(mKeptMutex);
        return mKept.stores.size();
    }
    bool batchedStores() const { return mBatched.load(std::memory_order_relaxed); }
    // Writes every kept store and broadcast now; from any thread.
    void flushStores();
    // How often this image has taken its lock (stores, reads, flushes).
    unsigned long long lockCount() const { return mLockCount.load(std::memory_order_relaxed); }

    QStringList getPiConditionNames() const;

    // Whether the system holds a segment of this key.
    static bool existsShmKey(key_t key);

    // Take and release the image lock. A lock that cannot be had within the
    // time-out (2 s) gives the four failure reports and starts a busy
    // episode: until an attempt gets the lock, the stores do not wait but
    // fail at once (kept stores stay kept); reads still wait their time-out.
    // The stores and reads that fail are counted; the first release after
    // the episode reports those numbers, once.
    bool lockShMem();
    bool unlockShMem();

    // Opens or creates one change condition object; -1 on failure.
    int openSyncObject(const char* name, bool& created);
    bool setupSyncObject(ProcessImageShmSync* sync);
    bool setupSyncCondition(const ConditionEntry& entry);

    // The attached segment (null while not attached); for tests and readers
    // inside this program, which take the lock themselves.
    const unsigned char* baseAddress() const;
    // The mapped change condition of an index, null when not set up.
    ProcessImageShmSync* syncObject(int index) const;

    // Last lock holder inside this program, -1 when none.
    static pid_t lockOwnerPid();
    static pid_t lockOwnerTid();

protected:
    void customEvent(QEvent* event) override;

private:
    enum class LockResult {
        Taken,
        Busy,   // someone else holds it (timed out, or did not wait)
        Failed, // an error; reported
    };
    enum class LockWait {
        Always,       // the whole time-out, also in a busy episode (reads)
        NotInEpisode, // only try while a busy episode lasts (stores)
        Never,        // one try, no report, no episode (a module thread's pass end)
    };
    // bound: the longest wait instead of the time-out (a read's rest of it).
    LockResult takeLock(LockWait wait, const timespec* bound = nullptr);
    // The lock for a read with batched stores, and with it the flush mutex
    // (flushing owns it when the lock is taken); see restoreXtq.
    LockResult takeLockForRead(std::unique_lock<std::mutex>& flushing);
    // Writes what is kept into the image; the lock and the flush mutex are
    // held. The number of broadcasts among them, to be made after the lock.
    std::size_t writeKeptHeld();
    void flushStores(LockWait wait);
    // The flush, mFlushMutex held. With LockWait::Never, a lock or a mutex
    // held elsewhere hands what is left to this object's thread.
    void flushLocked(LockWait wait);
    // Called as a module thread's pass ends, in that thread.
    void flushAtPassEnd();
    // Has this object's thread flush (once until it does).
    void postFlush();
    // The counts of the busy episode, reset. end: how it ended.
    void reportBusyEpisode(const char* end);

    struct SyncPlace
    {
        std::string name;
        ProcessImageShmSync* sync = nullptr;
    };

    // The group "ox-core" that may read the image; false when the system has
    // none (a failed lookup is reported).
    bool lookupGroup(gid_t& gid);
    bool openSegment(bool groupExists, gid_t group, bool& created);
    bool createSemaphore(bool groupExists, gid_t group);
    // Group and value 1 of a semaphore set made by this image.
    void prepareSemaphore(int id);
    // The set failedId was removed (EIDRM, EINVAL): the set under the key
    // now, made anew when there is none; -1 when none can be had. Reported.
    int semaphoreAgain(int failedId);
    void reportLockFailure(int error);
    void report(int line, ErrorCodes code, const std::string& text);

    key_t mKey = -1;
    int mShmId = -1;
    std::atomic<int> mSemId {-1};
    std::mutex mSemMutex; // one look-up of a removed set at a time
    bool mGroupExists = false;
    gid_t mGroup = 0;
    timespec mLockTimeout {2, 0};
    void* mBaseAddress;
    bool mConnected = false;
    bool mInitialized = false;
    bool mSyncLockFailing = false; // reported once until the mutex is had again
    // The busy episode of the image lock (see lockShMem).
    std::atomic<bool> mLockBusy {false};
    std::atomic<bool> mBusyEpisodeEnded {false};
    std::atomic<unsigned long long> mDroppedStores {0};
    std::atomic<unsigned long long> mFailedReads {0};
    SyncPlace mSyncTable[SyncTableSize];
    std::atomic<unsigned long long> mLockCount {0};

    // One kept store (the bytes its record had when it was stored, in the
    // kept bytes), or a broadcast of condition 0.
    struct KeptStore
    {
        std::size_t bytesAt = 0; // in the kept bytes
        quint32 byteOffset = 0;  // in the image
        quint32 length = 0;      // bytes to write: the record's, at most its area
        bool broadcast = false;
    };
    struct KeptBatch
    {
        std::vector<KeptStore> stores;
        std::vector<unsigned char> bytes;
    };
    // Writes one record at its place; the lock is held.
    void writeRecord(const std::shared_ptr<XtqBase>& xtq, quint32 byteOffset, quint32 areaSize,
                     const unsigned char* cut);
    // False only when the mutex was held elsewhere and timeoutMs is 0 (the
    // broadcast is then still to be made); a broadcast skipped after the
    // whole time-out is reported and counts as made.
    bool broadcastNow(long timeoutMs);
    // Keeps a store (null record: a broadcast); posts the flush with the
    // first one when the loop's passes do not flush, and the storing
    // thread's pass does not either.
    void keep(const XtqBase* record, quint32 byteOffset, quint32 areaSize);
    // The flush could not write: the stores of the batch from `first` on go
    // back ahead of those kept meanwhile; mFlushMutex is held. handOver:
    // this object's thread flushes them next, at once; otherwise after
    // RetryIntervalMs.
    void keepAgain(std::size_t first, bool handOver);
    static std::size_t firstBytes(const std::vector<KeptStore>& stores);
    QTimer* mRetryTimer = nullptr;
    std::atomic<bool> mBatched {false};
    std::mutex mKeptMutex;          // mKept and mFlushPosted
    KeptBatch mKept;
    bool mFlushPosted = false;
    // The posted flush, made in place (no allocation per batch).
    PostedWake mFlushWake;
    // The flush follows the passes of this object's event loop (its
    // dispatcher's awake and aboutToBlock); the posted flush serves stores
    // from other threads and a thread without an event dispatcher.
    std::atomic<bool> mLoopHooked {false};
    std::vector<QMetaObject::Connection> mLoopConnections;
    std::mutex mFlushMutex;         // one flush at a time, so that flushes keep the order
    KeptBatch mFlushing;            // the batch being written (under mFlushMutex)
    // What a module thread's pass holds (weakly) to flush as it ends; let
    // go of first at the end of the image.
    class PassFlush;
    std::shared_ptr<PassFlush> mPassFlush;
};
