/*
 * Answers questions about wiring types and measured quantities from two constant tables. Type
 * queries go through info, which gives nullptr for an unknown type; its callers turn that into 0,
 * false or unchanged voltages. isQuantityValid combines a type's voltage bits, phase count and
 * phase-to-phase flag, and calls itself to derive the powers from voltage and current. The
 * functions share no changing state.
 */
#include "SystemTypeUtils.h"

#include "DataMeasType.h"

#include <cctype>
#include <cmath>

namespace SystemTypeUtils {

namespace {

constexpr int kStar = ValidU1N | ValidU2N | ValidU3N | ValidU12 | ValidU23 | ValidU31;
// Without phase-to-neutral bits, a type with this set has no phase powers in isQuantityValid
// either.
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

// info uses this count as its upper bound, so an added row extends the known types by itself.
constexpr int kCount = static_cast<int>(sizeof(kTable) / sizeof(kTable[0]));

// Keep in step with docs/system-types.md.
const QuantityInfo kQuantities[] = {
    {QuantityU1N, "U1N"}, {QuantityU2N, "U2N"}, {QuantityU3N, "U3N"}, {QuantityU12, "U12"},
    {QuantityU23, "U23"}, {QuantityU31, "U31"}, {QuantityUNE, "UNE"}, {QuantityI1, "I1"},
    {QuantityI2, "I2"},   {QuantityI3, "I3"},   {QuantityIN, "IN"},   {QuantityP1, "P1"},
    {QuantityP2, "P2"},   {QuantityP3, "P3"},   {QuantityQ1, "Q1"},   {QuantityQ2, "Q2"},
    {QuantityQ3, "Q3"},   {QuantityS1, "S1"},   {QuantityS2, "S2"},   {QuantityS3, "S3"},
};
constexpr int kQuantityCount = static_cast<int>(sizeof(kQuantities) / sizeof(kQuantities[0]));

// Compares without regard to case up to the first terminator. The final test succeeds only if both
// strings end together, so "U1" does not match "U1N".
bool sameName(const char* a, const char* b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        // toupper is undefined for negative values other than EOF, which a plain char may hold;
        // hence the casts.
        if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b))) {
            return false;
        }
    }
    return *a == *b;
}

// Phases whose current exists: a four-wire type has three phases and the neutral.
int currentPhases(const SystemTypeInfo& type)
{
    return type.numPhases > 3 ? 3 : type.numPhases;
}
constexpr float kSqrt3 = 1.7320508f;

} // namespace

const SystemTypeInfo* info(int systemType)
{
    if (systemType < 1 || systemType > kCount) {
        return nullptr;
    }
    // Direct indexing needs the rows in type order from 1 without gaps; a moved row would answer
    // for another type.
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
    // The flag is tested before the phase count because three-wire types carry 3 phases and would
    // otherwise reach the last branch, which takes phaseToNeutral as the given value. Type 7 at
    // 400 V gives 230.9 V to neutral.
    if (i->phaseToPhase) {
        phaseToNeutral = phaseToPhase / kSqrt3;
    } else if (i->numPhases == 1) {
        phaseToPhase = phaseToNeutral;
    } else if (i->numPhases == 2) {
        phaseToPhase = 2.0f * phaseToNeutral;
    } else {
        // Types 9 to 12 end here: 230 V to neutral gives about 398.4 V between phases.
        phaseToPhase = phaseToNeutral * kSqrt3;
    }
}

const QuantityInfo* quantities(int* count)
{
    if (count != nullptr) {
        *count = kQuantityCount;
    }
    return kQuantities;
}

int quantityId(const char* name)
{
    if (name == nullptr) {
        return QuantityNone;
    }
    for (const QuantityInfo& q : kQuantities) {
        if (sameName(q.name, name)) {
            return q.id;
        }
    }
    // An unlisted name gets the same 0 as a null one, and isQuantityValid accepts 0 for every
    // known type. A caller that needs a listed quantity must test for 0 itself.
    return QuantityNone;
}

bool isQuantityValid(int systemType, int quantityId)
{
    const SystemTypeInfo* type = info(systemType);
    if (type == nullptr) {
        return false;
    }
    // True for types 1, 2 and 9 to 12, false for 3 to 8.
    const bool neutral = !type->phaseToPhase;
    switch (quantityId) {
    case QuantityU1N:
        return (type->validity & ValidU1N) != 0;
    case QuantityU2N:
        return (type->validity & ValidU2N) != 0;
    case QuantityU3N:
        return (type->validity & ValidU3N) != 0;
    case QuantityU12:
        return (type->validity & ValidU12) != 0;
    case QuantityU23:
        return (type->validity & ValidU23) != 0;
    case QuantityU31:
        return (type->validity & ValidU31) != 0;
    case QuantityUNE:
    case QuantityIN:
        return neutral;
    case QuantityI1:
    case QuantityI2:
    case QuantityI3:
        // The current ids are consecutive, so I3 gives 2: valid with three phases, but not for
        // type 2, where 2 < 2 fails.
        return quantityId - QuantityI1 < currentPhases(*type);
    case QuantityP1:
    case QuantityP2:
    case QuantityP3:
    case QuantityQ1:
    case QuantityQ2:
    case QuantityQ3:
    case QuantityS1:
    case QuantityS2:
    case QuantityS3: {
        // The powers are numbered in runs of three, so Q2 gives (16 - 12) % 3 = 1, the second
        // phase. Renumbering the enum would break this and the sums below.
        const int phase = (quantityId - QuantityP1) % 3; // 0, 1, 2
        return isQuantityValid(systemType, QuantityU1N + phase) && isQuantityValid(systemType, QuantityI1 + phase);
    }
    // Reached by 0 and by unlisted ids, negative ones included, once the type itself is known.
    default:
        return true;
    }
}

bool isDataMeasTypeValid(int systemType, const DataMeasType& type)
{
    // The quantity is read only from a valid description.
    return type.isValid() && isQuantityValid(systemType, type.quantity());
}

} // namespace SystemTypeUtils
