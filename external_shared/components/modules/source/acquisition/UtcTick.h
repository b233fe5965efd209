#pragma once
// Marks, in the sample stream, the first sample at or after each boundary
// of a fixed UTC grid by ORing a quality flag into that sample's record
// before the block is written into the ring buffers: a sample that lies
// exactly on the boundary is the marked one. ExternalTrigger is where an
// external trigger time would be found in a block; it never reports one.

#include "AdcTypes.h"
#include "QualityFlags.h"
#include "TimeUtils.h"
#include "TrackObject.h"

#include <ctime>

// Common grid lengths.
template <typename T>
struct TimeStampBase;

template <>
struct TimeStampBase<timespec>
{
    static constexpr timespec OneSecond {1, 0};
    static constexpr timespec OneMinute {60, 0};
    static constexpr timespec TenMinutes {600, 0};
};

class UtcTick : public TrackObject
{
public:
    struct sampleBufferInfo
    {
        timespec blockTime {};
        bool clockChanged = false;
    };

    UtcTick(timespec gridLength, Quality tickFlag, const char* trackName);
    ~UtcTick() override;

    void config(timespec gridLength, Quality tickFlag);
    void resetStates();
    static void getSampleBufferInfo(const struct_pru_sample* records, unsigned int count, sampleBufferInfo& info);
    // True when the block holds the next tick; index is then the record that
    // got the flag.
    bool markTick(struct_pru_sample* records, sampleBufferInfo info, unsigned int count, unsigned int& index);
    timespec getLastintervallTime() const { return mLastTickTime; }
    timespec getNextTickTime() const { return mNextTickTime; }

private:
    Interval mGrid;
    Quality mTickFlag;
    timespec mNextTickTime {};
    timespec mLastTickTime {};
    bool mAligned = false;
};

class ExternalTrigger
{
public:
    ExternalTrigger() = default;
    virtual ~ExternalTrigger() = default;

    bool ExternalTriggerTime(timespec& time, const struct_pru_sample* records, unsigned int count);

private:
    std::int32_t mState = 0;
};
