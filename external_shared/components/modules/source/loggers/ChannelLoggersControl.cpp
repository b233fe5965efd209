// The logger control's state: its start-up, the evaluation of every state
// word of the library, the published control state and the workers it owns.

#include "ChannelLoggersControl.h"

#include <LoggerApiInterface.h>
#include <OxRoot.h>
#include <QualityFlags.h>
#include <TimeUtils.h>

#include <QFile>
#include <QMetaObject>
#include <QMutexLocker>

#include <algorithm>
#include <memory>

namespace {

// Digits only; the callers write the 0x themselves.
QString hex(quint32 value) { return QString::number(value, 16); }

} // namespace

const char* getLoggerStateString(unsigned int state)
{
    switch (state) {
    case NoLogger:
        return "NoLogger";
    case LoggerStopped:
        return "LoggerStopped";
    case LoggerStarting:
        return "LoggerStarting";
    case LoggerStarted:
        return "LoggerStarted";
    case LoggerEvalData:
        return "LoggerEvalData";
    case LoggerResetting:
        return "LoggerResetting";
    case LoggerResetted:
        return "LoggerResetted";
    case LoggerError:
        return "LoggerError";
    default:
        return "unknown";
    }
}

ChannelLoggersControl::ChannelLoggersControl() : ChannelBaseLoggersControl() {}

ChannelLoggersControl::~ChannelLoggersControl()
{
    // Done first, so that no new state word is sent to an object that is being taken apart.
    unregisterLoggerstate();
    // Workers whose end this channel's thread did not see any more (it had
    // stopped): their library calls are over once they are waited for.
    std::vector<OxWorkerThread*> left;
    {
        std::lock_guard<std::mutex> lock(mWorkersMutex);
        // Taking the list over under the lock leaves mWorkers empty, so a releaseWorker for one of
        // these workers finds nothing and does not delete it a second time.
        left.swap(mWorkers);
    }
    for (OxWorkerThread* worker : left) {
        worker->wait();
        delete worker;
    }
}

QString ChannelLoggersControl::prefix() const { return QString::fromUtf8(getName()) + QStringLiteral(": "); }

// Read at each call instead of being kept, so a configuration taken while the loggers run already
// counts at their next stop.
bool ChannelLoggersControl::schedulerConnected()
{
    QMutexLocker lock(&mReceivingConfig.mMutex);
    return mReceivingConfig.mParams.schedulerConnected;
}

bool ChannelLoggersControl::startAlways()
{
    QMutexLocker lock(&mReceivingConfig.mMutex);
    return mReceivingConfig.mParams.startAlways;
}

void ChannelLoggersControl::getNewConfiguration()
{
    if (mReceivingConfig.newConfigurationAvailable()) {
        mReceivingConfig.configure();
    }
}

bool ChannelLoggersControl::initialize()
{
    mControlState = LoggerStopped;
    TRACK_INFO(prefix() << "Initialize");
    sendOutLoggerState();

    const LoggerState state = registerLoggerstate();
    // Remembered before the first evaluation, so that loggerStateChanged sees no card change and
    // does not take a card mounted at start-up for one that has just been mounted.
    mSdCardState = state & loggerstate::SdCardMask;
    loggerStateChanged(state);
    getNewConfiguration();
    if (!startAlways()) {
        return true;
    }
    // Set before the card is checked, so it is also set when the start below is given up for lack
    // of a mounted card.
    setShouldStartLoggers(true);
    if (mSdCardState == loggerstate::SdCardMounted) {
        TRACK_INFO(prefix() << "Starting all loggers ...");
        mControlState = LoggerStarting;
        sendOutLoggerState();
        // Queued into the channel's thread: it runs once every module has
        // been initialised and the threads have been started, so that the
        // loggers after this channel do their own start-up first.
        QMetaObject::invokeMethod(
            this, [this] { startLoggersInAWorkerThread(); }, Qt::QueuedConnection);
        return true;
    }
    TRACK_WARN(prefix() << "Initialize, SD-Card not ready: state = 0x" << hex(mSdCardState));
    mControlState = LoggerError;
    sendOutLoggerState();
    return true;
}

