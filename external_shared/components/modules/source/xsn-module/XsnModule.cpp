/*
 * Enters the external-sensor channel classes in the MoCa factory, each under its own class name as
 * the lookup string, and counts the successes.
 */
#include "XsnModule.h"

#include "ChannelXsn.h"
#include "ChannelXsnConfigurator.h"
#include "ChannelXsnInCalculation.h"
#include "ChannelXsnReader.h"
#include "ChannelXsnScopeBuffer.h"
#include "ChannelXsnSync.h"
#include "ChannelXsnSystem.h"
#include "MoCaFactory.h"


namespace xsnmodule {

int registerXsnModuleClasses()
{
    // A negative result from the factory adds 0 and the remaining classes are still tried, so 7
    // means all succeeded, while 6 tells that one failed but not which.
    int n = 0;
    n += mocafactory::registerMoCaClass<ChannelXsnReader>("ChannelXsnReader") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelXsnSync>("ChannelXsnSync") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelXsnConfigurator>("ChannelXsnConfigurator") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelXsn>("ChannelXsn") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelXsnSystem>("ChannelXsnSystem") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelXsnInCalculation>("ChannelXsnInCalculation") >= 0 ? 1 : 0;
    n += mocafactory::registerMoCaClass<ChannelXsnScopeBuffer>("ChannelXsnScopeBuffer") >= 0 ? 1 : 0;
    return n;
}

} // namespace xsnmodule
