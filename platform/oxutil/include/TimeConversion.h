#pragma once

#include <cstdint>
#include <ctime>

// A point in time as nanoseconds since 1970-01-01 UTC (negative times give 0).
inline std::uint64_t time_to_uint64(const timespec& t)
{
    if (t.tv_sec < 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(t.tv_nsec);
}
