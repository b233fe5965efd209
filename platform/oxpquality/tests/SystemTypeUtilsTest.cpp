#include "SystemTypeUtils.h"

#include "DataMeasType.h"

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

// Which numbered quantities each type has: the voltages by its validity
// bits, the neutral's quantities in every type with a neutral conductor,
// the currents by its phases, the phase powers where the phase voltage and
// current both exist. One row per type, columns in quantity order 1 to 20.
struct QuantityRow
{
    int type;
    const char* present; // 20 characters, '1' where the quantity exists
};

TEST(SystemTypeQuantities, ExistWhereTheirConductorsDo)
{
    //                                 U1N..U31 UNE I1..I3 IN P1-3 Q1-3 S1-3
    const QuantityRow rows[] = {
        {1, "100000" "1" "100" "1" "100" "100" "100"},
        {2, "110100" "1" "110" "1" "110" "110" "110"},
        {3, "000111" "0" "111" "0" "000" "000" "000"},
        {7, "000111" "0" "111" "0" "000" "000" "000"},
        {8, "000111" "0" "111" "0" "000" "000" "000"},
        {9, "111111" "1" "111" "1" "111" "111" "111"},
        {10, "111111" "1" "111" "1" "111" "111" "111"},
        {12, "111111" "1" "111" "1" "111" "111" "111"},
    };
    for (const QuantityRow& row : rows) {
        for (int id = 1; id <= 20; ++id) {
            EXPECT_EQ(isQuantityValid(row.type, id), row.present[id - 1] == '1') << "type " << row.type << " id " << id;
        }
        // Quantities of no single conductor exist in every known type.
        EXPECT_TRUE(isQuantityValid(row.type, QuantityNone));
        EXPECT_TRUE(isQuantityValid(row.type, 21));
        EXPECT_TRUE(isQuantityValid(row.type, -5));
    }
    for (int unknown : {0, 13, -1}) {
        for (int id : {0, 1, 8, 21}) {
            EXPECT_FALSE(isQuantityValid(unknown, id)) << unknown << " " << id;
        }
    }
}

TEST(SystemTypeQuantities, NamesAndIdsAgree)
{
    int count = 0;
    const QuantityInfo* q = quantities(&count);
    ASSERT_EQ(count, 20);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(q[i].id, i + 1);
        EXPECT_EQ(quantityId(q[i].name), q[i].id);
    }
    EXPECT_EQ(quantityId("u1n"), QuantityU1N);
    EXPECT_EQ(quantityId("In"), QuantityIN);
    EXPECT_EQ(quantityId("Frequency"), QuantityNone);
    EXPECT_EQ(quantityId("U1"), QuantityNone);
    EXPECT_EQ(quantityId(""), QuantityNone);
    EXPECT_EQ(quantityId(nullptr), QuantityNone);
}

TEST(SystemTypeQuantities, ADescriptionIsValidOnlyWhenItsQuantityExists)
{
    DataMeasType u1n;
    u1n.setName("rms.rms.u1n");
    u1n.setQuantity(QuantityU1N);
    u1n.setPosition(1);
    u1n.setValid(true);
    EXPECT_TRUE(isDataMeasTypeValid(10, u1n));
    EXPECT_TRUE(isDataMeasTypeValid(1, u1n));
    EXPECT_FALSE(isDataMeasTypeValid(7, u1n)); // a phase voltage in a three-wire system
    EXPECT_FALSE(isDataMeasTypeValid(0, u1n));

    DataMeasType total;
    total.setName("rms.rms.p");
    total.setValid(true);
    EXPECT_TRUE(isDataMeasTypeValid(7, total));
    EXPECT_FALSE(isDataMeasTypeValid(99, total));

    // Not described (the store's answer for an unknown item): never valid.
    DataMeasType unknown;
    unknown.setName("no.such.item");
    EXPECT_FALSE(isDataMeasTypeValid(10, unknown));
    unknown.setQuantity(QuantityU12);
    EXPECT_FALSE(isDataMeasTypeValid(7, unknown));
}

} // namespace
