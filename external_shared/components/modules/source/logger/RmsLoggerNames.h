#pragma once
// The names of the RMS channels: a channel's name is the name of its RMS
// ring buffer and the channel name of its RMS recorder module, so the
// writer of the buffers, the triggers, the readers and the event recorder
// all find the same buffers and recorders through it.
//
// Channels 0..6 are the voltages u1n, u2n, u3n, une, u12, u23, u31; then
// four currents (i1, i2, i3, in) per current-input module, at most ten
// modules: 47 channels.

#include <QString>

#include <vector>

class RmsLoggerNames
{
public:
    static constexpr unsigned NumVoltages = 7;
    static constexpr unsigned NumCurrents = 4;
    static constexpr unsigned MaxCurrentModules = 10;
    static constexpr unsigned MaxLoggers = NumVoltages + NumCurrents * MaxCurrentModules; // 47

    static const int cVoltagePhases[NumVoltages];
    static const int cCurrentPhases[NumCurrents];
    static const char* const cLoggerToken;

    RmsLoggerNames() = default;
    virtual ~RmsLoggerNames() = default;

    // Text of entry i of the voltage or current table ("unknwn" beyond it).
    static QString getVoltageString(unsigned i);
    static QString getCurrentString(unsigned i);
    static QString getVoltageLoggerName(unsigned i);
    static QString getCurrentLoggerName(unsigned i);
    // "m" + (module + 1) + "_" + current text + token.
    static QString getCurrentLoggerName(unsigned module, unsigned i);
    // 7 + 4 x modules; more than ten modules count as ten (reported).
    static unsigned getNumberOfLoggers(unsigned modules);
    static QString getRmsRingbufferName(unsigned channel, bool multiPQ);
    // The names of getNumberOfLoggers(modules) channels; the module prefix
    // unless there is exactly one module.
    static std::vector<QString> getLoggerNames(unsigned modules);

    // The modules bounded to MaxCurrentModules, reported once per call.
    static unsigned clampModules(unsigned modules);
};
