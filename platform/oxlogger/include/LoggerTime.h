#pragma once
// A point in time inside the logger's fixed record layouts: 32-bit seconds
// then 32-bit nanoseconds, 8 bytes, whatever the host's timespec is.
// Seconds outside the 32-bit range wrap, as on the instrument's 32-bit clock.

#include <cstdint>
#include <ctime>

struct LoggerTimespec
{
    std::int32_t tv_sec = 0;
    std::int32_t tv_nsec = 0;

    LoggerTimespec() = default;
    constexpr LoggerTimespec(std::int32_t seconds, std::int32_t nanoseconds) : tv_sec(seconds), tv_nsec(nanoseconds) {}
    LoggerTimespec(const timespec& t)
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

static_assert(sizeof(LoggerTimespec) == 8, "LoggerTimespec is two 32-bit words");
