#pragma once
// The harmonic statistic array logger (module type LoggerStatisticArray):
// per logging interval the arrays of one input (a spectrum, one value per
// order) counted against 51 per-order limits (orders 0 and 1 without limit,
// orders 2 to 50 from the comma-separated ".limitSource" + ".harmLimit"
// list): an array lies outside when any order exceeds its limit. One
// DataStatisticBase<long> record per interval, the running record kept in
// the FRAM after every array.
//
// An array is counted in the record whose boundary it reaches or precedes;
// one that arrives after a boundary without an array at it closes the old
// record and is itself not counted. A record of more than 51 values counts
// its first 51 (one ERROR per configuration). ".LoggerInterval" 0 is
// refused (one ERROR per configuration) and nothing is counted until it is
// set; ".InputInterval" 0 counts no missing arrays.

#include "ChannelBaseLoggerStatisticArray.h"
#include "LoggerStatisticBase.h"

#include <XtqInput.h>

#include <array>

class ChannelLoggerStatisticArray : public ChannelBaseLoggerStatisticArray, public logger::LoggerStatisticBase
{
    Q_OBJECT

public:
    static constexpr int kLimits = 51;

    ChannelLoggerStatisticArray();
    ~ChannelLoggerStatisticArray() override;

    bool initialize() override;
    void applyNewConfiguration() override;
    void getNewConfiguration() override;
    void calculateMeasuredvalue(const XtqInput<float, Quality>& input) override;
    void calculateReset(const XtqInput<EtqFake, Quality>& input) override;
    void stop() override;

    QString getLoggerName() override;
    double getInterval() override;
    QString getConfiguratedMeasuredTypeId() override;

    void addValues(const float* values, timespec time, Quality quality, int count);
    void readDataFromFram();
    void safeDataToFram();

    const std::array<float, kLimits>& limits() const { return mLimits; }

private:
    std::array<float, kLimits> mLimits {};
    bool mEnabled = false;
    qint32 mExistence = 0;
    QString mLimitSource;
    bool mIntervalUsable = true;
    bool mLengthReported = false;
};
