/*
 * Averages samples over windows bounded by events, which may overlap. Each variant keeps its open
 * windows as a queue: a start appends one, a stop closes slot 0 and the others move down. A step
 * adds the block to the open windows first and then acts on the event, so a window takes in the
 * block that ends at its stop but not the one that ends at its start. A stop while idle or a fifth
 * start leads to StateError, and the variant's next step drops its windows and raises the reset
 * flag.
 */
#include "BaseCalculation.h"

#include "NE10.h"

#include <algorithm>

BaseCalculation::BaseCalculation()
{
    for (Variant& v : mVariants) {
        resetRmsStruct(v.rms);
    }
    // NE10 selects its function implementations here, so this has to run before addSamples calls
    // ne10_add_float.
    ne10_init();
}

BaseCalculation::~BaseCalculation() = default;

// A window without samples delivers the default value instead of dividing by zero. The state
// machine still reports it as finished, so calcRmsVariant scales the default just like a mean.
void BaseCalculation::calcInterval(rmsIntervallStruct& window, Quality*, unsigned int*, float* value)
{
    if (value == nullptr) {
        return;
    }
    if (window.count == 0) {
        TRACK_ERROR("Rms-Berechnung über einen Intervall der Länge 0!");
        *value = mDefaultValue;
        return;
    }
    *value = window.sum / static_cast<float>(window.count);
}

// Reconfiguring discards windows still open under the old masks without delivering them. maskUnion
// must stay the OR of both masks, because quietStep bypasses the state machine for event words
// that miss it.
void BaseCalculation::configRmsCalculationVariants(std::uint32_t startMask, std::uint32_t stopMask,
                                                   calculationVariant v)
{
    Variant& variant = mVariants[variantIndex(v)];
    variant.startMask = startMask;
    variant.stopMask = stopMask;
    variant.maskUnion = startMask | stopMask;
    variant.active = true;
    resetRmsStruct(variant.rms);
}

// With startMask 1 and stopMask 2, word 3 gives EventStopStart, word 2 EventStop and word 4
// EventNone. A bit present in both masks gives EventStopStart each time, which chains windows
// without a gap.
BaseCalculation::rmsEvents BaseCalculation::evalMeasWindowStartStop(calculationVariant v, std::uint32_t eventWord) const
{
    const Variant& variant = mVariants[variantIndex(v)];
    const bool start = (eventWord & variant.startMask) != 0;
    const bool stop = (eventWord & variant.stopMask) != 0;
    if (start && stop) {
        return EventStopStart;
    }
    if (start) {
        return EventStart;
    }
    return stop ? EventStop : EventNone;
}

// Finds the variant by address, so a copy of its rmsStruct yields 0. The result serves the error
// text.
std::uint32_t BaseCalculation::maskUnionOf(const rmsStruct& rms) const
{
    for (const Variant& v : mVariants) {
        if (&v.rms == &rms) {
            return v.maskUnion;
        }
    }
    return 0;
}

// Needs at least one open window and leaves the count to the caller. With three open, slot 0 is
// delivered, slots 1 and 2 move to 0 and 1, and slot 2 is emptied.
void BaseCalculation::finish(rmsStruct& rms, float* value, Quality* quality, unsigned int* events)
{
    calcInterval(rms.intervals[0], quality, events, value);
    for (int i = 1; i < rms.numParalellMeas; ++i) {
        moveMeasIntervall(rms.intervals[i - 1], rms.intervals[i]);
    }
    clearMeasIntervall(rms.intervals[rms.numParalellMeas - 1]);
}

