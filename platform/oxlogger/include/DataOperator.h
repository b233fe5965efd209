#pragma once
// One operator event: who did what to which part of the device, and when.
// 44 bytes, eleven 32-bit words, little-endian; the library stores the image
// byte for byte and decodes it into readable columns beside it.
//
//   word 0, 1   time        seconds, nanoseconds since the epoch (UTC)
//   word 2      userNumber  the caller's number of the change (0 for the device)
//   word 3..7   userName    20 bytes of UTF-8, zero-filled, not terminated
//                           when the name fills all 20 (setUser)
//   word 8      address     IPv4 address of the caller, 192.168.1.2 as
//                           0xC0A80102; 0 for the device itself and for
//                           addresses that are no IPv4 address (setIp)
//   word 9      action      what was done (the device action code)
//   word 10     object      what it was done to (the device object code)
//
// The callers fill the words by field or by index (word/setWord).

#include "LoggerTime.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct DataOperator
{
    static constexpr int WordCount = 11;
    static constexpr int UserNameSize = 20;

    LoggerTimespec time;
    std::int32_t userNumber = 0;
    char userName[UserNameSize] = {};
    std::uint32_t address = 0;
    std::int32_t action = 0;
    std::int32_t object = 0;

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
            std::fprintf(stderr, "DataOperator: Precondition `index < WordCount' failed (index %d).\n", index);
            std::fflush(stderr);
            std::abort();
        }
    }
};

static_assert(sizeof(DataOperator) == 44, "the operator event is eleven 32-bit words");
