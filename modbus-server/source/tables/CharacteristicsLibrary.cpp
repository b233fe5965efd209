/*
 * Points a QLibrary at a register-table library and resolves the data objects it exports into one
 * CharacteristicsSymbols. The load overloads only set the file name and version; the first lookup
 * in resolveAll makes QLibrary load the file. The result is all or nothing: pointers are gathered
 * in a local copy and published once every lookup has succeeded, so after a failed load symbols()
 * holds only nulls.
 */
#include "CharacteristicsLibrary.h"

#include <dlfcn.h>

namespace {

// The dynamic loader's own text for a symbol the loaded library lacks
// (QLibrary keeps none after a failed lookup): the library is looked up once
// more through the loader, which then says why.
QString loaderError(const QString& fileName, const char* name)
{
    // RTLD_NOLOAD yields a handle only if the library is already resident. The handle counts as
    // one more reference, which dlclose gives back without unloading QLibrary's own.
    void* handle = ::dlopen(fileName.toLocal8Bit().constData(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return QStringLiteral("the library is no longer loaded");
    ::dlerror();
    const void* symbol = ::dlsym(handle, name);
    const char* text = symbol == nullptr ? ::dlerror() : nullptr;
    // The text belongs to the loader and a later dl call may overwrite it, so it is copied before
    // dlclose.
    const QString error = text ? QString::fromLocal8Bit(text) : QStringLiteral("no reason given");
    ::dlclose(handle);
    return error;
}

} // namespace

bool CharacteristicsLibrary::load(const QString& name, int majorVersion)
{
    mLibrary.setFileNameAndVersion(name, majorVersion);
    return resolveAll();
}

bool CharacteristicsLibrary::load(const QString& fileName, const QString& version)
{
    mLibrary.setFileNameAndVersion(fileName, version);
    return resolveAll();
}

bool CharacteristicsLibrary::resolveAll()
{
    mSymbols = CharacteristicsSymbols();
    mError.clear();
    CharacteristicsSymbols s;
    bool ok = true;
    // After the first failure the remaining calls return at once, so mError names the first
    // missing export.
    auto get = [this, &ok](auto*& field, const char* name) {
        if (!ok)
            return;
        QFunctionPointer p = mLibrary.resolve(name);
        if (!p) {
            // If the file itself could not be loaded, mError stays empty and errorString() falls
            // back to QLibrary's text.
            if (mLibrary.isLoaded())
                mError = QStringLiteral("Cannot resolve symbol \"%1\" in %2: %3")
                             .arg(QLatin1String(name), mLibrary.fileName(), loaderError(mLibrary.fileName(), name));
            ok = false;
            return;
        }
        // resolve() returns a function pointer although the exports are data. The type comes from
        // the field alone, so field and export must be declared alike.
        field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(p);
    };
    get(s.gMbSlaveId, "gMbSlaveId");
    get(s.gMbReportSlaveIdDataLen, "gMbReportSlaveIdDataLen");
    get(s.gMbReportSlaveIdData, "gMbReportSlaveIdData");
    get(s.gOffsetRs485Settings, "gOffsetRs485Settings");
    get(s.gSizeOfRs485Settings, "gSizeOfRs485Settings");
    get(s.gOffsetNetSettings, "gOffsetNetSettings");
    get(s.gSizeOfNetSettings, "gSizeOfNetSettings");
    get(s.gNameNetInterface, "gNameNetInterface");
    get(s.gFreeModbusImageEnable, "gFreeModbusImageEnable");
    get(s.gFreeModbusImageSize, "gFreeModbusImageSize");
    get(s.gFreeModbusImageNamePostfix, "gFreeModbusImageNamePostfix");
    get(s.gUseVariantTypeReadRegisterGroups, "gUseVariantTypeReadRegisterGroups");
    get(s.gDisableAllCoilFuncs, "gDisableAllCoilFuncs");
    get(s.gDisableReadWriteMultipleRegsFunc, "gDisableReadWriteMultipleRegsFunc");
    get(s.gMbRegGroupsR, "gMbRegGroupsR");
    get(s.gMbVariantRegGroupsR, "gMbVariantRegGroupsR");
    get(s.gMbRegGroupsW, "gMbRegGroupsW");
    get(s.gMbCoilGroupsR, "gMbCoilGroupsR");
    get(s.gMbCoilGroupsW, "gMbCoilGroupsW");
    get(s.gMbFreeRegGroupsRW, "gMbFreeRegGroupsRW");
    get(s.gMbFreeVariantRegGroupsRW, "gMbFreeVariantRegGroupsRW");
    get(s.gMbFreeCoilGroupsRW, "gMbFreeCoilGroupsRW");
    if (ok)
        mSymbols = s;
    return ok;
}
