// What the readers of the sample rings share: the episodes of loss (one
// error when a run of losses starts, one line with the count when it has
// ended), and the holds with which the readers keep a free-running
// acquisition from writing over samples they still need.

#include "SampleRingGuard.h"

#include "OxTestSupport.h"
#include "TestRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

// `written` sample times 1 ms apart from 1000 s on; at sample `stepAt` the
// clock is set by `stepMs`, that sample marked ClockChanged when `marked`.
std::vector<strEQT> timesOf(int written, int stepAt, long long stepMs, bool marked)
{
    std::vector<strEQT> samples(static_cast<std::size_t>(written));
    long long ms = 1000000;
    for (int k = 0; k < written; ++k) {
        if (k == stepAt) {
            ms += stepMs;
            samples[static_cast<std::size_t>(k)].mQuality = marked ? QualityFlags::ClockChanged : 0u;
        }
        samples[static_cast<std::size_t>(k)].mTime =
            Timespec32(static_cast<std::int32_t>(ms / 1000), static_cast<std::int32_t>(ms % 1000 * 1000000));
        ++ms;
    }
    return samples;
}

// Whether a window's first sample is still there, by the order of the
// times the writer left: a ring of 100 samples 1 ms apart, written 130
// samples far; the window of 20 samples from position 20 (written first
// as samples 20 to 39) ends at sample 39, not yet written over when the
// writer stopped before it. The clock's steps are the writer's; only one
// set back and marked makes the order no proof.
TEST(SampleWindow, TheFirstSampleIsThereWhileItIsOlderThanTheLast)
{
    struct Case
    {
        const char* name;
        int written;     // samples written from position 0 on
        int stepAt;      // the clock is set at this sample (-1: never)
        long long stepMs; // by so much
        bool marked;     // that sample carries ClockChanged
        bool there;
    };
    const Case cases[] = {
        {"in order", 40, -1, 0, false, true},
        {"the first written over", 121, -1, 0, false, false},
        {"all but the last written over", 139, -1, 0, false, false},
        {"a clock set forward inside", 40, 30, 5000, true, true},
        {"a clock set back inside, marked", 40, 30, -5000, true, true},
        {"a clock set back inside, not marked", 40, 30, -5000, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestRing<strEQT> ring(QStringLiteral("SampleQuality"), 100, 20);
        const std::vector<strEQT> samples = timesOf(c.written, c.stepAt, c.stepMs, c.marked);
        ring.write(samples, 10);
        RB_ReadPointer<strEQT>* times = ring.reader();
        Timespec32 first;
        const bool there = samplewindow::inWritingOrder(times, 20, 20, first);
        EXPECT_EQ(there, c.there);
        times->setPos(20);
        EXPECT_EQ(first.tv_sec, times->current()->mTime.tv_sec);
        EXPECT_EQ(first.tv_nsec, times->current()->mTime.tv_nsec);
    }
    // Samples never written carry time 0: the window from before the first
    // sample written is there.
    TestRing<strEQT> ring(QStringLiteral("SampleQuality"), 100, 20);
    std::vector<strEQT> few(10);
    for (std::size_t k = 0; k < few.size(); ++k) {
        few[k].mTime = Timespec32(1000, static_cast<std::int32_t>(k * 1000000));
    }
    ring.write(few, 10);
    Timespec32 first;
    EXPECT_TRUE(samplewindow::inWritingOrder(ring.reader(), 95, 15, first));
}

// A window whose times do not span its samples is taken for written over,
// except where the clock was set inside it: the step of a sample marked
// ClockChanged is left out of the span. The ring of 100 samples 1 ms apart
// (half a ring 50 ms) and the window of 20 from position 20 as above, the
// notice at its last sample's time.
TEST(SampleWindow, AClockSetInsideAWindowIsNoLoss)
{
    struct Case
    {
        const char* name;
        int written;
        int stepAt;
        long long stepMs;
        bool marked;
        bool whole;
    };
    const Case cases[] = {
        {"in order", 40, -1, 0, false, true},
        {"the first written over", 121, -1, 0, false, false},
        {"a clock set forward inside, marked", 40, 30, 2000, true, true},
        {"a clock set back inside, marked", 40, 30, -1500, true, true},
        {"a clock set forward inside, not marked", 40, 30, 2000, false, false},
        {"a clock set back inside, not marked", 40, 30, -1500, false, false},
        {"the first written over, a clock set inside", 121, 30, 2000, true, false},
        {"the first written over, a clock set back inside", 121, 30, -1500, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestRing<strEQT> ring(QStringLiteral("SampleQuality"), 100, 20);
        const std::vector<strEQT> samples = timesOf(c.written, c.stepAt, c.stepMs, c.marked);
        ring.write(samples, 10);
        Timespec32 first;
        const std::int64_t notice = samplewindow::nanoseconds(samples[39].mTime);
        std::string why;
        EXPECT_EQ(samplewindow::whole(ring.reader(), 20, 20, notice, 0, 1000.0, first, &why), c.whole) << why;
    }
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
// leaves too little room does not let it go on while the reader keeps
// moving (here: never still for the quiet time of an hour). A reader that
// moves, but not that far, within the time-out is not released when the
// block fits.
TEST(SampleRingHolds, AHeldWriterGoesOnOnlyWhenTheReaderMadeRoomForTheStretch)
{
    SampleRingHolds& holds = SampleRingHolds::instance();
    SampleRingHolds::Hold slow("slow");
    slow.set(0);
    std::atomic<bool> roomForTheStretch {false};
    std::thread writer([&] {
        EXPECT_TRUE(holds.waitForRoom(14400, 90, 21600, 14400, std::chrono::seconds(60), nullptr, 7200, nullptr,
                                      std::chrono::hours(1)));
        // What the reader had made room for when the writer went on.
        roomForTheStretch = holds.hasRoom(14400, 7200, 21600, 14400);
    });
    // Steps that each leave room for the block, not for the stretch, once
    // the writer waits (the block does not fit yet).
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (holds.waiters() == 0 && std::chrono::steady_clock::now() < bound) {
        std::this_thread::yield();
    }
    ASSERT_EQ(holds.waiters(), 1) << "the writer never came to wait";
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

// A reader that follows the stream at a distance (the scope buffer holds
// the last zero crossing it was told of, which comes with later samples)
// moves only once the writer has written more: when the block fits and the
// readers in the stretch's way keep still for the quiet time, the writer
// goes on, well before the let-go time, and releases nobody. Waiting for
// the stretch until the let-go time stopped the stream that long (ten
// seconds in the program, for a hold two samples short of the stretch).
TEST(SampleRingHolds, AHeldWriterDoesNotWaitForTheStretchOnAReaderThatFollowsTheStream)
{
    SampleRingHolds& holds = SampleRingHolds::instance();
    SampleRingHolds::Hold follower("follower");
    follower.set(0);
    std::promise<bool> answer;
    std::future<bool> wentOn = answer.get_future();
    std::thread writer([&] {
        answer.set_value(holds.waitForRoom(14400, 90, 21600, 14400, std::chrono::hours(1), nullptr, 7200, nullptr,
                                           std::chrono::milliseconds(200)));
    });
    // Once the writer waits: one step that leaves room for the block only;
    // then the reader waits for the writer.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (holds.waiters() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    if (holds.waiters() != 1) {
        follower.release();
        writer.join();
        FAIL() << "the writer did not wait for room";
    }
    follower.set(3600);
    const bool returned = wentOn.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!returned) {
        follower.release(); // lets the writer go, so that the thread ends
    }
    writer.join();
    ASSERT_TRUE(returned) << "the writer still waited for the stretch a minute after the reader's last step";
    EXPECT_TRUE(wentOn.get()) << "nobody was to be released";
    EXPECT_TRUE(follower.active());
    EXPECT_EQ(follower.position(), 3600);
    follower.release();
}

// A reader that moves in small steps, slower than the let-go time in all,
// is waited for to the end; one that does not move at all for the let-go
// time is released; a writer that stops gives the wait up at once.
TEST(SampleRingHolds, ASlowReaderThatMovesIsWaitedForAndOnlyAStalledOneIsReleased)
{
    SampleRingHolds& holds = SampleRingHolds::instance();
    SampleRingHolds::Hold slow("slow");
    SampleRingHolds::Hold stalled("stalled");
    const auto letGo = std::chrono::milliseconds(300);
    slow.set(0);
    std::atomic<bool> going {true};
    // 100 samples every 30 ms: 3,600 samples of room take over a second.
    std::thread reader([&] {
        for (int position = 100; position <= 3600 && going; position += 100) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            slow.set(position);
        }
    });
    std::string released;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(holds.waitForRoom(17910, 90, 21600, 14400, letGo, &released));
    EXPECT_GE(std::chrono::steady_clock::now() - start, letGo);
    EXPECT_TRUE(released.empty()) << released;
    EXPECT_TRUE(slow.active());
    going = false;
    reader.join();

    // The stalled reader beside it: released, named; the slow one is not.
    slow.set(3600);
    stalled.set(3600);
    going = true;
    std::thread again([&] {
        for (int position = 3700; position <= 7200 && going; position += 100) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            slow.set(position);
        }
    });
    released.clear();
    EXPECT_FALSE(holds.waitForRoom(21510, 90, 21600, 14400, letGo, &released));
    EXPECT_EQ(released, "stalled");
    EXPECT_TRUE(slow.active());
    EXPECT_FALSE(stalled.active());
    EXPECT_TRUE(holds.hasRoom(21510, 90, 21600, 14400));
    going = false;
    again.join();

    // A writer that stops does not wait and releases nobody.
    stalled.set(0);
    released.clear();
    EXPECT_FALSE(holds.waitForRoom(14400, 90, 21600, 14400, std::chrono::hours(1), &released, 0, [] { return true; }));
    EXPECT_TRUE(released.empty());
    EXPECT_TRUE(stalled.active());
    slow.release();
    stalled.release();
}

