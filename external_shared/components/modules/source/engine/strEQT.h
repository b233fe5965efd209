#pragma once
// One entry of the "SampleQuality" ring buffer: the event word, the quality
// word and the time of one sample, 16 bytes. Entry k belongs to the same
// sample as entry k of every sample ring buffer.

#include "QualityFlags.h"
#include "Time32.h"

#include <cstdint>
#include <type_traits>

struct strEQT
{
    std::uint32_t mEvent = 0;            // event flag word of the sample (bit 0: period mark)
    Quality mQuality = QualityFlags::Ok; // quality flag word
    Timespec32 mTime;                    // UTC time of the sample
};

static_assert(sizeof(strEQT) == 16, "strEQT layout");
static_assert(std::is_trivially_copyable<strEQT>::value, "copied as bytes");

// Event-word bit of the first sample of a signal period.
constexpr std::uint32_t kEventPeriodMark = 0x00000001u;
