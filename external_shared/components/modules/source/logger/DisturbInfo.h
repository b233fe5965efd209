#pragma once
// One recording of one event (DisturbInfo with the time range of every
// recorder) and the interface of a disturbance recorder module (DisturbBase:
// the RMS, sample and signal-voltage recorders).

#include "DisturbStateMachine.h"

#include <Time32.h>
#include <XtqTypes.h>

#include <QString>

#include <atomic>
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
// The event recorders call a recorder from their own threads while its
// module thread takes its inputs: the enabled flag and the last-logged time
// are atomic (the time packed into one 64-bit word, so that a reader never
// sees the seconds of one time with the nanoseconds of another); the
// measured-type id is kept by the template under its cache lock.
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
    // The slot of the digital-data operation: no recorder takes digital values.
    virtual void reservedHook() {}
    virtual bool deleteActualLogger(bool all) = 0;
    virtual bool flushLogger() = 0;
    virtual int getDisturbCacheTimeout() = 0;
    virtual void getNewConfiguration() = 0;

    void setChannelIndex(unsigned index) { mChannelIndex.store(index); }
    unsigned getChannelIndex() const { return mChannelIndex.load(); }

    // Time of the last value the recorder wrote (0 before the first).
    timespec getLastLoggedUtc() const { return unpack(mLastLoggedUtc.load()); }
    void setLastLoggedUtc(timespec t) { mLastLoggedUtc.store(pack(t)); }
    bool isEnabledFlag() const { return mEnabled.load(); }
    void setEnabledFlag(bool enabled) { mEnabled.store(enabled); }

    static std::uint64_t pack(timespec t)
    {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(t.tv_sec)) << 32) |
               static_cast<std::uint32_t>(t.tv_nsec);
    }
    static timespec unpack(std::uint64_t word)
    {
        timespec t {};
        t.tv_sec = static_cast<std::int32_t>(static_cast<std::uint32_t>(word >> 32));
        t.tv_nsec = static_cast<std::int32_t>(static_cast<std::uint32_t>(word & 0xffffffffu));
        return t;
    }

    std::int32_t mReserved[4] = {0, 0, 0, 0};
    std::atomic<bool> mEnabled {false};
    QString mName; // the measured-type id; the template guards it with its cache lock
    std::atomic<unsigned> mChannelIndex {0};
    std::atomic<std::uint64_t> mLastLoggedUtc {0};
    oxdata::OxData* mOxData = nullptr;
};

} // namespace logger
