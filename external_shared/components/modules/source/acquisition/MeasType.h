#pragma once
// The mapping of the measured quantities onto sample channels, the time
// shifts that derive unmeasured phases from measured ones, and the table of
// which quantities each system type computes.

#include "AdcTypes.h"

#include <cstdint>

// Rotation sense of the phases: 1 is one sense, any other value the other.
enum EnumRotationDirection : int
{
    RotationDirection0 = 0,
    RotationDirection1 = 1,
    RotationDirection2 = 2,
};

class MeasType
{
public:
    // The measured quantities; 0 to 11 are the sample channels in the order
    // of the sample ring-buffer names.
    enum rmsEnum : int
    {
        RMS_U1N = 0,
        RMS_U2N = 1,
        RMS_U3N = 2,
        RMS_UN = 3,
        RMS_I1 = 4,
        RMS_I2 = 5,
        RMS_I3 = 6,
        RMS_IN = 7,
        RMS_IPE = 8,
        RMS_U12 = 9,
        RMS_U23 = 10,
        RMS_U31 = 11,
        RMS_NUM_QUANTITIES = 128,
    };
    static constexpr int NumMaskRows = 116;
    static constexpr int NumSystemTypes = 12;

    MeasType();
    virtual ~MeasType() = default;

    static rmsEnum getAdcChannel(rmsEnum quantity, EnumSystemType systemType);
    // Zero or negative: the shift in samples (multiples of step).
    static int getAliasShift(rmsEnum quantity, EnumSystemType systemType, EnumRotationDirection rotation, int step);

    // Fills the enable flags for a system type (1 to 12; any other type
    // enables nothing). Quantities without a table row stay disabled.
    void configMeasType(bool o1, bool o2, bool o3, bool o4, bool o5, EnumSystemType systemType);
    bool isEnabled(int quantity) const { return quantity >= 0 && quantity < RMS_NUM_QUANTITIES && mEnabled[quantity]; }

    // The enable byte of a quantity (0 to 115) and system type (1 to 12).
    static std::uint8_t maskByte(int quantity, int systemType);

private:
    bool mEnabled[RMS_NUM_QUANTITIES];
};
