#pragma once
// Access to the voltage samples of an external-sensor cycle record: each of
// the seven voltage channels carries one period at four sample rates.

#include "TrackObject.h"

#include <cstddef>
#include <cstdint>

// The cycle record as it travels between the external-sensor modules: a
// fixed byte layout (read with memcpy or through the float arrays below,
// which lie at 4-byte aligned offsets).
struct alignas(8) struct_xsn_samples
{
    static constexpr std::size_t kSize = 57288;
    static constexpr std::size_t kVoltageSamplesOffset = 72;
    static constexpr std::size_t kVoltageChannelBytes = 1200;
    static constexpr int kVoltageChannels = 7;
    static constexpr std::size_t kSysFreqOffset = 56876; // 0: 50 Hz, 1: 60 Hz

    unsigned char bytes[kSize];
};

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
