#pragma once
// A thread that writes counted pulses to a digital output: each "1" written
// to the output's "/out" file triggers one pulse of the device's configured
// width and pause. The owner hands pulses over with addPulses and never
// blocks on the output itself.
//
// The owner may reopen its output file at any time: the sender reads the
// owner's file pointer through the pointer it was given. The owner ends the
// sender with stop() and waits for the thread before it closes the file.

#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <atomic>

class QFile;

class PulseSender : public QThread
{
public:
    explicit PulseSender(QFile** output);
    ~PulseSender() override;

    // Adds n pulses and wakes the thread.
    void addPulses(int n);
    // Drops the pulses not yet written (the one being written completes).
    void deletePulses();
    // Ends the thread: before the next pulse, or at once while it waits.
    void stop();

    int pendingPulses() const { return mPending.load(); }

protected:
    void run() override;

private:
    bool outputReady() const;
    // One pending pulse taken away; false when none was left.
    bool takePulse();

    QFile** mOutput;
    QMutex mMutex;
    QWaitCondition mCondition;
    std::atomic<int> mPending {0};
    std::atomic<bool> mStop {false};
    // A wake-up not yet seen by the thread (guarded by mMutex).
    bool mWoken = false;
};
