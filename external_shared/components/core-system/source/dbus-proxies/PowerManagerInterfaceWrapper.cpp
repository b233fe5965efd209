/*
 * Owns a system-bus proxy for the power manager and passes its battery-state signal on unchanged
 * as stateChanged.
 */
#include "PowerManagerInterfaceWrapper.h"

#include "dbusPowerManager1.h"

#include <QDBusConnection>

PowerManagerInterfaceWrapper::PowerManagerInterfaceWrapper(QObject* parent)
    : QObject(parent),
      TrackObject("PowerManagerInterfaceWrapper"),
      mInterface(new DBusPowerManager1Interface(QStringLiteral("ox.PowerManager1"), QStringLiteral("/ox/powermanager"),
                                                QDBusConnection::systemBus(), nullptr))
{
    connect(mInterface, &DBusPowerManager1Interface::AkkuStateChanged, this,
            &PowerManagerInterfaceWrapper::onAkkuStateChanged);
}

PowerManagerInterfaceWrapper::~PowerManagerInterfaceWrapper()
{
    disconnect(mInterface, &DBusPowerManager1Interface::AkkuStateChanged, this,
               &PowerManagerInterfaceWrapper::onAkkuStateChanged);
    // The proxy was created without a parent, so it has to be deleted here; pointers obtained from
    // getInterface() are invalid afterwards.
    delete mInterface;
}

void PowerManagerInterfaceWrapper::onAkkuStateChanged(int state)
{
    emit stateChanged(state);
}
