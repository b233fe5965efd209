#pragma once
// A TCP socket that reports a request to disconnect instead of acting on
// it: disconnectFromHost() emits disconnected(this) and leaves the
// connection open, so that its owner decides when and how it ends. Created
// without a parent, whatever parent is passed.

#include <QTcpSocket>

class MeasSocket : public QTcpSocket
{
    Q_OBJECT

public:
    explicit MeasSocket(QObject* parent);

    void disconnectFromHost() override;

signals:
    void disconnected(QObject* sender);
};

namespace commlinks {
// Registers the link classes (TcpCommunication, UdpCommunication,
// MeasSocket) with the meta-type system, so that the program carries them;
// answers how many it registered.
int registerLinkClasses();
} // namespace commlinks
