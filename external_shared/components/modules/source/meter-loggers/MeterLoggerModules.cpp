/*
 * Registers both logger classes with the module factory, through the macros and again in the
 * function, which counts one for each registration answered with zero or more.
 */
#include "MeterLoggerModules.h"

#include "ChannelLoggerMeter.h"
#include "ChannelLoggerSystemMeter.h"

#include <MoCaFactory.h>

OX_REGISTER_MOCA_CLASS(ChannelLoggerMeter);
OX_REGISTER_MOCA_CLASS(ChannelLoggerSystemMeter);

namespace meterloggers {

int registerMeterLoggerClasses()
{
    int n = 0;
    n += mocafactory::registerMoCaClass<ChannelLoggerMeter>("ChannelLoggerMeter") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelLoggerSystemMeter>("ChannelLoggerSystemMeter") >= 0 ? 1 : 0;
    return n;
}

} // namespace meterloggers
