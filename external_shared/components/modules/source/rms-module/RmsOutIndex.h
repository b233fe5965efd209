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

// The value names of the output in the meta data (the XtqValueName entries
// of "rms.rms.out"): a consumer's four-part source "rms.rms.out.<name>"
// selects the value at the name's position. The value at kOut<Name> above is
// named <Name>, the runs after it by their phase or quadrant (P1 .. P4); the
// names of the four seven-value runs end in their voltage (MinUNomRef for the
// reference voltage, MinUNomU1N, ...).
constexpr const char* kOutValueNames[kOutNumValues] = {
    "URef", "U1N", "U2N", "U3N", "UNE", "U12", "U23", "U31", "UNECopy", "IRef", "I1", "I2", "I3", "IN",
    "INCopy", "IPE", "P", "P1", "P2", "P3", "P4", "Q", "Q1", "Q2", "Q3", "Q4", "S", "S1", "S2", "S3", "S4",
    "Frequency", "Lambda", "Lambda1", "Lambda2", "Lambda3", "Lambda4", "QS", "QS1", "QS2", "QS3", "QS4", "LF",
    "LF1", "LF2", "LF3", "LF4", "MeanU", "MeanI", "MeanISigned", "UDeviation", "IDeviation", "UPos", "UNeg",
    "UZero", "IPos", "INeg", "IZero", "UnbUNegPos", "UnbINegPos", "UnbUZeroPos", "UnbIZeroPos", "MinUNomRef",
    "MinUNomU1N", "MinUNomU2N", "MinUNomU3N", "MinUNomU12", "MinUNomU23", "MinUNomU31", "MaxUNomRef",
    "MaxUNomU1N", "MaxUNomU2N", "MaxUNomU3N", "MaxUNomU12", "MaxUNomU23", "MaxUNomU31", "UnderdevRef",
    "UnderdevU1N", "UnderdevU2N", "UnderdevU3N", "UnderdevU12", "UnderdevU23", "UnderdevU31", "OverdevRef",
    "OverdevU1N", "OverdevU2N", "OverdevU3N", "OverdevU12", "OverdevU23", "OverdevU31", "QQuadrant1",
    "QQuadrant2", "QQuadrant3", "QQuadrant4", "PImport", "PExport", "QImport", "QExport", "P1Import",
    "P2Import", "P3Import", "P4Import", "P1Export", "P2Export", "P3Export", "P4Export", "Q1Import", "Q2Import",
    "Q3Import", "Q4Import", "Q1Export", "Q2Export", "Q3Export", "Q4Export", "MeanUphN", "MeanUphPh",
};
} // namespace rmsout
