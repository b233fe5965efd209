#pragma once
// The signal-voltage recorder (module type LoggerSignalVoltages; 36-byte
// DataSignalVoltages records, data type 10). The signal-event recorder
// writes the records of its events straight into the recorder's logger
// (writeLoggerDatas, one record at a time, from its own thread) and keeps
// the recorder's last-logged time; the recorder's own Measuredvalue input
// records nothing. Like the other recorders it writes out its cache and
// closes its series at stop().

#include "ChannelBaseLoggerSignalVoltages.h"
#include "DataSignalVoltages.h"
#include "DisturbRecorderChannel.h"

class ChannelLoggerSignalVoltages : public DisturbRecorderChannel<ChannelBaseLoggerSignalVoltages, DataSignalVoltages>
{
    Q_OBJECT

public:
    static constexpr int CacheRecords = 610;

    explicit ChannelLoggerSignalVoltages(QObject* parent = nullptr);
    ChannelLoggerSignalVoltages(const char* name, QObject* parent);
    ~ChannelLoggerSignalVoltages() override;

    bool isLoggerStarted() override { return loggerStartedFlag(); }
    void calculateMeasuredvalue(const XtqInput<float, Quality>& input) override;
    // A second initialize once the library has initialised the logger
    // answers true without a refresh.
    bool initialize() override;
    // One record of the signal-event recorder, from its thread: written
    // when it is later than the last-logged time (an equal time counts as
    // logged), which then becomes its time, written or not; a refusal of
    // the library is counted and reported as for the other recorders.
    void logSignalVoltages(const DataSignalVoltages& record) { this->logRun(&record, 1, *this); }
};
