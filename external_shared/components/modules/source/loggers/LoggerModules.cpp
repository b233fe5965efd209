/*
 * Makes six logger channel classes known to the MoCa factory under their class names. The macro
 * lines do this at namespace scope, and registerLoggerModuleClasses does it again when called,
 * counting the classes that the factory accepts.
 */
#include "LoggerModules.h"

#include "ChannelLoggerHarmonics.h"
#include "ChannelLoggerMeanMinMaxArray.h"
#include "ChannelLoggerMean.h"
#include "ChannelLoggerVtq.h"
#include "ChannelLoggersControl.h"

#include <MoCaFactory.h>

OX_REGISTER_MOCA_CLASS(ChannelLoggerVtq);
OX_REGISTER_MOCA_CLASS(ChannelLoggerMean);
OX_REGISTER_MOCA_CLASS(ChannelLoggerHarmonics);
OX_REGISTER_MOCA_CLASS(ChannelLoggersControl);
OX_REGISTER_MOCA_CLASS(ChannelLoggerMeanMinMax12);
OX_REGISTER_MOCA_CLASS(ChannelLoggerMeanMinMax24);

namespace loggermodules {

int registerLoggerModuleClasses()
{
    int n = 0;
    // A result of zero or more counts as registered, so a negative one leaves the total unchanged;
    // with six accepted classes the answer is 6.
    n += mocafactory::registerMoCaClass<ChannelLoggerVtq>("ChannelLoggerVtq") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelLoggerMean>("ChannelLoggerMean") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelLoggerHarmonics>("ChannelLoggerHarmonics") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelLoggersControl>("ChannelLoggersControl") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelLoggerMeanMinMax12>("ChannelLoggerMeanMinMax12") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelLoggerMeanMinMax24>("ChannelLoggerMeanMinMax24") >= 0 ? 1 : 0;
    return n;
}

} // namespace loggermodules
