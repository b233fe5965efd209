#pragma once
// Base of every record cache (LoggerCache<T>). Its mutex is recursive: the
// cache's write paths hold it while they call its own writeDatas, which
// takes it again. The cache timer (LoggerCacheTimer) calls timerElapsed when
// it expires, which writes the cache through the virtual flush.

#include <QRecursiveMutex>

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
    mutable QRecursiveMutex mCacheMutex;
};
