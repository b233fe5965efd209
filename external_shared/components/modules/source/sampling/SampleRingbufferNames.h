#pragma once
// Names of the sample ring buffers, shared by every source of the sample
// path. Each source that includes this header gets its own copy of the
// tables.

#include <QString>

// Index of a sample ring buffer in cSampleRingbufferNames.
enum RingbufferNamesIndex : int
{
    RB_U1N = 0,
    RB_U2N = 1,
    RB_U3N = 2,
    RB_UN = 3,
    RB_I1 = 4,
    RB_I2 = 5,
    RB_I3 = 6,
    RB_IN = 7,
    RB_IPE = 8,
    RB_U12 = 9,
    RB_U23 = 10,
    RB_U31 = 11,
    RB_NUM_SAMPLE_BUFFERS = 12,
};

// The calibrated samples (float), written by the sample-buffer writer.
static const QString cSampleRingbufferNames[RB_NUM_SAMPLE_BUFFERS] = {
    QStringLiteral("U1N"), QStringLiteral("U2N"), QStringLiteral("U3N"), QStringLiteral("UN"),
    QStringLiteral("I1"),  QStringLiteral("I2"),  QStringLiteral("I3"),  QStringLiteral("IN"),
    QStringLiteral("IPE"), QStringLiteral("U12"), QStringLiteral("U23"), QStringLiteral("U31"),
};

// Event, quality and time of every sample (strEQT).
static const QString cSampleQualityRingbufferName = QStringLiteral("SampleQuality");

static const QString cVoltageRingbufferNames[7] = {
    QStringLiteral("U1N"), QStringLiteral("U2N"), QStringLiteral("U3N"), QStringLiteral("UN"),
    QStringLiteral("U12"), QStringLiteral("U23"), QStringLiteral("U31"),
};

static const QString cDecimatedRingbufferNames[7] = {
    QStringLiteral("U1_DEC"), QStringLiteral("U2_DEC"),  QStringLiteral("U3_DEC"),  QStringLiteral("U4_DEC"),
    QStringLiteral("U12_DEC"), QStringLiteral("U23_DEC"), QStringLiteral("U31_DEC"),
};

// The currents of current module m (1 to 10), k = 1 to 5 for I1, I2, I3,
// IN, IPE: entry 5 * (m - 1) + (k - 1).
static const QString cCurrentModuleRingbufferNames[50] = {
    QStringLiteral("CL_01_1"), QStringLiteral("CL_01_2"), QStringLiteral("CL_01_3"), QStringLiteral("CL_01_4"), QStringLiteral("CL_01_5"),
    QStringLiteral("CL_02_1"), QStringLiteral("CL_02_2"), QStringLiteral("CL_02_3"), QStringLiteral("CL_02_4"), QStringLiteral("CL_02_5"),
    QStringLiteral("CL_03_1"), QStringLiteral("CL_03_2"), QStringLiteral("CL_03_3"), QStringLiteral("CL_03_4"), QStringLiteral("CL_03_5"),
    QStringLiteral("CL_04_1"), QStringLiteral("CL_04_2"), QStringLiteral("CL_04_3"), QStringLiteral("CL_04_4"), QStringLiteral("CL_04_5"),
    QStringLiteral("CL_05_1"), QStringLiteral("CL_05_2"), QStringLiteral("CL_05_3"), QStringLiteral("CL_05_4"), QStringLiteral("CL_05_5"),
    QStringLiteral("CL_06_1"), QStringLiteral("CL_06_2"), QStringLiteral("CL_06_3"), QStringLiteral("CL_06_4"), QStringLiteral("CL_06_5"),
    QStringLiteral("CL_07_1"), QStringLiteral("CL_07_2"), QStringLiteral("CL_07_3"), QStringLiteral("CL_07_4"), QStringLiteral("CL_07_5"),
    QStringLiteral("CL_08_1"), QStringLiteral("CL_08_2"), QStringLiteral("CL_08_3"), QStringLiteral("CL_08_4"), QStringLiteral("CL_08_5"),
    QStringLiteral("CL_09_1"), QStringLiteral("CL_09_2"), QStringLiteral("CL_09_3"), QStringLiteral("CL_09_4"), QStringLiteral("CL_09_5"),
    QStringLiteral("CL_10_1"), QStringLiteral("CL_10_2"), QStringLiteral("CL_10_3"), QStringLiteral("CL_10_4"), QStringLiteral("CL_10_5"),
};
