#include "XsnUtils.h"

namespace {

// Offsets within one voltage channel and the sample counts at 50 and 60 Hz.
struct Column
{
    std::size_t offset;
    int at50;
    int at60;
};
constexpr Column kColumns[] = {
    {0, 120, 100},
    {480, 90, 75},
    {840, 60, 50},
    {1080, 30, 25},
};

} // namespace

std::size_t XsnUtils::voltageSamplesOffset(bool is60Hz, int entry, int numSamples, bool* matched)
{
    const int channel = entry >= 0 && entry < struct_xsn_samples::kVoltageChannels ? entry : 0;
    const std::size_t base =
        struct_xsn_samples::kVoltageSamplesOffset + struct_xsn_samples::kVoltageChannelBytes * static_cast<std::size_t>(channel);
    for (const Column& c : kColumns) {
        if ((is60Hz ? c.at60 : c.at50) == numSamples) {
            if (matched != nullptr) {
                *matched = true;
            }
            return base + c.offset;
        }
    }
    if (matched != nullptr) {
        *matched = false;
    }
    return base;
}

const float* XsnUtils::getMatchungVoltageSamples(const struct_xsn_samples& message, int entry, int numSamples,
                                                 const log4cxx::LoggerPtr& logger)
{
    // Only 0 is 50 Hz and only 1 is 60 Hz; any other value matches no count
    // (and is reported as 60 Hz, not read as 50 Hz).
    const std::uint8_t sysFreq = message.bytes[struct_xsn_samples::kSysFreqOffset];
    const bool is60Hz = sysFreq != 0;
    if (entry < 0 || entry >= struct_xsn_samples::kVoltageChannels) {
        TRACK_LOG_ERROR(logger, "Wrong voltage channel " << entry << " of an external-sensor record");
    }
    bool matched = false;
    std::size_t offset = voltageSamplesOffset(is60Hz, entry, numSamples, &matched);
    if (sysFreq > 1) {
        matched = false;
        offset = voltageSamplesOffset(false, entry, 120);
    }
    if (!matched) {
        TRACK_LOG_ERROR(logger, "Wrong nuber of Sampes freq=" << (is60Hz ? "60Hz" : "50Hz")
                                                              << " numSamples=" << numSamples);
    }
    // The record is 8-byte aligned and every array offset a multiple of 4.
    return reinterpret_cast<const float*>(message.bytes + offset);
}
