/*
 * Simulates the feeding of one event trigger, half period by half period, without the real module.
 * ContainerRings::step() writes one slot of each voltage ring and then dispatches through the
 * shared TriggerList, where RmsTriggerDriver enters itself on construction. Each dispatch to
 * triggerEvent() refreshes the parameters, runs either the limit path or the voltage-change path,
 * advances the two recorders and, when output is due, hands a record to sendItq(). The trigger
 * state, the recorders and the output fields are shared by these steps, so their order matters.
 * initialize() belongs after construction and before the first step.
 */
#pragma once
// A stand-in for the RMS trigger module in tests and benchmarks: an
// EventTrigger with its rapid-voltage-change detector and dip classifier,
// driven in the order the module drives them (construction, initialisation,
// the half-period step under the trigger's lock, the reset input), with the
// rings the trigger container writes. Every record the trigger sends is
// kept with the number of the step that sent it.

#include "DisturbStateMachine.h"
#include "EventTrigger.h"
#include "TriggerList.h"
#include "TriggerStateMachine.h"
#include "logger/RmsLoggerNames.h"
#include "logger/TriggerRse.h"
#include "logger/TriggerRvc.h"

#include <DataXtq.h>
#include <RingbufferList.h>
#include <SystemTypeUtils.h>

#include <QMutexLocker>

#include <memory>
#include <vector>

namespace eventtest {

// The driver copies these settings and applies them again on each reset. At the 10 ms step of
// ContainerRings, 100 RMS items span 1 s and 18000 span 180 s; at 100 samples per step, 1800
// samples span 18 steps.
struct DriverConfig
{
    EnumTriggerType type = TriggerType::Dip;
    float threshold = 90.0f;
    float threshold2 = 0.0f;
    float hysteresis = 2.0f;
    bool enabledRms = false;
    int pretrigRms = 100;
    int maxRmsItems = 18000;
    bool enabledSamples = false;
    int pretrigSamples = 1800;
    int maxSampleItems = 3600;
    // Takes effect for the Dip type only; with other types rseStep() clears the evaluation on each
    // call.
    bool enabledRse = false;
    float rseLimit = 0.0f;
};

// One half period of the three phase voltages and their second harmonics.
struct Voltages
{
    float u[3] = {230.0f, 230.0f, 230.0f};
    float h2[3] = {0.0f, 0.0f, 0.0f};
};

// The step is the driver's own dispatch count, which also runs on during hold-off and while the
// trigger is disabled.
struct SentRecord
{
    long long step;
    ItqPointer record;
};

class RmsTriggerDriver : public EventTrigger
{
public:
    explicit RmsTriggerDriver(const DriverConfig& config) : mConfig(config)
    {
        // The list is given this object's address, so the driver must stay in place until its
        // destructor takes it out again.
        logger::TriggerList::getInstance()->addRmsTrigger(this);
        reset();
    }
    ~RmsTriggerDriver() override
    {
        closeReadPointers();
        logger::TriggersQuality::unregisterTrigger(this);
        logger::TriggerList::getInstance()->removeRmsTrigger(this);
    }

    bool initialize()
    {
        initTriggerBase();
        // Repeated after initTriggerBase() so that the settings from mConfig stand, whatever the
        // base initialisation wrote.
        reset();
        bool ok = createReadPointers();
        if (configuration.triggerType == TriggerType::Dip) {
            // The call stands left of && so that it runs even when createReadPointers() failed;
            // the result is true only if both succeeded.
            ok = mRse.initialize() && ok;
        }
        logger::TriggersQuality::registerTrigger(this);
        return ok;
    }

    // The module's reset input.
    void resetInput()
    {
        // The same lock as in triggerEvent(), so a reset cannot fall into the middle of a step.
        QMutexLocker lock(&triggerMutex());
        reset();
        // Set after reset() so that the reset cannot overwrite it. The next 200 dispatches that
        // find the trigger enabled and valid return early, 2 s at 10 ms each, and the 201st is
        // evaluated again.
        holdOffCount = 200;
    }

