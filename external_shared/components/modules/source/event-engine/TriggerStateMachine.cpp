/*
 * Steps the trigger states and decides when an output record is due. A next-state function takes
 * the current state and the new input and returns the state for the caller to store; only the
 * one-shot request and the counter are changed in place. Phase states are merged as bits by
 * getOrState or getAndState, and getNextPolyPhaseState turns the merged value into one common
 * state. From that state and the recording states updateTriggerCounter sets the counter, which
 * isOutputReady then reads, so the counter must be updated first.
 */
#include "TriggerStateMachine.h"

using namespace TriggerStates;

// An event starts strictly below lower and ends strictly above upper; the band between them holds
// the state. With limits 90 and 92, a value of 89 starts, 91 and 92 keep it running, and 92.5 ends
// it.
TriggerState TriggerStateMachine::getNextMinimumState(float value, float lower, float upper, TriggerState state,
                                                      bool startInside)
{
    switch (low(state)) {
    case Initial:
        if (startInside && value < lower) {
            return Start;
        }
        // Without startInside the value must first rise above upper, so a value that is already
        // low at startup raises no event until it has recovered once.
        return value <= upper ? state : Armed;
    case Armed:
        return value < lower ? Start : Armed;
    case Start:
        // A value that has recovered by the next step goes straight to End, so an event can pass
        // without a Running step.
        return value > upper ? End : Running;
    case Running:
        return value <= upper ? state : End;
    case End:
        return Armed;
    default:
        return Initial;
    }
}

// The mirror of getNextMinimumState: upper starts the event and lower ends it, both strictly.
TriggerState TriggerStateMachine::getNextMaximumState(float value, float lower, float upper, TriggerState state,
                                                      bool startInside)
{
    switch (low(state)) {
    case Initial:
        if (startInside && value > upper) {
            return Start;
        }
        return value >= lower ? state : Armed;
    case Armed:
        return value > upper ? Start : Armed;
    case Start:
        return value < lower ? End : Running;
    case Running:
        return value >= lower ? state : End;
    case End:
        return Armed;
    default:
        return Initial;
    }
}

TriggerState TriggerStateMachine::getNextMinMaxState(float value, float lower, float upper, float hysteresis,
                                                     TriggerState state, bool startInside)
{
    const bool outside = value < lower || value > upper;
    // Coming back needs a margin at both limits: with 90, 110 and a hysteresis of 2 the event ends
    // only strictly between 92 and 108. A hysteresis of half the window or more leaves no such
    // value, and a started event would never end.
    const bool backInside = value > lower + hysteresis && value < upper - hysteresis;
    switch (low(state)) {
    case Initial:
        if (startInside) {
            return outside ? Start : (backInside ? Armed : state);
        }
        return outside ? Armed : state;
    case Armed:
        return outside ? Start : Armed;
    case Start:
        return backInside ? End : Running;
    case Running:
        return backInside ? End : state;
    case End:
        return Armed;
    default:
        return Initial;
    }
}

TriggerState TriggerStateMachine::getNextOneShotState(bool& pending, TriggerState state)
{
    // The request is consumed here, so one request gives one start. It takes precedence over the
    // state: a request during Running goes back to Start without passing End.
    if (pending) {
        pending = false;
        return Start;
    }
    switch (low(state)) {
    case Start:
        return Running;
    case Running:
        return End;
    default:
        return Armed;
    }
}

TriggerState TriggerStateMachine::getNextTransientState(EnumPruStatus status, TriggerState state, int phaseIndex)
{
    static constexpr EnumPruStatus kBits[3] = {PruStatus::TransientPhase1, PruStatus::TransientPhase2,
                                               PruStatus::TransientPhase3};
    // An index outside 0..2 has no transient bit.
    if (phaseIndex >= 0 && phaseIndex < 3 && (status & kBits[phaseIndex]) != 0) {
        // While the status bit stays set the phase remains in Start. Once it clears, Running and
        // End follow for one step each.
        return Start;
    }
    switch (low(state)) {
    case Start:
        return Running;
    case Running:
        return End;
    default:
        return Armed;
    }
}

TriggerState TriggerStateMachine::getNextDigitalState(unsigned current, unsigned previous, TriggerState state)
{
    if (state == Initial) {
        return Armed;
    }
    switch (low(state)) {
    case Armed:
        // Only zero against non-zero counts, so both edges trigger but a change from 1 to 4 does
        // not. An edge seen in Start or End starts nothing.
        return ((current != 0) != (previous != 0)) ? Start : state;
    case Start:
        return End;
    default:
        return Armed;
    }
}

TriggerState TriggerStateMachine::getNextRvcState(bool steady, TriggerState state)
{
    switch (low(state)) {
    case Initial:
        // A steady voltage is needed before arming, so an unsteady signal at startup is not taken
        // for a change.
        return steady ? Armed : state;
    case Armed:
        return steady ? state : Start;
    case Start:
        return steady ? End : Running;
    case Running:
        return steady ? End : state;
    case End:
        return Armed;
    default:
        return Initial;
    }
}

