#include "ModuleRegistration.h"

#include "ConfigReaderTypes.h"
#include "MoCaFactory.h"

void registerModuleClasses()
{
    mocafactory::registerCoreClasses();
    oxgen::registerConfigReaders();
}
