/*
 * Makes the mean, minimum and maximum module classes known to the MoCa factory by name, once
 * through the registration macros and once through a function that can be called explicitly and
 * counts its successes.
 */
#include "MeanModules.h"

#include "ChannelMeanArray51.h"
#include "ChannelMeanMinMax.h"
#include "ChannelMeanMinMaxArray.h"
#include "ChannelMinMax.h"

#include <MoCaFactory.h>

// A new module class needs an entry here and another in registerMeanModuleClasses, whose full
// count then grows by one.
OX_REGISTER_MOCA_CLASS(ChannelMeanMinMax);
OX_REGISTER_MOCA_CLASS(ChannelMeanArray51);
OX_REGISTER_MOCA_CLASS(ChannelMeanMinMaxArray12);
OX_REGISTER_MOCA_CLASS(ChannelMeanMinMaxArray24);
OX_REGISTER_MOCA_CLASS(ChannelMeanMinMaxArrayModuleSettings);
OX_REGISTER_MOCA_CLASS(ChannelMin);
OX_REGISTER_MOCA_CLASS(ChannelMax);
OX_REGISTER_MOCA_CLASS(ChannelMinMax);

namespace meanmodules {

int registerMeanModuleClasses()
{
    int n = 0;
    // A negative result counts as 0, so a total below 8 shows that a registration failed but not
    // which one.
    n += mocafactory::registerMoCaClass<ChannelMeanMinMax>("ChannelMeanMinMax") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelMeanArray51>("ChannelMeanArray51") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelMeanMinMaxArray12>("ChannelMeanMinMaxArray12") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelMeanMinMaxArray24>("ChannelMeanMinMaxArray24") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelMeanMinMaxArrayModuleSettings>("ChannelMeanMinMaxArrayModuleSettings")
                 >= 0
             ? 1
             : 0;
    n += mocafactory::registerMoCaClass<ChannelMin>("ChannelMin") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelMax>("ChannelMax") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelMinMax>("ChannelMinMax") >= 0 ? 1 : 0;
    return n;
}

} // namespace meanmodules