bool BaseCalculation::rmsStateMachine(rmsStruct& rms, rmsEvents event, int n, float* value, Quality* quality,
                                      unsigned int* events, bool& reset)
{
    const unsigned int samples = n > 0 ? static_cast<unsigned int>(n) : 0u;
    switch (rms.state) {
    case StateIdle:
        if (event == EventStop) {
            TRACK_ERROR("State Machine Stop while IDLE");
            rms.state = StateError;
        } else if (event == EventStart || event == EventStopStart) {
            if (rms.numParalellMeas != 0) {
                TRACK_ERROR("rms.numParalellMeas =! 0 while State Machine Idle");
                // The increment below must end within 1 to 4: a leftover 4 would become 5, so the
                // reset brings it to 0 first.
                if (rms.numParalellMeas < 0 || rms.numParalellMeas >= kMaxParallelWindows) {
                    resetRmsStruct(rms);
                }
            }
            ++rms.numParalellMeas;
            rms.state = StateRunning;
        }
        return false;

    case StateRunning:
        if (rms.numParalellMeas >= 1 && rms.numParalellMeas <= kMaxParallelWindows) {
            switch (event) {
            case EventStart:
                addToAll(rms, samples);
                if (rms.numParalellMeas == kMaxParallelWindows) {
                    TRACK_ERROR("Max. Paralell Intervalls: evMsk: " << maskUnionOf(rms) << " cnt0:"
                                                                    << rms.intervals[0].count << " cnt1:"
                                                                    << rms.intervals[1].count << " cnt2:"
                                                                    << rms.intervals[2].count);
                    // There is no slot for a fifth window; the four open ones are lost when the
                    // next step resets the variant.
                    rms.state = StateError;
                } else {
                    // Slots past the count are kept empty, so raising the count is enough to open
                    // a window.
                    ++rms.numParalellMeas;
                }
                return false;
            case EventStopStart:
                addToAll(rms, samples);
                // The count stays as it is: the slot that finish empties at the end of the queue
                // becomes the newly opened window.
                finish(rms, value, quality, events);
                return true;
            case EventStop:
                addToAll(rms, samples);
                finish(rms, value, quality, events);
                if (--rms.numParalellMeas == 0) {
                    rms.state = StateIdle;
                }
                return true;
            default:
                addToAll(rms, samples);
                return false;
            }
        }
        // Running without an open window cannot arise: every path that
        // closes the last window goes to idle.
        if (event == EventStart) {
            rms.numParalellMeas = 1;
            return false;
        }
        TRACK_FATAL("illegal state!");
        if (event == EventStopStart) {
            // Nothing to close; the start opens a window.
            rms.numParalellMeas = 1;
        } else if (event == EventStop || rms.numParalellMeas != 0) {
            resetRmsStruct(rms);
        }
        return false;

    default:
        // Recovery takes up this whole step, and an event arriving with it is dropped. The flag is
        // raised here but not lowered, so the caller has to clear it.
        TRACK_ERROR("Error State reset State Machine");
        resetRmsStruct(rms);
        reset = true;
        return false;
    }
}

void BaseCalculation::reset()
{
    for (Variant& v : mVariants) {
        resetRmsStruct(v.rms);
    }
}

void BaseCalculation::clearOpenWindows()
{
    for (Variant& v : mVariants) {
        for (int i = 0; i < v.rms.numParalellMeas && i < kMaxParallelWindows; ++i) {
            clearMeasIntervall(v.rms.intervals[i]);
        }
    }
}

void BaseCalculation::resetRmsStruct(rmsStruct& rms)
{
    rms.state = StateIdle;
    rms.numParalellMeas = 0;
    // Unused slots are cleared too, since opening a window does not clear its slot.
    for (rmsIntervallStruct& w : rms.intervals) {
        clearMeasIntervall(w);
    }
}

void BaseCalculation::clearMeasIntervall(rmsIntervallStruct& window)
{
    // The crossing times stay: the frequency calculation writes them.
    window.sum = 0.0f;
    window.count = 0;
    window.quality = QualityFlags::Ok;
    window.events = 0;
    // The first period mark brings this to 0, so three marks count as two periods.
    window.periods = -1;
    window.realPart = 0.0f;
    window.imaginaryPart = 0.0f;
}

void BaseCalculation::moveMeasIntervall(rmsIntervallStruct& dst, rmsIntervallStruct& src) const
{
    // The copy takes the crossing times along, while src keeps its own. The fields cleared below
    // have to match clearMeasIntervall when a window gains a field.
    dst = src;
    src.sum = 0.0f;
    src.count = 0;
    src.quality = QualityFlags::Ok;
    src.events = 0;
    src.periods = -1;
    src.realPart = 0.0f;
    src.imaginaryPart = 0.0f;
}

std::int32_t BaseCalculation::getState(calculationVariant v) const
{
    return mVariants[variantIndex(v)].rms.state;
}

void BaseCalculation::addSamples(float* out, float* a, float* b, unsigned int n) const
{
    ne10_add_float(out, a, b, n);
}

// The result builds up in out, so c must be a different array: the first addition would overwrite
// it before it is read.
void BaseCalculation::addSamples(float* out, float* a, float* b, float* c, unsigned int n) const
{
    ne10_add_float(out, a, b, n);
    ne10_add_float(out, out, c, n);
}

void BaseCalculation::addSamples(float* out, float* a, float* b, float* c, float* d, unsigned int n) const
{
    ne10_add_float(out, a, b, n);
    ne10_add_float(out, out, c, n);
    ne10_add_float(out, out, d, n);
}

void BaseCalculation::setActivCalculationQuality(calculationVariant v, Quality q)
{
    rmsStruct& rms = mVariants[variantIndex(v)].rms;
    for (int i = 0; i < rms.numParalellMeas && i < kMaxParallelWindows; ++i) {
        // The flags move down the slots with their window and vanish when it closes; a window
        // opened later starts at Ok.
        rms.intervals[i].quality |= q;
    }
}
