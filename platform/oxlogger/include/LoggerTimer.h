#pragma once
// The library's timers: retriggerable one-shots driven by one timer-service
// thread per process.
//
//   LoggerCacheTimer t;          // or LoggerBaseTimer
//   t.initTimer(&cache);          // what to call when it expires
//   t.setTimeout(1000);           // milliseconds
//   t.startTimer();               // expires once, 1000 ms from now;
//   t.startTimer();               //   a second start moves the expiry on
//   t.stopTimer();                // disarms; it may be started again
//   t.closeTimer();               // disarms for good (the destructor does it)
//
// The service thread calls the expiry (LoggerCacheBase::timerElapsed,
// LoggerBase::timerElapsed) without holding any lock of its own, so a
// callback may start, stop or close its own or any other timer. closeTimer
// and the destructor wait until a running expiry callback of that timer has
// returned (unless called from that callback).
//
// Tests switch the service to a manual clock (LoggerTimerService): time then
// moves only with advance(), which returns after the expiries that became
// due have run in the service thread.

#include <QtGlobal>

#include <cstdint>
#include <ctime>

class LoggerBase;
class LoggerCacheBase;
struct TimerServiceState;

class LoggerTimer
{
public:
    LoggerTimer() = default;
    virtual ~LoggerTimer();
    LoggerTimer(const LoggerTimer&) = delete;
    LoggerTimer& operator=(const LoggerTimer&) = delete;

    // Time-out in milliseconds (negative values count as 0). A change takes
    // effect with the next start.
    void setTimeout(int milliseconds);
    int getTimeout() const;

    // Arms the timer to expire once, the time-out from now; a timer already
    // armed is moved on. Nothing after closeTimer.
    void startTimer();
    void stopTimer();
    void closeTimer();

    // A time tick from the logger's data flow; the timer keeps the latest.
    void timerTick(timespec t);
    timespec getLastTick() const;

    // Armed and not yet expired.
    bool getEnabled() const;
    // Its expiry callback runs right now.
    bool getStarting() const;
    bool isClosed() const;
    // How often it expired.
    quint64 getExpiryCount() const;
    // How often closeTimer was called (the destructor's call included).
    quint64 getCloseCount() const;

protected:
    // Runs in the service thread when the timer expires. Nothing by default.
    virtual void timerExpired() {}

private:
    friend struct TimerServiceState;
    // Guarded by the service's mutex.
    int mTimeoutMs = 0;
    std::int64_t mDeadlineMs = 0;
    bool mArmed = false;
    bool mRunning = false;
    bool mClosed = false;
    quint64 mExpiries = 0;
    quint64 mCloseCalls = 0;
    timespec mLastTick {};
    unsigned long mRunningThread = 0;
};

// The timer of a record cache: its expiry calls the cache's timerElapsed.
class LoggerCacheTimer : public LoggerTimer
{
public:
    LoggerCacheTimer() = default;
    ~LoggerCacheTimer() override;
    void initTimer(LoggerCacheBase* cache);

protected:
    void timerExpired() override;

private:
    LoggerCacheBase* mCache = nullptr;
};

// The timer of a logger (logging intervals): its expiry calls the logger's
// timerElapsed.
class LoggerBaseTimer : public LoggerTimer
{
public:
    LoggerBaseTimer() = default;
    ~LoggerBaseTimer() override;
    void initTimer(LoggerBase* logger);

protected:
    void timerExpired() override;

private:
    LoggerBase* mLogger = nullptr;
};

// The process's timer service.
class LoggerTimerService
{
public:
    // Tests: with true the clock stands still at its present reading and
    // moves only with advance(); with false it is the monotonic clock again.
    static void setManualClock(bool manual);
    static bool isManualClock();
    // Manual clock: moves it on and returns after every expiry that became
    // due has run. Must not be called from an expiry callback.
    static void advance(int milliseconds);
    // The service's clock in milliseconds.
    static std::int64_t nowMs();
};
