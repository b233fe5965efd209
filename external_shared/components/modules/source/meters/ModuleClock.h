#pragma once
// The clocks the meter modules and the meter loggers read: the real-time
// clock (TimeUtils::getTime) and the monotonic clock in whole seconds. Tests
// replace both through one seam, so that the interval boundaries, the
// operation counter's ticks and the record times follow a clock the test
// sets.

#include <cstdint>
#include <ctime>

class ModuleClockSource
{
public:
    virtual ~ModuleClockSource() = default;
    virtual timespec realtime() = 0;
    virtual timespec monotonic() = 0;
};

class ModuleClock
{
public:
    // The real-time clock (CLOCK_REALTIME unless a test set a source).
    static timespec realtime();
    // The monotonic clock (CLOCK_MONOTONIC unless a test set a source).
    static timespec monotonic();
    // Tests: the clocks come from source from now on; null restores the
    // system clocks. The source must outlive its use.
    static void setSource(ModuleClockSource* source);
};

// A clock a test moves by hand.
class ManualModuleClock : public ModuleClockSource
{
public:
    timespec realtime() override { return mRealtime; }
    timespec monotonic() override { return mMonotonic; }
    void set(std::int64_t seconds, long nanoseconds = 0)
    {
        mRealtime.tv_sec = static_cast<time_t>(seconds);
        mRealtime.tv_nsec = nanoseconds;
    }
    void setMonotonic(std::int64_t seconds, long nanoseconds = 0)
    {
        mMonotonic.tv_sec = static_cast<time_t>(seconds);
        mMonotonic.tv_nsec = nanoseconds;
    }
    void advanceMonotonic(std::int64_t seconds) { mMonotonic.tv_sec += static_cast<time_t>(seconds); }

private:
    timespec mRealtime {};
    timespec mMonotonic {};
};
