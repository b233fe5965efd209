/*
 * Makes the meter module classes known to the factory by name, on two paths: the macros at static
 * initialization and the explicit function for callers that need the library linked in.
 */
#include "MeterModules.h"

#include "ChannelMeter.h"
#include "ChannelMeterPulseInput.h"
#include "ChannelOperationCounter.h"
#include "ChannelQuadMeter3.h"
#include "ChannelSumMeter.h"

#include <MoCaFactory.h>

OX_REGISTER_MOCA_CLASS(ChannelMeter);
OX_REGISTER_MOCA_CLASS(ChannelQuadMeter3);
OX_REGISTER_MOCA_CLASS(ChannelMeterPulseInput);
OX_REGISTER_MOCA_CLASS(ChannelOperationCounter);
OX_REGISTER_MOCA_CLASS(ChannelSumMeter);
OX_REGISTER_MOCA_CLASS(ChannelEnergyValues);

namespace metermodules {

// A class counts when its registration answers zero or more; a negative answer leaves it out, so a
// result below 6 shows that a registration failed.
int registerMeterModuleClasses()
{
    int n = 0;
    n += mocafactory::registerMoCaClass<ChannelMeter>("ChannelMeter") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelQuadMeter3>("ChannelQuadMeter3") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelMeterPulseInput>("ChannelMeterPulseInput") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelOperationCounter>("ChannelOperationCounter") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelSumMeter>("ChannelSumMeter") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelEnergyValues>("ChannelEnergyValues") >= 0 ? 1 : 0;
    return n;
}

} // namespace metermodules
