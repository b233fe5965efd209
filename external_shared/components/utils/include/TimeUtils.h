#pragma once
// Clocks and the few operations on timespec that the system shares.

#include <ctime>
#include <cstdint>
#include <ostream>

class TimeUtils
{
public:
    TimeUtils();
    virtual ~TimeUtils();

    // Real-time clock (CLOCK_REALTIME).
    static timespec getTime();
    // Monotonic clock (CLOCK_MONOTONIC).
    static timespec getUptime();
    // The real-time clock when the program started.
    static timespec getStartTime();
    // Sleeps ns nanoseconds, resuming after signals; false on any other failure.
    static bool nsSleep(std::uint32_t ns);

    static TimeUtils mInstance;

private:
    timespec mStartTime;
};

bool operator==(const timespec& a, const timespec& b);
inline bool operator!=(const timespec& a, const timespec& b) { return !(a == b); }
std::ostream& operator<<(std::ostream& os, const timespec& t);

// A period counted from the epoch (UTC). The boundaries are computed in exact
// 64-bit integer nanoseconds. A length of 0 is no period: truncTime and
// calcNextTime then give time 0.
class Interval
{
public:
    Interval();
    explicit Interval(const timespec& length);
    virtual ~Interval();

    const timespec& getLength() const { return mLength; }
    void setLength(const timespec& length) { mLength = length; }

    // Replaces the time by the start of the period that holds it.
    void truncTime(timespec& time) const;
    // Replaces the time by the end of its period (the next boundary); a time
    // on a boundary gives the boundary one period later.
    void calcNextTime(timespec& time) const;
    // Adds the length, carrying whole seconds out of the nanoseconds.
    void calcNextTimeNoTrunc(timespec& time) const;

private:
    timespec mLength;
};
