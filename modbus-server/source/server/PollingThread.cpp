#include "PollingThread.h"

#include "ServerGlobals.h"

#include "mb.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>

#include <condition_variable>
#include <mutex>

#include <sys/syscall.h>
#include <unistd.h>

const char* const PollingThread::kThreadBaseName = "PollThrd";
PollingThread gPollingThread;

PollingThread::PollingThread() : TrackObject("PollingThread")
{
    setObjectName(QString::fromLatin1(kThreadBaseName));
}

void PollingThread::requestStop()
{
    QMutexLocker lock(&mMutex);
    mStopRequest = true;
}

void PollingThread::extendThreadName(const QString& suffix)
{
    const QString name = QString::fromLatin1(kThreadBaseName) + QLatin1Char(' ') + suffix;
    setObjectName(name);
    const int tid = mThreadId.load();
    if (tid == -1)
        return;
    QFile comm(QString::asprintf("/proc/self/task/%u/comm", static_cast<unsigned>(tid)));
    if (!comm.open(QIODevice::ReadWrite | QIODevice::Text)) {
        TRACK_WARN("extendThreadName(): Cannot open '" << comm.fileName() << "': " << comm.errorString());
        return;
    }
    const QByteArray bytes = name.toLocal8Bit().left(15);
    if (comm.write(bytes) != bytes.size())
        TRACK_WARN("extendThreadName(): Cannot update name of thread with tid=" << tid);
}

void PollingThread::run()
{
    updateMdcPid();
    mThreadId = static_cast<int>(::syscall(SYS_gettid));
    for (;;) {
        {
            QMutexLocker lock(&mMutex);
            if (mStopRequest)
                return;
        }
        const eMBErrorCode rc = eMBPoll();
        // A disabled stack (during a reconfiguration) is not a failure.
        if (rc != MB_ENOERR && rc != MB_EILLSTATE)
            TRACK_ERROR("eMBPoll() failed");
#ifdef OX_MB_TCP
        QCoreApplication::processEvents(QEventLoop::AllEvents);
#endif
    }
}

namespace {

std::mutex gGateMutex;
std::condition_variable gGateCv;
int gInStackCall = 0;

#ifdef OX_MB_TCP
// One generation per fork: the main thread parks for a generation and stays
// until that generation is released, so that a park left over from an
// earlier fork never counts for the next one.
unsigned gForkGeneration = 0;
unsigned gParkedGeneration = 0;
unsigned gReleasedGeneration = 0;

void parkMainThread()
{
    std::unique_lock<std::mutex> lock(gGateMutex);
    if (gReleasedGeneration == gForkGeneration)
        return;
    const unsigned generation = gForkGeneration;
    gParkedGeneration = generation;
    gGateCv.notify_all();
    gGateCv.wait(lock, [generation] { return gReleasedGeneration >= generation; });
}

void beforeFork()
{
    std::unique_lock<std::mutex> lock(gGateMutex);
    ++gForkGeneration;
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, &parkMainThread, Qt::QueuedConnection);
    gGateCv.wait(lock, [] { return gParkedGeneration == gForkGeneration || gInStackCall > 0; });
}

void afterFork(int)
{
    std::lock_guard<std::mutex> lock(gGateMutex);
    gReleasedGeneration = gForkGeneration;
    gGateCv.notify_all();
}

void inChild()
{
    // Only this thread lives on; nothing is parked here.
    gReleasedGeneration = gParkedGeneration = gForkGeneration;
    gInStackCall = 0;
}
#endif

}  // namespace

void installForkGate()
{
#ifdef OX_MB_TCP
    vMBTCPSetForkHooks(&beforeFork, &afterFork, &inChild);
#endif
}

void enterStackCall()
{
    std::lock_guard<std::mutex> lock(gGateMutex);
    ++gInStackCall;
    gGateCv.notify_all();
}

void leaveStackCall()
{
    std::lock_guard<std::mutex> lock(gGateMutex);
    --gInStackCall;
}
