#pragma once
// Common base of modules and channels: a name, the core system, an optional
// module configuration and a stop flag, and the lifecycle operations that the
// core system drives (configure, initialise, stop, global-change notice).
//
// Modules and channels are created by class name through Qt's meta-type
// registry (MoCaFactory.h). Every class so created needs a default
// constructor.

#include <TrackObject.h>

#include <QByteArray>
#include <QObject>

#include <atomic>

class ConfigBase;
class CoreSystemInterface;
class ITCNode;
class QThread;

class MoCaItem : public QObject, public TrackObject
{
    Q_OBJECT

public:
    explicit MoCaItem(const QByteArray& name, QObject* parent = nullptr);
    explicit MoCaItem(QObject* parent = nullptr);
    ~MoCaItem() override;

    virtual bool configure(ITCNode& node);
    virtual bool configure();
    virtual bool initialize();
    virtual void initInterface(CoreSystemInterface* coreSystem);
    // Sets the stop flag; the polling loops of channels end when it is set.
    virtual void stop();
    virtual void checkConfigChanged();
    virtual void setGlobalConfigChangedFlag();

    QByteArray getName() const { return mName; }
    void setStopThread(bool stop) { mStopThread.store(stop); }
    bool isStopThread() const { return mStopThread.load(); }
    void setModuleConfig(ConfigBase* config) { mModuleConfig = config; }
    ConfigBase* getModuleConfig() const { return mModuleConfig; }
    CoreSystemInterface* getCoreSystem() const { return mCoreSystem; }

    // A new object of the module or channel class registered under
    // className, moved to thread (it stays in the calling thread when thread
    // is null), with the core system and the name set; null (and a critical
    // Qt message) when the class is not registered or cannot be created.
    static MoCaItem* CreateInstance(const QByteArray& className, const QByteArray& name, QThread* thread,
                                    CoreSystemInterface* coreSystem);

    // The module configuration object of the class className for this item;
    // null (and an ERROR) when it cannot be created.
    ConfigBase* CreateConfigInstance(const QByteArray& className, QThread* thread);

protected:
    QByteArray mName;
    CoreSystemInterface* mCoreSystem = nullptr;
    ConfigBase* mModuleConfig = nullptr;
    // Written by stop() on the stopping thread, read by polling loops.
    std::atomic<bool> mStopThread {false};
};
