// The sibling device's table library against its register map, entry by
// entry: group starts and counts, each register's converter and its word
// index inside the converted value. The map is written out here on its own,
// from the device's register list, not from the generator's model.
#include "CharacteristicsLibrary.h"
#include "ModbusGroups.h"
#include "TypeConverter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Converter codes.
enum : unsigned {
    // The numbers are the codes that TypeConverter::byCode() takes. Their order matters too, since
    // registersOf() and the range check in EntryByEntry compare them by size. Code 4 has no name
    // here because the map below does not use it.
    I16x1000 = 0, I16x10 = 1, U16x100 = 2, U16x10 = 3, U32U16 = 5, BOOL = 6, RAW = 7, FILL = 8,
    I32x100 = 9, I32 = 10, U32x1000 = 11, U32x100 = 12, U32x10 = 13, U32U32 = 14, T2000 = 15,
    I64 = 16, U64 = 17,
};

// Register width by code range: 0 to 8 give one register, 9 to 15 two, 16 and above four. A new
// code placed out of this order would get the wrong width.
unsigned registersOf(unsigned code)
{
    if (code <= FILL)
        return 1;
    if (code >= I64)
        return 4;
    return 2;
}

// A run counts converted values, not registers: {2, U64} stands for two values and covers eight
// registers.
struct ValueRun
{
    unsigned values;
    unsigned code;
};

// Several first registers mean several groups of the same layout. The count is stated apart from
// the runs so that the two can be checked against each other: for 20481 the runs give 8 + 4 + 8 +
// 4 + 32 = 56.
struct Group
{
    std::vector<unsigned> firsts;
    unsigned count;
    std::vector<ValueRun> runs;
};

// The order has to be that of the library's table, because EntryByEntry walks both in step. Groups
// that share a line must also follow each other directly there.
const std::vector<Group> kMap = {
    {{20481}, 56, {{2, U64}, {1, I64}, {2, U64}, {1, I64}, {32, FILL}}},
    {{20849}, 120, {{2, U64}, {24, FILL}, {2, U64}, {24, FILL}, {2, U64}, {24, FILL}, {2, U64}, {16, FILL}}},
    {{21601}, 108, {{6, U64}, {12, FILL}, {6, U64}, {48, FILL}}},
    {{23297}, 76, {{7, U32x10}, {5, U32x100}, {2, FILL}, {12, I32x100}, {1, U16x100}, {1, FILL}, {6, I16x10},
                   {3, FILL}, {3, I16x10}, {4, I16x1000}, {4, U32U16}, {4, I16x1000}}},
    {{23509}, 284, {{18, U32x10}, {12, U32x100}, {9, I32x100}, {26, T2000}, {154, FILL}}},
    {{23809, 23937, 24065, 24193, 24321, 24449, 24577, 24705, 24833}, 89, {{89, U16x10}}},
    {{25089}, 32, {{3, U32x10}, {13, U32x1000}}},
    {{25345}, 48, {{2, BOOL}, {6, FILL}, {1, BOOL}, {39, FILL}}},
    {{35329}, 3, {{3, RAW}}},
    {{35336}, 1, {{1, BOOL}}},
    {{36088}, 2, {{1, U32U32}}},
    {{51995}, 24, {{12, I32}}},
    {{52201, 52261, 52381}, 24, {{1, I32}, {6, FILL}, {1, I32}, {6, FILL}, {1, I32}, {6, FILL}}},
    {{52481, 52609, 52737, 52865, 52993, 53121, 53249, 53377, 53505}, 89, {{89, U16x10}}},
    {{53633}, 18, {{9, T2000}}},
    {{53665}, 112, {{20, U32x10}, {10, U32x100}, {17, I32x100}, {8, I16x1000}, {7, I16x10}, {3, U16x10}}},
    {{53793}, 306, {{19, U32x10}, {12, U32x100}, {38, I32x100}, {2, U16x100}, {8, I16x1000}, {79, T2000}}},
    {{54113}, 60, {{30, I32x100}}},
    {{54177}, 168, {{4, U32x100}, {6, U32x10}, {2, I32x100}, {4, U32x100}, {6, U32x10}, {2, I32x100}, {12, T2000},
                    {4, U32x100}, {6, U32x10}, {2, I32x100}, {12, T2000}, {12, U64}}},
    {{54353}, 20, {{20, BOOL}}},
    {{54385}, 11, {{3, U32U32}, {1, BOOL}, {2, U32U16}, {1, T2000}}},
    {{54401}, 108, {{4, BOOL}, {8, FILL}, {8, U64}, {64, FILL}}},
    {{54513}, 36, {{2, I16x10}, {4, FILL}, {10, BOOL}, {20, FILL}}},
    {{54561}, 30, {{2, U32x100}, {8, FILL}, {6, BOOL}, {12, FILL}}},
};

// This device's reserve items, at which the sibling's sources point.
constexpr unsigned kZeroVtq = 504736 + 12, kZeroDtq = 504752 + 12;
// The buffer must reach past the reserve items: the zero double begins at 504764 and takes 8
// bytes, ending at 504772.
constexpr std::size_t kImageSize = 504844;

class SiblingTableTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        sLib = new CharacteristicsLibrary;
        const QString dir = QString::fromLocal8Bit(std::getenv("OX_MB_LIB_DIR"));
        ASSERT_TRUE(sLib->load(dir + "/libox-mb-characteristics-tkv2600.so", QStringLiteral("4")))
            << sLib->errorString().toStdString();
        sImage = new std::vector<unsigned char>(kImageSize);
        // 220 bytes are the size the library states for its free image, enough for 110 registers
        // of two bytes.
        sStrings = new std::vector<unsigned char>(220);
        sGroups = new ModbusGroups(&sLib->symbols());
        // The position in this list is the imageIndex of the groups: 0 is the process image, 1 the
        // strings image. Swapping the two would send each table into the wrong buffer.
        sGroups->rebase({sImage->data(), sStrings->data()});
    }
    static void TearDownTestSuite()
    {
        delete sGroups;
        delete sStrings;
        delete sImage;
        delete sLib;
    }
    // Reads count registers the way the read callback walks a variant group.
    std::vector<std::uint16_t> read(std::uint16_t address, std::uint16_t count, int* result, std::uint8_t* image)
    {
        MbVariantReadEntry* e = nullptr;
        *result = sGroups->findVariantReadGroup(address, count, e, *image);
        // Two bytes per register, plus two more that must still hold 0xA5 at the end and so reveal
        // a converter that writes past the request.
        std::vector<unsigned char> buf(2 * count + 2, 0xA5);
        if (*result != 0)
            return {};
        unsigned char* dst = buf.data();
        std::uint16_t left = count;
        while (left > 0) {
            // The converter takes dst and left by reference, moving the one on and lowering the
            // other, and returns the number of registers written. Stepping e by that number lands
            // on the next value. Four registers from 20483 start at word 2 and yield two, then e
            // stands at word 0 of the next value for the other two.
            const int m = e->converter.function(dst, left, e->address, e->wordIndex);
            EXPECT_GT(m, 0);
            e += m;
        }
        std::vector<std::uint16_t> out;
        // Registers leave in Modbus order, high byte first.
        for (unsigned i = 0; i < count; ++i)
            out.push_back(static_cast<std::uint16_t>(buf[2 * i] << 8 | buf[2 * i + 1]));
        EXPECT_EQ(buf[2 * count], 0xA5);
        return out;
    }

    static CharacteristicsLibrary* sLib;
    static std::vector<unsigned char>* sImage;
    static std::vector<unsigned char>* sStrings;
    static ModbusGroups* sGroups;
};
CharacteristicsLibrary* SiblingTableTest::sLib = nullptr;
std::vector<unsigned char>* SiblingTableTest::sImage = nullptr;
std::vector<unsigned char>* SiblingTableTest::sStrings = nullptr;
ModbusGroups* SiblingTableTest::sGroups = nullptr;

TEST_F(SiblingTableTest, Settings)
{
    const CharacteristicsSymbols& s = sLib->symbols();
    EXPECT_EQ(*s.gMbSlaveId, 52);
    EXPECT_TRUE(*s.gUseVariantTypeReadRegisterGroups);
    EXPECT_TRUE(*s.gFreeModbusImageEnable);
    EXPECT_TRUE(*s.gDisableAllCoilFuncs);
    EXPECT_TRUE(*s.gDisableReadWriteMultipleRegsFunc);
    ASSERT_EQ(s.gFreeModbusImageSize->size(), 1u);
    EXPECT_EQ(s.gFreeModbusImageSize->at(0), 220u);
    ASSERT_EQ(s.gFreeModbusImageNamePostfix->size(), 1u);
    EXPECT_STREQ(s.gFreeModbusImageNamePostfix->at(0), "R2V_Strings");
    // This device serves its reads from the variant table, so the plain read tables consist of a
    // closing record alone.
    for (auto* t : {s.gMbRegGroupsR, s.gMbCoilGroupsR}) {
        ASSERT_EQ(t->size(), 1u);
        EXPECT_EQ(t->at(0).registerCount, 0u);
    }
    for (auto* t : {s.gMbRegGroupsW, s.gMbCoilGroupsW}) {
        ASSERT_EQ(t->size(), 1u);
        EXPECT_EQ(t->at(0).registerCount, 0u);
    }
}

