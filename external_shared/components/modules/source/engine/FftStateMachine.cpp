/*
 * Walks a spectrum line by line and sorts each line's power into DC, harmonics with their two
 * neighbours, and the interharmonic groups between them. FftStateTable builds the states and links
 * them into a ring that advances one order per round; FftStateMachine steps through it and then
 * runs FINALIZE for the distortion figures. The states pass everything on through FftCalcGrpParam,
 * so prepareWalk has to come before each walk. The fundamental is evaluated first because it fixes
 * the scale and threshold for the lines that follow. The states count their own remaining lines,
 * so two walks must not share one machine at the same time.
 */
#include "FftStateMachine.h"

#include "ErrorManagement.h"

#include <cmath>

namespace {

constexpr float kRadToDeg = 57.29578f;

// Writes that keep a walk longer than the block's tables inside them.
inline void setOrder(float* table, int order, float value)
{
    if (order >= 0 && order < FftCalcGrpParam::kOrders) {
        table[order] = value;
    }
}

inline bool validLine(int line)
{
    return line >= 0 && line < FftCalcGrpParam::kLines;
}

// Weight of the order the walk is in. Outside the weight table it is 0, so such lines add no power
// to any sum.
inline float weightOf(const FftCalcGrpParam& p)
{
    if (p.configuration == nullptr || p.order < 0 || p.order >= FftCalcGrpParam::kWeights) {
        return 0.0f;
    }
    return p.configuration->weight[p.order];
}

inline std::uint32_t orderLimit(const FftCalcGrpParam& p)
{
    return p.configuration != nullptr ? p.configuration->orderLimit : 0u;
}

// The limit itself still counts: with orderLimit 50, order 50 is in and 51 is out. Negative orders
// are rejected before the cast, which would turn them into huge values.
inline bool withinLimit(const FftCalcGrpParam& p, int order)
{
    return order >= 0 && static_cast<std::uint32_t>(order) <= orderLimit(p);
}

} // namespace

// Keeps a pointer to config, which must therefore outlive the walk. The result tables are not
// cleared, so orders the walk does not reach keep their earlier values.
void FftCalcGrpParam::prepareWalk(const FftCalcConfig& config, float powerScale)
{
    configuration = &config;
    scale = powerScale;
    threshold = 0.0f;
    fundamentalSeen = 0.0f;
    interharmonicSum = 0.0f;
    harmonicLineSum = 0.0f;
    harmonicSubgroupSum = 0.0f;
    fundamentalSubgroup = 0.0f;
    currentSubgroup = 0.0f;
    line = 0;
    order = 0;
}

// A state of width 8 returns itself seven times and its successor on the eighth step. The counter
// is rearmed on leaving because the ring comes back to the same state object for the next order.
State* State::step(StateMachineParam& param)
{
    execute(param);
    if (--mRemaining <= 0) {
        mRemaining = mWidth;
        return mNext;
    }
    return this;
}

// Lines outside the spectrum yield 0, so a walk may run past its end.
float FftState::linePower(const FftCalcGrpParam& p, int line)
{
    if (!validLine(line)) {
        return 0.0f;
    }
    const float magnitude = p.re[line] * p.re[line] + p.im[line] * p.im[line];
    return weightOf(p) * p.scale * magnitude;
}

void FftState::execute(StateMachineParam& param)
{
    auto& p = static_cast<FftCalcGrpParam&>(param);
    const float power = linePower(p, p.line);
    executeStateSpecificWork(&p, power);
    // Advances last, since the state's work still reads re and im at the current line.
    ++p.line;
}

// Jumps ahead to the fundamental line. FftDummyState later skips line linesPerOrder in its place,
// so the configured fundamentalLine has to equal that number, or one line is counted twice and
// another left out.
void FftStateBaseHarm::execute(StateMachineParam& param)
{
    auto& p = static_cast<FftCalcGrpParam&>(param);
    p.line = p.configuration != nullptr ? static_cast<std::int32_t>(p.configuration->fundamentalLine) : 0;
    executeStateSpecificWork(&p, linePower(p, p.line));
    p.line = 0; // the walk continues at DC
}

