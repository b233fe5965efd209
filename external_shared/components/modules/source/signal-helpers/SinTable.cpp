#include "SinTable.h"

#include <cmath>

SinTable::SinTable()
{
    configNumSteps(360);
}

SinTable::~SinTable() = default;

void SinTable::configNumSteps(int n)
{
    if (n <= 0) {
        // No period to tabulate: an empty table rather than a division by 0.
        mSteps = 0;
        mQuarter = 0;
        mTable.clear();
        return;
    }
    mSteps = n;
    mQuarter = n / 4;
    mTable.assign(static_cast<std::size_t>(n + n / 4), 0.0f);
    const float step = 6.2831855f / static_cast<float>(n);
    for (std::size_t k = 1; k < mTable.size(); ++k) {
        mTable[k] = sinf(static_cast<float>(k) * step);
    }
}
