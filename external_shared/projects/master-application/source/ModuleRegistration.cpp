#include "ModuleRegistration.h"

#include "AcquisitionModule.h"
#include "ConfigReaderTypes.h"
#include "FunctionModules.h"
#include "FlickerModule.h"
#include "DeformedPowerModule.h"
#include "FftModule.h"
#include "LogbookModules.h"
#include "LoggerModules.h"
#include "MeanModules.h"
#include "MeterLoggerModules.h"
#include "MeterModules.h"
#include "MoCaFactory.h"
#include "NetworkModules.h"
#include "RemoteModules.h"
#include "RcmModule.h"
#include "RmsModule.h"
#include "TempModule.h"
#include "ScopeModule.h"
#include "StatisticLoggerModules.h"
#include "TriggerModules.h"
#include "XsnModule.h"

void registerModuleClasses()
{
    mocafactory::registerCoreClasses();
    oxgen::registerConfigReaders();
    remotemodules::registerRemoteModuleClasses();
    acquisition::registerAcquisitionModuleClasses();
    rmsmodule::registerRmsModuleClasses();
    functionmodules::registerFunctionModuleClasses();
    flickermodule::registerFlickerModuleClasses();
    rcmmodule::registerRcmModuleClasses();
    tempmodule::registerTempModuleClasses();
    fftmodule::registerFftModuleClasses();
    scopemodule::registerScopeModuleClasses();
    deformedpowermodule::registerDeformedPowerModuleClasses();
    triggermodules::registerTriggerModuleClasses();
    loggermodules::registerLoggerModuleClasses();
    meanmodules::registerMeanModuleClasses();
    metermodules::registerMeterModuleClasses();
    meterloggers::registerMeterLoggerClasses();
    networkmodule::registerNetworkModuleClasses();
    xsnmodule::registerXsnModuleClasses();
    logbookmodules::registerLogbookModuleClasses();
    statisticloggermodules::registerStatisticLoggerModuleClasses();
}
