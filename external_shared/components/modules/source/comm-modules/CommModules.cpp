/*
 * Registers two channel classes with the module factory and counts those for which it answers a
 * result of 0 or more.
 */
#include "CommModules.h"

#include "ChannelPROFINET.h"
#include "ChannelRs485.h"
#include "MoCaFactory.h"

namespace commmodules {

int registerCommModuleClasses()
{
    int registered = 0;
    registered += mocafactory::registerMoCaClass<ChannelPROFINET>("ChannelPROFINET") >= 0;
    registered += mocafactory::registerMoCaClass<ChannelRs485>("ChannelRs485") >= 0;
    return registered;
}

} // namespace commmodules
