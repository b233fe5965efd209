#pragma once
// The recording state of one kind of data (RMS values or samples) inside a
// trigger, and the per-event step record the event recorder keeps for each
// recording. A recording never copies data when its trigger fires: it keeps
// ring-buffer positions and, step by step, says how many values between two
// positions are to be handed to the disturbance recorders.

#include "TriggerTypes.h"

#include <ctime>

// Advanced once per half-period step by DisturbStateMachine::calcDisturbState.
struct DisturbanceState
{
    bool enabled = false;
    int pretriggerCount = 0;  // values before the trigger that belong to the recording
    int lastIndex = 0;        // ring index up to which values have been handed out
    int posttriggerCount = 0; // recording length from the start; 0: pretriggerCount values after the end
    int maxCount = 0;         // longest recording while the trigger keeps running
    TriggerState state = TriggerStates::Initial;
    int posttriggerRemaining = 0;
    int maxRemaining = 0;
    int currentIndex = 0; // write index at the latest step
    int previousIndex = 0;

    bool operator==(const DisturbanceState& o) const
    {
        return enabled == o.enabled && pretriggerCount == o.pretriggerCount && lastIndex == o.lastIndex &&
               posttriggerCount == o.posttriggerCount && maxCount == o.maxCount && state == o.state &&
               posttriggerRemaining == o.posttriggerRemaining && maxRemaining == o.maxRemaining &&
               currentIndex == o.currentIndex && previousIndex == o.previousIndex;
    }
    bool operator!=(const DisturbanceState& o) const { return !(*this == o); }
};

// The step record of one recording of one event.
class DisturbanceInfos
{
public:
    DisturbanceInfos() = default;
    DisturbanceInfos(const DisturbanceInfos&) = default;
    DisturbanceInfos& operator=(const DisturbanceInfos&) = default;
    virtual ~DisturbanceInfos() = default;

    TriggerState state = TriggerStates::Initial;
    int writeIndex = 0;
    int previousWriteIndex = 0;
    int valueCount = 0; // values to read in this step; the pre-trigger count at the start step
    timespec startTime {};
    timespec endTime {};
    timespec lastUpdateTime {};
    bool startTimeSet = false;
    bool endTimeSet = false;
};

class DisturbStateMachine
{
public:
    // Ring sizes of the RMS and the sample recordings.
    static constexpr int RmsRingSize = 150;
    static constexpr int SampleRingSize = 21600;

    DisturbStateMachine() = default;
    virtual ~DisturbStateMachine() = default;

    static void resetDisturbState(DisturbanceState& record);
    // Advances the record by one step; the caller stores the result in state.
    static TriggerState calcDisturbState(TriggerState trigger, DisturbanceState& record, int writeIndex, int size);
    static TriggerState calcEndState(bool recording, DisturbanceState& record);
    // Number of values of this step. At a trigger start it is the pre-trigger
    // count, bounded by the ring: a ring holds no more than size distinct
    // values, so a larger count is cut to size (reported once per process).
    static void getNumValues(TriggerState trigger, unsigned writeIndex, int& count, DisturbanceState& record, int size,
                             bool moduleReset);
    static bool isOutputReady(TriggerState state, int counter);
    static unsigned calculatePretriggerIndex(unsigned writeIndex, unsigned count, unsigned size);
    // Forward distance from -> to; a positive difference is not reduced.
    static int calcRingBufferDifference(int to, int from, int size);
    // time - count * period seconds.
    static timespec calculatePretriggerTime(timespec time, int count, float period);

    // count bounded to 0 .. size; a cut is reported once per process under
    // the name of the caller.
    static int clampToRing(int count, int size, const char* who);
};
