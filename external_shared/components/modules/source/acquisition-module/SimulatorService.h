#pragma once
// Starts and stops the sampling simulator through its service script
// ("/etc/init.d/ox-simulator", through oxPath) in a worker thread of its own,
// so that the acquisition never waits for the script: "start" returns only
// once the simulator serves, which may take seconds. The script is run as a
// program with one argument ("start" or "stop"), never through a shell.
//
// Requests are carried out in order; a request made while another one
// waits replaces it (only the last wanted state matters).

#include "TrackObject.h"

#include <QString>

#include <condition_variable>
#include <mutex>
#include <thread>

class SimulatorService : public TrackObject
{
public:
    // Longest run of one script call.
    static constexpr int kScriptTimeLimitMs = 30000;

    // scriptPath empty: oxPath("/etc/init.d/ox-simulator").
    explicit SimulatorService(const QString& scriptPath = QString());
    // Waits for the call in progress and the one waiting, then ends.
    ~SimulatorService() override;
    SimulatorService(const SimulatorService&) = delete;
    SimulatorService& operator=(const SimulatorService&) = delete;

    void request(bool start);
    // True while a "start" waits or runs: the simulator's socket may not be
    // there yet.
    bool startPending() const;
    // Waits until no call runs or waits; false when that took longer than
    // timeoutMs.
    bool waitIdle(int timeoutMs);
    // Calls finished so far, and the argument and outcome of the last one.
    int callCount() const;
    QString lastArgument() const;
    bool lastSucceeded() const;

private:
    void run();

    QString mScript;
    mutable std::mutex mMutex;
    std::condition_variable mWake;
    std::condition_variable mIdle;
    bool mPending = false;
    bool mPendingStart = false;
    bool mBusy = false;
    bool mRunningStart = false;
    bool mQuit = false;
    int mCalls = 0;
    QString mLastArgument;
    bool mLastSucceeded = false;
    std::thread mThread;
};
