#pragma once
// State shared by the parts of one Modbus server process (each forked
// process has its own copy). Kept in a namespace: the table library exports
// data objects of the same names.

#include "MbShmStruct.h"
#include "ModbusGroups.h"

#include <log4cxx/logger.h>

#include <atomic>
#include <vector>

namespace oxcoreio {
class CoreIO;
}

namespace mbserver {

extern ModbusGroups* gMbGroupsPtr;
// Free image k is element k-1; a null header is an image that failed.
extern std::vector<MbShmStruct*> gMbShm;
extern oxcoreio::CoreIO* gCoreIo;
extern bool gUseVariantTypeReadRegisterGroups;

}  // namespace mbserver

// The process id under "pid" in the logger's diagnostic context.
void updateMdcPid();

// The access object of this process, replaced; false when it cannot start.
bool initializeCoreIo(const log4cxx::LoggerPtr& logger);

// The identifier of the process image's System V segment, learnt in a
// short-lived child through the access library; -1 on failure.
int getSharedMemoryId();
// True when SIGTERM or SIGINT came while getSharedMemoryId waited for the
// main program's image (it then returns -1): a requested stop, not a fault.
bool stoppedWhileWaitingForImage();
int getShmIdFromStartAddress(const void* address, const log4cxx::LoggerPtr& logger);
// The same on a text in the form of /proc/self/maps.
int getShmIdFromMapsText(const void* address, const std::string& maps, const log4cxx::LoggerPtr& logger);

// Creates or opens the free images in list order; appends each data start
// to bases and each header to gMbShm (null for an image that failed, so
// that the positions of the others hold).
void createFreeImages(const std::vector<const char*>& postfixes, const std::vector<unsigned int>& sizes,
                      std::vector<void*>& bases, const log4cxx::LoggerPtr& logger);

// The free image's mutex, as the main program's writer takes it: waited for
// at most 1 s; a holder that died leaves it consistent again (WARN). 0 or
// an error number.
int lockFreeImage(MbShmStruct* header, const log4cxx::LoggerPtr& logger);

#ifdef OX_MB_TCP
// The stack's new-client function: this client process's own access object.
extern "C" bool eMBTCPNewClientCB();
#endif
