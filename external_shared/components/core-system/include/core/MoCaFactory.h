#pragma once
// Registration of module, channel and configuration classes by class name
// with Qt's meta-type registry, and creation of registered classes by name.
//
// A class is registered under its name with an in-place default constructor
// (the copy argument of the registry is ignored: these objects are never
// copied), an in-place destructor, its size and the flags NeedsConstruction
// and NeedsDestruction. The factory also remembers which registered types are
// module/channel classes and which are configuration classes, so that a name
// that the registry knows for some other type is never cast to one of them.
//
// Every module type registers its classes during static initialisation:
//     OX_REGISTER_MOCA_CLASS(ChannelEnergyValues)
//     OX_REGISTER_CONFIG_CLASS(CaConfigEnergyValues)

#include <QByteArray>
#include <QMetaType>

#include <new>
#include <typeinfo>

class ConfigBase;
class MoCaItem;

namespace mocafactory {

enum class Kind { MoCaItem, Config };

typedef MoCaItem* (*MoCaCast)(void*);
typedef ConfigBase* (*ConfigCast)(void*);

// Registers name with Qt's registry and records its kind; returns the type
// id (the same id when called again for the same class). A name that the
// registry already holds for another type is refused: -1 and a critical Qt
// message (creating by that name would build the other type).
int registerType(const QByteArray& name, const char* className, QMetaType::Destructor destructor,
                 QMetaType::Constructor constructor, int size, MoCaCast mocaCast, ConfigCast configCast);

// A new object of the registered module/channel class with that type id;
// null when the id is not such a class.
MoCaItem* createMoCaItem(int typeId);
// A new object of the registered configuration class; null when the id is
// not such a class.
ConfigBase* createConfig(int typeId);

template <typename T>
int registerMoCaClass(const char* name)
{
    return registerType(
        QByteArray(name), typeid(T).name(), [](void* where) { static_cast<T*>(where)->~T(); },
        [](void* where, const void*) -> void* { return new (where) T(); }, int(sizeof(T)),
        [](void* object) -> MoCaItem* { return static_cast<T*>(object); }, nullptr);
}

template <typename T>
int registerConfigClass(const char* name)
{
    return registerType(
        QByteArray(name), typeid(T).name(), [](void* where) { static_cast<T*>(where)->~T(); },
        [](void* where, const void*) -> void* { return new (where) T(); }, int(sizeof(T)), nullptr,
        [](void* object) -> ConfigBase* { return static_cast<T*>(object); });
}

// "MoCaItem" and "Module", which the core system registers when it is built.
void registerCoreClasses();

} // namespace mocafactory

#define OX_MOCA_CONCAT2(a, b) a##b
#define OX_MOCA_CONCAT(a, b) OX_MOCA_CONCAT2(a, b)

#define OX_REGISTER_MOCA_CLASS(Class)                                                                    \
    [[maybe_unused]] static const int OX_MOCA_CONCAT(sOxMoCaTypeId_, Class) = mocafactory::registerMoCaClass<Class>(#Class)
#define OX_REGISTER_CONFIG_CLASS(Class)                                                                  \
    [[maybe_unused]] static const int OX_MOCA_CONCAT(sOxConfigTypeId_, Class) = mocafactory::registerConfigClass<Class>(#Class)
