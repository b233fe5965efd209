#pragma once
// Announcements to the platform's scheduler ("ox.Scheduler1"): system
// events at the next tick, power-quality events once 60 s have passed since
// their end, and CSV data-snapshot requests whose completion goes out on
// "SnapshotDone". The scheduler is watched on the system bus; while it is
// absent the announcements wait in the list. The waits (the 60 s, the
// retries, the hourly report) run on the monotonic clock: an entry's wait
// left when it arrives (its due time less the last tick's time, at most the
// 60 s) is counted from then on, so that a clock set back or forward neither
// holds nor hurries it.
//
// A failed announcement is tried again after 1 s, the wait doubling up to
// 60 s, five tries in all, then dropped with an ERROR; the list holds at
// most 10,000 entries (the oldest dropped and counted); the absence of the
// service is logged and audited when it begins, then at most hourly, and
// once more when the service returns.

#include "ChannelBaseScheduler.h"

#include <QList>
#include <QObject>
#include <QString>

#include <ctime>
#include <functional>

class QDBusServiceWatcher;
class SchedulerInterfaceWrapper;

struct SchedulerInfo
{
    timespec announceTime {0, 0};
    timespec eventTime {0, 0};
    // When it is due: on the real-time clock (as the event's times are),
    // and on the monotonic clock, on which it is compared, so that a clock
    // set back or forward does not move it.
    timespec dueTime {0, 0};
    timespec dueMonotonic {0, 0};
    qint32 triggerType = 0;
    bool systemEvent = false;
    // Failed announcements so far, and when the next try may be made
    // (monotonic clock).
    int tries = 0;
    timespec retryTime {0, 0};
};

class ChannelScheduler : public ChannelBaseScheduler
{
    Q_OBJECT

public:
    static const char* const kService;
    static constexpr int kMaxEntries = 10000;
    static constexpr int kMaxTries = 5;
    static constexpr long kFirstRetrySeconds = 1;
    static constexpr long kLongestRetrySeconds = 60;
    static constexpr long kAbsenceReportSeconds = 3600;
    static constexpr long kQualityEventWaitSeconds = 60;

    explicit ChannelScheduler(QObject* parent = nullptr);
    ~ChannelScheduler() override;

    bool initialize() override;
    void applyNewConfiguration() override;
    void getNewConfiguration() override;
    void calculateEvent(const XtqInput<unsigned int, Quality>& input) override;
    void calculateSystemEvent(const XtqInput<unsigned int, Quality>& input) override;
    void calculateInitiateSnapshot(const XtqInput<EtqFake, Quality>& input) override;
    void calculateTick(const XtqInput<EtqFake, Quality>& input) override;
    void calculateTickVtq(const XtqInput<float, Quality>& input) override;

    // now: the monotonic clock.
    void checkUtc(const timespec& now);

    // For tests.
    const QList<SchedulerInfo>& entries() const { return mEvents; }
    // The monotonic clock (the system's unless set).
    void setMonotonicClock(std::function<timespec()> monotonic);
    quint64 pendingSnapshot() const { return mPendingSnapshot; }
    quint64 droppedEntries() const { return mDropped; }
    bool hasClient() const { return mClient != nullptr; }

public slots:
    void serviceRegistered(const QString& service);
    void serviceUnregistered(const QString& service);
    void finishedCsvDataSnapshotRequest();
    void failedCsvDataSnapshotRequest();
    void completedCsvDataSnapshotRequest(qulonglong id, bool ok, uint errdetail);

private:
    void resetStates();
    bool initializeWatcher();
    void releaseWatcher();
    bool initializeInterface();
    void releaseInterface();
    bool isActive();
    void addEntry(SchedulerInfo entry);
    void systemEvent(quint32 group, quint32 code, const timespec& time);
    void emitSnapshotDone(bool ok);
    void auditAbsence(const QString& text);

    QList<SchedulerInfo> mEvents;
    bool mSystemQualityEvent = false;
    QDBusServiceWatcher* mWatcher = nullptr;
    SchedulerInterfaceWrapper* mClient = nullptr;
    quint64 mPendingSnapshot = 0;
    quint64 mDropped = 0;
    // The absence of the service: whether it is reported, and when last
    // (monotonic seconds).
    bool mAbsent = false;
    long mAbsenceReported = 0;
    // The time of the last tick: the clock of the records now.
    timespec mLastTick {0, 0};
    std::function<timespec()> mMonotonic;
};
