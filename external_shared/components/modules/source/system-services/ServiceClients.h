#pragma once
// What the channels that follow a platform service on the system bus share:
// the watcher of the service's registration and the reports of a client
// that cannot be made.

#include <QString>

#include <exception>

class QDBusServiceWatcher;
class QObject;
class TrackObject;

namespace sysservices {

// A watcher of the service's registration and unregistration on the system
// bus, its two signals connected to the owner's slots serviceRegistered and
// serviceUnregistered (of the owner's class className); null (reported)
// when it cannot be made or connected.
QDBusServiceWatcher* makeWatcher(const QString& service, QObject* owner, const char* className);

// The owner's watcher made anew (the old one released first) and moved to
// the owner's thread; false when it cannot be made.
bool renewWatcher(QDBusServiceWatcher*& watcher, const QString& service, QObject* owner, const char* className);

// The owner's watcher disconnected from it and deleted; null afterwards.
void releaseWatcher(QDBusServiceWatcher*& watcher, QObject* owner);

// Whether the service is on the system bus now.
bool isRegistered(const QString& service);

// The FATAL line and count for a client whose construction threw.
void reportClientException(const TrackObject& owner, const std::exception_ptr& error);

} // namespace sysservices
