/*
 * Serialises each incoming record into one shared buffer and writes the same bytes to all open
 * clients. A write slot calls a copy method, which fills mBuffer and sets mMessageLength, and on
 * success sendToAll passes both to writeToSocket for each socket. The client list is guarded by
 * mListMutex, but the buffer is not, so a copy and its send rely on running back to back in one
 * thread. Sockets that fail are collected during the loop and removed by dropSockets afterwards.
 * Raw samples take a separate way past the buffer.
 */
#include "TcpServerThr.h"

#include "Xtq.h"

#include <QHostAddress>
#include <QMutexLocker>
#include <QTcpSocket>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <sys/socket.h>

namespace {

// Advances the caller's pointer by four bytes, so successive calls lay words one behind the other;
// the caller must have sized the buffer first. 0x01020304 is stored as 04 03 02 01.
void putWord(unsigned char*& p, quint32 word)
{
    // Little endian on the wire, whatever the host.
    p[0] = static_cast<unsigned char>(word);
    p[1] = static_cast<unsigned char>(word >> 8);
    p[2] = static_cast<unsigned char>(word >> 16);
    p[3] = static_cast<unsigned char>(word >> 24);
    p += 4;
}

QString peerText(const QTcpSocket* socket)
{
    return socket->peerAddress().toString();
}

} // namespace

TcpServerThr::TcpServerThr(const QByteArray& name, QObject* parent, const std::string& trackName)
    : QTcpServer(parent), TrackObject(trackName), mName(name)
{
    // Connections are accepted in this object's own slot, so nobody outside has to fetch pending
    // sockets.
    connect(this, &QTcpServer::newConnection, this, &TcpServerThr::onNewConnection);
}

TcpServerThr::~TcpServerThr() = default;

bool TcpServerThr::isRunning() const
{
    QMutexLocker lock(&mListMutex);
    return !mClients.isEmpty();
}

// One open socket is enough for true; an empty list gives false.
bool TcpServerThr::isSocketOpen() const
{
    QMutexLocker lock(&mListMutex);
    for (QTcpSocket* socket : mClients) {
        if (socket->isOpen()) {
            return true;
        }
    }
    return false;
}

// Does not lock: the caller must hold mListMutex. The mutex is not recursive, so locking here too
// would deadlock onNewConnection.
void TcpServerThr::addSocket(QTcpSocket* socket)
{
    mClients.append(socket);
}

// Needs mListMutex held by the caller, as addSocket does.
bool TcpServerThr::removeSocket(QTcpSocket* socket)
{
    mClients.removeOne(socket);
    return mClients.isEmpty();
}

void TcpServerThr::onNewConnection()
{
    // One signal may stand for several waiting connections, so the queue is drained completely.
    while (hasPendingConnections()) {
        QTcpSocket* socket = nextPendingConnection();
        if (socket == nullptr) {
            continue;
        }
        bool full = false;
        {
            QMutexLocker lock(&mListMutex);
            // The comparison is kept in a local so that the refusal below runs without the lock.
            // With the default of 16, the seventeenth client is turned away.
            full = mClients.size() >= mMaxClients;
        }
        if (full) {
            TRACK_WARN(mName << ": too many clients (" << mMaxClients << "), connection from " << peerText(socket)
                             << " closed");
            // None of the server's slots is connected to this socket yet, so aborting it does not
            // reach onDisconnected and the client list stays as it is.
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QTcpSocket::disconnected, this, &TcpServerThr::onDisconnected);
        // Without a reader, whatever a client sends would pile up in the socket's receive buffer.
        connect(socket, &QTcpSocket::readyRead, this, &TcpServerThr::discardInput);
        {
            QMutexLocker lock(&mListMutex);
            addSocket(socket);
        }
        // Emitted after the lock is released: a directly connected receiver that calls isRunning
        // would otherwise block on the same mutex.
        emit connectNewSocket();
        TRACK_INFO(mName << ": socket connected from " << peerText(socket));
    }
}

void TcpServerThr::discardInput()
{
    // sender() names a socket only while its signal is being delivered; on a direct call the
    // result is null and nothing happens.
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (socket != nullptr) {
        socket->readAll();
    }
}

void TcpServerThr::onDisconnected()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (socket == nullptr) {
        return;
    }
    TRACK_INFO(mName << ": socket disconnected from " << peerText(socket));
    bool empty = false;
    {
        QMutexLocker lock(&mListMutex);
        empty = removeSocket(socket);
    }
    if (empty) {
        // Sent outside the lock, for the same reason as connectNewSocket.
        emit disconnectedAllSockets();
    }
    // Cut before the close, so that closing cannot enter this slot a second time.
    disconnect(socket, &QTcpSocket::disconnected, this, &TcpServerThr::onDisconnected);
    socket->close();
    // The slot runs inside a signal of this very socket, so deletion has to wait until the event
    // loop is back in control.
    socket->deleteLater();
}

