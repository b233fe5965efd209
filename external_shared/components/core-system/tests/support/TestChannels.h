#pragma once
// Two small module types for tests and benchmarks of the module framework:
// TestSource (outputs voltage, tick and count; input reset) and TestSink
// (input voltage; output alarm). Their configuration classes read their keys
// from the configuration store the way the per-type configuration classes
// do: every key under the channel's full name, changed keys marked, the
// values made current under the object's mutex.

#include "Channel.h"
#include "ConfigBase.h"
#include "XtqTypes.h"

#include <QByteArray>
#include <QString>
#include <QThread>
#include <QVariant>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

// Registers ChannelTestSource, ChannelTestSink, CaConfigTestSource and
// CaConfigTestSink by class name (again: harmless).
void registerTestChannelTypes();

class TestConfig : public ConfigBase
{
public:
    enum class KeyType { Float, Int, Bool, Text };
    struct Key
    {
        const char* name;
        KeyType type;
        QVariant defaultValue;
    };

    explicit TestConfig(std::vector<Key> keys);

    // Reads every key; true when every read succeeded. A key that cannot be
    // read keeps its value.
    bool configure();
    void clearChangedFlags() override;
    // Marks every key that was never read as changed.
    void markUnsetChanged();

    bool isChanged(const QByteArray& key) const;
    bool anyChanged() const;
    QVariant value(const QByteArray& key) const;
    int configureCount() const { return mConfigureCount.load(); }

private:
    struct Entry
    {
        Key key;
        QVariant value;
        bool set = false;
        bool changed = false;
    };
    bool read(const QByteArray& fullKey, KeyType type, QVariant* out) const;

    mutable std::mutex mMutex;
    std::vector<Entry> mEntries;
    std::atomic<int> mConfigureCount {0};
};

class CaConfigTestSource : public TestConfig
{
public:
    CaConfigTestSource();
};

class CaConfigTestSink : public TestConfig
{
public:
    CaConfigTestSink();
};

// What the channel bases share: a receiving and an active configuration
// object, and the re-wiring of one input whose source key is "<input>.config".
template <typename Config>
class TestChannelBase : public Channel
{
public:
    TestChannelBase(const QByteArray& trackName, const char* inputName, const char* slotSignature)
        : Channel(trackName), mInputName(inputName), mSlotSignature(QString::fromLatin1(slotSignature))
    {
        mReceiving.setChannelFullName(&mFullName);
        mActive.setChannelFullName(&mFullName);
    }

    void initInterface(CoreSystemInterface* coreSystem) override
    {
        Channel::initInterface(coreSystem);
        mReceiving.initInterface(this, mName, coreSystem);
        mActive.initInterface(this, mName, coreSystem);
    }

    using Channel::configure;
    bool configure() override
    {
        const QByteArray sourceKey = mInputName + ".config";
        const QByteArray oldSource = mActive.value(sourceKey).toByteArray();
        const bool hadSource = mHasSource;
        bool ok = mActive.configure();
        checkConfigChanged();
        const QByteArray newSource = mActive.value(sourceKey).toByteArray();
        // A first read that gives the default "none" is no change of source.
        if (mActive.isChanged(sourceKey) && newSource != oldSource) {
            const int result = reConnectXtq(oldSource, newSource, this, mSlotSignature, hadSource);
            if (result < 0) {
                ok = false;
            } else {
                mConnectionIndex = result;
                mHasSource = newSource != noSender() && !newSource.isEmpty();
            }
        }
        if (mActive.anyChanged()) {
            ++mConfigChangedCount;
            mActive.clearChangedFlags();
        }
        return ok;
    }

    bool initialize() override
    {
        mActive.markUnsetChanged();
        return true;
    }

    void setGlobalConfigChangedFlag() override
    {
        mReceiving.setGlobalConfigChangedFlag();
        mActive.setGlobalConfigChangedFlag();
    }

    void applyNewConfiguration() override { mReceiving.configure(); }
    ConfigBase* getCurrentConfig() override
    {
        mActive.configure();
        return &mActive;
    }

    void stop() override
    {
        Channel::stop();
        ++mStopCount;
    }

    Config& receivingConfig() { return mReceiving; }
    Config& activeConfig() { return mActive; }
    int connectionIndex() const { return mConnectionIndex; }
    int configChangedCount() const { return mConfigChangedCount.load(); }
    int stopCount() const { return mStopCount.load(); }

    // The thread the last slot call ran in and how many calls there were.
    QString lastSlotThread() const
    {
        std::lock_guard<std::mutex> lock(mSlotMutex);
        return mLastSlotThread;
    }
    int slotCalls() const { return mSlotCalls.load(); }

protected:
    void recordSlotCall()
    {
        std::lock_guard<std::mutex> lock(mSlotMutex);
        mLastSlotThread = QThread::currentThread()->objectName();
        ++mSlotCalls;
    }

    Config mReceiving;
    Config mActive;

private:
    QByteArray mInputName;
    QString mSlotSignature;
    bool mHasSource = false;
    int mConnectionIndex = -1;
    std::atomic<int> mConfigChangedCount {0};
    std::atomic<int> mStopCount {0};
    mutable std::mutex mSlotMutex;
    QString mLastSlotThread;
    std::atomic<int> mSlotCalls {0};
};

class ChannelTestSource : public TestChannelBase<CaConfigTestSource>
{
    Q_OBJECT

public:
    ChannelTestSource();

    // Emits one record on every output.
    Q_INVOKABLE void emitAll(float value);

signals:
    void signalVoltage(VtqPointer value);
    void signalTick(EtqPointer value);
    void signalCount(ItqPointer value);

public slots:
    void slotReset(EtqPointer value);
};

class ChannelTestSink : public TestChannelBase<CaConfigTestSink>
{
    Q_OBJECT

public:
    ChannelTestSink();

    float lastValue() const { return mLastValue.load(); }

signals:
    void signalAlarm(BtqPointer value);

public slots:
    void slotVoltage(VtqPointer value);

private:
    std::atomic<float> mLastValue {0.0f};
};
