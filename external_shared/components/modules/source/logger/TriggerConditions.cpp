/*
 * Works out which phases take part in an event and which of them came first and last.
 * getTriggerFlags turns phase states into source bits, and getState reduces such bits to phases
 * through convertFlags before it compares their times.
 */
#include "TriggerConditions.h"

#include "EventTime.h"

using namespace TriggerStates;

namespace logger {

EnumPqEventSource TriggerConditions::getTriggerFlags(EnumSystemType systemType, TriggerState s1, TriggerState s2,
                                                     TriggerState s3, EnumPqEventSource previous,
                                                     EnumTriggerType type)
{
    EnumPqEventSource bits[3] = {PqEventSource::U1, PqEventSource::U2, PqEventSource::U3};
    if (TriggerType::isCurrentType(type)) {
        bits[0] = PqEventSource::I1;
        bits[1] = PqEventSource::I2;
        bits[2] = PqEventSource::I3;
    } else if (SystemTypes::isPhaseToPhase(systemType)) {
        bits[0] = PqEventSource::U12;
        bits[1] = PqEventSource::U23;
        bits[2] = PqEventSource::U31;
    }
    const TriggerState states[3] = {s1, s2, s3};
    EnumPqEventSource result = 0;
    bool any = false;
    for (int i = 0; i < 3; ++i) {
        if (isActive(states[i])) {
            result |= bits[i];
            any = true;
        }
    }
    // When no phase is active any more the earlier sources are kept, so an event that is ending
    // does not lose the phases that caused it.
    return any ? result : previous;
}

unsigned TriggerConditions::convertFlags(EnumPqEventSource sources)
{
    unsigned phases = 0;
    if ((sources & PqEventSource::Phase1) != 0) {
        phases |= 1;
    }
    if ((sources & PqEventSource::Phase2) != 0) {
        phases |= 2;
    }
    if ((sources & PqEventSource::Phase3) != 0) {
        phases |= 4;
    }
    return phases;
}

int TriggerConditions::getState(int numPhases, EnumPqEventSource sources, const timespec& t1, const timespec& t2,
                                const timespec& t3)
{
    unsigned named = convertFlags(sources);
    // The phase count can override the named sources: a single-phase system uses phase 1 even if
    // the sources name none.
    switch (numPhases) {
    case 1:
        named = 1;
        break;
    case 2:
        if ((named & 4) != 0) {
            named = 0;
        }
        break;
    case 3:
    case 4:
        break;
    default:
        named = 0;
        break;
    }
    if (named == 0) {
        return NoPhase;
    }
    const timespec* times[3] = {&t1, &t2, &t3};
    int earliest = -1;
    int latest = -1;
    for (int i = 0; i < 3; ++i) {
        if ((named & (1u << i)) == 0) {
            continue;
        }
        // The first named phase is taken without a comparison, as -1 is no valid index into times.
        if (earliest < 0 || isEarlier(*times[i], *times[earliest])) {
            earliest = i;
        }
        if (latest < 0 || isLater(*times[i], *times[latest])) {
            latest = i;
        }
    }
    // With phases 1 and 3 named, t1 = 10.2 s and t3 = 10.0 s, earliest is 2 and latest is 0,
    // giving 6; 6 / 3 and 6 % 3 recover both. Phase 2 alone gives 1 * 3 + 1 = 4.
    return earliest * 3 + latest;
}

} // namespace logger
