#pragma once
// The quality-event recorder (module type LoggerQualityEvent): follows the
// events of up to 25 RMS triggers from start to end, one event slot per
// trigger input, has its readers copy the pre-trigger, event and
// post-trigger data out of the ring buffers, hands the RMS excerpts to the
// half-period RMS recorders (direct calls, this thread) and the sample
// excerpts to the sample recorder (its Samplelogger output), and writes one
// 232-byte event record per finished event through the event cache and the
// PQ event logger.
//
// The recorders are found once, at initialize, by channel name: the RMS
// recorders by the names of the RMS rings ("u1n_rmslogger" ...), the sample
// recorder by ".sampleLoggers", the digital recorder by ".digitalLoggers".
// The sample recorder is required.
//
// Everything runs in the module's thread: the inputs, the configuration
// refresh, the readers' calls back into the recorder, the timer that checks
// the held-back records and the stop. Each of them holds the step lock, so
// that a stop the caller had to run itself (the thread took no call in
// time) never runs beside a step.

#include "ChannelBaseLoggerQualityEvent.h"

#include <DataPqEvent.h>
#include <DigitalReader.h>
#include <DisturbInfo.h>
#include <EventCache.h>
#include <LoggerDataPqEvent.h>
#include <RmsReader.h>
#include <SampleReader.h>
#include <SinglePqEvent.h>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

class QTimer;

#define OX_QE_TRIGGER_INPUTS(X)                                                                                    \
    X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15) X(16) X(17) X(18) X(19) X(20) \
        X(21) X(22) X(23) X(24) X(25)

class ChannelLoggerQualityEvent : public ChannelBaseLoggerQualityEvent
{
    Q_OBJECT

public:
    static constexpr unsigned NumSlots = 25;
    static constexpr unsigned TriggerRecordValues = 34;
    static constexpr unsigned SingleModuleLoggers = 11;
    static constexpr unsigned MultiPqLoggers = 47;
    static constexpr unsigned MaxCurrentModules = 10;
    static constexpr float RmsPeriod = 0.01f;

    explicit ChannelLoggerQualityEvent(QObject* parent = nullptr);
    ChannelLoggerQualityEvent(const char* name, QObject* parent);
    ~ChannelLoggerQualityEvent() override;

    bool initialize() override;
    void getNewConfiguration() override;
    // The first call, in the recorder's thread after what is queued to it
    // (the closing records the triggers sent at their stop): every event
    // still open, running or waiting for its recordings, is written as far
    // as it went, flagged ModuleInterval_Incomplete; then every held-back
    // record, in start order; then the PQ event logger stops. Nothing is
    // taken after it.
    void stop() override;
    // How often the held-back records are checked while there are any.
    static constexpr int HeldRecordCheckMs = 1000;
    // The timer's check (the held-back records that are free now).
    void checkHeldRecordsOnTimer();

    void calculateNumModules(const XtqInput<unsigned int, Quality>& input) override;
#define OX_QE_DECLARE(k) void calculateTrigger##k(const XtqInput<unsigned int, Quality>& input) override;
    OX_QE_TRIGGER_INPUTS(OX_QE_DECLARE)
#undef OX_QE_DECLARE
    void calculateReset(const XtqInput<EtqFake, Quality>& input) override;

    // Builds, checks and writes the record of the slot.
    virtual void logQualityEvent(logger::SinglePqEvent& event);

    // The readers' calls.
    void logRmsValues(RmsXtqPointer values, unsigned loggerIndex, unsigned firstIndex) override;
    void logSampleValues(SampleXtqPointer values) override;
    int logDigitalValues(DigitalXtqPointer values, unsigned firstIndex) override;
    timespec getLastLoggedRmsUtc(unsigned loggerIndex) override;
    timespec getLastLoggedDigitalUtc() override;
    timespec getLastLoggedSampleUtc() override;
    int getSampleTimeout() override;

    unsigned getMaxNumRmsLoggers();
    bool initializeNumRmsLoggers(unsigned count);
    bool createReadPointers(bool multiPQ);
    void changeNumCurrentModules(unsigned n);
    bool flushRmsLoggers();
    void resetStates(bool loggerReset);
    void deleteActualLogger(bool all);

