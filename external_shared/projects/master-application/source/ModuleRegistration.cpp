#include "ModuleRegistration.h"

#include "AcquisitionModule.h"
#include "ConfigReaderTypes.h"
#include "FlickerModule.h"
#include "MoCaFactory.h"
#include "RemoteModules.h"
#include "RcmModule.h"
#include "RmsModule.h"
#include "TempModule.h"

void registerModuleClasses()
{
    mocafactory::registerCoreClasses();
    oxgen::registerConfigReaders();
    remotemodules::registerRemoteModuleClasses();
    acquisition::registerAcquisitionModuleClasses();
    rmsmodule::registerRmsModuleClasses();
    flickermodule::registerFlickerModuleClasses();
    rcmmodule::registerRcmModuleClasses();
    tempmodule::registerTempModuleClasses();
}
