/*
 * Turns a disconnect call into a signal that carries the socket, and registers the link pointer
 * types with Qt.
 */
#include "MeasSocket.h"

#include "TcpCommunication.h"
#include "UdpCommunication.h"

#include <QMetaType>

MeasSocket::MeasSocket(QObject* parent) : QTcpSocket(nullptr)
{
    Q_UNUSED(parent);
}

void MeasSocket::disconnectFromHost()
{
    emit disconnected(this);
}

namespace commlinks {

int registerLinkClasses()
{
    int registered = 0;
    // qRegisterMetaType returns a positive id on success, so each comparison adds 1 and full
    // success gives 3.
    registered += qRegisterMetaType<TcpCommunication*>("TcpCommunication*") > 0;
    registered += qRegisterMetaType<UdpCommunication*>("UdpCommunication*") > 0;
    registered += qRegisterMetaType<MeasSocket*>("MeasSocket*") > 0;
    return registered;
}

} // namespace commlinks
