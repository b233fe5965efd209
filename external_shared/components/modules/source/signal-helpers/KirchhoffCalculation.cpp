/*
 * Adds four sample streams value by value in chunks on the stack and sums the squares, leaving the
 * root to scale.
 */
#include "KirchhoffCalculation.h"

#include <algorithm>
#include <cmath>

void KirchhoffCalculation::calcSubSum(unsigned int n)
{
    float* in[4];
    bool complete = true;
    // Every pointer advances by n, also when another one fails.
    for (int k = 0; k < 4; ++k) {
        in[k] = readBlock(mPointers[k], n);
        complete = complete && in[k] != nullptr;
    }
    // One missing block sets the sub-sum to zero, since a sum over fewer streams would look like a
    // real residual.
    if (!complete) {
        mSubSum = 0.0f;
        return;
    }
    float s[kChunk];
    ProductSum sum;
    for (unsigned int done = 0; done < n;) {
        const unsigned int m = std::min(kChunk, n - done);
        addSamples(s, in[0] + done, in[1] + done, in[2] + done, in[3] + done, m);
        accumulateProducts(sum, s, s, m);
        done += m;
    }
    mSubSum = sum.total();
}

void KirchhoffCalculation::scale(float& value)
{
    value = std::sqrt(value);
}
