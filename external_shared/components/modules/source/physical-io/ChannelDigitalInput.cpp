/*
 * Reads a digital input in a loop that takes over the thread the channel lives in. initialize()
 * opens the three device files and ties runner() to the start of that thread, so it has to be
 * called before the thread starts. Each pass of the loop handles queued calls and configuration
 * changes, waits for a level in readLevel(), and emits a state record, a pulse event or both.
 * Because the loop may sit in a blocking read, stop() sets the stop flag and also wakes the
 * device, and the destructor waits until the loop has reported its end.
 */
#include "ChannelDigitalInput.h"

#include "ErrorManagement.h"
#include "InputValues.h"
#include "MoCaFactory.h"
#include "OxDevice.h"
#include "OxRoot.h"
#include "QualityFlags.h"
#include "TimeUtils.h"

#include <QCoreApplication>
#include <QVariant>
#include <QFile>
#include <QMutexLocker>
#include <QThread>

#include <cerrno>

namespace {

void reportError(ErrorType type, ErrorCodes code, int line, const QString& text)
{
    ErrorManagement::Error(type, code, QStringLiteral(__FILE__), line, text.toStdString());
}

// Whole seconds; the fraction is dropped.
qint64 realTimeSeconds()
{
    return qint64(TimeUtils::getTime().tv_sec);
}

} // namespace

ChannelDigitalInput::ChannelDigitalInput(QObject* parent)
    : ChannelBaseDigitalInput(parent), mSuspendClock(&realTimeSeconds), mFailureClock(&physio::monotonicSeconds)
{
    // The runner waits in the event device's read for the next edge and
    // takes queued calls only between reads: a quiet input is no backlog.
    QObject::setProperty("runsOwnLoop", QVariant(true));
}

// The order matters: the loop still uses the files until it clears mLoopRunning, so they are
// deleted after the wait. wait() releases mLoopMutex meanwhile, which lets runner() take it to
// report its end. If the loop was never entered, there is nothing to wait for.
ChannelDigitalInput::~ChannelDigitalInput()
{
    stop();
    {
        QMutexLocker lock(&mLoopMutex);
        while (mLoopRunning) {
            if (!mLoopEnded.wait(&mLoopMutex, 1000)) {
                TRACK_WARN("ChannelDigitalInput " << getFullName() << ": still waiting for its loop to end");
            }
        }
    }
    delete mDebounceFile;
    delete mValueFile;
    delete mEventDevice;
}

bool ChannelDigitalInput::isLoopRunning() const
{
    QMutexLocker lock(&mLoopMutex);
    return mLoopRunning;
}

QString ChannelDigitalInput::getDriverFileName(const QString& suffix) const
{
    return mReceivingConfig.mParams.device + suffix;
}

QString ChannelDigitalInput::getRbDriverFileName() const
{
    return mReceivingConfig.mParams.rbdevice;
}

bool ChannelDigitalInput::initialize()
{
    ChannelBaseDigitalInput::initialize();
    applyNewConfiguration();
    QString device;
    QString rbdevice;
    {
        // The two names are copied under the lock, so that it is not held while the files are
        // opened.
        QMutexLocker lock(&mReceivingConfig.mMutex);
        device = mReceivingConfig.mParams.device;
        rbdevice = mReceivingConfig.mParams.rbdevice;
    }
    // The chain ends at the first file that cannot be opened. Files opened before that stay in
    // their members until the destructor deletes them.
    const bool opened =
        physio::openDriverFile(&mDebounceFile, device + QStringLiteral("/debounce_ms"),
                               acquisition::DriverPathKind::AttributeFile,
                               QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered) &&
        // Read-only: the level must never be emptied by opening it.
        physio::openDriverFile(&mValueFile, device + QStringLiteral("/value"), acquisition::DriverPathKind::AttributeFile,
                               QIODevice::ReadOnly | QIODevice::Unbuffered) &&
        physio::openChangeDevice(&mEventDevice, rbdevice);
    if (!opened) {
        reportError(ErrorTypeError, ErrorCodeInitFailed, __LINE__, QStringLiteral("ChannelDigitalInput not initialized"));
        return false;
    }
    mEventDeviceName = oxPath(rbdevice);
    // The debounce time is written before mInitialized is set; until then configChanged() does
    // nothing and runner() returns at once.
    configureChannel();
    mInitialized = true;
    // thread() is evaluated here, so the channel must already have been moved to its own thread.
    // After a later move, runner() would still hang on the start of the former one.
    if (!connect(thread(), SIGNAL(started()), this, SLOT(runner()))) {
        reportError(ErrorTypeError, ErrorCodeInitFailed, __LINE__, QStringLiteral("Could not connect signal slot"));
        return false;
    }
    return true;
}

