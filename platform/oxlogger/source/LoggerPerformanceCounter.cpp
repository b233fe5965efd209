/*
 * Times one stretch of work at a time with the steady clock and keeps the last duration, the
 * longest one and the number of completed measurements.
 */
#include "LoggerPerformanceCounter.h"

void LoggerPerformanceCounter::startTimer()
{
    mStart = std::chrono::steady_clock::now();
    mRunning = true;
}

void LoggerPerformanceCounter::stopTimer()
{
    // A stop without a start is ignored, so it neither counts nor stores a time measured from an
    // old mStart.
    if (!mRunning) {
        return;
    }
    mRunning = false;
    const std::chrono::duration<float> elapsed = std::chrono::steady_clock::now() - mStart;
    const float seconds = elapsed.count();
    mLastSeconds.store(seconds, std::memory_order_relaxed);
    if (seconds > mMaxSeconds.load(std::memory_order_relaxed)) {
        mMaxSeconds.store(seconds, std::memory_order_relaxed);
    }
    mCount.fetch_add(1, std::memory_order_relaxed);
}

void LoggerPerformanceCounter::reset()
{
    mRunning = false;
    mLastSeconds.store(0.0f, std::memory_order_relaxed);
    mMaxSeconds.store(0.0f, std::memory_order_relaxed);
    mCount.store(0, std::memory_order_relaxed);
}
