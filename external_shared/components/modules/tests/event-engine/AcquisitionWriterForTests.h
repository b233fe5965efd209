#pragma once
// The acquisition's sample-buffer writer behind a plain interface, for the
// tests of the readers: the writer's and the event engine's headers name
// the same enumerations differently and cannot meet in one source file.

#include <cstdint>
#include <ctime>
#include <memory>

namespace seamtest {

class AcquisitionWriter
{
public:
    // Joins the sample rings and "SampleQuality" as the acquisition does
    // (voltages and currents, a four-wire system).
    AcquisitionWriter();
    ~AcquisitionWriter();
    AcquisitionWriter(const AcquisitionWriter&) = delete;
    AcquisitionWriter& operator=(const AcquisitionWriter&) = delete;

    bool ready() const;
    // One block of count samples: their times and the eight raw values of
    // each (count × 8, sample by sample).
    void writeBlock(const timespec* times, const std::int32_t* raw, unsigned int count);
    // The ADC factors of the voltage and of the current channels.
    static float voltageFactor();
    static float currentFactor();

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

} // namespace seamtest
