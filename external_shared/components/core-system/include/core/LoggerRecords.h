#pragma once
// The fixed-size records the logger modules hand to the logger library
// (LoggerTemplate<T>). They are a storage format: little-endian, packed as
// listed, every padding word 0; the library stores them byte for byte.
// A time is 32-bit seconds then 32-bit nanoseconds; Quality is the 32-bit
// flag word of the value records.
//
//   record                          bytes  LoggerDataType
//   DataXtq<float>                     16  1 (DataXtq.h)
//   DataXtq<double>                    24  2 (DataXtq.h; bytes 12..15 are
//                                            padding, stored as 0)
//   DataMean                           24  3
//   DataXtqArray<float, 51>           216  13
//   DataHistogram<2650>, <200>   10640, 840 12
//   DataStatisticBase<long>            32  14 (DataStatisticBase.h)
//   DataMeanMinMaxArray<float, 12>    156  23
//   DataMeanMinMaxArray<float, 24>    300  29
//   DataSystemMeter                    48  30
//   DataEvent                          24  logbooks (DataEvent.h)

#include "DataXtq.h"
#include "QualityFlags.h"
#include "Time32.h"

#include "DataEvent.h"
#include "DataStatisticBase.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Minimum, mean and maximum of one aggregation interval.
struct DataMean
{
    Timespec32 mTime;
    Quality mQuality = QualityFlags::Ok;
    float mMin = 0.0f;
    float mMean = 0.0f;
    float mMax = 0.0f;
};

// Up to N values of one record.
template <typename T, int N>
struct DataXtqArray
{
    static constexpr int NumberOfValues = N;
    Timespec32 mTime;
    Quality mQuality = QualityFlags::Ok;
    T mValues[N] {};
};

// One histogram of N classes.
template <int N>
struct DataHistogram
{
    static constexpr int NumberOfClasses = N;
    Timespec32 timeEnd;     // time of the last value counted
    Timespec32 timeStart;   // time of the first value
    std::int32_t reserved = 0;
    float lowerLimit = 0.0f;
    float upperLimit = 0.0f;
    std::int32_t total = 0;           // values counted
    std::int32_t missing = 0;         // maxDataElements - total
    std::int32_t maxDataElements = 0; // values expected in the period
    float percent[N] {};              // share per class, in percent
};

// N means, minima and maxima of one record.
template <typename T, int N>
struct DataMeanMinMaxArray
{
    static constexpr int NumberOfValues = N;
    Timespec32 mTime;
    Quality mQuality = QualityFlags::Ok;
    T mMeans[N] {};
    T mMinima[N] {};
    T mMaxima[N] {};
};

// The four meter values of the system meter logger.
struct DataSystemMeter
{
    static constexpr int NumberOfValues = 4;
    Timespec32 mTime;
    Quality mQuality = QualityFlags::Ok;
    std::uint32_t mPadding = 0;
    double mValues[NumberOfValues] {};
};

using DataXtqArrayFloat51 = DataXtqArray<float, 51>;
using DataMeanMinMaxArrayFloat12 = DataMeanMinMaxArray<float, 12>;

static_assert(sizeof(DataXtq<double>) == 24 && offsetof(DataXtq<double>, mValue) == 16, "DataXtq<double> layout");
static_assert(sizeof(DataMean) == 24, "DataMean layout");
static_assert(offsetof(DataMean, mQuality) == 8 && offsetof(DataMean, mMin) == 12 && offsetof(DataMean, mMean) == 16 &&
                  offsetof(DataMean, mMax) == 20,
              "DataMean layout");
static_assert(sizeof(DataXtqArray<float, 51>) == 216 && offsetof(DataXtqArrayFloat51, mValues) == 12,
              "DataXtqArray<float, 51> layout");
static_assert(sizeof(DataHistogram<2650>) == 10640 && sizeof(DataHistogram<200>) == 840, "DataHistogram size");
static_assert(offsetof(DataHistogram<200>, timeStart) == 8 && offsetof(DataHistogram<200>, reserved) == 16 &&
                  offsetof(DataHistogram<200>, lowerLimit) == 20 && offsetof(DataHistogram<200>, upperLimit) == 24 &&
                  offsetof(DataHistogram<200>, total) == 28 && offsetof(DataHistogram<200>, missing) == 32 &&
                  offsetof(DataHistogram<200>, maxDataElements) == 36 && offsetof(DataHistogram<200>, percent) == 40,
              "DataHistogram layout");
static_assert(sizeof(DataMeanMinMaxArray<float, 12>) == 156 && sizeof(DataMeanMinMaxArray<float, 24>) == 300,
              "DataMeanMinMaxArray size");
static_assert(offsetof(DataMeanMinMaxArrayFloat12, mMeans) == 12 &&
                  offsetof(DataMeanMinMaxArrayFloat12, mMinima) == 60 &&
                  offsetof(DataMeanMinMaxArrayFloat12, mMaxima) == 108,
              "DataMeanMinMaxArray layout");
static_assert(sizeof(DataSystemMeter) == 48 && offsetof(DataSystemMeter, mPadding) == 12 &&
                  offsetof(DataSystemMeter, mValues) == 16,
              "DataSystemMeter layout");
static_assert(sizeof(DataStatisticBase<long>) == 32, "DataStatisticBase layout");
static_assert(sizeof(DataEvent) == 24, "DataEvent layout");
static_assert(std::is_trivially_copyable<DataMean>::value && std::is_trivially_copyable<DataHistogram<200>>::value &&
                  std::is_trivially_copyable<DataMeanMinMaxArray<float, 12>>::value &&
                  std::is_trivially_copyable<DataSystemMeter>::value &&
                  std::is_trivially_copyable<DataXtqArray<float, 51>>::value,
              "logger records are copied as bytes");
