#pragma once
// The walk over the spectral lines of one measuring window: after the
// window's spectrum is in a FftCalcGrpParam block (lines one bin width
// apart, f lines per harmonic order), the machine takes one line per step
// and sorts its power into the DC value, the harmonic subgroups (a harmonic
// line with its two neighbours), the interharmonic groups (the lines
// between two harmonics, neighbours included) and the sums of the
// distortion ratios; a final state computes the ratios.
//
// Each state handles a fixed number of consecutive lines before the next
// state of the table takes over. The states keep a step count while a walk
// runs, so every machine owns its states (FftStateTable): two machines,
// even in different threads, never share one.

#include <QMap>
#include <QString>

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

class StateMachineParam
{
public:
    virtual ~StateMachineParam() = default;
};

// The spectrum of one channel for one window and everything the walk
// produces from it. The owner fills the lines and the configuration and
// calls prepareWalk() before every walk: the states themselves never clear
// their sums, the order or the fundamental-seen flag.
class FftCalcGrpParam : public StateMachineParam
{
public:
    static constexpr int kLines = 1800;
    static constexpr int kOrders = 90;
    static constexpr int kComplexOrders = 51; // orders 0 .. 50 get complex values
    static constexpr int kWeights = 180;

    struct FftCalcConfig
    {
        // Set: values in physical units (currents). Clear: relative to the
        // fundamental, in percent (voltages).
        bool absolute = false;
        float weight[kWeights];         // per harmonic order
        float thresholdFactor = 0.001f; // phase threshold relative to the reference
        std::uint32_t fundamentalLine = 10; // lines per order: 10 (50 Hz) or 12 (60 Hz)
        std::uint32_t orderLimit = 90;      // highest order in the distortion sums

        FftCalcConfig()
        {
            for (float& w : weight) {
                w = 1.0f;
            }
        }
    };

    float re[kLines] = {};
    float im[kLines] = {};
    float groupValues[kOrders] = {};        // 0 DC, 1 fundamental, h harmonic subgroup h
    float phases[kOrders] = {};             // degrees
    float interharmonicValues[kOrders] = {}; // k: group between orders k and k + 1
    std::complex<float> complexValues[kOrders] = {}; // line of order h, h <= 50

    float fundamentalRms = 0.0f;
    std::complex<float> fundamentalPhasor;
    float mainsSignallingVoltage = 0.0f;

    float harmonicDistortion = 0.0f;  // percent
    float harmonicContent = 0.0f;     // absolute
    float subgroupDistortion = 0.0f;  // percent
    float subgroupContent = 0.0f;     // absolute
    float spare = 0.0f;
    float fundamentalSeen = 0.0f;     // 1.0 once the fundamental was processed
    float interharmonicSum = 0.0f;    // power of the interharmonic group being summed
    float harmonicLineSum = 0.0f;     // harmonic lines' powers, orders 2 .. limit
    float harmonicSubgroupSum = 0.0f; // harmonic subgroups' powers, orders 2 .. limit
    float fundamentalSubgroup = 0.0f; // power of the fundamental's subgroup
    float currentSubgroup = 0.0f;     // power of the subgroup being summed
    float scale = 1.0f;               // factor of every line's power
    float threshold = 0.0f;           // amplitude below which a harmonic's phase is 0
    std::int32_t line = 0;            // spectral line of the next step
    std::int32_t order = 0;           // harmonic order reached
    const FftCalcConfig* configuration = nullptr;

    // Clears the walk's sums and position and sets the power scale.
    void prepareWalk(const FftCalcConfig& config, float powerScale);
};

class State
{
public:
    explicit State(int width) : mWidth(width), mRemaining(width) {}
    virtual ~State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    virtual void execute(StateMachineParam& param) = 0;

    void link(State* next) { mNext = next; }
    void reset() { mRemaining = mWidth; }
    // One step: executes, and hands over to the next state once the width
    // is used up.
    State* step(StateMachineParam& param);

    int width() const { return mWidth; }
    State* next() const { return mNext; }

protected:
    int mWidth;
    int mRemaining;
    State* mNext = nullptr;
};