void ChannelLoggersControl::loggerStateChanged(LoggerState state)
{
    // The word 0 only puts the control state back to LoggerStopped: nothing is published, and the
    // remembered card, database and run parts stay as they were.
    if (isInitState(state)) {
        TRACK_INFO(prefix() << "Initialize Logger state");
        mControlState = LoggerStopped;
        return;
    }
    // Kept because the next line overwrites it; the comparison further down needs both values to
    // notice a card that has just been mounted.
    const quint32 previousSdCard = mSdCardState;
    mSdCardState = state & loggerstate::SdCardMask;
    mDatabaseState = state & loggerstate::DatabaseMask;

    if (mSdCardState != loggerstate::SdCardMounted || !isDataBaseOK()) {
        if (mSdCardState != loggerstate::SdCardMounted) {
            const LoggerState card = mSdCardState;
            TRACK_WARN(prefix() << "SD-Card: state = 0x" << LoggerStateAsDebugString(card));
            TRACK_INFO(prefix() << "All      state = 0x" << LoggerStateAsDebugString(state));
        }
        if (!isDataBaseOK()) {
            TRACK_WARN(prefix() << "Database: state = 0x" << hex(mDatabaseState));
        }
        TRACK_INFO(prefix() << "SD-Card or database not OK");
        // This branch returns without touching mLastRunState. A run that changes while the card or
        // database is unusable is therefore still seen as a change by the first usable word:
        // started, then ejected, then mounted and stopped ends in the RunStopped case below,
        // evaluation request included.
        mControlState = LoggerError;
        mErrorFromWord = true;
        sendOutLoggerState();
        return;
    }
    // Has to be worked out before the flag is cleared on the next line. Both conditions are
    // needed: the error must stem from a state word and must still be the current state.
    const bool wordErrorEnds = mErrorFromWord && mControlState == LoggerError;
    mErrorFromWord = false;

    const quint32 run = state & loggerstate::RunMask;
    // With the run part unchanged, only a reset, a new card or the end of an error can alter the
    // control state. The order of the tests matters: a running or finished reset wins over a card
    // change, and a card change wins over the end of an error.
    if (run == mLastRunState) {
        const quint32 reset = state & loggerstate::ResetMask;
        if (reset == loggerstate::ResetRunning) {
            mControlState = LoggerResetting;
        } else if (reset == loggerstate::ResetDone) {
            mControlState = LoggerResetted;
        } else if (reset == 0 && mSdCardState != previousSdCard) {
            // The card has just been mounted, with a usable database.
            mControlState = LoggerStopped;
        } else if (reset == 0 && wordErrorEnds) {
            // Card and database usable again with the run unchanged (a full
            // card given space while the loggers ran): the error ends. It
            // stayed for good before, with the loggers writing again.
            mControlState = run == loggerstate::RunStarted ? LoggerStarted : LoggerStopped;
        }
        // Also reached when none of the cases applied; the unchanged state is then published
        // again.
        sendOutLoggerState();
        return;
    }

    switch (run) {
    case loggerstate::RunStarted:
        mEvaluationPending = true;
        mControlState = LoggerStarted;
        sendOutLoggerState();
        break;
    case loggerstate::RunStopped:
        // An evaluation is requested only if a RunStarted came before and no RunStarting has
        // cleared the flag since. The new state goes out before the signal, so a receiver of the
        // request finds LoggerEvalData already in place.
        if (schedulerConnected() && mEvaluationPending) {
            mControlState = LoggerEvalData;
            sendOutLoggerState();
            emit signalStartevaldata(Etq::create(0, TimeUtils::getTime(), QualityFlags::Ok));
        } else {
            mControlState = LoggerStopped;
            sendOutLoggerState();
        }
        break;
    case loggerstate::RunStarting:
        mEvaluationPending = false;
        mControlState = LoggerStarting;
        sendOutLoggerState();
        break;
    default:
        break;
    }
    // Remembered for unknown run values too. A repeated RunStopped word then takes the branch for
    // an unchanged run, so one stop does not request the evaluation twice.
    mLastRunState = run;
}

void ChannelLoggersControl::sendOutLoggerState()
{
    // One value, stamped with the current time. The quality is Ok even for LoggerError, since the
    // error is carried by the value itself.
    ItqPointer record = Itq::create(1, TimeUtils::getTime(), QualityFlags::Ok);
    record->setValue(static_cast<unsigned int>(mControlState), 0);
    emit signalLogger(record);
}

LoggerState ChannelLoggersControl::registerLoggerstate()
{
    std::unique_ptr<LoggerApiInterface> api(LoggerApiInterface::getApi());
    const LoggerState state = api->getLoggerState();
    (void)getGlobalLoggerState();
    // mRegistered is set only on success, so that unregisterLoggerstate does not try to remove a
    // receiver the library never took.
    if (api->registerLoggerStateReceiver(this)) {
        mRegistered = true;
    } else {
        TRACK_ERROR(prefix() << "Can't register logger status slot");
    }
    return state;
}

