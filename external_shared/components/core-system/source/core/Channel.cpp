/*
 * Creates channels by class name, keeps the tables of their signals and slot content types, and
 * moves an input's connection from one sender to another through the core system. Both
 * constructors register the channel with the delivery backlog and the destructor takes it out
 * again. CreateInstance() gives a channel its core system, thread, configuration and final names
 * only after construction, so a constructor can't rely on them.
 */
#include "Channel.h"

#include "ConfigBase.h"
#include "DeliveryBacklog.h"
#include "CoreSystemInterface.h"
#include "MoCaFactory.h"
#include "SignalInfo.h"

#include <ErrorManagement.h>

#include <QMetaType>
#include <QThread>

#include <new>

// Shared by both constructors; atomic, so channels made in different threads still get different
// numbers. The destructor doesn't lower it, so a number isn't used again.
std::atomic<int> Channel::sChannelCount {0};

namespace {

// Text of a byte string of the meta data, up to its first zero byte.
QString textOf(const QByteArray& bytes)
{
    const int zero = bytes.indexOf('\0');
    return QString::fromUtf8(zero < 0 ? bytes : bytes.left(zero));
}

} // namespace

Channel::Channel(const QByteArray& trackName, QObject* parent) : MoCaItem(trackName, parent)
{
    // A provisional name, such as "module.channel1" for the first channel; CreateInstance()
    // replaces it.
    const int count = ++sChannelCount;
    mFullName = QByteArrayLiteral("module.channel") + QByteArray::number(count);
    DeliveryBacklog::track(this);
}

Channel::Channel(ConfigBase* moduleConfig) : MoCaItem(QByteArrayLiteral("MoCaItem"), nullptr)
{
    mModuleConfig = moduleConfig;
    const int count = ++sChannelCount;
    mFullName = QByteArrayLiteral("channel.") + QByteArray::number(count);
    DeliveryBacklog::track(this);
}

Channel::~Channel()
{
    // Waits for the registry lock, so a ping being posted to this channel finishes first and no
    // later one finds it.
    DeliveryBacklog::untrack(this);
    // Borrowed from the module, which deletes it.
    mModuleConfig = nullptr;
}

bool Channel::getConnectDirect(const QString& senderId) const
{
    Q_UNUSED(senderId);
    return false;
}

void Channel::reserved() {}

void Channel::applyNewConfiguration() {}

void Channel::getNewConfiguration() {}

ConfigBase* Channel::getCurrentConfig()
{
    return nullptr;
}

NonVolatileBase* Channel::getNonVolatileData()
{
    return nullptr;
}

SignalInfo* Channel::getSignal(const QString& name) const
{
    auto it = mSignals.find(name);
    return it == mSignals.end() ? nullptr : it->second.get();
}

QString Channel::getSlotContentType(const QString& slotSignature) const
{
    auto it = mSlotContentTypes.find(slotSignature);
    return it == mSlotContentTypes.end() ? QString() : it->second;
}

void Channel::createSignalsAndSlots(const std::vector<MetaSignalData>& signalData)
{
    // Pointers handed out earlier by getSignal() belong to this map and must not be used after a
    // rebuild.
    mSignals.clear();
    for (const MetaSignalData& record : signalData) {
        const QString signalSignature = textOf(record.signalSignature);
        const QString slotSignature = textOf(record.slotSignature);
        const QString contentType = textOf(record.contentType);
        // A record with both signatures counts as a signal. A slot needs a content type too; other
        // records are skipped.
        if (!signalSignature.isEmpty()) {
            std::unique_ptr<SignalInfo> info(new (std::nothrow)
                                                 SignalInfo(signalSignature.toUtf8(), contentType.toUtf8()));
            if (!info) {
                ErrorManagement::Error(ErrorTypeStop, ErrorCodeCreateFailed, QStringLiteral("Channel"), __LINE__,
                                       "new SignalInfo failed.");
                continue;
            }
            info->createXtqValueNames(record.xtqValueNames);
            // Keyed by name, not by signature: a later record of the same name replaces the
            // earlier one.
            mSignals[textOf(record.name)] = std::move(info);
        } else if (!slotSignature.isEmpty() && !contentType.isEmpty()) {
            mSlotContentTypes[slotSignature] = contentType;
        }
    }
}

