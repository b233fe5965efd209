#pragma once
// The record of the statistic loggers: over one logging interval, how many
// values lay inside and outside the limits, how many were missing, and the
// combined quality. 32 bytes, eight 32-bit words, little-endian:
//
//   word 0, 1  timeLast   seconds, nanoseconds of the last value counted
//   word 2, 3  timeFirst  seconds, nanoseconds of the first value (0 when cleared)
//   word 4     qualityFlags  OR of the qualities of the counted values
//   word 5     countInside
//   word 6     countMissing
//   word 7     countOutside
//
// The template parameter names the counter type of the library's interface
// (long); the stored widths stay 32 bits whatever long is on the host.

#include "LoggerTime.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

template <typename CountType>
struct DataStatisticBase
{
    static constexpr int WordCount = 8;

    LoggerTimespec timeLast;
    LoggerTimespec timeFirst;
    std::uint32_t qualityFlags = 0;
    std::int32_t countInside = 0;
    std::int32_t countMissing = 0;
    std::int32_t countOutside = 0;

    // The record as its eight words, in the order above.
    std::uint32_t word(int index) const
    {
        checkIndex(index);
        std::uint32_t words[WordCount];
        std::memcpy(words, this, sizeof(words));
        return words[index];
    }

    void setWord(int index, std::uint32_t value)
    {
        checkIndex(index);
        std::uint32_t words[WordCount];
        std::memcpy(words, this, sizeof(words));
        words[index] = value;
        std::memcpy(static_cast<void*>(this), words, sizeof(words));
    }

private:
    static void checkIndex(int index)
    {
        if (index < 0 || index >= WordCount) {
            std::fprintf(stderr, "DataStatisticBase: Precondition `index < WordCount' failed (index %d).\n", index);
            std::fflush(stderr);
            std::abort();
        }
    }
};

static_assert(sizeof(DataStatisticBase<long>) == 32, "the statistic record is eight 32-bit words");
