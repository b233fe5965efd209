#pragma once
// A channel: one processing block of a module type. The generated base of a
// module type derives from it, declares the ports as signals and slots and
// overrides the configuration operations.
//
// A channel knows its outputs (name -> SignalInfo) and inputs (slot
// signature -> content type) from the meta data, and re-wires one input from
// an old to a new sender through the core system.

#include "MeasurementType.h"
#include "MetaData.h"
#include "MoCaItem.h"

#include <QString>

#include <atomic>
#include <map>
#include <memory>
#include <vector>

class NonVolatileBase;
class SignalInfo;

class Channel : public MoCaItem
{
    Q_OBJECT

public:
    // trackName names the channel's logger ("channel." + type name).
    explicit Channel(const QByteArray& trackName, QObject* parent = nullptr);
    explicit Channel(ConfigBase* moduleConfig);
    // Deletes the output descriptions; the module configuration is borrowed.
    ~Channel() override;

    using MoCaItem::configure;
    bool configure() override = 0;
    bool initialize() override = 0;

    // Whether the core system connects the output of this identifier
    // directly; no channel asks for that.
    virtual bool getConnectDirect(const QString& senderId) const;
    virtual void reserved();
    virtual void applyNewConfiguration();
    virtual void getNewConfiguration();
    virtual ConfigBase* getCurrentConfig();
    virtual NonVolatileBase* getNonVolatileData();

    void setName(const QByteArray& name) { mName = name; }
    void setFullName(const QByteArray& fullName) { mFullName = fullName; }
    QByteArray getFullName() const { return mFullName; }

    // The description of an output; null when the channel has none of that name.
    SignalInfo* getSignal(const QString& name) const;
    int getSignalCount() const { return int(mSignals.size()); }
    // Content type of the input with that slot signature; empty when none.
    QString getSlotContentType(const QString& slotSignature) const;

    // Builds the tables of outputs and inputs from the channel's port records.
    void createSignalsAndSlots(const std::vector<MetaSignalData>& signalData);

    // The value of the last run of decimal digits in the name; 1 without digits.
    unsigned int getChannelIndexFromName() const;

    // Re-wires the input slotSignature of receiver from oldId to newId.
    // With disconnectOld the old sender (unless "none") is disconnected
    // first. -1 without a core system; 0 when newId is not available in the
    // store (nothing changes, the old connection stays), is "none" (the old
    // sender is only disconnected) or is empty; otherwise the value index of
    // newId (negative when the core system does not find it). refused, when
    // given, tells whether the core system refused the connection to a found
    // newId (the index is answered all the same).
    int reConnectXtq(const MeasurementType& oldId, const MeasurementType& newId, QObject* receiver,
                     const QString& slotSignature, bool disconnectOld, bool* refused = nullptr);

    static Channel* CreateInstance(const QByteArray& className, const QByteArray& configClassName,
                                   const QByteArray& moduleName, const QByteArray& channelName, QThread* thread,
                                   CoreSystemInterface* coreSystem, ConfigBase* moduleConfig);

    // Channels constructed so far in this process.
    static std::atomic<int> sChannelCount;

protected:
    QByteArray mFullName;
    std::map<QString, std::unique_ptr<SignalInfo>> mSignals;
    std::map<QString, QString> mSlotContentTypes;
};