TEST_F(SiblingTableTest, EntryByEntry)
{
    const auto& table = *sLib->symbols().gMbVariantRegGroupsR;
    std::size_t gi = 0, registers = 0;
    for (const Group& g : kMap) {
        for (unsigned first : g.firsts) {
            ASSERT_LT(gi, table.size());
            const MbVariantReadGroupInfo& got = table[gi++];
            ASSERT_EQ(got.firstRegister, first);
            ASSERT_EQ(got.registerCount, g.count) << first;
            EXPECT_EQ(got.imageIndex, 0u);
            // r runs over the registers of the group across all runs, while w restarts with each
            // value and is the expected wordIndex.
            unsigned r = 0;
            for (const ValueRun& run : g.runs) {
                for (unsigned v = 0; v < run.values; ++v) {
                    const unsigned n = registersOf(run.code);
                    // All registers of one value must share the offset of its first register,
                    // because the converter is handed the start of the value and picks the part by
                    // wordIndex. Fillers read no source and are expected at offset 0.
                    const unsigned offset = run.code == FILL ? 0u : got.entries[r].byteOffset;
                    for (unsigned w = 0; w < n; ++w, ++r) {
                        ASSERT_LT(r, g.count) << first;
                        const MbVariantReadEntry& e = got.entries[r];
                        EXPECT_EQ(e.converter.function, TypeConverter::byCode(run.code)) << first << "+" << r;
                        EXPECT_EQ(e.wordIndex, w) << first << "+" << r;
                        EXPECT_EQ(e.byteOffset, offset) << first << "+" << r;
                        EXPECT_EQ(e.address, sImage->data() + e.byteOffset);
                    }
                    if (run.code == U64 || run.code == I64) {
                        // The sibling's sources point at the reserve items of this device: 64-bit
                        // counters at the zero double, codes 9 to 13 at the zero float. For the
                        // remaining codes no particular item is demanded.
                        EXPECT_EQ(offset, kZeroDtq);
                    } else if (run.code >= I32x100 && run.code <= U32x10) {
                        EXPECT_EQ(offset, kZeroVtq);
                    }
                }
            }
            // The runs of the map have to fill the group exactly; a run left out would end short
            // of the count.
            EXPECT_EQ(r, g.count) << first;
            registers += g.count;
        }
    }
    EXPECT_EQ(registers, 3297u);
    ASSERT_EQ(table.size(), gi + 1);
    // The closing record carries the first register after the last group: 54561 + 30 = 54591.
    EXPECT_EQ(table.back().firstRegister, 54591u);
    EXPECT_EQ(table.back().registerCount, 0u);
    EXPECT_EQ(table.back().entries, nullptr);
}

TEST_F(SiblingTableTest, TheStringsImage)
{
    const auto& free = *sLib->symbols().gMbFreeVariantRegGroupsRW;
    ASSERT_EQ(free.size(), 1u);
    ASSERT_EQ(free[0].size(), 2u);
    const MbVariantReadGroupInfo& g = free[0][0];
    EXPECT_EQ(g.firstRegister, 35073u);
    EXPECT_EQ(g.registerCount, 110u);
    EXPECT_EQ(g.imageIndex, 1u);
    for (unsigned i = 0; i < 110; ++i) {
        // Each raw register is a value of its own with its own two bytes, unlike the
        // multi-register values, which share one offset.
        EXPECT_EQ(g.entries[i].byteOffset, 2 * i);
        EXPECT_EQ(g.entries[i].address, sStrings->data() + 2 * i);
        EXPECT_EQ(g.entries[i].converter.function, TypeConverter::byCode(RAW));
    }
    EXPECT_EQ(free[0][1].firstRegister, 35183u);
    EXPECT_EQ(free[0][1].imageIndex, 1u);

    std::memcpy(sStrings->data(), "ABCD", 4);
    int result = -1;
    std::uint8_t image = 0;
    // Raw registers keep the byte order of the image, so "AB" gives 0x4142 and "CD" gives 0x4344.
    EXPECT_EQ(read(35073, 2, &result, &image), (std::vector<std::uint16_t>{0x4142, 0x4344}));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(image, 1);
    // 35183 is the closing record, 35073 + 110. The request after it begins on the last valid
    // register but runs one beyond, and must be refused as a whole.
    read(35183, 1, &result, &image);
    EXPECT_EQ(result, 1);
    read(35182, 2, &result, &image);
    EXPECT_EQ(result, 1);
}

TEST_F(SiblingTableTest, ReadsThroughTheConverters)
{
    // The unsigned 64-bit converter scales by 0.1, so the source is ten times the wanted number.
    // The product stays below 2^53 and is exact in a double. Its four words are all different,
    // which shows at once which word a register came from.
    const double counter = 0x0001000200030004 * 10.0;
    std::memcpy(sImage->data() + kZeroDtq, &counter, 8);
    int result = -1;
    std::uint8_t image = 9;
    EXPECT_EQ(read(20481, 4, &result, &image), (std::vector<std::uint16_t>{1, 2, 3, 4}));
    EXPECT_EQ(image, 0);
    EXPECT_EQ(read(20482, 1, &result, &image), (std::vector<std::uint16_t>{2}));
    // Beginning inside one value and ending inside the next.
    EXPECT_EQ(read(20483, 4, &result, &image), (std::vector<std::uint16_t>{3, 4, 1, 2}));
    // The 24 registers from 20481 are six 64-bit values, so 20505 is the first filler. Fillers
    // give 0xFFFF whatever the image holds.
    const std::vector<std::uint16_t> fill = read(20505, 32, &result, &image);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(fill, std::vector<std::uint16_t>(32, 0xFFFF));
    // The image is shared by the whole suite, so the bytes are set back to zero for the other
    // tests.
    std::memset(sImage->data() + kZeroDtq, 0, 8);
}

}  // namespace
