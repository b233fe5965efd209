#include "ModuleRegistration.h"

#include "AcquisitionModule.h"
#include "ConfigReaderTypes.h"
#include "MoCaFactory.h"
#include "RmsModule.h"

#ifdef OX_HAVE_REMOTE_MODULES
#include "RemoteModules.h"
#endif

void registerModuleClasses()
{
    mocafactory::registerCoreClasses();
    oxgen::registerConfigReaders();
#ifdef OX_HAVE_REMOTE_MODULES
    remotemodules::registerRemoteModuleClasses();
#endif
    acquisition::registerAcquisitionModuleClasses();
    rmsmodule::registerRmsModuleClasses();
}
