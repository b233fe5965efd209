#pragma once
// The harmonics logger (module type LoggerHarmonics): up to 51 values of
// each record on measuredvalue, from the connection's index i on, become one
// DataXtqArray<float, 51> record: n = min(values - i, 51) values copied, the
// rest 0.0 (all 51 are 0.0 for a negative index). Every configuration it
// takes hands the device's maximum load current ("rms.MaxLoadCurrent", 0.0
// when the store has none) to the library as the first header parameter of
// its series.

#include "ChannelBaseLoggerHarmonics.h"
#include "LoggerChannel.h"

#include <LoggerRecords.h>

using LoggerHarmonicsChannel = LoggerChannel<ChannelBaseLoggerHarmonics, DataXtqArray<float, 51>>;

class ChannelLoggerHarmonics : public LoggerHarmonicsChannel
{
    Q_OBJECT

public:
    static constexpr LoggerType kLoggerType = LoggerTypeData;
    static constexpr LoggerDataType kDataType = LoggerDataXtqArray;
    static constexpr int kValues = 51;

    ChannelLoggerHarmonics();
    ~ChannelLoggerHarmonics() override;

    void calculateReset(const XtqInput<EtqFake, Quality>& input) override;
    // "rms.MaxLoadCurrent"; 0.0 when it cannot be read.
    float getMaxLoadCurrent();
    // Hands (maximum load current, 0.0) to the library.
    void getHeaderParameters();

protected:
    bool fillValues(const Values& values, int index, DataXtqArray<float, 51>& record) const override;
    void keysRead() override { getHeaderParameters(); }
};
