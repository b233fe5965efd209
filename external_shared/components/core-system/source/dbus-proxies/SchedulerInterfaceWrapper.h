#pragma once
// Client of the platform's scheduler service ("ox.Scheduler1", object
// "/ox/scheduler", system bus): announces system events, power-quality
// events and CSV data-snapshot requests, and relays the service's
// completion signal. Used from the thread of the module that made it; each
// call waits for its reply.

#include "TrackObject.h"

#include <QDBusPendingReply>
#include <QObject>
#include <QString>

#include <ctime>

class DBusScheduler1Interface;

class SchedulerInterfaceWrapper : public QObject, public TrackObject
{
    Q_OBJECT

public:
    enum EventType { SystemEvent = 1, PqEvent = 2, CsvDataSnapshotRequest = 3 };

    // Throws std::runtime_error when the completion signal cannot be relayed.
    explicit SchedulerInterfaceWrapper(QObject* parent = nullptr);
    ~SchedulerInterfaceWrapper() override;

    // The same bus call as announceNewEvent; true when it succeeded. Emits
    // nothing.
    bool announceNewEventNoInvokeSigs(int type, quint64 id);
    bool announceCsvDataSnapshotRequestNoInvokeSigs(quint64 id);

    bool isInterfaceValid() const;
    bool isReplyValid(const QDBusPendingReply<>& reply, const QString& method) const;

    DBusScheduler1Interface* getInterface() const { return mInterface; }

public slots:
    void announceNewSystemEvent(qulonglong id);
    void announceNewSystemEvent(const timespec& ts);
    void announceNewPqEvent(qulonglong id);
    void announceNewPqEvent(const timespec& ts);
    void announceCsvDataSnapshotRequest(qulonglong id);
    void announceNewEvent(int type, qulonglong id);
    void announceNewFile(const QString& filepath, int id);

signals:
    void finished();
    void errorOccured();
    void completedCsvDataSnapshotRequest(qulonglong id, bool ok, uint errdetail);

private:
    DBusScheduler1Interface* mInterface;
};
