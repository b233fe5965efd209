#pragma once
// The logger templates over a fixed-size record type T:
//
//   LoggerResult<T, void*>  the record array of a cache, under its own mutex
//   LoggerCache<T>          collects records and writes them in blocks
//   LoggerTemplate<T>       a LoggerBase with its LoggerCache<T>
//
//   class MyLogger : public LoggerTemplate<DataXtq<float>> {
//   public:
//       MyLogger() : LoggerTemplate(LoggerTypeData, LoggerDataXtqFloat) {}
//       QString getLoggerName() override { return "my logger"; }
//   };
//   MyLogger l;
//   l.getCache().setSize(100);           // else every record is written at once
//   l.getCache().getCacheTimer().setTimeout(1000);
//   l.getCache().writeLoggerItem(&record);
//
// A cache of capacity 0 writes every record at once. A sized cache writes
// when it is full, when it is flushed, and when its timer expires (the timer
// is started again with every record that leaves room, also while the
// database is closed, and an expiry that finds it closed starts it again). A block that fails
// to write stays in the cache for the next attempt; records that find the
// cache full are dropped and counted (getDroppedCount).
//
// Records written at once (capacity 0, or whole blocks of a sized cache)
// whose write fails for lack of space on the card are held
// (LoggerHeldRecords, bounded) and go out first, in their order, with the
// next write, a flush, or the cache timer's retry (every HeldRetryMs while
// the timer has no time-out of its own); a write that fails for another
// reason drops its records as before, also while records are held (those
// wait for the retry: dropping the newer ones keeps their order).
//
// Locks: the cache's recursive mutex first, the array's mutex second. The
// cache timer calls flush(bool) from the timer service thread.

#include "DatabaseInterface.h"
#include "LoggerApiInterface.h"
#include "LoggerBase.h"
#include "LoggerCacheBase.h"
#include "LoggerDebug.h"
#include "LoggerHeldRecords.h"
#include "LoggerTimer.h"

#include <QMutex>
#include <QMutexLocker>
#include <QRecursiveMutex>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

template <typename T, typename U>
class LoggerResult
{
    static_assert(std::is_trivially_copyable<T>::value, "logger records are copied as bytes");

public:
    LoggerResult() = default;
    virtual ~LoggerResult()
    {
        QMutexLocker lock(&mMutex);
        releaseLocked();
        mPointers.clear();
    }
    LoggerResult(const LoggerResult&) = delete;
    LoggerResult& operator=(const LoggerResult&) = delete;

    // Takes the other holder's capacity, pointer list and records. A failed
    // allocation leaves no array and capacity 0.
    void copyData(const LoggerResult& other)
    {
        if (&other == this) {
            return;
        }
        QMutexLocker lock(&mMutex);
        QMutexLocker otherLock(&other.mMutex);
        releaseLocked();
        mPointers = other.mPointers;
        if (other.mSize > 0) {
            mData = allocate(other.mSize);
            if (mData != nullptr) {
                mSize = other.mSize;
                std::memcpy(static_cast<void*>(mData), other.mData, sizeof(T) * static_cast<std::size_t>(mSize));
            }
        }
    }

    // New capacity n (records kept up to min(old, n)); a failed allocation
    // leaves no array and capacity 0. The cache calls it (LoggerCache::setSize).
    void setSize(int n)
    {
        QMutexLocker lock(&mMutex);
        if (n <= 0) {
            releaseLocked();
            return;
        }
        T* data = allocate(n);
        if (data == nullptr) {
            releaseLocked();
            return;
        }
        if (mData != nullptr && mSize > 0) {
            std::memcpy(static_cast<void*>(data), mData, sizeof(T) * static_cast<std::size_t>(std::min(mSize, n)));
        }
        releaseLocked();
        mData = data;
        mSize = n;
    }

    // Releases the array (capacity 0).
    void clear()
    {
        QMutexLocker lock(&mMutex);
        releaseLocked();
        mPointers.clear();
    }

    int getSize() const { return mSize; }
    T* getData() { return mData; }
    const T* getData() const { return mData; }

    int mSize = 0;
    T* mData = nullptr;
    std::int64_t mReserved = 0;
    std::vector<U> mPointers;
    mutable QMutex mMutex;

private:
    static T* allocate(int n)
    {
        if (n <= 0) {
            return nullptr;
        }
        return new (std::nothrow) T[static_cast<std::size_t>(n)];
    }
    void releaseLocked()
    {
        delete[] mData;
        mData = nullptr;
        mSize = 0;
    }
};

