/*
 * Enters the five recorder classes in the module factory by name, through the macros and again
 * through a function that counts successes.
 */
#include "PqRecorderModules.h"

#include "ChannelLoggerQualityEvent.h"
#include "ChannelLoggerRms1_2.h"
#include "ChannelLoggerSamples.h"
#include "ChannelLoggerSignalEvent.h"
#include "ChannelLoggerSignalVoltages.h"

#include <MoCaFactory.h>

OX_REGISTER_MOCA_CLASS(ChannelLoggerRms1_2);
OX_REGISTER_MOCA_CLASS(ChannelLoggerSamples);
OX_REGISTER_MOCA_CLASS(ChannelLoggerSignalVoltages);
OX_REGISTER_MOCA_CLASS(ChannelLoggerQualityEvent);
OX_REGISTER_MOCA_CLASS(ChannelLoggerSignalEvent);

namespace pqrecorders {

int registerPqRecorderClasses()
{
    // A result of 0 or more counts as one class and a negative one as none, without stopping the
    // later registrations: five successes give 5, one failure gives 4.
    int n = 0;
    n += mocafactory::registerMoCaClass<ChannelLoggerRms1_2>("ChannelLoggerRms1_2") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelLoggerSamples>("ChannelLoggerSamples") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelLoggerSignalVoltages>("ChannelLoggerSignalVoltages") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelLoggerQualityEvent>("ChannelLoggerQualityEvent") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelLoggerSignalEvent>("ChannelLoggerSignalEvent") >= 0 ? 1 : 0;
    return n;
}

} // namespace pqrecorders
