#pragma once
// A point in time as the records keep it inside fixed layouts: 32-bit seconds
// and 32-bit nanoseconds, 8 bytes, whatever the host's timespec is. It
// converts to and from timespec; seconds outside the 32-bit range wrap, as
// they do on the instrument's 32-bit clock.

#include <cstdint>
#include <ctime>

struct Timespec32
{
    std::int32_t tv_sec = 0;
    std::int32_t tv_nsec = 0;

    Timespec32() = default;
    constexpr Timespec32(std::int32_t seconds, std::int32_t nanoseconds) : tv_sec(seconds), tv_nsec(nanoseconds) {}
    Timespec32(const timespec& t)
        : tv_sec(static_cast<std::int32_t>(t.tv_sec)), tv_nsec(static_cast<std::int32_t>(t.tv_nsec))
    {
    }

    operator timespec() const
    {
        timespec t {};
        t.tv_sec = tv_sec;
        t.tv_nsec = tv_nsec;
        return t;
    }
};

static_assert(sizeof(Timespec32) == 8, "Timespec32 is two 32-bit words");
