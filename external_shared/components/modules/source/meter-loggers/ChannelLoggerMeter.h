#pragma once
// The meter logger (module type LoggerMeter): the reading of one meter (the
// value at the connection's index of a double record) once per calendar
// interval, as DataXtq<double> records stamped with the interval boundary.
// A reset record empties the cache and deletes the logger's current data;
// the running interval continues.

#include "ChannelBaseLoggerMeter.h"
#include "MeterLoggerChannel.h"

#include <DataXtq.h>

using LoggerMeterChannel = MeterLoggerChannel<ChannelBaseLoggerMeter, DataXtq<double>>;

class ChannelLoggerMeter : public LoggerMeterChannel
{
    Q_OBJECT

public:
    ChannelLoggerMeter();
    ~ChannelLoggerMeter() override;

    void calculateMeasuredvalue(const XtqInput<double, Quality>& input) override;
    void logReset(const QByteArray& name);

    double lastValue();

protected:
    QString itemKey(bool& changed) const override;
    DataXtq<double> rememberedRecord(const timespec& time, Quality quality) const override;
    void remember(const DataXtq<double>& record) override;
    void writeResetAudit(const XtqInput<EtqFake, Quality>& input) override;

private:
    double mLastValue = 0.0;
    bool mMissingReported = false;
};
