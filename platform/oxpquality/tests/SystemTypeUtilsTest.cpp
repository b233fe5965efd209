#include "SystemTypeUtils.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace SystemTypeUtils;

struct TypeCase
{
    int type;
    int phases;
    bool phaseToPhase;
    bool full;
    bool balanced;
    int validity;
};

std::string nameOf(const TypeCase& c)
{
    return (c.type < 0 ? "TypeMinus" : "Type") + std::to_string(c.type < 0 ? -c.type : c.type);
}

void PrintTo(const TypeCase& c, std::ostream* os)
{
    *os << nameOf(c);
}

class SystemTypes : public ::testing::TestWithParam<TypeCase>
{
};

// What the callers rely on: 3 to 8 are the three-wire (line-voltage)
// systems, the balanced types are those whose phases are derived from one
// measured phase, one- and two-phase systems have that many phases, and
// every four-wire type reports four phases.
TEST_P(SystemTypes, AnswerFromTheOneTable)
{
    const TypeCase c = GetParam();
    EXPECT_EQ(getNumPhases(c.type), c.phases);
    EXPECT_EQ(isPhaseToPhaseSystem(c.type), c.phaseToPhase);
    EXPECT_EQ(isFullThreePhaseSystem(c.type), c.full);
    EXPECT_EQ(isBalanced(c.type), c.balanced);
    EXPECT_EQ(getValidity(c.type), c.validity);
    // A line voltage is a trigger source only in systems without phase voltages.
    const int v = getValidity(c.type);
    EXPECT_EQ((v & 0x09) == 0x08, c.phaseToPhase);
}

INSTANTIATE_TEST_SUITE_P(All, SystemTypes,
                         ::testing::Values(TypeCase{1, 1, false, false, false, 0x01},
                                           TypeCase{2, 2, false, false, false, 0x0B},
                                           TypeCase{3, 3, true, false, true, 0x38},
                                           TypeCase{4, 3, true, false, true, 0x38},
                                           TypeCase{5, 3, true, false, true, 0x38},
                                           TypeCase{6, 3, true, false, true, 0x38},
                                           TypeCase{7, 3, true, false, false, 0x38},
                                           TypeCase{8, 3, true, false, false, 0x38},
                                           TypeCase{9, 4, false, false, true, 0x3F},
                                           TypeCase{10, 4, false, true, false, 0x3F},
                                           TypeCase{11, 4, false, false, false, 0x3F},
                                           TypeCase{12, 4, false, true, false, 0x3F},
                                           TypeCase{0, 0, false, false, false, 0},
                                           TypeCase{13, 0, false, false, false, 0},
                                           TypeCase{-1, 0, false, false, false, 0}),
                         [](const auto& info) { return nameOf(info.param); });

TEST(SystemTypeTable, HasOneEntryPerTypeInOrder)
{
    int count = 0;
    const SystemTypeInfo* t = table(&count);
    ASSERT_EQ(count, 12);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(t[i].systemType, i + 1);
        EXPECT_EQ(info(i + 1), &t[i]);
        EXPECT_NE(t[i].name, nullptr);
    }
    EXPECT_EQ(info(13), nullptr);
}

struct NominalCase
{
    int type;
    float phaseToNeutralIn;
    float phaseToPhaseIn;
    float phaseToNeutral;
    float phaseToPhase;
};

std::string nameOf(const NominalCase& c)
{
    return "Type" + std::to_string(c.type);
}

void PrintTo(const NominalCase& c, std::ostream* os)
{
    *os << nameOf(c);
}

class Nominal : public ::testing::TestWithParam<NominalCase>
{
};

TEST_P(Nominal, TheDefiningVoltageIsKeptAndTheOtherDerived)
{
    const NominalCase c = GetParam();
    float ln = c.phaseToNeutralIn;
    float ll = c.phaseToPhaseIn;
    getNominalVoltages(c.type, ln, ll);
    EXPECT_NEAR(ln, c.phaseToNeutral, 0.01f);
    EXPECT_NEAR(ll, c.phaseToPhase, 0.01f);
}

INSTANTIATE_TEST_SUITE_P(Cases, Nominal,
                         ::testing::Values(NominalCase{10, 230.0f, 0.0f, 230.0f, 398.37f},
                                           NominalCase{4, 0.0f, 400.0f, 230.94f, 400.0f},
                                           NominalCase{1, 230.0f, 400.0f, 230.0f, 230.0f},
                                           NominalCase{2, 120.0f, 0.0f, 120.0f, 240.0f},
                                           NominalCase{99, 1.0f, 2.0f, 1.0f, 2.0f}),
                         [](const auto& info) { return nameOf(info.param); });

} // namespace
