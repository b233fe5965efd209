#pragma once
// The range of a meter register: the display limits of ".minValue" and
// ".maxValue". A range whose upper limit does not lie above the lower one
// (the defaults 0 and 0 among them) is no range: the register then neither
// wraps nor carries Overrange, a stored register is never cleared for it and
// a set value is taken as it is. The checks then run against infinite
// limits; the outputs still carry the configured limits.

#include <MeterBase.h>

#include <limits>

struct MeterRange
{
    double lower = 0.0;
    double upper = 0.0;

    static MeterRange fromKeys(int minValue, int maxValue)
    {
        MeterRange r;
        r.lower = MeterFunction::GetDisplayLimitValue(static_cast<EnumDisplayMinMaxValues>(minValue));
        r.upper = MeterFunction::GetDisplayLimitValue(static_cast<EnumDisplayMinMaxValues>(maxValue));
        return r;
    }
    bool bounded() const { return upper > lower; }
    // The limits the arithmetic checks against.
    double checkLower() const { return bounded() ? lower : -std::numeric_limits<double>::infinity(); }
    double checkUpper() const { return bounded() ? upper : std::numeric_limits<double>::infinity(); }
};
