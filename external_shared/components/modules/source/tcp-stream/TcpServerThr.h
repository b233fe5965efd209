#pragma once
// The TCP server of the value stream. Every record handed to it is
// serialised once into one binary message (TcpValueRecord, little endian,
// no framing) and written to every connected client.
//
// A client whose stream can no longer stay aligned on message boundaries
// (a short or failed write) is closed and dropped, and so is a client that
// lets more unsent data pile up than the unsent limit: a new connection
// always starts at a message boundary. Whatever a client sends is read and
// discarded. At most maxClients clients are served at a time.

#include "TrackObject.h"
#include "XtqTypes.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QTcpServer>

#include <string>
#include <vector>

class QTcpSocket;

class TcpServerThr : public QTcpServer, public TrackObject
{
    Q_OBJECT

public:
    // Largest message the server sends, in bytes.
    static constexpr quint32 MaxMessageSize = 65536;
    // Size of one raw sample entry written by writeAdcData.
    static constexpr quint32 SampleEntrySize = 56;
    static constexpr int DefaultMaxClients = 16;
    static constexpr qint64 DefaultUnsentLimit = 4 * 1024 * 1024;

    TcpServerThr(const QByteArray& name, QObject* parent, const std::string& trackName);
    ~TcpServerThr() override;

    bool isRunning() const;
    bool isSocketOpen() const;
    void setAdcNumItems(quint32 count) { mSampleEntryCount = count; }

    // Limits (the defaults above unless changed, e.g. by tests).
    void setMaxClients(int count) { mMaxClients = count; }
    void setUnsentLimit(qint64 bytes) { mUnsentLimit = bytes; }

    void addSocket(QTcpSocket* socket);
    // Removes the socket's first occurrence; true when the list is empty
    // afterwards (also when the socket was not in it).
    bool removeSocket(QTcpSocket* socket);
    bool ensureOutputBuffer(quint32 size);
    bool copyVtq(int version, const VtqConstPointer& record);
    bool copyVtqExt(int version, const VtqExtConstPointer& record);
    bool copyCtq(int version, const CtqConstPointer& record);
    bool copyVtqString(const VtqConstPointer& record);
    // Writes the current message to one socket; false when the socket did
    // not take all of it.
    bool writeToSocket(QTcpSocket* socket);

    // The current message (tests and the text form's users).
    QByteArray currentMessage() const;
    quint32 outputBufferCapacity() const { return mCapacity; }

signals:
    void connectNewSocket();
    void disconnectedAllSockets();

public slots:
    void onNewConnection();
    void onDisconnected();
    void slotWriteDataVtq(int version, VtqConstPointer record);
    void slotWriteDataVtqExt(int version, VtqExtConstPointer record);
    void slotWriteDataCtq(int version, CtqConstPointer record);
    void writeAdcData(SampleXtqPointer record);

private slots:
    void discardInput();

private:
    bool beginMessage(quint32 size);
    void sendToAll();
    void dropSockets(const std::vector<QTcpSocket*>& sockets);
    template <typename Record>
    bool copyRecord(int version, const Record& record, bool extended);

    QList<QTcpSocket*> mClients;
    QByteArray mName;
    quint32 mSampleEntryCount = 0;
    quint32 mCapacity = 0;
    std::vector<unsigned char> mBuffer;
    quint32 mMessageLength = 0;
    mutable QMutex mListMutex;
    int mMaxClients = DefaultMaxClients;
    qint64 mUnsentLimit = DefaultUnsentLimit;
};