    // One step of the slot's event for one trigger record.
    void calculateTrigger(const XtqInput<unsigned int, Quality>& input, logger::SinglePqEvent& event);
    bool calcStateMachine(logger::SinglePqEvent& event);
    bool isLoggersTerminated(logger::SinglePqEvent& event);
    unsigned getRunningEventCount() const;
    void setStartTimeRms(logger::SinglePqEvent& event, timespec t);
    void setStartTimeSamples(logger::SinglePqEvent& event, timespec t);
    void setEndTimeRms(logger::SinglePqEvent& event);
    void setEndTimeSamples(logger::SinglePqEvent& event);
    void setStartTimes(logger::SinglePqEvent& event, timespec sampleTime, timespec rmsTime);

    DataPqEvent getDataItem(const logger::SinglePqEvent& event) const;
    void checkQualityEvent(const logger::SinglePqEvent& event, DataPqEvent record);
    bool logDataItem(const DataPqEvent& record);

    // The flags of a slot that the state machine keeps beside the event.
    struct SlotFlags
    {
        bool rmsEndSet = false;
        bool sampleStartSet = false;
        bool sampleEndSet = false;
        // A start came since the slot's last completion (or the reset).
        bool open = false;
        // The flags of the event's records that say its data are incomplete.
        Quality quality = QualityFlags::Ok;
    };
    // The flags of a trigger record that the event record carries: data
    // that could not be judged, or were cut by a reset.
    static constexpr Quality EventQualityFlags = QualityFlags::AdcDevReadError | QualityFlags::ClockChanged |
                                                 QualityFlags::ModuleConfigChanged | QualityFlags::PrusTimeout |
                                                 QualityFlags::ModuleReset | QualityFlags::ModuleInterval_Incomplete;

    bool mIsInitialized = false;
    unsigned mNumCurrentModules = 0;
    std::vector<logger::SinglePqEvent> mEvents;
    logger::EventCache mEventCache;
    logger::DisturbInfoGlobal mDisturbInfoGlobal;
    logger::RmsReader mRmsReader;
    logger::SampleReader mSampleReader;
    logger::DigitalReader mDigitalReader;
    std::unique_ptr<logger::LoggerDataPqEvent> mPqEventLogger;
    std::vector<logger::DisturbBase*> mRmsLoggers;
    logger::DisturbBase* mSampleLoggers = nullptr;
    logger::DisturbBase* mDigitalLoggers = nullptr;
    int mNotLoggedCount = 0;
    // Sample excerpts dropped since the sample recorder was last seen started
    // (reported when the first is dropped and when it takes one again).
    long long mSamplesNotLoggedCount = 0;
    // Events logged whose sample excerpt lost samples to an overrun of the rings.
    unsigned mIncompleteExcerpts = 0;
    // Events logged whose RMS record lost half periods to an overrun of the rings.
    unsigned mIncompleteRmsRecords = 0;
    std::array<SlotFlags, NumSlots> mSlotFlags {};
    // Records of slots that had not seen their event start.
    unsigned long long mIgnoredRecords = 0;
    // Events discarded because their slot started again without an end.
    unsigned mDiscardedEvents = 0;

private:
    // Configuration values of the module thread, taken at each refresh.
    struct Settings
    {
        bool mobile = false;
        bool multiPQ = false;
        float periodSamples = 0.0f;
        float perfIndicatorRms = 0.0f;
        float perfIndicatorSamples = 0.0f;
        QString sampleLoggers;
        QString digitalLoggers;
    };
    Settings mSettings;
    // The inputs whose short records were reported (one ERROR per input).
    std::array<bool, NumSlots> mShortRecordReported {};
    bool mNumModulesRangeReported = false;
    SlotFlags& flagsOf(const logger::SinglePqEvent& event);
    void readAll(logger::SinglePqEvent& event, bool* samplesActive, bool* rmsActive);
    void emitOutput(const logger::SinglePqEvent& event);
    void checkHeldRecords();
    // The event's end from its last record: classification, sources, end
    // time (a change: its start plus its duration), the phases' extremes.
    void takeEventEnd(logger::SinglePqEvent& event, timespec t);
    void stopHere();
    // Writes every event still open at the stop, flagged; their number.
    unsigned closeAtStop();
    // The readers' holds on the rings after a step at the sample position:
    // held while a recording of their kind runs on any slot, else released;
    // the starts announced by the triggers up to it are taken over.
    void updateRingHolds(int samplePosition);
    void stopTakingRecordingStarts();
    bool mTakesRecordingStarts = false;
    std::mutex mStepMutex;
    // In the recorder's thread (a child of it); runs while records are held.
    QTimer* mHeldRecordsTimer = nullptr;
};
