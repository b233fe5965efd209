/*
 * Turns a set of quality flags into a fixed-width text of single-character marks in table order.
 */
#include "QualityFlags.h"

QString QualityFlags::toString(Quality quality)
{
    struct Mark
    {
        Quality flag;
        char mark;
    };
    static const Mark marks[] = {
        {SnapShot, 'S'},    {VoltageChange, '~'}, {VoltageDip, '<'}, {VoltageInterrupt, '0'},
        {VoltageSwell, '>'}, {_10MinTick, 'T'},    {ModuleReset, 'R'},
    };
    QString text;
    for (const Mark& m : marks) {
        if ((quality & m.flag) != 0) {
            text += QLatin1Char(m.mark);
        }
    }
    // Snapshot with voltage dip gives five spaces, then "S<".
    return text.rightJustified(7, QLatin1Char(' '));
}
