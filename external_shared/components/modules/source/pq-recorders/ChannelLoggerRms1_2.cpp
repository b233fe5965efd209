/*
 * Takes RMS excerpts from its input or by direct call, drops them while the recorder is stopped or
 * not started, and hands the rest to the shared write step.
 */
#include "ChannelLoggerRms1_2.h"

ChannelLoggerRms1_2::ChannelLoggerRms1_2(QObject* parent) : ChannelLoggerRms1_2("channel.LoggerRms1_2", parent) {}

ChannelLoggerRms1_2::ChannelLoggerRms1_2(const char* name, QObject* parent)
    : DisturbRecorderChannel(name, parent, LoggerDataHalfPeriodRms, CacheRecords)
{
}

ChannelLoggerRms1_2::~ChannelLoggerRms1_2() = default;

void ChannelLoggerRms1_2::calculateMeasuredvalue(const XtqInput<DataXtq<float>, Quality>& input)
{
    logRmsData(input.mXtq, 0);
}

void ChannelLoggerRms1_2::logRmsData(RmsXtqPointer values, unsigned firstIndex)
{
    if (isStopThread() || !loggerStartedFlag()) {
        return;
    }
    getNewConfiguration();
    if (!values) {
        return;
    }
    const unsigned n = values->getNumberOfValues();
    if (firstIndex >= n) {
        return;
    }
    // With 20 values and start index 5, the 15 records from data() + 5 go on.
    logRun(values->data() + firstIndex, static_cast<int>(n - firstIndex), *this);
}
