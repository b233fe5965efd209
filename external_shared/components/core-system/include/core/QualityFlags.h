#pragma once
// The quality word of every value record: a 32-bit set of flags that says how
// far the values can be trusted and which events touched them. Words are
// combined with | (a result carries the flags of all its inputs) and tested
// with & against the single flags and the masks below. In every image and
// file the word takes 4 bytes, little-endian.

#include <QString>

#include <cstdint>

typedef std::uint32_t Quality;

// The larger status of the extended-quality kinds (VtqExt, Ctq). Only the
// flag word takes part in images and persistent records; the two extensions
// are kept for further quality information and are zeroed by clear().
struct ExtendedQuality
{
    Quality mFlags = 0;
    std::uint64_t mExtension1 = 0;
    std::uint64_t mExtension2 = 0;

    ExtendedQuality() = default;
    // Built from a flag word: the extensions start at 0.
    ExtendedQuality(Quality flags) : mFlags(flags) {}

    bool operator==(const ExtendedQuality& other) const
    {
        return mFlags == other.mFlags && mExtension1 == other.mExtension1 && mExtension2 == other.mExtension2;
    }
    bool operator!=(const ExtendedQuality& other) const { return !(*this == other); }
};

class QualityFlags
{
public:
    QualityFlags() = delete;

    static constexpr Quality Ok = 0x00000000u;
    static constexpr Quality ClockChanged = 0x00000008u;
    static constexpr Quality _10MinTick = 0x00000010u;
    static constexpr Quality PrusTimeout = 0x00000020u;
    static constexpr Quality AdcOor = 0x00000040u;
    static constexpr Quality AdcDevReadError = 0x00000080u;
    static constexpr Quality VoltageInterruptU1 = 0x00000100u;
    static constexpr Quality VoltageInterruptU2 = 0x00000200u;
    static constexpr Quality VoltageInterruptU3 = 0x00000400u;
    static constexpr Quality ShortCircuit = 0x00004000u;
    static constexpr Quality Breakage = 0x00008000u;
    static constexpr Quality ValueManipulated = 0x00010000u;
    static constexpr Quality ModuleInterval_Incomplete = 0x00020000u;
    static constexpr Quality ModuleConfigChanged = 0x00040000u;
    static constexpr Quality ModuleReset = 0x00080000u;
    static constexpr Quality Overrange = 0x00100000u;
    static constexpr Quality VoltageDip = 0x00200000u;
    static constexpr Quality VoltageSwell = 0x00400000u;
    static constexpr Quality VoltageInterrupt = 0x00800000u;
    static constexpr Quality VoltageChange = 0x01000000u;
    static constexpr Quality VoltageTransient = 0x02000000u;
    static constexpr Quality VoltageReserve = 0x04000000u;
    static constexpr Quality CurrentPositiveChange = 0x08000000u;
    static constexpr Quality CurrentNegativeChange = 0x10000000u;
    static constexpr Quality SnapShot = 0x20000000u;

    // Masks. Bits 0, 1 and 2 have no name of their own; the sampling driver
    // may set them and they count only through MeasurementError and
    // BadSampleQuality.
    static constexpr Quality VoltageEvent = VoltageDip | VoltageSwell | VoltageInterrupt;
    static constexpr Quality PowerQuality = VoltageEvent;
    static constexpr Quality MeasurementError = 0x00000065u;
    static constexpr Quality BadSampleQuality = 0x000000A3u;
    static constexpr Quality BadTimeStampQuality = 0x000000A8u;
    static constexpr Quality TriggerSource = 0xFFF00700u;

    // The event marks of a word for diagnostic output, in the order
    // S ~ < 0 > T R, right-justified to 7 characters with blanks.
    static QString toString(Quality quality);

    // The flag word of either status type, and replacing it (an extended
    // status keeps its extensions).
    static Quality flagWord(Quality status) { return status; }
    static Quality flagWord(const ExtendedQuality& status) { return status.mFlags; }
    static void setFlagWord(Quality& status, Quality flags) { status = flags; }
    static void setFlagWord(ExtendedQuality& status, Quality flags) { status.mFlags = flags; }
};
