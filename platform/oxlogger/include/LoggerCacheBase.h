#pragma once
// Base of every record cache (LoggerCache<T>). Its mutex is recursive: the
// cache's write paths hold it while they call its own writeDatas, which
// takes it again. The cache timer (LoggerCacheTimer) calls timerElapsed when
// it expires, which writes the cache through the virtual flush.

#include <QRecursiveMutex>

class LoggerBase;

class LoggerCacheBase
{
public:
    LoggerCacheBase() = default;
    virtual ~LoggerCacheBase() = default;
    LoggerCacheBase(const LoggerCacheBase&) = delete;
    LoggerCacheBase& operator=(const LoggerCacheBase&) = delete;

    virtual void timerElapsed() { flush(true); }
    // Writes what is cached; false when nothing could be written.
    virtual bool flush(bool fromTimer) { Q_UNUSED(fromTimer); return false; }

    // The cache's mutex, for owners that change the cache under it.
    QRecursiveMutex& cacheMutex() const { return mCacheMutex; }

protected:
    // Records the cache could not keep (cache full, database closed, a
    // write that failed for another reason than space): the owner counts
    // them; a run of drops is logged once when it starts (WARN) and once,
    // with its count, when a write succeeds again. Called under the cache
    // mutex.
    void reportDropped(LoggerBase* logger, unsigned n);
    void reportWritten(LoggerBase* logger);

    mutable QRecursiveMutex mCacheMutex;

private:
    unsigned long long mDropRun = 0;
};
