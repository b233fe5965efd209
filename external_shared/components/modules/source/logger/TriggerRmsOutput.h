#pragma once
// The output records of the triggers. A trigger reports an event to the
// event recorder as one Itq on its output port: the RMS trigger packs a
// TriggerRmsOutput into 34 values, the signal-voltage trigger a
// TriggerSignalOutput into 10. The value indexes and encodings are shared
// by both sides: floats travel as their IEEE-754 single-precision bit
// patterns, integers and enums as their 32-bit values.

#include "TriggerTypes.h"

#include <QualityFlags.h>
#include <RecordPool.h>
#include <XtqTypes.h>

#include <QString>

#include <ctime>

namespace logger {

// The values of one phase during an event.
struct PhaseInfos
{
    float reference = 0.0f;
    float minimum = 0.0f;
    float maximum = 0.0f;
    float depth = 0.0f; // reference minus minimum

    bool operator==(const PhaseInfos& o) const
    {
        return reference == o.reference && minimum == o.minimum && maximum == o.maximum && depth == o.depth;
    }
    bool operator!=(const PhaseInfos& o) const { return !(*this == o); }
};

class TriggerRmsOutput
{
public:
    // Number of values of the packed record.
    static constexpr unsigned NumValues = 34;

    TriggerRmsOutput();
    virtual ~TriggerRmsOutput() = default;
    TriggerRmsOutput(const TriggerRmsOutput&) = default;
    TriggerRmsOutput& operator=(const TriggerRmsOutput&) = default;

    // Every field but the time to its start value.
    void resetStates();
    static void resetPhase(PhaseInfos& phase);

    // The packed record. For a rapid voltage change the phase minima, maxima
    // and depths are cleared in this record and travel as 0. With a pool,
    // the record is one of the pool's that nobody holds any more (cleared
    // first, so it is what a new record would be), or a new one it keeps.
    ItqPointer createItq(RecordPool<Itq>* pool = nullptr);
    // Takes over the values present, in index order. For a rapid voltage
    // change the phase minima, maxima and depths keep what they held.
    void getItqValues(ItqConstPointer itq);
    // Value 2 and value 4 of a packed record; 0 when the record is shorter.
    static EnumTriggerType getItqTriggerType(ItqConstPointer itq);
    static TriggerState getItqTriggerState(ItqConstPointer itq);

    static unsigned getIntValue(float value);
    static float getFloatValue(unsigned bits);

    bool operator==(const TriggerRmsOutput& o) const;
    bool operator!=(const TriggerRmsOutput& o) const { return !(*this == o); }

    // Seven-character kind text ("Unknw" for values without one).
    static QString getTriggerTypeString(EnumTriggerType type);
    // One character for the whole state word ("?" for anything not in the table).
    static QString getTriggerStateString(TriggerState state);
    // "U" and the phase voltages 1..3, "I" and the currents 1..3, "-" for absent.
    static QString getTriggerSourceString(EnumPqEventSource source);
    static void AddFlag(bool flag, const QString& on, const QString& off, QString& text);

    timespec time {};
    Quality quality = QualityFlags::Ok;
    EnumSystemType systemType = 0;          // 0
    EnumSysFreq systemFrequency = 0;        // 1
    EnumTriggerType triggerType = 0;        // 2
    EnumPqEventSource triggerSource = 0;    // 3
    TriggerState triggerState = 0;          // 4
    TriggerState rmsRecordingState = 0;     // 5
    TriggerState sampleRecordingState = 0;  // 6
    std::uint32_t rmsIndex = 0;             // 7
    std::uint32_t sampleIndex = 0;          // 8
    std::int32_t numRmsValues = 0;          // 9
    std::int32_t numSampleValues = 0;       // 10
    std::int32_t numRvcValues = 0;          // 11
    std::int32_t maxRmsItems = 0;           // 12
    std::int32_t maxSampleItems = 0;        // 13
    float referenceValue = 0.0f;            // 14
    PhaseInfos phase1;                      // 15..26, interleaved by phase
    PhaseInfos phase2;
    PhaseInfos phase3;
    EnumTriggerType rseTriggerType = 0;     // 27
    timespec rvcStartUtc {};                // 28, 29
    timespec rvcDuration {};                // 30, 31
    float dUss = 0.0f;                      // 32
    float dUmax = 0.0f;                     // 33
};

class TriggerSignalOutput
{
public:
    static constexpr unsigned NumValues = 10;

    TriggerSignalOutput() = default;
    virtual ~TriggerSignalOutput() = default;
    TriggerSignalOutput(const TriggerSignalOutput&) = default;
    TriggerSignalOutput& operator=(const TriggerSignalOutput&) = default;

    ItqPointer createItq() const;
    // Takes over the values present, in index order.
    void getItqValues(ItqConstPointer itq);

    static unsigned getIntValue(float value) { return TriggerRmsOutput::getIntValue(value); }
    static float getFloatValue(unsigned bits) { return TriggerRmsOutput::getFloatValue(bits); }

    timespec time {};
    Quality quality = QualityFlags::Ok;
    EnumSystemType systemType = SystemTypes::Default; // 0
    EnumSysFreq systemFrequency = 0;                  // 1
    EnumTriggerType triggerType = 0;                  // 2
    EnumPqEventSource triggerSource = 0;              // 3
    TriggerState triggerState = 0;                    // 4
    TriggerState recordingState = 0;                  // 5
    std::uint32_t signalIndex = 0;                    // 6
    std::int32_t numSignalValues = 0;                 // 7
    std::int32_t maxSignalItems = 0;                  // 8
    float referenceValue = 0.0f;                      // 9
};

} // namespace logger
