#pragma once
// Loads a register-table library by name and resolves its 22 exported data
// objects. The library stays loaded for the life of the process.

#include "MbCharacteristics.h"

#include <QLibrary>
#include <QString>

struct CharacteristicsSymbols
{
    unsigned char* gMbSlaveId = nullptr;
    unsigned char* gMbReportSlaveIdDataLen = nullptr;
    unsigned char* gMbReportSlaveIdData = nullptr;
    unsigned int* gOffsetRs485Settings = nullptr;
    unsigned int* gSizeOfRs485Settings = nullptr;
    unsigned int* gOffsetNetSettings = nullptr;
    unsigned int* gSizeOfNetSettings = nullptr;
    char* gNameNetInterface = nullptr;
    bool* gFreeModbusImageEnable = nullptr;
    std::vector<unsigned int>* gFreeModbusImageSize = nullptr;
    std::vector<const char*>* gFreeModbusImageNamePostfix = nullptr;
    bool* gUseVariantTypeReadRegisterGroups = nullptr;
    bool* gDisableAllCoilFuncs = nullptr;
    bool* gDisableReadWriteMultipleRegsFunc = nullptr;
    std::vector<MbReadGroupInfo>* gMbRegGroupsR = nullptr;
    std::vector<MbVariantReadGroupInfo>* gMbVariantRegGroupsR = nullptr;
    std::vector<MbWriteGroupInfo>* gMbRegGroupsW = nullptr;
    std::vector<MbReadGroupInfo>* gMbCoilGroupsR = nullptr;
    std::vector<MbWriteGroupInfo>* gMbCoilGroupsW = nullptr;
    std::vector<std::vector<MbReadGroupInfo>>* gMbFreeRegGroupsRW = nullptr;
    std::vector<std::vector<MbVariantReadGroupInfo>>* gMbFreeVariantRegGroupsRW = nullptr;
    std::vector<std::vector<MbReadGroupInfo>>* gMbFreeCoilGroupsRW = nullptr;
};

class CharacteristicsLibrary
{
public:
    CharacteristicsLibrary() = default;
    ~CharacteristicsLibrary() = default;  // the library is not unloaded
    CharacteristicsLibrary(const CharacteristicsLibrary&) = delete;
    CharacteristicsLibrary& operator=(const CharacteristicsLibrary&) = delete;

    // "ox-mb-characteristics", 4: looks for libox-mb-characteristics.so.4.
    bool load(const QString& name, int majorVersion);
    // A file name and a version text.
    bool load(const QString& fileName, const QString& version);
    bool resolveAll();
    // Why the last load failed: the library's own loader text when the file
    // could not be loaded, else the name of the first missing export.
    QString errorString() const { return mError.isEmpty() ? mLibrary.errorString() : mError; }

    const CharacteristicsSymbols& symbols() const { return mSymbols; }

private:
    QLibrary mLibrary;
    QString mError;
    CharacteristicsSymbols mSymbols;
};
