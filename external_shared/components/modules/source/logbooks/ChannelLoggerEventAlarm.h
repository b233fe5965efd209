#pragma once
// The event and alarm logger (module type LoggerEventAlarm): up to 44
// boolean signals, each assigned by ".setN" to the event (1), alarm (2) or
// state (3) logbook or to none, and each with the text ".eventStringN".
// Every value that arrives on a logged input becomes one entry of its
// logbook: event number N, the value as 0 or 1, text index N - 1 and the
// input's text. Entry times increase strictly over all inputs and all three
// logbooks: a value not later than the last one taken is logged one
// nanosecond after it.
//
// "reset" deletes the event and alarm logbooks (audit entry "Reset values
// of " + channel name); "resetStates" the state logbook. The logbooks write
// only while the library has started the loggers.
//
// Threads: values, configuration and resets in the module's thread; the
// logbooks' caches carry their own locks.

#include "ChannelBaseLoggerEventAlarm.h"

#include <DataEvent.h>
#include <LoggerEventAlarm.h>

#include <QByteArray>
#include <QList>

#include <array>
#include <ctime>

class ChannelLoggerEventAlarm : public ChannelBaseLoggerEventAlarm
{
    Q_OBJECT

public:
    static constexpr int kInputs = 44;
    enum OutputType { EventLog = 1, AlarmLog = 2, StateLog = 3 };

    ChannelLoggerEventAlarm();
    ~ChannelLoggerEventAlarm() override;

    bool initialize() override;
    void getNewConfiguration() override;
    void stop() override;

    void calculateInput1(const XtqInput<bool, Quality>& input) override { calculateInput(input, 0); }
    void calculateInput2(const XtqInput<bool, Quality>& input) override { calculateInput(input, 1); }
    void calculateInput3(const XtqInput<bool, Quality>& input) override { calculateInput(input, 2); }
    void calculateInput4(const XtqInput<bool, Quality>& input) override { calculateInput(input, 3); }
    void calculateInput5(const XtqInput<bool, Quality>& input) override { calculateInput(input, 4); }
    void calculateInput6(const XtqInput<bool, Quality>& input) override { calculateInput(input, 5); }
    void calculateInput7(const XtqInput<bool, Quality>& input) override { calculateInput(input, 6); }
    void calculateInput8(const XtqInput<bool, Quality>& input) override { calculateInput(input, 7); }
    void calculateInput9(const XtqInput<bool, Quality>& input) override { calculateInput(input, 8); }
    void calculateInput10(const XtqInput<bool, Quality>& input) override { calculateInput(input, 9); }
    void calculateInput11(const XtqInput<bool, Quality>& input) override { calculateInput(input, 10); }
    void calculateInput12(const XtqInput<bool, Quality>& input) override { calculateInput(input, 11); }
    void calculateInput13(const XtqInput<bool, Quality>& input) override { calculateInput(input, 12); }
    void calculateInput14(const XtqInput<bool, Quality>& input) override { calculateInput(input, 13); }
    void calculateInput15(const XtqInput<bool, Quality>& input) override { calculateInput(input, 14); }
    void calculateInput16(const XtqInput<bool, Quality>& input) override { calculateInput(input, 15); }
    void calculateInput17(const XtqInput<bool, Quality>& input) override { calculateInput(input, 16); }
    void calculateInput18(const XtqInput<bool, Quality>& input) override { calculateInput(input, 17); }
    void calculateInput19(const XtqInput<bool, Quality>& input) override { calculateInput(input, 18); }
    void calculateInput20(const XtqInput<bool, Quality>& input) override { calculateInput(input, 19); }
    void calculateInput21(const XtqInput<bool, Quality>& input) override { calculateInput(input, 20); }
    void calculateInput22(const XtqInput<bool, Quality>& input) override { calculateInput(input, 21); }
    void calculateInput23(const XtqInput<bool, Quality>& input) override { calculateInput(input, 22); }
    void calculateInput24(const XtqInput<bool, Quality>& input) override { calculateInput(input, 23); }
    void calculateInput25(const XtqInput<bool, Quality>& input) override { calculateInput(input, 24); }
    void calculateInput26(const XtqInput<bool, Quality>& input) override { calculateInput(input, 25); }
    void calculateInput27(const XtqInput<bool, Quality>& input) override { calculateInput(input, 26); }
    void calculateInput28(const XtqInput<bool, Quality>& input) override { calculateInput(input, 27); }
    void calculateInput29(const XtqInput<bool, Quality>& input) override { calculateInput(input, 28); }
    void calculateInput30(const XtqInput<bool, Quality>& input) override { calculateInput(input, 29); }
    void calculateInput31(const XtqInput<bool, Quality>& input) override { calculateInput(input, 30); }
    void calculateInput32(const XtqInput<bool, Quality>& input) override { calculateInput(input, 31); }
    void calculateInput33(const XtqInput<bool, Quality>& input) override { calculateInput(input, 32); }
    void calculateInput34(const XtqInput<bool, Quality>& input) override { calculateInput(input, 33); }
    void calculateInput35(const XtqInput<bool, Quality>& input) override { calculateInput(input, 34); }
    void calculateInput36(const XtqInput<bool, Quality>& input) override { calculateInput(input, 35); }
    void calculateInput37(const XtqInput<bool, Quality>& input) override { calculateInput(input, 36); }
    void calculateInput38(const XtqInput<bool, Quality>& input) override { calculateInput(input, 37); }
    void calculateInput39(const XtqInput<bool, Quality>& input) override { calculateInput(input, 38); }
    void calculateInput40(const XtqInput<bool, Quality>& input) override { calculateInput(input, 39); }
    void calculateInput41(const XtqInput<bool, Quality>& input) override { calculateInput(input, 40); }
    void calculateInput42(const XtqInput<bool, Quality>& input) override { calculateInput(input, 41); }
    void calculateInput43(const XtqInput<bool, Quality>& input) override { calculateInput(input, 42); }
    void calculateInput44(const XtqInput<bool, Quality>& input) override { calculateInput(input, 43); }
    void calculateReset(const XtqInput<EtqFake, Quality>& input) override;
    void calculateResetStates(const XtqInput<EtqFake, Quality>& input) override;

