#pragma once
// The driver configuration block (48 bytes, 12 words) as the sampling units
// read it, decoded into what the simulator needs.

#include <cstdint>
#include <string>

namespace oxsim {

struct SamplingConfig
{
    std::uint32_t words[12] = {};

    std::uint32_t counter = 0;
    std::uint32_t flags = 0;
    bool fixedRate = false;      // flag bit 0: sampling not synchronised to the signal
    unsigned int adcType = 0;    // flag bits 1-2
    bool frequencyFreeze = false; // flag bit 4
    unsigned int decimation = 1; // flag bits 6-9 (0 counts as 1)
    bool sixtyHzFlag = false;    // flag bit 10
    unsigned int samplesPerPeriod = 360; // word 3
    unsigned int oscillatorFactor = 1;   // from the phase step, word 4
    double nominalFrequency = 50.0;      // 1e8 / word 5
    double lowestFrequency = 42.0;       // 1e8 / word 6
    double highestFrequency = 58.0;      // 1e8 / word 7
    unsigned int oorLevel = 29800;       // word 10
    unsigned int frequencyFilter = 3;    // word 11

    // Samples per nominal period after oscillator factor and decimation.
    double effectiveSamplesPerPeriod() const
    {
        return static_cast<double>(samplesPerPeriod) * oscillatorFactor / decimation;
    }

    // The block the driver works with before any configuration arrives: the
    // preset of the scenario's frequency, ratio 1/1.
    static SamplingConfig preset(int systemFrequency);

    // Decodes and checks a block. A block the simulated sampling units cannot
    // run is refused with a message naming the word.
    static bool decode(const unsigned char* block, SamplingConfig& out, std::string& error);

    // One line for the log.
    std::string describe() const;
};

} // namespace oxsim
