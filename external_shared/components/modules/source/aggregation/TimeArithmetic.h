#pragma once
// Small timespec helpers of the aggregation and tick classes. Times are
// compared as (seconds, nanoseconds) pairs, seconds first.

#include <cstdint>
#include <ctime>

namespace oxtime {

inline bool before(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

inline bool atOrAfter(const timespec& a, const timespec& b) { return !before(a, b); }

inline bool isZero(const timespec& t) { return t.tv_sec == 0 && t.tv_nsec == 0; }

inline std::int64_t toNs(const timespec& t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + static_cast<std::int64_t>(t.tv_nsec);
}

inline timespec fromNs(std::int64_t ns)
{
    std::int64_t s = ns / 1000000000LL;
    std::int64_t r = ns % 1000000000LL;
    if (r < 0) {
        r += 1000000000LL;
        --s;
    }
    timespec t {};
    t.tv_sec = static_cast<time_t>(s);
    t.tv_nsec = static_cast<long>(r);
    return t;
}

inline timespec add(const timespec& a, const timespec& b) { return fromNs(toNs(a) + toNs(b)); }
inline timespec subtract(const timespec& a, const timespec& b) { return fromNs(toNs(a) - toNs(b)); }

// a - b in seconds (seconds + nanoseconds * 1e-9 of the normalised difference).
inline double secondsBetween(const timespec& a, const timespec& b)
{
    const timespec d = subtract(a, b);
    return static_cast<double>(d.tv_sec) + static_cast<double>(d.tv_nsec) * 1e-9;
}

inline double toSeconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9; }

} // namespace oxtime
