// The register converters as one table: source value, where the request
// begins inside the converted value and how many registers it still wants,
// and the registers that must come out.
#include "TypeConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The bytes of a source value as they would lie in the image. The converters take an address and
// not a typed value, so each maker copies the native representation in; bytes that are not filled
// stay zero. raw() takes two characters without a terminator.
struct Source
{
    unsigned char bytes[8] = {};
    static Source f(float v) { Source s; std::memcpy(s.bytes, &v, 4); return s; }
    static Source d(double v) { Source s; std::memcpy(s.bytes, &v, 8); return s; }
    static Source u(std::uint32_t v) { Source s; std::memcpy(s.bytes, &v, 4); return s; }
    static Source raw(const char* two) { Source s; std::memcpy(s.bytes, two, 2); return s; }
};

// The expected list also fixes the amount of output: its size is the number of registers that must
// be reported, subtracted and advanced over. Ten registers left is more than any value has, so in
// those rows the width of the value sets the limit.
struct Case
{
    const char* what;
    unsigned code;
    Source src;
    std::uint16_t wordIndex;
    std::uint16_t registersLeft;
    std::vector<std::uint16_t> registers;
};

// Calls one converter on a prepared buffer and hands back its return value, the count still wanted
// and the distance in bytes the target pointer moved, so that the test can compare all three.
std::vector<std::uint16_t> run(const Case& c, int* written, std::uint16_t* left, std::ptrdiff_t* advanced)
{
    ConverterFunction f = TypeConverter::byCode(c.code);
    EXPECT_NE(f, nullptr);
    unsigned char buf[128];
    std::memset(buf, 0xA5, sizeof buf);
    unsigned char* dst = buf;
    // The converter lowers this count through a reference, so it works on a copy and the case
    // itself stays constant.
    std::uint16_t regsLeft = c.registersLeft;
    *written = f(dst, regsLeft, c.src.bytes, c.wordIndex);
    *left = regsLeft;
    *advanced = dst - buf;
    std::vector<std::uint16_t> out;
    for (int i = 0; i < *written; ++i)
        out.push_back(static_cast<std::uint16_t>(buf[2 * i] << 8 | buf[2 * i + 1]));
    // Nothing beyond what was written.
    EXPECT_EQ(buf[2 * *written], 0xA5) << c.what;
    return out;
}

