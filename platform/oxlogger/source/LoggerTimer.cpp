/*
 * Runs one-shot timers on a single shared background thread. Starting a timer gives it an absolute
 * deadline, puts it in the armed set and wakes the thread, which takes the earliest due timer,
 * disarms it, runs its timerExpired() unlocked and then looks again. Time is read from the steady
 * clock or from a manual clock that advance() moves. Closing a timer is final and waits for a
 * callback that is still running on the thread.
 */
#include "LoggerTimer.h"

#include "LoggerBase.h"
#include "LoggerCacheBase.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <pthread.h>

namespace {

std::int64_t monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

unsigned long thisThread() { return static_cast<unsigned long>(pthread_self()); }

} // namespace

// The timer service: one per process, never destroyed (timers of static
// objects may still be closed while the process ends). Its thread starts
// with the first timer that is armed. Every field of every timer is guarded
// by its mutex; the expiry callbacks run with the mutex released.
struct TimerServiceState
{
    std::mutex mutex;
    std::condition_variable wake; // to the thread: the armed set or the clock changed
    std::condition_variable done; // to waiters: an expiry returned, or advance() handled
    std::set<LoggerTimer*> armed;
    bool threadStarted = false;
    unsigned long threadId = 0;
    bool manual = false;
    std::int64_t manualNow = 0;
    // Manual clock: advance() asks for generation `requested`; the thread
    // sets `handled` once nothing is due any more at that reading.
    std::uint64_t requested = 0;
    std::uint64_t handled = 0;

    static TimerServiceState& get()
    {
        static TimerServiceState* s = new TimerServiceState();
        return *s;
    }

    // The methods ending in Locked expect the caller to hold the mutex; it is not recursive, so
    // they must not lock it again.
    std::int64_t nowLocked() const { return manual ? manualNow : monotonicMs(); }

    void ensureThreadLocked()
    {
        if (threadStarted) {
            return;
        }
        threadStarted = true;
        // The detached thread may keep using this because the state is never deleted. It blocks in
        // run() until the caller releases the mutex.
        std::thread([this] { run(); }).detach();
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        threadId = thisThread();
        for (;;) {
            const std::int64_t now = nowLocked();
            LoggerTimer* due = nullptr;
            std::int64_t next = -1;
            // The set is ordered by pointer, not by deadline, so it is scanned in full. At now =
            // 100 with deadlines 90, 80 and 130, due becomes the timer at 80 and next becomes 130.
            for (LoggerTimer* t : armed) {
                if (t->mDeadlineMs <= now) {
                    if (due == nullptr || t->mDeadlineMs < due->mDeadlineMs) {
                        due = t;
                    }
                } else if (next < 0 || t->mDeadlineMs < next) {
                    next = t->mDeadlineMs;
                }
            }
            if (due != nullptr) {
                expire(due, lock);
                // The callback took time and may have armed or stopped timers, so both the clock
                // and the set are read afresh.
                continue;
            }
            // Reached only when nothing is due, which is what advance() waits for. One pass
            // answers all requests made so far.
            const std::uint64_t generation = requested;
            if (handled != generation) {
                handled = generation;
                done.notify_all();
            }
            // A manual clock moves only through calls that notify wake, so no timeout is needed. A
            // spurious wakeup just causes another scan.
            if (manual || next < 0) {
                wake.wait(lock);
            } else {
                wake.wait_for(lock, std::chrono::milliseconds(next - now));
            }
        }
    }

    void expire(LoggerTimer* t, std::unique_lock<std::mutex>& lock)
    {
        // Disarming comes before the callback, so the callback can call startTimer() to run again
        // without that being undone afterwards.
        armed.erase(t);
        t->mArmed = false;
        t->mRunning = true;
        t->mRunningThread = threadId;
        ++t->mExpiries;
        // The callback may call timer methods, which take this same mutex. The timer is written to
        // again after the callback, so it must still exist then.
        lock.unlock();
        t->timerExpired();
        lock.lock();
        t->mRunning = false;
        t->mRunningThread = 0;
        done.notify_all();
    }

    void disarmLocked(LoggerTimer* t)
    {
        if (t->mArmed) {
            armed.erase(t);
            t->mArmed = false;
            wake.notify_all();
        }
    }
};

// ---- LoggerTimer ----

LoggerTimer::~LoggerTimer() { closeTimer(); }

void LoggerTimer::setTimeout(int milliseconds)
{
    TimerServiceState& s = TimerServiceState::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Negative values become 0, which is due at once. A timer already armed keeps its deadline
    // until the next startTimer().
    mTimeoutMs = milliseconds < 0 ? 0 : milliseconds;
}