    Quality triggerEvent(unsigned rmsIndex, unsigned auxIndex, unsigned sampleIndex, ReferenceValues& references,
                         unsigned) override
    {
        QMutexLocker lock(&triggerMutex());
        // Counted before the early returns, so the number stays in line with the n of
        // ContainerRings::step() when both start together from 0.
        ++mStep;
        if (!isEnabledAndValid()) {
            return QualityFlags::Ok;
        }
        if (holdOffCount > 0) {
            --holdOffCount;
            return QualityFlags::Ok;
        }
        updateParameters(references, rmsIndex, sampleIndex);
        // Taken before the step functions change polyPhaseState, so that the counter update gets
        // the running flag from before the step along with the new states.
        const bool wasRunning = isRunning();
        const Quality q = configuration.triggerType == TriggerType::RapidVoltageChange
                              ? rvcStep(rmsIndex, sampleIndex, references)
                              : rmsLimitStep(rmsIndex, auxIndex, sampleIndex, references);
        TriggerStateMachine::updateTriggerCounter(polyPhaseState, mRmsDisturbState.state, mSampleDisturbState.state,
                                                  counter, wasRunning);
        currentQuality = q;
        // Read after the step, so a voltage change that starts in this half period already counts
        // as running.
        const bool force = configuration.triggerType == TriggerType::RapidVoltageChange && isRunning();
        if (isOutputReady(force)) {
            checkOutputState(polyPhaseState);
            // Copied for each trigger type. Only rvcStep() feeds mRvc with measurements, so for
            // the other types these fields don't describe the current event.
            mOutput.rvcStartUtc = mRvc.getUtcStart();
            mOutput.rvcDuration = mRvc.getDuration();
            mOutput.dUss = mRvc.getDussSystem();
            mOutput.dUmax = mRvc.getDumaxSystem();
            sendItq(getOutputData(mRse.getRseTriggerResult(), mRvc.getNumValues(), mConfig.maxRmsItems,
                                  mConfig.maxSampleItems, configuration.triggerType));
            mOutputSent = true;
        } else {
            mOutputSent = false;
        }
        // Saved last: during the output decision above it still holds the state of the previous
        // evaluated step. Early returns leave it as it was.
        previousPolyPhaseState = polyPhaseState;
        return q;
    }

    // Takes the place of the real sending. The count goes up even when records are not kept, so a
    // long run can count its output without the vector growing.
    void sendItq(ItqPointer record) override
    {
        if (mKeepRecords) {
            records.push_back({mStep, record});
        }
        ++sentCount;
    }

    logger::TriggerRvc& rvc() { return mRvc; }
    logger::TriggerRse& rse() { return mRse; }
    // The number of the latest dispatch, counted from 0.
    long long step() const { return mStep; }
    void keepRecords(bool keep) { mKeepRecords = keep; }

    std::vector<SentRecord> records;
    long long sentCount = 0;

private:
    void applyConfiguration()
    {
        const DriverConfig& c = mConfig;
        configuration.enabled = true;
        configuration.triggerType = c.type;
        setThreasholdHysteresis(c.threshold, c.threshold2, c.hysteresis);
        mRmsDisturbState.enabled = c.enabledRms;
        mRmsDisturbState.pretriggerCount = c.pretrigRms;
        mRmsDisturbState.maxCount = c.maxRmsItems;
        // SnapShot and Transient record a fixed length after the trigger, here the full maximum;
        // the other types get 0. With the defaults that is 18000 against 0 items.
        mRmsDisturbState.posttriggerCount =
            c.type == TriggerType::SnapShot || c.type == TriggerType::Transient ? c.maxRmsItems : 0;
        mSampleDisturbState.enabled = c.enabledSamples;
        mSampleDisturbState.pretriggerCount = c.pretrigSamples;
        mSampleDisturbState.posttriggerCount = c.maxSampleItems;
        mSampleDisturbState.maxCount = c.maxSampleItems;
        mOutput.triggerType = c.type;
        // Comes after type and thresholds are set, so that the phases are given the finished
        // configuration.
        for (TriggerBase& phase : mPhaseTrigger) {
            phase.setTriggerConfiguration(configuration);
        }
    }

    void reset()
    {
        EventTrigger::resetStates();
        mOutputSent = false;
        mRvc.initialize();
        mOutput.resetStates();
        // Has to follow the resets of the base states and of mOutput, because it writes the
        // recorder settings and the output's trigger type.
        applyConfiguration();
        mRse.clearStates();
    }