void ChannelDigitalInput::stop()
{
    ChannelBaseDigitalInput::stop();
    // The flag is set before the wake-up, so that a loop released from its read finds it on its
    // next check.
    setStopThread(true);
    if (mEventDevice != nullptr) {
        mEventDevice->sendTerm();
    }
}

void ChannelDigitalInput::applyNewConfiguration()
{
    mReceivingConfig.configure();
}

// The loop calls this before and after each read, and configChanged() calls it from outside, so
// that a new debounce time reaches the driver even while the loop is blocked in a read.
void ChannelDigitalInput::getNewConfiguration()
{
    if (mReceivingConfig.newConfigurationAvailable()) {
        mReceivingConfig.configure();
        configureChannel();
    }
}

void ChannelDigitalInput::configChanged()
{
    if (mInitialized) {
        getNewConfiguration();
    }
}

// Writes the debounce time to the driver. mConfigureMutex is taken first and the configuration's
// mutex inside it; other code that needs both must keep this order. The second one is held only
// while the values are copied, not during the write.
void ChannelDigitalInput::configureChannel()
{
    QMutexLocker lock(&mConfigureMutex);
    if (mDebounceFile == nullptr || !mDebounceFile->isOpen()) {
        return;
    }
    qint32 debounce = 0;
    bool usedPulse = false;
    quint32 pulseDelay = 0;
    {
        QMutexLocker config(&mReceivingConfig.mMutex);
        debounce = mReceivingConfig.mParams.debounceTime;
        usedPulse = mReceivingConfig.mParams.usedPulse;
        pulseDelay = mReceivingConfig.mParams.pulseDelay;
    }
    qint32 d = debounce;
    if (usedPulse) {
        // In 64 bits, then taken as the driver's 32-bit word: the unsigned
        // form of a negative result, never an overflow.
        d = qint32(quint32((qint64(debounce) - qint64(qint32(pulseDelay))) / 2 - 20));
    }
    mDebounceTime = d;
    const QByteArray text = QByteArray::number(quint32(d));
    if (physio::writeDriverText(mDebounceFile, text)) {
        mWriteFailures.succeeded();
    } else if (mWriteFailures.failed(mFailureClock()) != FailureSummary::Action::Quiet) {
        reportError(ErrorTypeError, ErrorCodeWriteFailed, __LINE__,
                    QStringLiteral("Could not write to IO-Device ") + mDebounceFile->fileName() + QStringLiteral(": ") +
                        mDebounceFile->errorString());
    }
}

// Any value other than 0 suspends. The loop looks at the flag once per pass, so a read that is
// already waiting is not interrupted.
void ChannelDigitalInput::calculateDigestState(const XtqInput<unsigned int, Quality>& input)
{
    const bool suspend = physio::valueAt(input, 0u) != 0;
    if (suspend != mSuspended.load()) {
        TRACK_INFO((suspend ? "Enter" : "Leave") << " processing suspend mode");
        mSuspended.store(suspend);
    }
}

// Warns at most once in 60 seconds, where 0 stands for no warning so far: after one at 1000, a
// call at 1059 is silent and one at 1060 warns again. Leaving the suspend mode does not restart
// the count.
void ChannelDigitalInput::ckeckSuspendMode(qint64 now)
{
    if (mLastSuspendWarning != 0 && now - mLastSuspendWarning < 60) {
        return;
    }
    TRACK_WARN("in Suspend Mode:(System Stopped)");
    mLastSuspendWarning = now;
}

void ChannelDigitalInput::readFailed(const QString& fileName, int error, const QString& errorText)
{
    // A read interrupted by a signal is no failure; the loop simply tries again.
    if (error == EINTR) {
        return;
    }
    switch (mReadFailures.failed(mFailureClock())) {
    case FailureSummary::Action::Report:
        if (error == EFBIG) {
            reportError(ErrorTypeError, ErrorCodeReadFailed, __LINE__, QStringLiteral("error reading ") + fileName);
        } else {
            reportError(ErrorTypeError, ErrorCodeReadFailed, __LINE__,
                        QStringLiteral("error reading ") + fileName + QStringLiteral(": ") + errorText);
        }
        break;
    case FailureSummary::Action::Summarize:
        reportError(ErrorTypeError, ErrorCodeReadFailed, __LINE__,
                    QStringLiteral("error reading %1: %2 further failed reads in the last minute")
                        .arg(fileName)
                        .arg(mReadFailures.summed()));
        break;
    case FailureSummary::Action::Quiet:
        break;
    }
}

