#pragma once
// The common base of every power-quality trigger: its configuration (kind,
// measuring system, limits), the parameters of one phase, the poly-phase
// state with its time, the start and end time of the current event, the
// source bits and the quality the trigger contributes. The RMS event trigger
// is a TriggerBase holding three more, one per phase; the signal-voltage
// trigger module is one directly. The registries (logger::TriggerList,
// logger::TriggersQuality) reach the triggers through the virtual
// operations.

#include "TriggerTypes.h"

#include <QualityFlags.h>
#include <XtqTypes.h>

#include <ctime>
#include <memory>

class RingbufferPointerInterface;
template <typename T>
class RB_ReadPointer;
template <typename T>
struct DataXtq;

namespace logger {
struct PhaseInfos;
}

// Copied as a whole by setTriggerConfiguration.
struct TriggerConfiguration
{
    bool enabled = false;
    EnumTriggerType triggerType = 0;
    EnumSystemType systemType = 0;
    EnumSysFreq systemFrequency = 0;
    float referenceValue = 0.0f;
    std::int32_t numPhases = 0;
    // Percent of the reference, except for the current changes (8, 9), where
    // they are absolute steps added to the previous value.
    float lowerLimit = 0.0f; // a maximum kind ends / a minimum kind starts here
    float upperLimit = 0.0f; // a maximum kind starts / a minimum kind ends here
    float hysteresis = 0.0f;
};

// The state of one phase.
class TriggerParameters
{
public:
    TriggerParameters() = default;
    TriggerParameters(const TriggerParameters&) = default;
    TriggerParameters& operator=(const TriggerParameters&) = default;
    virtual ~TriggerParameters() = default;

    // Every field but index.
    bool operator==(const TriggerParameters& o) const;
    bool operator!=(const TriggerParameters& o) const { return !(*this == o); }

    bool valid = false;   // a value was read for this step
    bool active = false;  // the phase is in start, running or end
    float value = 0.0f;
    float previousValue = 0.0f;
    timespec valueTime {};
    timespec stateTime {};
    Quality quality = QualityFlags::Ok; // without the voltage-event bits
    TriggerState state = 0;
    std::uint32_t index = 0;            // ring-buffer index of the value
};

// The references handed with each half-period step.
struct ReferenceValues
{
    EnumSystemType systemType = SystemTypes::Default;
    EnumSysFreq systemFrequency = 0;
    std::int32_t synchronisationChannel = 0;
    float voltageReference = 0.0f;
    float currentReference = 0.0f;
    float phaseReference1 = 0.0f;
    float phaseReference2 = 0.0f;
    float phaseReference3 = 0.0f;
};

class TriggerBase
{
public:
    // triggerRef value that selects the per-phase references.
    static constexpr std::int32_t PhaseReferences = 2;

    TriggerBase();
    // Copies as copyTriggerBase: no phase parameters, no read pointers.
    TriggerBase(const TriggerBase& other);
    TriggerBase& operator=(const TriggerBase&) = delete;
    virtual ~TriggerBase() = default;

    virtual void resetStates();
    // A reset from outside the trigger's step (an invalid acquisition
    // record, a change of the current modules, the reset input): a trigger
    // that is in an event or recording first closes it with a record that
    // carries the reason. The base has nothing to close.
    virtual void closeAndResetStates(Quality reason)
    {
        (void)reason;
        resetStates();
    }
    virtual bool createReadPointers() { return true; }
    virtual void closeReadPointers() {}
    virtual Quality triggerEvent(unsigned rmsIndex, unsigned auxIndex, unsigned sampleIndex, ReferenceValues& references,
                                 unsigned pruStatus);
    virtual Quality triggerDigitalValues(unsigned auxIndex, unsigned sampleIndex);
    virtual Quality triggerEventFlags(unsigned a, unsigned b, timespec time, unsigned char const* flags);
    virtual void triggerSignal(std::shared_ptr<Xtq<float, Quality> const> value, EnumSystemType systemType, float x);
    virtual bool isInvalid();
    virtual bool isClockChanged();
    virtual bool isConfigChanged();
    virtual bool isDataValid();
    virtual EnumTriggerType getTriggerType() { return configuration.triggerType; }
    virtual void setTriggerType(EnumTriggerType type) { configuration.triggerType = type; }
    virtual Quality getCurrentQuality() { return currentQuality; }
    virtual void sendItq(ItqPointer) {}
    virtual void triggerVtqInput(float, timespec, int) {}
    virtual bool isOutputReady(bool force);

