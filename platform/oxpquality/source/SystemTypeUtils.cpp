#include "SystemTypeUtils.h"

#include <cmath>

namespace SystemTypeUtils {

namespace {

constexpr int kStar = ValidU1N | ValidU2N | ValidU3N | ValidU12 | ValidU23 | ValidU31;
constexpr int kDelta = ValidU12 | ValidU23 | ValidU31;

// Keep in step with docs/system-types.md.
const SystemTypeInfo kTable[] = {
    // type, name,                                              phases, p-p,  full,  balanced, validity
    {1, "single phase, two-wire", 1, false, false, false, ValidU1N},
    {2, "split phase, three-wire", 2, false, false, false, ValidU1N | ValidU2N | ValidU12},
    {3, "three-wire, balanced load, one current", 3, true, false, true, kDelta},
    {4, "three-wire, balanced, U12 and I1 measured", 3, true, false, true, kDelta},
    {5, "three-wire, balanced, U23 and I1 measured", 3, true, false, true, kDelta},
    {6, "three-wire, balanced, U31 and I1 measured", 3, true, false, true, kDelta},
    {7, "three-wire, unbalanced, three currents", 3, true, false, false, kDelta},
    {8, "three-wire, Aron connection, two currents", 3, true, false, false, kDelta},
    {9, "four-wire, balanced, U1N and I1 measured", 4, false, false, true, kStar},
    {10, "four-wire, unbalanced", 4, false, true, false, kStar},
    {11, "four-wire, U2N derived from U1N and U3N", 4, false, false, false, kStar},
    {12, "four-wire with neutral conductor power", 4, false, true, false, kStar},
};

constexpr int kCount = static_cast<int>(sizeof(kTable) / sizeof(kTable[0]));
constexpr float kSqrt3 = 1.7320508f;

} // namespace

const SystemTypeInfo* info(int systemType)
{
    if (systemType < 1 || systemType > kCount) {
        return nullptr;
    }
    return &kTable[systemType - 1];
}

const SystemTypeInfo* table(int* count)
{
    if (count != nullptr) {
        *count = kCount;
    }
    return kTable;
}

int getNumPhases(int systemType)
{
    const SystemTypeInfo* i = info(systemType);
    return i != nullptr ? i->numPhases : 0;
}

int getValidity(int systemType)
{
    const SystemTypeInfo* i = info(systemType);
    return i != nullptr ? i->validity : 0;
}

bool isPhaseToPhaseSystem(int systemType)
{
    const SystemTypeInfo* i = info(systemType);
    return i != nullptr && i->phaseToPhase;
}

bool isFullThreePhaseSystem(int systemType)
{
    const SystemTypeInfo* i = info(systemType);
    return i != nullptr && i->fullThreePhase;
}

bool isBalanced(int systemType)
{
    const SystemTypeInfo* i = info(systemType);
    return i != nullptr && i->balanced;
}

void getNominalVoltages(int systemType, float& phaseToNeutral, float& phaseToPhase)
{
    const SystemTypeInfo* i = info(systemType);
    if (i == nullptr) {
        return;
    }
    if (i->phaseToPhase) {
        phaseToNeutral = phaseToPhase / kSqrt3;
    } else if (i->numPhases == 1) {
        phaseToPhase = phaseToNeutral;
    } else if (i->numPhases == 2) {
        phaseToPhase = 2.0f * phaseToNeutral;
    } else {
        phaseToPhase = phaseToNeutral * kSqrt3;
    }
}

} // namespace SystemTypeUtils
