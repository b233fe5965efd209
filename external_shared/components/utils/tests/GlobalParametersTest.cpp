/*
 * Checks a table that hands out pointers to integer and float slots by name. Registering and
 * updating both claim a slot for an unknown name, and a consumer then reads later updates straight
 * through the pointer it holds. The two sides have separate names, counts and limits. One test
 * walks through a sequence of steps that build on each other, the other fills both sides and
 * checks that a refusal leaves the stored values alone.
 */
#include "GlobalParameters.h"
#include "OxTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace {

// A table of its own for each test.
struct Table : GlobalParameters
{
};

} // namespace

TEST(GlobalParameters, SlotsByNameOnTwoSeparateSides)
{
    Table t;
    struct Step
    {
        const char* what;
        std::function<void()> action;
        // Totals in use after the step, not the number it adds. The steps share one table, so
        // their order matters: "both" raises 1 and 2 to 2 and 3.
        int ints;
        int floats;
    };
    float* volt = nullptr;
    float* volt2 = nullptr;
    float* early = nullptr;
    std::int32_t* type = nullptr;
    std::int32_t* sameNameInt = nullptr;
    float* sameNameFloat = nullptr;
    const Step steps[] = {
        {"two consumers register one name", [&] {
             volt = t.registerFloat("rms.nominal.volt");
             volt2 = t.registerFloat("rms.nominal.volt");
         }, 0, 1},
        {"the producer stores it", [&] { t.updateFloat("rms.nominal.volt", 230.0f); }, 0, 1},
        {"a value stored before anyone registered", [&] { t.updateFloat("rms.nominal.volt.factor", 1.5f); }, 0, 2},
        {"registered later", [&] { early = t.registerFloat("rms.nominal.volt.factor"); }, 0, 2},
        {"integer side", [&] {
             type = t.registerInteger("rms.SystemType");
             t.updateInteger("rms.SystemType", 4);
             t.updateInteger("rms.SystemType", 5);
         }, 1, 2},
        {"one name on both sides", [&] {
             sameNameInt = t.registerInteger("both");
             sameNameFloat = t.registerFloat("both");
             t.updateInteger("both", -7);
         }, 2, 3},
    };
    for (const auto& s : steps) {
        s.action();
        EXPECT_EQ(t.getIntArraySize(), s.ints) << s.what;
        EXPECT_EQ(t.getFloatArraySize(), s.floats) << s.what;
    }
    ASSERT_NE(volt, nullptr);
    EXPECT_EQ(volt, volt2);
    // The pointer was taken before the value was stored, so this shows that an update writes into
    // the slot already handed out.
    EXPECT_EQ(*volt, 230.0f);
    ASSERT_NE(early, nullptr);
    EXPECT_NE(early, volt);
    // Registering after the update finds the stored value and does not reset it.
    EXPECT_EQ(*early, 1.5f);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(*type, 5);
    ASSERT_NE(sameNameInt, nullptr);
    ASSERT_NE(sameNameFloat, nullptr);
    EXPECT_EQ(*sameNameInt, -7);
    // The float slot named "both" was never updated, so it still reads zero although the integer
    // of that name became -7.
    EXPECT_EQ(*sameNameFloat, 0.0f);
    // Registering a known name again returns the same address, even after other names were added.
    EXPECT_EQ(t.registerInteger("rms.SystemType"), type);
    EXPECT_EQ(GlobalParameters::getInstance(), GlobalParameters::getInstance());
}

TEST(GlobalParameters, FullTablesRefuseNewNamesAndKeepTheirSlots)
{
    oxtest::LogCapture capture;
    Table t;
    // A set drops duplicates, so 100 entries at the end prove that no two names share a slot.
    std::set<std::int32_t*> ints;
    for (int i = 0; i < GlobalParameters::kMaxIntegers; ++i) {
        std::int32_t* slot = t.registerInteger(QString("int%1").arg(i));
        ASSERT_NE(slot, nullptr) << i;
        *slot = i;
        ints.insert(slot);
    }
    EXPECT_EQ(ints.size(), 100u);
    std::set<float*> floats;
    for (int i = 0; i < GlobalParameters::kMaxFloats; ++i) {
        // The float side is filled by updates instead of registrations, so storing must claim
        // slots as well. The registration that follows only looks the slot up.
        t.updateFloat(QString("float%1").arg(i), 0.5f + static_cast<float>(i));
        floats.insert(t.registerFloat(QString("float%1").arg(i)));
    }
    EXPECT_EQ(floats.size(), 10u);
    // Null would count as an element, so a size of 10 alone could also mean nine slots and one
    // refusal.
    ASSERT_EQ(floats.count(nullptr), 0u);

    const int errors = TrackObject::sErrorCounter;
    EXPECT_EQ(t.registerInteger("one too many"), nullptr);
    t.updateInteger("one too many", 1234567);
    EXPECT_EQ(t.registerFloat("one too many"), nullptr);
    t.updateFloat("one too many", 99.0f);
    // Each of the four refused calls counts one error, and each message appears twice: once for
    // the registration and once for the update.
    EXPECT_EQ(TrackObject::sErrorCounter, errors + 4);
    EXPECT_EQ(capture.count("No free integer parameter slot for 'one too many'", log4cxx::Level::getError()), 2)
        << capture.dump();
    EXPECT_EQ(capture.count("No free float parameter slot for 'one too many'", log4cxx::Level::getError()), 2)
        << capture.dump();

    EXPECT_EQ(t.getIntArraySize(), 100);
    EXPECT_EQ(t.getFloatArraySize(), 10);
    // Nothing was written past either array: every slot keeps its value and
    // registered names still work.
    for (int i = 0; i < GlobalParameters::kMaxIntegers; ++i) {
        EXPECT_EQ(*t.registerInteger(QString("int%1").arg(i)), i);
    }
    for (int i = 0; i < GlobalParameters::kMaxFloats; ++i) {
        // Values from 0.5 to 9.5 are exact in binary, so comparing for equality is sound.
        EXPECT_EQ(*t.registerFloat(QString("float%1").arg(i)), 0.5f + static_cast<float>(i));
    }
    // The last integer slot can still be updated by name when the table is full.
    t.updateInteger("int99", -1);
    EXPECT_EQ(*t.registerInteger("int99"), -1);
}
