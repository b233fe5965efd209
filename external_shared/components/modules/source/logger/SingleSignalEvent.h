#pragma once
// The one event of the signal-voltage trigger, kept by the signal-event
// recorder: its times, the recording of the signal voltages and the last
// signal-trigger output record.

#include "DisturbInfo.h"
#include "SingleEventBase.h"
#include "TriggerRmsOutput.h"

namespace logger {

class SingleSignalEvent : public SingleEventBase
{
public:
    // The signal-event recorder passes 1.
    explicit SingleSignalEvent(int numLoggers);
    SingleSignalEvent(const SingleSignalEvent&) = default;
    SingleSignalEvent& operator=(const SingleSignalEvent&) = default;
    ~SingleSignalEvent() override = default;

    EnumTriggerType getTriggerType() const override { return mTriggerOutput.triggerType; }
    TriggerState getTriggerState() const override { return mTriggerOutput.triggerState; }
    void setTriggerType(EnumTriggerType type) override { mTriggerOutput.triggerType = type; }
    void setTriggerState(TriggerState state) override { mTriggerOutput.triggerState = state; }

    // Start and end time zero, no logger reset.
    void resetStates();

    DisturbInfo mSignalInfos;
    TriggerSignalOutput mTriggerOutput;
};

} // namespace logger