// A start announced by a trigger holds the stream from the start's sample
// position less the reach until the recorder takes a record of that step or
// a later one; an older record does not take it, nor does anything hold
// without a recorder, and a start far behind a new one holds no more.
TEST(RecordingStartHolds, AStartIsHeldUntilTheRecorderTakesARecordOfItsStep)
{
    RecordingStartHolds& starts = RecordingStartHolds::instance();
    const SampleRingHolds::Hold& hold = starts.hold();
    constexpr int kReach = RecordingStartHolds::kReach;
    starts.announce(5000);
    EXPECT_EQ(starts.pending(), 0u) << "no recorder";
    EXPECT_FALSE(hold.active());

    starts.addRecorder();
    starts.announce(1000);
    ASSERT_TRUE(hold.active());
    EXPECT_EQ(hold.position(), 21600 + 1000 - kReach);
    EXPECT_FALSE(SampleRingHolds::instance().hasRoom(1000 + 14400 - kReach, 90, 21600, 14400));
    starts.announce(2800);
    EXPECT_EQ(starts.pending(), 2u);
    starts.taken(900); // a record of an earlier step
    EXPECT_EQ(hold.position(), 21600 + 1000 - kReach);
    starts.taken(1000);
    EXPECT_EQ(starts.pending(), 1u);
    EXPECT_EQ(hold.position(), 21600 + 2800 - kReach);
    starts.taken(3000);
    EXPECT_EQ(starts.pending(), 0u);
    EXPECT_FALSE(hold.active());

    // Around the ring's end, and a start whose record never came.
    starts.announce(21000);
    EXPECT_EQ(hold.position(), 21000 - kReach);
    starts.announce((21000 + 2 * kReach + 100) % 21600);
    EXPECT_EQ(starts.pending(), 1u) << "the start far behind holds no more";
    starts.taken((21000 + 2 * kReach + 100) % 21600);
    EXPECT_FALSE(hold.active());

    // The reach: the sample pre-trigger, and what the RMS pre-trigger
    // leaves of the 150 half periods for the stream to get ahead (150
    // samples each at the least); never more than the acquisition's lag.
    EXPECT_EQ(RecordingStartHolds::reachOf(1800, 100), kReach);
    EXPECT_EQ(RecordingStartHolds::reachOf(9000, 10), 9000);
    EXPECT_EQ(RecordingStartHolds::reachOf(1800, 120), 14400 - 29 * 150);
    EXPECT_EQ(RecordingStartHolds::reachOf(1800, 149), 14400);
    EXPECT_EQ(RecordingStartHolds::reachOf(30000, 500), 14400);
    // A later start that reaches further back holds from there.
    starts.announce(1000);
    starts.announce(1200, 14400);
    EXPECT_EQ(hold.position(), 1200 - 14400 + 21600);
    starts.taken(1200);
    EXPECT_FALSE(hold.active());

    starts.announce(100);
    starts.removeRecorder();
    EXPECT_EQ(starts.pending(), 0u);
    EXPECT_FALSE(hold.active());
}

} // namespace
