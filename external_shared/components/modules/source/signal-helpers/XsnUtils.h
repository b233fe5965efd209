#pragma once
// Access to the voltage samples of an external-sensor cycle record: each of
// the seven voltage channels carries one period at four sample rates.

#include "TrackObject.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// The cycle record as it travels between the external-sensor modules: a
// fixed byte layout (read with memcpy or through the float arrays below,
// which lie at 4-byte aligned offsets). It travels as the value array of a
// float record of kValues values whose bytes are this layout, not numbers.
//
//   0      sync_time (s, ns)        time of the voltage sample before the sync position
//   8      period_end_time (s, ns)  time of the last voltage sample of the period
//   16     voltage_h1[7]            complex fundamental (re = sine, im = cosine part)
//   72     voltage_samples[7]       1,200 bytes each: 120, 90, 60, 30 floats
//   8,472  the hub's cycle message, byte for byte (kMessageSize bytes)
//
// The message: type byte (7), three spare bytes, 100 sensor blocks of 484
// bytes (120 float samples, flags, num_values, two spare bytes), sys_freq,
// three spare bytes, cycle_time (s, ns), 100 environment words (spare byte,
// unsigned value_b, signed 16-bit value_h in hundredths).
struct alignas(8) struct_xsn_samples
{
    static constexpr std::size_t kSize = 57288;
    static constexpr std::size_t kValues = kSize / 4; // 14,322
    static constexpr int kVoltageChannels = 7;
    static constexpr int kSensors = 100;
    static constexpr int kMaxSamples = 120;

    static constexpr std::size_t kSyncTimeOffset = 0;
    static constexpr std::size_t kPeriodEndTimeOffset = 8;
    static constexpr std::size_t kVoltageH1Offset = 16; // 7 x (re, im)
    static constexpr std::size_t kVoltageSamplesOffset = 72;
    static constexpr std::size_t kVoltageChannelBytes = 1200;
    static constexpr std::size_t kVoltage90Offset = 480; // within a channel
    static constexpr std::size_t kVoltage60Offset = 840;
    static constexpr std::size_t kVoltage30Offset = 1080;

    // The message part and the offsets within the message.
    static constexpr std::size_t kMessageOffset = 8472;
    static constexpr std::size_t kMessageSize = 48816;
    static constexpr unsigned char kMessageType = 7;
    static constexpr std::size_t kMsgSensorsOffset = 4;
    static constexpr std::size_t kSensorBlockBytes = 484;
    static constexpr std::size_t kSensorFlagsInBlock = 480;
    static constexpr std::size_t kSensorNumValuesInBlock = 481;
    static constexpr std::size_t kMsgSysFreqOffset = 48404;
    static constexpr std::size_t kMsgCycleTimeOffset = 48408;
    static constexpr std::size_t kMsgEnvironmentOffset = 48416;

    // Offsets within the whole record.
    static constexpr std::size_t kSensorsOffset = kMessageOffset + kMsgSensorsOffset;
    static constexpr std::size_t kSysFreqOffset = kMessageOffset + kMsgSysFreqOffset; // 0: 50 Hz, 1: 60 Hz
    static constexpr std::size_t kCycleTimeOffset = kMessageOffset + kMsgCycleTimeOffset;
    static constexpr std::size_t kEnvironmentOffset = kMessageOffset + kMsgEnvironmentOffset;

    // Sensor flags.
    static constexpr unsigned char kFlagFrame = 0x01;
    static constexpr unsigned char kFlagNewSamples = 0x02;
    static constexpr unsigned char kFlagNoNewSamples = 0x04;

    static constexpr std::size_t sensorOffset(int i) { return kSensorsOffset + kSensorBlockBytes * static_cast<std::size_t>(i); }
    static constexpr std::size_t flagsOffset(int i) { return sensorOffset(i) + kSensorFlagsInBlock; }
    static constexpr std::size_t numValuesOffset(int i) { return sensorOffset(i) + kSensorNumValuesInBlock; }
    static constexpr std::size_t environmentOffset(int i) { return kEnvironmentOffset + 4 * static_cast<std::size_t>(i); }
    static constexpr std::size_t voltageChannelOffset(int c)
    {
        return kVoltageSamplesOffset + kVoltageChannelBytes * static_cast<std::size_t>(c);
    }
    static constexpr std::size_t voltageH1Offset(int c) { return kVoltageH1Offset + 8 * static_cast<std::size_t>(c); }

