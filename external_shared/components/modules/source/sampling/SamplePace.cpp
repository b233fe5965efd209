/*
 * Measures how far the container's last reported ring position trails the write position and
 * blocks the calling thread while that gap is too large. taken() and reset() change the shared
 * position under the mutex and wake the waiter, which then works out the lag anew. A hold that
 * times out sets mReleased, and later calls return at once until the lag is known and below
 * HoldBackLag again.
 */
#include "SamplePace.h"

#include <chrono>

SamplePace& SamplePace::instance()
{
    static SamplePace pace;
    return pace;
}

void SamplePace::taken(int lastSamplePosition)
{
    if (lastSamplePosition < 0 || lastSamplePosition >= RingSize) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mTaken.store(lastSamplePosition);
    }
    mMoved.notify_all();
}

void SamplePace::reset()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mTaken.store(-1);
        mReleased.store(false);
    }
    mMoved.notify_all();
}

// With 21590 taken and write position 10, (10 - 21590 - 1) % 21600 is -21581; adding the ring size
// gives 19 samples.
int SamplePace::lag(int writePosition) const
{
    const int taken = mTaken.load();
    if (taken < 0 || writePosition < 0) {
        return -1;
    }
    // The container's last sample lies one before the position behind it.
    return ((writePosition - taken - 1) % RingSize + RingSize) % RingSize;
}

int SamplePace::holdBack(int writePosition, const std::function<bool()>& stop)
{
    int behind = lag(writePosition);
    if (mReleased.load()) {
        if (behind < 0 || behind >= HoldBackLag) {
            return 0;
        }
        mReleased.store(false);
    }
    if (behind < HoldBackLag) {
        return 0;
    }
    ++mHolds;
    const auto begin = std::chrono::steady_clock::now();
    const auto deadline = begin + std::chrono::milliseconds(MaxHoldMs);
    std::unique_lock<std::mutex> lock(mMutex);
    while (behind >= ReleaseLag) {
        // stop() runs with mMutex held, so it must not call taken() or reset().
        if (stop && stop()) {
            break;
        }
        // A short wait: the stop request does not notify.
        if (std::chrono::steady_clock::now() >= deadline) {
            ++mTimeOuts;
            mReleased.store(true);
            break;
        }
        mMoved.wait_for(lock, std::chrono::milliseconds(20));
        behind = lag(writePosition);
        if (behind < 0) {
            break;
        }
    }
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count());
}
