#pragma once
// A description of every generated configuration class CaConfig<Type>, in
// model order, for code that works on all types at once (tests, benchmarks,
// tools): create an object, configure it, write it back and reach its value
// and flag sets without naming the class. The records of each type are
// described by oxgen::ConfigRecordType (ConfigRecordTypes.h).

#include "ConfigRecordTypes.h"

#include <QByteArray>
#include <QList>
#include <QString>

class ConfigBase;
class QMutex;

namespace oxgen {

struct ConfigReaderType {
    int modelIndex;
    const char* className;          // "CaConfigFft"
    const ConfigRecordType* record; // the type's parameter set and flag sets

    // A new default object; a new copy of object (which must be of this class).
    ConfigBase* (*create)();
    ConfigBase* (*copy)(ConfigBase* object);
    // The operations of the class on an object of it. Every one stops the
    // program when the object is of another class.
    bool (*configure)(ConfigBase* object);
    void (*storeConfiguration)(ConfigBase* object);
    // The keys of the whole module under the module name: the changed ones
    // (mChanged) or all; each only where the store holds another value.
    // Answers how many keys were written.
    int (*storeModuleConfiguration)(ConfigBase* object, bool onlyChanged);
    void (*copyInitialized)(ConfigBase* object);
    void* (*params)(ConfigBase* object);      // mParams
    void* (*changed)(ConfigBase* object);     // mChanged
    void* (*initialized)(ConfigBase* object); // mInitialized
    QMutex* (*mutex)(ConfigBase* object);     // mMutex
};

int configReaderTypeCount();
// OX_REQUIREs 0 <= modelIndex < configReaderTypeCount().
const ConfigReaderType& configReaderType(int modelIndex);
// The type name ("Fft") or the class name ("CaConfigFft"); null when nothing
// matches.
const ConfigReaderType* findConfigReaderType(const QString& name);

// The meta-type id under which the class of that model index was registered
// at program start (registration runs in model order).
int configReaderMetaTypeId(int modelIndex);
// The number of configuration classes registered by name. Programs call it
// once so that the registering unit is linked in.
int registerConfigReaders();
// The user-role names that the registering unit builds at program start.
QList<QByteArray> configReaderUserRoles();

} // namespace oxgen
