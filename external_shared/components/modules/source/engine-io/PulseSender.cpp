#include "PulseSender.h"

#include <QFile>
#include <QMutexLocker>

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
    if (n <= 0) {
        return;
    }
    mPending.fetch_add(n);
    // Under the mutex, so that the wake-up cannot fall between the thread's
    // test and its wait.
    QMutexLocker lock(&mMutex);
    mWoken = true;
    mCondition.wakeAll();
}

void PulseSender::deletePulses()
{
    mPending.store(0);
}

void PulseSender::stop()
{
    mStop.store(true);
    QMutexLocker lock(&mMutex);
    mWoken = true;
    mCondition.wakeAll();
}

bool PulseSender::outputReady() const
{
    return mOutput != nullptr && *mOutput != nullptr && (*mOutput)->isOpen();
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
            // Pulses that wait for an output wait for the next wake-up; with
            // an output they go out without one.
            while (!mStop.load() && !mWoken && !(mPending.load() > 0 && outputReady())) {
                mCondition.wait(&mMutex);
            }
            mWoken = false;
        }
        if (mStop.load()) {
            return;
        }
        if (!outputReady()) {
            continue;
        }
        while (mPending.load() > 0) {
            if (mStop.load()) {
                return;
            }
            QFile* out = *mOutput;
            if (out == nullptr || !out->isOpen()) {
                break;
            }
            // One write per pulse: the driver triggers on every write.
            out->write("1", 1);
            out->flush();
            // A deletePulses during the write leaves nothing to take.
            takePulse();
            QThread::yieldCurrentThread();
        }
    }
}
