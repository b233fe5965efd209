/*
 * Base behaviour of the items in a MoCaList: the hooks succeed or do nothing unless a subclass
 * overrides them. The static CreateInstance builds an item from its class name through the factory
 * and then gives it its interface, thread and name.
 */
#include "MoCaItem.h"

#include "ConfigBase.h"
#include "MoCaFactory.h"

#include <QMetaType>
#include <QThread>
#include <QtGlobal>

MoCaItem::MoCaItem(const QByteArray& name, QObject* parent)
    : QObject(parent), TrackObject(name.toStdString()), mName(name)
{
}

MoCaItem::MoCaItem(QObject* parent) : MoCaItem(QByteArrayLiteral("MoCaItem"), parent) {}

MoCaItem::~MoCaItem() = default;

bool MoCaItem::configure(ITCNode& node)
{
    Q_UNUSED(node);
    return true;
}

bool MoCaItem::configure()
{
    return true;
}

bool MoCaItem::initialize()
{
    return true;
}

void MoCaItem::initInterface(CoreSystemInterface* coreSystem)
{
    mCoreSystem = coreSystem;
}

// Only raises a flag and returns at once, without waiting for any work to end.
void MoCaItem::stop()
{
    mStopThread.store(true);
}

void MoCaItem::checkConfigChanged() {}

void MoCaItem::setGlobalConfigChangedFlag() {}

MoCaItem* MoCaItem::CreateInstance(const QByteArray& className, const QByteArray& name, QThread* thread,
                                   CoreSystemInterface* coreSystem)
{
    const int id = QMetaType::type(className.constData());
    if (id == QMetaType::UnknownType) {
        qCritical("class not found: %s", className.constData());
        return nullptr;
    }
    MoCaItem* item = mocafactory::createMoCaItem(id);
    if (item == nullptr) {
        qCritical("could not create class: %s", className.constData());
        return nullptr;
    }
    item->mCoreSystem = coreSystem;
    if (thread != nullptr) {
        // Qt lets an object be moved only from the thread it lives in, here the caller's, and only
        // while it has no parent.
        item->moveToThread(thread);
    }
    // The factory passes no name, so the constructor's default is replaced here.
    item->mName = name;
    return item;
}

ConfigBase* MoCaItem::CreateConfigInstance(const QByteArray& className, QThread* thread)
{
    ConfigBase* config =
        ConfigBase::CreateConfigInstance(QString::fromUtf8(className), thread, this, mName, mCoreSystem);
    if (config == nullptr) {
        TRACK_ERROR("could not create class: " << className);
    }
    return config;
}
