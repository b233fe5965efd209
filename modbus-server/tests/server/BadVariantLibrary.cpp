// A register-table library for the servers' tests, inconsistent on purpose:
// variant read groups, one free image "Test_Variant" of 4 bytes read as
// registers 200-201, whose second entry names the second register of a
// one-register value (its converter fills nothing).
#include "MbCharacteristics.h"

namespace {
MbVariantReadEntry eVariant[] = {{0, nullptr, {7}, 0}, {0, nullptr, {7}, 1}};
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
std::vector<unsigned int> gFreeModbusImageSize = {4};
std::vector<const char*> gFreeModbusImageNamePostfix = {"Test_Variant"};
bool gUseVariantTypeReadRegisterGroups = true;
bool gDisableAllCoilFuncs = false;
bool gDisableReadWriteMultipleRegsFunc = false;
std::vector<MbReadGroupInfo> gMbRegGroupsR = {{0, 0, 0, nullptr}};
std::vector<MbVariantReadGroupInfo> gMbVariantRegGroupsR = {{0, 0, 0, nullptr}};
std::vector<MbWriteGroupInfo> gMbRegGroupsW = {{0, 0, 0, nullptr}};
std::vector<MbReadGroupInfo> gMbCoilGroupsR = {{0, 0, 0, nullptr}};
std::vector<MbWriteGroupInfo> gMbCoilGroupsW = {{0, 0, 0, nullptr}};
std::vector<std::vector<MbReadGroupInfo>> gMbFreeRegGroupsRW = {{{0, 0, 1, nullptr}}};
std::vector<std::vector<MbVariantReadGroupInfo>> gMbFreeVariantRegGroupsRW = {{{200, 2, 1, eVariant},
                                                                                {202, 0, 1, nullptr}}};
std::vector<std::vector<MbReadGroupInfo>> gMbFreeCoilGroupsRW = {{{0, 0, 1, nullptr}}};
}
