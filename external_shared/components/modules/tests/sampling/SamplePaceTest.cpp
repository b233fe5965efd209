// The acquisition's hold-back for the trigger container: when it holds
// back, until when, and that it never waits on a container that is gone.

#include "SamplePace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

constexpr int Ring = SamplePace::RingSize;

// The write position that many samples behind the container's last one.
int writeAt(int taken, int lag) { return (taken + 1 + lag) % Ring; }

TEST(SamplePace, TheLagInRingPositions)
{
    SamplePace& pace = SamplePace::instance();
    pace.reset();
    EXPECT_EQ(pace.lag(100), -1) << "before the container's first report";
    struct Case
    {
        int taken;
        int write;
        int lag;
    };
    const Case cases[] = {
        {99, 100, 0}, {0, 10800, 10799}, {21590, 10, 19}, {21599, 0, 0}, {5, 5, Ring - 1},
    };
    for (const Case& c : cases) {
        pace.taken(c.taken);
        EXPECT_EQ(pace.lag(c.write), c.lag) << c.taken << " " << c.write;
    }
    pace.taken(Ring); // not a ring position: ignored
    EXPECT_EQ(pace.lag(0), Ring - 6) << "the last position stays";
}

TEST(SamplePace, NoWaitBeforeTheFirstReportBelowHalfARingOrWhenStopped)
{
    SamplePace& pace = SamplePace::instance();
    pace.reset();
    const int holds = pace.holds();
    EXPECT_EQ(pace.holdBack(1000, nullptr), 0);
    pace.taken(0);
    EXPECT_EQ(pace.holdBack(writeAt(0, SamplePace::HoldBackLag - 1), nullptr), 0);
    EXPECT_EQ(pace.holds(), holds);
    // Stopping: a hold that begins ends at once.
    pace.holdBack(writeAt(0, SamplePace::HoldBackLag), [] { return true; });
    EXPECT_EQ(pace.holds(), holds + 1);
    EXPECT_EQ(pace.timeOuts(), 0);
}

TEST(SamplePace, HeldBackUntilTheContainerIsWithinAQuarterRing)
{
    SamplePace& pace = SamplePace::instance();
    pace.reset();
    pace.taken(0);
    const int write = writeAt(0, SamplePace::HoldBackLag + 100);
    const int timeOuts = pace.timeOuts();
    std::atomic<bool> holding {false};
    std::thread container([&] {
        // The container takes half period after half period (180 samples)
        // once the acquisition waits for it.
        while (!holding.load()) {
            std::this_thread::yield();
        }
        for (int p = 179; pace.lag(write) >= 0; p += 180) {
            pace.taken(p);
            if (pace.lag(write) < SamplePace::ReleaseLag - 180) {
                break;
            }
        }
    });
    pace.holdBack(write, [&] {
        holding.store(true);
        return false;
    });
    container.join();
    EXPECT_LT(pace.lag(write), SamplePace::ReleaseLag) << "released only below a quarter ring";
    EXPECT_EQ(pace.timeOuts(), timeOuts);
}

TEST(SamplePace, AContainerThatDoesNotMoveOnIsNotWaitedForAgainUntilItCatchesUp)
{
    SamplePace& pace = SamplePace::instance();
    pace.reset();
    pace.taken(0);
    const int timeOuts = pace.timeOuts();
    const int far = writeAt(0, SamplePace::HoldBackLag + 10);
    pace.holdBack(far, nullptr);
    EXPECT_EQ(pace.timeOuts(), timeOuts + 1);
    const int holds = pace.holds();
    EXPECT_EQ(pace.holdBack(far, nullptr), 0) << "released: no second wait";
    EXPECT_EQ(pace.holds(), holds);
    // Back within half a ring: the next lag of half a ring is held back again.
    pace.taken(SamplePace::HoldBackLag);
    EXPECT_EQ(pace.holdBack(far, nullptr), 0);
    pace.taken(0);
    pace.holdBack(far, [] { return true; });
    EXPECT_EQ(pace.holds(), holds + 1);
}

} // namespace
