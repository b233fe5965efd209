/*
 * Offers the core system's remote inputs and some device functions as a D-Bus service.
 * initialize() maps channel ids to typed remote channels and only then publishes the object, so
 * calls from the bus find the maps filled. A setter looks its id up in the map of its kind, checks
 * the value where needed, and hands it to the channel together with the caller's identity.
 * Adjustment and configuration requests go out as signals, and their results are relayed back as
 * signals. Failures are reported through ErrorManagement and answered with a result code.
 */
#include "CommandServicesServer.h"

#include "Channel.h"
#include "DatabaseInterface.h"
#include "ErrorManagement.h"
#include "LoggerSDCard.h"
#include "MetaData.h"
#include "OxData.h"
#include "RemoteChannels.h"
#include "SignalInfo.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <vector>

namespace {

// Ends with an open parenthesis, which the connection text appended at each use closes.
const char* const kConnectFailed = " : Signal-Slot Verbindung kann nicht aufgebaut werden (";
const QByteArray kSdCardChannel("sdcard");
// Bound of the caller-name cache; it is simply emptied when full.
constexpr int kMaxCachedCallers = 256;

} // namespace

// The three logger kinds are the ids that loggerOperation accepts; they are not channel ids.
CommandServicesServer::CommandServicesServer(CoreSystemInterface* coreSystem)
    : QObject(nullptr),
      TrackObject("CommandServices"),
      mLoggerKinds({QStringLiteral("minmax"), QStringLiteral("meter"), QStringLiteral("mean")}),
      mCoreSystem(coreSystem)
{
}

// Clearing the maps drops only the entries; the channels come from the core system and are not
// deleted here.
CommandServicesServer::~CommandServicesServer()
{
    mBtqInputs.clear();
    mDtqInputs.clear();
    mEtqInputs.clear();
    mItqInputs.clear();
    mVtqInputs.clear();
    mLoggerKinds.clear();
}

// The line comes from the caller, since __LINE__ in here would name this function for every error.
// __FILE__ can stay because the callers are in the same file.
void CommandServicesServer::report(int code, int line, const QString& text)
{
    ErrorManagement::Error(ErrorTypeError, ErrorCodes(code), QStringLiteral(__FILE__), line, text.toStdString());
}

// Stops at the first connection that fails, so a false result can leave earlier ones in place. The
// receiving and sending members are named by signature strings, which have to stay in step with
// the declarations.
bool CommandServicesServer::registerConfigurationSlots()
{
    const QString opening = QString::fromLatin1(kConnectFailed);
    if (!mCoreSystem->connectApplyConfiguration(oxdata::OxData::getInstance(true), QStringLiteral("configChanged()"))) {
        report(ErrorCodeInitFailed, __LINE__,
               opening + "CommandServicesServer::signalApplyUserConfiguration --> mCoreSystem::slotApplyConfiguration).");
        return false;
    }
    if (!mCoreSystem->connectAdjustmentApplied(this, QStringLiteral("signalAdjustmentApplied(int)"))) {
        report(ErrorCodeInitFailed, __LINE__,
               opening + "mCoreSystem::signalAdjustmentApplied --> CommandServicesServer::adjustmentApplied).");
        return false;
    }
    if (!mCoreSystem->connectConfigurationApplied(this, QStringLiteral("signalConfigurationApplied(int)"))) {
        report(ErrorCodeInitFailed, __LINE__,
               opening + "mCoreSystem::signalConfigurationApplied --> CommandServicesServer::configurationApplied).");
        return false;
    }
    return true;
}