template <typename T>
class LoggerCache : public LoggerCacheBase
{
public:
    // The retry of held records while the cache timer has no time-out.
    static constexpr int HeldRetryMs = 1000;

    explicit LoggerCache(LoggerBase* owner) : mLogger(owner), mHeld(static_cast<int>(sizeof(T))) {}
    ~LoggerCache() override
    {
        mCacheTimer.closeTimer();
        QMutexLocker lock(&mCacheMutex);
        mItemCount = 0;
    }

    // Takes one record (copied): writes it at once (capacity 0), caches it,
    // or drops it. False when it was dropped or its write failed.
    bool writeLoggerItem(T const* record)
    {
        if (record == nullptr) {
            return false;
        }
        if (mLogger != nullptr && mLogger->isMobile() && !mLogger->isEnabled()) {
            return true;
        }
        QMutexLocker lock(&mCacheMutex);
        const int capacity = mResult.mSize;
        if (!mDatabase.isInitialized()) {
            if (mItemCount < capacity) {
                store(record, 1);
                // The timer writes it once the database is open again.
                mCacheTimer.startTimer();
                return true;
            }
            dropped(1);
            return false;
        }
        if (capacity <= 0) {
            return writeDirect(record, 1);
        }
        if (mItemCount < capacity) {
            store(record, 1);
            debug(QStringLiteral("Cache Item added"));
            if (mItemCount < capacity) {
                debug(QStringLiteral("Cache Timer started"));
                mCacheTimer.startTimer();
                return true;
            }
            return writeDatas();
        }
        // Full on entry: a previous block is still waiting to be written.
        dropped(1);
        return writeDatas();
    }

    // Takes n records (copied). False when any of them was dropped or a
    // write failed; records that were cached stay cached.
    bool writeLoggerItems(T const* records, int n)
    {
        if (n <= 0) {
            return true;
        }
        if (records == nullptr) {
            return false;
        }
        if (mLogger != nullptr && mLogger->isMobile() && !mLogger->isEnabled()) {
            return true;
        }
        QMutexLocker lock(&mCacheMutex);
        const int capacity = mResult.mSize;
        if (!mDatabase.isInitialized()) {
            const int room = std::max(0, capacity - mItemCount);
            const int taken = std::min(room, n);
            if (taken > 0) {
                store(records, taken);
                mCacheTimer.startTimer();
            }
            dropped(static_cast<unsigned>(n - taken));
            return taken == n;
        }
        if (capacity <= 0) {
            return writeDirect(records, n);
        }
        mCacheTimer.stopTimer();
        if (mItemCount > 0 && n > capacity - mItemCount) {
            if (!writeDatas()) {
                dropped(static_cast<unsigned>(n));
                return false;
            }
        }
        if (mItemCount > 0) {
            // Still cached (a disabled owner keeps them): append what fits.
            const int taken = std::min(capacity - mItemCount, n);
            store(records, taken);
            dropped(static_cast<unsigned>(n - taken));
            mCacheTimer.startTimer();
            return taken == n;
        }
        const int whole = (n / capacity) * capacity;
        bool ok = true;
        if (whole > 0) {
            ok = writeDirect(records, whole);
        }
        const int rest = n - whole;
        if (rest > 0) {
            store(records + whole, rest);
            mCacheTimer.startTimer();
        }
        return ok;
    }

    // Writes the cached records as one block. A disabled owner keeps them
    // (true); a failed write keeps them for the next attempt (false).
    bool writeDatas()
    {
        if (!mDatabase.isInitialized()) {
            return false;
        }
        QMutexLocker lock(&mCacheMutex);
        if (mLogger == nullptr) {
            return false;
        }
        if (!mLogger->isEnabled()) {
            return true;
        }
        if (!mHeld.isEmpty() && !mHeld.write(*mLogger)) {
            // The held records are older: the cached ones wait behind them.
            armRetry();
            return false;
        }
        if (mItemCount == 0) {
            return true;
        }
        // The array changes only under the cache mutex, which is held.
        const LoggerWriteResultPtr result =
            mLogger->writeDatas(reinterpret_cast<const char*>(mResult.mData), mItemCount, true, false);
        if (!result) {
            // Kept for the next attempt: the timer retries.
            mCacheTimer.startTimer();
            return false;
        }
        mItemCount = 0;
        reportWritten(mLogger);
        return true;
    }