// Reads the last run of digits in the name, ignoring what follows it: "In12b3x" gives 3 and
// "In12b" gives 12. A name without digits, or an empty one, gives 1.
unsigned int Channel::getChannelIndexFromName() const
{
    int end = mName.size();
    while (end > 0 && !(mName.at(end - 1) >= '0' && mName.at(end - 1) <= '9')) {
        --end;
    }
    if (end == 0) {
        return 1;
    }
    int begin = end;
    while (begin > 0 && mName.at(begin - 1) >= '0' && mName.at(begin - 1) <= '9') {
        --begin;
    }
    // A run too long for the result saturates instead of wrapping.
    quint64 value = 0;
    for (int i = begin; i < end; ++i) {
        value = value * 10 + quint64(mName.at(i) - '0');
        // Checked after each digit, so the 64-bit value can't overflow: 4294967295 is returned as
        // it is, 4294967296 already saturates.
        if (value > 0xffffffffULL) {
            return 0xffffffffU;
        }
    }
    return static_cast<unsigned int>(value);
}

// Returns -1 without a core system, a negative index when the new id isn't found, and 0 when
// nothing was to be connected. Otherwise it returns the new id's index, even when the connection
// failed: only the refused flag tells that.
int Channel::reConnectXtq(const MeasurementType& oldId, const MeasurementType& newId, QObject* receiver,
                          const QString& slotSignature, bool disconnectOld, bool* refused)
{
    if (refused != nullptr) {
        *refused = false;
    }
    if (mCoreSystem == nullptr) {
        return -1;
    }
    // "none" (no sender) is never in the store; asking for it would make
    // clearing an input's source keep the old connection.
    if (newId != noSender() && !mCoreSystem->isSenderAvailable(newId)) {
        return 0;
    }
    // Done after the availability check, so an unavailable new sender leaves the old connection in
    // place, and before the return for "none", so clearing a source really disconnects it. A
    // failed disconnect is logged and doesn't stop the new connection.
    if (disconnectOld && oldId != noSender()) {
        if (!mCoreSystem->disconnect(oldId, receiver, slotSignature)) {
            TRACK_ERROR("Can't disconnect old id='" << oldId << "'");
        }
    }
    if (newId == noSender()) {
        return 0;
    }
    if (newId.isEmpty()) {
        TRACK_ERROR("Id is empty");
        return 0;
    }
    const int index = mCoreSystem->getIndex(newId);
    if (index < 0) {
        TRACK_ERROR("Can't find id='" << newId << "'");
        return index;
    }
    if (!mCoreSystem->connect(newId, receiver, slotSignature, true, false)) {
        TRACK_ERROR("Can't connect new id='" << newId << "'");
        if (refused != nullptr) {
            *refused = true;
        }
    }
    return index;
}

// The class must be known to Qt's meta type system under this name; otherwise, or when the created
// item is no channel, the result is null. The caller gets the new object.
Channel* Channel::CreateInstance(const QByteArray& className, const QByteArray& configClassName,
                                 const QByteArray& moduleName, const QByteArray& channelName, QThread* thread,
                                 CoreSystemInterface* coreSystem, ConfigBase* moduleConfig)
{
    // Each channel base builds its own configuration objects.
    Q_UNUSED(configClassName);
    const int id = QMetaType::type(className.constData());
    if (id == QMetaType::UnknownType) {
        return nullptr;
    }
    MoCaItem* item = mocafactory::createMoCaItem(id);
    // A null item also ends up here as a null channel, and deleting null does nothing.
    Channel* channel = dynamic_cast<Channel*>(item);
    if (channel == nullptr) {
        // A module class or plain item registered under a channel's name.
        delete item;
        return nullptr;
    }
    channel->mCoreSystem = coreSystem;
    // Qt lets an object be pushed to another thread only from the thread it lives in, so this must
    // run in the creating thread.
    if (thread != nullptr) {
        channel->moveToThread(thread);
    }
    channel->mModuleConfig = moduleConfig;
    channel->mFullName = moduleName + '.' + channelName;
    channel->mName = channelName;
    return channel;
}