// A state that takes the power of the current line, does its work and moves
// to the next line.
class FftState : public State
{
public:
    using State::State;
    void execute(StateMachineParam& param) override;
    virtual void executeStateSpecificWork(FftCalcGrpParam* param, float power) = 0;

protected:
    static float linePower(const FftCalcGrpParam& p, int line);
};

class FftStateDC : public FftState
{
public:
    using FftState::FftState;
    void executeStateSpecificWork(FftCalcGrpParam* p, float power) override;
};

class FftStateBaseHarm : public FftState
{
public:
    using FftState::FftState;
    void execute(StateMachineParam& param) override;
    void executeStateSpecificWork(FftCalcGrpParam* p, float power) override;
};

class FftStateHarm : public FftState
{
public:
    using FftState::FftState;
    // The harmonic's own line takes the weight of the order it belongs to
    // (the order this state advances to), so that a weight that compensates
    // a frequency response applies at the harmonic's frequency.
    void execute(StateMachineParam& param) override;
    void executeStateSpecificWork(FftCalcGrpParam* p, float power) override;
    // The polynomial arc tangent of the harmonic phases, radians.
    static float fastAngle(float re, float im);
};

class FftStateInterHarm : public FftState
{
public:
    using FftState::FftState;
    void executeStateSpecificWork(FftCalcGrpParam* p, float power) override;
};

class FftStateLowAdj : public FftState
{
public:
    using FftState::FftState;
    void executeStateSpecificWork(FftCalcGrpParam* p, float power) override;
};

class FftStateLowAdjBase : public FftState
{
public:
    using FftState::FftState;
    void executeStateSpecificWork(FftCalcGrpParam* p, float power) override;
};

class FftStateUppAdj : public FftState
{
public:
    using FftState::FftState;
    void executeStateSpecificWork(FftCalcGrpParam* p, float power) override;
};

class FftStateUppAdjBase : public FftState
{
public:
    using FftState::FftState;
    void executeStateSpecificWork(FftCalcGrpParam* p, float power) override;
};

// Skips the fundamental's line.
class FftDummyState : public State
{
public:
    using State::State;
    void execute(StateMachineParam& param) override;
};

// Computes the distortion ratios from the sums.
class FftCalcFinializeState : public State
{
public:
    using State::State;
    void execute(StateMachineParam& param) override;
};

class FftStateMachine
{
public:
    struct stateTableItem
    {
        QString name;
        State* state;
        QString next;
    };

    // Links every row (except "FINALIZE") to the state its next-state name
    // names. An unknown name is reported and no further row is linked.
    // Neither the table nor the states are owned.
    FftStateMachine(const stateTableItem* table, int rows);
    virtual ~FftStateMachine() = default;

    // Resets every state, walks the given number of steps from the first
    // state, then steps "FINALIZE" once when the table has it.
    virtual void execute(StateMachineParam& param, int steps) const;

private:
    State* mFirst = nullptr;
    QMap<QString, State*> mStates;
};

// The state table of one spectrum walk with its own state objects and its
// machine, for f lines per harmonic order (10 for 10-period windows at
// 50 Hz, 12 for 12-period windows at 60 Hz; at least 4).
class FftStateTable
{
public:
    explicit FftStateTable(int linesPerOrder);
    FftStateTable(const FftStateTable&) = delete;
    FftStateTable& operator=(const FftStateTable&) = delete;

    const FftStateMachine& machine() const { return *mMachine; }
    const std::vector<FftStateMachine::stateTableItem>& rows() const { return mRows; }
    int linesPerOrder() const { return mLinesPerOrder; }
    // Steps of a walk over harmonics 0 .. harmonicCount - 1 (the lower
    // neighbour of harmonicCount is the last line).
    int stepsFor(int harmonicCount) const { return mLinesPerOrder * harmonicCount + 1; }

private:
    int mLinesPerOrder;
    std::vector<std::unique_ptr<State>> mStates;
    std::vector<FftStateMachine::stateTableItem> mRows;
    std::unique_ptr<FftStateMachine> mMachine;
};
