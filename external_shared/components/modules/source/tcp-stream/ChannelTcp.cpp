/*
 * Bridges three record inputs to a TcpServerThr, which does the socket work. initialize() makes
 * the server, opens the port and connects signals in both directions. The server's notices set
 * mClientConnected, and the calculate methods emit a write signal only while that flag is set and
 * checkTcpServer() agrees. Each notice also sends the flag out as a record.
 */
#include "ChannelTcp.h"

#include "QualityFlags.h"
#include "TcpServerThr.h"
#include "TcpStreamModules.h"
#include "TimeUtils.h"
#include "MoCaFactory.h"

#include <QHostAddress>
#include <QMetaType>
#include <QMutexLocker>
#include <QThread>

#include <new>

namespace {

// The constant-record pointers cross from the channel's thread to the
// server's in queued connections, under exactly these names.
void registerConstRecordTypes()
{
    qRegisterMetaType<VtqConstPointer>("VtqConstPointer");
    qRegisterMetaType<VtqExtConstPointer>("VtqExtConstPointer");
    qRegisterMetaType<CtqConstPointer>("CtqConstPointer");
}

} // namespace

ChannelTcp::ChannelTcp(QObject* parent) : ChannelBaseTcp("channel.Tcp", parent)
{
    // Done in the constructor, so the types are known before initialize() makes the connections
    // that carry them.
    registerConstRecordTypes();
}

ChannelTcp::~ChannelTcp()
{
    // The server belongs to the thread that initialised the module; it goes
    // with that thread's object, or here when it is still there.
    if (mServer != nullptr) {
        // Deleting directly from another thread could collide with events the server is handling;
        // deleteLater() leaves it to the server's own event loop.
        if (mServer->thread() == QThread::currentThread()) {
            delete mServer.data();
        } else {
            mServer->deleteLater();
        }
    }
}

void ChannelTcp::getNewConfiguration()
{
    if (!mReceivingConfig.newConfigurationAvailable()) {
        return;
    }
    applyNewConfiguration();
    QMutexLocker lock(&mReceivingConfig.mMutex);
    // Keeps the low 16 bits, so 8080 stays 8080 and 65537 becomes 1. The port is only stored here;
    // initialize() passes it to listen().
    mPort = static_cast<quint16>(mReceivingConfig.mParams.tcpport & 0xFFFFu);
    mVersion = static_cast<qint32>(mReceivingConfig.mParams.version);
}

bool ChannelTcp::initialize()
{
    getNewConfiguration();
    mServer = new (std::nothrow) TcpServerThr(getName(), thread(), "TcpServerThr");
    if (mServer == nullptr) {
        TRACK_ERROR("mServer == nullptr");
        return false;
    }
    // The chain stops at the first failure: if listen() fails, no signal is connected, so the
    // server cannot set mClientConnected and inputs are dropped.
    bool ok = mServer->listen(QHostAddress::AnyIPv4, mPort);
    ok = ok && connect(mServer, &TcpServerThr::connectNewSocket, this, &ChannelTcp::onNewConnection);
    ok = ok && connect(mServer, &TcpServerThr::disconnectedAllSockets, this, &ChannelTcp::onDisconnectAll);
    ok = ok && connect(this, &ChannelTcp::writeDataVtq, mServer, &TcpServerThr::slotWriteDataVtq);
    ok = ok && connect(this, &ChannelTcp::writeDataVtqExt, mServer, &TcpServerThr::slotWriteDataVtqExt);
    ok = ok && connect(this, &ChannelTcp::writeDataCtq, mServer, &TcpServerThr::slotWriteDataCtq);
    if (ok) {
        TRACK_INFO(getName() << ": connected to TcpServerThr, port=" << mPort);
    } else {
        TRACK_ERROR(getName() << ": could not connect to TcpServerThr, port=" << mPort);
    }
    return true;
}

bool ChannelTcp::checkTcpServer()
{
    if (mServer == nullptr) {
        TRACK_ERROR("Server is not initialized");
        return false;
    }
    return mServer->isRunning() && mServer->isSocketOpen();
}

void ChannelTcp::calculateInputvtq(const VtqInput& input)
{
    // The flag is tested first, so that inputs arriving before a server exists are dropped without
    // the error line of checkTcpServer().
    if (!mClientConnected || !checkTcpServer()) {
        return;
    }
    if (input.mXtq == nullptr) {
        TRACK_ERROR("vtq == nullptr");
        return;
    }
    emit writeDataVtq(mVersion, input.mXtq);
}

void ChannelTcp::calculateInputvtqext(const VtqExtInput& input)
{
    if (!mClientConnected || !checkTcpServer()) {
        return;
    }
    if (input.mXtq == nullptr) {
        TRACK_ERROR("VtqExt == nullptr");
        return;
    }
    emit writeDataVtqExt(mVersion, input.mXtq);
}

void ChannelTcp::calculateInputctq(const CtqInput& input)
{
    if (!mClientConnected || !checkTcpServer()) {
        return;
    }
    if (input.mXtq == nullptr) {
        TRACK_ERROR("ctq == nullptr");
        return;
    }
    emit writeDataCtq(mVersion, input.mXtq);
}

void ChannelTcp::onNewConnection()
{
    // The flag is not compared with its old value, so a repeated notice sends true again.
    mClientConnected = true;
    emitConnected();
}

void ChannelTcp::onDisconnectAll()
{
    mClientConnected = false;
    emitConnected();
}

// Reads mClientConnected, so callers must set the flag first.
void ChannelTcp::emitConnected()
{
    auto record = std::make_shared<Btq>(1, TimeUtils::getTime(), QualityFlags::Ok);
    record->setValue(mClientConnected, 0);
    emit signalConnected(record);
}

namespace tcpstream {

int registerTcpStreamModuleClasses()
{
    return mocafactory::registerMoCaClass<ChannelTcp>("ChannelTcp") >= 0 ? 1 : 0;
}

} // namespace tcpstream

OX_REGISTER_MOCA_CLASS(ChannelTcp);