// Converting NaN to an integer is undefined in C++, so a converter has to catch it beforehand; the
// expected result is 0.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Scaled values are cut toward zero: 12.34 * 10 = 123.4 gives 123 = 0x007B, and -12345 * 0.1 =
// -1234.5 gives -1234, ending in 0xFB2E. Out of range, the signed 16-bit converter keeps the low
// bits (40000 = 0x9C40), while the 32-bit and 64-bit ones stop at their limits. Times count from
// 946684800, the start of 2000 in Unix seconds, and earlier ones give 0. Output is the smaller of
// the registers left in the value and those wanted: word 1 of 4 with 2 wanted gives 2.
const Case kCases[] = {
    {"f_int16_mf10 of 12.34", 1, Source::f(12.34f), 0, 10, {0x007B}},
    {"f_int16_mf10 of -0.05 truncates toward zero", 1, Source::f(-0.05f), 0, 10, {0x0000}},
    {"f_int16_mf10 of 4000 keeps the low 16 bits", 1, Source::f(4000.0f), 0, 10, {0x9C40}},
    {"f_int16_mf10 of -1.5", 1, Source::f(-1.5f), 0, 10, {0xFFF1}},
    {"f_int16_mf1000 of 1.5", 0, Source::f(1.5f), 0, 10, {0x05DC}},
    {"f_uint16_mf100 of 2.5", 2, Source::f(2.5f), 0, 10, {0x00FA}},
    {"f_uint16_mf10 of -5 gives 0", 3, Source::f(-5.0f), 0, 10, {0x0000}},
    {"f_uint16 of NaN gives 0", 4, Source::f(kNaN), 0, 10, {0x0000}},
    {"uint32_uint16: the low half", 5, Source::u(0x12345678u), 0, 10, {0x5678}},
    {"boolean_uint16 of a word 2", 6, Source::u(2u), 0, 10, {0x0002}},
    {"uint16_uint16_raw keeps image order", 7, Source::raw("AB"), 0, 10, {0x4142}},
    {"filler", 8, Source::u(0x1234u), 0, 10, {0xFFFF}},
    {"f_int32_mf100 of -1", 9, Source::f(-1.0f), 0, 10, {0xFFFF, 0xFF9C}},
    {"f_int32 of 305419 whole", 10, Source::f(305419.0f), 0, 10, {0x0004, 0xA90B}},
    {"f_int32 of 305419 from word 1", 10, Source::f(305419.0f), 1, 10, {0xA90B}},
    {"f_int32 of 305419 one register at word 0", 10, Source::f(305419.0f), 0, 1, {0x0004}},
    {"f_int32 saturates", 10, Source::f(1e30f), 0, 10, {0x7FFF, 0xFFFF}},
    {"f_int32 saturates below", 10, Source::f(-1e30f), 0, 10, {0x8000, 0x0000}},
    {"f_uint32_mf1000 of 1.25", 11, Source::f(1.25f), 0, 10, {0x0000, 0x04E2}},
    {"f_uint32_mf100 of NaN gives 0", 12, Source::f(kNaN), 0, 10, {0x0000, 0x0000}},
    {"f_uint32_mf10 of 5e9 saturates", 13, Source::f(5e9f), 0, 10, {0xFFFF, 0xFFFF}},
    {"uint32_uint32", 14, Source::u(0xDEADBEEFu), 0, 10, {0xDEAD, 0xBEEF}},
    {"time of 946684799 gives 0", 15, Source::u(946684799u), 0, 10, {0x0000, 0x0000}},
    {"time of 946684800 gives 0", 15, Source::u(946684800u), 0, 10, {0x0000, 0x0000}},
    {"time of 946684801 gives 1", 15, Source::u(946684801u), 0, 10, {0x0000, 0x0001}},
    {"d_int64_mf0_1 of -12345", 16, Source::d(-12345.0), 0, 10, {0xFFFF, 0xFFFF, 0xFFFF, 0xFB2E}},
    {"d_int64_mf0_1 of 1e30 saturates", 16, Source::d(1e30), 0, 10, {0x7FFF, 0xFFFF, 0xFFFF, 0xFFFF}},
    {"d_int64_mf0_1 of NaN gives 0", 16, Source::d(std::nan("")), 0, 10, {0, 0, 0, 0}},
    {"d_uint64_mf0_1 of 12345", 17, Source::d(12345.0), 0, 10, {0x0000, 0x0000, 0x0000, 0x04D2}},
    {"d_uint64_mf0_1 of 1e30 saturates", 17, Source::d(1e30), 0, 10, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
    {"d_uint64_mf0_1 of -5 gives 0", 17, Source::d(-5.0), 0, 10, {0, 0, 0, 0}},
    {"d_uint64_mf0_1 of NaN gives 0", 17, Source::d(std::nan("")), 0, 10, {0, 0, 0, 0}},
    {"a 3-register tail of a 4-register value", 17, Source::d(0x0001000200030004 * 10.0), 1, 3,
     {0x0002, 0x0003, 0x0004}},
    {"two registers from the middle of a 4-register value", 17, Source::d(0x0001000200030004 * 10.0), 1, 2,
     {0x0002, 0x0003}},
};

TEST(TypeConverterTest, TableOfCases)
{
    for (const Case& c : kCases) {
        int written = 0;
        std::uint16_t left = 0;
        std::ptrdiff_t advanced = 0;
        const std::vector<std::uint16_t> regs = run(c, &written, &left, &advanced);
        EXPECT_EQ(regs, c.registers) << c.what;
        EXPECT_EQ(written, static_cast<int>(c.registers.size())) << c.what;
        // What the converter took off the count must equal what it wrote, and the pointer below
        // must have moved two bytes per register. A caller that loops over several values relies
        // on both.
        EXPECT_EQ(left, c.registersLeft - c.registers.size()) << c.what;
        EXPECT_EQ(advanced, 2 * static_cast<std::ptrdiff_t>(c.registers.size())) << c.what;
    }
}

TEST(TypeConverterTest, CodesOutsideTheTableHaveNoFunction)
{
    // 17 is the highest code in use, so 18 is the first that must be refused. The all-ones value
    // covers the far end of the argument's range.
    EXPECT_EQ(TypeConverter::byCode(18), nullptr);
    EXPECT_EQ(TypeConverter::byCode(~std::uintptr_t(0)), nullptr);
    for (std::uintptr_t c = 0; c < TypeConverter::kCodeCount; ++c)
        EXPECT_NE(TypeConverter::byCode(c), nullptr) << c;
}

TEST(TypeConverterTest, NamesForDiagnostics)
{
    std::ostringstream a;
    // The name is found from the function pointer, not from the code, so a table entry can be
    // described from what it holds. The filler's text carries a second part after its function
    // name.
    TypeConverter::converterName(a, TypeConverter::byCode(1));
    EXPECT_EQ(a.str(), "func:type_converter::f_int16_mf10");
    std::ostringstream b;
    TypeConverter::converterName(b, TypeConverter::byCode(8));
    EXPECT_EQ(b.str(), "func:type_converter::filler_uint16 type_converter::reg1Filler");
}

}  // namespace
