/*
 * Maps a configured mean type to its pair of forward and inverse functions, with linear for any
 * number not listed.
 */
#include "MeanKinds.h"

namespace meankinds {

Kind kindOf(int meanType)
{
    switch (meanType) {
    case 2:
        return {&FloatMeanArray::meanQuadratic, &FloatMeanArray::meanInverseQuadratic};
    case 3:
        return {&FloatMeanArray::meanCubic, &FloatMeanArray::meanInverseCubic};
    case 4:
        return {&FloatMeanArray::meanUnderdev, &FloatMeanArray::meanInverseUnderdev};
    case 5:
        return {&FloatMeanArray::meanOverdev, &FloatMeanArray::meanInverseOverdev};
    case 6:
        // The sign is dropped and not restored: -3 and 5 average to 4.
        return {&FloatMeanArray::meanAbsolute, &FloatMeanArray::meanInverseLinear};
    case 7:
        return {&FloatMeanArray::meanAbsoluteSquare, &FloatMeanArray::meanInverseQuadratic};
    default:
        return {&FloatMeanArray::meanLinear, &FloatMeanArray::meanInverseLinear};
    }
}

} // namespace meankinds
