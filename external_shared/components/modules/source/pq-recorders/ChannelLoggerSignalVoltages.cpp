/*
 * Binds the signal-voltage record type and its cache size to the shared recorder template, which
 * does the caching, configuration refresh and stop.
 */
#include "ChannelLoggerSignalVoltages.h"

ChannelLoggerSignalVoltages::ChannelLoggerSignalVoltages(QObject* parent)
    : ChannelLoggerSignalVoltages("channel.ChannelLoggerSignalVoltages", parent)
{
}

ChannelLoggerSignalVoltages::ChannelLoggerSignalVoltages(const char* name, QObject* parent)
    : DisturbRecorderChannel(name, parent, LoggerDataSignalVoltages, CacheRecords)
{
}

ChannelLoggerSignalVoltages::~ChannelLoggerSignalVoltages() = default;

void ChannelLoggerSignalVoltages::calculateMeasuredvalue(const XtqInput<float, Quality>& /*input*/) {}

bool ChannelLoggerSignalVoltages::initialize()
{
    // Returns before the base's refresh, so changed keys wait for the next getNewConfiguration().
    if (isInitialized()) {
        return true;
    }
    return DisturbRecorderChannel::initialize();
}
