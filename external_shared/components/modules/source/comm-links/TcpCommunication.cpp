/*
 * Runs one end of a TCP link over the usb0 interface, either as a client that keeps retrying the
 * peer or as a server that collects accepted sockets. setup creates the role's objects and moves
 * them to the given thread, whose start triggers connect; that reads the addresses and lets
 * reconnect dial or listen. In the client, an error starts a single-shot timer that leads back to
 * reconnect. The server passes received data on through receivedDatagram, and the client transmits
 * through send. mFailedTries, shared by connect, errorOccurred and stateChanged, decides how
 * prominently failures are logged.
 */
#include "TcpCommunication.h"

#include "OxRoot.h"

#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

namespace {

quintptr identifier(const QObject* socket)
{
    return reinterpret_cast<quintptr>(socket);
}

} // namespace

const char* TcpCommunication::mInterfaceName = "usb0";

// Passing the parent on would break setup, since Qt does not move an object that has a parent to
// another thread.
TcpCommunication::TcpCommunication(const char* name, bool server, quint16 port, QObject* /*parent*/)
    : QObject(nullptr), TrackObject(std::string(name)), mIsServer(server), mPort(port)
{
    // Looked up once, so creating or removing the file later changes nothing for this object.
    mStatistics = QFileInfo::exists(oxPath(QStringLiteral("/etc/tcp")));
    // Queued signal connections can carry these types only once they are registered.
    qRegisterMetaType<QAbstractSocket::SocketState>();
    qRegisterMetaType<QAbstractSocket::SocketError>();
}

TcpCommunication::~TcpCommunication()
{
    if (mReconnectTimer != nullptr) {
        mReconnectTimer->stop();
        delete mReconnectTimer;
        mReconnectTimer = nullptr;
    }
    // Has to precede the deletes, since it still works on the server, the client and the accepted
    // sockets. Accepted sockets are children of the server and go with it, so the list is merely
    // cleared.
    disconnect();
    delete mTcpServer;
    delete mTcpClient;
    mClients.clear();
}

bool TcpCommunication::setup(QThread* thread)
{
    mThread = thread;
    if (!mIsServer) {
        mReconnectTimer = new QTimer();
        mTcpClient = new QTcpSocket();
        QObject::connect(mReconnectTimer, &QTimer::timeout, this, &TcpCommunication::reconnect);
        QObject::connect(mTcpClient, &QAbstractSocket::errorOccurred, this, &TcpCommunication::errorOccurred);
        QObject::connect(mTcpClient, &QAbstractSocket::stateChanged, this, &TcpCommunication::stateChanged);
        // The client never uses what its peer sends; it is read and dropped
        // so that it does not pile up.
        QObject::connect(mTcpClient, &QIODevice::readyRead, this, &TcpCommunication::discardPending);
        if (thread != nullptr) {
            mReconnectTimer->moveToThread(thread);
            mTcpClient->moveToThread(thread);
        }
    } else {
        mTcpServer = new QTcpServer();
        // Limits the connections waiting to be fetched, not the clients in total: newConnection
        // fetches them, so mClients can grow beyond one.
        mTcpServer->setMaxPendingConnections(1);
        QObject::connect(mTcpServer, &QTcpServer::newConnection, this, &TcpCommunication::newConnection);
        QObject::connect(mTcpServer, &QTcpServer::acceptError, this, &TcpCommunication::acceptError);
        if (thread != nullptr) {
            mTcpServer->moveToThread(thread);
        }
    }
    if (thread != nullptr) {
        moveToThread(thread);
    }
    // The started signal comes when the thread begins to run, so setup has to be called before
    // that. Without a thread, connecting is left to interfaceChanged.
    if (thread == nullptr ||
        !QObject::connect(thread, &QThread::started, this, &TcpCommunication::connect)) {
        TRACK_ERROR("Connection fault");
    }
    return true;
}

void TcpCommunication::getAddresses(int& index, QHostAddress& local, QHostAddress& peer) const
{
    commlinks::getAddresses(mInterfaceName, index, local, peer);
}

QString TcpCommunication::getCpuLoad()
{
    return commlinks::cpuLoad(mStats.mCpuIdle, mStats.mCpuTotal);
}

void TcpCommunication::interfaceChanged(bool active)
{
    if (active) {
        connect();
    } else {
        disconnect();
    }
}

