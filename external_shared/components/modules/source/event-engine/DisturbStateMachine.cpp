/*
 * Turns the state of a trigger into the state of a recording that outlasts it, and works out how
 * many ring values each step hands over. calcDisturbState measures the distance since the previous
 * step, runs the remaining counts down by it and returns the next state. The caller stores that
 * result in the record, since getNumValues and the next step read it from there. getNumValues
 * keeps its own position, lastIndex, apart from the step indices. The functions hold no state
 * beyond the record passed in, except for the flag that limits clampToRing to one report.
 */
#include "DisturbStateMachine.h"

#include "logger/EventTime.h"

#include <TrackObject.h>

#include <atomic>
#include <cmath>
#include <cstdint>

using namespace TriggerStates;

void DisturbStateMachine::resetDisturbState(DisturbanceState& record) { record = DisturbanceState {}; }

TriggerState DisturbStateMachine::calcDisturbState(TriggerState trigger, DisturbanceState& r, int writeIndex, int size)
{
    // The indices move on even while the recording is disabled, so the first step after enabling
    // counts only the values since the step before it.
    r.previousIndex = r.currentIndex;
    r.currentIndex = writeIndex;
    const int d = calcRingBufferDifference(writeIndex, r.previousIndex, size);
    if (!r.enabled) {
        return NoState;
    }
    if (r.posttriggerRemaining > 0) {
        r.posttriggerRemaining = r.posttriggerRemaining - d < 0 ? 0 : r.posttriggerRemaining - d;
    }
    if (r.maxRemaining > 0) {
        r.maxRemaining = r.maxRemaining - d < 0 ? 0 : r.maxRemaining - d;
    }
    // Modifier restarts both countdowns without a new Start, which prolongs a recording already
    // under way.
    if ((trigger & Modifier) != 0) {
        r.posttriggerRemaining = r.posttriggerCount;
        r.maxRemaining = r.maxCount;
    }
    const TriggerState own = low(r.state);
    switch (low(trigger)) {
    case NoState:
    case Initial:
        return Armed;
    case Start:
        r.posttriggerRemaining = r.posttriggerCount;
        r.maxRemaining = r.maxCount;
        return Start;
    case Running:
        // With maxCount 100 and 10 values per step, the tenth step after Start brings maxRemaining
        // to 0 and ends the recording. The next step gives Armed, and it stays so while the
        // trigger runs on.
        if (own == Start || own == Running) {
            return r.maxRemaining == 0 ? End : Running;
        }
        if (own == End) {
            return Armed;
        }
        return r.state;
    case End:
        // Without a fixed length the tail is counted from the trigger's end. With pretriggerCount
        // 20 and 10 values per step, the second step after this one reaches 0 and gives End.
        if (r.posttriggerCount == 0) {
            r.posttriggerRemaining = r.pretriggerCount;
        }
        return calcEndState(own == Start || own == Running, r);
    default:
        return calcEndState(own == Start || own == Running, r);
    }
}

TriggerState DisturbStateMachine::calcEndState(bool recording, DisturbanceState& r)
{
    if (recording) {
        return r.posttriggerRemaining == 0 ? End : r.state;
    }
    return r.state == End ? Armed : r.state;
}

int DisturbStateMachine::clampToRing(int count, int size, const char* who)
{
    static std::atomic<bool> reported {false};
    if (count < 0) {
        return 0;
    }
    if (size > 0 && count > size) {
        // The exchange lets one thread through, even when two cut a count at the same moment.
        if (!reported.exchange(true)) {
            static TrackObject track("DisturbStateMachine");
            TRACK_LOG_ERROR(track.getLogger(), who << ": pre-trigger count " << count << " exceeds the ring of " << size
                                                   << " values; " << size << " values are used");
        }
        return size;
    }
    return count;
}

void DisturbStateMachine::getNumValues(TriggerState trigger, unsigned writeIndex, int& count, DisturbanceState& r,
                                       int size, bool moduleReset)
{
    if (!r.enabled) {
        count = 0;
        return;
    }
    const TriggerState t = low(trigger);
    const TriggerState own = low(r.state);
    if (t == Start) {
        count = clampToRing(r.pretriggerCount, size, "getNumValues");
        // After a module reset the ring holds values only below writeIndex: a pre-trigger count of
        // 30 at index 12 becomes 12.
        if (moduleReset && r.pretriggerCount > static_cast<int>(writeIndex)) {
            count = static_cast<int>(writeIndex);
        }
        r.lastIndex = static_cast<int>(writeIndex);
    } else if ((t == Armed || t == Running || t == End) && (own == Start || own == Running || own == End)) {
        count = calcRingBufferDifference(static_cast<int>(writeIndex), r.lastIndex, size);
        r.lastIndex = static_cast<int>(writeIndex);
    } else {
        count = 0;
    }
}

bool DisturbStateMachine::isOutputReady(TriggerState state, int counter)
{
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

unsigned DisturbStateMachine::calculatePretriggerIndex(unsigned writeIndex, unsigned count, unsigned size)
{
    // The unsigned subtraction may wrap, and the cast makes it negative again: 5 - 20 gives -15,
    // and a ring of 150 gives 135. Size is added once, so count must not exceed writeIndex + size.
    int index = static_cast<int>(writeIndex - count);
    if (index < 0) {
        index += static_cast<int>(size);
    }
    return static_cast<unsigned>(index);
}

int DisturbStateMachine::calcRingBufferDifference(int to, int from, int size)
{
    long long d = static_cast<long long>(to) - from;
    if (d >= 0) {
        return static_cast<int>(d);
    }
    if (size <= 0) {
        // No ring to wrap around: no values.
        return 0;
    }
    // From 145 to 5 in a ring of 150 is -140, which becomes 10.
    d %= size;
    if (d < 0) {
        d += size;
    }
    return static_cast<int>(d);
}

timespec DisturbStateMachine::calculatePretriggerTime(timespec time, int count, float period)
{
    // Nanoseconds are split into whole seconds and a rest: 3 values of 0.5 s give 1 s and
    // 500000000 ns.
    const double ns = static_cast<double>(count) * (static_cast<double>(period) * 1e9);
    const auto s = static_cast<std::int64_t>(ns * 1e-9);
    const auto rest = static_cast<std::int64_t>(ns - static_cast<double>(s) * 1e9);
    return logger::subtractTime(time, logger::makeTime(s, rest));
}
