#pragma once
// The abstract base of the readers that copy an event's recorded values out
// of the ring buffers (RMS values, digital inputs, samples, signal
// voltages) and hand them, step by step, to the event recorder module.
// A reader keeps, per recorder (channel), the time of the last value read.

#include "DisturbInfo.h"
#include "DisturbStateMachine.h"

#include <TrackObject.h>

#include <QString>

#include <ctime>
#include <vector>

class PqEventLoggerBase;
class RingbufferPointerInterface;

namespace logger {

class RingbufferReader : public TrackObject
{
public:
    explicit RingbufferReader(char const* name);
    ~RingbufferReader() override = default;
    RingbufferReader(const RingbufferReader&) = delete;
    RingbufferReader& operator=(const RingbufferReader&) = delete;

    virtual bool isEnabled(unsigned /*index*/) { return true; }
    virtual int getRingBufferIndex() = 0;
    virtual QString getRingbufferName(int index) = 0;
    virtual int getDifference(int from, int to) = 0;
    virtual bool createReadPointers() = 0;
    virtual bool deleteLoggers(bool all, DisturbBase** recorders) = 0;
    virtual bool flushLoggers(DisturbBase** recorders) = 0;
    virtual timespec getPretriggerUtc(DisturbanceInfos& /*infos*/, unsigned /*index*/) { return timespec {}; }
    // Places the pointer one entry before the first value of the step.
    virtual void setStartPosition(DisturbanceInfos const& infos, RingbufferPointerInterface* pointer);

    void setEventLogger(PqEventLoggerBase* logger) { mEventLogger = logger; }
    // Start time of every enabled recorder.
    void getPretriggers(DisturbanceInfos& infos, std::vector<TimeRange>& ranges);
    void setStartTimes(std::vector<TimeRange>& ranges, timespec time);
    void setEndTimes(std::vector<TimeRange>& ranges);
    void setCurrentUtc(timespec time);
    timespec getCurrentUtc(unsigned i) const;

    int mLastReadIndex = 0;
    int mPretriggerCount = 0; // of the current event, set by the event recorder
    float mPerfIndicator = 0.0f;
    unsigned mNumLoggers = 0;
    std::vector<timespec> mCurrentUtc;
    PqEventLoggerBase* mEventLogger = nullptr; // not owned

protected:
    // deleteLoggers/flushLoggers of a reader with one recorder per logger
    // (mNumLoggers of them): each present recorder, every one tried even
    // after a failure; true when all succeeded.
    bool deleteEveryLogger(bool all, DisturbBase** recorders);
    bool flushEveryLogger(DisturbBase** recorders);

    // The number of values to read in a step: the value count, or the values
    // written since the step before; never more than the ring holds.
    int valuesToRead(DisturbanceInfos const& infos, int ringSize) const;
};

} // namespace logger
