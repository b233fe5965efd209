/*
 * Checks whether ring buffer entries survive from an event's trigger until the event is processed.
 * For each trigger type, readTriggerTimes() queues the times found at the given ring indices, and
 * readEventTimes() later takes the oldest record, reads the times again and keeps the differences
 * and the delay. Both calls must therefore come in the same order for a type, one for one. mMutex
 * guards an instance's queue, sMutex the signal counters common to all instances. Separately,
 * SystemPerformance samples the system load at a limited rate.
 */
#include "EventMonitor.h"

#include "EventTime.h"
#include "TriggerList.h"

#include <OxRoot.h>
#include <TrackObject.h>
#include <XtqBase.h>

#include <QMutexLocker>
#include <QStringList>

#include <array>
#include <cmath>

namespace logger {

namespace {

// Meant for differences: callers subtract as timespec and convert afterwards. A double holding a
// present-day epoch time resolves only about 0.24 microseconds, which would blur the exact
// comparison with 0 in getRingBufferConsistence().
double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9; }

timespec realTime()
{
    timespec t {};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

TrackObject& monitorTrack()
{
    static TrackObject track("EventMonitor");
    return track;
}

} // namespace

QMutex EventMonitor::sMutex;
int EventMonitor::sSampleSignalCounter = 0;
int EventMonitor::sRmsSignalCounter[EventMonitor::NumRmsChannels] = {};

EventMonitor::EventMonitor(EnumTriggerType type) : mType(type) { mRmsReader.setMultiPQ(false); }

EventMonitor* EventMonitor::getInstance(EnumTriggerType type)
{
    // All instances together; the registry lock is made first so that it
    // outlives the readers' pointers at program exit.
    static const auto instances = [] {
        (void)ringbufferRegistryMutex();
        std::array<std::unique_ptr<EventMonitor>, NumTypes> all;
        for (int t = 0; t < NumTypes; ++t) {
            all[static_cast<std::size_t>(t)].reset(new EventMonitor(t));
        }
        return all;
    }();
    // Callers with an unchecked type must expect nullptr; the loops from 0 to NumTypes - 1 in this
    // class need no test.
    if (type < 0 || type >= NumTypes) {
        return nullptr;
    }
    return instances[static_cast<std::size_t>(type)].get();
}

bool EventMonitor::checkTriggerType(EnumTriggerType type)
{
    if (type == TriggerType::Frequency || type == TriggerType::DigitalOn || type == TriggerType::DigitalOff) {
        return false;
    }
    return TriggerList::isRmsTrigger(type);
}

void EventMonitor::readTriggerTimes(EnumTriggerType type, unsigned rmsIndex, unsigned sampleIndex)
{
    EventMonitor* monitor = checkTriggerType(type) ? getInstance(type) : nullptr;
    if (monitor == nullptr) {
        return;
    }
    EventMonitorData data;
    data.xtqCount = XtqBase::getXtqCount();
    monitor->readRingbufferTimes(data, static_cast<int>(rmsIndex));
    monitor->readSampleTime(data, static_cast<int>(sampleIndex));
    monitor->addTriggerData(data);
}

// With an empty queue all results stay as they were. Otherwise the entries are read again at the
// caller's indices: if the trigger saw 100.0 s and the same place now holds 103.0 s, the
// difference is 3.0 s and the entry has been overwritten.
void EventMonitor::readEventTimes(EnumTriggerType type, unsigned rmsIndex, unsigned sampleIndex)
{
    EventMonitor* monitor = checkTriggerType(type) ? getInstance(type) : nullptr;
    if (monitor == nullptr) {
        return;
    }
    EventMonitorData recorded;
    if (!monitor->getTriggerData(recorded)) {
        return;
    }
    EventMonitorData& current = monitor->mCurrent;
    // Starting from the recorded data keeps its queue position, push time and delay; only the ring
    // times are replaced below.
    current = recorded;
    monitor->readRingbufferTimes(current, static_cast<int>(rmsIndex));
    monitor->readSampleTime(current, static_cast<int>(sampleIndex));
    for (int j = 0; j < NumRmsChannels; ++j) {
        monitor->mRmsDifference[j] = seconds(subtractTime(current.rmsTimes[j], recorded.rmsTimes[j]));
    }
    monitor->mSampleDifference = seconds(subtractTime(current.sampleTime, recorded.sampleTime));
    monitor->mDuration = recorded.elapsed;
    monitor->mMaximumDuration = std::max(monitor->mMaximumDuration, recorded.elapsed);
    monitor->getRingBufferConsistence();
}

void EventMonitor::readRingbufferTimes(EventMonitorData& data, int rmsIndex)
{
    for (int j = 0; j < NumRmsChannels; ++j) {
        data.rmsTimes[j] = mRmsReader.getUtc(rmsIndex, j);
    }
}

void EventMonitor::readSampleTime(EventMonitorData& data, int sampleIndex)
{
    data.sampleTime = mSampleReader.getUtc(sampleIndex);
}

void EventMonitor::addTriggerData(EventMonitorData& data)
{
    QMutexLocker lock(&mMutex);
    // Taken before the append, so it is the number of events still waiting ahead: 0 for an empty
    // queue.
    data.stackPosition = mEventStack.size();
    data.pushTime = realTime();
    mEventStack.append(data);
}

bool EventMonitor::getTriggerData(EventMonitorData& data)
{
    QMutexLocker lock(&mMutex);
    if (mEventStack.isEmpty()) {
        return false;
    }
    data = mEventStack.takeFirst();
    data.elapsed = seconds(subtractTime(realTime(), data.pushTime));
    return true;
}

// RMS times must match exactly, sample times within SampleTolerance. The return value is the
// sample verdict alone; an RMS mismatch shows in mRmsConsistent and in getTimesString().
bool EventMonitor::getRingBufferConsistence()
{
    mRmsConsistent = true;
    for (double d : mRmsDifference) {
        mRmsConsistent = mRmsConsistent && d == 0.0;
    }
    mSampleConsistent = std::fabs(mSampleDifference) <= SampleTolerance;
    return mSampleConsistent;
}

bool EventMonitor::isDataOk()
{
    bool ok = true;
    for (int t = 0; t < NumTypes; ++t) {
        // The call stands left of && so that it runs for every type and refreshes its flags even
        // after one has failed.
        ok = getInstance(t)->getRingBufferConsistence() && ok;
    }
    return ok;
}

// Starts the statistics afresh and drops waiting events. The static signal counters are not
// touched.
void EventMonitor::clearInstance()
{
    {
        QMutexLocker lock(&mMutex);
        mEventStack.clear();
    }
    mRmsConsistent = true;
    mSampleConsistent = true;
    mDuration = 0.0;
    mMaximumDuration = 0.0;
    mSampleDifference = 0.0;
    for (double& d : mRmsDifference) {
        d = 0.0;
    }
    mCurrent = EventMonitorData {};
    mRmsReader.clearStates();
    mSampleReader.clearStates();
    mGlobal.clear();
}

void EventMonitor::clear()
{
    for (int t = 0; t < NumTypes; ++t) {
        getInstance(t)->clearInstance();
    }
}

bool EventMonitor::createReadPointers()
{
    bool ok = true;
    for (int t = 0; t < NumTypes; ++t) {
        EventMonitor* m = getInstance(t);
        ok = m->mRmsReader.createReadPointers() && ok;
        ok = m->mSampleReader.createReadPointers() && ok;
    }
    return ok;
}

int EventMonitor::getEventStackSize()
{
    QMutexLocker lock(&mMutex);
    return mEventStack.size();
}

QString EventMonitor::getTimesString(int index)
{
    // Each arg() fills the lowest place marker left, so the calls must keep the order of the
    // numbers.
    return QStringLiteral("%1 type=%2 stack=%3 last=%4s max=%5s rms=%6 samples=%7 (%8s)")
        .arg(index)
        .arg(mType)
        .arg(getEventStackSize())
        .arg(mDuration, 0, 'f', 6)
        .arg(mMaximumDuration, 0, 'f', 6)
        .arg(mRmsConsistent ? QStringLiteral("ok") : QStringLiteral("differ"))
        .arg(mSampleConsistent ? QStringLiteral("ok") : QStringLiteral("differ"))
        .arg(mSampleDifference, 0, 'g', 6);
}

void EventMonitor::incSampleSignalCounter()
{
    QMutexLocker lock(&sMutex);
    ++sSampleSignalCounter;
}

void EventMonitor::decSampleSignalCounter()
{
    QMutexLocker lock(&sMutex);
    --sSampleSignalCounter;
}

int EventMonitor::getSampleSignalCounter()
{
    QMutexLocker lock(&sMutex);
    return sSampleSignalCounter;
}

// A channel outside the array is ignored here and in the decrement, and reads as 0.
void EventMonitor::incRmsSignalCounter(unsigned channel)
{
    QMutexLocker lock(&sMutex);
    if (channel < static_cast<unsigned>(NumRmsChannels)) {
        ++sRmsSignalCounter[channel];
    }
}

void EventMonitor::decRmsSignalCounter(unsigned channel)
{
    QMutexLocker lock(&sMutex);
    if (channel < static_cast<unsigned>(NumRmsChannels)) {
        --sRmsSignalCounter[channel];
    }
}

int EventMonitor::getRmsSignalCounter(unsigned channel)
{
    QMutexLocker lock(&sMutex);
    return channel < static_cast<unsigned>(NumRmsChannels) ? sRmsSignalCounter[channel] : 0;
}

SystemPerformance* SystemPerformance::getInstance()
{
    static SystemPerformance instance(oxPath(QStringLiteral("/proc/loadavg")));
    return &instance;
}

// A failed open is only logged; the object stays usable, and readLoads() then returns false.
SystemPerformance::SystemPerformance(const QString& path) : mFile(path)
{
    if (!mFile.open(QIODevice::ReadOnly | QIODevice::Text)) {
        TRACK_LOG_ERROR(monitorTrack().getLogger(), "cannot open " << path << ": " << mFile.errorString());
    }
}

bool SystemPerformance::readLoads()
{
    if (!mFile.isOpen()) {
        TRACK_LOG_ERROR(monitorTrack().getLogger(), "load file " << mFile.fileName() << " is not open");
        return false;
    }
    // The file stays open between readings; without the seek the next readLine() would continue
    // behind the line already read.
    mFile.seek(0);
    const QString line = QString::fromLatin1(mFile.readLine(256)).trimmed();
    const QStringList parts = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Parsed into a local array first, so a bad line leaves the previous figures whole. "0.42 0.31
    // 0.25 1/123 4567" has five parts, of which the first three are used.
    float loads[3] = {};
    bool ok = parts.size() >= 3;
    for (int i = 0; ok && i < 3; ++i) {
        loads[i] = parts[i].toFloat(&ok);
    }
    if (!ok) {
        TRACK_LOG_ERROR(monitorTrack().getLogger(), "unreadable load line \"" << line << "\" in " << mFile.fileName());
        return false;
    }
    mLoad1 = loads[0];
    mLoad5 = loads[1];
    mLoad15 = loads[2];
    mXtqCount = XtqBase::getXtqCount();
    return true;
}

// True means fresh figures; false means either too early or unreadable. A failed reading leaves
// mLastRead alone, so the next call may try again without waiting out the interval.
bool SystemPerformance::getIndicators(timespec now)
{
    // The interval counts from the last reading, so that frequent callers
    // still get fresh figures every 5 s.
    if (mRead && isEarlier(subtractTime(now, mLastRead), mInterval)) {
        return false;
    }
    if (!readLoads()) {
        return false;
    }
    mRead = true;
    mLastRead = now;
    return true;
}

} // namespace logger
