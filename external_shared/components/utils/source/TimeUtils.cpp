/*
 * Reads the system clocks, sleeps, and rounds times to multiples of an interval. Interval converts
 * a timespec to nanoseconds, calculates in whole periods counted from zero and converts back. An
 * interval of zero or negative length cannot be divided by, so the two rounding methods then set
 * the time to zero.
 */
#include "TimeUtils.h"

#include <cerrno>

namespace {

constexpr std::int64_t kNsPerSecond = 1000000000LL;

timespec readClock(clockid_t clock)
{
    timespec t {};
    clock_gettime(clock, &t);
    return t;
}

std::int64_t toNs(const timespec& t)
{
    return static_cast<std::int64_t>(t.tv_sec) * kNsPerSecond + t.tv_nsec;
}

timespec fromNs(std::int64_t ns)
{
    std::int64_t s = ns / kNsPerSecond;
    std::int64_t rest = ns % kNsPerSecond;
    // Keeps tv_nsec within 0 to 999999999 for negative times: -1 ns becomes -1 s and 999999999 ns.
    if (rest < 0) {
        rest += kNsPerSecond;
        --s;
    }
    timespec t {};
    t.tv_sec = static_cast<time_t>(s);
    t.tv_nsec = static_cast<long>(rest);
    return t;
}

// Whole periods before t, floored (times before the epoch count backwards).
std::int64_t periodsBefore(std::int64_t t, std::int64_t length)
{
    std::int64_t n = t / length;
    // Division cuts towards zero, so a negative remainder needs one period less: -1 with length 10
    // gives -1, not 0.
    if (t % length < 0) {
        --n;
    }
    return n;
}

} // namespace

TimeUtils TimeUtils::mInstance;

TimeUtils::TimeUtils() : mStartTime(readClock(CLOCK_REALTIME)) {}

TimeUtils::~TimeUtils() = default;

timespec TimeUtils::getTime()
{
    return readClock(CLOCK_REALTIME);
}

timespec TimeUtils::getUptime()
{
    return readClock(CLOCK_MONOTONIC);
}

timespec TimeUtils::getStartTime()
{
    return mInstance.mStartTime;
}

bool TimeUtils::nsSleep(std::uint32_t ns)
{
    timespec request {};
    request.tv_sec = static_cast<time_t>(ns / 1000000000U);
    request.tv_nsec = static_cast<long>(ns % 1000000000U);
    timespec remaining {};
    // A signal ends nanosleep early; sleeping on with the remaining time keeps the total at least
    // as long as asked.
    while (nanosleep(&request, &remaining) != 0) {
        if (errno != EINTR) {
            return false;
        }
        request = remaining;
    }
    return true;
}

bool operator==(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::ostream& operator<<(std::ostream& os, const timespec& t)
{
    return os << static_cast<long long>(t.tv_sec) << "s, " << t.tv_nsec << "ns";
}

Interval::Interval() : mLength{0, 0} {}

Interval::Interval(const timespec& length) : mLength(length) {}

Interval::~Interval() = default;

void Interval::truncTime(timespec& time) const
{
    const std::int64_t length = toNs(mLength);
    if (length <= 0) {
        time = timespec{0, 0};
        return;
    }
    time = fromNs(periodsBefore(toNs(time), length) * length);
}

void Interval::calcNextTime(timespec& time) const
{
    const std::int64_t length = toNs(mLength);
    if (length <= 0) {
        time = timespec{0, 0};
        return;
    }
    // The result is later than the input even on a boundary: with 10 s, both 20 s and 23 s give 30
    // s.
    time = fromNs((periodsBefore(toNs(time), length) + 1) * length);
}

void Interval::calcNextTimeNoTrunc(timespec& time) const
{
    time = fromNs(toNs(time) + toNs(mLength));
}
