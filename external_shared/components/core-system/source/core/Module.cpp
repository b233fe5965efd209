/*
 * Groups channels under a module name and passes configure, initialize, stop and the configuration
 * flag on to them through mChannels. createChannels fills that list from the parsed records and
 * needs the name, core system interface and module configuration set beforehand.
 */
#include "Module.h"

#include "Channel.h"
#include "ConfigBase.h"
#include "ThreadList.h"

#include <OxData.h>

#include <QMetaType>

Module::Module(const char* name, QObject* parent) : MoCaItem(QByteArrayLiteral("MoCaItem"), parent)
{
    // Every module logs as "MoCaItem"; only the name is its own.
    mName = QByteArray(name);
}

Module::Module(QObject* parent) : Module("Module", parent) {}

Module::~Module()
{
    // The body runs before the members are destroyed, so the configuration goes first and the
    // channels after it. A channel's destructor must not use the module configuration it was
    // given.
    delete mModuleConfig;
    mModuleConfig = nullptr;
    // mChannels deletes the channels.
}

bool Module::configure()
{
    const bool ok = mChannels.configure();
    // Runs even if a channel failed to configure; the result reports only the configure step.
    mChannels.checkModuleConfigChanged();
    return ok;
}

// Stops at the first failing channel, unlike configure: later ones stay uninitialised, and earlier
// ones are not undone.
bool Module::initialize()
{
    for (int i = 0; i < mChannels.getCount(); ++i) {
        MoCaItem* channel = mChannels.getItem(i);
        if (channel == nullptr) {
            continue;
        }
        if (!channel->initialize()) {
            TRACK_ERROR("Initialisation of Channel " << mName << "." << channel->getName() << " failed.");
            return false;
        }
    }
    return true;
}

void Module::stop()
{
    mChannels.stop();
}

void Module::setGlobalConfigChangedFlag()
{
    mChannels.setGlobalConfigChangedFlag();
}

void Module::createChannels(const std::vector<MetaChannelData>& channels)
{
    mChannels.ClearItems();
    oxdata::OxData* store = oxdata::OxData::getInstance(true);
    for (const MetaChannelData& record : channels) {
        const QByteArray fullName = mName + '.' + record.name;
        // Channel "C1" of module "M1" is created only if the store reports "M1.C1" as available.
        // Otherwise it is skipped without a message and before a thread is requested for it.
        // Without a store, the module gets no channels.
        if (store == nullptr || !store->isAvailable(fullName)) {
            continue;
        }
        // The record's type selects both classes: "Abc" gives "ChannelAbc" and "CaConfigAbc".
        const QByteArray className = QByteArrayLiteral("Channel") + record.type;
        const QByteArray configClassName = QByteArrayLiteral("CaConfig") + record.type;

        bool created = false;
        const QString threadName = QString::fromUtf8(record.thread);
        QThread* thread =
            ThreadList::createThread(threadName, record.schedPolicy, record.schedPriority, &created);
        if (created && record.schedPolicy >= 0 && record.schedPriority >= 0) {
            TRACK_INFO("Channel thread '" << threadName << "' is running under '"
                                          << MyThread::getSchedPolicyString(record.schedPolicy)
                                          << "' policy with priority '" << record.schedPriority << "'");
        }

        Channel* channel = Channel::CreateInstance(className, configClassName, mName, record.name, thread,
                                                   mCoreSystem, mModuleConfig);
        if (channel != nullptr) {
            channel->initInterface(mCoreSystem);
            channel->createSignalsAndSlots(record.signalData);
            mChannels.AddItem(channel);
        } else {
            TRACK_FATAL("Cannot create channel '" << className << "', id=" << QMetaType::type(className.constData()));
        }
    }
}

// Gives null both when no item has the name and when the item found is not a Channel.
Channel* Module::getChannelByName(const QString& name) const
{
    return dynamic_cast<Channel*>(mChannels.GetItemByName(name));
}

Module* Module::CreateInstance(const QByteArray& className, const QByteArray& name, QThread* thread,
                               CoreSystemInterface* coreSystem)
{
    MoCaItem* item = MoCaItem::CreateInstance(className, name, thread, coreSystem);
    // If creation failed, item is null; the cast then gives null too, and deleting a null pointer
    // does nothing.
    Module* module = dynamic_cast<Module*>(item);
    if (module == nullptr) {
        // Not a module: nobody would own it.
        delete item;
    }
    return module;
}