void TcpCommunication::connect()
{
    // disconnect nulls both addresses and this call writes only what it finds, so a missing
    // interface shows up as null instead of the old pair.
    getAddresses(mInterfaceIndex, mLocalAddress, mPeerAddress);
    if (mLocalAddress.isNull() || mPeerAddress.isNull()) {
        TRACK_INFO("Skip connect because usb interface is not available");
        return;
    }
    // The interface (back) with its addresses: the tries that fail from
    // here are a spell of their own, logged at its start.
    mFailedTries = 0;
    reconnect();
}

void TcpCommunication::reconnect()
{
    if (!mIsServer) {
        if (mTcpClient == nullptr) {
            return;
        }
        const int state = mTcpClient->state();
        // With mFailedTries at 0 or 1 the try is logged as info; from 2 on it drops to debug.
        if (mFailedTries <= 1 || state == QAbstractSocket::ConnectedState) {
            TRACK_INFO("Reconnecting Tcp Client (state=" << state << ")");
        } else {
            TRACK_DEBUG("Reconnecting Tcp Client (state=" << state << ", try " << mFailedTries + 1 << ")");
        }
        if (state != QAbstractSocket::ConnectedState) {
            // A socket still trying is reset first, so that it takes the
            // current peer address.
            mTcpClient->abort();
            mTcpClient->connectToHost(mPeerAddress, mPort, QIODevice::ReadWrite);
        }
        return;
    }
    if (mTcpServer != nullptr && !mTcpServer->isListening() && !mTcpServer->listen(mLocalAddress, mPort)) {
        TRACK_ERROR("Could not start listener on interface");
    }
}

void TcpCommunication::errorOccurred(QAbstractSocket::SocketError socketError)
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (socket == nullptr) {
        return;
    }
    if (socketError == QAbstractSocket::RemoteHostClosedError) {
        TRACK_INFO("Connection (" << identifier(socket) << ") breaks");
        // The increment runs only for the client's own socket. First failure: 0 > 0 is false, the
        // count becomes 1 and the info line below is written. Second failure: 1 > 0 holds and the
        // debug line reports try 2.
        socket->disconnectFromHost();
    } else if (socket == mTcpClient && mFailedTries++ > 0) {
        // The peer is still away: one line for the whole spell.
        TRACK_DEBUG("Socket Error (" << identifier(socket) << ") code " << int(socketError) << ", try "
                                     << mFailedTries);
    } else {
        TRACK_INFO("Socket Error (" << identifier(socket) << ") code " << int(socketError)
                                    << (socket == mTcpClient ? "; retried until the peer answers" : ""));
    }
    // Only the client role has a timer. Starting it again while it runs postpones it, so several
    // errors in quick succession lead to a single retry.
    if (mReconnectTimer != nullptr) {
        mReconnectTimer->setSingleShot(true);
        mReconnectTimer->start(mRetryDelayMs);
    }
}

void TcpCommunication::acceptError(QAbstractSocket::SocketError socketError)
{
    TRACK_INFO("AcceptError: " << int(socketError));
}

void TcpCommunication::stateChanged(QAbstractSocket::SocketState socketState)
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (socket == nullptr) {
        return;
    }
    mSocketState = socketState;
    if (socketState == QAbstractSocket::ConnectedState) {
        if (socket == mTcpClient && mFailedTries > 0) {
            TRACK_INFO("TCP connection to " << socket->peerAddress().toString() << " is established (after "
                                            << mFailedTries << " failed tries)");
            // The next failure then opens a new spell and is logged as info again.
            mFailedTries = 0;
        } else {
            TRACK_INFO("TCP connection to " << socket->peerAddress().toString() << " is established");
        }
        emit connected();
    } else if (socketState == QAbstractSocket::ClosingState) {
        emit disconnected();
    }
}

void TcpCommunication::newConnection()
{
    while (mTcpServer->hasPendingConnections()) {
        QTcpSocket* socket = mTcpServer->nextPendingConnection();
        if (socket == nullptr) {
            TRACK_ERROR("socket == nullptr");
            continue;
        }
        mClients.append(socket);
        const bool ok =
            QObject::connect(socket, &QIODevice::readyRead, this, &TcpCommunication::readPendingDatagrams) &&
            QObject::connect(socket, &QAbstractSocket::errorOccurred, this, &TcpCommunication::errorOccurred) &&
            QObject::connect(socket, &QAbstractSocket::stateChanged, this, &TcpCommunication::stateChanged) &&
            QObject::connect(socket, &QAbstractSocket::disconnected, this, &TcpCommunication::clientDisconnected);
        if (!ok) {
            TRACK_ERROR("New connection (" << identifier(socket) << ") from " << socket->peerAddress().toString()
                                           << " is not accepted");
        }
    }
}

