// A register-table library that lacks gMbFreeCoilGroupsRW: the loader must refuse it.
#include "MbCharacteristics.h"

extern "C" {
// Defines the table symbols as plain data with C linkage, so they can be found by their unmangled
// names; no group in them holds an entry.
unsigned char gMbSlaveId = 1;
// Counts the bytes of the array below: the run indicator first, then one additional byte.
unsigned char gMbReportSlaveIdDataLen = 2;
unsigned char gMbReportSlaveIdData[2] = {0xFF, 0};
unsigned int gOffsetRs485Settings = 92;
unsigned int gSizeOfRs485Settings = 4;
unsigned int gOffsetNetSettings = 60;
unsigned int gSizeOfNetSettings = 4;
char gNameNetInterface[5] = "eth0";
bool gFreeModbusImageEnable = false;
std::vector<unsigned int> gFreeModbusImageSize;
std::vector<const char*> gFreeModbusImageNamePostfix;
bool gUseVariantTypeReadRegisterGroups = false;
bool gDisableAllCoilFuncs = false;
bool gDisableReadWriteMultipleRegsFunc = false;
// A lone record with count 0 stands for an empty table; its null entry pointer is never to be
// followed.
std::vector<MbReadGroupInfo> gMbRegGroupsR = {{0, 0, 0, nullptr}};
std::vector<MbVariantReadGroupInfo> gMbVariantRegGroupsR = {{0, 0, 0, nullptr}};
std::vector<MbWriteGroupInfo> gMbRegGroupsW = {{0, 0, 0, nullptr}};
std::vector<MbReadGroupInfo> gMbCoilGroupsR = {{0, 0, 0, nullptr}};
std::vector<MbWriteGroupInfo> gMbCoilGroupsW = {{0, 0, 0, nullptr}};
// One inner list per free image; the third field, 1, is the image index.
std::vector<std::vector<MbReadGroupInfo>> gMbFreeRegGroupsRW = {{{0, 0, 1, nullptr}}};
std::vector<std::vector<MbVariantReadGroupInfo>> gMbFreeVariantRegGroupsRW = {{{0, 0, 1, nullptr}}};
}
