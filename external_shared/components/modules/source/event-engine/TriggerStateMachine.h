#pragma once
// The transition rules of every trigger: one next-state function per kind
// of detection, the combination of three phase states into one poly-phase
// state, and the trigger counter that paces the output records of a running
// event. Every function is pure and decides on the low five bits of a state
// (state & 0x1f); where a rule keeps the state it returns the whole word,
// modifier bit included, every other result is a bare state. Comparisons are
// on floats and false for NaN, so a NaN value takes the "else" branch.

#include "TriggerTypes.h"

class TriggerStateMachine
{
public:
    // Reload value of the trigger counter.
    static constexpr int CounterReload = 10;

    TriggerStateMachine() = default;
    virtual ~TriggerStateMachine() = default;

    // startInside: a trigger that begins inside an event (at the program's
    // start, after a reset of the triggers) starts it with its first value
    // beyond the start limit, and arms with its first normal one; without it
    // the initial state waits for a value on the normal side of the end limit
    // and never reports an event it begins inside. Such an event's true
    // start is unknown: its owner flags it.
    //
    // Fall below lower starts, rise above upper ends (dips, interruptions).
    static TriggerState getNextMinimumState(float value, float lower, float upper, TriggerState state,
                                            bool startInside = false);
    // Rise above upper starts, fall below lower ends (swells and the like).
    static TriggerState getNextMaximumState(float value, float lower, float upper, TriggerState state,
                                            bool startInside = false);
    // Band [lower, upper] with a hysteresis back inside (frequency). Without
    // startInside the initial state leaves on an outside value (to armed).
    static TriggerState getNextMinMaxState(float value, float lower, float upper, float hysteresis, TriggerState state,
                                           bool startInside = false);
    // Snapshot: a pending request starts (and is cleared), then running, end, armed.
    static TriggerState getNextOneShotState(bool& pending, TriggerState state);
    // Transient bit of the phase (index 0..2) in the acquisition status.
    static TriggerState getNextTransientState(EnumPruStatus status, TriggerState state, int phaseIndex);
    // A change of the digital input starts, the next step ends.
    static TriggerState getNextDigitalState(unsigned current, unsigned previous, TriggerState state);
    static TriggerState getNextRvcState(bool steady, TriggerState state);
    static TriggerState getNextEventFlagState(unsigned current, unsigned previous, TriggerState state);

    // Bit set of the states occurring on any of the phases.
    static TriggerState getOrState(TriggerState s1, TriggerState s2, TriggerState s3, int numPhases);
    // The state the phases agree on (start with running counts as start), else 0.
    static TriggerState getAndState(TriggerState s1, TriggerState s2, TriggerState s3, int numPhases);
    static TriggerState getNextPolyPhaseState(TriggerState andState, TriggerState state, TriggerState combined);

    static void decrementTriggerCounter(int& counter);
    static void updateTriggerCounter(TriggerState trigger, TriggerState recording, int& counter);
    static void updateTriggerCounter(TriggerState trigger, TriggerState rmsRecording, TriggerState sampleRecording,
                                     int& counter, bool running);
    // Start and end; running only when the counter has reached 0.
    static bool isOutputReady(TriggerState state, int counter);
};
