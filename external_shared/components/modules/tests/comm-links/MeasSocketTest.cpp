// MeasSocket against a Python peer in the peer namespace (in-usb-netns.sh):
// a request to disconnect is reported with the socket as its sender and
// leaves the connection open, so that the peer still echoes what follows.

#include "MeasSocket.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QProcess>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

constexpr int SocketWaitMs = 20000;
constexpr quint16 EchoPort = 47031;

TEST(MeasSocket, aDisconnectRequestIsReportedAndTheLinkStaysOpen)
{
    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start("/usr/sbin/ip",
               {"netns", "exec", QString::fromLocal8Bit(qgetenv("OX_PEER_NETNS")), "/usr/bin/python3", "-c",
                QStringLiteral("import socket,sys\n"
                               "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                               "s.bind(('192.0.2.2', %1)); s.listen(1); print('ready', flush=True)\n"
                               "c,_=s.accept()\n"
                               "while True:\n"
                               "    d=c.recv(100)\n"
                               "    if not d: break\n"
                               "    c.sendall(d)\n")
                    .arg(EchoPort)});
    ASSERT_TRUE(peer.waitForReadyRead(SocketWaitMs));
    ASSERT_EQ(peer.readLine().trimmed(), QByteArray("ready"));

    MeasSocket socket(&peer);
    EXPECT_EQ(socket.parent(), nullptr) << "made without a parent";
    socket.connectToHost(QHostAddress(QStringLiteral("192.0.2.2")), EchoPort);
    ASSERT_TRUE(socket.waitForConnected(SocketWaitMs)) << socket.errorString().toStdString();
    QSignalSpy reported(&socket, qOverload<QObject*>(&MeasSocket::disconnected));
    QSignalSpy closed(&socket, qOverload<>(&QAbstractSocket::disconnected));

    socket.disconnectFromHost();
    ASSERT_EQ(reported.size(), 1);
    EXPECT_EQ(reported.at(0).at(0).value<QObject*>(), &socket);
    EXPECT_EQ(socket.state(), QAbstractSocket::ConnectedState);

    // Still open both ways: the peer echoes a block sent after the request.
    ASSERT_EQ(socket.write("still here"), 10);
    QByteArray echoed;
    QDeadlineTimer deadline(SocketWaitMs);
    while (echoed.size() < 10 && !deadline.hasExpired() && socket.waitForReadyRead(int(deadline.remainingTime()))) {
        echoed += socket.readAll();
    }
    EXPECT_EQ(echoed, QByteArray("still here"));
    EXPECT_TRUE(closed.isEmpty());

    // The socket's own end of the connection (abort() and close() go
    // through the override too).
    socket.QAbstractSocket::disconnectFromHost();
    EXPECT_TRUE(socket.state() == QAbstractSocket::UnconnectedState || socket.waitForDisconnected(SocketWaitMs));
    EXPECT_TRUE(peer.waitForFinished(SocketWaitMs));
}

} // namespace
