#pragma once
// The statistic logger (module type LoggerStatistic): per logging interval
// (".LoggerInterval" seconds on the UTC grid) the values of one input inside
// and outside a band of limits, the missing ones (".InputInterval") and the
// OR of their qualities, one DataStatisticBase<long> record per interval.
// The limits are percent of a nominal value: the floats at ".limitSource"
// + ".upperLimit" / ".lowerLimit", times the nominal value of
// ".nominalSource" ("" 100, so the limits are absolute; "rms.SystemFrequency"
// 50 or 60 Hz by that key's 0 or 1; "0" the shared "rms.nominal.volt"; any
// other text the float at that key), times 0.01.
//
// A record is closed by the first value at or after its boundary: a value at
// the boundary still counts in it; a later one counts in the new record
// only when it is less than 0.8 input intervals late. The running record is
// kept in the FRAM after every value.
//
// ".LoggerInterval" 0 gives no grid: it is refused (one ERROR per
// configuration) and nothing is counted until it is set. ".InputInterval" 0
// counts no missing values. A value index (with ".inputIndex") beyond the
// record is not counted (one ERROR per configuration).

#include "ChannelBaseLoggerStatistic.h"
#include "LoggerStatisticBase.h"

#include <XtqInput.h>

class ChannelLoggerStatistic : public ChannelBaseLoggerStatistic, public logger::LoggerStatisticBase
{
    Q_OBJECT

public:
    ChannelLoggerStatistic();
    ~ChannelLoggerStatistic() override;

    bool initialize() override;
    void applyNewConfiguration() override;
    void getNewConfiguration() override;
    void calculateMeasuredvalue(const XtqInput<float, Quality>& input) override;
    void calculateReset(const XtqInput<EtqFake, Quality>& input) override;
    void stop() override;

    QString getLoggerName() override;
    double getInterval() override;
    QString getConfiguratedMeasuredTypeId() override;

    void readNominalValue();
    void addValue(float value, timespec time, Quality quality);
    void readDataFromFram();
    void safeDataToFram();

    float lowerLimit() const { return mLowerLimit; }
    float upperLimit() const { return mUpperLimit; }
    float nominalValue() const { return mNominalValue; }

private:
    void count(float value, const timespec& t, Quality quality);

    quint32 mValueOffset = 0;
    float* mNominalVolt = nullptr;
    bool mEnabled = false;
    qint32 mExistence = 0;
    QString mLimitSource;
    QString mNominalSource;
    bool mIntervalUsable = true;
    bool mIndexReported = false;
};
