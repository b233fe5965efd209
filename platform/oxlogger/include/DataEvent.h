#pragma once
// One entry of the event, alarm, state or temperature logbooks, 24 bytes,
// six 32-bit words, little-endian:
//
//   0  seconds      entry time (signed 32-bit)
//   4  nanoseconds  entry time (signed 32-bit)
//   8  eventNumber  the number of the input that changed (1-based)
//  12  value        the input's boolean value as 0 or 1
//  16  reserved     0, or the quality ClockChanged (0x8) on the first entry
//                   of a new time order (the clock was set back)
//  20  textIndex    eventNumber - 1: index into the logbook's text list

#include "LoggerTime.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct DataEvent
{
    LoggerTimespec time;
    std::int32_t eventNumber = 0;
    std::int32_t value = 0;
    std::int32_t reserved = 0;
    std::int32_t textIndex = 0;
};

static_assert(sizeof(DataEvent) == 24, "DataEvent is six 32-bit words");
static_assert(offsetof(DataEvent, eventNumber) == 8, "DataEvent layout");
static_assert(offsetof(DataEvent, textIndex) == 20, "DataEvent layout");
static_assert(std::is_trivially_copyable<DataEvent>::value, "DataEvent is copied as bytes");
