#include "LoggerModules.h"

#include "ChannelLoggerHarmonics.h"
#include "ChannelLoggerMean.h"
#include "ChannelLoggerVtq.h"
#include "ChannelLoggersControl.h"

#include <MoCaFactory.h>

OX_REGISTER_MOCA_CLASS(ChannelLoggerVtq);
OX_REGISTER_MOCA_CLASS(ChannelLoggerMean);
OX_REGISTER_MOCA_CLASS(ChannelLoggerHarmonics);
OX_REGISTER_MOCA_CLASS(ChannelLoggersControl);

namespace loggermodules {

int registerLoggerModuleClasses()
{
    int n = 0;
    n += mocafactory::registerMoCaClass<ChannelLoggerVtq>("ChannelLoggerVtq") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelLoggerMean>("ChannelLoggerMean") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelLoggerHarmonics>("ChannelLoggerHarmonics") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelLoggersControl>("ChannelLoggersControl") >= 0 ? 1 : 0;
    return n;
}

} // namespace loggermodules
