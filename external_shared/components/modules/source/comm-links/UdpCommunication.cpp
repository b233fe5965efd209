/*
 * Runs one UDP socket from a worker thread, which creates it in started() after setup() has moved
 * the object there, so setup() has to come before the thread starts. From then on the state of the
 * interface drives the socket: interfaceChanged() writes a byte to a socket pair, the notifier
 * wakes ifState(), and that runs connect() or disconnect(). Both hold the mutex while they change
 * the addresses and the socket; send() and readPendingDatagrams() use the socket without it.
 * Incoming datagrams leave through receivedDatagram, outgoing ones through send() once the socket
 * is connected.
 */
#include "UdpCommunication.h"

#include "OxRoot.h"

#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QNetworkInterface>
#include <QSocketNotifier>
#include <QThread>
#include <QUdpSocket>

#include <cerrno>
#include <cstring>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

const char* UdpCommunication::mInterfaceName = "usb0";

// The parent argument is ignored: Qt refuses to move an object that has a parent to another
// thread, and setup() moves this one.
UdpCommunication::UdpCommunication(const char* name, bool server, quint16 port, QObject* /*parent*/)
    : QObject(nullptr), TrackObject(std::string(name)), mIsServer(server), mPort(port)
{
    // The marker file is looked up once, here; creating or deleting it later does not change a
    // link that already exists.
    mStatistics = QFileInfo::exists(oxPath(QStringLiteral("/etc/udp")));
    // Qt can pass these enum types through a queued connection only after they are registered.
    qRegisterMetaType<QAbstractSocket::SocketState>();
    qRegisterMetaType<QAbstractSocket::SocketError>();
}

UdpCommunication::~UdpCommunication()
{
    disconnect();
    if (mNotifier != nullptr) {
        // Its descriptor closes below; the notifier itself goes with the thread.
        mNotifier->setEnabled(false);
    }
    for (int& fd : mSignalPair) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    if (mUdpSocket != nullptr) {
        mUdpSocket->disconnect(this);
    }
    if (mNotifier != nullptr) {
        mNotifier->disconnect(this);
    }
}

bool UdpCommunication::setup(QThread* thread)
{
    mThread = thread;
    // End 0 is written by interfaceChanged(), end 1 is read in the worker. After a failure both
    // stay at -1, which makes interfaceChanged() do nothing.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, mSignalPair) != 0) {
        mSignalPair[0] = mSignalPair[1] = -1;
        TRACK_ERROR("Can't create socket pair");
        return false;
    }
    if (thread != nullptr) {
        moveToThread(thread);
    }
    // The thread emits started() from within itself and this object already lives there, so the
    // slot runs in the worker. The class's own connect() hides QObject's, hence the qualified
    // call.
    if (thread == nullptr || !QObject::connect(thread, &QThread::started, this, &UdpCommunication::started)) {
        TRACK_ERROR("Connection Error (object=" << reinterpret_cast<quintptr>(this) << "," << role()
                                                << ",port=" << mPort << ",tid=" << commlinks::kernelThreadId() << ")");
    }
    QFile mode(oxPath(QStringLiteral("/proc/device-tree/ocp/usb@47400000/usb@47401000/dr_mode")));
    if (mode.open(QIODevice::ReadOnly)) {
        const QByteArray content = mode.readAll();
        // The prefix is compared because a device tree string ends with a zero byte. "host" gives
        // 1, "device" 2, other text 0; without the file the mode stays 0. connect() enlarges the
        // buffer for 1 alone.
        mUsbMode = content.startsWith("host") ? 1 : content.startsWith("device") ? 2 : 0;
    }
    return true;
}

void UdpCommunication::started()
{
    // Notifier and socket are created here, not in the constructor, because both belong to the
    // thread that creates them and need its event loop. They have no parent; the thread's finished
    // signal deletes them.
    mNotifier = new QSocketNotifier(mSignalPair[1], QSocketNotifier::Read);
    mUdpSocket = new QUdpSocket();
    bool ok = QObject::connect(mNotifier, &QSocketNotifier::activated, this,
                               [this](QSocketDescriptor, QSocketNotifier::Type) { ifState(mSignalPair[1]); });
    if (mThread != nullptr) {
        ok = QObject::connect(mThread, &QThread::finished, mNotifier, &QObject::deleteLater) && ok;
        ok = QObject::connect(mThread, &QThread::finished, mUdpSocket, &QObject::deleteLater) && ok;
    }
    if (mIsServer) {
        ok = QObject::connect(mUdpSocket, &QIODevice::readyRead, this, &UdpCommunication::readPendingDatagrams) && ok;
    }
    ok = QObject::connect(mUdpSocket, &QAbstractSocket::errorOccurred, this, &UdpCommunication::errorOccurred) && ok;
    ok = QObject::connect(mUdpSocket, &QAbstractSocket::stateChanged, this, &UdpCommunication::stateChanged) && ok;
    if (!ok) {
        TRACK_ERROR("UdpCommunication not connected");
    }
    // An interface that is already up may bring no further change notice, so the link connects at
    // once. Otherwise it waits for interfaceChanged(true).
    if (QNetworkInterface::interfaceFromName(QLatin1String(mInterfaceName)).isValid()) {
        connect();
    }
}

