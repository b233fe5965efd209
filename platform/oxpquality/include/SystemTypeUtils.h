#pragma once
// The one table of the measuring systems (the wiring of the measured
// network, configuration key ".SystemType", values 1 to 12). Every question
// the modules ask about a system type is answered from that table;
// docs/system-types.md describes it. Values outside 1 to 12 are unknown: no
// phases, no valid quantity, every predicate false.

namespace SystemTypeUtils {

// Validity bits of the voltages a system type provides.
enum ValidityBit : int
{
    ValidU1N = 0x01,
    ValidU2N = 0x02,
    ValidU3N = 0x04,
    ValidU12 = 0x08,
    ValidU23 = 0x10,
    ValidU31 = 0x20,
};

struct SystemTypeInfo
{
    int systemType;
    const char* name;
    int numPhases;             // 1, 2, 3 (three-wire) or 4 (four-wire)
    bool phaseToPhase;         // line voltages U12, U23, U31 are the measured quantities
    bool fullThreePhase;       // four-wire, all three phases and the neutral measured
    bool balanced;             // unmeasured phases derived from one measured phase
    int validity;              // ValidityBit set
};

// The entry of a type, or nullptr for an unknown type.
const SystemTypeInfo* info(int systemType);
// All twelve entries, in type order.
const SystemTypeInfo* table(int* count);

int getNumPhases(int systemType);
int getValidity(int systemType);
bool isPhaseToPhaseSystem(int systemType);
bool isFullThreePhaseSystem(int systemType);
bool isBalanced(int systemType);

// Makes the pair of nominal voltages consistent with the system type: the
// voltage that defines the system is kept, the other derived from it
// (star systems: phase-to-phase = sqrt 3 x phase-to-neutral; three-wire
// systems: phase-to-neutral = phase-to-phase / sqrt 3; split phase:
// phase-to-phase = 2 x phase-to-neutral; single phase: phase-to-phase =
// phase-to-neutral). Unknown types leave both unchanged.
void getNominalVoltages(int systemType, float& phaseToNeutral, float& phaseToPhase);

} // namespace SystemTypeUtils
