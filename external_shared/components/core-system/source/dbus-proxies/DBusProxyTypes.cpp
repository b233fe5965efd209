/*
 * Registers the adjustment vector with Qt's meta-type system and QtDBus.
 */
#include "DBusProxyTypes.h"

#include <QDBusMetaType>

void registerDBusProxyTypes()
{
    qRegisterMetaType<AdjustValuesVector>("AdjustValuesVector");
    qDBusRegisterMetaType<AdjustValuesVector>();
}
