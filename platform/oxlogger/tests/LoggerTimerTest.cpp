// The timer service on its manual clock: one-shots, retriggering, and
// callbacks that call back into the timers.

#include "LoggerCacheBase.h"
#include "LoggerTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

// The locals of a test body are destroyed before its fixture, so the timers are gone by the time
// the clock is switched back.
class ManualClock : public ::testing::Test
{
protected:
    ManualClock() { LoggerTimerService::setManualClock(true); }
    ~ManualClock() override { LoggerTimerService::setManualClock(false); }
};

// A cache whose expiry runs a test's action.
class ActionCache : public LoggerCacheBase
{
public:
    std::function<void()> action;
    // Atomic because the expiry counts in the service's thread while the test reads in its own.
    std::atomic<int> elapsed {0};
    void timerElapsed() override
    {
        // Counted before the action runs, so an action sees its own expiry included: 1 on the
        // first.
        ++elapsed;
        if (action) {
            action();
        }
    }
};

// The cache is declared before the timer and therefore destroyed after it, so the timer never
// holds a pointer to a dead cache.
struct BoundTimer
{
    ActionCache cache;
    LoggerCacheTimer timer;
    explicit BoundTimer(int timeoutMs)
    {
        timer.initTimer(&cache);
        timer.setTimeout(timeoutMs);
    }
};

} // namespace

TEST_F(ManualClock, AOneShotExpiresOnceAtItsTimeout)
{
    BoundTimer t(100);
    t.timer.startTimer();
    EXPECT_TRUE(t.timer.getEnabled());
    // Checks both sides of the limit: nothing at 99 ms, the expiry at exactly 100 ms. The counts
    // are read right after advance, so the test depends on advance returning only when due
    // callbacks have run.
    LoggerTimerService::advance(99);
    EXPECT_EQ(t.cache.elapsed, 0);
    LoggerTimerService::advance(1);
    EXPECT_EQ(t.cache.elapsed, 1);
    EXPECT_FALSE(t.timer.getEnabled());
    LoggerTimerService::advance(1000);
    EXPECT_EQ(t.cache.elapsed, 1);
    EXPECT_EQ(t.timer.getExpiryCount(), 1u);
}

TEST_F(ManualClock, AStartWhileArmedMovesTheExpiryOn)
{
    BoundTimer t(100);
    t.timer.startTimer();
    LoggerTimerService::advance(60);
    t.timer.startTimer();
    // The clock is now at 120, past the first deadline of 100, but the start at 60 moved it to
    // 160. The last 40 ms reach that.
    LoggerTimerService::advance(60);
    EXPECT_EQ(t.cache.elapsed, 0) << "the second start counts from its own time";
    LoggerTimerService::advance(40);
    EXPECT_EQ(t.cache.elapsed, 1);
}

TEST_F(ManualClock, StoppedAndClosedTimersDoNotExpire)
{
    BoundTimer stopped(10);
    BoundTimer closed(10);
    stopped.timer.startTimer();
    closed.timer.startTimer();
    stopped.timer.stopTimer();
    closed.timer.closeTimer();
    LoggerTimerService::advance(100);
    EXPECT_EQ(stopped.cache.elapsed, 0);
    EXPECT_EQ(closed.cache.elapsed, 0);

    stopped.timer.startTimer();
    closed.timer.startTimer();
    EXPECT_FALSE(closed.timer.getEnabled()) << "a closed timer stays closed";
    LoggerTimerService::advance(10);
    EXPECT_EQ(stopped.cache.elapsed, 1) << "a stopped timer may be started again";
    EXPECT_EQ(closed.cache.elapsed, 0);
}

TEST_F(ManualClock, CallbacksMayCallBackIntoTheTimers)
{
    BoundTimer self(10);
    BoundTimer other(10);
    bool startingSeen = false;
    // Rearms itself twice, asks its own state, and starts and stops another
    // timer: all from inside the expiry, which holds no lock of the service.
    self.cache.action = [&] {
        startingSeen = self.timer.getStarting();
        // Rearms at counts 1 and 2 but not at 3, so the expiries fall at 10, 20 and 30 and the
        // fourth advance must add none.
        if (self.cache.elapsed < 3) {
            self.timer.startTimer();
        }
        other.timer.startTimer();
        other.timer.stopTimer();
        other.timer.startTimer();
    };
    self.timer.startTimer();
    LoggerTimerService::advance(10);
    LoggerTimerService::advance(10);
    LoggerTimerService::advance(10);
    LoggerTimerService::advance(10);
    EXPECT_EQ(self.cache.elapsed, 3);
    EXPECT_TRUE(startingSeen);
    EXPECT_FALSE(self.timer.getStarting());
    // Only a lower bound: at 20 and 30 both timers are due together, and if self runs first it
    // moves other on by 10. The start made at 30 is left alone and expires at 40.
    EXPECT_GE(other.cache.elapsed, 1);

    // Closing itself from its own expiry returns too.
    BoundTimer closer(5);
    closer.cache.action = [&] { closer.timer.closeTimer(); };
    closer.timer.startTimer();
    LoggerTimerService::advance(5);
    EXPECT_EQ(closer.cache.elapsed, 1);
    EXPECT_TRUE(closer.timer.isClosed());
}

TEST_F(ManualClock, ExpiriesRunInTheServiceThreadInDeadlineOrder)
{
    BoundTimer late(30);
    BoundTimer early(10);
    std::vector<int> order;
    std::thread::id where;
    // Started first but due last, and a single advance crosses both deadlines, so the order must
    // come from the deadlines and not from the starts.
    late.cache.action = [&] { order.push_back(30); where = std::this_thread::get_id(); };
    early.cache.action = [&] { order.push_back(10); };
    late.timer.startTimer();
    early.timer.startTimer();
    LoggerTimerService::advance(50);
    EXPECT_EQ(order, (std::vector<int> {10, 30}));
    EXPECT_NE(where, std::this_thread::get_id());
}
