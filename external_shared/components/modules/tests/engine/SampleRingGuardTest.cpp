// What the readers of the sample rings share: the episodes of loss (one
// error when a run of losses starts, one line with the count when it has
// ended), and the holds with which the readers keep a free-running
// acquisition from writing over samples they still need.

#include "SampleRingGuard.h"

#include "OxTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

constexpr std::int64_t kSecond = 1000000000LL;

class Owner : public TrackObject
{
public:
    Owner() : TrackObject("test.owner") {}
};

// Losses every few units are one episode while they come closer than the
// quiet time; an intact unit after it ends the episode with the count, and
// a later loss starts the next one. Each episode is one counted error.
TEST(LossEpisode, OneErrorPerEpisodeAndTheCountAtItsEnd)
{
    Owner owner;
    LossEpisode loss(owner, "rms.rms: blocks");
    oxtest::LogCapture log;
    const int errors = TrackObject::sErrorCounter.load();
    EXPECT_FALSE(loss.intact(0));
    EXPECT_TRUE(loss.lost(1 * kSecond, "block at ring position 90"));
    for (int k = 2; k < 8; ++k) {
        EXPECT_FALSE(loss.intact(k * kSecond));
        EXPECT_FALSE(loss.lost(k * kSecond + 1, "again"));
    }
    EXPECT_TRUE(loss.active());
    EXPECT_FALSE(loss.intact(16 * kSecond)); // 9 s after the last loss
    EXPECT_TRUE(loss.intact(18 * kSecond));
    EXPECT_TRUE(loss.lost(30 * kSecond, "later"));
    EXPECT_TRUE(loss.intact(29 * kSecond)); // a clock that went back ends it too
    EXPECT_EQ(TrackObject::sErrorCounter.load() - errors, 2);
    EXPECT_EQ(log.count("rms.rms: blocks written over before they were read: block at ring position 90"), 1)
        << log.dump();
    EXPECT_EQ(log.count("rms.rms: blocks: the loss has ended; 7 were written over"), 1) << log.dump();
    EXPECT_EQ(log.count("the loss has ended; 1 were written over"), 1) << log.dump();
    EXPECT_EQ(loss.total(), 8);
    EXPECT_EQ(loss.episodes(), 2);
}

// A hold far behind keeps the writer waiting until its reader moves on; a
// released or a stalled hold keeps nobody.
TEST(SampleRingHolds, TheSlowestReaderHoldsTheWriter)
{
    SampleRingHolds& holds = SampleRingHolds::instance();
    SampleRingHolds::Hold fast("fast");
    SampleRingHolds::Hold slow("slow");
    EXPECT_TRUE(holds.hasRoom(0, 90, 21600, 14400)); // nothing set yet
    fast.set(10000);
    slow.set(0);
    // 14,310 samples behind the block's end: room; 14,400 + 90: none.
    EXPECT_TRUE(holds.hasRoom(14310 - 90, 90, 21600, 14400));
    EXPECT_FALSE(holds.hasRoom(14400, 90, 21600, 14400));

    std::atomic<bool> done {false};
    std::thread writer([&] {
        EXPECT_TRUE(holds.waitForRoom(14400, 90, 21600, 14400, std::chrono::seconds(60)));
        done = true;
    });
    slow.set(5000); // the reader moves on: the writer goes on
    writer.join();
    EXPECT_TRUE(done);

    std::string released;
    EXPECT_FALSE(holds.waitForRoom(21000, 90, 21600, 14400, std::chrono::milliseconds(50), &released));
    EXPECT_EQ(released, "slow");
    EXPECT_TRUE(holds.hasRoom(21000, 90, 21600, 14400));
    fast.release();
    EXPECT_EQ(holds.activeHolds(), 0);
    slow.set(20000); // set again: it holds again
    EXPECT_EQ(holds.activeHolds(), 1);
}

// Once held, the writer waits until the reader has made room for the
// stretch it asks for, not only for its block: a step of the reader that
// leaves too little room does not let it go on. A reader that moves, but not
// that far, within the time-out is not released when the block fits.
TEST(SampleRingHolds, AHeldWriterGoesOnOnlyWhenTheReaderMadeRoomForTheStretch)
{
    SampleRingHolds& holds = SampleRingHolds::instance();
    SampleRingHolds::Hold slow("slow");
    slow.set(0);
    std::atomic<bool> roomForTheStretch {false};
    std::thread writer([&] {
        EXPECT_TRUE(holds.waitForRoom(14400, 90, 21600, 14400, std::chrono::seconds(60), nullptr, 7200));
        // What the reader had made room for when the writer went on.
        roomForTheStretch = holds.hasRoom(14400, 7200, 21600, 14400);
    });
    // Steps that each leave room for the block, not for the stretch.
    for (int position = 400; position < 7200; position += 400) {
        slow.set(position);
    }
    slow.set(7200); // 7,200 behind: room for 7,200
    writer.join();
    EXPECT_TRUE(roomForTheStretch);

    slow.set(0);
    std::thread slowReader([&] {
        // Moves within the time-out, enough for the block only.
        std::this_thread::yield();
        slow.set(3600);
    });
    std::string released;
    EXPECT_TRUE(holds.waitForRoom(14400, 90, 21600, 14400, std::chrono::seconds(1), &released, 7200));
    slowReader.join();
    EXPECT_TRUE(released.empty()) << released;
    EXPECT_EQ(holds.activeHolds(), 1);
    slow.release();
}

} // namespace
