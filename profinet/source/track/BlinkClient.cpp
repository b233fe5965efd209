/*
 * Passes the C side's blink requests to the display service over the system bus, through one proxy
 * built at the first call and kept until exit.
 */
#include "NetxTrack.h"

#include "dbusBlink1.h"

#include <QDBusConnection>
#include <QList>
#include <QVariant>

DBusBlink1Interface* blinkInterface()
{
    static DBusBlink1Interface proxy(QStringLiteral("ox.Screen1"), QStringLiteral("/ox/blink"),
                                     QDBusConnection::systemBus(), nullptr);
    return &proxy;
}

extern "C" {

// Both calls go out without waiting; whether they arrive is not examined.
void callBlinkingOn(void)
{
    QList<QVariant> args;
    // The service expects exactly these types: uint16 frequency 1000, int32 duration -1.
    args << QVariant::fromValue(quint16(1000)) << QVariant::fromValue(qint32(-1));
    blinkInterface()->asyncCallWithArgumentList(QStringLiteral("BlinkingOn"), args);
}

void callBlinkingOff(void)
{
    blinkInterface()->asyncCallWithArgumentList(QStringLiteral("BlinkingOff"), QList<QVariant>());
}

} // extern "C"
