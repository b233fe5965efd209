#pragma once
// The signal-event recorder (module type LoggerSignalEvent): follows the
// reports of the mains-signalling trigger (10-value records on its Trigger
// input) from start to end, reads the records each report announces out of
// the ring "SignalsU" and hands them to the signal-voltage recorder named by
// ".signalLoggers" (direct calls, this thread), and when the event is over
// writes one 48-byte DataSignalEvent record and announces the event on its
// Event output (one value, 7, with the time of the report).
//
// An event is logged at the report of its trigger end when no recording is
// starting or running then, otherwise at the report that ends its
// recording; a new start while the previous recording runs logs the
// previous event first. Without the voltage recorder (".signalLoggers"
// names no such channel) events are still logged, without voltage records.
//
// Everything runs in the module's thread; the record cache is guarded by
// its lock (the cache timer writes from the library's thread).

#include "ChannelBaseLoggerSignalEvent.h"
#include "DataSignalEvent.h"

#include <EventVoltages.h>
#include <LoggerTemplate.h>
#include <SignalReader.h>
#include <SingleSignalEvent.h>

class ChannelLoggerSignalVoltages;

class ChannelLoggerSignalEvent : public ChannelBaseLoggerSignalEvent, public LoggerTemplate<DataSignalEvent>
{
    Q_OBJECT

public:
    static constexpr int CacheRecords = 100;
    static constexpr int TimerTimeout = 10000;
    static constexpr unsigned ReportValues = logger::TriggerSignalOutput::NumValues;
    static constexpr std::uint32_t EventValue = 7;

    explicit ChannelLoggerSignalEvent(QObject* parent = nullptr);
    ChannelLoggerSignalEvent(const char* name, QObject* parent);
    ~ChannelLoggerSignalEvent() override;

    QString getLoggerName() override;
    QString getConfiguratedMeasuredTypeId() override;

    bool initialize() override;
    void getNewConfiguration() override;
    // The first call writes what is cached and closes the cache timer.
    void stop() override;

    void calculateTrigger(const XtqInput<unsigned int, Quality>& input, XtqContainer& outEvent) override;
    void calculateReset(const XtqInput<EtqFake, Quality>& input) override;

    bool createReadPointers();
    // Whether the event is to be logged at this report.
    bool calcStateMachine(timespec reportTime);
    // Reads the records of this report; true while a recording starts,
    // runs or ends.
    bool readRingBufferData();
    DataSignalEvent getDataItem() const;
    static void clearDataItem(DataSignalEvent& record);
    void logQualityEvent();
    bool flushLogger();
    void resetStates();

    // For inspection.
    const DataSignalEvent& currentRecord() const { return mCurrent; }
    logger::DisturbBase* recorder() const { return mRecorder; }
    int notLoggedCount() const { return mNotLoggedCount; }

private:
    DisturbanceInfos mInfos;
    logger::SignalReader mReader;
    logger::PhaseData mPhaseData[logger::SignalReader::NumSignals];
    logger::SingleSignalEvent mEvent {1};
    logger::DisturbBase* mRecorder = nullptr;
    ChannelLoggerSignalVoltages* mVoltages = nullptr;
    DataSignalEvent mCurrent;
    bool mInitializeDone = false;
    bool mShortReportRun = false;
    // The first record read for an event starts its statistics and its
    // recorded range: the first pre-trigger record, or with a pre-trigger
    // count of 0 the first record of the next report.
    bool mFirstRecordPending = false;
    // The records of this report went to the voltage recorder already.
    bool mRecordsHandedOver = false;
    int mNotLoggedCount = 0;
    bool mMobile = false;
    QString mSignalLoggers;
};
