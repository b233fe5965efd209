#pragma once
// Element records of the ring buffers and of the record kinds that carry
// excerpts of them (RmsXtq, DigitalXtq, SampleXtq). Both are plain,
// fixed-layout records: they are copied whole, as bytes, into ring buffers,
// record images and logger records.

#include "QualityFlags.h"
#include "Time32.h"

#include <type_traits>

// One value with its time and quality: time (int32 seconds, int32
// nanoseconds), quality word, value. DataXtq<float> and DataXtq<unsigned int>
// take 16 bytes, DataXtq<float[6]> 36. A new record is all zero.
template <typename T>
struct DataXtq
{
    Timespec32 mTime;
    Quality mQuality = QualityFlags::Ok;
    T mValue {};
};

// One sample of every sample channel at one time, 56 bytes: the time of the
// sample (int32 seconds, int32 nanoseconds), one 32-bit integer word that the
// sample recording keeps for itself (left 0 by the reader), then one value
// per sample channel in the order U1N, U2N, U3N, UN, U12, U23, U31, I1, I2,
// I3, IN. A new record is all zero.
template <typename T, typename U>
struct DataSamplesBase
{
    static constexpr int NumberOfChannels = 11;

    Timespec32 mTime;
    U mFlags {};
    T mValues[NumberOfChannels] {};
};

static_assert(sizeof(DataXtq<float>) == 16, "DataXtq<float> layout");
static_assert(sizeof(DataXtq<unsigned int>) == 16, "DataXtq<unsigned int> layout");
static_assert(sizeof(DataXtq<float[6]>) == 36, "DataXtq<float[6]> layout");
static_assert(sizeof(DataSamplesBase<float, int>) == 56, "DataSamplesBase<float, int> layout");
static_assert(std::is_trivially_copyable<DataXtq<float>>::value, "copied as bytes");
static_assert(std::is_trivially_copyable<DataSamplesBase<float, int>>::value, "copied as bytes");
