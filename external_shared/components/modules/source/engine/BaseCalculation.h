#pragma once
// Base of every interval calculation of the measurement module. A
// calculation reduces each block of samples to a sub-sum and adds it to
// every measuring window that is open; a state machine per variant opens
// and closes up to four overlapping windows in step with the event word of
// the block and delivers the value of a finished window.
//
// The owner's order for every block: cut the block at the next event
// (MeasIntervall::getNumSamplesToNextEvent), compute its event word
// (MeasIntervall::updateEvent), then calcSingleRms of every calculation with
// that word and the block's sample count. Everything runs in the owning
// module's thread; nothing locks and nothing allocates per block.

#include "QualityFlags.h"
#include "RB_ReadPointer.h"
#include "Time32.h"
#include "TrackObject.h"

#include <cstdint>
#include <cstring>

class BaseCalculation : public TrackObject
{
public:
    static constexpr int kMaxParallelWindows = 4;

    enum calculationVariant : std::int32_t {
        Variant0 = 0,
        Variant1 = 1,
    };
    // What an event word means for one variant.
    enum rmsEvents : std::int32_t {
        EventNone = 0,
        EventStop = 1,
        EventStart = 2,
        EventStopStart = 3,
    };
    enum rmsState : std::int32_t {
        StateIdle = 0,
        StateRunning = 1,
        StateError = 2,
    };

    // One measuring window.
    struct rmsIntervallStruct
    {
        float sum = 0.0f;
        std::uint32_t count = 0;
        Quality quality = QualityFlags::Ok;
        std::uint32_t events = 0;
        std::int32_t periods = -1;  // period marks seen minus one (frequency)
        Timespec32 firstCrossing;   // (frequency)
        Timespec32 lastCrossing;    // (frequency)
        float realPart = 0.0f;      // (harmonic component)
        float imaginaryPart = 0.0f; // (harmonic component)
    };

    // The windows of one variant: slot 0 is the oldest open window; the open
    // windows occupy slots 0 .. numParalellMeas - 1 in the order opened.
    struct rmsStruct
    {
        rmsIntervallStruct intervals[kMaxParallelWindows];
        std::int32_t state = StateIdle;
        std::int32_t numParalellMeas = 0;
    };

    BaseCalculation();
    ~BaseCalculation() override;

    // Reads the next n samples, advances the read pointers by n and leaves
    // the block's reduction in the per-block fields.
    virtual void calcSubSum(unsigned int n) = 0;
    // Turns a finished window's mean into the output value.
    virtual void scale(float& value) = 0;
    virtual void addToMeasInterval(rmsIntervallStruct& window, unsigned int n)
    {
        window.sum += mSubSum;
        window.count += n;
    }
    // Delivers a finished window: sum / count through value.
    virtual void calcInterval(rmsIntervallStruct& window, Quality* quality, unsigned int* events, float* value);

    void configRmsCalculation(float defaultValue) { mDefaultValue = defaultValue; }
    // Stores the masks of variant v, marks it active and resets its windows.
    void configRmsCalculationVariants(std::uint32_t startMask, std::uint32_t stopMask, calculationVariant v);
    rmsEvents evalMeasWindowStartStop(calculationVariant v, std::uint32_t eventWord) const;

    // One step of the window state machine; true when a window was finished
    // and delivered through the three pointers (any may be null).
    bool rmsStateMachine(rmsStruct& rms, rmsEvents event, int n, float* value, Quality* quality, unsigned int* events,
                         bool& reset);

    // Nothing when the variant is inactive; else one state-machine step,
    // valid = a window finished, its value scaled.
    inline void calcRmsVariant(std::uint32_t eventWord, unsigned int n, float& value, bool& valid, bool& reset,
                               calculationVariant v);
    inline void calcSingleRms(std::uint32_t eventWord, unsigned int n, bool& valid, float& value, bool& reset);
    inline void calcSingleRms(std::uint32_t eventWord, unsigned int n, bool& valid0, float& value0, bool& reset0,
                              bool& valid1, float& value1, bool& reset1);

