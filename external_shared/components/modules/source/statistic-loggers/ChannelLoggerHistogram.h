#pragma once
// The histogram logger modules: ChannelLoggerHistogramFrequency (module type
// LoggerHistogramFrequency, 2650 classes, a value every 10 s, sub type 0,
// the 10-minute tick not passed on, equal limits reported as "wrong
// Histogram Limits") and ChannelLoggerHistogramMainsSign (module type
// LoggerHistogramMainsSign, 200 classes, a value every 3 s, sub type 1).

#include "ChannelBaseLoggerHistogramFrequency.h"
#include "ChannelBaseLoggerHistogramMainsSign.h"
#include "HistogramLoggerChannel.h"

namespace logger {

// ValuePeriodSeconds: the value period where the store gives the measured
// item no interval of its own (the item's interval holds otherwise).
struct FrequencyHistogramTraits
{
    static constexpr int SubType = 0;
    static constexpr long ValuePeriodSeconds = 10;
    static constexpr bool PassesTick = false;
    static constexpr bool ReportsEqualLimits = true;
    static constexpr bool LimitsInLastInterval = true;
    static constexpr const char* ClassName = "ChannelLoggerHistogramFrequency";
};

struct MainsSignHistogramTraits
{
    static constexpr int SubType = 1;
    static constexpr long ValuePeriodSeconds = 3;
    static constexpr bool PassesTick = true;
    static constexpr bool ReportsEqualLimits = false;
    static constexpr bool LimitsInLastInterval = false;
    static constexpr const char* ClassName = "ChannelLoggerHistogramMainsSign";
};

} // namespace logger

class ChannelLoggerHistogramFrequency
    : public logger::HistogramLoggerChannel<ChannelBaseLoggerHistogramFrequency, 2650, logger::FrequencyHistogramTraits>
{
    Q_OBJECT

public:
    ChannelLoggerHistogramFrequency();
    ~ChannelLoggerHistogramFrequency() override;
};

class ChannelLoggerHistogramMainsSign
    : public logger::HistogramLoggerChannel<ChannelBaseLoggerHistogramMainsSign, 200, logger::MainsSignHistogramTraits>
{
    Q_OBJECT

public:
    ChannelLoggerHistogramMainsSign();
    ~ChannelLoggerHistogramMainsSign() override;
};
