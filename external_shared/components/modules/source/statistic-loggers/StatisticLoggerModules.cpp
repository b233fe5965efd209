/*
 * Makes the four logger classes known to the module factory under their class names, by the macros
 * below and again by an explicit call that counts the successes.
 */
#include "StatisticLoggerModules.h"

#include "ChannelLoggerHistogram.h"
#include "ChannelLoggerStatistic.h"
#include "ChannelLoggerStatisticArray.h"

#include <MoCaFactory.h>

OX_REGISTER_MOCA_CLASS(ChannelLoggerHistogramFrequency);
OX_REGISTER_MOCA_CLASS(ChannelLoggerHistogramMainsSign);
OX_REGISTER_MOCA_CLASS(ChannelLoggerStatistic);
OX_REGISTER_MOCA_CLASS(ChannelLoggerStatisticArray);

namespace statisticloggermodules {

int registerStatisticLoggerModuleClasses()
{
    int n = 0;
    // A result of zero or more counts as registered and a negative one does not, so the sum lies
    // between 0 and 4.
    n += mocafactory::registerMoCaClass<ChannelLoggerHistogramFrequency>("ChannelLoggerHistogramFrequency") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelLoggerHistogramMainsSign>("ChannelLoggerHistogramMainsSign") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelLoggerStatistic>("ChannelLoggerStatistic") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelLoggerStatisticArray>("ChannelLoggerStatisticArray") >= 0 ? 1 : 0;
    return n;
}

} // namespace statisticloggermodules