    // Resets the windows of both variants; masks and active flags stay.
    void reset();
    // Empties the open windows of both variants and keeps them open, so
    // that each still closes when its scheduler says: with the samples
    // added from now on only (the input changed to another signal).
    void clearOpenWindows();
    void resetRmsStruct(rmsStruct& rms);
    void clearMeasIntervall(rmsIntervallStruct& window);
    // Copies src to dst, then clears src.
    void moveMeasIntervall(rmsIntervallStruct& dst, rmsIntervallStruct& src) const;
    std::int32_t getState(calculationVariant v) const;

    // sub-sum = sum of a[i] * b[i], i < n; a and b may be the same array.
    inline void multipyAccumulateSamples(float* a, float* b, unsigned int n);
    // out[i] = sum of the inputs' element i.
    void addSamples(float* out, float* a, float* b, unsigned int n) const;
    void addSamples(float* out, float* a, float* b, float* c, unsigned int n) const;
    void addSamples(float* out, float* a, float* b, float* c, float* d, unsigned int n) const;

    // ORs q into the quality of every open window of the variant.
    void setActivCalculationQuality(calculationVariant v, Quality q);

    float getSubSum() const { return mSubSum; }
    float getDefaultValue() const { return mDefaultValue; }
    const rmsStruct& getRmsStruct(calculationVariant v) const { return mVariants[variantIndex(v)].rms; }
    bool isActive(calculationVariant v) const { return mVariants[variantIndex(v)].active; }

protected:
    // Block sizes of the stack arrays the vector routines work through.
    static constexpr unsigned int kChunk = 256;

    // The products a[i] * b[i] summed into four interleaved partial sums
    // (element i into lane i % 4, for whole groups of four from the start)
    // and the remaining 1 to 3 elements one by one.
    struct ProductSum
    {
        float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        float tail[3] = {0.0f, 0.0f, 0.0f};
        int tailCount = 0;
        float total() const
        {
            float sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
            for (int i = 0; i < tailCount; ++i) {
                sum += tail[i];
            }
            return sum;
        }
    };
    // Adds n products; n must be a multiple of 4 unless it is the last call.
    static inline void accumulateProducts(ProductSum& sum, float* a, float* b, unsigned int n);

    // Four floats operated on element by element (one SSE or NEON register):
    // each lane's operations are those of the scalar code, rounded alike.
    typedef float Lanes __attribute__((vector_size(16)));
    static inline Lanes loadLanes(const float* p);

    // The next n elements of a read pointer as one array (nullptr without a
    // pointer, or when the block does not fit; the error is then logged).
    template <typename T>
    static T* readBlock(RB_ReadPointer<T>* pointer, unsigned int n)
    {
        return pointer != nullptr ? pointer->getContinuousRbData(n) : nullptr;
    }

    float mDefaultValue = 0.0f;

    struct Variant
    {
        rmsStruct rms;
        std::uint32_t startMask = 0;
        std::uint32_t stopMask = 0;
        std::uint32_t maskUnion = 0;
        bool active = false;
    };
    Variant mVariants[2];
    float mSubSum = 0.0f;

    // The step of a variant for an event word without any of its events
    // (most steps: the blocks are cut at the events of every window): an
    // idle variant stays idle, a running one adds the block to its open
    // windows through add(window). False when the word has an event of the
    // variant or the state needs the state machine.
    template <typename Add>
    static bool quietStep(Variant& variant, std::uint32_t eventWord, Add&& add)
    {
        if ((eventWord & variant.maskUnion) != 0) {
            return false;
        }
        rmsStruct& rms = variant.rms;
        if (rms.state == StateIdle) {
            return true;
        }
        if (rms.state == StateRunning && rms.numParalellMeas >= 1 && rms.numParalellMeas <= kMaxParallelWindows) {
            for (int i = 0; i < rms.numParalellMeas; ++i) {
                add(rms.intervals[i]);
            }
            return true;
        }
        return false;
    }

