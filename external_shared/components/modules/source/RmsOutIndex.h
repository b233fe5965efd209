#pragma once
// Positions of the values in the 116-value interval output of the RMS
// module (output Out, process-image item "rms.rms.out"). Phases 1, 2, 3 and
// the fourth path N; U in V, I in A, P in W, Q in var, S in VA, ratios and
// deviations in percent.

namespace rmsout {

enum Index : int
{
    kOutURef = 0, // reference voltage: U12 for system types 2 and 4, U23 for 5, U31 for 6, else U1N
    kOutU1N = 1,
    kOutU2N = 2,
    kOutU3N = 3,
    kOutUNE = 4,
    kOutU12 = 5,
    kOutU23 = 6,
    kOutU31 = 7,
    kOutUNECopy = 8,
    kOutIRef = 9, // I1
    kOutI1 = 10,
    kOutI2 = 11,
    kOutI3 = 12,
    kOutIN = 13,
    kOutINCopy = 14,
    kOutIPE = 15,
    kOutP = 16,
    kOutP1 = 17, // .. 20
    kOutQ = 21,
    kOutQ1 = 22, // .. 25
    kOutS = 26,
    kOutS1 = 27, // .. 30
    kOutFrequency = 31,
    kOutLambda = 32,
    kOutLambda1 = 33, // .. 36
    kOutQS = 37,
    kOutQS1 = 38, // .. 41
    kOutLF = 42,  // (1 - |P|/S) signed by Q
    kOutLF1 = 43, // .. 46
    kOutMeanU = 47,
    kOutMeanI = 48,
    kOutMeanISigned = 49, // mean current signed by P
    kOutUDeviation = 50,  // largest deviation of a voltage from the mean voltage
    kOutIDeviation = 51,
    kOutUPos = 52,
    kOutUNeg = 53,
    kOutUZero = 54,
    kOutIPos = 55,
    kOutINeg = 56,
    kOutIZero = 57,
    kOutUnbUNegPos = 58,
    kOutUnbINegPos = 59,
    kOutUnbUZeroPos = 60,
    kOutUnbIZeroPos = 61,
    // Seven values each, for the reference voltage, U1N, U2N, U3N, U12, U23, U31.
    kOutMinUNom = 62,
    kOutMaxUNom = 69,
    kOutUnderdev = 76,
    kOutOverdev = 83,
    kOutQQuadrant1 = 90, // .. 93: system Q in quadrant 1 .. 4 (magnitude)
    kOutPImport = 94,    // P when >= 0
    kOutPExport = 95,    // -P when < 0
    kOutQImport = 96,
    kOutQExport = 97,
    kOutP1Import = 98,  // .. 101
    kOutP1Export = 102, // .. 105
    kOutQ1Import = 106, // .. 109
    kOutQ1Export = 110, // .. 113
    kOutMeanUphN = 114,
    kOutMeanUphPh = 115,
    kOutNumValues = 116,
};

} // namespace rmsout
