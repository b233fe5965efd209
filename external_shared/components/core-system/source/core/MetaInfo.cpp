/*
 * Turns the parsed module records into Module objects, in record order, and collects them in a
 * MoCaList. Each one gets its thread, then its optional configuration and finally its channels.
 */
#include "MetaInfo.h"

#include "MoCaList.h"
#include "Module.h"
#include "ThreadList.h"

#include <QMetaType>

MetaInfo::MetaInfo(CoreSystemInterface* coreSystem) : TrackObject("MetaInfo"), mCoreSystem(coreSystem) {}

MetaInfo::~MetaInfo() = default;

bool MetaInfo::createModuleList(const std::vector<MetaModuleData>& modules, MoCaList& list)
{
    list.ClearItems();
    for (const MetaModuleData& record : modules) {
        bool created = false;
        const QString threadName = QString::fromUtf8(record.thread);
        QThread* thread = ThreadList::createThread(threadName, record.schedPolicy, record.schedPriority, &created);
        if (created && record.schedPolicy >= 0 && record.schedPriority >= 0) {
            TRACK_INFO("Module thread '" << threadName << "' is running under '"
                                         << MyThread::getSchedPolicyString(record.schedPolicy)
                                         << "' policy with priority '" << record.schedPriority << "'");
        }

        Module* module = Module::CreateInstance(QByteArrayLiteral("Module"), record.name, thread, mCoreSystem);
        if (module == nullptr) {
            // Gives up at the first failure; the modules added so far stay in the list.
            TRACK_ERROR("Could not create module.");
            return false;
        }

        const QByteArray configClass = QByteArrayLiteral("MoConfig") + record.type;
        // A type "Abc" looks for "MoConfigAbc". Having no such class is normal and leaves the
        // module without a configuration.
        if (QMetaType::type(configClass.constData()) != QMetaType::UnknownType) {
            module->setModuleConfig(module->CreateConfigInstance(configClass, thread));
        }

        list.AddItem(module);
        // Must come after setModuleConfig, because createChannels hands the module's configuration
        // to each channel it creates.
        module->createChannels(record.channelData);
    }
    return true;
}
