#pragma once
// The rules that derive an event's source bits from the three phase states,
// and the case analysis behind the first and last phase time of an event.

#include "TriggerTypes.h"

#include <ctime>

namespace logger {

class TriggerConditions
{
public:
    TriggerConditions() = default;
    virtual ~TriggerConditions() = default;

    // The sources of the phases in start, running or end (currents I1..I3
    // for the current kinds, line voltages for phase-to-phase systems,
    // phase voltages otherwise); previous when no phase counts.
    static EnumPqEventSource getTriggerFlags(EnumSystemType systemType, TriggerState s1, TriggerState s2,
                                             TriggerState s3, EnumPqEventSource previous, EnumTriggerType type);
    // Phase bits 1, 2, 4 of the phases the sources name.
    static unsigned convertFlags(EnumPqEventSource sources);

    // Which named phases hold the earliest and the latest time: the case
    // code is earliest * 3 + latest (phase indexes 0..2), or NoPhase when
    // no phase takes part. With one phase, phase 1 always takes part; with
    // two, naming phase 3 makes the case empty; with three or four the
    // named phases take part; any other number of phases is empty.
    static constexpr int NoPhase = -1;
    static int getState(int numPhases, EnumPqEventSource sources, const timespec& t1, const timespec& t2,
                        const timespec& t3);
    static int earliestPhase(int caseCode) { return caseCode < 0 ? -1 : caseCode / 3; }
    static int latestPhase(int caseCode) { return caseCode < 0 ? -1 : caseCode % 3; }
};

} // namespace logger
