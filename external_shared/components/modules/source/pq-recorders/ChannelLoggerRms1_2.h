#pragma once
// The half-period RMS recorder of one RMS quantity (module type
// LoggerRms1_2; 16-byte DataXtq<float> records, data type 8). The event
// recorder finds it by the name of the quantity's RMS ring ("u1n_rmslogger"
// ...) and hands it each step's RMS excerpt with a start index
// (logRmsData), from the event recorder's thread. The recorder writes the
// excerpt from the start index on, skipping what it has logged already.

#include "ChannelBaseLoggerRms1_2.h"
#include "DisturbRecorderChannel.h"

#include <DataXtq.h>

class ChannelLoggerRms1_2 : public DisturbRecorderChannel<ChannelBaseLoggerRms1_2, DataXtq<float>>
{
    Q_OBJECT

public:
    static constexpr int CacheRecords = 10000;

    explicit ChannelLoggerRms1_2(QObject* parent = nullptr);
    ChannelLoggerRms1_2(const char* name, QObject* parent);
    ~ChannelLoggerRms1_2() override;

    // The input's excerpt from index 0.
    void calculateMeasuredvalue(const XtqInput<DataXtq<float>, Quality>& input) override;
    double getInterval() override { return 0.01; }
    // Nothing while the library has not started the logger or for a start
    // index at or beyond the excerpt's end; else the skip step and the write.
    void logRmsData(RmsXtqPointer values, unsigned firstIndex) override;

protected:
    bool copyEnabledAtInitialize() const override { return true; }
};