    // Stops the cache timer and writes what is cached. While the database
    // is closed nothing is written; an expiry of the timer then arms it
    // again, so that the records go out once the database is open.
    bool flush(bool fromTimer) override
    {
        if (mLogger == nullptr) {
            return false;
        }
        QMutexLocker lock(&mCacheMutex);
        if (!mDatabase.isInitialized()) {
            if (fromTimer && (mItemCount > 0 || !mHeld.isEmpty())) {
                // Kept while the database is closed: the timer tries again,
                // as after a failed write.
                mCacheTimer.startTimer();
            }
            return false;
        }
        if (mItemCount == 0 && mHeld.isEmpty()) {
            return true;
        }
        mCacheTimer.stopTimer();
        return writeDatas();
    }

    // Gives the cache its capacity (0: every record is written at once).
    // What is cached is written first, as flush does.
    void setSize(int n)
    {
        QMutexLocker lock(&mCacheMutex);
        flush(false);
        mResult.setSize(n);
        mItemCount = std::min(mItemCount, std::max(0, mResult.mSize));
    }

    // Drops the cached and the held records without writing them.
    void clearCache()
    {
        QMutexLocker lock(&mCacheMutex);
        mItemCount = 0;
        mHeld.clear();
    }

    int getItemCount() const
    {
        QMutexLocker lock(&mCacheMutex);
        return mItemCount;
    }
    int getCapacity() const { return mResult.mSize; }
    // Records dropped because the cache was full or the database closed,
    // whose single write failed, or that found the hold full.
    unsigned getDroppedCount() const { return mDropped.load(); }
    // Records held after a write failed for lack of space or a failing card.
    int getHeldCount() const
    {
        QMutexLocker lock(&mCacheMutex);
        return mHeld.count();
    }
    int getHeldLimit() const
    {
        QMutexLocker lock(&mCacheMutex);
        return mHeld.limit();
    }
    void setHeldLimit(int records)
    {
        QMutexLocker lock(&mCacheMutex);
        mHeld.setLimit(records);
    }
    // Record i of the cache (i below getItemCount()).
    T getItem(int i) const
    {
        QMutexLocker lock(&mCacheMutex);
        T r {};
        if (i >= 0 && i < mItemCount) {
            r = mResult.mData[i];
        }
        return r;
    }

    LoggerCacheTimer& getCacheTimer() { return mCacheTimer; }
    LoggerResult<T, void*>& getResult() { return mResult; }
    LoggerBase* getOwner() const { return mLogger; }

    int mItemCount = 0;
    LoggerBase* mLogger = nullptr;
    LoggerCacheTimer mCacheTimer;
    LoggerResult<T, void*> mResult;
    DatabaseInterface mDatabase;

private:
    void store(T const* records, int n)
    {
        QMutexLocker arrayLock(&mResult.mMutex);
        std::memcpy(static_cast<void*>(mResult.mData + mItemCount), records, sizeof(T) * static_cast<std::size_t>(n));
        mItemCount += n;
    }
    // Writes n records at once, behind the held ones. When the held ones
    // cannot be written yet, or the records' own write fails, they are held
    // if the card lacks space or fails (its fault, which may pass) and
    // dropped otherwise, as any write that fails for another reason (the
    // held ones wait for the retry either way; a drop behind them leaves
    // their order intact). False when any was dropped.
    bool writeDirect(T const* records, int n)
    {
        if (mLogger == nullptr) {
            return false;
        }
        const char* block = reinterpret_cast<const char*>(records);
        if (!mHeld.isEmpty() && !mHeld.write(*mLogger)) {
            return writeFailed(block, n);
        }
        const LoggerWriteResultPtr result = mLogger->writeDatas(block, n, true, false);
        if (!result) {
            return writeFailed(block, n);
        }
        reportWritten(mLogger);
        return true;
    }
    // The last write of the logger failed: held for lack of space or a
    // failing card, else dropped and counted (the library has logged the
    // failure).
    bool writeFailed(const char* block, int n)
    {
        if (mLogger->lastWriteFailedForSpace() || mLogger->lastWriteFailedForCard()) {
            return holdRecords(block, n);
        }
        dropped(static_cast<unsigned>(n));
        if (!mHeld.isEmpty()) {
            armRetry();
        }
        return false;
    }
    bool holdRecords(const char* block, int n)
    {
        const int kept = mHeld.hold(*mLogger, block, n);
        dropped(static_cast<unsigned>(n - kept));
        armRetry();
        return kept == n;
    }
    // The cache timer tries the held or cached records again.
    void armRetry()
    {
        if (mCacheTimer.getTimeout() <= 0) {
            mCacheTimer.setTimeout(HeldRetryMs);
        }
        mCacheTimer.startTimer();
    }
    void dropped(unsigned n)
    {
        if (n == 0) {
            return;
        }
        mDropped += n;
        reportDropped(mLogger, n);
    }
    void debug(const QString& text)
    {
        if (LoggerDebug::isLogEnabled()) {
            LoggerDebug::logPqEventMessage(mLogger, text);
        }
    }

