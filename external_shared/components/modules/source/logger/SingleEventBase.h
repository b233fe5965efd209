#pragma once
// The common part of one recorded event on one trigger input: its start and
// end time and whether a logger reset happened while it was processed. The
// subclasses keep the event's trigger type and state in their trigger
// output record.

#include "TriggerTypes.h"

#include <TrackObject.h>

#include <ctime>

namespace logger {

class SingleEventBase : public TrackObject
{
public:
    SingleEventBase();
    SingleEventBase(const SingleEventBase&) = default;
    SingleEventBase& operator=(const SingleEventBase&) = default;
    ~SingleEventBase() override = default;

    virtual EnumTriggerType getTriggerType() const = 0;
    virtual TriggerState getTriggerState() const = 0;
    virtual void setTriggerType(EnumTriggerType type) = 0;
    virtual void setTriggerState(TriggerState state) = 0;

    void setStartTime(timespec time) { mStartTime = time; }
    timespec getStartTime() const { return mStartTime; }
    // An end before the start is reported and counted, and the start is
    // moved to the end: an event never keeps an end before its start.
    void setEndTime(timespec time);
    timespec getEndTime() const { return mEndTime; }
    // End minus start, nanoseconds within 0 .. 999 999 999. An end before
    // the start (possible after setStartTime) is reported and counted and
    // gives a negative duration.
    timespec getDuration() const;
    bool isLoggerReset() const { return mLoggerReset; }
    void setLoggerReset(bool reset) { mLoggerReset = reset; }

    timespec mStartTime {};
    timespec mEndTime {};
    bool mLoggerReset = false;

protected:
    bool endBeforeStart() const;
};

} // namespace logger
