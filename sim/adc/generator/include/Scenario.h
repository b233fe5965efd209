#pragma once
// A scenario of the sampling simulator: what the eight inputs carry and
// which faults the simulated driver shows, read from a JSON file whose
// format docs/sampling-simulator.md describes. Parsing checks every key,
// type and range; a scenario that fails any check is refused as a whole
// with one message naming the key, so nothing half-configured ever runs.

#include <cstdint>
#include <string>
#include <vector>

class QByteArray;

namespace oxsim {

// Channel indexes in record order.
enum Channel
{
    U1 = 0,
    U2,
    U3,
    UN,
    I1,
    I2,
    I3,
    IN,
    kChannelCount
};

using ChannelMask = std::uint8_t; // bit c selects channel c

struct ChannelSignal
{
    double rms = 0.0;     // fundamental RMS value (V or A)
    double angleDeg = 0.0;
    double dc = 0.0;
};

struct Component
{
    bool harmonic = true;  // harmonic (integer order) or interharmonic
    double order = 0.0;    // harmonic order, or interharmonic order (f / nominal f)
    double frequency = 0.0; // interharmonic given in Hz (0: by order)
    bool percent = true;   // amplitude in percent of the channel's fundamental
    double amplitude = 0.0; // percent, or RMS value
    double angleDeg = 0.0;
    ChannelMask channels = 0;
    // Interharmonics only: on from start for duration seconds (0: to the
    // end), every repeat seconds (0: once), count times (0: unlimited).
    double start = 0.0;
    double duration = 0.0;
    double repeat = 0.0;
    int count = 0;
};

struct Modulation
{
    bool rectangular = false;
    double frequency = 0.0; // Hz
    double depthPercent = 0.0; // relative change dU/U, peak to peak
    double start = 0.0;
    double duration = 0.0;     // 0: to the end
    ChannelMask channels = 0;
};

enum class EventKind
{
    Dip,
    Swell,
    Interruption,
    RapidChange,
};

struct LevelEvent
{
    EventKind kind = EventKind::Dip;
    double start = 0.0;    // seconds after the scenario start
    double duration = 0.0;
    double levelPercent = 0.0; // residual or new level in percent of the normal value
    double ramp = 0.0;     // rapid change: transition time
    double repeat = 0.0;   // period of repetition, 0: once
    int count = 0;         // repetitions, 0: unlimited
    ChannelMask channels = 0;
};

struct Transient
{
    double start = 0.0;
    double peak = 0.0;     // added value at the start (V or A)
    double decay = 0.0;    // time constant, s
    double frequency = 0.0; // ringing frequency, 0: unipolar
    double repeat = 0.0;
    int count = 0;
    ChannelMask channels = 0;
};

struct Noise
{
    double rms = 0.0;
    ChannelMask channels = 0;
};

enum class FaultKind
{
    ReadError, // the next reads fail (EIO)
    Overflow,  // the driver's ring buffer overflows (EFBIG until reset)
};

struct Fault
{
    FaultKind kind = FaultKind::ReadError;
    double at = 0.0;
    int count = 1;
};

// The driver marks `count` samples from `at` on with quality `flags` (an
// invalid-data half period, a PRU time-out): ORed into their quality word.
struct QualityMark
{
    double at = 0.0;
    unsigned int count = 1;
    std::uint32_t flags = 0;
};

// The real-time clock is set: from `at` on the sample times move by `step`
// seconds, and the first sample after it carries ClockChanged.
struct ClockStep
{
    double at = 0.0;
    double step = 0.0;
};

struct DigitalInputChange
{
    double at = 0.0;
    std::uint32_t value = 0;
};

// The external sensors' sync mark: from each multiple of `period` seconds of
// UTC on, samples carry event bit 1 until U1's fundamental reaches
// `endPhaseDeg`; the first unmarked sample carries `subPhase` (thirds of a
// sample, 0..2) in event bits 28 to 31.
struct XsnSync
{
    bool enabled = false;
    double period = 1.0;
    double endPhaseDeg = 0.0;
    int subPhase = 0;
};

struct Scenario
{
    std::string name;
    int systemFrequency = 50;       // nominal: 50 or 60 Hz
    double frequencyOffset = 0.0;   // Hz added to the nominal frequency
    double driftAmplitude = 0.0;    // Hz, sinusoidal wander of the frequency
    double driftPeriod = 0.0;       // s
    std::int64_t startNs = 0;       // UTC of the first sample, ns since the epoch
    bool fast = false;              // as fast as the reader takes them, else real time
    double speedLimit = 0.0;        // fast: at most this many seconds of signal a second (0: none)
    std::uint64_t seed = 1;
    ChannelSignal channels[kChannelCount];
    double adcFactors[kChannelCount] = {0.02365, 0.02365, 0.02365, 0.02365,
                                        0.0003637754, 0.0003637754, 0.0003637754, 0.0003637754};
    std::vector<Component> components;
    std::vector<Modulation> modulations;
    std::vector<LevelEvent> events;
    std::vector<Transient> transients;
    std::vector<Noise> noise;
    std::vector<Fault> faults;
    std::vector<DigitalInputChange> digitalInputs;
    std::vector<ClockStep> clockSteps;
    std::vector<QualityMark> qualityFlags;
    XsnSync xsnSync;
    unsigned int ringRecords = 18000;       // capacity of the driver's ring buffer
    unsigned int resetFlaggedSamples = 180; // records marked ModuleReset after a reset

    // Parses a scenario. nowNs is the clock for the relative start times.
    static bool parse(const QByteArray& json, std::int64_t nowNs, Scenario& out, std::string& error);
    static bool load(const std::string& path, std::int64_t nowNs, Scenario& out, std::string& error);
};

// Name of a channel in scenario files ("U1" ... "IN").
const char* channelName(int channel);

} // namespace oxsim
