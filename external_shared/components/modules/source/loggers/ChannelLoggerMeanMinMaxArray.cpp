/*
 * Defines the constructors and destructors of the 12 and 24 value loggers, each handing its data
 * type to the shared template.
 */
#include "ChannelLoggerMeanMinMaxArray.h"

ChannelLoggerMeanMinMax12::ChannelLoggerMeanMinMax12() : LoggerMeanMinMaxArrayChannel(LoggerDataMeanMinMax12) {}
ChannelLoggerMeanMinMax12::~ChannelLoggerMeanMinMax12() = default;
ChannelLoggerMeanMinMax24::ChannelLoggerMeanMinMax24() : LoggerMeanMinMaxArrayChannel(LoggerDataMeanMinMax24) {}
ChannelLoggerMeanMinMax24::~ChannelLoggerMeanMinMax24() = default;