void UdpCommunication::interfaceChanged(bool active)
{
    if (mSignalPair[0] >= 0) {
        const unsigned char byte = active ? 1 : 0;
        // The bytes keep their order: down and then up writes 0 and 1, and the worker runs
        // disconnect() before connect(). Bytes written after setup() but before the thread starts
        // wait in the pair until the notifier exists.
        if (::write(mSignalPair[0], &byte, 1) != 1) {
            TRACK_WARN("interface change not passed on (errno:" << errno << ")");
        }
    }
}

void UdpCommunication::ifState(int /*active*/)
{
    // The notifier's activation: the byte on the pair says what to do.
    unsigned char byte = 255;
    // One byte is taken per activation; the notifier fires again while more are waiting. A failed
    // read leaves 255, which ends in the error branch.
    if (::read(mSignalPair[1], &byte, 1) != 1) {
        byte = 255;
    }
    if (byte == 1) {
        connect();
    } else if (byte == 0) {
        disconnect();
    } else {
        TRACK_ERROR("Notify inernal interfaceChanged(unknown,tid=" << commlinks::kernelThreadId() << ")");
    }
}

void UdpCommunication::getAddresses(int& index, QHostAddress& local, QHostAddress& peer) const
{
    commlinks::getAddresses(mInterfaceName, index, local, peer);
}

QString UdpCommunication::getCpuLoad()
{
    return commlinks::cpuLoad(mStats.mCpuIdle, mStats.mCpuTotal);
}

void UdpCommunication::connect()
{
    {
        // The lock covers the address lookup and the socket calls. stateChanged() can run directly
        // inside connectToHost(), so connected() may be emitted with the mutex held; a slot
        // attached directly must not lead back here, as the mutex is not recursive.
        QMutexLocker lock(&mMutex);
        getAddresses(mInterfaceIndex, mLocalAddress, mPeerAddress);
        // Without both addresses the socket is left untouched; the next interface-up byte tries
        // again.
        if (mLocalAddress.isNull() || mPeerAddress.isNull()) {
            TRACK_INFO("Skip connect because usb interface is not available");
        } else if (mUdpSocket != nullptr) {
            const auto state = mUdpSocket->state();
            if (!mIsServer) {
                if (state == QAbstractSocket::UnconnectedState) {
                    mUdpSocket->connectToHost(mPeerAddress, mPort, QIODevice::WriteOnly);
                } else if (state == QAbstractSocket::ConnectedState) {
                    // Reached when an up notice finds the sender already connected: the connection
                    // stays and the MTU is read afresh.
                    mMtu = readIfMtuSize();
                }
            } else if (state == QAbstractSocket::UnconnectedState) {
                // A receiver that is already bound is not in the unconnected state, so a repeated
                // up notice skips the bind.
                if (!mUdpSocket->bind(mLocalAddress, mPort)) {
                    TRACK_ERROR("Can't bind socket");
                } else if (mUdpSocket->socketDescriptor() < 0) {
                    TRACK_WARN("Socket descriptor is invalid");
                } else if (setsockopt(int(mUdpSocket->socketDescriptor()), SOL_SOCKET, SO_BINDTODEVICE, mInterfaceName,
                                      socklen_t(std::strlen(mInterfaceName) + 1)) != 0) {
                    TRACK_WARN("Can't bind socket to USB interface '" << mInterfaceName << "' (errno:" << errno << ")");
                }
            }
            const int fd = int(mUdpSocket->socketDescriptor());
            if (fd >= 0 && mUsbMode == 1) {
                const int size = HostBufferSize;
                if (setsockopt(fd, SOL_SOCKET, mIsServer ? SO_RCVBUF : SO_SNDBUF, &size, sizeof size) != 0) {
                    TRACK_WARN((mIsServer ? "Can't set socket receive buffer size (" : "Can't set socket send buffer size (")
                               << errno << ")");
                }
            }
        }
    }
    // Emitted after the lock is released, and also when the connect was skipped for want of an
    // address.
    emit connectRan(true);
}

