/*
 * Defines the defaulted constructors and destructors of both histogram loggers, whose behaviour
 * comes from their template base and traits.
 */
#include "ChannelLoggerHistogram.h"

ChannelLoggerHistogramFrequency::ChannelLoggerHistogramFrequency() = default;
ChannelLoggerHistogramFrequency::~ChannelLoggerHistogramFrequency() = default;

ChannelLoggerHistogramMainsSign::ChannelLoggerHistogramMainsSign() = default;
ChannelLoggerHistogramMainsSign::~ChannelLoggerHistogramMainsSign() = default;
