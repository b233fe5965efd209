#pragma once
// Enumerations of configuration values used by the measurement engine.
// Values arrive from the configuration store as plain integers; every user
// checks the range itself.

#include <cstdint>

// Nominal system frequency (configuration key ".SystemFrequency").
enum EnumSysFreq : std::int32_t {
    SysFreq50Hz = 0,
    SysFreq60Hz = 1,
};
