#include "ModuleRegistration.h"

#include "AcquisitionModule.h"
#include "ConfigReaderTypes.h"
#include "LoggerModules.h"
#include "MeterLoggerModules.h"
#include "MeterModules.h"
#include "MoCaFactory.h"
#include "RemoteModules.h"
#include "RmsModule.h"

void registerModuleClasses()
{
    mocafactory::registerCoreClasses();
    oxgen::registerConfigReaders();
    remotemodules::registerRemoteModuleClasses();
    acquisition::registerAcquisitionModuleClasses();
    rmsmodule::registerRmsModuleClasses();
    loggermodules::registerLoggerModuleClasses();
    metermodules::registerMeterModuleClasses();
    meterloggers::registerMeterLoggerClasses();
}