// Wires up the database signals, fills the input maps, and then goes on the bus. Clients can call
// as soon as the object is registered, so anything a call relies on has to be set up before that
// point.
bool CommandServicesServer::initialize(key_t key)
{
    mKey = key;

    MetaChannelData sdcard;
    // The card is optional: without an "sdcard" channel in the meta data, start-up goes on without
    // the database signals. Once the channel is configured, a missing logger or a failed
    // connection ends initialisation.
    if (mCoreSystem->getMetaChannel(kSdCardChannel, sdcard)) {
        DatabaseInterface database;
        LoggerSDCard* card = database.getLoggerSDCard();
        if (card == nullptr) {
            report(ErrorCodeInitFailed, __LINE__, QStringLiteral("Cannot find channel for ") + kSdCardChannel);
            return false;
        }
        const QString opening = QString::fromLatin1(kConnectFailed) + card->metaObject()->className() + " " +
                                QString::fromLatin1(kSdCardChannel);
        if (!connect(card, &LoggerSDCard::signalDatabaseInitialized, this,
                     &CommandServicesServer::databaseInitialized)) {
            report(ErrorCodeInitFailed, __LINE__,
                   opening + "::signalDatabaseInitialized --> CommandServicesServer::databaseInitialized).");
            return false;
        }
        if (!connect(card, &LoggerSDCard::signalDatabaseClosed, this, &CommandServicesServer::databaseClosed)) {
            report(ErrorCodeInitFailed, __LINE__,
                   opening + "::signalDatabaseClosed --> CommandServicesServer::databaseInitialized).");
            return false;
        }
    }

    std::vector<MetaTypeData> types;
    mCoreSystem->getMetaTypes(types);
    for (const MetaTypeData& definition : types) {
        const char* expected = nullptr;
        // This first switch filters the kinds that have a remote input and notes the class name
        // for the error text. The second one, below, does the actual cast, once channel and signal
        // are known to exist.
        switch (definition.type) {
        case MetaTypeVtq:
            expected = "ChannelRemoteVTQ";
            break;
        case MetaTypeDtq:
            expected = "ChannelRemoteDTQ";
            break;
        case MetaTypeItq:
            expected = "ChannelRemoteITQ";
            break;
        case MetaTypeBtq:
            expected = "ChannelRemoteBTQ";
            break;
        case MetaTypeEtq:
            expected = "ChannelRemoteETQ";
            break;
        default:
            // Other kinds have no input map, so their definitions are passed over without an
            // error.
            continue;
        }
        const QString id = QString::fromUtf8(definition.id);
        Channel* channel = nullptr;
        SignalInfo* signal = nullptr;
        mCoreSystem->getSender(definition.id, &channel, &signal);
        if (channel == nullptr) {
            report(ErrorCodeInitFailed, __LINE__, "Cannot find channel for " + id);
            break;
        }
        if (signal == nullptr) {
            report(ErrorCodeInitFailed, __LINE__, "Cannot find SignalInfo for " + id);
            break;
        }
        bool mapped = false;
        switch (definition.type) {
        case MetaTypeVtq:
            // qobject_cast yields null when the channel is of another class; mapped then stays
            // false and the mismatch is reported after the switch.
            if (auto* remote = qobject_cast<ChannelRemoteVTQ*>(channel)) {
                mVtqInputs.insert(id, remote);
                mapped = true;
            }
            break;
        case MetaTypeDtq:
            if (auto* remote = qobject_cast<ChannelRemoteDTQ*>(channel)) {
                mDtqInputs.insert(id, remote);
                mapped = true;
            }
            break;
        case MetaTypeItq:
            if (auto* remote = qobject_cast<ChannelRemoteITQ*>(channel)) {
                mItqInputs.insert(id, remote);
                mapped = true;
            }
            break;
        case MetaTypeBtq:
            if (auto* remote = qobject_cast<ChannelRemoteBTQ*>(channel)) {
                mBtqInputs.insert(id, remote);
                mapped = true;
            }
            break;
        case MetaTypeEtq:
            if (auto* remote = qobject_cast<ChannelRemoteETQ*>(channel)) {
                mEtqInputs.insert(id, remote);
                mapped = true;
            }
            break;
        default:
            break;
        }
        // A channel of the wrong class is reported but does not stop the loop. Its id stays out of
        // the maps, so a setter called with it answers InvalidId.
        if (!mapped) {
            report(ErrorCodeInitFailed, __LINE__,
                   "Channel for " + id + " ist not of expected type " + QString::fromLatin1(expected) + ".");
        }
    }

    // QtDBus has to know a custom argument type before it can carry it, so this precedes
    // registering the object.
    registerLoggerCommandType();

    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        report(ErrorCodeInitFailed, __LINE__, QStringLiteral("Cannot connect to the D-Bus system bus."));
        return false;
    }
    // Only members marked as scriptable are exported; other slots, signals and properties stay
    // invisible on the bus.
    if (!bus.registerObject(QString::fromLatin1(ObjectPath), this,
                            QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportScriptableSignals |
                                QDBusConnection::ExportScriptableProperties)) {
        report(ErrorCodeInitFailed, __LINE__, "Cannot register object at D-Bus path: " + bus.lastError().message());
        return false;
    }
    // The name is claimed after the object is registered, so a client that waits for the service
    // to appear finds the object already there.
    if (!bus.registerService(QString::fromLatin1(ServiceName))) {
        report(ErrorCodeInitFailed, __LINE__,
               "Cannot register service on the D-Bus server: " + bus.lastError().message());
        return false;
    }

    TRACK_INFO("Release meta doc information");
    // Comes last because the channel and type definitions are read from the meta data above.
    mCoreSystem->releaseMetaDoc();
    TRACK_INFO("Succesfully initialized");
    return true;
}

