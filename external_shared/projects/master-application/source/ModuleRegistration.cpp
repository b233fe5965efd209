/*
 * Calls one registration function after another, the core classes first and the link classes last.
 * The entry runs it once the track system is up and before it creates the core system from the
 * meta data files, so the class names are already known when modules are built by name. It takes
 * no arguments, returns nothing and tests no result, so the caller learns nothing from it about
 * how a registration went.
 */
#include "ModuleRegistration.h"

#include "AcquisitionModule.h"
#include "CommModules.h"
#include "MeasSocket.h"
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
#include "ModbusImageModules.h"
#include "MoCaFactory.h"
#include "PqRecorderModules.h"
#include "NetworkModules.h"
#include "RemoteModules.h"
#include "RcmModule.h"
#include "RmsModule.h"
#include "TcpStreamModules.h"
#include "TempModule.h"
#include "ScopeModule.h"
#include "StatisticLoggerModules.h"
#include "TriggerModules.h"
#include "XsnModule.h"
#include "PhysicalIoModules.h"
#include "SystemServiceModules.h"

// A further module library needs both its header above and its call in this list. The call has to
// stay in this function, since the entry goes straight on to the start-up that creates modules; a
// class registered after that would come too late to be found by its name.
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
    pqrecorders::registerPqRecorderClasses();
    networkmodule::registerNetworkModuleClasses();
    xsnmodule::registerXsnModuleClasses();
    logbookmodules::registerLogbookModuleClasses();
    statisticloggermodules::registerStatisticLoggerModuleClasses();
    tcpstream::registerTcpStreamModuleClasses();
    commmodules::registerCommModuleClasses();
    modbusimage::registerModbusImageModuleClasses();
    physicalio::registerPhysicalIoClasses();
    systemservices::registerSystemServiceClasses();
    // The links over the USB network interface: classes the program carries
    // for its peers, created by no module.
    commlinks::registerLinkClasses();
}
