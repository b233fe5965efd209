#pragma once
// Compensation of the pair-sum downsampling of a window: summing each two
// neighbouring samples attenuates harmonic h by cos(pi * h / (2 * P)), P being
// the points per period after downsampling (the response of a two-point
// moving sum, a discrete sinus cardinalis).

namespace pq {

class SinusCardinalis
{
public:
    // table[h] = 1 / cos(pi * h / (2 * pointsPerPeriod)) for h = 0 .. harmonicCount
    // (harmonicCount + 1 entries). pointsPerPeriod 0 fills 1.0.
    static void calculateSyncCompensation(unsigned int pointsPerPeriod, unsigned int harmonicCount, float* table);
};

} // namespace pq
