#pragma once
// A module: the thread-owning container of a module type's channels, which
// it creates from the meta data and owns.

#include "MoCaItem.h"
#include "MoCaList.h"
#include "MetaData.h"

#include <QString>

#include <vector>

class Channel;

class Module : public MoCaItem
{
public:
    Module(const char* name, QObject* parent);
    // The constructor the meta-type registry uses (name "Module").
    explicit Module(QObject* parent = nullptr);
    // Deletes the module configuration, then the channels.
    ~Module() override;

    using MoCaItem::configure;
    // Configures every channel; false when one failed.
    bool configure() override;
    // Initialises the channels in order; stops at the first failure.
    bool initialize() override;
    void stop() override;
    void setGlobalConfigChangedFlag() override;

    // Creates the channels of the records that the configuration store
    // knows, each in its named thread.
    void createChannels(const std::vector<MetaChannelData>& channels);
    Channel* getChannelByName(const QString& name) const;
    // The channel list (read-only use).
    const MoCaList& channels() const { return mChannels; }

    static Module* CreateInstance(const QByteArray& className, const QByteArray& name, QThread* thread,
                                  CoreSystemInterface* coreSystem);

private:
    MoCaList mChannels;
};
