// Quantity-to-channel mapping, alias shifts and the enable table.

#include "MeasType.h"

#include <gtest/gtest.h>

namespace {

// Checks the static lookups that give a quantity its ADC channel and its angle shift for a system
// type, and the mask table that decides whether a quantity is enabled. The tests are tables of
// plain numbers, cast to the enums on each call. Only the enable flags need an object, because
// configMeasType must store the options and the system type before isEnabled is asked.
EnumSystemType type(int t)
{
    return static_cast<EnumSystemType>(t);
}

TEST(MeasType, ChannelOfEveryQuantityBySystemType)
{
    // Several quantities can share a channel: with type 9, quantities 1 and 2 both read channel 0,
    // which is why they need the alias shifts tested below. With type 10 the quantities listed
    // keep their own number.
    const struct { int q; int t; int channel; } cases[] = {
        {1, 9, 0}, {2, 9, 0}, {9, 9, 9},   {0, 4, 9},  {2, 5, 10}, {11, 6, 11}, {9, 6, 11},
        {0, 3, 0}, {5, 3, 4}, {6, 6, 4},   {3, 4, 3},  {8, 9, 8},  {1, 10, 1},  {5, 10, 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MeasType::getAdcChannel(static_cast<MeasType::rmsEnum>(c.q), type(c.t)), c.channel)
            << "quantity " << c.q << " type " << c.t;
    }
    // The first phase current keeps its channel even in the types that redirect other quantities.
    for (int t : {3, 4, 5, 6, 9}) {
        EXPECT_EQ(MeasType::getAdcChannel(MeasType::RMS_I1, type(t)), MeasType::RMS_I1);
    }
    for (int t = 1; t <= 12; ++t) {
        EXPECT_EQ(MeasType::getAdcChannel(MeasType::RMS_IN, type(t)), MeasType::RMS_IN);
    }
}

TEST(MeasType, AliasShiftsInStepsOfThirtyDegrees)
{
    // Each shift is zero or a negative multiple of the 30 passed in: -330 is eleven steps.
    // Changing the rotation gives the rest of the full turn, as with quantity 0 in type 4, where
    // -30 and -330 add up to -360. A quantity that has its own channel gets 0.
    const struct { int q; int t; int rotation; int shift; } cases[] = {
        {1, 9, 1, -120}, {0, 4, 2, -330}, {0, 4, 1, -30},  {5, 3, 1, -120}, {5, 3, 0, -240},
        {10, 4, 1, -120}, {9, 6, 2, -240}, {2, 6, 1, -30}, {6, 9, 1, -240}, {0, 9, 1, 0},
        {5, 10, 1, 0},   {7, 4, 1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MeasType::getAliasShift(static_cast<MeasType::rmsEnum>(c.q), type(c.t),
                                          static_cast<EnumRotationDirection>(c.rotation), 30),
                  c.shift)
            << "quantity " << c.q << " type " << c.t << " rotation " << c.rotation;
    }
}

TEST(MeasType, EnableFlagsFollowTheMaskAndTheOptions)
{
    // Row 8 (pattern F): 0x0b for type 1 needs o1 and is vetoed by o3;
    // 0x20 for type 3 needs o5; 0x01 for type 10 is always on.
    EXPECT_EQ(MeasType::maskByte(8, 1), 0x0b);
    EXPECT_EQ(MeasType::maskByte(15, 2), 0x15); // pattern K
    EXPECT_EQ(MeasType::maskByte(115, 3), 0x01); // pattern E
    EXPECT_EQ(MeasType::maskByte(116, 3), 0x00);

    // The last two rows set o1, o2 and o5 and leave the vetoes o3 and o4 off, so the expected
    // false comes from quantity 120 and system type 0, not from a missing option.
    const struct { bool o1, o2, o3, o4, o5; int t; int q; bool enabled; } cases[] = {
        {true, false, false, false, false, 1, 8, true},
        {false, false, false, false, false, 1, 8, false},
        {true, false, true, false, false, 1, 8, false},
        {false, false, false, false, true, 3, 8, true},
        {false, false, false, false, false, 3, 8, false},
        {false, false, false, false, false, 10, 8, true},
        // 0x15: needs o2, vetoed by o4.
        {false, true, false, false, false, 2, 15, true},
        {false, false, false, false, false, 2, 15, false},
        {false, true, false, true, false, 2, 15, false},
        {false, false, false, false, false, 1, 0, true},
        {false, false, false, false, false, 3, 0, false},
        {true, true, false, false, true, 4, 120, false},
        {true, true, false, false, true, 0, 16, false},
    };
    for (const auto& c : cases) {
        // A new object for each row keeps options from one case out of the next.
        MeasType m;
        m.configMeasType(c.o1, c.o2, c.o3, c.o4, c.o5, type(c.t));
        EXPECT_EQ(m.isEnabled(c.q), c.enabled) << "quantity " << c.q << " type " << c.t;
    }
}

} // namespace