void TcpCommunication::clientDisconnected()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (socket == nullptr) {
        return;
    }
    // Taken off the list before deletion, otherwise disconnect would later call a destroyed
    // socket.
    if (mClients.removeAll(socket) > 0) {
        TRACK_INFO("Removed connection (" << identifier(socket) << ") from client list");
    }
    // Deferred because the socket is still emitting the signal that led here; deleting it now
    // would destroy it in the middle of its own code.
    socket->deleteLater();
    TRACK_INFO("Connection is disconnected");
    emit disconnected();
}

void TcpCommunication::discardPending()
{
    if (mTcpClient != nullptr) {
        mTcpClient->readAll();
    }
}

void TcpCommunication::readPendingDatagrams()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (socket == nullptr) {
        TRACK_ERROR("socket == nullptr");
        return;
    }
    // TCP is a byte stream: a block is whatever has arrived so far and may hold part of a message
    // or several, so receivers of receivedDatagram have to find the boundaries.
    const QByteArray block = socket->readAll();
    if (block.isEmpty()) {
        TRACK_ERROR("no Bytes received");
        return;
    }
    if (mStatistics) {
        float rate = 0;
        std::int32_t count = 0;
        if (mStats.receive(commlinks::nowMs(), block.size(), rate, count)) {
            // Reading the load moves the stored CPU sums on; when info is disabled they stay, and
            // the next reading spans the longer interval.
            const QString cpu = getLogger()->isInfoEnabled() ? getCpuLoad() : QString();
            TRACK_INFO("Receiving data #" << count << " (sd=" << socket->socketDescriptor()
                                          << ",rate=" << QString::asprintf("%.3f", double(rate))
                                          << "kB/s,tid=" << commlinks::kernelThreadId() << ",length=" << block.size()
                                          << ",cpu=" << cpu << ") from port " << mPort << "...");
        }
    }
    emit receivedDatagram(block);
}

bool TcpCommunication::send(const QByteArray& data, int length)
{
    if (mTcpClient == nullptr || mTcpClient->state() != QAbstractSocket::ConnectedState) {
        return false;
    }
    if (mStatistics) {
        std::int32_t count = 0;
        if (mStats.transmit(commlinks::nowMs(), count)) {
            TRACK_INFO("Transmitting data #" << count << " (sd=" << mTcpClient->socketDescriptor()
                                             << ",tid=" << commlinks::kernelThreadId() << ",length=" << data.size()
                                             << ") to port " << mPort << "...");
        }
    }
    // A length beyond the data is refused instead of reading past the buffer: 10 bytes with length
    // 12 give n = -1, which differs from 12, and send returns false.
    const qint64 n = length < 0 || length > data.size() ? -1 : mTcpClient->write(data.constData(), length);
    bool ok = n == length;
    if (!ok) {
        TRACK_ERROR("Writing to Tcp Port");
    }
    // Hands buffered bytes to the system now rather than on a later event loop pass. A true result
    // means accepted for sending, not received by the peer.
    mTcpClient->flush();
    return ok;
}

// Hides QObject::disconnect, so the signal connections stay and a later connect can reuse the same
// objects.
void TcpCommunication::disconnect()
{
    if (!mIsServer) {
        if (mTcpClient == nullptr) {
            TRACK_ERROR("mTcpClient == nullptr");
        } else if (mTcpClient->state() == QAbstractSocket::ConnectedState) {
            mTcpClient->disconnectFromHost();
        }
    } else {
        if (mTcpServer == nullptr) {
            TRACK_ERROR("mTcpServer == nullptr");
        } else if (mTcpServer->isListening()) {
            mTcpServer->close();
            // disconnectFromHost can emit disconnected at once, and clientDisconnected then
            // removes the socket from mClients, which would disturb a loop over the list itself.
            const QList<QTcpSocket*> copy = mClients;
            for (QTcpSocket* socket : copy) {
                socket->disconnectFromHost();
            }
        }
    }
    mInterfaceIndex = -1;
    mLocalAddress = QHostAddress();
    mPeerAddress = QHostAddress();
}
