#pragma once
// Converters that turn one source value of an image into Modbus registers,
// most significant register first, each register high byte first. A variant
// read table names one converter per register by code (0-17); rebase
// replaces the code by the function. A request may begin or end inside a
// value: wordIndex says where to begin, registersLeft where to stop.

#include "MbCharacteristics.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>

class TypeConverter
{
public:
    // Target = register type (std::array<unsigned short, N> for fillers),
    // Source = type stored in the image (void for fillers), Power = decimal
    // exponent of the scale factor.
    template <class Target, class Source, int Power>
    static int convert(unsigned char*& dst, std::uint16_t& registersLeft, const void* src,
                       std::uint16_t wordIndex);
    static int convertTotimeSec2000(unsigned char*& dst, std::uint16_t& registersLeft, const void* src,
                                    std::uint16_t wordIndex);
    static int simpleCopy(unsigned char*& dst, std::uint16_t& registersLeft, const void* src,
                          std::uint16_t wordIndex);

    static constexpr std::uintptr_t kCodeCount = 18;
    // The function of a table code; null outside 0-17.
    static ConverterFunction byCode(std::uintptr_t code);
    // Writes "func:" and the converter's name text(s); "func:?" for an unknown function.
    static void converterName(std::ostream& os, ConverterFunction f);

    static void reverseCopy(unsigned char* dst, const unsigned char* src, std::size_t n);
    static void copyWord(unsigned char* dst, const unsigned char* src);
};
