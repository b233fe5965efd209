#pragma once
// Time arithmetic of the event engine on timespec values: comparison by
// seconds, then nanoseconds; sums and differences normalised so that the
// nanoseconds stay within 0 .. 999 999 999. Seconds are kept in the 32-bit
// range of the records.

#include <cstdint>
#include <string>
#include <cstdio>
#include <ctime>

namespace logger {

inline timespec makeTime(std::int64_t seconds, std::int64_t nanoseconds)
{
    std::int64_t s = seconds + nanoseconds / 1000000000LL;
    std::int64_t ns = nanoseconds % 1000000000LL;
    if (ns < 0) {
        ns += 1000000000LL;
        --s;
    }
    timespec t {};
    t.tv_sec = static_cast<time_t>(static_cast<std::int32_t>(s));
    t.tv_nsec = static_cast<long>(ns);
    return t;
}

// "seconds.nanoseconds" with the nine digits of the fraction, as a log line
// gives a time that a reader can take as a decimal number.
inline std::string secondsText(const timespec& t)
{
    char text[40];
    std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(t.tv_sec), static_cast<long>(t.tv_nsec));
    return text;
}

inline timespec zeroTime() { return timespec {}; }

inline bool isZeroTime(const timespec& t) { return t.tv_sec == 0 && t.tv_nsec == 0; }

inline std::int64_t nanosecondsOf(const timespec& t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + static_cast<std::int64_t>(t.tv_nsec);
}

// -1, 0 or 1.
inline int compareTime(const timespec& a, const timespec& b)
{
    if (a.tv_sec != b.tv_sec) {
        return a.tv_sec < b.tv_sec ? -1 : 1;
    }
    if (a.tv_nsec != b.tv_nsec) {
        return a.tv_nsec < b.tv_nsec ? -1 : 1;
    }
    return 0;
}

inline bool isLater(const timespec& a, const timespec& b) { return compareTime(a, b) > 0; }
inline bool isEarlier(const timespec& a, const timespec& b) { return compareTime(a, b) < 0; }
inline bool isSameTime(const timespec& a, const timespec& b) { return compareTime(a, b) == 0; }

// No ring of the event recording holds a minute of values: a value that
// lies so much before the one it is compared with was stamped after the
// clock was set back, not read twice.
constexpr std::int64_t ClockSetBackNs = 60LL * 1000000000LL;
inline bool isAfterClockSetBack(const timespec& t, const timespec& reference)
{
    return nanosecondsOf(reference) - nanosecondsOf(t) > ClockSetBackNs;
}

inline timespec addTime(const timespec& a, const timespec& b)
{
    return makeTime(static_cast<std::int64_t>(a.tv_sec) + b.tv_sec, static_cast<std::int64_t>(a.tv_nsec) + b.tv_nsec);
}

inline timespec subtractTime(const timespec& a, const timespec& b)
{
    return makeTime(static_cast<std::int64_t>(a.tv_sec) - b.tv_sec, static_cast<std::int64_t>(a.tv_nsec) - b.tv_nsec);
}

// end - start as an event's duration: nanoseconds within 0 .. 999 999 999
// (also for an end before the start, which gives negative seconds).
inline timespec durationBetween(const timespec& start, const timespec& end)
{
    constexpr std::int64_t NsPerSecond = 1000000000;
    std::int64_t startSec = start.tv_sec;
    std::int64_t startNs = start.tv_nsec;
    const std::int64_t endNs = end.tv_nsec;
    if (endNs < startNs) {
        const std::int64_t k = (startNs - endNs) / NsPerSecond + 1;
        startNs -= k * NsPerSecond;
        startSec += k;
    }
    if (endNs - startNs >= NsPerSecond) {
        const std::int64_t k = (endNs - startNs) / NsPerSecond;
        startNs += k * NsPerSecond;
        startSec -= k;
    }
    timespec d {};
    d.tv_sec = static_cast<time_t>(static_cast<std::int64_t>(end.tv_sec) - startSec);
    d.tv_nsec = static_cast<long>(endNs - startNs);
    return d;
}

} // namespace logger
