#pragma once
// A point-to-point TCP link over the USB network interface "usb0", whose
// four-address subnet holds the instrument's and the peer's address. As a
// client it connects to the peer and sends byte blocks (no framing); as a
// server it listens on the own address and hands every block a peer sends
// to receivedDatagram. The client retries after every socket error, without
// limit; interfaceChanged follows the interface going down and up.
//
// setup() moves the link with its sockets into the worker thread: send()
// and interfaceChanged() are to be called there (a queued call does it).
// A failed write answers false. A client-role link reads and discards what
// its peer sends; send() in the server role answers false.

#include "LinkStatistics.h"
#include "TrackObject.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QList>
#include <QObject>

class QThread;
class QTcpServer;
class QTcpSocket;
class QTimer;

class TcpCommunication : public QObject, public TrackObject
{
    Q_OBJECT

public:
    static const char* mInterfaceName;
    static constexpr int DefaultRetryDelayMs = 30000;

    TcpCommunication(const char* name, bool server, quint16 port, QObject* parent);
    ~TcpCommunication() override;

    bool setup(QThread* thread);
    bool send(const QByteArray& data, int length);
    QString getCpuLoad();
    void getAddresses(int& index, QHostAddress& local, QHostAddress& peer) const;

    // The delay before a client tries again (tests shorten it).
    void setRetryDelay(int ms) { mRetryDelayMs = ms; }
    int interfaceIndex() const { return mInterfaceIndex; }
    QHostAddress localAddress() const { return mLocalAddress; }
    QHostAddress peerAddress() const { return mPeerAddress; }
    bool statisticsOn() const { return mStatistics; }
    const commlinks::LinkStatistics& statistics() const { return mStats; }
    int clientCount() const { return mClients.size(); }

signals:
    void receivedDatagram(const QByteArray& data);
    void connected();
    void disconnected();

public slots:
    void interfaceChanged(bool active);

private slots:
    void connect();
    void reconnect();
    void disconnect();
    void readPendingDatagrams();
    void discardPending();
    void clientDisconnected();
    void newConnection();
    void acceptError(QAbstractSocket::SocketError socketError);
    void errorOccurred(QAbstractSocket::SocketError socketError);
    void stateChanged(QAbstractSocket::SocketState socketState);

private:
    bool mIsServer;
    int mInterfaceIndex = -1;
    QHostAddress mLocalAddress;
    QHostAddress mPeerAddress;
    quint16 mPort;
    QThread* mThread = nullptr;
    QTcpServer* mTcpServer = nullptr;
    QList<QTcpSocket*> mClients;
    int mSocketState = 0;
    QTcpSocket* mTcpClient = nullptr;
    QTimer* mReconnectTimer = nullptr;
    bool mStatistics = false;
    commlinks::LinkStatistics mStats;
    int mRetryDelayMs = DefaultRetryDelayMs;
    // The client's tries that failed since it was last connected: the first
    // is logged, the rest counted (at DEBUG), the count said once it
    // connects.
    unsigned mFailedTries = 0;
};
