#pragma once
// The record of one mains-signalling event, 48 bytes (logger type 3, data
// type 11): start (int32 seconds, int32 nanoseconds), duration (the same),
// trigger type (7), event source bit, report value 0 (10), reference
// voltage (float32), start and end of the recorded signal voltages.

#include <Time32.h>

#include <cstdint>
#include <type_traits>

struct DataSignalEvent
{
    Timespec32 start;            // 0
    Timespec32 duration;         // 8
    std::int32_t triggerType = 0; // 16
    std::int32_t source = 0;      // 20
    std::int32_t reportValue0 = 10; // 24
    float reference = 0.0f;       // 28
    Timespec32 recordedStart;     // 32
    Timespec32 recordedEnd;       // 40
};

static_assert(sizeof(DataSignalEvent) == 48, "DataSignalEvent layout");
static_assert(std::is_trivially_copyable<DataSignalEvent>::value, "copied as bytes");