void TcpServerThr::dropSockets(const std::vector<QTcpSocket*>& sockets)
{
    if (sockets.empty()) {
        return;
    }
    bool empty = false;
    {
        QMutexLocker lock(&mListMutex);
        for (QTcpSocket* socket : sockets) {
            // The last result is the one that counts, since the list only shrinks in this loop.
            // Dropping two of three clients ends with false, dropping all three with true.
            empty = removeSocket(socket);
        }
    }
    for (QTcpSocket* socket : sockets) {
        // abort() emits disconnected; if that still reached onDisconnected, the removal and the
        // signal for an empty list would be repeated.
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        socket->deleteLater();
    }
    if (empty) {
        emit disconnectedAllSockets();
    }
}

// The buffer grows to the largest message so far and never shrinks. A size of 65536 is accepted,
// 65537 is refused.
bool TcpServerThr::ensureOutputBuffer(quint32 size)
{
    if (size > MaxMessageSize) {
        return false;
    }
    if (size > mCapacity) {
        TRACK_INFO(mName << ": increase output buffer size to " << size << " bytes");
        try {
            // The new block is allocated before the swap, so a failed allocation leaves the old
            // buffer and capacity usable. Old contents are not carried over, because the caller
            // overwrites them.
            std::vector<unsigned char> grown(size);
            mBuffer.swap(grown);
        } catch (const std::bad_alloc&) {
            return false;
        }
        mCapacity = size;
        return true;
    }
    if (size < mCapacity) {
        TRACK_WARN(mName << ": message size " << size << " is shorter than expected");
    }
    return true;
}

// Leaves mMessageLength alone. The copy methods set it once the bytes are in place, so after a
// refusal the previous message is still complete.
bool TcpServerThr::beginMessage(quint32 size)
{
    if (!ensureOutputBuffer(size)) {
        TRACK_ERROR(mName << ": corrupt data size (" << size << ")");
        return false;
    }
    return true;
}

template <typename Record>
bool TcpServerThr::copyRecord(int version, const Record& record, bool extended)
{
    if (record == nullptr) {
        return false;
    }
    using Value = typename Record::element_type::ValueType;
    // Held in 64 bits so that the multiplication by the value size cannot wrap.
    const quint64 n = record->getNumberOfValues();
    // Version 1, extended, with three values of four bytes gives 4 + 12 + 8 + 12 = 36 bytes;
    // version 0, not extended, gives 24.
    const quint64 size64 = (version >= 1 ? 4 : 0) + 12 + (extended ? 8 : 0) + n * sizeof(Value);
    // Sizes beyond 32 bits cannot be sent either; report them capped.
    const quint32 size = size64 > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<quint32>(size64);
    if (!beginMessage(size)) {
        return false;
    }
    unsigned char* p = mBuffer.data();
    if (version >= 1) {
        putWord(p, static_cast<quint32>(version));
    }
    const timespec& t = record->getTimestamp();
    // Both time parts go out as 32 bits, which keeps the header length independent of the host's
    // time type.
    putWord(p, static_cast<quint32>(static_cast<qint32>(t.tv_sec)));
    putWord(p, static_cast<quint32>(static_cast<qint32>(t.tv_nsec)));
    putWord(p, record->getQualityFlags());
    if (extended) {
        // These two zero words fill the 8 extra bytes counted for the extended layout.
        putWord(p, 0);
        putWord(p, 0);
    }
    // A record without values is sent as its header alone.
    if (n > 0) {
        std::memcpy(p, record->data(), static_cast<size_t>(n) * sizeof(Value));
    }
    mMessageLength = size;
    return true;
}

bool TcpServerThr::copyVtq(int version, const VtqConstPointer& record)
{
    return copyRecord(version, record, false);
}

bool TcpServerThr::copyVtqExt(int version, const VtqExtConstPointer& record)
{
    return copyRecord(version, record, true);
}

bool TcpServerThr::copyCtq(int version, const CtqConstPointer& record)
{
    return copyRecord(version, record, true);
}

// Builds a text line in the same buffer but does not send it. A time of 5 s and 20 ns, flags 0 and
// the values 1.5 and 2 give "5,20: 0, 1.5, 2" and a newline.
bool TcpServerThr::copyVtqString(const VtqConstPointer& record)
{
    if (record == nullptr) {
        return false;
    }
    const timespec& t = record->getTimestamp();
    std::string line = std::to_string(static_cast<qint32>(t.tv_sec)) + "," +
                       std::to_string(static_cast<qint32>(t.tv_nsec)) + ": " +
                       std::to_string(record->getQualityFlags());
    char number[64];
    for (quint32 i = 0; i < record->getNumberOfValues(); ++i) {
        std::snprintf(number, sizeof number, "%.6g", static_cast<double>(record->data()[i]));
        line += ", ";
        line += number;
    }
    line += '\n';
    // An overlong line is reported as one byte above the maximum, which is enough for beginMessage
    // to refuse it and avoids narrowing a huge length.
    const quint32 size = line.size() > MaxMessageSize ? MaxMessageSize + 1 : static_cast<quint32>(line.size());
    if (!beginMessage(size)) {
        return false;
    }
    std::memcpy(mBuffer.data(), line.data(), line.size());
    mMessageLength = size;
    return true;
}

