#pragma once
// Keeps the acquisition from writing the sample rings a lap over samples
// that the event path has not yet come to. The trigger container reports
// the ring position of every half period it takes (its events' sample
// excerpts are read at those positions, by the quality-event recorder a
// little later); the acquisition, before it writes the next block, holds
// back while the container is more than half a ring behind. A ring holds
// 21,600 samples, 1.2 s at 50 Hz: a measuring thread that a loaded machine
// starves for longer would otherwise find the samples of its events
// overwritten by later ones. Held back, the acquisition leaves the samples
// in the sampling driver's buffer, which is large and reports an overflow.
//
// The lag is counted in ring positions, which is exact while it stays
// below a lap (holding back keeps it there) and needs no clock (sample
// times jump at clock changes). Before the container's first report, and
// once a hold-back has run out of time without the container moving on (a
// container that has stopped), nothing is held back until the container
// is within half a ring again, so that the acquisition never waits on a
// consumer that is gone.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

class SamplePace
{
public:
    static constexpr int RingSize = 21600;
    // Held back from this lag on, released again below the second.
    static constexpr int HoldBackLag = RingSize / 2;
    static constexpr int ReleaseLag = RingSize / 4;
    static constexpr int MaxHoldMs = 2000;

    static SamplePace& instance();

    // The container took the half period whose last sample lies at the
    // position.
    void taken(int lastSamplePosition);
    // Forgets the container's position (program start, acquisition reset).
    void reset();

    // The acquisition is about to write behind writePosition (the position
    // its next sample goes to): waits while the container is HoldBackLag or
    // more samples behind, until it is below ReleaseLag, stop() answers
    // true or MaxHoldMs have passed. Answers the milliseconds waited.
    int holdBack(int writePosition, const std::function<bool()>& stop);

    // Samples the container is behind writePosition; -1 before its first report.
    int lag(int writePosition) const;
    // Hold-backs that ran out of time (the container did not move on).
    int timeOuts() const { return mTimeOuts.load(); }
    // Hold-backs so far.
    int holds() const { return mHolds.load(); }

private:
    std::atomic<int> mTaken {-1};
    std::atomic<bool> mReleased {false};
    std::atomic<int> mTimeOuts {0};
    std::atomic<int> mHolds {0};
    std::mutex mMutex;
    std::condition_variable mMoved;
};