    std::atomic<unsigned> mDropped {0};
    LoggerHeldRecords mHeld;
};

template <typename T>
class LoggerTemplate : public LoggerBase
{
    static_assert(std::is_trivially_copyable<T>::value, "logger records are copied as bytes");

public:
    LoggerTemplate(LoggerType type, LoggerDataType dataType)
        : LoggerBase(type, dataType, static_cast<int>(sizeof(T))), mCache(this)
    {
        mCache.mCacheTimer.initTimer(&mCache);
    }
    ~LoggerTemplate() override
    {
        unregisterLogger();
        mCache.mCacheTimer.closeTimer();
        QMutexLocker lock(&mCache.cacheMutex());
        mCache.mItemCount = 0;
        mCache.mResult.clear();
    }

    bool createNewFile(timespec t, LoggerDataType dataType) override { return LoggerBase::createNewFile(t, dataType); }
    bool flush() override { return mCache.flush(false); }
    void timerTick(timespec t) override { mCache.mCacheTimer.timerTick(t); }
    int getDataBlockSize() const override { return static_cast<int>(sizeof(T)); }

    // Hands n records to the cache after the order check: each record
    // before the last accepted time is skipped; the accepted ones become the
    // last logged time. False when the measured item is not valid, a record
    // was skipped or the cache dropped one.
    bool writeLoggerDatas(T const* records, int n)
    {
        if (n <= 0) {
            return true;
        }
        if (records == nullptr) {
            return false;
        }
        mMeasType = getNewMeasType();
        if (!mMeasType.isValid()) {
            return false;
        }
        bool ok = true;
        int runStart = 0;
        for (int i = 0; i < n; ++i) {
            if (checkUtcOrder(recordTime(records[i]))) {
                mLastLogTime = recordTime(records[i]);
                continue;
            }
            ok = false;
            if (i > runStart) {
                ok = mCache.writeLoggerItems(records + runStart, i - runStart) && ok;
            }
            runStart = i + 1;
        }
        if (n > runStart) {
            ok = mCache.writeLoggerItems(records + runStart, n - runStart) && ok;
        }
        return ok;
    }

    // The three letters of the cache timer's state: "E" enabled, "R"
    // running (armed), "S" its expiry running; "-" where not.
    QString getTimerState() const
    {
        const LoggerCacheTimer& t = mCache.mCacheTimer;
        QString s;
        s += t.getEnabled() ? QLatin1Char('E') : QLatin1Char('-');
        s += t.getEnabled() ? QLatin1Char('R') : QLatin1Char('-');
        s += t.getStarting() ? QLatin1Char('S') : QLatin1Char('-');
        return s;
    }

    LoggerCache<T>& getCache() { return mCache; }
    const LoggerCache<T>& getCache() const { return mCache; }

    LoggerCache<T> mCache;

private:
    // Every record kind starts with its time: 32-bit seconds, 32-bit nanoseconds.
    static timespec recordTime(T const& r)
    {
        static_assert(sizeof(T) >= 8, "a logger record starts with its time");
        std::int32_t words[2];
        std::memcpy(words, &r, sizeof(words));
        timespec t {};
        t.tv_sec = words[0];
        t.tv_nsec = words[1];
        return t;
    }
};
