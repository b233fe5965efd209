#pragma once
// Readable names of the enumerations the modules name in their log lines.
// "EnumMeasChannel": 0 "none", 1..7 "U1N" "U2N" "U3N" "UN" "U12" "U23" "U31".
// "EnumLoadType": 0..16, named by the inputs they use and the voltages those
// are paired with (docs/external-sensors.md). Any other enumeration or value
// gives the value's number.

#include <QString>

class EnumParser
{
public:
    static QString parseEnumString(const QString& enumeration, int value);
};