void FftStateBaseHarm::executeStateSpecificWork(FftCalcGrpParam* p, float power)
{
    const bool absolute = p->configuration != nullptr && p->configuration->absolute;
    const float thresholdFactor = p->configuration != nullptr ? p->configuration->thresholdFactor : 0.0f;
    const float amplitude = std::sqrt(power);
    p->groupValues[1] = amplitude;
    float reference = amplitude;
    float counted = power;
    if (!absolute) {
        // Without a fundamental there is no reference for percentages; scale 0 turns the remaining
        // results to 0 and avoids the division.
        if (power == 0.0f) {
            p->scale = 0.0f;
            reference = 0.0f;
            counted = 0.0f;
        } else {
            const float r = 100.0f / amplitude;
            // Rescales so that the fundamental's amplitude becomes 100. Power 4 means amplitude 2
            // and r = 50, so scale grows by 2500 and the same line would now give 10000.
            p->scale = r * r * p->scale;
            reference = 100.0f;
            counted = 10000.0f;
        }
    }
    p->fundamentalSeen = 1.0f;
    p->fundamentalSubgroup += counted;
    p->threshold = thresholdFactor * reference;
    if (validLine(p->line)) {
        const float re = p->re[p->line];
        const float im = p->im[p->line];
        // Phase relative to a sine: re = 0, im = -1 gives 0 degrees, and re = 1, im = 0 gives 90.
        p->phases[1] = std::atan2(re, -im) * kRadToDeg;
        p->complexValues[1] = std::complex<float>(re, im);
    }
    if (!absolute) {
        // The fundamental keeps its unscaled size here, divided by the square root of 2, while
        // higher orders come out in percent of it.
        p->groupValues[1] = amplitude * 0.70710677f;
    }
}

void FftStateDC::executeStateSpecificWork(FftCalcGrpParam* p, float power)
{
    const bool absolute = p->configuration != nullptr && p->configuration->absolute;
    float dc = std::sqrt(power) * 0.5f;
    if (absolute) {
        dc *= 1.4142135f;
    }
    p->groupValues[0] = dc;
    p->phases[0] = 0.0f;
    p->complexValues[0] = std::complex<float>(p->re[0], p->im[0]);
}

void FftStateInterHarm::executeStateSpecificWork(FftCalcGrpParam* p, float power)
{
    p->interharmonicSum += power;
}

// Closes the group between DC and the fundamental. The order is still 0, so the group lands in
// entry 0. This line counts both there and in the fundamental's subgroup.
void FftStateLowAdjBase::executeStateSpecificWork(FftCalcGrpParam* p, float power)
{
    p->fundamentalSubgroup += power;
    setOrder(p->interharmonicValues, p->order, std::sqrt(p->interharmonicSum + power));
    p->interharmonicSum = 0.0f;
}

// Passes over the fundamental, whose power FftStateBaseHarm has already added, and moves the order
// from 0 to 1.
void FftDummyState::execute(StateMachineParam& param)
{
    auto& p = static_cast<FftCalcGrpParam&>(param);
    ++p.line;
    ++p.order;
}

void FftStateUppAdjBase::executeStateSpecificWork(FftCalcGrpParam* p, float power)
{
    p->interharmonicSum += power;
    p->fundamentalSubgroup += power;
}

void FftStateLowAdj::executeStateSpecificWork(FftCalcGrpParam* p, float power)
{
    p->interharmonicSum += power;
    setOrder(p->interharmonicValues, p->order, std::sqrt(p->interharmonicSum));
    p->interharmonicSum = 0.0f;
    // Assigned, not added: this line starts the subgroup of the next harmonic and drops the
    // previous one.
    p->currentSubgroup = power;
    if (withinLimit(*p, p->order)) {
        p->harmonicSubgroupSum += power;
    }
}

// Approximates atan2(re, -im) with a cubic in a ratio r between -1 and 1, avoiding a library call
// per harmonic. For re = 1, im = -1, r is 0 and the result is 0.785, or 45 degrees. The tiny
// offset keeps the denominator from becoming 0 when both parts are 0.
float FftStateHarm::fastAngle(float re, float im)
{
    const float y = re;
    const float x = im;
    const float a = y < 0.0f ? std::fabs(y) : y + 1e-10f;
    float angle;
    if (x > 0.0f) {
        const float r = (a - x) / (x + a);
        angle = 2.3561945f - 0.9817f * r + 0.1963f * r * r * r;
    } else {
        const float r = -(x + a) / (a - x);
        angle = 0.7853982f - 0.9817f * r + 0.1963f * r * r * r;
    }
    return y < 0.0f ? -angle : angle;
}

void FftStateHarm::execute(StateMachineParam& param)
{
    auto& p = static_cast<FftCalcGrpParam&>(param);
    // Raised briefly so that linePower takes the weight of this harmonic; the specific work then
    // does the lasting increment itself.
    ++p.order;
    const float power = linePower(p, p.line);
    --p.order;
    executeStateSpecificWork(&p, power);
    ++p.line;
}

void FftStateHarm::executeStateSpecificWork(FftCalcGrpParam* p, float power)
{
    const int h = ++p->order;
    p->currentSubgroup += power;
    if (validLine(p->line)) {
        setOrder(p->phases, h, fastAngle(p->re[p->line], p->im[p->line]) * kRadToDeg);
        if (h >= 0 && h < FftCalcGrpParam::kComplexOrders) {
            p->complexValues[h] = std::complex<float>(p->re[p->line], p->im[p->line]);
        }
    }
    if (withinLimit(*p, h)) {
        // This sum takes the centre lines alone, whereas the subgroup sum also receives both
        // neighbours.
        p->harmonicLineSum += power;
        p->harmonicSubgroupSum += power;
    }
}

