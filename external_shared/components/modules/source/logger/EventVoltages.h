#pragma once
// The values of an event per RMS channel, and the measuring circuit that
// decides which channels are the event's three phases: current kinds use
// the currents of the first current module (7, 8, 9), phase-to-phase
// systems the line voltages (4, 5, 6), all others the phase voltages (0, 1, 2).

#include "RmsLoggerNames.h"
#include "TriggerTypes.h"

#include <QualityFlags.h>

#include <ctime>

namespace logger {

struct PhaseInfos;

struct PhaseData
{
    timespec startTime {};
    timespec valueTime {};
    float value = 0.0f;
    Quality quality = QualityFlags::Ok;
    float minimum = 0.0f;
    float maximum = 0.0f;
    float reference = 0.0f;
    float depth = 0.0f;
};

class EventVoltages
{
public:
    static constexpr unsigned NumChannels = RmsLoggerNames::MaxLoggers;

    EventVoltages() = default;
    EventVoltages(const EventVoltages&) = default;
    EventVoltages& operator=(const EventVoltages&) = default;
    virtual ~EventVoltages() = default;

    // Copies the event's three phase entries; answers the system's phases.
    int getPhases(EnumTriggerType type, EnumSystemType systemType, PhaseData& p1, PhaseData& p2, PhaseData& p3) const;
    int getCurrents(EnumSystemType systemType, PhaseData& p1, PhaseData& p2, PhaseData& p3) const;
    // Extreme of the first n values, n the phases of the system type.
    static float getMaximumValue(EnumSystemType systemType, float a, float b, float c);
    static float getMinimumValue(EnumSystemType systemType, float a, float b, float c);
    float getMaximumVoltage(EnumTriggerType type) const;
    float getMinimumVoltage(EnumTriggerType type) const;
    float getDepth(EnumTriggerType type) const;
    float getMaximumCurrent() const;
    float getMinimumCurrent() const;
    // The magnitudes of the trigger's extremes into the three phase entries.
    void calcMinMax(EnumTriggerType type, PhaseInfos& p1, PhaseInfos& p2, PhaseInfos& p3);

    // The first of the three phase channels of a type and system.
    static unsigned firstPhaseChannel(EnumTriggerType type, EnumSystemType systemType);

    EnumSystemType mSystemType = 0;
    PhaseData mChannels[NumChannels];
};

} // namespace logger
