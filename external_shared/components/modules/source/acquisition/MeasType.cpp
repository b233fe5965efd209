/*
 * Answers, from constant tables, which quantities a system type computes and how a quantity that
 * is not measured is derived from one that is. getAdcChannel names the channel to read in its
 * place and getAliasShift the time shift to apply to it, so the two must agree for each system
 * type. configMeasType combines the enable table with five option switches into the flags that
 * isEnabled reports.
 */
#include "MeasType.h"

namespace {

typedef std::uint8_t Row[MeasType::NumSystemTypes];

// The patterns of the enable table, one byte per system type 1 to 12.
const Row kPatterns[] = {
    /* A */ {0x01, 0x01, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
    /* B */ {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01},
    /* C */ {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01},
    /* D */ {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
    /* E */ {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01, 0x01, 0x00},
    /* F */ {0x0b, 0x0b, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x0b, 0x01, 0x0b, 0x00},
    /* G */ {0x01, 0x00, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
    /* H */ {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01, 0x01, 0x01},
    /* I */ {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01, 0x01, 0x01},
    /* J */ {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00},
    /* K */ {0x00, 0x15, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x15, 0x15, 0x00},
    /* L */ {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
    /* M */ {0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01, 0x01, 0x01},
    /* N */ {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01, 0x01, 0x00},
    /* O */ {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00},
    /* P */ {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00},
    /* Q */ {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x01, 0x00},
    /* R */ {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00},
};

// The pattern of every quantity 0 to 115, in order.
const char kRows[] = "ABBCDEEEFGHHIDJKLBBCDLBBCDLBBCDLLBBCDLBBCDLBBCDMHLENOOPQQROQPRABBCEEEABBCEEEABBCEEEABBCEEE"
                     "LLLLLLLLBBCDBBCDBBCDBBCDBE";
// The size of a string literal includes its terminating zero, hence the - 1.
static_assert(sizeof(kRows) - 1 == MeasType::NumMaskRows, "one pattern per quantity");

// In each row of kShifts the two shifts add up to -12 steps, a full turn of 360 degrees, because
// reversing the rotation mirrors the angle. A new row should keep this.
struct ShiftRow {
    int systemType;
    int quantity;
    int rotation1;
    int other;
};

// Alias shifts in multiples of the step (30 degrees).
const ShiftRow kShifts[] = {
    {3, 5, -4, -8},  {3, 6, -8, -4},
    {4, 0, -1, -11}, {4, 1, -5, -7}, {4, 2, -9, -3}, {4, 5, -4, -8}, {4, 10, -4, -8}, {4, 6, -8, -4}, {4, 11, -8, -4},
    {5, 0, -9, -3},  {5, 1, -1, -11}, {5, 2, -5, -7}, {5, 5, -4, -8}, {5, 11, -4, -8}, {5, 6, -8, -4}, {5, 9, -8, -4},
    {6, 0, -5, -7},  {6, 1, -9, -3}, {6, 2, -1, -11}, {6, 5, -4, -8}, {6, 9, -4, -8}, {6, 6, -8, -4}, {6, 10, -8, -4},
    {9, 1, -4, -8},  {9, 5, -4, -8}, {9, 2, -8, -4}, {9, 6, -8, -4},
};

} // namespace

MeasType::MeasType()
{
    for (bool& e : mEnabled) {
        e = false;
    }
}

std::uint8_t MeasType::maskByte(int quantity, int systemType)
{
    if (quantity < 0 || quantity >= NumMaskRows || systemType < 1 || systemType > NumSystemTypes) {
        return 0;
    }
    // The letter is the position of the pattern in kPatterns, so inserting or reordering patterns
    // changes the meaning of kRows.
    return kPatterns[kRows[quantity] - 'A'][systemType - 1];
}

MeasType::rmsEnum MeasType::getAdcChannel(rmsEnum quantity, EnumSystemType systemType)
{
    const int q = quantity;
    const int t = systemType;
    const bool voltage = q >= RMS_U1N && q <= RMS_U3N;
    const bool current = q >= RMS_I1 && q <= RMS_I3;
    const bool line = q >= RMS_U12 && q <= RMS_U31;
    switch (t) {
    case 3:
        return current ? RMS_I1 : quantity;
    case 4:
    case 5:
    case 6: {
        // Types 4, 5 and 6 each have one measured line voltage, which stands in for all phase and
        // line voltages: type 5 gives RMS_U12 + 1, which is RMS_U23.
        const rmsEnum measured = static_cast<rmsEnum>(RMS_U12 + (t - 4));
        if (voltage || line) {
            return measured;
        }
        return current ? RMS_I1 : quantity;
    }
    case 9:
        if (voltage) {
            return RMS_U1N;
        }
        return current ? RMS_I1 : quantity;
    default:
        return quantity;
    }
}

int MeasType::getAliasShift(rmsEnum quantity, EnumSystemType systemType, EnumRotationDirection rotation, int step)
{
    // A pair without a row needs no shift. For system type 9, RMS_U2N and RotationDirection1 the
    // row holds -4, so a step of 30 samples gives -120.
    for (const ShiftRow& row : kShifts) {
        if (row.systemType == static_cast<int>(systemType) && row.quantity == static_cast<int>(quantity)) {
            return (rotation == RotationDirection1 ? row.rotation1 : row.other) * step;
        }
    }
    return 0;
}

void MeasType::configMeasType(bool o1, bool o2, bool o3, bool o4, bool o5, EnumSystemType systemType)
{
    // The loop runs past the table's rows; maskByte returns 0 there, which clears the flag. Each
    // flag is rewritten, so nothing remains from an earlier system type.
    for (int q = 0; q < RMS_NUM_QUANTITIES; ++q) {
        const std::uint8_t m = maskByte(q, static_cast<int>(systemType));
        if ((m & 0x01) != 0) {
            // Bit 0x01 enables the quantity under conditions: 0x02 requires o1, 0x04 requires o2,
            // 0x08 forbids o3 and 0x10 forbids o4. A byte of 0x0b thus needs o1 on and o3 off.
            mEnabled[q] = (o1 || (m & 0x02) == 0) && (o2 || (m & 0x04) == 0) && !((m & 0x08) != 0 && o3)
                       && !((m & 0x10) != 0 && o4);
        } else {
            // Bit 0x20 counts only when 0x01 is clear, and then o5 alone decides.
            mEnabled[q] = (m & 0x20) != 0 && o5;
        }
    }
}