// Returns a copy of the bytes, so later messages do not change it. Before the first message it is
// empty.
QByteArray TcpServerThr::currentMessage() const
{
    return QByteArray(reinterpret_cast<const char*>(mBuffer.data()), static_cast<int>(mMessageLength));
}

bool TcpServerThr::writeToSocket(QTcpSocket* socket)
{
    const char* data = reinterpret_cast<const char*>(mBuffer.data());
    const qint64 length = static_cast<qint64>(mMessageLength);
    qint64 sent = 0;
    // With nothing queued in the socket the message goes to the kernel at
    // once, without blocking: the socket's own buffer would wait for a write
    // notification of the event loop for every message. Only what the kernel
    // does not take is queued behind it, so the order stays.
    const qintptr fd = socket->socketDescriptor();
    // Bytes already queued in the socket must go first; a direct send would overtake them and mix
    // up the stream.
    if (fd >= 0 && socket->bytesToWrite() == 0 && socket->state() == QAbstractSocket::ConnectedState) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error code instead of a
        // SIGPIPE, which would by default end the process.
        const ssize_t n = ::send(static_cast<int>(fd), data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
        // The excepted codes mean that the kernel took nothing this time. They count as 0 bytes
        // sent, and the whole message goes to the socket's queue.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            TRACK_WARN(mName << ": could not write all data to socket (" << static_cast<quint32>(-1) << "/"
                             << mMessageLength << "): " << std::strerror(errno));
            return false;
        }
        sent = n > 0 ? n : 0;
        if (sent == length) {
            return true;
        }
    }
    // If the kernel took 20 of 36 bytes, the remaining 16 are queued here.
    const qint64 written = socket->write(data + sent, length - sent);
    if (written != length - sent) {
        const qint64 total = written < 0 && sent == 0 ? -1 : sent + qMax<qint64>(written, 0);
        TRACK_WARN(mName << ": could not write all data to socket (" << static_cast<quint32>(total) << "/"
                         << mMessageLength << ")");
        return false;
    }
    return true;
}

// Holds the lock during all writes. Failing sockets are only noted, because dropSockets takes the
// same mutex.
void TcpServerThr::sendToAll()
{
    std::vector<QTcpSocket*> dropped;
    {
        QMutexLocker lock(&mListMutex);
        const QList<QTcpSocket*> snapshot = mClients;
        for (QTcpSocket* socket : snapshot) {
            // A closed socket is passed over, not dropped; its removal is left to onDisconnected.
            if (!socket->isOpen()) {
                continue;
            }
            if (!writeToSocket(socket)) {
                // The rest of the message is lost: the client's stream would
                // stay misaligned for good.
                TRACK_WARN(mName << ": client " << peerText(socket) << " dropped after an incomplete message");
                dropped.push_back(socket);
                continue;
            }
            // Exactly the limit is still allowed, one byte more is not.
            if (socket->bytesToWrite() > mUnsentLimit) {
                TRACK_WARN(mName << ": client " << peerText(socket) << " has more than " << mUnsentLimit
                                 << " bytes unsent, dropped");
                dropped.push_back(socket);
            }
        }
    }
    dropSockets(dropped);
}

void TcpServerThr::slotWriteDataVtq(int version, VtqConstPointer record)
{
    // A failed copy leaves the previous message in the buffer; sending regardless would repeat it.
    if (copyVtq(version, record)) {
        sendToAll();
    }
}

void TcpServerThr::slotWriteDataVtqExt(int version, VtqExtConstPointer record)
{
    if (copyVtqExt(version, record)) {
        sendToAll();
    }
}

void TcpServerThr::slotWriteDataCtq(int version, CtqConstPointer record)
{
    if (copyCtq(version, record)) {
        sendToAll();
    }
}

// Sends raw entries without any header. Nothing goes out until setAdcNumItems has set a count
// above zero.
void TcpServerThr::writeAdcData(SampleXtqPointer record)
{
    if (record == nullptr || mSampleEntryCount == 0) {
        return;
    }
    // The smaller count keeps the write within the record: 100 requested and 40 present give 40 *
    // 56 = 2240 bytes.
    const quint32 count = qMin(mSampleEntryCount, record->getNumberOfValues());
    const qint64 bytes = static_cast<qint64>(count) * SampleEntrySize;
    QMutexLocker lock(&mListMutex);
    const QList<QTcpSocket*> snapshot = mClients;
    for (QTcpSocket* socket : snapshot) {
        if (socket->isOpen()) {
            socket->write(reinterpret_cast<const char*>(record->data()), bytes);
        }
    }
}
