#pragma once
// What kind of logger a LoggerBase is and what kind of record it writes.
// Both are stored with every logger (table loggers) and decide how the
// library decodes a record into readable columns; the numbers are a stored
// format and never change. Other numbers are allowed: their records are kept
// byte for byte without decoded columns.

enum LoggerType : int {
    LoggerTypeNone = 0,
    LoggerTypeData = 1,     // value, meter, mean, harmonics, histogram, statistic loggers
    LoggerTypeEvent = 3,    // power-quality and signal events
    LoggerTypeRecorder = 4, // disturbance recordings (samples, half-period values)
};

enum LoggerDataType : int {
    LoggerDataNone = 0,
    LoggerDataXtqFloat = 1,          // DataXtq<float>, 16 bytes
    LoggerDataXtqDouble = 2,         // DataXtq<double>, 24 bytes
    LoggerDataMean = 3,              // DataMean, 24 bytes
    LoggerDataLogbookEntry = 4,      // DataEvent, 24 bytes (entries of the logbooks)
    LoggerDataPqEvent = 5,           // DataPqEvent, 232 bytes
    LoggerDataHalfPeriodRms = 8,     // DataXtq<float>, 16 bytes
    LoggerDataSamples = 9,           // DataSamplesBase<float, int>, 56 bytes
    LoggerDataSignalVoltages = 10,   // DataXtq<float[6]>, 36 bytes
    LoggerDataSignalEvent = 11,      // signal-event record, 48 bytes
    LoggerDataHistogram = 12,        // DataHistogram<N>, 40 + 4N bytes
    LoggerDataXtqArray = 13,         // DataXtqArray<float, 51>, 216 bytes
    LoggerDataStatistic = 14,        // DataStatisticBase<long>, 32 bytes
    LoggerDataMeanMinMax12 = 23,     // DataMeanMinMaxArray<float, 12>, 156 bytes
    LoggerDataMeanMinMax24 = 29,     // DataMeanMinMaxArray<float, 24>, 300 bytes
    LoggerDataSystemMeter = 30,      // DataSystemMeter, 48 bytes
};
