#pragma once
// Argument types of the platform proxies beyond D-Bus's basic ones.

#include <QMetaType>
#include <QVector>

// The adjustment words of an option module (FluxPort), "au" on the bus.
typedef QVector<quint32> AdjustValuesVector;
Q_DECLARE_METATYPE(AdjustValuesVector)

// Registers AdjustValuesVector with Qt and with QtDBus; harmless when
// repeated.
void registerDBusProxyTypes();
