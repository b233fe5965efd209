#pragma once
// One recording of one event (DisturbInfo with the time range of every
// recorder) and the interface of a disturbance recorder module (DisturbBase:
// the RMS, sample and signal-voltage recorders).

#include "DisturbStateMachine.h"

#include <Time32.h>
#include <XtqTypes.h>

#include <QString>

#include <cstdint>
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

// How far the sample ring buffers have been read, for all events of one
// event recorder together: three 32-bit words. The recorder owns it, its
// sample reader works on it by reference, and every single event keeps the
// copy taken when it was built.
struct DisturbInfoGlobal
{
    std::int32_t lastReadPosition = 0; // ring position up to which samples have been read
    Timespec32 lastReadUtc;            // time of the last sample read

    void clear() { *this = DisturbInfoGlobal {}; }
};

static_assert(sizeof(DisturbInfoGlobal) == 12, "three 32-bit words");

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
