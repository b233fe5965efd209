/*
 * Turns the driver's configuration block of twelve 32-bit words into named settings and refuses a
 * block whose values fail a check. Decoding copies the words, unpacks the flag bits, then tests
 * the values in turn; the first failure sets the error text and ends the call. The presets are
 * packed into the same kind of block and sent through the same decoding, so built-in and received
 * configurations get their derived fields in one place.
 */
#include "SamplingConfig.h"

#include "AdcDeviceFormat.h"

#include <cmath>
#include <cstdio>

namespace oxsim {

namespace {

constexpr std::uint32_t kStep50 = 11930465; // 2^32 / 360
constexpr std::uint32_t kStep60 = 14316558; // 2^32 / 300

// Words 5 to 7 hold the nominal, longest and shortest period in units of 10 ns: 2000000 gives 1e8
// / 2000000 = 50 Hz, the next two about 42 and 58 Hz.
const std::uint32_t kPreset50[12] = {0, 0, 82, 360, kStep50, 2000000, 2380952, 1724138, 10000000, 1000000, 29800, 3};
const std::uint32_t kPreset60[12] = {0, 0x400, 82, 300, kStep60, 1666667, 1980198, 1438849, 10000000, 1000000, 29800, 3};

} // namespace

SamplingConfig SamplingConfig::preset(int systemFrequency)
{
    unsigned char block[48];
    // Every value other than 60 selects the 50 Hz table.
    const std::uint32_t* p = systemFrequency == 60 ? kPreset60 : kPreset50;
    for (int i = 0; i < 12; ++i) {
        oxadc::putWord(block, i, p[i]);
    }
    SamplingConfig c;
    std::string ignored;
    decode(block, c, ignored);
    return c;
}

bool SamplingConfig::decode(const unsigned char* block, SamplingConfig& out, std::string& error)
{
    SamplingConfig c;
    for (int i = 0; i < 12; ++i) {
        c.words[i] = oxadc::getWord(block, i);
    }
    c.counter = c.words[0];
    c.flags = c.words[1];
    c.fixedRate = (c.flags & 0x1) != 0;
    c.adcType = (c.flags >> 1) & 0x3;
    c.frequencyFreeze = (c.flags & 0x10) != 0;
    const unsigned int decimation = (c.flags >> 6) & 0xF;
    c.sixtyHzFlag = (c.flags & 0x400) != 0;
    c.samplesPerPeriod = c.words[3];
    c.oorLevel = c.words[10];
    c.frequencyFilter = c.words[11];

    if (decimation > 14) {
        error = "word 1: decimation rate 15 is outside 0 to 14";
        return false;
    }
    // A decimation field of 0 and one of 1 both mean 1.
    c.decimation = decimation == 0 ? 1 : decimation;
    if (c.adcType > 1) {
        error = "word 1: ADC type " + std::to_string(c.adcType) + " is unknown (bits 1-2 must be 00 or 01)";
        return false;
    }
    std::uint32_t step = 0;
    if (c.samplesPerPeriod == 360) {
        step = kStep50;
    } else if (c.samplesPerPeriod == 300) {
        step = kStep60;
    } else {
        error = "word 3: " + std::to_string(c.samplesPerPeriod) + " samples per period (the sampling units run 360 or 300)";
        return false;
    }
    // Zero has to be refused here, before the division below.
    if (c.words[4] == 0 || c.words[4] > step) {
        error = "word 4: phase step " + std::to_string(c.words[4]) + " gives no oscillator factor of " +
                std::to_string(step);
        return false;
    }
    // The word must equal the truncated quotient exactly. With 360 samples, 5965232 gives a factor
    // of 2.00000008, rounded to 2, and 11930465 / 2 = 5965232 matches; 5965233 also rounds to 2
    // but is refused.
    const double factor = static_cast<double>(step) / c.words[4];
    c.oscillatorFactor = static_cast<unsigned int>(std::lround(factor));
    if (c.oscillatorFactor < 1 || c.oscillatorFactor > 16 || step / c.oscillatorFactor != c.words[4]) {
        error = "word 4: phase step " + std::to_string(c.words[4]) + " is not the step of an oscillator factor 1 to 16";
        return false;
    }
    if (c.words[5] == 0 || c.words[6] == 0 || c.words[7] == 0) {
        error = "words 5-7: period counts must not be 0";
        return false;
    }
    c.nominalFrequency = 1e8 / c.words[5];
    c.lowestFrequency = 1e8 / c.words[6];
    c.highestFrequency = 1e8 / c.words[7];
    // The comparisons are strict, so two equal periods are refused as well.
    if (!(c.lowestFrequency < c.nominalFrequency && c.nominalFrequency < c.highestFrequency)) {
        error = "words 5-7: the nominal period must lie between the longest and the shortest";
        return false;
    }
    if (c.oorLevel == 0 || c.oorLevel > 32767) {
        error = "word 10: over-range level " + std::to_string(c.oorLevel) + " is outside 1 to 32767";
        return false;
    }
    // The caller's object is written only here, so a refused block leaves it as it was.
    out = c;
    return true;
}

std::string SamplingConfig::describe() const
{
    char line[400];
    std::snprintf(line, sizeof line,
                  "configuration %u: %u samples per period%s, oscillator factor %u, decimation %u, %.3f Hz nominal, "
                  "%s, freeze %s, ADC type %u, OOR level %u, frequency filter %u",
                  counter, samplesPerPeriod, sixtyHzFlag ? " (60 Hz flag)" : "", oscillatorFactor, decimation,
                  nominalFrequency, fixedRate ? "fixed rate" : "synchronised to the signal", frequencyFreeze ? "on" : "off",
                  adcType, oorLevel, frequencyFilter);
    return line;
}

} // namespace oxsim
