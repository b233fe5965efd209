// The segment identifier found for an address in texts of the form of
// /proc/self/maps: the whole start column is compared, as the kernel writes
// it (at least 8 hex digits, 12 on this host), and the fifth column is the
// identifier.
#include "ServerGlobals.h"

#include <log4cxx/logger.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>

namespace {

const void* at(std::uintptr_t a) { return reinterpret_cast<const void*>(a); }

struct MapsCase
{
    const char* name;
    std::uintptr_t address;
    const char* maps;
    int id;
};

class MapsText : public ::testing::TestWithParam<MapsCase>
{
};

TEST_P(MapsText, FindsTheIdentifierOfTheLineThatStartsAtTheAddress)
{
    const MapsCase& c = GetParam();
    EXPECT_EQ(getShmIdFromMapsText(at(c.address), c.maps, log4cxx::Logger::getLogger("Test")), c.id);
}

const MapsCase kCases[] = {
    {"a 12-digit address", 0x7f1234560000,
     "55d0c0a00000-55d0c0a21000 r--p 00000000 08:01 1234 /usr/bin/x\n"
     "7f1234560000-7f1234600000 r--s 00000000 00:01 98310 /SYSV5f0a0b0c (deleted)\n",
     98310},
    // The first 8 digits of the address are those of an earlier line's
    // start: a comparison of 8 digits with the line beginnings would take
    // that line.
    {"8 digits matching an earlier line", 0x7f1234560000,
     "7f1234561000-7f1234562000 rw-p 00000000 00:00 11\n"
     "7f1234560000-7f1234561000 r--s 00000000 00:01 4242 /SYSV00000000 (deleted)\n",
     4242},
    // A longer start column that begins with the address's digits.
    {"a longer column with the same beginning", 0x7f12345600,
     "7f12345600000-7f12345700000 rw-p 00000000 00:00 12\n"
     "7f12345600-7f12345700 r--s 00000000 00:01 4343 /SYSV00000000 (deleted)\n",
     4343},
    {"a short start column padded to 8 digits", 0x10000,
     "00010000-00020000 r--s 00000000 00:01 77 /SYSV00000001 (deleted)\n", 77},
    {"no line at the address", 0x7f0000000000,
     "7f0000001000-7f0000002000 r--s 00000000 00:01 5 /SYSV1\n", -1},
    {"four columns only", 0x7f0000000000, "7f0000000000-7f0000001000 r--s 00000000 00:01\n", -1},
    {"the fifth column not a number", 0x7f0000000000,
     "7f0000000000-7f0000001000 r--s 00000000 00:01 inode /SYSV1\n", -1},
    {"the fifth column beyond an int", 0x7f0000000000,
     "7f0000000000-7f0000001000 r--s 00000000 00:01 99999999999 /SYSV1\n", -1},
    {"an empty text", 0x7f0000000000, "", -1},
};

INSTANTIATE_TEST_SUITE_P(Cases, MapsText, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MapsCase>& info) {
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

}  // namespace