    void updateParameters(const ReferenceValues& r, unsigned rmsIndex, unsigned sampleIndex)
    {
        // The phase count and validity are derived from the system type, so they are worked out
        // again only when it changes.
        if (r.systemType != configuration.systemType) {
            configuration.systemType = r.systemType;
            configuration.numPhases = SystemTypeUtils::getNumPhases(r.systemType);
            validity = SystemTypeUtils::getValidity(r.systemType);
        }
        if (r.systemFrequency != configuration.systemFrequency) {
            configuration.systemFrequency = r.systemFrequency;
            mRvc.setSystemFrequency(r.systemFrequency);
        }
        configuration.referenceValue = r.voltageReference;
        // Done on each step because the reference voltage can change each time, and the phases
        // must have it before their limits are checked.
        for (TriggerBase& phase : mPhaseTrigger) {
            phase.setTriggerConfiguration(configuration);
        }
        mOutput.systemType = r.systemType;
        mOutput.systemFrequency = r.systemFrequency;
        mOutput.rmsIndex = rmsIndex;
        mOutput.sampleIndex = sampleIndex;
        mOutput.referenceValue = r.voltageReference;
        mOutput.phase1.reference = r.voltageReference;
        mOutput.phase2.reference = r.voltageReference;
        mOutput.phase3.reference = r.voltageReference;
    }

    // Both recorders get the same trigger state, but each has its own index, ring size and counts,
    // so they can be in different states at the same time.
    void advanceRecordings(TriggerState s, unsigned rmsIndex, unsigned sampleIndex)
    {
        mRmsDisturbState.state = DisturbStateMachine::calcDisturbState(s, mRmsDisturbState, static_cast<int>(rmsIndex),
                                                                       DisturbStateMachine::RmsRingSize);
        mSampleDisturbState.state = DisturbStateMachine::calcDisturbState(
            s, mSampleDisturbState, static_cast<int>(sampleIndex), DisturbStateMachine::SampleRingSize);
    }

    Quality rmsLimitStep(unsigned rmsIndex, unsigned auxIndex, unsigned sampleIndex, ReferenceValues& r)
    {
        Quality q = QualityFlags::Ok;
        for (TriggerBase& phase : mPhaseTrigger) {
            phase.getRmsBufferValue(rmsIndex, phase.parameters, true, false);
            q |= phase.parameters.quality;
        }
        // A read error leaves before the trigger state, recorders and RSE evaluation are touched,
        // so they keep their values from the previous step.
        if ((q & QualityFlags::AdcDevReadError) != 0) {
            return q;
        }
        // Stays Armed when the data is not valid, so invalid data also takes a running event back
        // to Armed.
        TriggerState s = TriggerStates::Armed;
        if (isDataValid()) {
            for (int k = 0; k < NumPhases; ++k) {
                TriggerBase& phase = mPhaseTrigger[k];
                const float reference = getReferenceValue(r, configuration.triggerType, k);
                phase.parameters.state = phase.checkPhaseLimit(reference, phase.parameters, k);
            }
            // The last argument is still the state of the previous step; the member is overwritten
            // only below.
            s = getPolyPhaseState(configuration.systemType, mPhaseTrigger[0].parameters, mPhaseTrigger[1].parameters,
                                  mPhaseTrigger[2].parameters, polyPhaseState);
            updateEventValues(s, r);
        }
        polyPhaseState = s;
        advanceRecordings(s, rmsIndex, sampleIndex);
        q |= getQuality(s);
        // Must follow the assignment of polyPhaseState, which rseStep() switches on.
        rseStep(auxIndex);
        return q;
    }

    // Keeps the extremes per phase. With y = 230 and values 200 at the start, then 180 and 210
    // while active, the minimum is 180, the maximum 210 and the depth 50; the depth does not
    // shrink as the voltage recovers.
    void updateEventValues(TriggerState s, const ReferenceValues& r)
    {
        logger::PhaseInfos* info[NumPhases] = {&mOutput.phase1, &mOutput.phase2, &mOutput.phase3};
        const float y = getScaleFactor(r.systemType) * r.voltageReference;
        for (int k = 0; k < NumPhases; ++k) {
            const float v = mPhaseTrigger[k].parameters.value;
            if (s == TriggerStates::Start) {
                info[k]->minimum = v;
                info[k]->maximum = v;
            }
            // Steps with the Modifier bit set leave the extremes and the depth unchanged.
            if (TriggerStates::isActive(s) && (s & TriggerStates::Modifier) == 0) {
                info[k]->minimum = std::min(info[k]->minimum, v);
                info[k]->maximum = std::max(info[k]->maximum, v);
                info[k]->depth = y - info[k]->minimum;
            }
        }
    }

