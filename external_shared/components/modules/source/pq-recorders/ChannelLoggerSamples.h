#pragma once
// The sample recorder (module type LoggerSamples; 56-byte
// DataSamplesBase<float, int> records, data type 9): the waveform excerpts
// of the events arrive on its Measuredvalue input, from the event
// recorder's Samplelogger output. The library keeps the nominal voltage and
// current factors of the acquisition ("rms.nominal.volt.factor",
// "rms.nominal.curr.factor") with the recorder's series as its header
// parameters, taken at initialize() and at each configuration refresh.

#include "ChannelBaseLoggerSamples.h"
#include "DisturbRecorderChannel.h"

#include <DataXtq.h>

class ChannelLoggerSamples : public DisturbRecorderChannel<ChannelBaseLoggerSamples, DataSamplesBase<float, int>>
{
    Q_OBJECT

public:
    static constexpr int CacheRecords = 180000;
    static constexpr int InitialMaxFileSize = 20000000;

    explicit ChannelLoggerSamples(QObject* parent = nullptr);
    ChannelLoggerSamples(const char* name, QObject* parent);
    ~ChannelLoggerSamples() override;

    bool isLoggerStarted() override { return loggerStartedFlag(); }
    // The refresh, then (started, records present) the skip step and the write.
    void calculateMeasuredvalue(const XtqInput<DataSamplesBase<float, int>, Quality>& input) override;
    // The two factors to the library.
    void getHeaderParameters();

protected:
    void configurationTaken() override { getHeaderParameters(); }
    void initialized() override { getHeaderParameters(); }

private:
    float* mVoltageFactor = nullptr;
    float* mCurrentFactor = nullptr;
};
