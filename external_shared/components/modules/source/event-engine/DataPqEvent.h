#pragma once
// The record of one power-quality event as the logger stores it: 232 bytes,
// little-endian, 4-byte fields, no padding, no header. The layout is a
// stored format; it never changes. Every record is built by default
// construction, PqEventLoggerBase::clear, then its fields.

#include <Time32.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

struct DataPqEventTimeRange
{
    Timespec32 start;
    Timespec32 end;
};

struct DataPqEvent
{
    static constexpr std::size_t Size = 232;
    static constexpr int NumRmsTimeRanges = 7;
    static constexpr std::size_t ReservedSize = 48;

    // Bytes 40 .. 231 as described at the fields; bytes 0 .. 39 are left as
    // they are (clear sets them).
    DataPqEvent()
    {
        for (DataPqEventTimeRange& r : rmsTimeRanges) {
            r = DataPqEventTimeRange {};
        }
        setTextTag();
        fixedOne = 1;
        numCurrentModules = 0;
        currentModule = 0;
        std::memset(reservedZero, 0, sizeof reservedZero);
        sampleTimeRange = DataPqEventTimeRange {};
    }

    void setTextTag()
    {
        textTag[0] = 0x5A;
        textTag[1] = 0x5A;
        textTag[2] = 0x5A;
        textTag[3] = 0x00;
    }

    // The quality flags of the event's data (incomplete, cut by invalid data
    // or a reset), little-endian in the first four reserved bytes; 0 for an
    // event whose data were all good, as every record wrote before.
    void setQuality(std::uint32_t q) { std::memcpy(reservedZero, &q, sizeof q); }
    std::uint32_t getQuality() const
    {
        std::uint32_t q = 0;
        std::memcpy(&q, reservedZero, sizeof q);
        return q;
    }

    // The record's bytes as stored (the host is little-endian, see XtqBase.h).
    void toBytes(unsigned char* out) const { std::memcpy(out, this, Size); }
    void fromBytes(const unsigned char* in) { std::memcpy(this, in, Size); }

    Timespec32 utcStart;                                   // 0
    Timespec32 duration;                                   // 8
    std::int32_t triggerType;                              // 16
    std::uint32_t eventSource;                             // 20
    std::int32_t systemType;                               // 24
    float referenceValue;                                  // 28
    float value1;                                          // 32
    float value2;                                          // 36
    DataPqEventTimeRange rmsTimeRanges[NumRmsTimeRanges];  // 40
    std::uint8_t textTag[4];                               // 152
    std::int32_t fixedOne;                                 // 156
    std::uint32_t numCurrentModules;                       // 160
    std::uint32_t currentModule;                           // 164
    std::uint8_t reservedZero[ReservedSize];               // 168 (168..171: getQuality)
    DataPqEventTimeRange sampleTimeRange;                  // 216
};

static_assert(sizeof(DataPqEvent) == DataPqEvent::Size, "DataPqEvent is 232 bytes");
static_assert(std::is_trivially_copyable<DataPqEvent>::value, "DataPqEvent is copied as bytes");
static_assert(offsetof(DataPqEvent, duration) == 8, "layout");
static_assert(offsetof(DataPqEvent, triggerType) == 16, "layout");
static_assert(offsetof(DataPqEvent, eventSource) == 20, "layout");
static_assert(offsetof(DataPqEvent, systemType) == 24, "layout");
static_assert(offsetof(DataPqEvent, referenceValue) == 28, "layout");
static_assert(offsetof(DataPqEvent, value1) == 32, "layout");
static_assert(offsetof(DataPqEvent, value2) == 36, "layout");
static_assert(offsetof(DataPqEvent, rmsTimeRanges) == 40, "layout");
static_assert(offsetof(DataPqEvent, textTag) == 152, "layout");
static_assert(offsetof(DataPqEvent, fixedOne) == 156, "layout");
static_assert(offsetof(DataPqEvent, numCurrentModules) == 160, "layout");
static_assert(offsetof(DataPqEvent, currentModule) == 164, "layout");
static_assert(offsetof(DataPqEvent, reservedZero) == 168, "layout");
static_assert(offsetof(DataPqEvent, sampleTimeRange) == 216, "layout");
