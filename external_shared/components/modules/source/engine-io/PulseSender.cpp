#include "PulseSender.h"

#include <QFile>
#include <QMutexLocker>

#include <limits>

PulseSender::PulseSender(QFile** output)
    : mOutput(output)
{
}

PulseSender::~PulseSender()
{
    // An owner that forgot to stop the sender must not leave it running.
    stop();
    wait();
}

void PulseSender::addPulses(int n)
{
    if (n == 0) {
        return;
    }
    // A negative count takes back pulses not yet written (a falling
    // reading); the sum saturates instead of wrapping around.
    int pending = mPending.load();
    for (;;) {
        const long long sum = static_cast<long long>(pending) + n;
        const int next = sum > std::numeric_limits<int>::max()   ? std::numeric_limits<int>::max()
                         : sum < std::numeric_limits<int>::min() ? std::numeric_limits<int>::min()
                                                                 : static_cast<int>(sum);
        if (mPending.compare_exchange_weak(pending, next)) {
            break;
        }
    }
    if (n > 0) {
        wake();
    }
}

void PulseSender::wake()
{
    // Under the mutex, so that the wake-up cannot fall between the thread's
    // test and its wait.
    QMutexLocker lock(&mMutex);
    mWoken = true;
    mCondition.wakeAll();
}

void PulseSender::deletePulses()
{
    // Under the output mutex, which a pulse is taken and written under: once
    // this returns, no pulse is on its way. Not to be called while holding
    // an OutputLock.
    QMutexLocker lock(&mOutputMutex);
    mPending.store(0);
}

void PulseSender::stop()
{
    mStop.store(true);
    QMutexLocker lock(&mMutex);
    mWoken = true;
    mCondition.wakeAll();
}

PulseSender::OutputLock::OutputLock(PulseSender* sender)
    : mSender(sender)
{
    if (mSender != nullptr) {
        mSender->mOutputMutex.lock();
    }
}

PulseSender::OutputLock::~OutputLock()
{
    if (mSender != nullptr) {
        mSender->mOutputMutex.unlock();
        mSender->wake();
    }
}

bool PulseSender::writePulse()
{
    QMutexLocker lock(&mOutputMutex);
    QFile* out = mOutput != nullptr ? *mOutput : nullptr;
    if (out == nullptr || !out->isOpen()) {
        return false;
    }
    // Taken before it is written, both under the output mutex, so that a
    // delete never leaves a pulse half on its way.
    if (!takePulse()) {
        return true;
    }
    // One write per pulse: the driver triggers on every write.
    out->write("1", 1);
    out->flush();
    return true;
}

bool PulseSender::takePulse()
{
    int pending = mPending.load();
    while (pending > 0) {
        if (mPending.compare_exchange_weak(pending, pending - 1)) {
            return true;
        }
    }
    return false;
}

void PulseSender::run()
{
    for (;;) {
        {
            QMutexLocker lock(&mMutex);
            // Every hand-over, stop and release of the output sets mWoken
            // under this mutex, so none falls between this test and the
            // wait. Pulses that find no output wait for the next wake-up.
            while (!mStop.load() && !mWoken) {
                mCondition.wait(&mMutex);
            }
            mWoken = false;
        }
        if (mStop.load()) {
            return;
        }
        while (mPending.load() > 0) {
            if (mStop.load()) {
                return;
            }
            if (!writePulse()) {
                break;
            }
            QThread::yieldCurrentThread();
        }
    }
}
