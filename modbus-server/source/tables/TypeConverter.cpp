/*
 * Turns stored values into big-endian Modbus registers and maps table codes to the functions that
 * do it. The converters share one contract: start at register wordIndex of the value, write no
 * more than registersLeft registers, advance dst, lower registersLeft and return the number
 * written, 0 if there was nothing to write. Numeric values are scaled, saturated and put into a
 * 64-bit pattern that emit cuts into registers, while fillers and the raw copy write their bytes
 * directly.
 */
#include "TypeConverter.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace {

// Recognises the filler targets at compile time, so that convert never tries to load their void
// source.
template <class T>
struct IsArray : std::false_type
{
};
template <std::size_t N>
struct IsArray<std::array<unsigned short, N>> : std::true_type
{
};

// Ten to the given power; at most one of the loops runs. scale(3) is 1000, scale(0) is 1 and
// scale(-1) is 0.1.
constexpr double scale(int power)
{
    double f = 1.0;
    for (int i = 0; i < power; ++i)
        f *= 10.0;
    for (int i = 0; i > power; --i)
        f *= 0.1;
    return f;
}

// Toward zero, saturating at the range of I; NaN gives 0.
template <class I>
I saturate(double d)
{
    // NaN fails both range comparisons below and would reach the integer cast, which is undefined
    // for it.
    if (std::isnan(d))
        return 0;
    // For unsigned types the minimum is 0, so negative values give 0.
    if (d <= static_cast<double>(std::numeric_limits<I>::min()))
        return std::numeric_limits<I>::min();
    // The largest 64-bit values are not representable as double: compare
    // against the first double beyond the range.
    const double above = std::is_signed<I>::value ? std::ldexp(1.0, 8 * sizeof(I) - 1)
                                                  : std::ldexp(1.0, 8 * sizeof(I));
    if (d >= above)
        return std::numeric_limits<I>::max();
    // Both bounds are checked by now, so the cast is defined: for 32-bit signed, 2147483647.5 is
    // below 2147483648 and becomes 2147483647.
    return static_cast<I>(std::trunc(d));
}

// memcpy allows a source address that is not aligned for T.
template <class T>
T load(const void* src)
{
    T v;
    std::memcpy(&v, src, sizeof v);
    return v;
}

// Writes registers wordIndex .. wordIndex + m - 1 of an n-register value
// held in bits (register 0 = most significant 16 bits).
int emit(unsigned char*& dst, std::uint16_t& registersLeft, std::uint64_t bits, int n, std::uint16_t wordIndex)
{
    // A start beyond the value writes nothing and leaves dst and registersLeft alone.
    if (wordIndex >= n)
        return 0;
    int m = n - wordIndex;
    if (m > registersLeft)
        m = registersLeft;
    for (int r = wordIndex; r < wordIndex + m; ++r) {
        // For n = 2 and bits 0x00012345, register 0 uses shift 16 and gives 0x0001, register 1
        // uses shift 0 and gives 0x2345. With wordIndex 1 only 0x2345 is written.
        const unsigned shift = 16u * static_cast<unsigned>(n - 1 - r);
        const std::uint16_t reg = static_cast<std::uint16_t>(bits >> shift);
        *dst++ = static_cast<unsigned char>(reg >> 8);
        *dst++ = static_cast<unsigned char>(reg & 0xFF);
    }
    registersLeft = static_cast<std::uint16_t>(registersLeft - m);
    return m;
}

}  // namespace

template <class Target, class Source, int Power>
int TypeConverter::convert(unsigned char*& dst, std::uint16_t& registersLeft, const void* src,
                           std::uint16_t wordIndex)
{
    if constexpr (IsArray<Target>::value) {
        (void)src;
        constexpr int n = static_cast<int>(std::tuple_size<Target>::value);
        if (wordIndex >= n)
            return 0;
        int m = n - wordIndex;
        if (m > registersLeft)
            m = registersLeft;
        // Filler registers read as 0xFFFF. Four filler registers entered at wordIndex 1 with
        // registersLeft 2 have m cut from 3 to 2, so 4 bytes are set.
        std::memset(dst, 0xFF, 2 * static_cast<std::size_t>(m));
        dst += 2 * m;
        registersLeft = static_cast<std::uint16_t>(registersLeft - m);
        return m;
    } else {
        // Registers per value: a one-byte bool still takes one, a 64-bit target takes four.
        constexpr int n = static_cast<int>(sizeof(Target) < 2 ? 1 : sizeof(Target) / 2);
        std::uint64_t bits = 0;
        if constexpr (std::is_same<Source, float>::value) {
            // Scaling is done in double and the fraction is then cut off, not rounded: 1.26f with
            // Power 1 gives 12.
            const double d = static_cast<double>(load<float>(src)) * scale(Power);
            if constexpr (std::is_signed<Target>::value)
                bits = static_cast<std::uint32_t>(saturate<std::int32_t>(d));
            else
                bits = saturate<std::uint32_t>(d);
            // Saturation above works on 32 bits even for a 16-bit target; the register takes the
            // low half. -1.5f with Power 1 becomes -15, 0xFFFFFFF1, and goes out as 0xFFF1.
            if constexpr (n == 1)
                bits &= 0xFFFFu;
        } else if constexpr (std::is_same<Source, double>::value) {
            const double d = load<double>(src) * scale(Power);
            if constexpr (std::is_signed<Target>::value)
                bits = static_cast<std::uint64_t>(saturate<std::int64_t>(d));
            else
                bits = saturate<std::uint64_t>(d);
        } else if constexpr (std::is_same<Source, bool>::value) {
            // A bool source is read as a full 16-bit word, and the word goes out as stored, not
            // reduced to 0 or 1.
            bits = load<std::uint16_t>(src);
        } else {
            static_assert(std::is_same<Source, unsigned int>::value, "unsupported source");
            bits = load<std::uint32_t>(src);
            if constexpr (n == 1)
                bits &= 0xFFFFu;
        }
        return emit(dst, registersLeft, bits, n, wordIndex);
    }
}

