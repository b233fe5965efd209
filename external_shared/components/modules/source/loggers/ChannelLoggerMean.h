#pragma once
// The mean logger (module type LoggerMean): the triple (mean, minimum,
// maximum) at the connection's index i of each record on measuredvalue
// becomes one DataMean record: mean = value i, minimum = value i + 1,
// maximum = value i + 2; a record of one or two values gives 0.0 for both
// extremes, a negative index 0.0 for all three.
//
// A record on reset drops the cache, deletes the logger's current data and
// writes an audit entry, every time, until the module is stopped.

#include "ChannelBaseLoggerMean.h"
#include "LoggerChannel.h"

#include <LoggerRecords.h>

using LoggerMeanChannel = LoggerChannel<ChannelBaseLoggerMean, DataMean>;

class ChannelLoggerMean : public LoggerMeanChannel
{
    Q_OBJECT

public:
    static constexpr LoggerType kLoggerType = LoggerTypeData;
    static constexpr LoggerDataType kDataType = LoggerDataMean;

    ChannelLoggerMean();
    ~ChannelLoggerMean() override;

    void calculateReset(const XtqInput<EtqFake, Quality>& input) override;
    // Sets the stop flag and closes the cache timer, at every call.
    void stop() override;
    // The audit entry of a reset: "Reset values of " and the name.
    void logReset(const QByteArray& name);

protected:
    bool fillValues(const Values& values, int index, DataMean& record) const override;
    // A measured item without an interval is reported; it is logged all the same.
    void initialized() override;
};
