#include "ModuleRegistration.h"

#include "AcquisitionModule.h"
#include "ConfigReaderTypes.h"
#include "FunctionModules.h"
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
    functionmodules::registerFunctionModuleClasses();
}
