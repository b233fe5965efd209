#pragma once
// One recording of one event (DisturbInfo with the time range of every
// recorder) and the interface of a disturbance recorder module (DisturbBase:
// the RMS, sample and signal-voltage recorders).

#include "DisturbStateMachine.h"

#include <XtqTypes.h>

#include <QString>

#include <ctime>
#include <vector>

namespace oxdata {
class OxData;
}

namespace logger {

// The time span one recorder covers, 16 bytes.
struct TimeRange
{
    timespec start {};
    timespec end {};
};

class DisturbInfo
{
public:
    // The largest number of recorders of a recording: seven voltages and
    // four currents of each of ten current modules.
    static constexpr unsigned MaxLoggers = 47;

    // The time ranges always hold MaxLoggers entries.
    explicit DisturbInfo(unsigned numLoggers);
    DisturbInfo(const DisturbInfo&) = default;
    DisturbInfo& operator=(const DisturbInfo&) = default;
    virtual ~DisturbInfo() = default;

    // Stores the number of recorders in use, at most MaxLoggers (a larger
    // number is cut and reported).
    void changeNumLoggers(unsigned numLoggers);

    int mPretriggerCount = 0;
    std::vector<TimeRange> mTimeRanges;
    unsigned mNumLoggers = 0;
    DisturbanceInfos mInfos;
};

// Implemented by the recorder template of the disturbance recorder modules.
class DisturbBase
{
public:
    DisturbBase();
    virtual ~DisturbBase() = default;

    // Takes the latest configuration first.
    virtual bool isLoggerEnabled();
    virtual bool isLoggerStarted() { return false; }
    // The RMS recorder takes the values of its channel here.
    virtual void logRmsData(RmsXtqPointer /*values*/, unsigned /*firstIndex*/) {}
    virtual void reservedHook() {}
    virtual bool deleteActualLogger(bool all) = 0;
    virtual bool flushLogger() = 0;
    virtual int getDisturbCacheTimeout() = 0;
    virtual void getNewConfiguration() = 0;

    void setChannelIndex(unsigned index) { mChannelIndex = index; }

    std::int32_t mReserved[4] = {0, 0, 0, 0};
    bool mEnabled = false;
    QString mName;
    unsigned mChannelIndex = 0;
    timespec mLastLoggedUtc {}; // time of the last value the recorder wrote
    oxdata::OxData* mOxData = nullptr;
};

} // namespace logger
