#include "ModuleRegistration.h"

#include "ConfigReaderTypes.h"
#include "MoCaFactory.h"

#ifdef OX_HAVE_REMOTE_MODULES
#include "RemoteModules.h"
#endif
#ifdef OX_HAVE_ACQUISITION_MODULE
#include "AcquisitionModule.h"
#endif

void registerModuleClasses()
{
    mocafactory::registerCoreClasses();
    oxgen::registerConfigReaders();
#ifdef OX_HAVE_REMOTE_MODULES
    remotemodules::registerRemoteModuleClasses();
#endif
#ifdef OX_HAVE_ACQUISITION_MODULE
    acquisition::registerAcquisitionModuleClasses();
#endif
}
