#pragma once
// One digital input: its level is taken once from the driver's "/value"
// attribute (below ".device") and then from the change device
// (".rbdevice"), which delivers one byte per change; the loop that waits on
// it occupies the module's thread. The level goes out on
// "digitalinputvalue" when it changes, and every reading of the pulse level
// gives an event on "pulseevent". A digest-state input suspends the reading.
//
// Failed reads are reported once at the start of a run of failures, then as
// a count once a minute (a change device whose writer has gone fails every
// millisecond). The value file is opened read-only (it is never emptied),
// and the destructor waits for a loop that stop() woke before it releases
// the files.

#include "ChannelBaseDigitalInput.h"
#include "DriverIo.h"
#include "FailureSummary.h"

#include <QMutex>
#include <QObject>
#include <QWaitCondition>

#include <atomic>

class OxDevice;
class QFile;

class ChannelDigitalInput : public ChannelBaseDigitalInput
{
    Q_OBJECT

public:
    explicit ChannelDigitalInput(QObject* parent = nullptr);
    ~ChannelDigitalInput() override;

    bool initialize() override;
    void stop() override;
    void applyNewConfiguration() override;
    void getNewConfiguration() override;
    void configChanged() override;
    void calculateDigestState(const XtqInput<unsigned int, Quality>& input) override;

    void configureChannel();
    void ckeckSuspendMode(qint64 now);
    QString getDriverFileName(const QString& suffix) const;
    QString getRbDriverFileName() const;
    bool isOptionRunningOnUpdaterMode() const;

    // For tests: the seconds the suspend warning counts in (the real-time
    // clock by default) and those of the read-failure reports (monotonic).
    void setSuspendClock(physio::SecondsClock clock) { mSuspendClock = std::move(clock); }
    void setFailureClock(physio::SecondsClock clock) { mFailureClock = std::move(clock); }
    qint32 debounceTime() const { return mDebounceTime; }
    bool isSuspended() const { return mSuspended.load(); }
    bool isLoopRunning() const;

public slots:
    void runner();

private:
    // One level; false when the read failed (reported).
    bool readLevel(bool& high);
    void readFailed(const QString& fileName, int error, const QString& errorText);

    bool mLastValue = false;
    bool mFirstValue = true;
    QFile* mDebounceFile = nullptr;
    QFile* mValueFile = nullptr;
    OxDevice* mEventDevice = nullptr;
    // Its path (a FIFO opened by descriptor has no file name).
    QString mEventDeviceName;
    qint32 mDebounceTime = 0;
    bool mInitialized = false;
    std::atomic<bool> mSuspended {false};
    qint64 mLastSuspendWarning = 0;

    physio::SecondsClock mSuspendClock;
    physio::SecondsClock mFailureClock;
    FailureSummary mReadFailures;
    FailureSummary mWriteFailures;
    // The debounce file: written by the loop and by configChanged() from the
    // configuring thread.
    QMutex mConfigureMutex;
    mutable QMutex mLoopMutex;
    QWaitCondition mLoopEnded;
    bool mLoopRunning = false;
};
