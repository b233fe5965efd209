#pragma once
// The vocabulary of the power-quality triggers: what a trigger watches, on
// which sources an event happened, where a trigger or a recording stands,
// and in which order three phase times lie. The values travel inside the
// trigger output records and are written into the PQ event records, so they
// are a stored format: never renumber them.

#include <cstdint>

// Kind of event a trigger watches (32-bit signed).
typedef std::int32_t EnumTriggerType;

namespace TriggerType {
constexpr EnumTriggerType None = 0;
constexpr EnumTriggerType Swell = 1;
constexpr EnumTriggerType Dip = 2;
constexpr EnumTriggerType Interruption = 3;
constexpr EnumTriggerType RapidVoltageChange = 4;
constexpr EnumTriggerType CurrentSwell = 5;
constexpr EnumTriggerType SignalVoltage = 7;
constexpr EnumTriggerType CurrentPositiveChange = 8;
constexpr EnumTriggerType CurrentNegativeChange = 9;
constexpr EnumTriggerType SnapShot = 10;
constexpr EnumTriggerType TrueDip = 11;
constexpr EnumTriggerType FalseDip = 12;
constexpr EnumTriggerType UnknownDip = 13;
constexpr EnumTriggerType Transient = 14;
constexpr EnumTriggerType Frequency = 15;
constexpr EnumTriggerType DigitalOn = 16;
constexpr EnumTriggerType DigitalOff = 17;
constexpr EnumTriggerType Imbalance = 18;
constexpr EnumTriggerType ShortTermFlicker = 19;
constexpr EnumTriggerType LongTermFlicker = 20;
constexpr EnumTriggerType Thd = 21;
constexpr EnumTriggerType VoltageAnomaly = 22;
constexpr EnumTriggerType CurrentEvent = 23;

// Current swell and the two current changes: current reference, sources I1..I3.
inline bool isCurrentType(EnumTriggerType t) { return t == CurrentSwell || t == CurrentPositiveChange || t == CurrentNegativeChange; }
// The dip and its three classified forms.
inline bool isDipType(EnumTriggerType t) { return t == Dip || t == TrueDip || t == FalseDip || t == UnknownDip; }
} // namespace TriggerType

// Sources of an event (32-bit bit set, 0 = none).
typedef std::uint32_t EnumPqEventSource;

namespace PqEventSource {
constexpr EnumPqEventSource None = 0;
constexpr EnumPqEventSource U1 = 0x1;
constexpr EnumPqEventSource U2 = 0x2;
constexpr EnumPqEventSource U3 = 0x4;
constexpr EnumPqEventSource U4 = 0x8;
constexpr EnumPqEventSource U12 = 0x10;
constexpr EnumPqEventSource U23 = 0x20;
constexpr EnumPqEventSource U31 = 0x40;
constexpr EnumPqEventSource I1 = 0x80;
constexpr EnumPqEventSource I2 = 0x100;
constexpr EnumPqEventSource I3 = 0x200;
constexpr EnumPqEventSource I4 = 0x400;
constexpr EnumPqEventSource F = 0x800;
constexpr EnumPqEventSource DIN1 = 0x1000; // DIN2 .. DIN12 follow bit by bit
constexpr EnumPqEventSource DIN12 = 0x800000;
// The sources of each phase.
constexpr EnumPqEventSource Phase1 = U1 | U12 | I1;
constexpr EnumPqEventSource Phase2 = U2 | U23 | I2;
constexpr EnumPqEventSource Phase3 = U3 | U31 | I3;
} // namespace PqEventSource

// One-hot state in the low five bits, with an optional modifier bit 0x20.
typedef std::uint32_t TriggerState;

namespace TriggerStates {
constexpr TriggerState NoState = 0;
constexpr TriggerState Initial = 1;
constexpr TriggerState Armed = 2;
constexpr TriggerState Start = 4;
constexpr TriggerState Running = 8;
constexpr TriggerState End = 16;
constexpr TriggerState Modifier = 0x20;
constexpr TriggerState Mask = 0x1f;

inline TriggerState low(TriggerState s) { return s & Mask; }
// Start, running or end.
inline bool isActive(TriggerState s)
{
    const TriggerState l = s & Mask;
    return l == Start || l == Running || l == End;
}
} // namespace TriggerStates

// Order of three timestamps t1, t2, t3 (32-bit signed).
typedef std::int32_t RmsTimeOrder;

namespace RmsTimeOrders {
constexpr RmsTimeOrder T1T2T3 = 0;
constexpr RmsTimeOrder T1T3T2 = 1; // also: the two equal times are the earliest, and all equal
constexpr RmsTimeOrder T2T1T3 = 2;
constexpr RmsTimeOrder T2T3T1 = 3;
constexpr RmsTimeOrder T3T1T2 = 4;
constexpr RmsTimeOrder T3T2T1 = 5;
constexpr RmsTimeOrder T1First_T2EqT3 = 6;
constexpr RmsTimeOrder T2First_T1EqT3 = 7;
constexpr RmsTimeOrder T3First_T1EqT2 = 8;
} // namespace RmsTimeOrders

// System frequency: 0 = 50 Hz, 1 = 60 Hz.
typedef std::int32_t EnumSysFreq;

// Status word of the acquisition unit; the transient-detection bits.
typedef std::uint32_t EnumPruStatus;

namespace PruStatus {
constexpr EnumPruStatus TransientPhase1 = 0x400;
constexpr EnumPruStatus TransientPhase2 = 0x800;
constexpr EnumPruStatus TransientPhase3 = 0x1000;
} // namespace PruStatus

// The measuring circuit (the values of SystemTypeUtils).
typedef std::int32_t EnumSystemType;

namespace SystemTypes {
// The system type of a new trigger.
constexpr EnumSystemType Default = 10;
// Systems whose sources are the line voltages U12, U23, U31.
inline bool isPhaseToPhase(EnumSystemType s) { return s >= 3 && s <= 8; }
} // namespace SystemTypes