int TypeConverter::convertTotimeSec2000(unsigned char*& dst, std::uint16_t& registersLeft, const void* src,
                                        std::uint16_t wordIndex)
{
    constexpr std::uint32_t k2000 = 946684800u;
    const std::uint32_t s = load<std::uint32_t>(src);
    // Times before k2000 give 0, because the unsigned difference would wrap to a huge number.
    // 946684860 gives 60.
    return emit(dst, registersLeft, s < k2000 ? 0u : s - k2000, 2, wordIndex);
}

int TypeConverter::simpleCopy(unsigned char*& dst, std::uint16_t& registersLeft, const void* src,
                              std::uint16_t wordIndex)
{
    if (wordIndex >= 1 || registersLeft == 0)
        return 0;
    // The two bytes keep their order in the image, unlike in convert, which always puts the high
    // byte first.
    copyWord(dst, static_cast<const unsigned char*>(src));
    dst += 2;
    --registersLeft;
    return 1;
}

// The ranges must not overlap: reversing in place would overwrite bytes still to be read.
void TypeConverter::reverseCopy(unsigned char* dst, const unsigned char* src, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        dst[i] = src[n - 1 - i];
}

void TypeConverter::copyWord(unsigned char* dst, const unsigned char* src)
{
    dst[0] = src[0];
    dst[1] = src[1];
}

namespace {

using TC = TypeConverter;
template <std::size_t N>
using Fill = std::array<unsigned short, N>;

// One row of the table below. Its first kCodeCount rows are indexed by code, so inserting or
// moving a row there changes the meaning of codes in existing table libraries; converters without
// a code go after them. A null name marks a function that has no text to print.
struct Named
{
    ConverterFunction function;
    const char* name;
};

// Code order first (index = code), then the members without a code.
const Named kConverters[] = {
    {&TC::convert<short, float, 3>, "type_converter::f_int16_mf1000"},
    {&TC::convert<short, float, 1>, "type_converter::f_int16_mf10"},
    {&TC::convert<unsigned short, float, 2>, "type_converter::f_uint16_mf100"},
    {&TC::convert<unsigned short, float, 1>, "type_converter::f_uint16_mf10"},
    {&TC::convert<unsigned short, float, 0>, "type_converter::f_uint16"},
    {&TC::convert<unsigned short, unsigned int, 0>, "type_converter::uint32_uint16"},
    {&TC::convert<bool, bool, 0>, "type_converter::boolean_uint16"},
    {&TC::simpleCopy, "type_converter::uint16_uint16_raw"},
    {&TC::convert<Fill<1>, void, 0>, "type_converter::filler_uint16"},
    {&TC::convert<int, float, 2>, "type_converter::f_int32_mf100"},
    {&TC::convert<int, float, 0>, "type_converter::f_int32"},
    {&TC::convert<unsigned int, float, 3>, "type_converter::f_uint32_mf1000"},
    {&TC::convert<unsigned int, float, 2>, "type_converter::f_uint32_mf100"},
    {&TC::convert<unsigned int, float, 1>, "type_converter::f_uint32_mf10"},
    {&TC::convert<unsigned int, unsigned int, 0>, "type_converter::uint32_uint32"},
    {&TC::convertTotimeSec2000, nullptr},
    {&TC::convert<long long, double, -1>, "type_converter::d_int64_mf0_1"},
    {&TC::convert<unsigned long long, double, -1>, "type_converter::d_uint64_mf0_1"},
    {&TC::convert<int, float, 1>, "type_converter::f_int32_mf10"},
    {&TC::convert<Fill<1>, void, 0>, "type_converter::reg1Filler"},
    {&TC::convert<Fill<2>, void, 0>, "type_converter::reg2Filler"},
    {&TC::convert<Fill<3>, void, 0>, "type_converter::reg3Filler"},
    {&TC::convert<Fill<4>, void, 0>, "type_converter::reg4Filler"},
    {&TC::convert<Fill<6>, void, 0>, "type_converter::reg6Filler"},
    {&TC::convert<Fill<8>, void, 0>, "type_converter::reg8Filler"},
    {&TC::convert<Fill<12>, void, 0>, "type_converter::reg12Filler"},
    {&TC::convert<Fill<16>, void, 0>, "type_converter::reg16Filler"},
    {&TC::convert<Fill<39>, void, 0>, "type_converter::reg39Filler"},
};

}  // namespace

// The limit is kCodeCount, not the table size, so code 18 gives null although a row exists there.
ConverterFunction TypeConverter::byCode(std::uintptr_t code)
{
    return code < kCodeCount ? kConverters[code].function : nullptr;
}

void TypeConverter::converterName(std::ostream& os, ConverterFunction f)
{
    os << "func:";
    bool any = false;
    // A function may appear in several rows, and each name is printed: the one-register filler
    // gives "func:type_converter::filler_uint16 type_converter::reg1Filler".
    for (const Named& n : kConverters) {
        if (n.function == f && n.name) {
            os << (any ? " " : "") << n.name;
            any = true;
        }
    }
    if (!any)
        os << "?";
}
