#pragma once
// One-line trace texts of the RMS triggers: trigger type, the state letters
// of the trigger and of its two recordings, counters, times and the
// characteristic values of the event kind. Composed only behind log-level
// guards; they never influence measurement or recording.
//
// The texts that describe the RMS trigger module read it through
// TriggerRmsDebugSource, the part of the module they need.

#include "EventTrigger.h"
#include "TriggerTypes.h"

#include <Time32.h>

#include <QString>

#include <cstdint>
#include <ctime>

namespace logger {
class TriggerRmsOutput;
class TriggerRse;
class TriggerRvc;
} // namespace logger

// Kept by the RMS trigger module: nine 32-bit words and four flags. The
// debug texts use the event start time and the module's current time; the
// other words and the flags belong to the module.
struct DebugInfo
{
    Timespec32 eventStartTime;
    Timespec32 currentTime;
    std::int32_t words[5] = {0, 0, 0, 0, 0};
    bool flags[4] = {false, false, false, false};
};

// What the debug texts read of the RMS trigger module: its trigger (type,
// poly-phase state, source flags, counter, the two recording states, the
// phase triggers, data validity), its dip classifier, its rapid-voltage-
// change trigger and its DebugInfo record.
class TriggerRmsDebugSource
{
public:
    virtual ~TriggerRmsDebugSource() = default;
    virtual EventTrigger& getDebugTrigger() = 0;
    virtual logger::TriggerRse& getDebugRse() = 0;
    virtual logger::TriggerRvc& getDebugRvc() = 0;
    virtual DebugInfo& getDebugInfo() = 0;
};

class TriggerRmsDebug
{
public:
    TriggerRmsDebug() = default;
    virtual ~TriggerRmsDebug() = default;

    static void reset(DebugInfo& info);
    // "(" seconds to width 5 "," milliseconds with two decimals to width 6 ")".
    static QString getUtcString(timespec time);
    // "X" or "-".
    static QString getBoolString(bool value);
    // "1", "2", "3" for the set flags, "-" for the others.
    static QString getTriggeredString(bool first, bool second, bool third);
    // The steady-state letters of the three phases for a rapid voltage
    // change, three blanks for every other type.
    static QString getSteadyStateString(logger::TriggerRvc& rvc, EnumTriggerType type);
    // One trigger output record.
    static QString getEventString(logger::TriggerRmsOutput& output);
    // The module's trigger state at a time.
    static QString getStateString(TriggerRmsDebugSource& trigger, timespec time);
    // The long state text; sets the event start time of the module's
    // DebugInfo while the poly-phase state is start.
    static QString getDebugString(TriggerRmsDebugSource& trigger, bool run, bool other);
};
