#pragma once
// Register-group records shared by the register-table libraries, the Modbus
// servers and the PROFINET gateway, and the 22 data objects that a table
// library exports under fixed names. A table library is data only; the
// servers load it by name and resolve these symbols (ModbusGroups).
//
// Tables are vectors of group records sorted by firstRegister, closed by a
// record with registerCount 0 and no entries whose firstRegister is the first
// register after the last group. Entry arrays are writable: the servers fill
// `address` (and, in variant entries, the converter function) in place.

#include <cstdint>
#include <vector>

// One converter call writes up to the rest of one converted value's
// registers at dst (high byte first), lowers registersLeft and returns how
// many registers it wrote.
using ConverterFunction = int (*)(unsigned char*& dst, std::uint16_t& registersLeft, const void* src,
                                  std::uint16_t wordIndex);

// XtqType codes that name the kind of a write target.
enum MbValueType : std::uint32_t {
    MbVtq = 2,
    MbBtq = 3,
    MbItq = 4,
    MbDtq = 7,
    MbEtq = 9,
};

struct MbReadEntry
{
    std::uint32_t byteOffset;  // of the 16-bit word this register (coil) carries
    void* address;             // image base + byteOffset, filled at start
};

struct MbReadGroupInfo
{
    std::uint32_t firstRegister;
    std::uint32_t registerCount;  // 0 only in the closing record
    std::uint32_t imageIndex;     // 0 = process image, k = k-th free image
    MbReadEntry* entries;
};

struct MbVariantReadEntry
{
    std::uint32_t byteOffset;  // of the whole source value
    void* address;
    // In the table the converter code (0-17); at start the function itself.
    union Converter {
        std::uintptr_t code;
        ConverterFunction function;
    } converter;
    std::uint16_t wordIndex;  // register of the converted value, 0 = most significant
};

struct MbVariantReadGroupInfo
{
    std::uint32_t firstRegister;
    std::uint32_t registerCount;
    std::uint32_t imageIndex;
    MbVariantReadEntry* entries;
};

struct MbWriteEntry
{
    std::uint32_t valueType;  // MbValueType of the target item
    const char* key;          // item key receiving the value
};

struct MbWriteGroupInfo
{
    std::uint32_t firstRegister;
    std::uint32_t registerCount;
    std::uint32_t imageIndex;
    MbWriteEntry* entries;
};

extern "C" {
extern unsigned char gMbSlaveId;
extern unsigned char gMbReportSlaveIdDataLen;
extern unsigned char gMbReportSlaveIdData[2];
extern unsigned int gOffsetRs485Settings;
extern unsigned int gSizeOfRs485Settings;
extern unsigned int gOffsetNetSettings;
extern unsigned int gSizeOfNetSettings;
extern char gNameNetInterface[5];
extern bool gFreeModbusImageEnable;
extern std::vector<unsigned int> gFreeModbusImageSize;
extern std::vector<const char*> gFreeModbusImageNamePostfix;
extern bool gUseVariantTypeReadRegisterGroups;
extern bool gDisableAllCoilFuncs;
extern bool gDisableReadWriteMultipleRegsFunc;
extern std::vector<MbReadGroupInfo> gMbRegGroupsR;
extern std::vector<MbVariantReadGroupInfo> gMbVariantRegGroupsR;
extern std::vector<MbWriteGroupInfo> gMbRegGroupsW;
extern std::vector<MbReadGroupInfo> gMbCoilGroupsR;
extern std::vector<MbWriteGroupInfo> gMbCoilGroupsW;
extern std::vector<std::vector<MbReadGroupInfo>> gMbFreeRegGroupsRW;
extern std::vector<std::vector<MbVariantReadGroupInfo>> gMbFreeVariantRegGroupsRW;
extern std::vector<std::vector<MbReadGroupInfo>> gMbFreeCoilGroupsRW;
}