QString CommandServicesServer::getMetaFilename()
{
    return mCoreSystem->getMetaDatFilename();
}

int CommandServicesServer::getConnectionCounter()
{
    return mCoreSystem->getConnectionCounter();
}

// Translates a caller's unique bus name into a Unix user name. The bus does not reuse unique names
// while it runs, so a cached entry cannot come to mean another caller. Failed lookups return
// "unknown" and are not cached.
QString CommandServicesServer::callerUserName(const QString& uniqueName)
{
    const auto cached = mCallerNames.constFind(uniqueName);
    if (cached != mCallerNames.constEnd()) {
        return cached.value();
    }
    // connection() refers to the D-Bus call being handled, so this function may be used only
    // during one; callerInfo checks that first.
    QDBusConnectionInterface* daemon = connection().interface();
    if (daemon == nullptr) {
        TRACK_WARN("No bus daemon interface to identify the caller " << uniqueName);
        return QStringLiteral("unknown");
    }
    // A blocking request to the bus daemon, which the cache saves on later calls by the same
    // client.
    const QDBusReply<uint> uid = daemon->serviceUid(uniqueName);
    if (!uid.isValid()) {
        // Not cached: the next call of this caller asks again.
        TRACK_WARN("Cannot identify the caller " << uniqueName << ": " << uid.error().message());
        return QStringLiteral("unknown");
    }
    const QString name = unixUserName(uid_t(uid.value()));
    // With 256 names held, the next new caller empties the cache and becomes its only entry; the
    // others are looked up again when they next call.
    if (mCallerNames.size() >= kMaxCachedCallers) {
        mCallerNames.clear();
    }
    mCallerNames.insert(uniqueName, name);
    return name;
}

DBUSUserInfo CommandServicesServer::callerInfo()
{
    DBUSUserInfo info;
    info.address = QString::fromLatin1(DeviceAddress);
    info.number = 0;
    // message() is meaningful only while a D-Bus call is being handled. A direct call from within
    // the program is attributed to the device's own user instead.
    info.userName = calledFromDBus() ? callerUserName(message().service()) : QString::fromLatin1(DeviceUserName);
    return info;
}

// Reports the unknown id and returns the result code, so that a setter can log and answer in one
// statement. The line is that of the setter.
int CommandServicesServer::invalidId(const char* method, const QString& id, int line)
{
    report(ErrorCodeInitFailed, line,
           QString::fromLatin1(method) + " id='" + id + "' failed with CommandServicesResult::InvalidId");
    return CommandServicesResultInvalidId;
}

int CommandServicesServer::notFinite(const char* method, const QString& id, double value, int line)
{
    // NaN or infinity would be published as a good, hand-set value; the
    // consumers (meters, limits, outputs) cannot work with it.
    report(ErrorCodeInvalidParameter, line,
           QString::fromLatin1(method) + " id='" + id + "' failed with CommandServicesResult::ApplyFailed: " +
               QString::number(value) + " is not a finite value of the input's kind");
    return CommandServicesResultApplyFailed;
}

int CommandServicesServer::setBTQ(const QString& id, bool state)
{
    // An id that is unknown, or that belongs to an input of another kind, gives null here, since
    // each kind has its own map.
    ChannelRemoteBTQ* channel = mBtqInputs.value(id, nullptr);
    if (channel == nullptr) {
        return invalidId("setBTQ", id, __LINE__);
    }
    DBUSUserInfo caller = callerInfo();
    channel->setState(state, caller);
    return CommandServicesResultOk;
}

int CommandServicesServer::setDTQ(const QString& id, double value)
{
    ChannelRemoteDTQ* channel = mDtqInputs.value(id, nullptr);
    if (channel == nullptr) {
        return invalidId("setDTQ", id, __LINE__);
    }
    // Checked after the lookup, so an unknown id is answered with InvalidId even when the value is
    // unusable too.
    if (!std::isfinite(value)) {
        return notFinite("setDTQ", id, value, __LINE__);
    }
    DBUSUserInfo caller = callerInfo();
    channel->setValue(value, caller);
    return CommandServicesResultOk;
}

