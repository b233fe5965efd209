#pragma once
// The datagram link over the USB network interface "usb0": as a sender
// (role flag false) its socket is connected to the peer's address and port
// and every send() is one datagram; as a receiver (true) it is bound to the
// own address, pinned to the interface, and every datagram received is one
// receivedDatagram signal. interfaceChanged() may be called from any
// thread: one byte through an internal socket pair runs connect() or
// disconnect() in the worker thread. With the USB controller in host mode
// the socket buffer of the link's direction is 2 MiB.
//
// send() answers false when the datagram was not sent whole; an empty
// datagram is read and discarded.

#include "LinkStatistics.h"
#include "TrackObject.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QMutex>
#include <QObject>

class QSocketNotifier;
class QThread;
class QUdpSocket;

class UdpCommunication : public QObject, public TrackObject
{
    Q_OBJECT

public:
    static const char* mInterfaceName;
    static constexpr int HostBufferSize = 2 * 1024 * 1024;

    UdpCommunication(const char* name, bool server, quint16 port, QObject* parent);
    ~UdpCommunication() override;

    bool setup(QThread* thread);
    bool send(const QByteArray& data, int length);
    int readIfMtuSize() const;
    QString getCpuLoad();
    void getAddresses(int& index, QHostAddress& local, QHostAddress& peer) const;

    int usbMode() const { return mUsbMode; }
    int mtu() const { return mMtu; }
    QUdpSocket* socket() const { return mUdpSocket; }
    const commlinks::LinkStatistics& statistics() const { return mStats; }

signals:
    void receivedDatagram(const QByteArray& data);
    void connected();
    void disconnected();
    // After every connect() or disconnect() run by the worker (tests).
    void connectRan(bool connectCall);

public slots:
    void interfaceChanged(bool active);

private slots:
    void readPendingDatagrams();
    void connect();
    void disconnect();
    void started();
    void ifState(int active);
    void errorOccurred(QAbstractSocket::SocketError socketError);
    void stateChanged(QAbstractSocket::SocketState socketState);

private:
    const char* role() const { return mIsServer ? "server" : "client"; }

    bool mIsServer;
    QMutex mMutex;
    int mInterfaceIndex = -1;
    QHostAddress mLocalAddress;
    QHostAddress mPeerAddress;
    quint16 mPort;
    int mSignalPair[2] = {-1, -1};
    int mMtu = 0;
    int mUsbMode = 0;
    QThread* mThread = nullptr;
    QUdpSocket* mUdpSocket = nullptr;
    QSocketNotifier* mNotifier = nullptr;
    int mSocketState = 0;
    bool mStatistics = false;
    commlinks::LinkStatistics mStats;
};
