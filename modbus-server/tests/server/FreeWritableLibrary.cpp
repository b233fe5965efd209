// A register-table library for the servers' tests: no process-image groups,
// one free image "Test_Writable" of 16 bytes with a writable register group
// (100-103, bytes 0-7) and a writable coil group (10-12, bytes 8-13).
#include "MbCharacteristics.h"

namespace {
// One entry per register, two bytes apart: register 101 is entry 1 at byte 2. The null addresses
// are filled in by rebase.
MbReadEntry eRegisters[] = {{0, nullptr}, {2, nullptr}, {4, nullptr}, {6, nullptr}};
// Each coil takes a 16-bit word of its own, so coil 11 is entry 1 at byte 10.
MbReadEntry eCoils[] = {{8, nullptr}, {10, nullptr}, {12, nullptr}};
}  // namespace

extern "C" {
unsigned char gMbSlaveId = 1;
unsigned char gMbReportSlaveIdDataLen = 2;
unsigned char gMbReportSlaveIdData[2] = {0xFF, 0};
unsigned int gOffsetRs485Settings = 92;
unsigned int gSizeOfRs485Settings = 4;
unsigned int gOffsetNetSettings = 60;
unsigned int gSizeOfNetSettings = 4;
char gNameNetInterface[5] = "eth0";
bool gFreeModbusImageEnable = true;
std::vector<unsigned int> gFreeModbusImageSize = {16};
std::vector<const char*> gFreeModbusImageNamePostfix = {"Test_Writable"};
bool gUseVariantTypeReadRegisterGroups = false;
bool gDisableAllCoilFuncs = false;
bool gDisableReadWriteMultipleRegsFunc = false;
// A lone group without registers matches no address, so lookups go on to the free image.
std::vector<MbReadGroupInfo> gMbRegGroupsR = {{0, 0, 0, nullptr}};
std::vector<MbVariantReadGroupInfo> gMbVariantRegGroupsR = {{0, 0, 0, nullptr}};
std::vector<MbWriteGroupInfo> gMbRegGroupsW = {{0, 0, 0, nullptr}};
std::vector<MbReadGroupInfo> gMbCoilGroupsR = {{0, 0, 0, nullptr}};
std::vector<MbWriteGroupInfo> gMbCoilGroupsW = {{0, 0, 0, nullptr}};
// The empty group at 104 closes the table; without it search would find no group beyond 100-103
// and refuse them.
std::vector<std::vector<MbReadGroupInfo>> gMbFreeRegGroupsRW = {{{100, 4, 1, eRegisters}, {104, 0, 1, nullptr}}};
// This placeholder serves no register but must exist, since rebase reads the image index from the
// first group.
std::vector<std::vector<MbVariantReadGroupInfo>> gMbFreeVariantRegGroupsRW = {{{0, 0, 1, nullptr}}};
std::vector<std::vector<MbReadGroupInfo>> gMbFreeCoilGroupsRW = {{{10, 3, 1, eCoils}, {13, 0, 1, nullptr}}};
}
