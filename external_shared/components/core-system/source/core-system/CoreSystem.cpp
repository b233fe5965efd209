#include "CoreSystem.h"

#include "ThreadMailbox.h"

#include "DroppedDeliveries.h"

#include "Channel.h"
#include "CoreSystemLogger.h"
#include "DBusDataController1Interface.h"
#include "ErrorManagement.h"
#include "FileCodes.h"
#include "MoCaFactory.h"
#include "Module.h"
#include "NonVolatileBase.h"
#include "NonVolatileList.h"
#include "SignalInfo.h"
#include "ThreadList.h"

#include <OxData.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusPendingReply>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QHash>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

namespace {

void report(ErrorType type, ErrorCodes code, int line, const QString& text)
{
    ErrorManagement::Error(type, code, QStringLiteral(__FILE__), line, text.toStdString());
}

QList<QByteArray> splitId(const MeasurementType& id)
{
    return id.split('.');
}

// Channels that apply their configuration in their own running thread
// (property "configuresInOwnThread").
QList<QObject*> channelsConfiguringInOwnThread(const MoCaList& modules)
{
    QList<QObject*> channels;
    for (int i = 0; i < modules.getCount(); ++i) {
        auto* module = dynamic_cast<Module*>(modules.getItem(i));
        for (int c = 0; module != nullptr && c < module->channels().getCount(); ++c) {
            QObject* channel = module->channels().getItem(c);
            if (channel != nullptr && channel->property("configuresInOwnThread").toBool()) {
                channels.append(channel);
            }
        }
    }
    return channels;
}

// The configuration runs a channel was asked for so far (its method
// "configurationRunsAsked"; 0 without one): read in the core system's
// thread before and after it configures the modules.
QHash<QObject*, quint64> configurationRunsAsked(const MoCaList& modules)
{
    QHash<QObject*, quint64> asked;
    for (QObject* channel : channelsConfiguringInOwnThread(modules)) {
        quint64 runs = 0;
        if (channel->metaObject()->indexOfMethod("configurationRunsAsked()") >= 0) {
            QMetaObject::invokeMethod(channel, "configurationRunsAsked", Qt::DirectConnection,
                                      Q_RETURN_ARG(quint64, runs));
        }
        asked.insert(channel, runs);
    }
    return asked;
}

// The values a channel's latest configuration run refused (its method
// "configurationRefusals", where it has one); in the thread the channel runs
// in, or while that does not run.
QStringList configurationRefusals(QObject* channel)
{
    QStringList refusals;
    if (channel->metaObject()->indexOfMethod("configurationRefusals()") >= 0) {
        QMetaObject::invokeMethod(channel, "configurationRefusals", Qt::DirectConnection,
                                  Q_RETURN_ARG(QStringList, refusals));
    }
    return refusals;
}

void afterQueuedConfigurationRuns(QObject* core, const MoCaList& modules, const QHash<QObject*, quint64>& askedBefore,
                                  const std::function<void(const QStringList&)>& answer)
{
    // Channels that apply their configuration in their own running thread
    // have queued that run there; the answer follows once each of them has
    // worked through it, so that it never reports as applied what has not
    // run yet, and it carries the values refused by the runs this apply
    // asked for (a run that serves several applies answers for each; an
    // apply that asked a channel nothing leaves its refusals out). Other
    // channels do not hold it up.
    QList<QObject*> queued;
    auto refused = std::make_shared<QStringList>();
    const bool inCore = core->thread() == QThread::currentThread();
    const QHash<QObject*, quint64> askedAfter = configurationRunsAsked(modules);
    for (QObject* channel : channelsConfiguringInOwnThread(modules)) {
        const bool asked = askedAfter.value(channel) != askedBefore.value(channel);
        QThread* own = channel->thread();
        if (own == QThread::currentThread() || own == nullptr || !own->isRunning()) {
            // It ran here, or its thread does not run.
            if (asked) {
                *refused += configurationRefusals(channel);
            }
        } else if (inCore) {
            queued.append(channel);
        }
    }
    if (queued.isEmpty()) {
        answer(*refused);
        return;
    }
    auto left = std::make_shared<int>(queued.size());
    for (QObject* channel : queued) {
        const bool asked = askedAfter.value(channel) != askedBefore.value(channel);
        QMetaObject::invokeMethod(
            channel,
            [core, channel, asked, left, refused, answer]() {
                const QStringList own = asked ? configurationRefusals(channel) : QStringList();
                QMetaObject::invokeMethod(
                    core,
                    [left, refused, answer, own]() {
                        *refused += own;
                        if (--*left == 0) {
                            answer(*refused);
                        }
                    },
                    Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
    }
}

// The module name as the list holds it: up to its first zero byte.
QString moduleName(const MoCaItem* item)
{
    const QByteArray name = item->getName();
    const int zero = name.indexOf('\0');
    return QString::fromUtf8(zero < 0 ? name : name.left(zero));
}

} // namespace

CoreSystem::CoreSystem(const QString& metaDatName, const QString& metaXmlName, const QString& databaseName,
                       const QString& projectFileNames, QObject* parent)
    : QObject(parent),
      TrackObject("CoreSystem"),
      mMetaDatName(makeAbsolute(metaDatName)),
      mMetaXmlName(makeAbsolute(metaXmlName)),
      mDatabaseName(makeAbsolute(databaseName)),
      mProjectFileNames(makeAbsolute(projectFileNames)),
      mProcessImage(nullptr),
      mModules(nullptr),
      mMetaInfo(this)
{
    mocafactory::registerCoreClasses();
    parseMetaFile(mMetaDatName, mMetaXmlName);
}

CoreSystem::~CoreSystem() = default;

CoreSystemInterface* CoreSystem::createInstance(const QString& metaDatName, const QString& metaXmlName,
                                                const QString& databaseName, const QString& projectFileNames,
                                                QObject* parent)
{
    return new CoreSystem(metaDatName, metaXmlName, databaseName, projectFileNames, parent);
}

QString CoreSystem::makeAbsolute(const QString& name)
{
    if (name.isEmpty()) {
        return name;
    }
    return QDir::cleanPath(QFileInfo(name).absoluteFilePath());
}

bool CoreSystem::parseMetaFile(const QString& datName, const QString& xmlName)
{
    return mMeta.parseMetaFile(datName, xmlName);
}

bool CoreSystem::setFileNames(const QString& metaDatName, const QString& metaXmlName, const QString& databaseName,
                              const QString& projectFileNames)
{
    mMetaDatName = makeAbsolute(metaDatName);
    mMetaXmlName = makeAbsolute(metaXmlName);
    mDatabaseName = makeAbsolute(databaseName);
    mProjectFileNames = makeAbsolute(projectFileNames);
    return parseMetaFile(mMetaDatName, mMetaXmlName);
}

void CoreSystem::initTrackSystem()
{
    initTrack("CoreSystem");
}

// ---------------------------------------------------------------- lifecycle

bool CoreSystem::start()
{
    TRACK_INFO("Start kernel watchdog");
    if (!mWatchdog.start()) {
        report(ErrorTypeError, ErrorCodeOpenFailed, __LINE__, QStringLiteral("Cannot open watchdog"));
    } else {
        mWatchdog.setTimeout(600);
    }

    if (!FileCodes::readFileNames(mProjectFileNames)) {
        report(ErrorTypeError, ErrorCodeFileMissing, __LINE__, QStringLiteral("Cannot open file ") + mProjectFileNames);
    }

    QThread* thread = ThreadList::createThread(QStringLiteral("CoreSystem"), -1, -1);
    if (thread == nullptr) {
        report(ErrorTypeStop, ErrorCodeThreadFailed, __LINE__,
               QStringLiteral("Cannot create thread for object CoreSystem"));
        return false;
    }
    moveToThread(thread);

    // A program without modules would run and measure nothing while it
    // reports success: meta data that gives no module ends the start.
    if (mMeta.getModules().empty()) {
        report(ErrorTypeStop, ErrorCodeInvalidValue, __LINE__,
               QStringLiteral("The meta data holds no module (") + mMetaDatName + ", " + mMetaXmlName + ")");
        return false;
    }
    if (!loadModules(mMetaDatName)) {
        return false;
    }

    TRACK_INFO("Config Modules");
    // The modules are configured from what the store holds now: the first
    // change notice must not apply that again (and log it as an operator's
    // change), so the stamps start here.
    {
        oxdata::OxData* store = oxdata::OxData::getInstance(true);
        store->hasNewConfiguration(QByteArray(), mGlobalStamp);
        store->hasNewConfiguration(QByteArrayLiteral("user"), mUserStamp);
        store->hasNewConfiguration(QByteArrayLiteral("adjust"), mAdjustStamp);
    }
    if (!configureModules()) {
        TRACK_ERROR("modules configure() failed");
    }
    feedWatchdog();

    examineFram();
    NonVolatileBase::setFramState(mFramState);
    reportFramState();

    feedWatchdog();
    TRACK_INFO("Initialize Process Image...");
    if (!mProcessImage.initialize(*this)) {
        report(ErrorTypeStop, ErrorCodeInitFailed, __LINE__, QStringLiteral("Unable to initialize the process image."));
        return false;
    }
    // The image keeps every published record (in its sender's thread, see
    // connect) and the main thread writes them once per turn of its event
    // loop: the lock is taken once for what arrived together.
    mProcessImage.setBatchedStores(true);
    return true;
}

void CoreSystem::examineFram()
{
    mFramState = NonVolatileBase::FramStateOk;
    if (!NonVolatileBase::isOpen()) {
        bool opened = false;
        int attempt = 0;
        int result = 0;
        for (attempt = 0; attempt < mFramAttempts; ++attempt) {
            result = NonVolatileBase::openFile();
            if (result >= 0) {
                if (attempt != 0) {
                    TRACK_WARN("NonVolatile chip was busy for " << attempt << " seconds");
                } else {
                    TRACK_WARN("NonVolatile chip was busy");
                }
                opened = true;
                break;
            }
            if (result != -EBUSY) {
                break;
            }
            if (attempt == 0) {
                TRACK_WARN("NonVolatile chip is busy, waiting...");
            }
            QThread::msleep(static_cast<unsigned long>(mFramPauseMs));
            if (attempt % 60 == 59) {
                feedWatchdog();
            }
        }
        if (!opened) {
            const int error = result < 0 ? -result : 0;
            TRACK_ERROR("NonVolatile file is not open (wait:" << attempt << "sec,errno:" << error << ","
                                                              << std::strerror(error) << ")");
            mFramState = NonVolatileBase::FramStateNotOpen;
        }
    }

    std::ostringstream message;
    if (NonVolatileBase::isOpen()) {
        if (NonVolatileBase::validateFramChecksum(message)) {
            if (!message.str().empty()) {
                TRACK_WARN(message.str());
            }
        } else {
            TRACK_FATAL(message.str());
            mFramState = NonVolatileBase::FramStateWrongLayout;
        }
    }
}

void CoreSystem::reportFramState()
{
    if (mFramState == NonVolatileBase::FramStateOk) {
        return;
    }
    DBusDataController1Interface proxy(QStringLiteral("ox.Data1"), QStringLiteral("/ox/data1"),
                                       QDBusConnection::systemBus());
    QDBusPendingReply<bool> reply = proxy.SetFRamStatus(mFramState);
    reply.waitForFinished();
    if (reply.isError()) {
        TRACK_ERROR("D-Bus error (ox::DataController1::SetFRamStatus), name: " << reply.error().name());
        TRACK_ERROR("D-Bus error (ox::DataController1::SetFRamStatus), message: " << reply.error().message());
    }
}

bool CoreSystem::loadModules(const QString& fileName)
{
    TRACK_INFO("loadModules(): " << fileName);
    return mMetaInfo.createModuleList(mMeta.getModules(), mModules);
}

void CoreSystem::stop()
{
    mModules.stop();
    corelogger::closeOperatorTimer();
    corelogger::stopLoggersWhenInitialized();
    // The modules and channels change their persistent records in place, in
    // their own threads: those stop first, each waited for, so that the
    // flush below sees each record in one state.
    mThreadsLeftRunning = ThreadList::stopThreads();
    // The module threads' last stores, kept by the image or queued to its
    // thread after its event loop returned: delivered, then written, so
    // that the image's peers find the last values.
    if (QThread::currentThread() == mProcessImage.thread()) {
        QCoreApplication::sendPostedEvents(&mProcessImage, QEvent::MetaCall);
    }
    mProcessImage.flushStores();
    // What the records changed since their owners last wrote them; refused
    // by the FRAM layer while the FRAM carries another layout. An owner
    // whose thread is still running may be changing its record: packing it
    // now could write a state that never was, so its record is left as
    // its owner last wrote it.
    std::vector<QThread*> running;
    for (const QString& name : mThreadsLeftRunning) {
        if (QThread* thread = ThreadList::findThread(name)) {
            running.push_back(thread);
        }
    }
    const QStringList skipped = NonVolatileList::getInstance()->writeAll([this, &running](const NonVolatileBase& record) {
        if (running.empty() || record.mChannelFullName == nullptr) {
            return false;
        }
        const QString fullName = QString::fromLatin1(*record.mChannelFullName);
        const int dot = fullName.indexOf(QLatin1Char('.'));
        const Channel* owner = dot < 0 ? nullptr : getChannelByName(fullName.left(dot), fullName.mid(dot + 1));
        return owner != nullptr && std::find(running.begin(), running.end(), owner->thread()) != running.end();
    });
    if (!skipped.isEmpty()) {
        TRACK_WARN("Persistent records not written at the stop, their owners' threads still run: "
                   << skipped.join(QStringLiteral(", ")));
    }
    TRACK_INFO("Stop kernel watchdog");
    mWatchdog.stop();
}

bool CoreSystem::initializeModules()
{
    for (int i = 0; i < mModules.getCount(); ++i) {
        MoCaItem* item = mModules.getItem(i);
        if (item == nullptr) {
            return false;
        }
        if (!item->initialize()) {
            TRACK_ERROR("Initialisation of Module '" << moduleName(item) << "' failed.");
            return false;
        }
        feedWatchdog();
    }
    // An FRAM of an earlier version gets its record directory now, with an
    // entry for every record, so that a power cut in this run already finds
    // the second copies (the stop tries again when this could not write).
    NonVolatileList::getInstance()->completeDirectory();
    return true;
}

bool CoreSystem::feedWatchdog()
{
    return mWatchdog.feed();
}

bool CoreSystem::setWatchdogTimeout(int seconds)
{
    return mWatchdog.setTimeout(seconds);
}

bool CoreSystem::getBootStatus(int& status)
{
    return mWatchdog.getBootStatus(&status);
}

void CoreSystem::setDatabaseWriterMode()
{
    corelogger::setWriterMode();
}

bool CoreSystem::initializeDatabase()
{
    corelogger::readDiskInfo();
    TRACK_INFO("Loading XML file '" << mDatabaseName << "'.");
    corelogger::setWriterMode();
    if (!corelogger::isSdcardMounted()) {
        TRACK_ERROR("SD-Card is not mounted");
        return false;
    }
    if (!corelogger::initializeDatabase(mDatabaseName)) {
        return false;
    }
    feedWatchdog();
    return true;
}

void CoreSystem::setLoggerInitializedCompleted()
{
    const int loggers = corelogger::initializeCompleted();
    TRACK_INFO("Number of loggers: " << loggers);
}

// ------------------------------------------------------ configuration apply

void CoreSystem::userConfigurationApplied(int result)
{
    emit signalConfigurationApplied(result);
}

void CoreSystem::slotApplyConfiguration()
{
    // Applies are serialised with the delivery-state requests of the server.
    QMutexLocker lock(&mMutex);
    applyConfiguration();
}

void CoreSystem::applyConfiguration()
{
    oxdata::OxData* store = oxdata::OxData::getInstance(true);
    const bool global = store->hasNewConfiguration(QByteArray(), mGlobalStamp);
    const bool user = store->hasNewConfiguration(QByteArrayLiteral("user"), mUserStamp);
    const bool adjust = store->hasNewConfiguration(QByteArrayLiteral("adjust"), mAdjustStamp);
    TRACK_INFO("Call slotApplyConfiguration (global:" << int(global) << ",user:" << int(user) << ",adjust:"
                                                      << int(adjust) << ") [" << static_cast<unsigned int>(mGlobalStamp)
                                                      << "/" << static_cast<unsigned int>(mUserStamp) << "/"
                                                      << static_cast<unsigned int>(mAdjustStamp) << "]");
    if (global) {
        mModules.setGlobalConfigChangedFlag();
    }
    const DBUSUserInfo device {QStringLiteral("device"), QStringLiteral("0.0.0.0"), 0};
    // A value a module refused is a configuration not applied (102), even
    // when every module ran: the log names the values.
    auto answerFor = [this](const char* what, int result, const QStringList& refused) {
        if (refused.isEmpty()) {
            return result;
        }
        TRACK_ERROR(what << " applied with refused values (answer 102): " << refused.join(QStringLiteral("; ")));
        return 102;
    };
    if (user) {
        int result = 102;
        const QHash<QObject*, quint64> asked = configurationRunsAsked(mModules);
        if (configureModules()) {
            writeOperatorEvent(device, 1, 10);
            result = 0;
        }
        afterQueuedConfigurationRuns(this, mModules, asked, [this, result, answerFor](const QStringList& refused) {
            userConfigurationApplied(answerFor("User configuration", result, refused));
        });
    }
    if (adjust) {
        int result = 102;
        const QHash<QObject*, quint64> asked = configurationRunsAsked(mModules);
        if (configureModules()) {
            writeOperatorEvent(device, 1, 11);
            result = 0;
        }
        afterQueuedConfigurationRuns(this, mModules, asked, [this, result, answerFor](const QStringList& refused) {
            emit signalAdjustmentApplied(answerFor("Adjustment", result, refused));
        });
    }
}

bool CoreSystem::configureModules()
{
    oxdata::OxData* store = oxdata::OxData::getInstance(true);
    int lastBefore = 0;
    int ownBefore = 0;
    store->changeCounts(&lastBefore, &ownBefore);
    const bool ok = mModules.configure();
    // Only the module's own writes changed the store: take their marks up,
    // read with the counts in one call, so that a change made by anyone
    // else after it is still seen by the next apply.
    int last = 0;
    int own = 0;
    const QByteArray names[3] = {QByteArray(), QByteArrayLiteral("user"), QByteArrayLiteral("adjust")};
    int marks[3] = {0, 0, 0};
    store->changeCounts(&last, &own, names, marks, 3);
    if (last != lastBefore && last - lastBefore == own - ownBefore) {
        mGlobalStamp = marks[0];
        mUserStamp = marks[1];
        mAdjustStamp = marks[2];
    }
    return ok;
}

bool CoreSystem::setDeliveryState(const DBUSUserInfo& userInfo)
{
    TRACK_INFO("Setting device into delivery state.");
    {
        QMutexLocker lock(&mMutex);
        applyConfiguration();
    }
    writeOperatorEvent(userInfo, 13, 1);
    return true;
}

void CoreSystem::writeOperatorEvent(const DBUSUserInfo& who, int group, int code)
{
    if (mOperatorEventWriter) {
        mOperatorEventWriter(who, group, code);
        return;
    }
    corelogger::logOperatorEvent(who, group, code);
}

bool CoreSystem::connectApplyConfiguration(QObject* sender, const QString& signalSignature)
{
    return connect(sender, signalSignature, this, QStringLiteral("slotApplyConfiguration()"), false);
}

bool CoreSystem::connectAdjustmentApplied(QObject* receiver, const QString& signalSignature)
{
    return connect(this, signalSignature, receiver, QStringLiteral("slotAdjustmentApplied(int)"), false);
}

bool CoreSystem::connectConfigurationApplied(QObject* receiver, const QString& signalSignature)
{
    return connect(this, signalSignature, receiver, QStringLiteral("slotConfigurationApplied(int)"), false);
}

// ------------------------------------------------------- connections by name

bool CoreSystem::isSenderAvailable(const MeasurementType& id)
{
    return oxdata::OxData::getInstance(true)->isAvailable(QString::fromUtf8(id).toLatin1());
}

Channel* CoreSystem::getChannelByName(const QString& fullName)
{
    return getChannelByName(QString(), fullName);
}

Channel* CoreSystem::getChannelByName(const QString& moduleNameArg, const QString& channelName)
{
    Channel* found = nullptr;
    for (int i = 0; i < mModules.getCount(); ++i) {
        MoCaItem* item = mModules.getItem(i);
        if (item == nullptr) {
            continue;
        }
        if (!moduleNameArg.isEmpty() && moduleName(item) != moduleNameArg) {
            continue;
        }
        Module* module = dynamic_cast<Module*>(item);
        Channel* channel = module != nullptr ? module->getChannelByName(channelName) : nullptr;
        if (channel != nullptr) {
            if (found != nullptr) {
                TRACK_ERROR("Channel name " << channelName << " is not unique");
            }
            found = channel;
        }
    }
    return found;
}

int CoreSystem::getSender(const MeasurementType& id, Channel** channel, SignalInfo** signal)
{
    if (channel == nullptr || signal == nullptr) {
        return 0;
    }
    *channel = nullptr;
    *signal = nullptr;
    if (id.isEmpty()) {
        return 0;
    }
    const QList<QByteArray> parts = splitId(id);
    Module* module = dynamic_cast<Module*>(mModules.GetItemByName(QString::fromUtf8(parts[0])));
    if (module == nullptr || parts.size() < 2) {
        return 0;
    }
    *channel = module->getChannelByName(QString::fromUtf8(parts[1]));
    if (*channel == nullptr || parts.size() < 3) {
        return 0;
    }
    *signal = (*channel)->getSignal(QString::fromUtf8(parts[2]));
    return parts.size();
}

namespace {

// Records to a receiver of another thread go through that thread's mailbox
// (no allocation per record) rather than a queued call. A receiver that
// asks a record's sender (class info "readsSender") keeps Qt's delivery,
// which tells it.
bool throughMailbox(QObject* sender, const QByteArray& signalText, QObject* receiver, const QByteArray& slotText)
{
    if (receiver->metaObject()->indexOfClassInfo("readsSender") >= 0) {
        return false;
    }
    const int signalIndex =
        sender->metaObject()->indexOfSignal(QMetaObject::normalizedSignature(signalText.constData() + 1));
    const int slotIndex =
        receiver->metaObject()->indexOfMethod(QMetaObject::normalizedSignature(slotText.constData() + 1));
    if (signalIndex < 0 || slotIndex < 0) {
        return false;
    }
    return threadmailbox::connect(sender, signalIndex, receiver, slotIndex);
}

} // namespace

bool CoreSystem::connect(const MeasurementType& id, QObject* receiver, const QString& slotSignature,
                         bool checkContentType, bool /*unused*/)
{
    if (receiver == nullptr || id.isEmpty() || slotSignature.isEmpty()) {
        return false;
    }
    // A sender the configuration does not hold is not deployed on this
    // device: ignored and counted, which is no failure of the binding.
    if (!isSenderAvailable(id)) {
        ++mIgnoredSignalsCounter;
        return true;
    }
    Channel* sender = nullptr;
    SignalInfo* signal = nullptr;
    const int parts = getSender(id, &sender, &signal);
    if (parts == 0) {
        const QString text = QStringLiteral("Sender not found: '") + QString::fromUtf8(id) +
                             QStringLiteral("' slotSignature: ") + slotSignature;
        TRACK_ERROR(text);
        mMissingSenders.append(text);
        return false;
    }
    if (sender == nullptr || signal == nullptr) {
        // The channel exists but does not declare the output: say which, so
        // that a failed binding can be traced to its item or input.
        const QList<QByteArray> parts = splitId(id);
        TRACK_ERROR("Signal " << (parts.size() > 2 ? parts[2] : QByteArray()) << " of channel "
                              << (parts.size() > 1 ? parts[1] : QByteArray()) << " not found: '" << id
                              << "' slotSignature: " << slotSignature);
        return false;
    }
    const bool direct = sender->getConnectDirect(QString::fromUtf8(id));
    if (direct) {
        TRACK_INFO("Direct connection " << id);
    }
    const QString signalSignature = QString::fromUtf8(signal->getSignature());
    const QString outputType = QString::fromUtf8(signal->getContentType());
    bool allowed = !signalSignature.isEmpty();
    if (parts == 3 && checkContentType && !outputType.isEmpty()) {
        Channel* receivingChannel = qobject_cast<Channel*>(receiver);
        if (receivingChannel == nullptr) {
            report(ErrorTypeError, ErrorCodeIncompatible, __LINE__,
                   QStringLiteral("Connect contentType: receiver is not of type Channel (id=") +
                       QString::fromUtf8(id) + ")");
            return false;
        }
        const QString inputType = receivingChannel->getSlotContentType(slotSignature);
        if (outputType != inputType) {
            report(ErrorTypeError, ErrorCodeIncompatible, __LINE__,
                   QStringLiteral("Connect contentType: contentType incompatible (") + outputType + " != " +
                       inputType + ")");
            allowed = false;
        }
    }
    // The image takes each record in the sender's own thread: it copies the
    // record's bytes into its batch under its own mutex, and its thread
    // writes the batch. A queued call would carry the record over to that
    // thread for each store, only to be copied there.
    const bool intoImage = receiver == &mProcessImage;
    if (allowed && !direct && !intoImage &&
        throughMailbox(sender, "2" + signalSignature.toLatin1(), receiver, "1" + slotSignature.toLatin1())) {
        mConnectionCounter += 2; // as the connection below counts
        return true;
    }
    if (allowed && connect(sender, signalSignature, receiver, slotSignature, direct || intoImage)) {
        ++mConnectionCounter;
        return true;
    }
    return false;
}

bool CoreSystem::connect(QObject* sender, const QString& signalSignature, QObject* receiver,
                         const QString& slotSignature, bool direct)
{
    const QByteArray signalText = "2" + signalSignature.toLatin1();
    const QByteArray slotText = "1" + slotSignature.toLatin1();
    QMetaObject::Connection connection;
    if (sender != nullptr && receiver != nullptr) {
        connection = QObject::connect(sender, signalText.constData(), receiver, slotText.constData(),
                                      direct ? Qt::DirectConnection : Qt::AutoConnection);
    }
    if (connection) {
        ++mConnectionCounter;
        return true;
    }
    const QString senderClass = sender != nullptr ? QString::fromLatin1(sender->metaObject()->className()) : "null";
    const QString receiverClass =
        receiver != nullptr ? QString::fromLatin1(receiver->metaObject()->className()) : "null";
    report(ErrorTypeError, ErrorCodeConnectFailed, __LINE__,
           QStringLiteral("Cannot connect signal ") + senderClass + "::" + signalSignature + " to slot " +
               receiverClass + "::" + slotSignature + ".");
    return false;
}

bool CoreSystem::disconnect(QObject* sender, const QString& signalSignature, QObject* receiver,
                            const QString& slotSignature)
{
    const QByteArray signalText = "2" + signalSignature.toLatin1();
    const QByteArray slotText = "1" + slotSignature.toLatin1();
    bool ok = false;
    if (sender != nullptr && receiver != nullptr) {
        const int signalIndex =
            sender->metaObject()->indexOfSignal(QMetaObject::normalizedSignature(signalText.constData() + 1));
        const int slotIndex =
            receiver->metaObject()->indexOfMethod(QMetaObject::normalizedSignature(slotText.constData() + 1));
        bool throughMailbox = false;
        if (signalIndex >= 0 && slotIndex >= 0) {
            throughMailbox = threadmailbox::disconnect(sender, signalIndex, receiver, slotIndex);
        }
        const bool throughQt = QObject::disconnect(sender, signalText.constData(), receiver, slotText.constData());
        ok = throughMailbox || throughQt;
        // Values already queued for the input came from a source it no longer
        // listens to: they go, and the input's next record says so. The
        // receiver's other inputs keep theirs (their notices, the backlog's
        // pings and announcements in the same mailbox).
        if (throughMailbox && threadmailbox::dropRecordsFor(receiver, slotIndex) > 0) {
            droppeddeliveries::announceInputLater(receiver, slotText.mid(1));
        }
        // Qt's own queued calls cannot be told apart by input: those of
        // every input of the receiver go, and the next record of each says
        // that inputs are missing.
        if (throughQt && receiver->thread() != QThread::currentThread() &&
            threadmailbox::qtPostedEvents(receiver) > 0) {
            QCoreApplication::removePostedEvents(receiver, QEvent::MetaCall);
            droppeddeliveries::announceLater(receiver);
        }
    }
    if (ok) {
        --mConnectionCounter;
        return true;
    }
    const QString senderClass = sender != nullptr ? QString::fromLatin1(sender->metaObject()->className()) : "null";
    const QString receiverClass =
        receiver != nullptr ? QString::fromLatin1(receiver->metaObject()->className()) : "null";
    report(ErrorTypeError, ErrorCodeConnectFailed, __LINE__,
           QStringLiteral("Cannot disconnect signal ") + senderClass + "::" + signalSignature + " from slot " +
               receiverClass + "::" + slotSignature + ".");
    return false;
}

bool CoreSystem::disconnect(const MeasurementType& id, QObject* receiver, const QString& slotSignature)
{
    if (id.isEmpty() || receiver == nullptr || slotSignature.isEmpty()) {
        return false;
    }
    Channel* sender = nullptr;
    SignalInfo* signal = nullptr;
    getSender(id, &sender, &signal);
    if (sender == nullptr || signal == nullptr) {
        return false;
    }
    if (disconnect(sender, QString::fromUtf8(signal->getSignature()), receiver, slotSignature)) {
        --mConnectionCounter;
        return true;
    }
    return false;
}

int CoreSystem::getIndex(const MeasurementType& id)
{
    if (id.isEmpty()) {
        return 0;
    }
    if (!isSenderAvailable(id)) {
        return -1;
    }
    const QList<QByteArray> parts = splitId(id);
    if (parts.size() != 4) {
        return 0;
    }
    const QString channelPart = QString::fromUtf8(parts[1]);
    Channel* channel = getChannelByName(QString::fromUtf8(parts[0]), channelPart);
    if (channel == nullptr) {
        report(ErrorTypeError, ErrorCodeInitFailed, __LINE__,
               QStringLiteral("Channel ") + channelPart + " not found (path: " + QString::fromUtf8(id) + ")");
        return -1;
    }
    SignalInfo* signal = channel->getSignal(QString::fromUtf8(parts[2]));
    if (signal == nullptr) {
        report(ErrorTypeError, ErrorCodeNotFound, __LINE__,
               QStringLiteral("Signal ") + QString::fromUtf8(parts[2]) + " of channel " + channelPart +
                   " not found (path: " + QString::fromUtf8(id) + ")");
        return -1;
    }
    if (signal->getSignature().isEmpty()) {
        report(ErrorTypeError, ErrorCodeNotFound, __LINE__, QStringLiteral("Signal not found"));
        return -1;
    }
    const int index = signal->getIndex(QString::fromUtf8(parts[3]));
    if (index < 0) {
        report(ErrorTypeError, ErrorCodeNotFound, __LINE__, QStringLiteral("Wrong Index: ") + QString::fromUtf8(id));
    }
    return index;
}

int CoreSystem::getConnectionCounter()
{
    return mConnectionCounter;
}

int CoreSystem::getIgnoredSignalsCounter()
{
    return static_cast<int>(mIgnoredSignalsCounter);
}

QStringList& CoreSystem::getMissingSenders()
{
    return mMissingSenders;
}

// ---------------------------------------------------------------- meta data

QString CoreSystem::getMetaDatFilename()
{
    return mMetaDatName;
}

QString CoreSystem::getMetaXmlFilename()
{
    return mMetaXmlName;
}

void CoreSystem::releaseMetaDoc()
{
    mMeta.releaseMetaDoc();
}

bool CoreSystem::getMetaChannel(const QByteArray& channelName, MetaChannelData& channel)
{
    return mMeta.getMetaChannel(channelName, channel);
}

void CoreSystem::getMetaTypes(std::vector<MetaTypeData>& types)
{
    mMeta.getMetaTypes(types);
}

// ------------------------------------------------------------ process image

int CoreSystem::getSharedMemoryKey()
{
    return static_cast<int>(mProcessImage.getSharedMemoryKey());
}

bool CoreSystem::isPiInitialized()
{
    return mProcessImage.isPiInitialized();
}

QStringList CoreSystem::getPiConditionNames()
{
    return mProcessImage.getPiConditionNames();
}

template <typename Pointer>
Pointer CoreSystem::readFromProcessImage(const MeasurementType& id)
{
    using Record = typename Pointer::element_type;
    QList<QByteArray> parts = splitId(id);
    MeasurementType item;
    if (parts.size() == 3) {
        item = id;
    } else if (parts.size() == 4) {
        parts.removeLast();
        item = parts.join('.');
    } else {
        ErrorManagement::Error(ErrorTypeError, ErrorCodeNotAnOutput, QStringLiteral("ProcessImage.h"), __LINE__,
                               "ID '" + id.toStdString() + "' must point to output or measured_value.");
        return Pointer();
    }
    ProcessImageItem entry;
    if (!mProcessImage.findItem(QString::fromUtf8(item), entry)) {
        return Pointer();
    }
    auto record = std::make_shared<Record>(static_cast<quint32>(entry.valueCount));
    if (!mProcessImage.restoreXtq(record, entry.byteOffset)) {
        // A record that was not read is no value: the caller's input starts
        // without one instead of with zeros stamped now.
        ErrorManagement::Error(ErrorTypeError, ErrorCodeSharedMemoryFailed, QStringLiteral(__FILE__), __LINE__,
                               "Read-back of '" + id.toStdString()
                                   + "' from the process image failed: no start value handed on");
        return Pointer();
    }
    return record;
}

BtqPointer CoreSystem::readBtqFromProcessImage(const MeasurementType& id)
{
    return readFromProcessImage<BtqPointer>(id);
}

DtqPointer CoreSystem::readDtqFromProcessImage(const MeasurementType& id)
{
    return readFromProcessImage<DtqPointer>(id);
}

EtqPointer CoreSystem::readEtqFromProcessImage(const MeasurementType& id)
{
    return readFromProcessImage<EtqPointer>(id);
}

ItqPointer CoreSystem::readItqFromProcessImage(const MeasurementType& id)
{
    return readFromProcessImage<ItqPointer>(id);
}

StqPointer CoreSystem::readStqFromProcessImage(const MeasurementType& id)
{
    return readFromProcessImage<StqPointer>(id);
}

CtqPointer CoreSystem::readCtqFromProcessImage(const MeasurementType& id)
{
    return readFromProcessImage<CtqPointer>(id);
}

VtqPointer CoreSystem::readVtqFromProcessImage(const MeasurementType& id)
{
    return readFromProcessImage<VtqPointer>(id);
}

VtqExtPointer CoreSystem::readVtqExtFromProcessImage(const MeasurementType& id)
{
    return readFromProcessImage<VtqExtPointer>(id);
}
