/*
 * Manages the registration watcher of a D-Bus service for its owner and logs failed client
 * construction. renewWatcher() releases the old watcher, has makeWatcher() build and connect a new
 * one, and moves that to the owner's thread. The owner's pointer is passed by reference, so that
 * it is null after a release or a failed renewal.
 */
#include "ServiceClients.h"

#include "ErrorManagement.h"
#include "TrackObject.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

namespace sysservices {

QDBusServiceWatcher* makeWatcher(const QString& service, QObject* owner, const char* className)
{
    auto* watcher = new (std::nothrow) QDBusServiceWatcher(
        service, QDBusConnection::systemBus(),
        QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration);
    if (watcher == nullptr) {
        ErrorManagement::Error(ErrorTypeError, ErrorCodeCreateFailed, QStringLiteral(__FILE__), __LINE__,
                               std::string("Cannot create D-Bus watcher object: ") + std::strerror(ENOMEM) + ".");
        return nullptr;
    }
    // The owner is known here only as a QObject, so its slots are looked up by name at run time.
    // Qt's string form of connect expects the prefix 2 for a signal and 1 for a slot, as in
    // "2serviceRegistered(QString)".
    for (const char* signal : {"serviceRegistered", "serviceUnregistered"}) {
        const QByteArray from = QByteArray("2") + signal + "(QString)";
        const QByteArray to = QByteArray("1") + signal + "(QString)";
        if (!QObject::connect(watcher, from.constData(), owner, to.constData())) {
            ErrorManagement::Error(ErrorTypeError, ErrorCodeIncompatible, QStringLiteral(__FILE__), __LINE__,
                                   std::string("Cannot connect signal ") + watcher->metaObject()->className() + "::" +
                                       signal + " to slot " + className + "::" + signal);
            delete watcher;
            return nullptr;
        }
    }
    return watcher;
}

bool renewWatcher(QDBusServiceWatcher*& watcher, const QString& service, QObject* owner, const char* className)
{
    releaseWatcher(watcher, owner);
    watcher = makeWatcher(service, owner, className);
    // The watcher starts in the calling thread and has no parent, which moveToThread() requires.
    if (watcher != nullptr && owner->thread() != QThread::currentThread()) {
        watcher->moveToThread(owner->thread());
    }
    return watcher != nullptr;
}

void releaseWatcher(QDBusServiceWatcher*& watcher, QObject* owner)
{
    if (watcher != nullptr) {
        watcher->disconnect(owner);
        delete watcher;
        watcher = nullptr;
    }
}

bool isRegistered(const QString& service)
{
    QDBusConnectionInterface* bus = QDBusConnection::systemBus().interface();
    // A missing bus interface and a failed query, whose value() is false, both count as not
    // registered.
    return bus != nullptr && bus->isServiceRegistered(service).value();
}

// The pointer must hold an exception, as rethrowing a null one is undefined. A std::logic_error,
// for example, ends in the last handler.
void reportClientException(const TrackObject& owner, const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc& e) {
        TRACK_LOG_FATAL(owner.getLogger(), "Exception of type " << e.what());
    } catch (const std::runtime_error& e) {
        TRACK_LOG_FATAL(owner.getLogger(), e.what());
    } catch (...) {
        TRACK_LOG_FATAL(owner.getLogger(), "Unhandled Exception catched!");
    }
}

} // namespace sysservices
