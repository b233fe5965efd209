#pragma once
// The temperature alarm logger (module type LoggerTemp): the alarm and
// sensor-fault signals of up to eight temperature channels m_n (m 1 to 4,
// n 1 to 2; kinds alarm1, alarm2, alarm_ptc, breakage, shortcircuit) in the
// one logbook "temp". Input k = 10 (m - 1) + 5 (n - 1) + kind gives entries
// with event number k + 1, text index k and the text of its "_str" key.
// A false value made during a reset (QualityFlags::ModuleReset) is not
// logged; a true one is. Entry times increase strictly, as in the event and
// alarm logger.
//
// The logbook's cache holds 100 entries and is written when full, when its
// one-second timer expires, and when the library stops the loggers (stop()
// only closes the timer, so cached alarms survive the program's stop).
// "reset" deletes the logbook (no audit entry).

#include "ChannelBaseLoggerTemp.h"

#include <DataEvent.h>
#include <LoggerEventAlarm.h>

#include <QByteArray>
#include <QList>

#include <ctime>

class ChannelLoggerTemp : public ChannelBaseLoggerTemp
{
    Q_OBJECT

public:
    static constexpr int kInputs = 40;
    static constexpr int kCacheSize = 100;
    static constexpr int kCacheTimeoutMs = 1000;

    ChannelLoggerTemp();
    ~ChannelLoggerTemp() override;

    bool initialize() override;
    void getNewConfiguration() override;
    void stop() override;

    void calculateTemp1_1_alarm1(const XtqInput<bool, Quality>& input) override { calculateInput(input, 0); }
    void calculateTemp1_1_alarm2(const XtqInput<bool, Quality>& input) override { calculateInput(input, 1); }
    void calculateTemp1_1_alarm_ptc(const XtqInput<bool, Quality>& input) override { calculateInput(input, 2); }
    void calculateTemp1_1_breakage(const XtqInput<bool, Quality>& input) override { calculateInput(input, 3); }
    void calculateTemp1_1_shortcircuit(const XtqInput<bool, Quality>& input) override { calculateInput(input, 4); }
    void calculateTemp1_2_alarm1(const XtqInput<bool, Quality>& input) override { calculateInput(input, 5); }
    void calculateTemp1_2_alarm2(const XtqInput<bool, Quality>& input) override { calculateInput(input, 6); }
    void calculateTemp1_2_alarm_ptc(const XtqInput<bool, Quality>& input) override { calculateInput(input, 7); }
    void calculateTemp1_2_breakage(const XtqInput<bool, Quality>& input) override { calculateInput(input, 8); }
    void calculateTemp1_2_shortcircuit(const XtqInput<bool, Quality>& input) override { calculateInput(input, 9); }
    void calculateTemp2_1_alarm1(const XtqInput<bool, Quality>& input) override { calculateInput(input, 10); }
    void calculateTemp2_1_alarm2(const XtqInput<bool, Quality>& input) override { calculateInput(input, 11); }
    void calculateTemp2_1_alarm_ptc(const XtqInput<bool, Quality>& input) override { calculateInput(input, 12); }
    void calculateTemp2_1_breakage(const XtqInput<bool, Quality>& input) override { calculateInput(input, 13); }
    void calculateTemp2_1_shortcircuit(const XtqInput<bool, Quality>& input) override { calculateInput(input, 14); }
    void calculateTemp2_2_alarm1(const XtqInput<bool, Quality>& input) override { calculateInput(input, 15); }
    void calculateTemp2_2_alarm2(const XtqInput<bool, Quality>& input) override { calculateInput(input, 16); }
    void calculateTemp2_2_alarm_ptc(const XtqInput<bool, Quality>& input) override { calculateInput(input, 17); }
    void calculateTemp2_2_breakage(const XtqInput<bool, Quality>& input) override { calculateInput(input, 18); }
    void calculateTemp2_2_shortcircuit(const XtqInput<bool, Quality>& input) override { calculateInput(input, 19); }
    void calculateTemp3_1_alarm1(const XtqInput<bool, Quality>& input) override { calculateInput(input, 20); }
    void calculateTemp3_1_alarm2(const XtqInput<bool, Quality>& input) override { calculateInput(input, 21); }
    void calculateTemp3_1_alarm_ptc(const XtqInput<bool, Quality>& input) override { calculateInput(input, 22); }
    void calculateTemp3_1_breakage(const XtqInput<bool, Quality>& input) override { calculateInput(input, 23); }
    void calculateTemp3_1_shortcircuit(const XtqInput<bool, Quality>& input) override { calculateInput(input, 24); }
    void calculateTemp3_2_alarm1(const XtqInput<bool, Quality>& input) override { calculateInput(input, 25); }
    void calculateTemp3_2_alarm2(const XtqInput<bool, Quality>& input) override { calculateInput(input, 26); }
    void calculateTemp3_2_alarm_ptc(const XtqInput<bool, Quality>& input) override { calculateInput(input, 27); }
    void calculateTemp3_2_breakage(const XtqInput<bool, Quality>& input) override { calculateInput(input, 28); }
    void calculateTemp3_2_shortcircuit(const XtqInput<bool, Quality>& input) override { calculateInput(input, 29); }
    void calculateTemp4_1_alarm1(const XtqInput<bool, Quality>& input) override { calculateInput(input, 30); }
    void calculateTemp4_1_alarm2(const XtqInput<bool, Quality>& input) override { calculateInput(input, 31); }
    void calculateTemp4_1_alarm_ptc(const XtqInput<bool, Quality>& input) override { calculateInput(input, 32); }
    void calculateTemp4_1_breakage(const XtqInput<bool, Quality>& input) override { calculateInput(input, 33); }
    void calculateTemp4_1_shortcircuit(const XtqInput<bool, Quality>& input) override { calculateInput(input, 34); }
    void calculateTemp4_2_alarm1(const XtqInput<bool, Quality>& input) override { calculateInput(input, 35); }
    void calculateTemp4_2_alarm2(const XtqInput<bool, Quality>& input) override { calculateInput(input, 36); }
    void calculateTemp4_2_alarm_ptc(const XtqInput<bool, Quality>& input) override { calculateInput(input, 37); }
    void calculateTemp4_2_breakage(const XtqInput<bool, Quality>& input) override { calculateInput(input, 38); }
    void calculateTemp4_2_shortcircuit(const XtqInput<bool, Quality>& input) override { calculateInput(input, 39); }
    void calculateReset(const XtqInput<EtqFake, Quality>& input) override;
    // Closes the logbook's file for false, opens it again for true. No port
    // leads here.
    void calculateOpenclosefiles(const XtqInput<bool, Quality>& input);

    void calculateInput(const XtqInput<bool, Quality>& input, int index);
    bool logItem(DataEvent record, int index);
    static void incrementNanoSecond(timespec& t);
    QList<QByteArray> getEventStrings() const;
    void initConfigParameters();
    bool updateEventStrings();
    bool hasEventStringChanged() const;
    bool deleteActualLogger(bool closeSeries);

    // Offered; nothing in the program calls them.
    bool flush();
    QString getId();
    bool closeFiles();
    bool reOpenFiles();
    bool updateConfigParameters();

    LoggerEventAlarm mTempLogger;

private:
    timespec mLastTime {};
    QList<QByteArray> mEventStrings;
    bool mInitializeDone = false;
    bool mEventStringsChanged = false;
    bool mIndexReported = false;
};
