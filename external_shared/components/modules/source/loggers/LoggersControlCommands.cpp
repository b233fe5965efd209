// The logger control's commands (start, stop, reset, end of an evaluation),
// the worker results, and the two records of every command: the operator
// event in the logger database and the audit entry.

#include "ChannelLoggersControl.h"

#include <DataOperator.h>
#include <DatabaseInterface.h>
#include <LoggerOperatorInterface.h>
#include <OxRoot.h>
#include <QualityFlags.h>
#include <TimeUtils.h>
#include <seclog.h>

#include <QFile>

#include <algorithm>
#include <cstring>

namespace {

// Gives the bare digits without a prefix, so 26 becomes "1a"; callers that want "0x" write it
// themselves.
QString hex(quint32 value) { return QString::number(value, 16); }

// In these three states calculateStart and calculateReset refuse the command. calculateStop does
// not ask, so a stop is carried out in every state.
bool isTransitionState(EnumLoggerControl state)
{
    return state == LoggerStarting || state == LoggerEvalData || state == LoggerResetting;
}

} // namespace

// ---- commands ----

void ChannelLoggersControl::calculateStart(const XtqInput<EtqFake, Quality>& input)
{
    Q_UNUSED(input);
    getNewConfiguration();
    TRACK_INFO(prefix() << "Starting all loggers ...");
    // A refused start returns before setShouldStartLoggers, so it changes neither the control
    // state nor the stored wish to start.
    if (isTransitionState(mControlState)) {
        TRACK_WARN(prefix() << "Ignore the logger's control command while it is in the transition state ("
                            << static_cast<unsigned int>(mControlState) << ")");
        return;
    }
    if (mSdCardState == loggerstate::SdCardMounted && isDataBaseOK()) {
        // The state changes before the worker is launched, so a second start or a reset that
        // arrives while the worker runs meets a transition state and is refused.
        mControlState = LoggerStarting;
        setShouldStartLoggers(true);
        sendOutLoggerState();
        startLoggersInAWorkerThread();
        return;
    }
    // The card is looked at first: the database state is reported only when the card is mounted,
    // otherwise the message is about the card.
    if (mSdCardState == loggerstate::SdCardMounted) {
        TRACK_ERROR(prefix() << "Database not ready: state = 0x" << hex(mDatabaseState));
    } else {
        TRACK_WARN(prefix() << "SD-Card not ready: state = 0x" << hex(mSdCardState));
    }
    // Started by the library as soon as it can.
    setShouldStartLoggers(true);
}

void ChannelLoggersControl::calculateStop(const XtqInput<EtqFake, Quality>& input)
{
    // The stop is recorded with the command's own time stamp, whereas start and reset are recorded
    // with the time at which their worker's result is handled.
    timespec time {};
    if (input.mXtq) {
        time = input.mXtq->getTimestamp();
    }
    getNewConfiguration();
    const EnumDeviceObject object = getLoggerState();
    // The wish to run is withdrawn before the loggers are stopped, because the library starts them
    // by itself while the wish stands.
    setShouldStartLoggers(false);
    logSystemEvent(QStringLiteral("stopped"), true);
    TRACK_INFO(prefix() << "Operator-Event: Stop Loggers, utc = " << static_cast<long long>(time.tv_sec));
    logOperatorEvent(kActionStop, object, time, "device");
    // Unlike start and reset, the stop runs directly in this call and not in a worker, so the
    // control state can be set to LoggerStopped right after it.
    DatabaseInterface().startStopLoggers(false);
    mControlState = LoggerStopped;
    // With a scheduler the library's "stopped" decides between 1 and 4.
    if (!schedulerConnected()) {
        sendOutLoggerState();
    }
}

void ChannelLoggersControl::calculateReset(const XtqInput<EtqFake, Quality>& input)
{
    Q_UNUSED(input);
    getNewConfiguration();
    TRACK_INFO(prefix() << "Reset all loggers ...");
    // A reset refused by one of the three checks below is not remembered, unlike a start that
    // finds the card or the database not ready; the command has to be given again.
    if (mSdCardState != loggerstate::SdCardMounted) {
        TRACK_ERROR(prefix() << "SD-Card not ready: state = 0x" << hex(mSdCardState));
        return;
    }
    if (!isDataBaseOK()) {
        TRACK_ERROR(prefix() << "Database not ready: state = 0x" << hex(mDatabaseState));
        return;
    }
    if (isTransitionState(mControlState)) {
        TRACK_WARN(prefix() << "Ignore the logger's control command while it is in the transition state ("
                            << static_cast<unsigned int>(mControlState) << ")");
        return;
    }
    // The library's reset code shows the progress (states 5 and 6).
    resetLoggersInAWorkerThread();
}

void ChannelLoggersControl::calculateEvaldatafinished(const XtqInput<bool, Quality>& input)
{
    timespec time {};
    if (input.mXtq) {
        time = input.mXtq->getTimestamp();
    }
    // The end of an evaluation puts the control into LoggerStopped, which is no transition state,
    // so start and reset are accepted again. The new state goes out as a record of one value,
    // stamped with the time of the input and not with the current time.
    mControlState = LoggerStopped;
    TRACK_INFO(prefix() << "Logger State: " << hex(static_cast<unsigned int>(mControlState)));
    ItqPointer record = Itq::create(1, time, QualityFlags::Ok);
    record->setValue(static_cast<unsigned int>(mControlState), 0);
    emit signalLogger(record);
    mEvaluationPending = false;
    TRACK_INFO(prefix() << "Evaluating data completed");
}

// ---- workers and their results ----

void ChannelLoggersControl::startLoggersInAWorkerThread()
{
    // The first function makes the library call in the worker; the second takes its bool result
    // and does the state change and the records.
    runInAWorker(&ChannelLoggersControl::startLoggers, &ChannelLoggersControl::handleStartLoggersResults);
}

