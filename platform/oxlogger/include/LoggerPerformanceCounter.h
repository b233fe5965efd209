#pragma once
// Times one recurring operation: startTimer before it, stopTimer after it.
// Keeps the duration of the last measurement, the longest one and how many
// were taken. One user at a time starts and stops a counter (the caller
// serialises them); the figures may be read from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>

class LoggerPerformanceCounter
{
public:
    LoggerPerformanceCounter() = default;
    LoggerPerformanceCounter(const LoggerPerformanceCounter&) = delete;
    LoggerPerformanceCounter& operator=(const LoggerPerformanceCounter&) = delete;

    void startTimer();
    // Without a running measurement: nothing.
    void stopTimer();

    // Seconds of the last completed measurement (0 before the first).
    float getDuration() const { return mLastSeconds.load(std::memory_order_relaxed); }
    // Seconds of the longest completed measurement.
    float getMaxDuration() const { return mMaxSeconds.load(std::memory_order_relaxed); }
    // Completed measurements.
    std::uint64_t getCount() const { return mCount.load(std::memory_order_relaxed); }
    // Forgets the figures (a running measurement is dropped).
    void reset();

private:
    std::chrono::steady_clock::time_point mStart {};
    bool mRunning = false;
    std::atomic<float> mLastSeconds {0.0f};
    std::atomic<float> mMaxSeconds {0.0f};
    std::atomic<std::uint64_t> mCount {0};
};
