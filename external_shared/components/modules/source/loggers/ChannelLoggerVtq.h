#pragma once
// The value logger (module type LoggerVtq): one float value of each record
// on measuredvalue, the value at the connection's index (0.0 for a negative
// index), becomes one DataXtq<float> record with the record's time and
// quality. A record on reset deletes the logger's current data.

#include "ChannelBaseLoggerVtq.h"
#include "LoggerChannel.h"

#include <DataXtq.h>

using LoggerVtqChannel = LoggerChannel<ChannelBaseLoggerVtq, DataXtq<float>>;

class ChannelLoggerVtq : public LoggerVtqChannel
{
    Q_OBJECT

public:
    static constexpr LoggerType kLoggerType = LoggerTypeData;
    static constexpr LoggerDataType kDataType = LoggerDataXtqFloat;

    ChannelLoggerVtq();
    ~ChannelLoggerVtq() override;

    void calculateReset(const XtqInput<EtqFake, Quality>& input) override;
    // Drops what the cache holds, then the library deletes the logger's
    // current data (closeSeries: the series ends too).
    void removeActualLogger(bool closeSeries);

protected:
    bool fillValues(const Values& values, int index, DataXtq<float>& record) const override;
};
