#pragma once
// The logger control (module type LoggersControl, channel "log_control" of
// "logControl"): the one place through which the module network starts,
// stops and resets all loggers together, and which publishes their state.
//
// It receives every change of the library's state word (loggerStateChanged,
// queued into the module's thread) and condenses it into the control state
// (EnumLoggerControl), published on the output "logger". The commands on its
// inputs start, stop and reset all loggers: a start and a reset run in a
// worker thread each (the library calls may take long) and report back
// queued; a stop runs at once. Every command is recorded as an operator
// event and as an audit entry. With a scheduler connected
// (".schedulerConnected") each stop after a run asks on "startevaldata" for
// an evaluation of the logged data, which "evaldatafinished" ends.
//
// The workers belong to the channel: stop() waits for those still running
// (a library call must not run into the teardown at exit), and a result that
// arrives after stop() records nothing. With ".startAlways" the start of
// initialize is a queued call into the module's thread, so that it runs once
// every module has been initialised and the threads run.
//
// The state logic is in ChannelLoggersControl.cpp, the commands and their
// records in LoggersControlCommands.cpp.

#include "ChannelBaseLoggersControl.h"

#include <LoggerState.h>
#include <ThreadList.h>

#include <QByteArray>
#include <QString>

#include <ctime>
#include <mutex>
#include <vector>

enum EnumLoggerControl : unsigned int {
    NoLogger = 0,
    LoggerStopped = 1,
    LoggerStarting = 2,
    LoggerStarted = 3,
    LoggerEvalData = 4,
    LoggerResetting = 5,
    LoggerResetted = 6,
    LoggerError = 7,
};

// The name of a control state; "unknown" for any other value.
const char* getLoggerStateString(unsigned int state);

// The operator-event codes of the commands (EnumDeviceAction, EnumDeviceObject).
using EnumDeviceAction = int;
using EnumDeviceObject = int;

class ChannelLoggersControl : public ChannelBaseLoggersControl
{
    Q_OBJECT

public:
    static constexpr EnumDeviceAction kActionReset = 3;
    static constexpr EnumDeviceAction kActionStart = 4;
    static constexpr EnumDeviceAction kActionStop = 5;
    static constexpr EnumDeviceObject kObjectLoggers = 38;
    static constexpr EnumDeviceObject kObjectSlotBase = 39;
    static constexpr const char* kActiveSlotFile = "/etc/ox-persistent/activeslot";

    ChannelLoggersControl();
    ~ChannelLoggersControl() override;

    // Start-up; answers true. It does not run the base's initialisation.
    bool initialize() override;
    void getNewConfiguration() override;
    // Waits for the workers still running; afterwards no command starts
    // one and no result is recorded. The first call only.
    void stop() override;

    void calculateReset(const XtqInput<EtqFake, Quality>& input) override;
    void calculateStart(const XtqInput<EtqFake, Quality>& input) override;
    void calculateStop(const XtqInput<EtqFake, Quality>& input) override;
    void calculateEvaldatafinished(const XtqInput<bool, Quality>& input) override;

    // ---- state ----
    void sendOutLoggerState();
    LoggerState registerLoggerstate();
    void unregisterLoggerstate();
    // The word of the state file; 4 (no card) when it cannot be read.
    LoggerState getGlobalLoggerState();
    bool isDataBaseOK() const;
    static bool isInitState(LoggerState state) { return state == 0; }
    static bool isSDCardMounted(LoggerState state) { return state == loggerstate::SdCardMounted; }
    static bool isSDCardEject(LoggerState state) { return state == loggerstate::SdCardEjected; }
    static bool isSDCardCorrupt(LoggerState state) { return state == loggerstate::SdCardCorrupt; }
    // The 16 low bits in four groups of binary digits, in hexadecimal, and
    // "mounted", "eject" or "corrupt" for those three whole words.
    static QString LoggerStateAsDebugString(const LoggerState& state);

    EnumLoggerControl getControlState() const { return mControlState; }

    // ---- commands ----
    void startLoggersInAWorkerThread();
    void resetLoggersInAWorkerThread();
    static bool startLoggers();
    static bool resetLoggers();
    static void setShouldStartLoggers(bool shouldStart);

    // ---- records ----
    bool getActiveConfigurationSlot(int& slot) const;
    EnumDeviceObject getLoggerState() const;
    void logSystemEvent(const QString& text, bool success);
    void logOperatorEvent(EnumDeviceAction action, EnumDeviceObject object, const timespec& time, const char* user);

    // Workers started and not yet released (tests).
    int runningWorkers() const;

public slots:
    void loggerStateChanged(LoggerState state);
    void handleStartLoggersResults(bool success);
    void handleResetLoggersResults(bool success);

private:
    // Makes, tracks and starts one worker; false once stopped.
    bool runInAWorker(bool (*function)(), void (ChannelLoggersControl::*result)(bool));
    void releaseWorker(OxWorkerThread* worker);
    bool schedulerConnected();
    bool startAlways();
    QString prefix() const;

    quint32 mSdCardState = 0;
    quint32 mDatabaseState = 0;
    quint32 mLastRunState = 0;
    EnumLoggerControl mControlState = NoLogger;
    bool mEvaluationPending = false;
    // The error state came from a state word (card or database not usable),
    // not from a failed command.
    bool mErrorFromWord = false;
    bool mRegistered = false;

    // The workers; guarded by mWorkersMutex, which stop() holds while it
    // waits for them.
    mutable std::mutex mWorkersMutex;
    std::vector<OxWorkerThread*> mWorkers;
};