    // System type 10 and its phases and validity, then the base's reset.
    void initTriggerBase();
    void copyTriggerBase(const TriggerBase& other);
    bool operator==(const TriggerBase& other) const;
    bool operator!=(const TriggerBase& other) const { return !(*this == other); }
    void setTriggerConfiguration(const TriggerConfiguration& c) { configuration = c; }
    void setReadBufferPointers(RingbufferPointerInterface* first, RingbufferPointerInterface* second);
    bool isEnabledAndValid() const { return configuration.enabled && configuration.triggerType != 0; }

    // Limits from the module's threshold, second threshold and hysteresis.
    void setThreasholdHysteresis(float threshold, float threshold2, float hysteresis);
    // sqrt 3 for the phase-to-phase systems, else 1.
    static float getScaleFactor(EnumSystemType systemType);
    float getReferenceValue(ReferenceValues& references, EnumTriggerType type, int kind);
    // The event bit of the kind while the state word is exactly start or running.
    Quality getQuality(TriggerState state);

    // Next state of one phase.
    TriggerState checkPhaseLimit(float const& reference, TriggerParameters& phase, int phaseIndex);
    // Next poly-phase state; updates triggerFlags and polyPhaseUtc.
    TriggerState getPolyPhaseState(EnumSystemType systemType, TriggerParameters& p1, TriggerParameters& p2,
                                   TriggerParameters& p3, TriggerState current);
    timespec getFirstUtc(TriggerParameters& p1, TriggerParameters& p2, TriggerParameters& p3, EnumPqEventSource sources);
    timespec getLastUtc(TriggerParameters& p1, TriggerParameters& p2, TriggerParameters& p3, EnumPqEventSource sources);
    timespec getPolyPhaseUtc(TriggerState state, bool orCombined, EnumPqEventSource sources, TriggerParameters& p1,
                             TriggerParameters& p2, TriggerParameters& p3);
    void checkStartStopState(TriggerState state, TriggerState& outputState, TriggerParameters& phase);
    void resetEventValues(TriggerState state, logger::PhaseInfos& info, float value);
    // Reads the value at a ring index through the first or second read pointer.
    void getRmsBufferValue(unsigned index, TriggerParameters& phase, bool useFirst, bool useSecond);
    static RmsTimeOrder getRmsTimeOrder(timespec t1, timespec t2, timespec t3);
    static void resetTriggerParameter(TriggerParameters& phase);

    TriggerConfiguration configuration;
    std::int32_t counter = 0;
    std::int32_t triggerRef = 0;
    std::int32_t validity = 0;
    std::int32_t channelIndex = 0;
    TriggerParameters parameters;
    TriggerState polyPhaseState = 0;
    TriggerState previousPolyPhaseState = 0;
    timespec polyPhaseUtc {};
    timespec startUtc {};
    timespec endUtc {};
    EnumPqEventSource triggerFlags = 0;
    Quality currentQuality = QualityFlags::Ok;
    bool oneShotPending = false;
    std::uint32_t digitalValue = 0;
    std::uint32_t previousDigitalValue = 0;
    EnumPruStatus pruStatus = 0;
    std::int32_t holdOffCount = 0;
    RingbufferPointerInterface* firstReadPointer = nullptr;  // not owned
    RingbufferPointerInterface* secondReadPointer = nullptr; // not owned

private:
    void resetBase();
};
