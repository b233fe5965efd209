/*
 * Runs the simulator's script from one worker thread that sleeps until there is something to do.
 * request() and the destructor just set flags under mMutex and wake run(), which takes the wanted
 * state, releases the lock for the script call and then records the outcome. waitIdle() and the
 * getters read the same locked state, so other threads can call them while a script runs.
 */
#include "SimulatorService.h"

#include "OxRoot.h"
#include "sysprog.h"

#include <QStringList>

#include <chrono>

SimulatorService::SimulatorService(const QString& scriptPath)
    : TrackObject("SimulatorService"),
      mScript(scriptPath.isEmpty() ? oxPath(QStringLiteral("/etc/init.d/ox-simulator")) : scriptPath)
{
    mThread = std::thread([this] { run(); });
}

SimulatorService::~SimulatorService()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mQuit = true;
    }
    mWake.notify_all();
    if (mThread.joinable()) {
        mThread.join();
    }
}

void SimulatorService::request(bool start)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mPending = true;
        mPendingStart = start;
    }
    mWake.notify_all();
}

bool SimulatorService::waitIdle(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mIdle.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !mPending && !mBusy; });
}

bool SimulatorService::startPending() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // A running start still counts while a stop waits behind it.
    return (mPending && mPendingStart) || (mBusy && mRunningStart);
}

int SimulatorService::callCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
}

QString SimulatorService::lastArgument() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mLastArgument;
}

bool SimulatorService::lastSucceeded() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mLastSucceeded;
}

void SimulatorService::run()
{
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        // A waiting request is served even after mQuit is set, so a stop posted just before
        // destruction still reaches the script.
        mWake.wait(lock, [this] { return mPending || mQuit; });
        if (!mPending) {
            break; // quit with nothing left to do
        }
        const QString argument = mPendingStart ? QStringLiteral("start") : QStringLiteral("stop");
        mRunningStart = mPendingStart;
        mPending = false;
        mBusy = true;
        // Without this unlock, request() and the getters would block for the whole script run.
        lock.unlock();
        TRACK_INFO(mScript << " " << argument);
        const bool ok = sysprog::execute(getLogger(), mScript, QStringList {argument}, kScriptTimeLimitMs);
        lock.lock();
        mBusy = false;
        ++mCalls;
        mLastArgument = argument;
        mLastSucceeded = ok;
        mIdle.notify_all();
    }
    mIdle.notify_all();
}
