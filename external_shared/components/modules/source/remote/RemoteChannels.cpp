/*
 * Publishes values that an outside caller sets, through five channel classes that differ in the
 * value type and share two templates. Initialisation reads the configuration and hands the
 * operator codes to RemoteBase; after that each setter builds a new record flagged
 * ValueManipulated, emits it and then logs the caller. The setters keep no value in the channel,
 * so setting the same value twice gives two records and, with logging on, two events. At the end
 * the classes are registered with the factory under their own names.
 */
#include "RemoteChannels.h"

#include "MoCaFactory.h"
#include "QualityFlags.h"
#include "RemoteModules.h"

#include <QMutexLocker>

#include <memory>

namespace {

// The initialisation of every remote channel: read the keys into the
// receiving configuration and take the operator settings from there. The
// result of the read does not matter: the channel works with whatever the
// parameter set holds (the defaults when the store has nothing).
template <typename ChannelT>
bool initializeRemote(ChannelT& channel, RemoteBase& remote)
{
    // The keys have to be read before the three settings are copied below; the other way round the
    // codes of the previous parameter set would be stored.
    channel.applyNewConfiguration();
    qint32 object = 0;
    qint32 action = 0;
    qint32 enabled = 0;
    {
        // The lock covers only the copying of the three settings, which therefore belong to the
        // same parameter set. It is released at the closing brace, before RemoteBase takes them.
        QMutexLocker lock(&channel.mReceivingConfig.mMutex);
        object = channel.mReceivingConfig.mParams.deviceobject;
        action = channel.mReceivingConfig.mParams.deviceaction;
        enabled = channel.mReceivingConfig.mParams.logenabled;
    }
    remote.takeOperatorSettings(object, action, enabled);
    return true;
}

template <typename RecordT, typename ValueT>
std::shared_ptr<RecordT> manipulatedRecord(const ValueT& value)
{
    // One value slot is created with the quality already set, and the value goes into slot 0, the
    // only one there is.
    auto record = std::make_shared<RecordT>(1, QualityFlags::ValueManipulated);
    record->setValue(value, 0);
    return record;
}

} // namespace

// ---- ChannelRemoteBTQ ----

ChannelRemoteBTQ::ChannelRemoteBTQ(QObject* parent) : ChannelBaseRemoteBTQ(parent), RemoteBase(this) {}

bool ChannelRemoteBTQ::initialize()
{
    return initializeRemote(*this, *this);
}

void ChannelRemoteBTQ::applyNewConfiguration()
{
    mReceivingConfig.configure();
}

void ChannelRemoteBTQ::setState(bool state, DBUSUserInfo& caller)
{
    BtqPointer record = manipulatedRecord<Btq>(state);
    emit signalRemoteBTQ(record);
    // The event takes its time from the emitted record instead of reading the clock again, so the
    // log entry and the published value can be matched by their timestamps.
    logEvent(caller, record->getTimestamp());
}

// ---- ChannelRemoteDTQ ----

ChannelRemoteDTQ::ChannelRemoteDTQ(QObject* parent) : ChannelBaseRemoteDTQ(parent), RemoteBase(this) {}

bool ChannelRemoteDTQ::initialize()
{
    return initializeRemote(*this, *this);
}

void ChannelRemoteDTQ::applyNewConfiguration()
{
    mReceivingConfig.configure();
}

void ChannelRemoteDTQ::setValue(double value, DBUSUserInfo& caller)
{
    DtqPointer record = manipulatedRecord<Dtq>(value);
    emit signalRemoteDTQ(record);
    logEvent(caller, record->getTimestamp());
}

// ---- ChannelRemoteETQ ----

ChannelRemoteETQ::ChannelRemoteETQ(QObject* parent) : ChannelBaseRemoteETQ(parent), RemoteBase(this) {}

bool ChannelRemoteETQ::initialize()
{
    return initializeRemote(*this, *this);
}

void ChannelRemoteETQ::applyNewConfiguration()
{
    mReceivingConfig.configure();
}

void ChannelRemoteETQ::setEvent(DBUSUserInfo& caller)
{
    // An event has no value to carry, so the record is made with 0 values and manipulatedRecord,
    // which fills slot 0, is not used.
    EtqPointer record = std::make_shared<Etq>(0, QualityFlags::ValueManipulated);
    emit signalRemoteETQ(record);
    logEvent(caller, record->getTimestamp());
}

// ---- ChannelRemoteITQ ----

ChannelRemoteITQ::ChannelRemoteITQ(QObject* parent) : ChannelBaseRemoteITQ(parent), RemoteBase(this) {}

bool ChannelRemoteITQ::initialize()
{
    return initializeRemote(*this, *this);
}

void ChannelRemoteITQ::applyNewConfiguration()
{
    mReceivingConfig.configure();
}

void ChannelRemoteITQ::setValue(quint32 value, DBUSUserInfo& caller)
{
    ItqPointer record = manipulatedRecord<Itq>(value);
    emit signalRemoteITQ(record);
    logEvent(caller, record->getTimestamp());
}

// ---- ChannelRemoteVTQ ----

ChannelRemoteVTQ::ChannelRemoteVTQ(QObject* parent) : ChannelBaseRemoteVTQ(parent), RemoteBase(this) {}

bool ChannelRemoteVTQ::initialize()
{
    return initializeRemote(*this, *this);
}

void ChannelRemoteVTQ::applyNewConfiguration()
{
    mReceivingConfig.configure();
}

void ChannelRemoteVTQ::setValue(float value, DBUSUserInfo& caller)
{
    VtqPointer record = manipulatedRecord<Vtq>(value);
    emit signalRemoteVTQ(record);
    logEvent(caller, record->getTimestamp());
}

// ---- registration ----

OX_REGISTER_MOCA_CLASS(ChannelRemoteBTQ);
OX_REGISTER_MOCA_CLASS(ChannelRemoteDTQ);
OX_REGISTER_MOCA_CLASS(ChannelRemoteETQ);
OX_REGISTER_MOCA_CLASS(ChannelRemoteITQ);
OX_REGISTER_MOCA_CLASS(ChannelRemoteVTQ);

namespace remotemodules {

int registerRemoteModuleClasses()
{
    // Each comparison adds 1 when the factory returns an id of 0 or above and 0 when it returns a
    // negative one, so a full success gives 5.
    int registered = 0;
    registered += mocafactory::registerMoCaClass<ChannelRemoteBTQ>("ChannelRemoteBTQ") >= 0;
    registered += mocafactory::registerMoCaClass<ChannelRemoteDTQ>("ChannelRemoteDTQ") >= 0;
    registered += mocafactory::registerMoCaClass<ChannelRemoteETQ>("ChannelRemoteETQ") >= 0;
    registered += mocafactory::registerMoCaClass<ChannelRemoteITQ>("ChannelRemoteITQ") >= 0;
    registered += mocafactory::registerMoCaClass<ChannelRemoteVTQ>("ChannelRemoteVTQ") >= 0;
    return registered;
}

} // namespace remotemodules
