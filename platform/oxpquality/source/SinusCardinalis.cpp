#include "SinusCardinalis.h"

#include <cmath>

namespace pq {

void SinusCardinalis::calculateSyncCompensation(unsigned int pointsPerPeriod, unsigned int harmonicCount, float* table)
{
    if (table == nullptr) {
        return;
    }
    for (unsigned int h = 0; h <= harmonicCount; ++h) {
        if (pointsPerPeriod == 0) {
            table[h] = 1.0f;
            continue;
        }
        const double c = std::cos(M_PI * h / (2.0 * pointsPerPeriod));
        // At and beyond the Nyquist line of the original rate the pair sum
        // cancels the component; no finite factor restores it.
        table[h] = c > 1e-6 ? static_cast<float>(1.0 / c) : 0.0f;
    }
}

} // namespace pq