// An event input carries no value: the call itself is the event, and only the caller is passed on.
int CommandServicesServer::setETQ(const QString& id)
{
    ChannelRemoteETQ* channel = mEtqInputs.value(id, nullptr);
    if (channel == nullptr) {
        return invalidId("setETQ", id, __LINE__);
    }
    DBUSUserInfo caller = callerInfo();
    channel->setEvent(caller);
    return CommandServicesResultOk;
}

int CommandServicesServer::setITQ(const QString& id, uint value)
{
    ChannelRemoteITQ* channel = mItqInputs.value(id, nullptr);
    if (channel == nullptr) {
        return invalidId("setITQ", id, __LINE__);
    }
    DBUSUserInfo caller = callerInfo();
    // Any uint is acceptable, so unlike the floating-point setters this one has no value check.
    channel->setValue(quint32(value), caller);
    return CommandServicesResultOk;
}

// There is no input map for this kind, so the call is refused whatever the id or value.
int CommandServicesServer::setSTQ(const QString& id, ushort value)
{
    Q_UNUSED(value);
    report(ErrorCodeNotApplicable, __LINE__, "setSTQ id='" + id + "' failed with CommandServicesResult::ApplyFailed");
    return CommandServicesResultApplyFailed;
}

// Refused in the same way as setSTQ, without looking at the id.
int CommandServicesServer::setCTQ(const QString& id, double real, double imag)
{
    Q_UNUSED(real);
    Q_UNUSED(imag);
    report(ErrorCodeNotApplicable, __LINE__, "setCTQ id='" + id + "' failed with CommandServicesResult::ApplyFailed");
    return CommandServicesResultApplyFailed;
}

int CommandServicesServer::setVTQ(const QString& id, double value)
{
    ChannelRemoteVTQ* channel = mVtqInputs.value(id, nullptr);
    if (channel == nullptr) {
        return invalidId("setVTQ", id, __LINE__);
    }
    // A finite double beyond the float's range would arrive as infinity.
    if (!std::isfinite(value) || !std::isfinite(float(value))) {
        // 1e39 is finite as a double but above the float maximum of about 3.4e38, so it ends up
        // here. The report shows the original double, not the converted float.
        return notFinite("setVTQ", id, value, __LINE__);
    }
    DBUSUserInfo caller = callerInfo();
    channel->setValue(float(value), caller);
    return CommandServicesResultOk;
}

int CommandServicesServer::applyAdjustment()
{
    // Ok says only that the request was emitted, not that the adjustment worked; an outcome
    // reaches clients separately, as adjustmentApplied.
    emit signalApplyAdjustment();
    return CommandServicesResultOk;
}

int CommandServicesServer::applyConfiguration()
{
    // As with applyAdjustment, the return value says nothing about the outcome, which is relayed
    // as configurationApplied.
    emit signalApplyUserConfiguration();
    return CommandServicesResultOk;
}

int CommandServicesServer::loggerOperation(const QString& id, LoggerCommand command)
{
    if (!mLoggerKinds.contains(id)) {
        return invalidId("loggerOperation", id, __LINE__);
    }
    // An enum received from outside can hold a number that matches no enumerator, so the range is
    // tested on the integer. Start and Reset themselves are accepted.
    const qint32 value = qint32(command);
    if (value < LoggerCommandStart || value > LoggerCommandReset) {
        report(ErrorCodeInvalidParameter, __LINE__,
               "loggerOperation id='" + id + "' failed with CommandServicesResult::InvalidCommand");
        return CommandServicesResultInvalidCommand;
    }
    return CommandServicesResultOk;
}

int CommandServicesServer::getSharedMemoryKey()
{
    // Returns the key given to initialize(), so it is meaningful only after that call.
    return int(mKey);
}

bool CommandServicesServer::setDeliveryState()
{
    // The caller's identity goes along, so the core system learns who asked for the change.
    return mCoreSystem->setDeliveryState(callerInfo());
}

bool CommandServicesServer::isDatabaseInitialized()
{
    DatabaseInterface database;
    return database.isInitialized();
}

QStringList CommandServicesServer::getPiConditionNames()
{
    return mCoreSystem->getPiConditionNames();
}

// Passes the result code through unchanged to whoever listens to adjustmentApplied.
void CommandServicesServer::slotAdjustmentApplied(int result)
{
    emit adjustmentApplied(result);
}

void CommandServicesServer::slotConfigurationApplied(int result)
{
    emit configurationApplied(result);
}