int LoggerTimer::getTimeout() const
{
    TimerServiceState& s = TimerServiceState::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    return mTimeoutMs;
}

void LoggerTimer::startTimer()
{
    TimerServiceState& s = TimerServiceState::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (mClosed) {
        return;
    }
    // Starting an armed timer again just moves its deadline. This is harmless to the set, whose
    // order does not depend on it.
    mDeadlineMs = s.nowLocked() + mTimeoutMs;
    if (!mArmed) {
        s.armed.insert(this);
        mArmed = true;
    }
    s.ensureThreadLocked();
    s.wake.notify_all();
}

// Does not wait for a callback that is already running; only closeTimer() does.
void LoggerTimer::stopTimer()
{
    TimerServiceState& s = TimerServiceState::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.disarmLocked(this);
}

void LoggerTimer::closeTimer()
{
    TimerServiceState& s = TimerServiceState::get();
    std::unique_lock<std::mutex> lock(s.mutex);
    // Set before waiting, because the wait releases the mutex and a running callback could
    // otherwise arm the timer again.
    mClosed = true;
    ++mCloseCalls;
    s.disarmLocked(this);
    // A running expiry must return before the timer's owner goes away;
    // from inside that expiry there is nothing to wait for.
    while (mRunning && mRunningThread != thisThread()) {
        s.done.wait(lock);
    }
}

void LoggerTimer::timerTick(timespec t)
{
    TimerServiceState& s = TimerServiceState::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only stored for getLastTick(); deadlines do not depend on it.
    mLastTick = t;
}

timespec LoggerTimer::getLastTick() const
{
    TimerServiceState& s = TimerServiceState::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    return mLastTick;
}

bool LoggerTimer::getEnabled() const
{
    TimerServiceState& s = TimerServiceState::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    return mArmed;
}

bool LoggerTimer::getStarting() const
{
    TimerServiceState& s = TimerServiceState::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    // True while the expiry callback runs, not while the timer waits for its deadline.
    return mRunning;
}

bool LoggerTimer::isClosed() const
{
    TimerServiceState& s = TimerServiceState::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    return mClosed;
}

quint64 LoggerTimer::getExpiryCount() const
{
    TimerServiceState& s = TimerServiceState::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    return mExpiries;
}

quint64 LoggerTimer::getCloseCount() const
{
    TimerServiceState& s = TimerServiceState::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    return mCloseCalls;
}

// ---- the two bound timers ----

LoggerCacheTimer::~LoggerCacheTimer() { closeTimer(); }

// The pointer is written without the mutex and read on the timer thread, so set it before the
// timer is first started.
void LoggerCacheTimer::initTimer(LoggerCacheBase* cache) { mCache = cache; }

void LoggerCacheTimer::timerExpired()
{
    if (mCache != nullptr) {
        mCache->timerElapsed();
    }
}

LoggerBaseTimer::~LoggerBaseTimer() { closeTimer(); }

void LoggerBaseTimer::initTimer(LoggerBase* logger) { mLogger = logger; }

void LoggerBaseTimer::timerExpired()
{
    if (mLogger != nullptr) {
        mLogger->timerElapsed();
    }
}

// ---- the service ----

void LoggerTimerService::setManualClock(bool manual)
{
    TimerServiceState& s = TimerServiceState::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Starting from the current steady reading keeps the deadlines of armed timers meaningful.
    // Asking for manual mode again leaves the reading alone.
    if (manual && !s.manual) {
        s.manualNow = monotonicMs();
    }
    s.manual = manual;
    s.wake.notify_all();
}

bool LoggerTimerService::isManualClock()
{
    TimerServiceState& s = TimerServiceState::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.manual;
}

// Must not be called from an expiry callback, since it would wait for the very thread it runs on.
// A timer restarted in its callback counts from the new reading: with a 50 ms timeout,
// advance(100) expires it once, not twice.
void LoggerTimerService::advance(int milliseconds)
{
    TimerServiceState& s = TimerServiceState::get();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.manual) {
        return;
    }
    // Zero or a negative value leaves the clock alone but still waits until timers already due
    // have run.
    if (milliseconds > 0) {
        s.manualNow += milliseconds;
    }
    s.ensureThreadLocked();
    const std::uint64_t generation = ++s.requested;
    s.wake.notify_all();
    while (s.handled < generation) {
        s.done.wait(lock);
    }
}

std::int64_t LoggerTimerService::nowMs()
{
    TimerServiceState& s = TimerServiceState::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.nowLocked();
}