void FftStateUppAdj::executeStateSpecificWork(FftCalcGrpParam* p, float power)
{
    p->currentSubgroup += power;
    p->interharmonicSum += power; // the upper neighbour also opens the next group
    // Three lines with powers 1, 7 and 1 give the value 3. Below the threshold the value stays and
    // just the phase is set to 0.
    const float value = std::sqrt(p->currentSubgroup);
    setOrder(p->groupValues, p->order, value);
    if (value < p->threshold) {
        setOrder(p->phases, p->order, 0.0f);
    }
    if (withinLimit(*p, p->order)) {
        p->harmonicSubgroupSum += power;
    }
}

void FftCalcFinializeState::execute(StateMachineParam& param)
{
    auto& p = static_cast<FftCalcGrpParam&>(param);
    const bool absolute = p.configuration != nullptr && p.configuration->absolute;
    const float d = std::sqrt(p.harmonicLineSum);
    const float subgroups = std::sqrt(p.harmonicSubgroupSum);
    if (absolute) {
        p.harmonicContent = d;
        p.subgroupContent = subgroups;
        p.harmonicDistortion = p.groupValues[1] >= 1e-4f ? d * 100.0f / p.groupValues[1] : 0.0f;
    } else {
        // The line powers are already relative to a fundamental of 100, so powers 9 and 16 give 5
        // percent directly. Absolute mode has to divide by the fundamental.
        p.harmonicDistortion = d;
        p.harmonicContent = 0.0f;
        p.subgroupContent = 0.0f;
    }
    p.subgroupDistortion =
        p.fundamentalSubgroup >= 9.999999e-9f ? subgroups * 100.0f / std::sqrt(p.fundamentalSubgroup) : 0.0f;
}

FftStateMachine::FftStateMachine(const stateTableItem* table, int rows)
{
    if (table == nullptr || rows <= 0) {
        return;
    }
    mFirst = table[0].state;
    // Names are registered in a pass of their own so that a row can point to a later one.
    for (int i = 0; i < rows; ++i) {
        mStates.insert(table[i].name, table[i].state);
    }
    for (int i = 0; i < rows; ++i) {
        if (table[i].name == QLatin1String("FINALIZE")) {
            continue;
        }
        State* next = mStates.value(table[i].next, nullptr);
        if (next == nullptr || table[i].state == nullptr) {
            ErrorManagement::Error(ErrorTypeStop, ErrorCodeInvalidValue, __FILE__, __LINE__,
                                   "Target of the Transition does not exist!");
            break;
        }
        table[i].state->link(next);
    }
}

void FftStateMachine::execute(StateMachineParam& param, int steps) const
{
    // An earlier walk may have stopped in the middle of a wide state; its leftover count would
    // shift every line of this one.
    for (State* s : mStates) {
        if (s != nullptr) {
            s->reset();
        }
    }
    State* s = mFirst;
    // The first step handles the fundamental without using up a line, so line L is reached at step
    // L + 2. FINALIZE runs in addition to steps.
    for (int i = 0; i < steps && s != nullptr; ++i) {
        s = s->step(param);
    }
    State* finalize = mStates.value(QStringLiteral("FINALIZE"), nullptr);
    if (finalize != nullptr) {
        finalize->step(param);
    }
}

// At least 4 lines per order are needed: with 3, the Interharmonic state would get width 0, yet a
// state works at least once per visit, and the lines would slip against the orders.
FftStateTable::FftStateTable(int linesPerOrder) : mLinesPerOrder(linesPerOrder < 4 ? 4 : linesPerOrder)
{
    const int f = mLinesPerOrder;
    auto add = [this](const char* name, std::unique_ptr<State> state, const char* next) {
        mRows.push_back({QString::fromLatin1(name), state.get(), QString::fromLatin1(next)});
        mStates.push_back(std::move(state));
    };
    add("BaseHarmonic", std::make_unique<FftStateBaseHarm>(1), "DC");
    add("DC", std::make_unique<FftStateDC>(1), "InterharmonicBase");
    add("InterharmonicBase", std::make_unique<FftStateInterHarm>(f - 2), "LowAdjBase");
    add("LowAdjBase", std::make_unique<FftStateLowAdjBase>(1), "BaseDummy");
    add("BaseDummy", std::make_unique<FftDummyState>(1), "UppAdjBase");
    add("UppAdjBase", std::make_unique<FftStateUppAdjBase>(1), "Interharmonic");
    add("Interharmonic", std::make_unique<FftStateInterHarm>(f - 3), "LowAdj");
    add("LowAdj", std::make_unique<FftStateLowAdj>(1), "Harmonic");
    add("Harmonic", std::make_unique<FftStateHarm>(1), "UppAdj");
    add("UppAdj", std::make_unique<FftStateUppAdj>(1), "Interharmonic");
    add("FINALIZE", std::make_unique<FftCalcFinializeState>(1), "");
    mMachine = std::make_unique<FftStateMachine>(mRows.data(), static_cast<int>(mRows.size()));
}
