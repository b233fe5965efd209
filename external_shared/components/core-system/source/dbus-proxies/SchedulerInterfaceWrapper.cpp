/*
 * Sends announcements to the scheduler service through a D-Bus proxy it owns, blocking until each
 * reply is in. The event slots all lead to announceNewEvent, which turns the boolean result of
 * announceNewEventNoInvokeSigs into either finished or errorOccured. File announcements use a
 * different bus method but report in the same way. The service's completion signal is passed on
 * independently of these calls.
 */
#include "SchedulerInterfaceWrapper.h"

#include "TimeConversion.h"
#include "dbusScheduler1.h"

#include <QDBusConnection>
#include <QDBusError>

#include <stdexcept>
#include <string>

SchedulerInterfaceWrapper::SchedulerInterfaceWrapper(QObject* parent)
    : QObject(parent),
      TrackObject("SchedulerInterfaceWrapper"),
      mInterface(new DBusScheduler1Interface(QStringLiteral("ox.Scheduler1"), QStringLiteral("/ox/scheduler"),
                                             QDBusConnection::systemBus(), nullptr))
{
    // Connected signal to signal, so the service's completion is re-emitted with its arguments and
    // no slot in between.
    if (!connect(mInterface, &DBusScheduler1Interface::CsvDataSnapshotRequestCompleted, this,
                 &SchedulerInterfaceWrapper::completedCsvDataSnapshotRequest)) {
        const std::string text = std::string("Cannot connect signal ") + mInterface->metaObject()->className() +
                                 "::CsvDataSnapshotRequestCompleted to signal " + metaObject()->className() +
                                 "::completedCsvDataSnapshotRequest";
        TRACK_FATAL(text);
        // The destructor does not run when a constructor throws, so the proxy is freed here. The
        // text had to be built earlier because it reads the proxy's class name.
        delete mInterface;
        mInterface = nullptr;
        throw std::runtime_error(text);
    }
}

SchedulerInterfaceWrapper::~SchedulerInterfaceWrapper()
{
    delete mInterface;
}

bool SchedulerInterfaceWrapper::isInterfaceValid() const
{
    return mInterface != nullptr && mInterface->isValid();
}

bool SchedulerInterfaceWrapper::isReplyValid(const QDBusPendingReply<>& reply, const QString& method) const
{
    if (reply.isError()) {
        // Name and message are logged separately, both tagged with the method the caller passed
        // in.
        const QDBusError error = reply.error();
        TRACK_ERROR("D-Bus error (" << method << "), name: " << error.name());
        TRACK_ERROR("D-Bus error (" << method << "), message: " << error.message());
        return false;
    }
    return true;
}

bool SchedulerInterfaceWrapper::announceNewEventNoInvokeSigs(int type, quint64 id)
{
    // Checked on each call, because the service can come or go during the wrapper's lifetime.
    if (!isInterfaceValid()) {
        TRACK_ERROR("D-Bus interface object is not valid");
        return false;
    }
    QDBusPendingReply<> reply = mInterface->NewEventAnnouncement(type, id);
    // Blocks the calling thread until the reply or an error such as a timeout arrives; only then
    // can the reply be judged.
    reply.waitForFinished();
    return isReplyValid(reply, QStringLiteral("NewEventAnnouncement"));
}

bool SchedulerInterfaceWrapper::announceCsvDataSnapshotRequestNoInvokeSigs(quint64 id)
{
    return announceNewEventNoInvokeSigs(CsvDataSnapshotRequest, id);
}

void SchedulerInterfaceWrapper::announceNewEvent(int type, qulonglong id)
{
    // Exactly one of the two signals is emitted per call, also when the proxy is invalid and
    // nothing was sent.
    if (announceNewEventNoInvokeSigs(type, id)) {
        emit finished();
    } else {
        emit errorOccured();
    }
}

void SchedulerInterfaceWrapper::announceNewSystemEvent(qulonglong id)
{
    announceNewEvent(SystemEvent, id);
}

void SchedulerInterfaceWrapper::announceNewSystemEvent(const timespec& ts)
{
    // The timestamp, converted to a 64-bit number, serves as the event id.
    announceNewEvent(SystemEvent, qulonglong(time_to_uint64(ts)));
}

void SchedulerInterfaceWrapper::announceNewPqEvent(qulonglong id)
{
    announceNewEvent(PqEvent, id);
}

void SchedulerInterfaceWrapper::announceNewPqEvent(const timespec& ts)
{
    announceNewEvent(PqEvent, qulonglong(time_to_uint64(ts)));
}

void SchedulerInterfaceWrapper::announceCsvDataSnapshotRequest(qulonglong id)
{
    announceNewEvent(CsvDataSnapshotRequest, id);
}

void SchedulerInterfaceWrapper::announceNewFile(const QString& filepath, int id)
{
    if (!isInterfaceValid()) {
        TRACK_ERROR("D-Bus interface object is not valid");
        // This early exit must signal too, or a listener waiting for an outcome would get none.
        emit errorOccured();
        return;
    }
    QDBusPendingReply<> reply = mInterface->NewFileAnnouncement(filepath, id);
    reply.waitForFinished();
    if (isReplyValid(reply, QStringLiteral("NewFileAnnouncement"))) {
        emit finished();
    } else {
        emit errorOccured();
    }
}
