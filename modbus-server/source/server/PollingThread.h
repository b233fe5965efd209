#pragma once
// The thread that polls the slave stack; every callback runs in it.
#include <TrackObject.h>

#include <QMutex>
#include <QThread>

#include <atomic>

class PollingThread : public QThread, public TrackObject
{
public:
    static const char* const kThreadBaseName;

    PollingThread();
    void requestStop();
    // "PollThrd <suffix>" as object name and, once running, kernel name.
    void extendThreadName(const QString& suffix);
    // After wait(): waits at most timeoutMs until the system thread itself
    // is gone. wait() returns as run() ends, before the thread's own
    // clean-up (Qt frees the thread's data there); a process that exits in
    // between leaves that clean-up undone. True once it is gone or when it
    // never ran.
    bool awaitSystemThreadEnd(int timeoutMs);

protected:
    void run() override;

private:
    QMutex mMutex;
    bool mStopRequest = false;
    std::atomic<int> mThreadId{-1};
};

extern PollingThread gPollingThread;

// Forks of client processes happen in the polling thread; they wait until
// the main thread is parked outside any lock, or is inside a stack call
// (which holds none of the logger's or Qt's locks).
void installForkGate();
// The main thread marks the span of its own stack calls with these.
void enterStackCall();
void leaveStackCall();
