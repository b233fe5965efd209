#pragma once
// Base of every configuration object. A configuration class of a module type
// ("CaConfig" followed by the type name) reads its keys from the
// configuration store under the full name of the channel that holds it, a
// dot and the key name. The base knows that channel, its owner, the core
// system and the store, and tells cheaply whether the store holds a newer
// configuration for the object's module.

#include <TrackObject.h>

#include <QByteArray>
#include <QString>

#include <atomic>

class CoreSystemInterface;
class QObject;
class QThread;

namespace oxdata {
class OxData;
}

class ConfigBase : public TrackObject
{
public:
    ConfigBase();
    ~ConfigBase() override;

    ConfigBase(const ConfigBase&) = delete;
    ConfigBase& operator=(const ConfigBase&) = delete;

    virtual void reserved();
    // Clears the object's set of changed-key flags (configuration classes
    // override it).
    virtual void clearChangedFlags();

    // Owner (the channel), its name and the core system.
    void initInterface(QObject* owner, const QByteArray& parentName, CoreSystemInterface* coreSystem);
    void setParentName(const QByteArray& parentName);

    // The full name of the channel whose keys this object reads; not owned,
    // it must outlive the object (the channel points it at its own name).
    void setChannelFullName(const QByteArray* fullName) { mChannelFullName = fullName; }
    const QByteArray* getChannelFullName() const { return mChannelFullName; }

    // The part of the channel full name before its first dot (the whole name
    // without a dot; empty while no name is set).
    QByteArray getModuleName() const;

    // Announces a global configuration change; may be called from any thread.
    void setGlobalConfigChangedFlag();
    // After an announced change (and once after construction): whether the
    // store holds configuration of this module changed since the last query.
    // Without an announcement it answers false without asking the store.
    bool newConfigurationAvailable();

    QObject* getOwner() const { return mOwner; }
    QByteArray getParentName() const { return mParentName; }
    CoreSystemInterface* getCoreSystem() const { return mCoreSystem; }
    oxdata::OxData* getStore() const { return mStore; }
    // Points the object at another store than the process-wide one (tests and
    // tools that serve the configuration themselves). The store must outlive
    // the object.
    void setStore(oxdata::OxData* store) { mStore = store; }

    // A new object of the configuration class registered under className
    // (mocafactory::registerConfigClass), with initInterface already called;
    // null when no such class is registered. The thread is not used:
    // configuration objects are no QObjects.
    static ConfigBase* CreateConfigInstance(const QString& className, QThread* thread, QObject* owner,
                                            const QByteArray& parentName, CoreSystemInterface* coreSystem);

protected:
    const QByteArray* mChannelFullName = nullptr;
    QObject* mOwner = nullptr;
    QByteArray mParentName;
    CoreSystemInterface* mCoreSystem = nullptr;
    oxdata::OxData* mStore = nullptr;
    int mChangeStamp = 0;

private:
    // Written by the core system's thread, read and cleared by the channel's.
    std::atomic<bool> mGlobalChanged {true};
};
