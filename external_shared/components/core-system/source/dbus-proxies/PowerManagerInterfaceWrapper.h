#pragma once
// Client of the platform's power manager ("ox.PowerManager1", object
// "/ox/powermanager", system bus): relays its battery-state signal; the
// proxy, reachable through getInterface(), reads its properties (each read
// is a blocking request to the service; invalid values while it is absent).

#include "TrackObject.h"

#include <QObject>

class DBusPowerManager1Interface;

class PowerManagerInterfaceWrapper : public QObject, public TrackObject
{
    Q_OBJECT

public:
    explicit PowerManagerInterfaceWrapper(QObject* parent = nullptr);
    ~PowerManagerInterfaceWrapper() override;

    DBusPowerManager1Interface* getInterface() const { return mInterface; }

signals:
    void stateChanged(int state);

private slots:
    void onAkkuStateChanged(int state);

private:
    DBusPowerManager1Interface* mInterface;
};
