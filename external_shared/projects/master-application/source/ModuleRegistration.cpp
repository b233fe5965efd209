#include "ModuleRegistration.h"

#include "AcquisitionModule.h"
#include "ConfigReaderTypes.h"
#include "DeformedPowerModule.h"
#include "FftModule.h"
#include "MoCaFactory.h"
#include "RemoteModules.h"
#include "RmsModule.h"
#include "ScopeModule.h"
#include "TriggerModules.h"

void registerModuleClasses()
{
    mocafactory::registerCoreClasses();
    oxgen::registerConfigReaders();
    remotemodules::registerRemoteModuleClasses();
    acquisition::registerAcquisitionModuleClasses();
    rmsmodule::registerRmsModuleClasses();
    fftmodule::registerFftModuleClasses();
    scopemodule::registerScopeModuleClasses();
    deformedpowermodule::registerDeformedPowerModuleClasses();
    triggermodules::registerTriggerModuleClasses();
}
