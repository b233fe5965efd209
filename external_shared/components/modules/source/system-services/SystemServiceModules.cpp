/*
 * Registers five channel classes with the module factory and counts the successes.
 */
#include "SystemServiceModules.h"

#include "ChannelRtc.h"
#include "ChannelScheduler.h"
#include "ChannelStartup.h"
#include "ChannelSystemInfo.h"
#include "ChannelUPSControl.h"
#include "MoCaFactory.h"

namespace systemservices {

int registerSystemServiceClasses()
{
    int registered = 0;
    // The comparison adds 1 for a result of 0 or more and 0 for a negative one, so one failure
    // gives 4 and the later classes are still tried.
    registered += mocafactory::registerMoCaClass<ChannelRtc>("ChannelRtc") >= 0;
    registered += mocafactory::registerMoCaClass<ChannelScheduler>("ChannelScheduler") >= 0;
    registered += mocafactory::registerMoCaClass<ChannelUPSControl>("ChannelUPSControl") >= 0;
    registered += mocafactory::registerMoCaClass<ChannelStartup>("ChannelStartup") >= 0;
    registered += mocafactory::registerMoCaClass<ChannelSystemInfo>("ChannelSystemInfo") >= 0;
    return registered;
}

} // namespace systemservices
