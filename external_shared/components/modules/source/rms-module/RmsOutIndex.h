#pragma once
// Positions of the values in the 116-value interval output of the RMS
// module (output Out, process-image item "rms.rms.out"). Phases 1, 2, 3 and
// the fourth path N; U in V, I in A, P in W, Q in var, S in VA, ratios and
// deviations in percent.

namespace rmsout {

constexpr int kOutURef = 0; // reference voltage: U12 for system types 2 and 4, U23 for 5, U31 for 6, else U1N
constexpr int kOutU1N = 1;
constexpr int kOutU2N = 2;
constexpr int kOutU3N = 3;
constexpr int kOutUNE = 4;
constexpr int kOutU12 = 5;
constexpr int kOutU23 = 6;
constexpr int kOutU31 = 7;
constexpr int kOutUNECopy = 8;
constexpr int kOutIRef = 9; // I1
constexpr int kOutI1 = 10;
constexpr int kOutI2 = 11;
constexpr int kOutI3 = 12;
constexpr int kOutIN = 13;
constexpr int kOutINCopy = 14;
constexpr int kOutIPE = 15;
constexpr int kOutP = 16;
constexpr int kOutP1 = 17; // .. 20
constexpr int kOutQ = 21;
constexpr int kOutQ1 = 22; // .. 25
constexpr int kOutS = 26;
constexpr int kOutS1 = 27; // .. 30
constexpr int kOutFrequency = 31;
constexpr int kOutLambda = 32;
constexpr int kOutLambda1 = 33; // .. 36
constexpr int kOutQS = 37;
constexpr int kOutQS1 = 38; // .. 41
constexpr int kOutLF = 42;  // (1 - |P|/S) signed by Q
constexpr int kOutLF1 = 43; // .. 46
constexpr int kOutMeanU = 47;
constexpr int kOutMeanI = 48;
constexpr int kOutMeanISigned = 49; // mean current signed by P
constexpr int kOutUDeviation = 50;  // largest deviation of a voltage from the mean voltage
constexpr int kOutIDeviation = 51;
constexpr int kOutUPos = 52;
constexpr int kOutUNeg = 53;
constexpr int kOutUZero = 54;
constexpr int kOutIPos = 55;
constexpr int kOutINeg = 56;
constexpr int kOutIZero = 57;
constexpr int kOutUnbUNegPos = 58;
constexpr int kOutUnbINegPos = 59;
constexpr int kOutUnbUZeroPos = 60;
constexpr int kOutUnbIZeroPos = 61;
    // Seven values each, for the reference voltage, U1N, U2N, U3N, U12, U23, U31.
constexpr int kOutMinUNom = 62;
constexpr int kOutMaxUNom = 69;
constexpr int kOutUnderdev = 76;
constexpr int kOutOverdev = 83;
constexpr int kOutQQuadrant1 = 90; // .. 93: system Q in quadrant 1 .. 4 (magnitude)
constexpr int kOutPImport = 94;    // P when >= 0
constexpr int kOutPExport = 95;    // -P when < 0
constexpr int kOutQImport = 96;
constexpr int kOutQExport = 97;
constexpr int kOutP1Import = 98;  // .. 101
constexpr int kOutP1Export = 102; // .. 105
constexpr int kOutQ1Import = 106; // .. 109
constexpr int kOutQ1Export = 110; // .. 113
constexpr int kOutMeanUphN = 114;
constexpr int kOutMeanUphPh = 115;
constexpr int kOutNumValues = 116;
} // namespace rmsout