void UdpCommunication::disconnect()
{
    {
        QMutexLocker lock(&mMutex);
        if (mUdpSocket != nullptr) {
            if (mUdpSocket->state() == QAbstractSocket::ConnectedState) {
                mUdpSocket->disconnectFromHost();
            }
            // disconnectFromHost() may already have released the descriptor, hence the second
            // check. Closing brings the socket back to the unconnected state that connect()
            // requires.
            if (mUdpSocket->socketDescriptor() >= 0) {
                mUdpSocket->close();
            }
        }
        mInterfaceIndex = -1;
        mLocalAddress = QHostAddress();
        mPeerAddress = QHostAddress();
    }
    emit connectRan(false);
}

int UdpCommunication::readIfMtuSize() const
{
    // The ioctl needs some socket as a handle, so a temporary one is opened and the link's own is
    // not touched. A result of 0 means the size could not be read.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TRACK_ERROR("Can't open socket (" << std::strerror(errno) << ")");
        return 0;
    }
    struct ifreq request {};
    // Copying at most IFNAMSIZ - 1 characters into the zeroed structure keeps the name terminated.
    std::strncpy(request.ifr_name, mInterfaceName, IFNAMSIZ - 1);
    int mtu = 0;
    if (ioctl(fd, SIOCGIFMTU, &request) != 0) {
        TRACK_ERROR("Can't get interface '" << mInterfaceName << "' MTU size (errno:" << std::strerror(errno) << ")");
    } else {
        mtu = request.ifr_mtu;
    }
    ::close(fd);
    return mtu;
}

void UdpCommunication::stateChanged(QAbstractSocket::SocketState socketState)
{
    if (qobject_cast<QUdpSocket*>(sender()) == nullptr) {
        return;
    }
    mSocketState = socketState;
    // A receiver that becomes bound passes through neither branch, so binding emits no
    // connected().
    if (socketState == QAbstractSocket::ConnectedState) {
        emit connected();
    } else if (socketState == QAbstractSocket::ClosingState) {
        emit disconnected();
    }
}

void UdpCommunication::errorOccurred(QAbstractSocket::SocketError socketError)
{
    if (qobject_cast<QUdpSocket*>(sender()) != nullptr) {
        TRACK_INFO("Socket error: " << int(socketError));
    }
}

void UdpCommunication::readPendingDatagrams()
{
    // Qt does not announce further datagrams until the pending ones are read, so the loop has to
    // empty the queue.
    while (mUdpSocket->hasPendingDatagrams()) {
        const qint64 size = mUdpSocket->pendingDatagramSize();
        if (size < 1) {
            // An empty datagram: taken off the queue, or the loop would see
            // it for ever.
            char none;
            mUdpSocket->readDatagram(&none, 0);
            continue;
        }
        // The buffer has the size of the next datagram, so none is cut off and each signal carries
        // exactly one.
        QByteArray block(int(size), Qt::Uninitialized);
        const qint64 n = mUdpSocket->readDatagram(block.data(), size);
        if (n < 1) {
            continue;
        }
        block.truncate(int(n));
        if (mStatistics) {
            float rate = 0;
            std::int32_t count = 0;
            if (mStats.receive(commlinks::nowMs(), block.size(), rate, count)) {
                // The load is worked out only if the line will be logged.
                const QString cpu = getLogger()->isInfoEnabled() ? getCpuLoad() : QString();
                TRACK_INFO("Receiving data #" << count << " (sd=" << mUdpSocket->socketDescriptor()
                                              << ",rate=" << QString::asprintf("%.3f", double(rate))
                                              << "kB/s,tid=" << commlinks::kernelThreadId() << ",length="
                                              << block.size() << ",cpu=" << cpu << ") from port " << mPort << "...");
            }
        }
        emit receivedDatagram(block);
    }
}

bool UdpCommunication::send(const QByteArray& data, int length)
{
    // A receiver's socket is bound, not connected, so send() in that role ends here.
    if (mUdpSocket == nullptr || mUdpSocket->state() != QAbstractSocket::ConnectedState) {
        return false;
    }
    if (mStatistics) {
        std::int32_t count = 0;
        if (mStats.transmit(commlinks::nowMs(), count)) {
            TRACK_INFO("Transmitting data #" << count << " (sd=" << mUdpSocket->socketDescriptor()
                                             << ",tid=" << commlinks::kernelThreadId() << ",length=" << data.size()
                                             << ") to port " << mPort << "...");
        }
    }
    // Keeps the write inside the block: of 100 bytes, a length of 60 sends the first 60, and 101
    // is refused.
    if (length < 0 || length > data.size()) {
        return false;
    }
    return mUdpSocket->write(data.constData(), length) == length;
}
