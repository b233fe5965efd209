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
bool gParkRequested = false;
bool gParked = false;

void parkMainThread()
{
    std::unique_lock<std::mutex> lock(gGateMutex);
    if (!gParkRequested)
        return;
    gParked = true;
    gGateCv.notify_all();
    gGateCv.wait(lock, [] { return !gParkRequested; });
    gParked = false;
}

void beforeFork()
{
    std::unique_lock<std::mutex> lock(gGateMutex);
    gParkRequested = true;
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, &parkMainThread, Qt::QueuedConnection);
    gGateCv.wait(lock, [] { return gParked || gInStackCall > 0; });
}

void afterFork(int)
{
    std::lock_guard<std::mutex> lock(gGateMutex);
    gParkRequested = false;
    gGateCv.notify_all();
}

void inChild()
{
    // Only this thread lives on; nothing is parked here.
    gParkRequested = false;
    gParked = false;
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
