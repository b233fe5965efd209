#pragma once
// The record of the signal-voltage recorder, 36 bytes: time (int32 seconds,
// int32 nanoseconds), quality word, the six mains-signalling voltages U1N,
// U2N, U3N, U12, U23, U31. The layout of an element of the "SignalsU" ring
// (DataXtq<float[6]>), from which the signal-event recorder builds it.

#include <DataXtq.h>
#include <QualityFlags.h>
#include <Time32.h>

#include <cstring>
#include <type_traits>

struct DataSignalVoltages
{
    static constexpr int NumVoltages = 6;

    Timespec32 mTime;
    Quality mQuality = QualityFlags::Ok;
    float mValues[NumVoltages] {};

    static DataSignalVoltages fromElement(const DataXtq<float[6]>& element)
    {
        DataSignalVoltages r;
        r.mTime = element.mTime;
        r.mQuality = element.mQuality;
        for (int k = 0; k < NumVoltages; ++k) {
            r.mValues[k] = element.mValue[k];
        }
        return r;
    }
};

static_assert(sizeof(DataSignalVoltages) == 36, "DataSignalVoltages layout");
static_assert(sizeof(DataSignalVoltages) == sizeof(DataXtq<float[6]>), "the layout of a SignalsU element");
static_assert(std::is_trivially_copyable<DataSignalVoltages>::value, "copied as bytes");
