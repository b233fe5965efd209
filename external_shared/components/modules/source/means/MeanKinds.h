#pragma once
// The mean kinds of the ".meanType" key, shared by every mean module: each
// input value is turned into a double term that is summed, and the interval
// mean is the inverse applied to sum / count.
//
//   2 quadratic (RMS)     x²            √a
//   3 cubic               x³            ∛a
//   4 under-deviation     (100 − x)²    100 − √a
//   5 over-deviation      (x + 100)²    √a − 100
//   6 absolute            |x|           a
//   7 absolute square     |x|²          √a
//   anything else         x (linear)    a

#include "MeanBase.h"

namespace meankinds {

struct Kind
{
    FloatMeanArray::ForwardFunction forward;
    FloatMeanArray::InverseFunction inverse;
};

Kind kindOf(int meanType);

// Selects the kind's functions in the mean.
inline void apply(MeanBase& mean, int meanType)
{
    const Kind k = kindOf(meanType);
    mean.setKind(k.forward, k.inverse);
}

} // namespace meankinds
