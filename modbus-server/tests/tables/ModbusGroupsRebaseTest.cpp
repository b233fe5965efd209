// Rebase and lookup over small hand-made tables: what a table library
// cannot show (a code outside the converter table, a failed image, image
// indexes of the records).
#include "ModbusGroups.h"
#include "TypeConverter.h"

#include <TrackObject.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

// Supplies each test with fresh tables, because rebase writes addresses and converters into the
// entries in place. A group record gives first address, entry count, image index and entries, and
// a record with count 0 ends each list. Entries start as byte offsets into their image and become
// pointers once a ModbusGroups built on sym is rebased. The symbols point into the same object, so
// a copy would still refer to the original's tables.
struct Tables
{
    MbReadEntry plain[2] = {{4, nullptr}, {6, nullptr}};
    MbVariantReadEntry variant[3] = {{8, nullptr, {10}, 0}, {8, nullptr, {10}, 1}, {0, nullptr, {99}, 0}};
    MbVariantReadEntry freeVariant[2] = {{0, nullptr, {7}, 0}, {2, nullptr, {7}, 0}};
    MbReadEntry freePlain[1] = {{2, nullptr}};
    std::vector<MbReadGroupInfo> regR{{10, 2, 5, plain}, {12, 0, 0, nullptr}};
    std::vector<MbVariantReadGroupInfo> varR{{20, 3, 0, variant}, {23, 0, 0, nullptr}};
    std::vector<MbWriteGroupInfo> regW{{0, 0, 0, nullptr}};
    std::vector<MbReadGroupInfo> coilR{{0, 0, 0, nullptr}};
    std::vector<MbWriteGroupInfo> coilW{{0, 0, 0, nullptr}};
    std::vector<std::vector<MbReadGroupInfo>> freeR{{{30, 1, 1, freePlain}, {31, 0, 1, nullptr}}};
    std::vector<std::vector<MbVariantReadGroupInfo>> freeVarR{{{40, 2, 2, freeVariant}, {42, 0, 2, nullptr}}};
    std::vector<std::vector<MbReadGroupInfo>> freeCoilR{{{0, 0, 1, nullptr}}};
    CharacteristicsSymbols sym;

    Tables()
    {
        sym.gMbRegGroupsR = &regR;
        sym.gMbVariantRegGroupsR = &varR;
        sym.gMbRegGroupsW = &regW;
        sym.gMbCoilGroupsR = &coilR;
        sym.gMbCoilGroupsW = &coilW;
        sym.gMbFreeRegGroupsRW = &freeR;
        sym.gMbFreeVariantRegGroupsRW = &freeVarR;
        sym.gMbFreeCoilGroupsRW = &freeCoilR;
    }
};

TEST(ModbusGroupsRebaseTest, ACodeOutsideTheTableReadsAsAFillerAndIsReported)
{
    Tables t;
    unsigned char image[16] = {};
    unsigned char one[4] = {}, two[4] = {};
    ModbusGroups groups(&t.sym);
    // The counter is shared by the whole test program, so only its increase is compared.
    const int errors = TrackObject::sErrorCounter;
    groups.rebase({image, one, two});
    EXPECT_EQ(TrackObject::sErrorCounter, errors + 1);
    EXPECT_EQ(t.variant[0].converter.function, TypeConverter::byCode(10));
    // Code 99 is replaced by the converter of code 8. The entry still gets its address, offset 0
    // of the process image, so a read across it has something to point at.
    EXPECT_EQ(t.variant[2].converter.function, TypeConverter::byCode(8));
    EXPECT_EQ(t.variant[2].address, image);
    EXPECT_EQ(t.plain[1].address, image + 6);
    EXPECT_EQ(t.freePlain[0].address, one + 2);
    // The group's image index 2 picks the third base, and the entry's offset 2 is added to it.
    EXPECT_EQ(t.freeVariant[1].address, two + 2);
}

TEST(ModbusGroupsRebaseTest, ImageIndexesOfTheHits)
{
    Tables t;
    unsigned char image[16] = {}, one[4] = {}, two[4] = {};
    ModbusGroups groups(&t.sym);
    groups.rebase({image, one, two});
    MbReadEntry* e = nullptr;
    MbVariantReadEntry* v = nullptr;
    // A value no image has, so the first lookup must really store the index.
    std::uint8_t index = 99;
    // The process-image table reports 0 whatever its record says.
    ASSERT_EQ(groups.findReadGroup(10, 2, e, index), 0);
    // The record in regR says 5.
    EXPECT_EQ(index, 0);
    ASSERT_EQ(groups.findReadGroup(30, 1, e, index), 0);
    EXPECT_EQ(index, 1);
    ASSERT_EQ(groups.findVariantReadGroup(41, 1, v, index), 0);
    EXPECT_EQ(index, 2);
    // Address 41 is one past the group's start at 40, hence the second entry.
    EXPECT_EQ(v, t.freeVariant + 1);
    // Three misses: 42 is only the end record's address, 19 lies just before the first group, and
    // 21 to 23 runs one past a group that covers 20 to 22. A partly covered range is no hit.
    EXPECT_EQ(groups.findVariantReadGroup(42, 1, v, index), 1);
    EXPECT_EQ(groups.findVariantReadGroup(19, 1, v, index), 1);
    EXPECT_EQ(groups.findVariantReadGroup(21, 3, v, index), 1);
}

TEST(ModbusGroupsRebaseTest, AFailedImageIsSkipped)
{
    Tables t;
    unsigned char image[16] = {};
    ModbusGroups groups(&t.sym);
    // A null base keeps its place in the list, so the indexes still exist and nothing is thrown.
    groups.rebase({image, nullptr, nullptr});
    EXPECT_EQ(t.plain[0].address, image + 4);
    // Still null, not the offset 2 added to a null base.
    EXPECT_EQ(t.freePlain[0].address, nullptr);
    EXPECT_EQ(t.freeVariant[0].address, nullptr);
    // Its codes stay codes: the table is left as it was.
    EXPECT_EQ(t.freeVariant[0].converter.code, 7u);
}

TEST(ModbusGroupsRebaseTest, ImagesTheTablesNeedMustExist)
{
    {
        Tables t;
        ModbusGroups groups(&t.sym);
        // Even the process image has no base here.
        EXPECT_THROW(groups.rebase({}), std::out_of_range);
    }
    {
        Tables t;
        // Two bases cover only the indexes 0 and 1.
        unsigned char image[16] = {}, one[4] = {};
        ModbusGroups groups(&t.sym);
        // The free variant table serves image 2.
        EXPECT_THROW(groups.rebase({image, one}), std::out_of_range);
    }
    {
        Tables t;
        // A server whose library has the free images switched off passes just this one base, so it
        // must not throw as two bases do above.
        unsigned char image[16] = {};
        ModbusGroups groups(&t.sym);
        groups.rebase({image});  // one base: the free tables are not touched
        EXPECT_EQ(t.freePlain[0].address, nullptr);
    }
}

}  // namespace