    // calcRmsVariant and calcSingleRms for a calculation of the final type
    // Calc (calc is *this): its sub-sum, window addition and scaling called
    // directly, so that they inline into the owner's loop over the
    // calculations instead of three virtual calls per step.
    template <class Calc>
    void calcRmsVariantOf(Calc& calc, std::uint32_t eventWord, unsigned int n, float& value, bool& valid, bool& reset,
                          calculationVariant v)
    {
        Variant& variant = mVariants[variantIndex(v)];
        if (!variant.active) {
            return;
        }
        if (quietStep(variant, eventWord, [&calc, n](rmsIntervallStruct& w) { calc.Calc::addToMeasInterval(w, n); })) {
            valid = false;
            return;
        }
        valid = rmsStateMachine(variant.rms, evalMeasWindowStartStop(v, eventWord), static_cast<int>(n), &value, nullptr,
                                nullptr, reset);
        if (valid) {
            calc.Calc::scale(value);
        }
    }
    template <class Calc>
    void calcSingleRmsOf(Calc& calc, std::uint32_t eventWord, unsigned int n, bool& valid, float& value, bool& reset)
    {
        calc.Calc::calcSubSum(n);
        calcRmsVariantOf(calc, eventWord, n, value, valid, reset, Variant0);
    }
    template <class Calc>
    void calcSingleRmsOf(Calc& calc, std::uint32_t eventWord, unsigned int n, bool& valid0, float& value0,
                         bool& reset0, bool& valid1, float& value1, bool& reset1)
    {
        calc.Calc::calcSubSum(n);
        calcRmsVariantOf(calc, eventWord, n, value0, valid0, reset0, Variant0);
        calcRmsVariantOf(calc, eventWord, n, value1, valid1, reset1, Variant1);
    }

    static int variantIndex(calculationVariant v) { return v == Variant1 ? 1 : 0; }

private:
    std::uint32_t maskUnionOf(const rmsStruct& rms) const;
    void finish(rmsStruct& rms, float* value, Quality* quality, unsigned int* events);
    void addToAll(rmsStruct& rms, unsigned int n)
    {
        for (int i = 0; i < rms.numParalellMeas; ++i) {
            addToMeasInterval(rms.intervals[i], n);
        }
    }
};

inline void BaseCalculation::calcRmsVariant(std::uint32_t eventWord, unsigned int n, float& value, bool& valid,
                                            bool& reset, calculationVariant v)
{
    Variant& variant = mVariants[variantIndex(v)];
    if (!variant.active) {
        return;
    }
    if (quietStep(variant, eventWord, [this, n](rmsIntervallStruct& w) { addToMeasInterval(w, n); })) {
        valid = false;
        return;
    }
    valid = rmsStateMachine(variant.rms, evalMeasWindowStartStop(v, eventWord), static_cast<int>(n), &value, nullptr,
                            nullptr, reset);
    if (valid) {
        scale(value);
    }
}

inline void BaseCalculation::calcSingleRms(std::uint32_t eventWord, unsigned int n, bool& valid, float& value,
                                           bool& reset)
{
    calcSubSum(n);
    calcRmsVariant(eventWord, n, value, valid, reset, Variant0);
}

inline void BaseCalculation::calcSingleRms(std::uint32_t eventWord, unsigned int n, bool& valid0, float& value0,
                                           bool& reset0, bool& valid1, float& value1, bool& reset1)
{
    calcSubSum(n);
    calcRmsVariant(eventWord, n, value0, valid0, reset0, Variant0);
    calcRmsVariant(eventWord, n, value1, valid1, reset1, Variant1);
}

inline BaseCalculation::Lanes BaseCalculation::loadLanes(const float* p)
{
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void BaseCalculation::accumulateProducts(ProductSum& sum, float* a, float* b, unsigned int n)
{
    // The products go straight into the four lanes, four at a time: the
    // blocks between two events are some 20 samples, where a call of the
    // vector routine and a pass over a stack array cost more than the
    // products themselves. Lane j adds the same products in the same order
    // as before, each product rounded before its addition.
    Lanes lanes = loadLanes(sum.lanes);
    const unsigned int groups = n / 4 * 4;
    for (unsigned int i = 0; i < groups; i += 4) {
        const Lanes products = loadLanes(a + i) * loadLanes(b + i);
        lanes += products;
    }
    std::memcpy(sum.lanes, &lanes, sizeof lanes);
    for (unsigned int i = groups; i < n && sum.tailCount < 3; ++i) {
        sum.tail[sum.tailCount++] = a[i] * b[i];
    }
}

inline void BaseCalculation::multipyAccumulateSamples(float* a, float* b, unsigned int n)
{
    ProductSum sum;
    accumulateProducts(sum, a, b, n);
    mSubSum = sum.total();
}