    // One value of input index (0 to 43).
    void calculateInput(const XtqInput<bool, Quality>& input, int index);
    bool logEventItem(DataEvent record, int index);
    bool logAlarmItem(DataEvent record, int index);
    bool logStateItem(DataEvent record, int index);
    int getOutputType(int index) const;
    // One nanosecond later, carried into the seconds.
    static void incrementNanoSecond(timespec& t);

    QList<QByteArray> getEventStrings() const;
    void initConfigParameters();
    bool updateEventStrings();
    bool hasEventStringChanged() const;
    bool deleteActualLogger(bool closeSeries);
    bool deleteStateLogger(bool closeSeries);
    void logReset(const QByteArray& name);
    bool isInitialized() const;

    // Offered for the library's users; nothing in the program calls them.
    bool flush();
    bool isEnabled() const;
    bool isMobile() const;
    void setEnabled(bool enabled);
    bool startLogger();
    bool stopLogger();
    bool closeFiles();
    bool reOpenFiles();
    bool updateAccess();
    QString getEventId();
    QString getAlarmid();
    QString getStateid();
    bool updateConfigParameters();

    LoggerEventAlarm mEventLogger;
    LoggerEventAlarm mAlarmLogger;
    LoggerEventAlarm mStateLogger;

    timespec lastTime() const { return mLastTime; }

private:
    bool logItem(LoggerEventAlarm& logger, DataEvent record, int index);

    std::array<qint32, kInputs> mOutputTypes {};
    timespec mLastTime {};
    QList<QByteArray> mEventStrings;
    bool mEventStringsChanged = false;
    bool mIndexReported = false;
};