// The two sources code the level differently: the value file holds the character '1', the change
// device delivers a byte with the number 1. runner() clears mFirstValue only after a successful
// read, so a failed first read tries the value file again.
bool ChannelDigitalInput::readLevel(bool& high)
{
    char byte = 0;
    if (mFirstValue) {
        // An attribute reads from its start every time.
        if (!mValueFile->isSequential()) {
            mValueFile->seek(0);
        }
        // Cleared first, because a read that returns 0 bytes need not set errno and an old error
        // would be reported. It is copied right after the read, before another call can change it.
        errno = 0;
        const qint64 n = mValueFile->read(&byte, 1);
        if (n <= 0) {
            const int error = errno;
            readFailed(mValueFile->fileName(), error,
                       n == 0 ? QStringLiteral("no level in the file") : mValueFile->errorString());
            return false;
        }
        high = byte == '1';
        return true;
    }
    errno = 0;
    const qint64 n = mEventDevice->read(&byte, 1, -1);
    if (n <= 0) {
        const int error = errno;
        readFailed(mEventDeviceName, error,
                   n == 0 ? QStringLiteral("end of data (the device was closed)") : OxDevice::readErrorText(error));
        return false;
    }
    high = byte == 1;
    return true;
}

void ChannelDigitalInput::runner()
{
    if (!mInitialized) {
        return;
    }
    {
        QMutexLocker lock(&mLoopMutex);
        mLoopRunning = true;
    }
    while (!isStopThread()) {
        // This slot does not return while the loop runs, so the thread's event loop is idle and
        // queued calls are handled only here.
        QCoreApplication::processEvents();
        getNewConfiguration();
        // A call handled just above may have stopped the channel; without this second check the
        // loop would go into another blocking read.
        if (isStopThread()) {
            break;
        }
        if (mSuspended.load()) {
            ckeckSuspendMode(mSuspendClock());
            QThread::msleep(1);
            continue;
        }
        bool high = false;
        if (!readLevel(high)) {
            QThread::msleep(1);
            continue;
        }
        const quint64 left = mReadFailures.succeeded();
        if (left > 0) {
            reportError(ErrorTypeError, ErrorCodeReadFailed, __LINE__,
                        QStringLiteral("%1 further reads of %2 failed").arg(left).arg(QString::fromUtf8(getFullName())));
        }
        // The read may have waited for a long time, so the polarity is taken from the newest
        // configuration.
        getNewConfiguration();
        qint32 polarity = 0;
        {
            QMutexLocker config(&mReceivingConfig.mMutex);
            polarity = mReceivingConfig.mParams.pulsePolarity;
        }
        // The first level is emitted even when it is low and so equals the initial mLastValue.
        if (high != mLastValue || mFirstValue) {
            BtqPointer record = std::make_shared<Btq>(1, 0, 0, QualityFlags::Ok);
            record->setValue(high, 0);
            emit signalDigitalinputvalue(record);
            mLastValue = high;
            mFirstValue = false;
        }
        // With polarity 0 a high level is the pulse, with any other value a low one. The test
        // stands outside the change check, so two high readings in a row give two events but one
        // state record.
        if (high == (polarity == 0)) {
            emit signalPulseevent(std::make_shared<Etq>(1, 0, 0, QualityFlags::Ok));
        }
    }
    TRACK_INFO("ChannelDigitalInput terminated");
    // The flag changes under the mutex, so the destructor cannot miss the wake-up between its
    // check and its wait.
    QMutexLocker lock(&mLoopMutex);
    mLoopRunning = false;
    mLoopEnded.wakeAll();
}

// True for a state from 17 to 20, both included. A file that cannot be opened or does not hold a
// number counts as false.
bool ChannelDigitalInput::isOptionRunningOnUpdaterMode() const
{
    QFile file(oxPath(QStringLiteral("/proc/ox-logger/transferstate")));
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    bool ok = false;
    const int state = file.readAll().trimmed().toInt(&ok);
    return ok && state >= 17 && state <= 20;
}

OX_REGISTER_MOCA_CLASS(ChannelDigitalInput);
