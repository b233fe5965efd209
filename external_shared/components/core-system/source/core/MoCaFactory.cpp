/*
 * Creates module, channel and configuration objects from Qt meta type ids. Registration stores,
 * beside the type known to Qt, the casts that turn Qt's untyped pointer into a usable base
 * pointer, and creation looks these up by id.
 */
#include "MoCaFactory.h"

#include "MoCaItem.h"
#include "Module.h"

#include <map>
#include <mutex>
#include <string>

namespace mocafactory {

namespace {

struct Registration
{
    std::string className;
    MoCaCast mocaCast = nullptr;
    ConfigCast configCast = nullptr;
};

// Built on first use: module libraries register during their static
// initialisation, in any order.
struct Registry
{
    std::mutex mutex;
    std::map<int, Registration> types;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

// Hands out a copy, so the lock is released before any object is constructed. A constructor may
// therefore use the factory itself without blocking on the mutex, which is not recursive.
bool lookup(int typeId, Registration* out)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.types.find(typeId);
    if (it == r.types.end()) {
        return false;
    }
    *out = it->second;
    return true;
}

// Constructs the object in memory of the registered size; the destructor of
// the class frees it (delete through the virtual destructor).
void* construct(int typeId)
{
    return QMetaType::create(typeId, nullptr);
}

} // namespace

// Registering the same name and class again returns the first id. A name held by another class, or
// known to Qt but not to this registry, gives -1. The lock spans check and registration, so two
// threads cannot both find the name free here.
int registerType(const QByteArray& name, const char* className, QMetaType::Destructor destructor,
                 QMetaType::Constructor constructor, int size, MoCaCast mocaCast, ConfigCast configCast)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const int existing = QMetaType::type(name.constData());
    if (existing != QMetaType::UnknownType) {
        auto it = r.types.find(existing);
        if (it == r.types.end() || it->second.className != className) {
            qCritical("Cannot register class %s: the name is taken by another type", name.constData());
            return -1;
        }
        return existing;
    }
    const int id = QMetaType::registerNormalizedType(
        name, destructor, constructor, size,
        QMetaType::TypeFlags(QMetaType::NeedsConstruction | QMetaType::NeedsDestruction), nullptr);
    if (id <= 0) {
        return id;
    }
    Registration& entry = r.types[id];
    entry.className = className;
    entry.mocaCast = mocaCast;
    entry.configCast = configCast;
    return id;
}

// Returns null for an id without a mocaCast, such as a configuration class. The cast is needed
// because a base class may lie at another address than the whole object the void pointer refers
// to.
MoCaItem* createMoCaItem(int typeId)
{
    Registration entry;
    if (!lookup(typeId, &entry) || entry.mocaCast == nullptr) {
        return nullptr;
    }
    void* object = construct(typeId);
    return object != nullptr ? entry.mocaCast(object) : nullptr;
}

ConfigBase* createConfig(int typeId)
{
    Registration entry;
    if (!lookup(typeId, &entry) || entry.configCast == nullptr) {
        return nullptr;
    }
    void* object = construct(typeId);
    return object != nullptr ? entry.configCast(object) : nullptr;
}

// MetaInfo creates its modules under the name "Module", so that name has to be registered before
// createModuleList runs.
void registerCoreClasses()
{
    registerMoCaClass<MoCaItem>("MoCaItem");
    registerMoCaClass<Module>("Module");
}

} // namespace mocafactory
