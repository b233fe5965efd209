#pragma once
// Diagnostic tools of the event engine; nothing in the running system
// creates or needs them.
//
// EventMonitor (one instance per trigger type 0..21) measures how long an
// event takes from its trigger to its recording and checks that the RMS and
// sample ring buffers still hold the same times for the event's positions
// when it is recorded as they did when it was triggered. SystemPerformance
// samples the system load from /proc/loadavg. PqEventState is an empty
// state record.

#include "DisturbInfo.h"
#include "RmsReader.h"
#include "SampleReader.h"
#include "TriggerTypes.h"

#include <QFile>
#include <QList>
#include <QMutex>
#include <QString>

#include <ctime>
#include <memory>

namespace logger {

struct EventMonitorData
{
    static constexpr int NumRmsChannels = 11;

    int stackPosition = 0;  // depth of the stack when it was pushed
    timespec pushTime {};   // system clock at the push
    timespec rmsTimes[NumRmsChannels] = {};
    timespec sampleTime {};
    int xtqCount = 0;       // live value records at the trigger
    double elapsed = 0.0;   // seconds from the push to the take
};

class EventMonitor
{
public:
    static constexpr int NumTypes = 22;
    static constexpr int NumRmsChannels = EventMonitorData::NumRmsChannels;
    // Largest difference of the sample times that still counts as the same.
    static constexpr double SampleTolerance = 1e-4;

    virtual ~EventMonitor() = default;
    EventMonitor(const EventMonitor&) = delete;
    EventMonitor& operator=(const EventMonitor&) = delete;

    // The instance of a type 0..21; null for any other type.
    static EventMonitor* getInstance(EnumTriggerType type);
    // The RMS kinds, frequency and the digital inputs excepted.
    static bool checkTriggerType(EnumTriggerType type);
    // At the trigger: the times at the positions go onto the type's stack.
    static void readTriggerTimes(EnumTriggerType type, unsigned rmsIndex, unsigned sampleIndex);
    // At the recording: the oldest record is compared with the times now at
    // the positions. Nothing happens with an empty stack.
    static void readEventTimes(EnumTriggerType type, unsigned rmsIndex, unsigned sampleIndex);
    // AND of getRingBufferConsistence over all types.
    static bool isDataOk();
    static void clear();
    static bool createReadPointers();

    void readRingbufferTimes(EventMonitorData& data, int rmsIndex);
    void readSampleTime(EventMonitorData& data, int sampleIndex);
    void addTriggerData(EventMonitorData& data);
    // The oldest record with the seconds since its push; false (data
    // untouched) with an empty stack.
    bool getTriggerData(EventMonitorData& data);
    // Updates both flags from the last comparison; the sample flag.
    bool getRingBufferConsistence();
    bool isRmsConsistent() const { return mRmsConsistent; }
    bool isSampleConsistent() const { return mSampleConsistent; }
    double getDuration() const { return mDuration; }
    int getEventStackSize();
    double getMaximumDuration() const { return mMaximumDuration; }
    QString getTimesString(int index);

    static void incSampleSignalCounter();
    static void decSampleSignalCounter();
    static int getSampleSignalCounter();
    // Channels 0..10; others are ignored (0).
    static void incRmsSignalCounter(unsigned channel);
    static void decRmsSignalCounter(unsigned channel);
    static int getRmsSignalCounter(unsigned channel);

private:
    explicit EventMonitor(EnumTriggerType type);
    void clearInstance();

    EnumTriggerType mType;
    QMutex mMutex;
    QList<EventMonitorData> mEventStack;
    RmsReader mRmsReader;
    DisturbInfoGlobal mGlobal;
    SampleReader mSampleReader {mGlobal};
    EventMonitorData mCurrent;
    double mRmsDifference[NumRmsChannels] = {};
    double mSampleDifference = 0.0;
    double mDuration = 0.0;
    double mMaximumDuration = 0.0;
    bool mRmsConsistent = true;
    bool mSampleConsistent = true;

    static QMutex sMutex;
    static int sSampleSignalCounter;
    static int sRmsSignalCounter[NumRmsChannels];
};

// Samples the 1-, 5- and 15-minute load at most every 5 s.
class SystemPerformance
{
public:
    static SystemPerformance* getInstance();
    // path: the load file ("/proc/loadavg" below the instrument root).
    explicit SystemPerformance(const QString& path);
    virtual ~SystemPerformance() = default;
    SystemPerformance(const SystemPerformance&) = delete;
    SystemPerformance& operator=(const SystemPerformance&) = delete;

    // Reads the loads on the first call and when 5 s have passed since the
    // last reading; true when it read them. A file that cannot be read or
    // parsed is reported, keeps the previous loads and gives false.
    bool getIndicators(timespec now);
    float getLoad1min() const { return mLoad1; }
    float getLoad5min() const { return mLoad5; }
    float getLoad15min() const { return mLoad15; }
    int getXtqCount() const { return mXtqCount; }

private:
    bool readLoads();

    QFile mFile;
    timespec mInterval {5, 0};
    timespec mLastRead {};
    bool mRead = false;
    int mXtqCount = 0;
    float mLoad1 = 0.0f;
    float mLoad5 = 0.0f;
    float mLoad15 = 0.0f;
};

// Six words, all 0.
class PqEventState
{
public:
    PqEventState() = default;
    virtual ~PqEventState() = default;

    std::int32_t mWords[6] = {0, 0, 0, 0, 0, 0};
};

} // namespace logger
