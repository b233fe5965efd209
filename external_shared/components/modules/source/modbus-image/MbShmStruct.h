#pragma once
// The header of a free Modbus image: a POSIX shared-memory object named
// "FreeModbusImage_" + postfix that a Modbus server creates and the main
// program's writer fills. Shared by both sides; fields in this order, with
// this host's pthread sizes (on x86-64 glibc: mutex 0-39, condition 40-87,
// reserved 88-91, segment number 92-95, read-only flag 96, reserved 97-103,
// data from 104; on 32-bit ARM the data starts at 88).
//
// Creation (server): object of sizeof(MbShmStruct) + data length, mode 0666;
// mutex and condition initialised process-shared (the mutex robust, so that
// a holder that dies does not block the others); reserved 0, flag 0, then
// the segment number (1-based position of the postfix) written last: 0
// means the header is not ready.
//
// Every reader and writer of the data holds the mutex. The main program's
// writer sets the read-only flag to 1 on every write, after which the
// servers refuse writes of Modbus masters into the image.

#include <pthread.h>

#include <cstddef>
#include <cstdint>

struct MbShmStruct
{
    pthread_mutex_t mutex;
    pthread_cond_t condition;
    std::uint32_t reserved;
    std::uint32_t segmentNumber;
    std::uint8_t readOnly;
    std::uint8_t reserved2[7];
};

// The data area follows the header directly.
constexpr std::size_t MbShmHeaderSize = sizeof(MbShmStruct);
constexpr const char* FreeModbusImageNamePrefix = "FreeModbusImage_";

static_assert(offsetof(MbShmStruct, readOnly) == offsetof(MbShmStruct, segmentNumber) + 4,
              "the flag follows the segment number");
static_assert(sizeof(MbShmStruct) % 8 == 0, "the data area starts 8-byte aligned");
