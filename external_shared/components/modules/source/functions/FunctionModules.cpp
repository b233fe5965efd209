/*
 * Makes the function-block classes known to the module factory in two ways: through one macro line
 * per class at namespace scope, and through a function that registers the same classes explicitly
 * and counts the successes. Both lists name the same fourteen classes, so a new class has to be
 * added to each of them and its header included above.
 */
#include "FunctionModules.h"

#include "ChannelBasicSecurity.h"
#include "ChannelConst.h"
#include "ChannelCsvGenerator.h"
#include "ChannelDisplay.h"
#include "ChannelDtqToVtq.h"
#include "ChannelErrors.h"
#include "ChannelExpFkt.h"
#include "ChannelFilterValidity.h"
#include "ChannelHistory.h"
#include "ChannelLimit.h"
#include "ChannelLogicFunction.h"
#include "ChannelSumAlarm.h"
#include "ChannelVtqConcatenator.h"
#include "ChannelVtqCutter.h"
#include "MoCaFactory.h"

// The macro takes the bare class name, while the function below passes the name as a string; the
// two spellings must agree for a class to be found under one name.
OX_REGISTER_MOCA_CLASS(ChannelLogicFunction);
OX_REGISTER_MOCA_CLASS(ChannelSumAlarm);
OX_REGISTER_MOCA_CLASS(ChannelVtqConcatenator);
OX_REGISTER_MOCA_CLASS(ChannelVtqCutter);
OX_REGISTER_MOCA_CLASS(ChannelErrors);
OX_REGISTER_MOCA_CLASS(ChannelHistory);
OX_REGISTER_MOCA_CLASS(ChannelFilterValidity);
OX_REGISTER_MOCA_CLASS(ChannelLimit);
OX_REGISTER_MOCA_CLASS(ChannelExpFkt);
OX_REGISTER_MOCA_CLASS(ChannelConst);
OX_REGISTER_MOCA_CLASS(ChannelBasicSecurity);
OX_REGISTER_MOCA_CLASS(ChannelDisplay);
OX_REGISTER_MOCA_CLASS(ChannelCsvGenerator);
OX_REGISTER_MOCA_CLASS(ChannelDtqToVtq);

namespace functionmodules {

int registerFunctionModuleClasses()
{
    int registered = 0;
    // The comparison binds tighter than +=, so each line adds 1 or 0. A negative answer from the
    // factory does not stop the remaining registrations: with two refusals the function answers
    // 12.
    registered += mocafactory::registerMoCaClass<ChannelLogicFunction>("ChannelLogicFunction") >= 0;
    registered += mocafactory::registerMoCaClass<ChannelSumAlarm>("ChannelSumAlarm") >= 0;
    registered += mocafactory::registerMoCaClass<ChannelVtqConcatenator>("ChannelVtqConcatenator") >= 0;
    registered += mocafactory::registerMoCaClass<ChannelVtqCutter>("ChannelVtqCutter") >= 0;
    registered += mocafactory::registerMoCaClass<ChannelErrors>("ChannelErrors") >= 0;
    registered += mocafactory::registerMoCaClass<ChannelHistory>("ChannelHistory") >= 0;
    registered += mocafactory::registerMoCaClass<ChannelFilterValidity>("ChannelFilterValidity") >= 0;
    registered += mocafactory::registerMoCaClass<ChannelLimit>("ChannelLimit") >= 0;
    registered += mocafactory::registerMoCaClass<ChannelExpFkt>("ChannelExpFkt") >= 0;
    registered += mocafactory::registerMoCaClass<ChannelConst>("ChannelConst") >= 0;
    registered += mocafactory::registerMoCaClass<ChannelBasicSecurity>("ChannelBasicSecurity") >= 0;
    registered += mocafactory::registerMoCaClass<ChannelDisplay>("ChannelDisplay") >= 0;
    registered += mocafactory::registerMoCaClass<ChannelCsvGenerator>("ChannelCsvGenerator") >= 0;
    registered += mocafactory::registerMoCaClass<ChannelDtqToVtq>("ChannelDtqToVtq") >= 0;
    return registered;
}

} // namespace functionmodules
