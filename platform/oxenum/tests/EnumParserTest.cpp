/*
 * Runs a table of enumeration, value and expected text through EnumParser, which must give a known
 * value's name and otherwise the value as a decimal number.
 */
#include "EnumParser.h"

#include <gtest/gtest.h>

TEST(EnumParser, NamesOrTheNumber)
{
    struct Case
    {
        const char* enumeration;
        int value;
        const char* name;
    };
    // Two enumerations are probed at a named value and just above it: 16 has a name, 17 gives
    // "17".
    const Case cases[] = {
        {"EnumMeasChannel", 0, "none"},
        {"EnumMeasChannel", 1, "U1N"},
        {"EnumMeasChannel", 4, "UN"},
        {"EnumMeasChannel", 7, "U31"},
        {"EnumMeasChannel", 8, "8"},
        {"EnumMeasChannel", -1, "-1"},
        {"EnumLoadType", 0, "none"},
        {"EnumLoadType", 6, "1-phase I1 at U1N (6)"},
        {"EnumLoadType", 11, "3-phase unbalanced"},
        {"EnumLoadType", 16, "3-phase unbalanced with neutral"},
        {"EnumLoadType", 17, "17"},
        {"EnumOther", 3, "3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EnumParser::parseEnumString(c.enumeration, c.value).toStdString(), c.name)
            << c.enumeration << " " << c.value;
    }
}