TriggerState TriggerStateMachine::getNextEventFlagState(unsigned current, unsigned previous, TriggerState state)
{
    if (state == Initial) {
        return Armed;
    }
    switch (low(state)) {
    case Armed:
        // Only the rising edge starts an event; a flag already set when the trigger arms must
        // clear first. A flag set for one step still passes through Start, Running and End.
        return (current != 0 && previous == 0) ? Start : state;
    case Start:
        return Running;
    case Running:
        return current != 0 ? state : End;
    default:
        return Armed;
    }
}

TriggerState TriggerStateMachine::getOrState(TriggerState s1, TriggerState s2, TriggerState s3, int numPhases)
{
    // Phases beyond numPhases are ignored. The result can hold several state bits at once, so it
    // has to be tested with a bit mask, not compared with one state.
    TriggerState r = s1;
    if (numPhases >= 2) {
        r |= s2;
    }
    if (numPhases >= 3) {
        r |= s3;
    }
    return r & Mask;
}

namespace {
TriggerState combine(TriggerState x, TriggerState y)
{
    const TriggerState lx = low(x);
    const TriggerState ly = low(y);
    // Phases that start one step apart are both active but share no bit, and a plain AND would
    // give 0. Reporting Start keeps them active together.
    if ((lx == Start && ly == Running) || (lx == Running && ly == Start)) {
        return Start;
    }
    return x & y;
}
} // namespace

TriggerState TriggerStateMachine::getAndState(TriggerState s1, TriggerState s2, TriggerState s3, int numPhases)
{
    if (numPhases <= 1) {
        return s1 & Mask;
    }
    TriggerState r = combine(s1, s2);
    if (numPhases >= 3) {
        r = combine(r, s3);
    }
    return r & Mask;
}

TriggerState TriggerStateMachine::getNextPolyPhaseState(TriggerState andState, TriggerState state, TriggerState combined)
{
    // With the result of getOrState one active phase is enough; with that of getAndState all
    // counted phases must be active.
    const bool active = (combined & (Start | Running)) != 0;
    switch (low(state)) {
    case Initial:
        // Holds Initial only while the phases have that bit in common; the first phase to leave it
        // arms the common state.
        return (andState & Initial) != 0 ? state : Armed;
    case Armed:
        return active ? Start : state;
    case Start:
        return active ? Running : End;
    case Running:
        return active ? state : End;
    case End:
        return Armed;
    default:
        return Initial;
    }
}

void TriggerStateMachine::decrementTriggerCounter(int& counter)
{
    if (counter > 0) {
        --counter;
    } else {
        // Reloading takes a call of its own, so the counter is 0 once in CounterReload + 1 calls.
        counter = CounterReload;
    }
}

void TriggerStateMachine::updateTriggerCounter(TriggerState trigger, TriggerState recording, int& counter)
{
    const TriggerState r = low(recording);
    switch (low(trigger)) {
    case Start:
        counter = CounterReload;
        break;
    case Running:
        decrementTriggerCounter(counter);
        // Placed after the decrement so that it wins: the end of the recording makes a record due
        // in this same step of a running event.
        if (r == End) {
            counter = 0;
        }
        break;
    case Armed:
        if (r == Start || r == Running) {
            decrementTriggerCounter(counter);
        } else {
            counter = 0;
        }
        break;
    default:
        counter = 0;
        break;
    }
}

void TriggerStateMachine::updateTriggerCounter(TriggerState trigger, TriggerState rmsRecording,
                                               TriggerState sampleRecording, int& counter, bool running)
{
    // Without any recording the counter is cleared, but not while an event
    // runs: clearing it there would reload it every step, and a running
    // event without recordings would never send its periodic records.
    const bool eventActive = low(trigger) == Start || low(trigger) == Running;
    if (rmsRecording == 0 && sampleRecording == 0 && !eventActive) {
        counter = 0;
    }
    // One recording has ended while the other is active or absent.
    auto endedBeside = [](TriggerState ended, TriggerState other) {
        // A value of 0 means there is no recording. If both end in the same step, neither counts
        // as ended beside the other.
        return low(ended) == End && (isActive(other) || other == 0);
    };
    const bool recordingEnded = endedBeside(rmsRecording, sampleRecording) || endedBeside(sampleRecording, rmsRecording);
    switch (low(trigger)) {
    case Armed:
        if (recordingEnded) {
            counter = 0;
        } else {
            // With no recording at all the counter was just cleared, so this reloads it and it
            // stands at CounterReload while armed.
            decrementTriggerCounter(counter);
        }
        break;
    case Start:
        // With running set, a new start continues the countdown instead of restarting it.
        if (running) {
            decrementTriggerCounter(counter);
        } else {
            counter = CounterReload;
        }
        break;
    case Running:
        decrementTriggerCounter(counter);
        break;
    default:
        counter = 0;
        break;
    }
}

bool TriggerStateMachine::isOutputReady(TriggerState state, int counter)
{
    // Start and End are due whatever the counter says. An armed trigger is never due, even with
    // the counter at 0.
    switch (low(state)) {
    case Start:
    case End:
        return true;
    case Running:
        return counter == 0;
    default:
        return false;
    }
}