void ChannelLoggersControl::unregisterLoggerstate()
{
    if (!mRegistered) {
        return;
    }
    std::unique_ptr<LoggerApiInterface> api(LoggerApiInterface::getApi());
    if (!api->unregisterLoggerStateReceiver(this)) {
        TRACK_ERROR(prefix() << "Can't unregister logger status receiver");
    }
    // Cleared even when the library refused, so a further call does nothing instead of trying
    // again.
    mRegistered = false;
}

LoggerState ChannelLoggersControl::getGlobalLoggerState()
{
    const QString name = oxPath(QString::fromLatin1(loggerstate::StateFilePath));
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) {
        TRACK_ERROR(prefix() << "cannot open file: " << name);
        // A file that cannot be opened must not yield 0, which isInitState would accept as the
        // start-up word.
        return loggerstate::DatabaseUnavailable;
    }
    return static_cast<LoggerState>(file.readAll().trimmed().toInt(nullptr, 10));
}

bool ChannelLoggersControl::isDataBaseOK() const
{
    // Only these two values count as unusable; any other database part passes.
    return mDatabaseState != loggerstate::DatabaseFailed && mDatabaseState != loggerstate::DatabaseUnavailable;
}

QString ChannelLoggersControl::LoggerStateAsDebugString(const LoggerState& state)
{
    QString text;
    for (int bit = 15; bit >= 0; --bit) {
        text += ((state >> bit) & 1u) != 0 ? QLatin1Char('1') : QLatin1Char('0');
        // Puts a space after bits 12, 8 and 4 but not after bit 0: 5 gives "0000 0000 0000 0101
        // (0x0005) ".
        if (bit % 4 == 0 && bit != 0) {
            text += QLatin1Char(' ');
        }
    }
    text += QStringLiteral(" (0x%1) ").arg(state & 0xFFFFu, 4, 16, QLatin1Char('0'));
    // These tests compare the whole word, so a name is added for a card part passed alone, but not
    // once run, reset or database bits are set as well.
    if (isSDCardMounted(state)) {
        text += QStringLiteral("mounted");
    } else if (isSDCardEject(state)) {
        text += QStringLiteral("eject");
    } else if (isSDCardCorrupt(state)) {
        text += QStringLiteral("corrupt");
    }
    return text;
}

// ---- the workers ----

bool ChannelLoggersControl::runInAWorker(bool (*function)(), void (ChannelLoggersControl::*result)(bool))
{
    // Held from the stop check until the worker is listed and started. stop() takes the same
    // mutex, so it either finds the worker in the list and waits for it, or has set the flag first
    // and no worker is made.
    std::lock_guard<std::mutex> lock(mWorkersMutex);
    if (isStopThread()) {
        TRACK_INFO(prefix() << "stopped: no worker is started any more");
        return false;
    }
    auto* worker = new OxWorkerThread(this, function);
    // Both arrive queued, in this order, in the channel's thread.
    connect(worker, &OxWorkerThread::resultReady, this, result);
    connect(worker, &QThread::finished, this, [this, worker] { releaseWorker(worker); });
    mWorkers.push_back(worker);
    worker->start(QThread::InheritPriority);
    return true;
}

void ChannelLoggersControl::releaseWorker(OxWorkerThread* worker)
{
    {
        std::lock_guard<std::mutex> lock(mWorkersMutex);
        auto it = std::find(mWorkers.begin(), mWorkers.end(), worker);
        // No longer listed means the destructor has taken the worker over and deletes it there.
        if (it == mWorkers.end()) {
            return;
        }
        mWorkers.erase(it);
    }
    // QThread emits finished shortly before the thread has really ended, and destroying a QThread
    // that still runs aborts the program, so the wait has to precede the delete.
    worker->wait();
    delete worker;
}

int ChannelLoggersControl::runningWorkers() const
{
    std::lock_guard<std::mutex> lock(mWorkersMutex);
    return static_cast<int>(mWorkers.size());
}

void ChannelLoggersControl::stop()
{
    // Stays locked during the waits, so a command arriving meanwhile blocks in runInAWorker and
    // then sees the stop flag. Code running in a worker must therefore never take mWorkersMutex,
    // or this wait would not end.
    std::lock_guard<std::mutex> lock(mWorkersMutex);
    if (isStopThread()) {
        return;
    }
    setStopThread(true);
    for (OxWorkerThread* worker : mWorkers) {
        // The workers are only waited for and stay listed; releaseWorker or the destructor deletes
        // them.
        worker->wait();
    }
}
