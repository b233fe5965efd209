#pragma once
// The one table of the measuring systems (the wiring of the measured
// network, configuration key ".SystemType", values 1 to 12). Every question
// the modules ask about a system type is answered from that table;
// docs/system-types.md describes it. Values outside 1 to 12 are unknown: no
// phases, no valid quantity, every predicate false.
//
// The measured quantities are numbered as well (the quantity id of a
// measured-value description, DataMeasType bytes 44-47): whether a quantity
// exists in a system type follows from the same table, from the voltages the
// type provides and from its number of phases.

class DataMeasType;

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

// The numbered measured quantities. 0 and every number not listed here
// name quantities that belong to no single conductor (totals, frequency,
// unbalance, ...): they exist in every known system type.
enum QuantityId : int
{
    QuantityNone = 0,
    QuantityU1N = 1,
    QuantityU2N = 2,
    QuantityU3N = 3,
    QuantityU12 = 4,
    QuantityU23 = 5,
    QuantityU31 = 6,
    QuantityUNE = 7,
    QuantityI1 = 8,
    QuantityI2 = 9,
    QuantityI3 = 10,
    QuantityIN = 11,
    QuantityP1 = 12,
    QuantityP2 = 13,
    QuantityP3 = 14,
    QuantityQ1 = 15,
    QuantityQ2 = 16,
    QuantityQ3 = 17,
    QuantityS1 = 18,
    QuantityS2 = 19,
    QuantityS3 = 20,
};

struct QuantityInfo
{
    int id;
    const char* name; // as the value names of the measurement's outputs spell it ("U1N")
};

// The numbered quantities, in id order.
const QuantityInfo* quantities(int* count);
// The id of a quantity by its name (case does not matter); 0 for a name the
// table does not number.
int quantityId(const char* name);

// Whether the quantity exists in the system type: a voltage when the type
// provides it (getValidity); the neutral's voltage UNE and current IN when
// the type has a neutral conductor (every type but the three-wire ones);
// the current of phase k when the type has k phases (a three-wire type has
// three); the power of phase k when both the phase's voltage to neutral and
// its current exist. Quantities without a number exist in every known type;
// an unknown type validates nothing.
bool isQuantityValid(int systemType, int quantityId);

// Whether the described quantity exists in the system type: never for an
// invalid description, otherwise isQuantityValid for its quantity id.
bool isDataMeasTypeValid(int systemType, const DataMeasType& type);

} // namespace SystemTypeUtils