    void rseStep(unsigned auxIndex)
    {
        if (configuration.triggerType != TriggerType::Dip || !mConfig.enabledRse) {
            mRse.clearStates();
            return;
        }
        mRse.setLimit(mConfig.rseLimit);
        const bool running = mRse.isRunning();
        const RmsTimeOrder order = getRmsTimeOrder(mPhaseTrigger[0].parameters.valueTime,
                                                   mPhaseTrigger[1].parameters.valueTime,
                                                   mPhaseTrigger[2].parameters.valueTime);
        switch (TriggerStates::low(polyPhaseState)) {
        case TriggerStates::Start:
            // Two separate loops: all three start indices are set before the first phase is
            // evaluated.
            for (int k = 0; k < NumPhases; ++k) {
                mRse.setStartIndex(auxIndex, order, k, triggerFlags);
            }
            for (int k = 0; k < NumPhases; ++k) {
                mRse.preTriggerPhase(k);
            }
            break;
        case TriggerStates::Running:
            mRse.triggerPhases(auxIndex);
            break;
        case TriggerStates::End:
            // The end indices come first, then the last evaluation of the phases, and only then
            // the result type that is calculated from it.
            for (int k = 0; k < NumPhases; ++k) {
                mRse.setEndIndex(auxIndex, order, k, triggerFlags);
            }
            mRse.triggerPhases(auxIndex);
            mRse.setRseTriggerResult(mRse.calculateRseTriggerType());
            break;
        case TriggerStates::Armed:
            // An evaluation that still runs once the trigger is armed again is carried on here;
            // without one, nothing is done.
            if (running) {
                mRse.checkRunning(static_cast<int>(auxIndex));
                mRse.triggerPhases(auxIndex);
            }
            break;
        default:
            break;
        }
    }

    Quality rvcStep(unsigned rmsIndex, unsigned sampleIndex, const ReferenceValues& r)
    {
        const float uref = r.voltageReference;
        const float t = configuration.upperLimit;
        const float l = configuration.lowerLimit;
        mRvc.setSystemType(r.systemType);
        // The limits are percentages of the reference. With uref 230, upperLimit 5 and lowerLimit
        // 2, the arguments are 230, 11.5 and 6.9.
        mRvc.setLimitParameters(uref, uref * t / 100.0f, uref * (t - l) / 100.0f);
        mRvc.incStartCounter();
        const bool phaseToPhase = SystemTypes::isPhaseToPhase(r.systemType);
        for (int k = 0; k < NumPhases; ++k) {
            // Exactly one of the two flags is true, so the reader is chosen for either
            // phase-to-neutral or phase-to-phase voltages, never both.
            mRvc.readMinMaxValues(getReader(static_cast<unsigned>(k), !phaseToPhase, phaseToPhase), rmsIndex, k);
        }
        polyPhaseUtc = mRvc.getCurrentUtc();
        // Still the state of the previous step. Quality is cleared only while armed, so that it
        // can build up over a running event.
        if (polyPhaseState == TriggerStates::Armed) {
            mRvc.clearAggregatedQuality();
        }
        for (unsigned k = 0; k < NumPhases; ++k) {
            mRvc.calculateSteadyState(k);
        }
        polyPhaseState = mRvc.getPolyPhaseState();
        triggerFlags = mRvc.getTriggerSource();
        // In this case the recorders are reset instead of advanced, and their counts are then
        // taken from mConfig again.
        if (mRvc.isPQtriggered(logger::TriggersQuality::getQualityFlags())) {
            DisturbStateMachine::resetDisturbState(mRmsDisturbState);
            DisturbStateMachine::resetDisturbState(mSampleDisturbState);
            applyConfiguration();
        } else {
            advanceRecordings(polyPhaseState, rmsIndex, sampleIndex);
        }
        return getQuality(polyPhaseState);
    }

    DriverConfig mConfig;
    logger::TriggerRvc mRvc;
    logger::TriggerRse mRse;
    // Starts at -1 because triggerEvent() increments first, which gives the first dispatch the
    // number 0.
    long long mStep = -1;
    bool mKeepRecords = true;
};

// The rings the trigger container writes: the six voltages (150 values),
// the three line-to-neutral second harmonics (15) and "SampleQuality". The
// owner writes one half period at a time.
class ContainerRings
{
public:
    static constexpr int RmsSize = 150;
    static constexpr int AuxSize = 15;
    // Used only to advance the sample index, which wraps at 21600, that is after 216 steps.
    static constexpr unsigned SamplesPerStep = 100;