void ChannelLoggersControl::resetLoggersInAWorkerThread()
{
    runInAWorker(&ChannelLoggersControl::resetLoggers, &ChannelLoggersControl::handleResetLoggersResults);
}

// This function and resetLoggers use a local DatabaseInterface and touch no member of the channel,
// so the worker shares no channel state through them. Keep it so when extending them, and put
// state changes into the result handlers.
bool ChannelLoggersControl::startLoggers() { return DatabaseInterface().startStopLoggers(true); }

bool ChannelLoggersControl::resetLoggers() { return DatabaseInterface().deleteAllLoggers(); }

void ChannelLoggersControl::setShouldStartLoggers(bool shouldStart)
{
    DatabaseInterface().setShouldStartLoggers(shouldStart);
}

void ChannelLoggersControl::handleStartLoggersResults(bool success)
{
    // A result that arrives once the thread is to stop is traced and then dropped: no state is
    // sent, and neither the audit entry nor the operator event is written.
    if (isStopThread()) {
        TRACK_INFO(prefix() << "start of the loggers ended after the stop (success = " << int(success)
                            << "): not recorded");
        return;
    }
    const timespec now = TimeUtils::getTime();
    TRACK_INFO(prefix() << "Operator-Event: Start Loggers, utc = " << static_cast<long long>(now.tv_sec)
                        << " success = " << int(success));
    const EnumDeviceObject object = getLoggerState();
    // A start that failed is no running logger.
    mControlState = success ? LoggerStarted : LoggerError;
    sendOutLoggerState();
    logSystemEvent(QStringLiteral("started"), success);
    logOperatorEvent(kActionStart, object, now, "device");
}

void ChannelLoggersControl::handleResetLoggersResults(bool success)
{
    if (isStopThread()) {
        TRACK_INFO(prefix() << "reset of the loggers ended after the stop (success = " << int(success)
                            << "): not recorded");
        return;
    }
    const timespec now = TimeUtils::getTime();
    TRACK_INFO(prefix() << "Operator-Event: Reset Logger, utc = " << static_cast<long long>(now.tv_sec)
                        << " success = " << int(success));
    // The handler leaves mControlState as it is, whether the reset succeeded or not, and sends out
    // the state that holds at this moment.
    const EnumDeviceObject object = getLoggerState();
    sendOutLoggerState();
    logSystemEvent(QStringLiteral("resetted"), success);
    logOperatorEvent(kActionReset, object, now, "device");
}

// ---- records ----

bool ChannelLoggersControl::getActiveConfigurationSlot(int& slot) const
{
    // Without a readable file the answer is false and slot keeps the caller's value. White space
    // around the number is removed first, so "3\n" gives 3.
    QFile file(oxPath(QString::fromLatin1(kActiveSlotFile)));
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    // Text that is not a number reads as 0, and the answer is still true.
    slot = file.readAll().trimmed().toInt(nullptr, 10);
    return true;
}

EnumDeviceObject ChannelLoggersControl::getLoggerState() const
{
    // Despite its name this answers the object of an operator event, not a state: for active slot
    // 2 it is kObjectSlotBase + 2, and without a slot file the general object kObjectLoggers.
    int slot = 0;
    if (getActiveConfigurationSlot(slot)) {
        return kObjectSlotBase + slot;
    }
    return kObjectLoggers;
}

void ChannelLoggersControl::logSystemEvent(const QString& text, bool success)
{
    int slot = 0;
    const bool haveSlot = getActiveConfigurationSlot(slot);
    // With success, the text "started" and slot 2 the entry reads "Logger successfully started on
    // configuration 2". Without a slot file the part from " on" is left out.
    QByteArray entry = QByteArrayLiteral("Logger");
    entry += success ? QByteArrayLiteral(" successfully ") : QByteArrayLiteral(" ");
    entry += text.toUtf8();
    if (haveSlot) {
        entry += QByteArrayLiteral(" on configuration ") + QByteArray::number(slot);
    }
    // These must stay arrays, not pointers: sizeof then counts the characters and the closing
    // zero, and the minus 1 below gives the lengths 9 and 6.
    static const char host[] = "localhost";
    static const char user[] = "system";
    seclog(5, host, sizeof(host) - 1, user, sizeof(user) - 1, entry.constData(), static_cast<std::size_t>(entry.size()));
}

void ChannelLoggersControl::logOperatorEvent(EnumDeviceAction action, EnumDeviceObject object, const timespec& time,
                                             const char* user)
{
    DatabaseInterface database;
    LoggerOperatorInterface events(this);
    // Without a mounted card the operator event is dropped with a warning. The audit entry does
    // not depend on this, since logSystemEvent writes it separately.
    if (!database.isSdcardMounted()) {
        TRACK_WARN(prefix() << "SD-Card not mounted, cannot write Operator Event");
        return;
    }
    if (!events.initialize()) {
        TRACK_ERROR(prefix() << "Operatorlogger kann nicht initialisiert werden");
    }
    DataOperator record = LoggerOperatorInterface::createDefault();
    record.time = LoggerTimespec(time);
    record.userNumber = 0;
    const char* name = user != nullptr ? user : "";
    // The field is cleared first, so a name shorter than it is followed by zero bytes; the copy is
    // limited to the field's size, so a longer name is cut.
    std::memset(record.userName, 0, sizeof(record.userName));
    std::memcpy(record.userName, name, std::min(std::strlen(name), sizeof(record.userName)));
    events.setUser(QString::fromUtf8(name), record);
    record.address = 0;
    record.action = action;
    record.object = object;
    events.setEnabled(true);
    events.logEvent(record);
}
