/*
 * Makes the three trigger classes known to the factory by name, through the file-scope macros and
 * again when the function is called, which counts each registration whose result is not negative,
 * so 0 also counts.
 */
#include "TriggerModules.h"

#include "ChannelTriggerContainer.h"
#include "ChannelTriggerRms.h"
#include "ChannelTriggerSignal.h"
#include "MoCaFactory.h"

OX_REGISTER_MOCA_CLASS(ChannelTriggerContainer);
OX_REGISTER_MOCA_CLASS(ChannelTriggerRms);
OX_REGISTER_MOCA_CLASS(ChannelTriggerSignal);

namespace triggermodules {

int registerTriggerModuleClasses()
{
    int count = 0;
    count += mocafactory::registerMoCaClass<ChannelTriggerContainer>("ChannelTriggerContainer") >= 0 ? 1 : 0;
    count += mocafactory::registerMoCaClass<ChannelTriggerRms>("ChannelTriggerRms") >= 0 ? 1 : 0;
    count += mocafactory::registerMoCaClass<ChannelTriggerSignal>("ChannelTriggerSignal") >= 0 ? 1 : 0;
    return count;
}

} // namespace triggermodules