    ContainerRings() : mList(QStringLiteral("TestContainer")), mQualityList(QStringLiteral("TestContainer"))
    {
        static const unsigned voltages[6] = {0, 1, 2, 4, 5, 6};
        for (int k = 0; k < 6; ++k) {
            mRms[k] = mList.createWritePointer(RmsLoggerNames::getRmsRingbufferName(voltages[k], false), RmsSize, 0);
            // Done up front because step() writes into the ring memory directly by index.
            buffer(mRms[k])->setFull();
        }
        static const char* const h2[6] = {"H2_U1N", "H2_U2N", "H2_U3N", "H2_U12", "H2_U23", "H2_U31"};
        for (int k = 0; k < 6; ++k) {
            mH2[k] = mList.createWritePointer(QString::fromLatin1(h2[k]), AuxSize, 0);
            buffer(mH2[k])->setFull();
        }
        mQuality = mQualityList.createWritePointer(QStringLiteral("SampleQuality"), 21600, 3600);
    }
    ~ContainerRings()
    {
        // Iterates by reference so that the release works on the member pointer itself, not on a
        // copy.
        for (auto*& w : mRms) {
            mList.releaseWritePointer(w);
        }
        for (auto*& w : mH2) {
            mList.releaseWritePointer(w);
        }
        mQualityList.releaseWritePointer(mQuality);
    }
    // A copy would release the same write pointers a second time.
    ContainerRings(const ContainerRings&) = delete;
    ContainerRings& operator=(const ContainerRings&) = delete;

    // Step n (from 0): the phase voltages and second harmonics, time n x 10 ms;
    // then one dispatch through the trigger list. Line-to-line values are
    // the phase values times sqrt 3.
    Quality step(long long n, const float u[3], const float h2[3], ReferenceValues& references)
    {
        // n must not be negative. For n = 217 the RMS index is 67, the aux index 7, the sample
        // index 100 and the time 1002 s plus 170000000 ns.
        const unsigned rmsIndex = static_cast<unsigned>(n % RmsSize);
        const unsigned auxIndex = static_cast<unsigned>(n % AuxSize);
        const unsigned sampleIndex = static_cast<unsigned>((n * SamplesPerStep) % 21600);
        const Timespec32 time(static_cast<std::int32_t>(1000 + n / 100),
                              static_cast<std::int32_t>((n % 100) * 10000000));
        for (int k = 0; k < 6; ++k) {
            DataXtq<float>& e = buffer(mRms[k])->memory()[rmsIndex];
            e.mTime = time;
            e.mQuality = QualityFlags::Ok;
            // Each line-to-line value follows one phase alone: phases of 200, 230 and 230 give
            // about 346.4, 398.4 and 398.4.
            e.mValue = k < 3 ? u[k] : u[k - 3] * 1.7320508f;
            DataXtq<float>& h = buffer(mH2[k])->memory()[auxIndex];
            h.mTime = time;
            h.mQuality = QualityFlags::Ok;
            h.mValue = k < 3 ? h2[k] : 0.0f;
        }
        // Dispatched only after all twelve rings hold this step, so the trigger never reads a slot
        // that is half written.
        return logger::TriggerList::getInstance()->triggerEvent(rmsIndex, auxIndex, sampleIndex, references, 0);
    }

    // Gives the same time that step() writes for n, so that a test can compare it with the times
    // in a record.
    static timespec timeOf(long long n)
    {
        timespec t {};
        t.tv_sec = 1000 + n / 100;
        t.tv_nsec = (n % 100) * 10000000;
        return t;
    }

private:
    static Ringbuffer<DataXtq<float>>* buffer(RB_WritePointer<DataXtq<float>>* w)
    {
        // The cast is unchecked and relies on the pointers having been created by a RingbufferList
        // of this element type.
        return static_cast<Ringbuffer<DataXtq<float>>*>(w->getInterface());
    }

    RingbufferList<DataXtq<float>> mList;
    RingbufferList<strEQT> mQualityList;
    RB_WritePointer<DataXtq<float>>* mRms[6] = {};
    RB_WritePointer<DataXtq<float>>* mH2[6] = {};
    RB_WritePointer<strEQT>* mQuality = nullptr;
};

} // namespace eventtest
