/*
 * Queues announcements for the scheduler service in one list sorted by announce time and sends
 * them from there, at most one per tick. The event inputs become entries through addEntry; the two
 * tick inputs keep the records' time and call checkUtc, which looks only at the head of the list.
 * mClient is null while there is no client to the service, and serviceRegistered and
 * serviceUnregistered create and delete it. Snapshot requests bypass the list: mPendingSnapshot
 * holds the id of the one being awaited, and 0 means none.
 */
#include "ChannelScheduler.h"

#include "ErrorManagement.h"
#include "MoCaFactory.h"
#include "QualityFlags.h"
#include "SchedulerInterfaceWrapper.h"
#include "ServiceClients.h"
#include "TimeConversion.h"
#include "TimeUtils.h"
#include "seclog.h"

#include <QDBusServiceWatcher>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>

namespace {

// Strict order by seconds, then nanoseconds: equal times are not earlier. Both sides need
// nanoseconds below 1,000,000,000.
bool earlier(const timespec& a, const timespec& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

timespec plusSeconds(const timespec& t, long seconds)
{
    return timespec {t.tv_sec + seconds, t.tv_nsec};
}

void audit(const QByteArray& text)
{
    static const char host[] = "localhost";
    static const char user[] = "system";
    // The lengths leave out the terminating zero: "localhost" takes 10 bytes and is passed as 9.
    seclog(4, host, sizeof(host) - 1, user, sizeof(user) - 1, text.constData(), std::size_t(text.size()));
}

} // namespace

const char* const ChannelScheduler::kService = "ox.Scheduler1";

ChannelScheduler::ChannelScheduler(QObject* parent) : ChannelBaseScheduler(parent), mMonotonic(&TimeUtils::getUptime)
{
}

// The function must not be empty: addEntry and the tick inputs call it without a check.
void ChannelScheduler::setMonotonicClock(std::function<timespec()> monotonic) { mMonotonic = std::move(monotonic); }

ChannelScheduler::~ChannelScheduler()
{
    releaseInterface();
    releaseWatcher();
    mEvents.clear();
}

void ChannelScheduler::resetStates()
{
    mEvents.clear();
}

bool ChannelScheduler::initialize()
{
    resetStates();
    const bool base = ChannelBaseScheduler::initialize();
    applyNewConfiguration();
    // The watcher is set up before the registration is looked up, so a service appearing between
    // the two steps is not missed. If it is then seen both ways, initializeInterface just replaces
    // the first client.
    if (!base || !initializeWatcher()) {
        releaseInterface();
        releaseWatcher();
        return false;
    }
    if (sysservices::isRegistered(QString::fromLatin1(kService))) {
        if (!initializeInterface()) {
            releaseInterface();
            releaseWatcher();
            return false;
        }
        return true;
    }
    TRACK_INFO("Waiting for service '" << kService << "' registration.");
    return true;
}

void ChannelScheduler::applyNewConfiguration()
{
    mReceivingConfig.configure();
    // The lock is taken only after configure() and covers just the copy of the parameter.
    QMutexLocker lock(&mReceivingConfig.mMutex);
    mSystemQualityEvent = mReceivingConfig.mParams.systemQualityevent;
}

void ChannelScheduler::getNewConfiguration()
{
    if (mReceivingConfig.newConfigurationAvailable()) {
        applyNewConfiguration();
    }
}

bool ChannelScheduler::initializeWatcher()
{
    return sysservices::renewWatcher(mWatcher, QString::fromLatin1(kService), this, "ChannelScheduler");
}

void ChannelScheduler::releaseWatcher()
{
    sysservices::releaseWatcher(mWatcher, this);
}

bool ChannelScheduler::initializeInterface()
{
    SchedulerInterfaceWrapper* client = nullptr;
    try {
        // The new client is built before the old one is released, so a throwing constructor leaves
        // the existing client in place. It gets no parent because Qt refuses to move an object
        // with a parent to another thread.
        client = new SchedulerInterfaceWrapper(nullptr);
    } catch (...) {
        sysservices::reportClientException(*this, std::current_exception());
        return false;
    }
    releaseInterface();
    mClient = client;
    if (thread() != QThread::currentThread()) {
        // The client has to live in the channel's thread, also when this runs from a different
        // one.
        mClient->moveToThread(thread());
    }
    connect(mClient, &SchedulerInterfaceWrapper::finished, this, &ChannelScheduler::finishedCsvDataSnapshotRequest);
    connect(mClient, &SchedulerInterfaceWrapper::errorOccured, this, &ChannelScheduler::failedCsvDataSnapshotRequest);
    connect(mClient, &SchedulerInterfaceWrapper::completedCsvDataSnapshotRequest, this,
            &ChannelScheduler::completedCsvDataSnapshotRequest);
    return true;
}

void ChannelScheduler::releaseInterface()
{
    if (mClient != nullptr) {
        mClient->disconnect(this);
        delete mClient;
        // Null is what checkUtc and calculateInitiateSnapshot read as absence of the service, so
        // the pointer must not outlive the object.
        mClient = nullptr;
    }
}

void ChannelScheduler::serviceRegistered(const QString& service)
{
    Q_UNUSED(service);
    initializeInterface();
}

void ChannelScheduler::serviceUnregistered(const QString& service)
{
    Q_UNUSED(service);
    releaseInterface();
}

bool ChannelScheduler::isActive()
{
    // Has to come before the lock: applyNewConfiguration, which it may call, takes the same mutex
    // itself.
    getNewConfiguration();
    QMutexLocker lock(&mReceivingConfig.mMutex);
    return mReceivingConfig.mParams.modulExistence == 1;
}

void ChannelScheduler::addEntry(SchedulerInfo entry)
{
    // The wait left, from the records' clock now (the last tick; before the
    // first one the event's own time), on the monotonic clock: none for an
    // entry due already, at most the 60 s of an event that ends now.
    const timespec now = mLastTick.tv_sec != 0 || mLastTick.tv_nsec != 0 ? mLastTick : entry.eventTime;
    // Nanoseconds in 64 bits are wide enough for the record's 32-bit seconds: 4,294,967,295 s give
    // about 4.3e18, below the limit of 9.2e18.
    std::int64_t leftNs = (std::int64_t(entry.dueTime.tv_sec) - std::int64_t(now.tv_sec)) * 1000000000LL +
                          (std::int64_t(entry.dueTime.tv_nsec) - std::int64_t(now.tv_nsec));
    // With the last tick at 1,000 s, an event that ended at 995 s is due at 1,055 s and has 55 s
    // left; if the monotonic clock shows 200 s, it becomes due there at 255 s.
    leftNs = std::max<std::int64_t>(0, std::min<std::int64_t>(leftNs, kQualityEventWaitSeconds * 1000000000LL));
    const timespec mono = mMonotonic();
    const std::int64_t dueNs = std::int64_t(mono.tv_sec) * 1000000000LL + mono.tv_nsec + leftNs;
    entry.dueMonotonic = timespec {time_t(dueNs / 1000000000LL), long(dueNs % 1000000000LL)};
    // Sorted by announce time; equal times keep their arrival order.
    auto at = std::upper_bound(mEvents.begin(), mEvents.end(), entry, [](const SchedulerInfo& a, const SchedulerInfo& b) {
        return earlier(a.announceTime, b.announceTime);
    });
    mEvents.insert(at, entry);
    // The first entry has the oldest announce time, which can be the one just inserted if it
    // arrived late. The error is logged for the first drop and then for each thousandth, so a full
    // list does not flood the log.
    while (mEvents.size() > kMaxEntries) {
        mEvents.removeFirst();
        ++mDropped;
        if (mDropped == 1 || mDropped % 1000 == 0) {
            TRACK_ERROR("Scheduler list full (" << kMaxEntries << " entries): " << mDropped
                                                << " oldest announcements dropped so far");
        }
    }
}

// Queues an entry for four group and code pairs and ignores all others. The due time is filled in
// for completeness of the entry only; checkUtc does not wait for it when systemEvent is set.
void ChannelScheduler::systemEvent(quint32 group, quint32 code, const timespec& time)
{
    const bool accepted = (group == 19 && (code == 93 || code == 96)) || (group == 21 && code == 94) ||
                          (group == 22 && code == 95);
    if (!accepted) {
        return;
    }
    SchedulerInfo entry;
    entry.announceTime = time;
    entry.eventTime = time;
    entry.dueTime = time;
    entry.systemEvent = true;
    addEntry(entry);
}

void ChannelScheduler::calculateSystemEvent(const XtqInput<unsigned int, Quality>& input)
{
    if (!isActive()) {
        return;
    }
    const ItqPointer record = input.mXtq;
    if (!record || record->getNumberOfValues() < 2) {
        return;
    }
    systemEvent(record->getValue(0), record->getValue(1), record->getTimestamp());
}

void ChannelScheduler::calculateEvent(const XtqInput<unsigned int, Quality>& input)
{
    if (!isActive()) {
        return;
    }
    const ItqPointer record = input.mXtq;
    if (!record || record->getNumberOfValues() < 4 || record->getValue(3) != 16) {
        return;
    }
    const quint32 endSeconds = record->getValue(1);
    const quint32 endNanoseconds = record->getValue(2);
    SchedulerInfo entry;
    entry.announceTime = record->getTimestamp();
    entry.eventTime = timespec {time_t(endSeconds), long(endNanoseconds)};
    // Whole seconds contained in the nanoseconds are carried over: an end of 100 s and
    // 1,500,000,000 ns is due at 161 s and 500,000,000 ns. addEntry derives the monotonic due time
    // from this.
    entry.dueTime = timespec {time_t(qint64(endSeconds) + kQualityEventWaitSeconds + endNanoseconds / 1000000000u),
                              long(endNanoseconds % 1000000000u)};
    entry.triggerType = qint32(record->getValue(0));
    entry.systemEvent = false;
    addEntry(entry);
    if (mSystemQualityEvent) {
        // The pair (0, 0), which the system events do not take.
        systemEvent(0, 0, record->getTimestamp());
    }
}

void ChannelScheduler::calculateTick(const XtqInput<EtqFake, Quality>& input)
{
    if (!isActive()) {
        return;
    }
    if (input.mXtq) {
        mLastTick = input.mXtq->getTimestamp();
    }
    // Runs also for a tick without a record, since the waits depend on the monotonic clock and not
    // on the record's time.
    checkUtc(mMonotonic());
}

void ChannelScheduler::calculateTickVtq(const XtqInput<float, Quality>& input)
{
    if (!isActive()) {
        return;
    }
    if (input.mXtq) {
        mLastTick = input.mXtq->getTimestamp();
    }
    checkUtc(mMonotonic());
}

void ChannelScheduler::auditAbsence(const QString& text)
{
    audit(text.toUtf8());
}

// Tries to announce the head of the list. An entry that is still waiting, for its due time or its
// next try, holds back those behind it, which keeps the announcements in order of announce time.
void ChannelScheduler::checkUtc(const timespec& now)
{
    if (mEvents.isEmpty()) {
        return;
    }
    if (mClient == nullptr) {
        // Reported when the absence begins, then at most hourly.
        if (!mAbsent || now.tv_sec - mAbsenceReported >= kAbsenceReportSeconds || now.tv_sec < mAbsenceReported) {
            TRACK_WARN("Scheduler not available");
            auditAbsence(QStringLiteral("Service for data export not available"));
            mAbsent = true;
            mAbsenceReported = now.tv_sec;
        }
        return;
    }
    if (mAbsent) {
        TRACK_INFO("Scheduler available again");
        auditAbsence(QStringLiteral("Service for data export available again"));
        mAbsent = false;
    }
    SchedulerInfo& first = mEvents.first();
    if (first.tries > 0 && earlier(now, first.retryTime)) {
        return;
    }
    // The due time must have passed: at exactly the due time the entry still waits, whereas a
    // retry is made as soon as its time is reached.
    if (!first.systemEvent && !earlier(first.dueMonotonic, now)) {
        return;
    }
    const int type = first.systemEvent ? SchedulerInterfaceWrapper::SystemEvent : SchedulerInterfaceWrapper::PqEvent;
    if (mClient->announceNewEventNoInvokeSigs(type, qulonglong(time_to_uint64(first.announceTime)))) {
        mEvents.removeFirst();
        return;
    }
    // A failure still ends a pending snapshot request.
    failedCsvDataSnapshotRequest();
    ++first.tries;
    if (first.tries >= kMaxTries) {
        TRACK_ERROR("Announcement of the " << (first.systemEvent ? "system" : "power-quality") << " event at "
                                           << first.announceTime << " dropped after " << first.tries
                                           << " failed tries");
        mEvents.removeFirst();
        return;
    }
    // The shift gives waits of 1, 2, 4 and 8 s after failures one to four; the fifth failure has
    // already dropped the entry above. The cap of 60 s would take effect from the seventh failure
    // on, should kMaxTries be raised.
    const long wait = std::min(kFirstRetrySeconds << (first.tries - 1), kLongestRetrySeconds);
    first.retryTime = plusSeconds(now, wait);
}

// The record's timestamp in nanoseconds serves as the request's id. Without a client the request
// is answered at once with false, so the requester is not left waiting, and nothing is queued for
// later.
void ChannelScheduler::calculateInitiateSnapshot(const XtqInput<EtqFake, Quality>& input)
{
    const qint64 id = input.mXtq ? input.mXtq->getTimestampNanoseconds() : 0;
    if (mClient == nullptr) {
        TRACK_WARN("Scheduler not available");
        auditAbsence(QStringLiteral("Service for data export not available"));
        emitSnapshotDone(false);
        return;
    }
    // Set before the call, so that an answer arriving during it already finds its id.
    mPendingSnapshot = quint64(id);
    mClient->announceCsvDataSnapshotRequest(qulonglong(id));
}

void ChannelScheduler::finishedCsvDataSnapshotRequest() {}

void ChannelScheduler::failedCsvDataSnapshotRequest()
{
    if (mPendingSnapshot == 0) {
        return;
    }
    // Cleared before the signal goes out, so the request is answered once, and a directly
    // connected receiver that starts a new snapshot does not have its id wiped afterwards.
    mPendingSnapshot = 0;
    TRACK_WARN("Failed to request a csv data snapshot");
    emitSnapshotDone(false);
}

void ChannelScheduler::completedCsvDataSnapshotRequest(qulonglong id, bool ok, uint errdetail)
{
    // Only the latest request counts: after requests 5 and 7 the pending id is 7, and an answer to
    // 5 is ignored. The test for 0 keeps an answer with id 0 from matching when nothing is
    // pending.
    if (id != mPendingSnapshot || mPendingSnapshot == 0) {
        return;
    }
    mPendingSnapshot = 0;
    if (ok) {
        TRACK_INFO("Successfully completed csv data snapshot");
    } else {
        TRACK_WARN("Failure on completing csv data snapshot (errcode:" << errdetail << ")");
    }
    emitSnapshotDone(ok);
}

void ChannelScheduler::emitSnapshotDone(bool ok)
{
    // The record carries the time of completion, not the time of the request.
    BtqPointer record = std::make_shared<Btq>(1, TimeUtils::getTime(), QualityFlags::Ok);
    record->setValue(ok, 0);
    emit signalSnapshotDone(record);
}

OX_REGISTER_MOCA_CLASS(ChannelScheduler);
