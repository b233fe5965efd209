/*
 * Turns the number of an enumeration value into the words shown in a log line. parseEnumString
 * picks a table by the enumeration's name and lookup uses the value as an index into it, so an
 * entry's position is its meaning. What the tables do not cover comes out as a decimal number.
 */
#include "EnumParser.h"

namespace {

const char* const kMeasChannels[] = {"none", "U1N", "U2N", "U3N", "UN", "U12", "U23", "U31"};

const char* const kLoadTypes[] = {
    "none",                                // 0
    "1-phase I1 at U1N",                   // 1
    "1-phase I1 at U1N (2)",               // 2
    "1-phase I2 at U2N",                   // 3
    "1-phase I3 at U3N",                   // 4
    "split-phase I1 I2 with neutral",      // 5
    "1-phase I1 at U1N (6)",               // 6
    "1-phase I2 at U2N (7)",               // 7
    "1-phase I1 at U12",                   // 8
    "1-phase I1 at U31",                   // 9
    "1-phase I2 at U23",                   // 10
    "3-phase unbalanced",                  // 11
    "3-phase balanced, I1",                // 12
    "3-phase balanced, I2",                // 13
    "3-phase balanced, I3",                // 14
    "3-phase unbalanced, calculated N",    // 15
    "3-phase unbalanced with neutral",     // 16
};

template <std::size_t N>
QString lookup(const char* const (&names)[N], int value)
{
    // The sign is tested before the cast, which would turn -1 into a huge index. N follows the
    // table's length: channel 7 gives "U31", 8 gives "8".
    if (value >= 0 && static_cast<std::size_t>(value) < N) {
        return QString::fromLatin1(names[value]);
    }
    return QString::number(value);
}

} // namespace

QString EnumParser::parseEnumString(const QString& enumeration, int value)
{
    if (enumeration == QLatin1String("EnumMeasChannel")) {
        return lookup(kMeasChannels, value);
    }
    if (enumeration == QLatin1String("EnumLoadType")) {
        return lookup(kLoadTypes, value);
    }
    return QString::number(value);
}
