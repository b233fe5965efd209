/*
 * Reduces the per-channel values of an event to the figures of its phases: a type and a measuring
 * circuit select three consecutive entries of mChannels, and the phase count decides how many of
 * them enter an extreme. calcMinMax fills the minimum, maximum and depth that getMaximumVoltage,
 * getMinimumVoltage and getDepth read. It therefore has to run before them, with a type of the
 * same channel group and mSystemType already set.
 */
#include "EventVoltages.h"

#include "TriggerRmsOutput.h"

#include <SystemTypeUtils.h>

#include <cmath>

namespace logger {

unsigned EventVoltages::firstPhaseChannel(EnumTriggerType type, EnumSystemType systemType)
{
    // Tested before the circuit, so a current type gets 7 even in a phase-to-phase system.
    if (TriggerType::isCurrentType(type)) {
        return 7;
    }
    if (SystemTypes::isPhaseToPhase(systemType)) {
        return 4;
    }
    return 0;
}

int EventVoltages::getPhases(EnumTriggerType type, EnumSystemType systemType, PhaseData& p1, PhaseData& p2,
                             PhaseData& p3) const
{
    // The circuit comes from the argument, not from mSystemType; if the two differ, the entries
    // may not be those calcMinMax filled. All three are copied even when the returned count is
    // smaller.
    const unsigned first = firstPhaseChannel(type, systemType);
    p1 = mChannels[first];
    p2 = mChannels[first + 1];
    p3 = mChannels[first + 2];
    return SystemTypeUtils::getNumPhases(systemType);
}

int EventVoltages::getCurrents(EnumSystemType systemType, PhaseData& p1, PhaseData& p2, PhaseData& p3) const
{
    p1 = mChannels[7];
    p2 = mChannels[8];
    p3 = mChannels[9];
    return SystemTypeUtils::getNumPhases(systemType);
}

float EventVoltages::getMaximumValue(EnumSystemType systemType, float a, float b, float c)
{
    const int n = SystemTypeUtils::getNumPhases(systemType);
    if (n == 1) {
        return a;
    }
    if (n == 2) {
        return a >= b ? a : b;
    }
    // Reached for every count other than 1 and 2. With 3, 5 and 9, two phases give 5 and this
    // branch gives 9.
    float m = a >= b ? a : b;
    return m >= c ? m : c;
}

float EventVoltages::getMinimumValue(EnumSystemType systemType, float a, float b, float c)
{
    const int n = SystemTypeUtils::getNumPhases(systemType);
    if (n == 1) {
        return a;
    }
    if (n == 2) {
        return a <= b ? a : b;
    }
    float m = a <= b ? a : b;
    return m <= c ? m : c;
}

float EventVoltages::getMaximumVoltage(EnumTriggerType type) const
{
    const unsigned f = firstPhaseChannel(type, mSystemType);
    return getMaximumValue(mSystemType, mChannels[f].maximum, mChannels[f + 1].maximum, mChannels[f + 2].maximum);
}

float EventVoltages::getMinimumVoltage(EnumTriggerType type) const
{
    const unsigned f = firstPhaseChannel(type, mSystemType);
    return getMinimumValue(mSystemType, mChannels[f].minimum, mChannels[f + 1].minimum, mChannels[f + 2].minimum);
}

float EventVoltages::getDepth(EnumTriggerType type) const
{
    const unsigned f = firstPhaseChannel(type, mSystemType);
    return getMaximumValue(mSystemType, mChannels[f].depth, mChannels[f + 1].depth, mChannels[f + 2].depth);
}

float EventVoltages::getMaximumCurrent() const
{
    return getMaximumValue(mSystemType, mChannels[7].maximum, mChannels[8].maximum, mChannels[9].maximum);
}

float EventVoltages::getMinimumCurrent() const
{
    return getMinimumValue(mSystemType, mChannels[7].minimum, mChannels[8].minimum, mChannels[9].minimum);
}

void EventVoltages::calcMinMax(EnumTriggerType type, PhaseInfos& p1, PhaseInfos& p2, PhaseInfos& p3)
{
    const unsigned f = firstPhaseChannel(type, mSystemType);
    const PhaseInfos* infos[3] = {&p1, &p2, &p3};
    for (unsigned k = 0; k < 3; ++k) {
        PhaseData& d = mChannels[f + k];
        // Signs are dropped value by value, so a depth of -12 is stored as 12 and getDepth finds
        // the largest deviation. All three entries are written whatever the phase count; their
        // times, value, quality and reference stay as they were.
        d.minimum = std::fabs(infos[k]->minimum);
        d.maximum = std::fabs(infos[k]->maximum);
        d.depth = std::fabs(infos[k]->depth);
    }
}

} // namespace logger
