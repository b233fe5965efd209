/*
 * Registers the event/alarm logger and the temperature logger with the module factory;
 * registerLogbookModuleClasses() counts the results that are not negative, so 2 means both were
 * accepted.
 */
#include "LogbookModules.h"

#include "ChannelLoggerEventAlarm.h"
#include "ChannelLoggerTemp.h"

#include <MoCaFactory.h>

OX_REGISTER_MOCA_CLASS(ChannelLoggerEventAlarm);
OX_REGISTER_MOCA_CLASS(ChannelLoggerTemp);

namespace logbookmodules {

int registerLogbookModuleClasses()
{
    int n = 0;
    n += mocafactory::registerMoCaClass<ChannelLoggerEventAlarm>("ChannelLoggerEventAlarm") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelLoggerTemp>("ChannelLoggerTemp") >= 0 ? 1 : 0;
    return n;
}

} // namespace logbookmodules