    unsigned char bytes[kSize];
};

// The derived offsets the consumers (and the hub, which writes by them) rely on.
static_assert(struct_xsn_samples::kValues == 14322, "cycle record of 14,322 values");
static_assert(struct_xsn_samples::kMessageOffset + struct_xsn_samples::kMessageSize == struct_xsn_samples::kSize,
              "the message fills the record's end");
static_assert(struct_xsn_samples::voltageChannelOffset(7) == struct_xsn_samples::kMessageOffset,
              "seven voltage channels end where the message starts");
static_assert(struct_xsn_samples::voltageH1Offset(7) == struct_xsn_samples::kVoltageSamplesOffset, "seven fundamentals");
static_assert(struct_xsn_samples::kVoltage30Offset + 30 * 4 == struct_xsn_samples::kVoltageChannelBytes,
              "four arrays per voltage channel");
static_assert(struct_xsn_samples::sensorOffset(0) == 8476, "sensor block 0");
static_assert(struct_xsn_samples::flagsOffset(0) == 8956 && struct_xsn_samples::numValuesOffset(0) == 8957, "flags");
static_assert(struct_xsn_samples::sensorOffset(100) == struct_xsn_samples::kSysFreqOffset, "100 sensor blocks");
static_assert(struct_xsn_samples::kSysFreqOffset == 56876, "sys_freq");
static_assert(struct_xsn_samples::kCycleTimeOffset == 56880, "cycle_time");
static_assert(struct_xsn_samples::environmentOffset(0) == 56888, "environment word 0");
static_assert(struct_xsn_samples::environmentOffset(100) == struct_xsn_samples::kSize, "100 environment words");
static_assert(sizeof(struct_xsn_samples) == struct_xsn_samples::kSize, "no padding");

class XsnUtils
{
public:
    // The voltage-sample array of channel `entry` whose length is
    // numSamples at the record's frequency (120/90/60/30 at 50 Hz,
    // 100/75/50/25 at 60 Hz). Any other count is logged and counted, and
    // answered with the longest array. An entry outside 0..6 is logged and
    // counted too and answered with channel 0.
    static const float* getMatchungVoltageSamples(const struct_xsn_samples& message, int entry, int numSamples,
                                                  const log4cxx::LoggerPtr& logger);

    // Byte offset of the array within the record (the same rules).
    static std::size_t voltageSamplesOffset(bool is60Hz, int entry, int numSamples, bool* matched = nullptr);
};

// Typed access to the record's fields by memcpy (the bytes carry no alignment
// or type of their own).
namespace xsn {

struct Time
{
    std::int32_t sec = 0;
    std::int32_t nsec = 0;
};

inline Time readTime(const unsigned char* bytes, std::size_t offset)
{
    Time t;
    std::memcpy(&t.sec, bytes + offset, 4);
    std::memcpy(&t.nsec, bytes + offset + 4, 4);
    return t;
}

inline void writeTime(unsigned char* bytes, std::size_t offset, Time t)
{
    std::memcpy(bytes + offset, &t.sec, 4);
    std::memcpy(bytes + offset + 4, &t.nsec, 4);
}

inline float readFloat(const unsigned char* bytes, std::size_t offset)
{
    float v;
    std::memcpy(&v, bytes + offset, 4);
    return v;
}

inline void writeFloat(unsigned char* bytes, std::size_t offset, float v) { std::memcpy(bytes + offset, &v, 4); }

// The environment word of sensor i: value_b and value_h (hundredths).
inline std::uint8_t environmentB(const struct_xsn_samples& r, int i)
{
    return r.bytes[struct_xsn_samples::environmentOffset(i) + 1];
}

inline std::int16_t environmentH(const struct_xsn_samples& r, int i)
{
    std::int16_t v;
    std::memcpy(&v, r.bytes + struct_xsn_samples::environmentOffset(i) + 2, 2);
    return v;
}

} // namespace xsn
