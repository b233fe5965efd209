#pragma once
// A thread that writes counted pulses to a digital output: each "1" written
// to the output's "/out" file triggers one pulse of the device's configured
// width and pause. The owner hands pulses over with addPulses and never
// blocks on the output itself.
//
// The owner may reopen its output file at any time: the sender reads the
// owner's file pointer through the pointer it was given, anew for every
// pulse. Every pulse is written under the sender's output mutex; the owner
// holds the same mutex (an OutputLock) while it writes to, closes, reopens,
// replaces or clears the file, so that no pulse meets a file half reopened
// or already deleted. The owner ends the sender with stop() and waits for
// the thread before it closes the file.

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

    // Adds n pulses and wakes the thread; a negative n takes pulses back, so
    // that the count stays the net number owed (below 0 when more were
    // taken back than were pending). The count saturates at the int range.
    void addPulses(int n);
    // Drops the pulses not yet written; a pulse being written completes
    // before it returns, and none is written after. Never under an OutputLock.
    void deletePulses();
    // Ends the thread: before the next pulse, or at once while it waits.
    void stop();

    int pendingPulses() const { return mPending.load(); }

    // Holds the output for the owner: while it lives, no pulse is written,
    // so the owner may use or change the file behind its pointer. At its end
    // the sender is woken, so that pulses that waited for a missing output
    // go out to the new one. A null sender holds nothing (an owner without
    // a pulse thread uses its file alone).
    class OutputLock
    {
    public:
        explicit OutputLock(PulseSender* sender);
        ~OutputLock();
        OutputLock(const OutputLock&) = delete;
        OutputLock& operator=(const OutputLock&) = delete;

    private:
        PulseSender* mSender;
    };

protected:
    void run() override;

private:
    // Writes one pending pulse under the output mutex; false (nothing
    // written) when the owner's file is missing or closed.
    bool writePulse();
    // One pending pulse taken away; false when none was left.
    bool takePulse();
    void wake();

    QFile** mOutput;
    // Guards the owner's file pointer and the file (OutputLock). The thread
    // never takes it while it holds mMutex, so the owner may hand pulses
    // over while it holds the output.
    QMutex mOutputMutex;
    QMutex mMutex;
    QWaitCondition mCondition;
    std::atomic<int> mPending {0};
    std::atomic<bool> mStop {false};
    // A wake-up not yet seen by the thread (guarded by mMutex).
    bool mWoken = false;
};
