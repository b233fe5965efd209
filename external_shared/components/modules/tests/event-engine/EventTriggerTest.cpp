// The RMS event trigger with its rapid-voltage-change detection and dip
// classification, driven through the trigger list by a stand-in of the RMS
// trigger module over rings written step by step.

#include "RmsTriggerDriver.h"

#include "TriggerList.h"
#include "logger/TriggerRmsOutput.h"

#include <OxTestSupport.h>
#include <TrackObject.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

using eventtest::ContainerRings;
using eventtest::DriverConfig;
using eventtest::RmsTriggerDriver;
using eventtest::Voltages;
using logger::TriggerRmsOutput;
using namespace TriggerStates;

namespace {

using Scenario = std::function<Voltages(long long)>;

// The reference values the rings get with each step: 230 V nominal, and system frequency 0, for
// which the change detector uses a window of 100 values.
ReferenceValues nominal230()
{
    ReferenceValues r;
    r.systemType = SystemTypes::Default;
    r.systemFrequency = 0;
    r.voltageReference = 230.0f;
    return r;
}

// Writes one step after the other into the rings, which also drives the triggers. The scenario
// gets the absolute step number, so a second call with first set to the next step continues the
// same signal without a gap.
void run(ContainerRings& rings, const Scenario& scenario, long long steps, long long first = 0)
{
    ReferenceValues r = nominal230();
    for (long long n = first; n < first + steps; ++n) {
        const Voltages v = scenario(n);
        rings.step(n, v.u, v.h2, r);
    }
}

// Unpacks a record the way its receiver would, so the tests check what was sent and not the
// trigger's own fields.
TriggerRmsOutput decode(const ItqPointer& record)
{
    TriggerRmsOutput out;
    out.getItqValues(record);
    return out;
}

std::vector<long long> stepsOf(const RmsTriggerDriver& t)
{
    std::vector<long long> steps;
    for (const auto& r : t.records) {
        steps.push_back(r.step);
    }
    return steps;
}

class EventTriggerTest : public ::testing::Test
{
protected:
    // The quality flags in TriggersQuality are static and shared by all triggers. Without the
    // clear, a voltage event flagged in one test could cancel a detection in the next.
    void TearDown() override { logger::TriggersQuality::clear(); }
};

// --- the RMS event trigger on its own ---------------------------------------

TEST_F(EventTriggerTest, ReadPointersFollowTheTriggerType)
{
    // Per trigger type, the rings behind the first reader of each phase, and whether there is a
    // second reader per phase. Only the two voltage types here have second readers; frequency and
    // imbalance read a single ring, and the last two types read none. The sample quality reader is
    // there for all of them.
    struct Case
    {
        EnumTriggerType type;
        const char* first[3];
        bool second;
    } cases[] = {
        {TriggerType::Dip, {"u1n_rmslogger", "u2n_rmslogger", "u3n_rmslogger"}, true},
        {TriggerType::RapidVoltageChange, {"u1n_rmslogger", "u2n_rmslogger", "u3n_rmslogger"}, true},
        {TriggerType::CurrentSwell, {"i1_rmslogger", "i2_rmslogger", "i3_rmslogger"}, false},
        {TriggerType::Frequency, {"SysFreq", nullptr, nullptr}, false},
        {TriggerType::Imbalance, {"une_rmslogger", nullptr, nullptr}, false},
        {TriggerType::DigitalOn, {nullptr, nullptr, nullptr}, false},
        {6, {nullptr, nullptr, nullptr}, false},
    };
    auto& registry = RingbufferList<DataXtq<float>>::registry();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EventTrigger t;
        t.configuration.triggerType = c.type;
        ASSERT_TRUE(t.createReadPointers());
        ASSERT_NE(t.sampleQualityReader(), nullptr);
        for (unsigned k = 0; k < 3; ++k) {
            RingbufferPointerInterface* first = t.getReader(k, true, false);
            if (c.first[k] == nullptr) {
                EXPECT_EQ(first, nullptr) << k;
            } else {
                ASSERT_NE(first, nullptr) << k;
                // Comparing with the registry entry shows that the reader sits on the shared
                // buffer of that name and not on one of its own.
                EXPECT_EQ(first->getInterface(), registry.value(QString::fromLatin1(c.first[k]))) << k;
            }
            EXPECT_EQ(t.getReader(k, false, true) != nullptr, c.second) << k;
            EXPECT_EQ(t.getReader(k, false, false), nullptr);
        }
        // A second call makes nothing twice.
        RingbufferPointerInterface* before = t.getReader(0, true, false);
        // Pointers and live count are taken before the second call: equal addresses show that the
        // readers were kept, and the equal count that no further ones were opened beside them.
        RB_ReadPointer<strEQT>* quality = t.sampleQualityReader();
        const int live = RB_ReadPointer<DataXtq<float>>::sCount;
        ASSERT_TRUE(t.createReadPointers());
        EXPECT_EQ(t.getReader(0, true, false), before);
        EXPECT_EQ(t.sampleQualityReader(), quality);
        EXPECT_EQ(RB_ReadPointer<DataXtq<float>>::sCount, live);
        t.closeReadPointers();
        EXPECT_EQ(t.getReader(0, true, false), nullptr);
        EXPECT_EQ(t.sampleQualityReader(), nullptr);
        // The buffers nobody writes or reads are gone again.
        EXPECT_FALSE(registry.contains(QStringLiteral("u1n_rmslogger")));
        EXPECT_FALSE(RingbufferList<strEQT>::registry().contains(QStringLiteral("SampleQuality")));
    }
}

// A dip trigger opens six readers, two for each of three phases, while a frequency trigger needs
// just one. Closing must therefore go by what is open and not by the type set at that moment, or
// five readers would stay behind and keep their buffers alive.
TEST_F(EventTriggerTest, ClosingAfterATypeChangeLeavesNoReaderBehind)
{
    const int live = RB_ReadPointer<DataXtq<float>>::sCount;
    EventTrigger t;
    t.configuration.triggerType = TriggerType::Dip;
    ASSERT_TRUE(t.createReadPointers());
    EXPECT_EQ(RB_ReadPointer<DataXtq<float>>::sCount, live + 6);
    t.configuration.triggerType = TriggerType::Frequency;
    t.closeReadPointers();
    EXPECT_EQ(RB_ReadPointer<DataXtq<float>>::sCount, live);
    EXPECT_TRUE(RingbufferList<DataXtq<float>>::registry().isEmpty());
}

TEST_F(EventTriggerTest, RunningCoversRecordingsAfterTheEvent)
{
    // Start, Running and End of the trigger itself count as running, with or without Modifier. A
    // plainly armed trigger still counts while one of its recordings is in Running or End. With
    // Armed and Modifier together, or in Initial, a running recording does not count.
    struct Case
    {
        TriggerState trigger, rms, sample;
        bool running;
    } cases[] = {
        {Start, Armed, Armed, true},     {Running, 0, 0, true},       {End, 0, 0, true},
        {Armed, Armed, Running, true},   {Armed, End, Armed, true},   {Armed, Armed, Armed, false},
        {Armed | Modifier, Armed, Running, false}, {Initial, Running, Running, false},
        {Running | Modifier, 0, 0, true},
    };
    for (const Case& c : cases) {
        EventTrigger t;
        t.polyPhaseState = c.trigger;
        t.mRmsDisturbState.state = c.rms;
        t.mSampleDisturbState.state = c.sample;
        EXPECT_EQ(t.isRunning(), c.running) << c.trigger << " " << c.rms << " " << c.sample;
    }
}

TEST_F(EventTriggerTest, InvalidPhaseDataArmsTheTriggerAndItsRecordings)
{
    // One quality for each of the three checks below, and each is tried on each phase: a single
    // bad phase is enough to arm the whole trigger.
    const Quality bad[] = {QualityFlags::AdcDevReadError, QualityFlags::ClockChanged,
                           QualityFlags::ModuleConfigChanged};
    for (Quality q : bad) {
        for (int phase = 0; phase < 3; ++phase) {
            EventTrigger t;
            t.polyPhaseState = Running;
            t.counter = 7;
            t.mRmsDisturbState.state = Running;
            t.mSampleDisturbState.state = Start;
            // The poly-phase part's own quality does not take part.
            t.parameters.quality = QualityFlags::AdcDevReadError;
            // Taken before the phase gets its bad quality, so it shows that the trigger's own
            // parameters do not count, although they already carry a read error.
            EXPECT_TRUE(t.isDataValid());
            t.mPhaseTrigger[phase].parameters.quality = q;
            EXPECT_EQ(t.isInvalid(), q == QualityFlags::AdcDevReadError);
            EXPECT_EQ(t.isClockChanged(), q == QualityFlags::ClockChanged);
            EXPECT_EQ(t.isConfigChanged(), q == QualityFlags::ModuleConfigChanged);
            // Besides returning false, the call sets the state passed to it and both recordings to
            // Armed and clears the counter, so nothing of the interrupted event is carried on.
            EXPECT_FALSE(t.checkOutputState(t.polyPhaseState));
            EXPECT_EQ(t.polyPhaseState, Armed);
            EXPECT_EQ(t.mRmsDisturbState.state, Armed);
            EXPECT_EQ(t.mSampleDisturbState.state, Armed);
            EXPECT_EQ(t.counter, 0);
        }
    }
    // The counterpart with valid data: the call returns true, and neither the state nor the
    // counter is touched.
    EventTrigger t;
    t.polyPhaseState = Running;
    t.counter = 7;
    EXPECT_TRUE(t.checkOutputState(t.polyPhaseState));
    EXPECT_EQ(t.polyPhaseState, Running);
    EXPECT_EQ(t.counter, 7);
}

TEST_F(EventTriggerTest, OutputRecordAccumulatesSourcesUntilTheNextStart)
{
    EventTrigger t;
    // The RMS recording is enabled with 100 pre-trigger values, which the start record at the end
    // of the test has to announce.
    t.mOutput.rmsIndex = 40;
    t.mRmsDisturbState.enabled = true;
    t.mRmsDisturbState.pretriggerCount = 100;
    t.polyPhaseUtc = ContainerRings::timeOf(5);
    t.currentQuality = QualityFlags::VoltageDip;

    struct Step
    {
        TriggerState state;
        EnumPqEventSource flags;
        EnumPqEventSource expected;
    } steps[] = {
        {Start, PqEventSource::U1, PqEventSource::U1},
        {Running, PqEventSource::U2, PqEventSource::U1 | PqEventSource::U2},
        {End, PqEventSource::U3, PqEventSource::U1 | PqEventSource::U2 | PqEventSource::U3},
        {Start, PqEventSource::U2, PqEventSource::U2},
    };
    // All steps use the same trigger. Sources are added up while the event goes on, U1, then U2,
    // then U3, and the next Start begins with its own source alone.
    for (const Step& s : steps) {
        t.polyPhaseState = s.state;
        t.triggerFlags = s.flags;
        // The arguments are all different, so that each shows up in its own field: the first is
        // the classified type, then come the numbers of change, RMS and sample values, and the
        // last is the trigger type.
        const TriggerRmsOutput out = decode(t.getOutputData(TriggerType::FalseDip, 100, 18000, 3600, TriggerType::Dip));
        EXPECT_EQ(out.triggerSource, s.expected) << s.state;
        EXPECT_EQ(out.triggerState, s.state);
        EXPECT_EQ(out.triggerType, TriggerType::Dip);
        EXPECT_EQ(out.rseTriggerType, TriggerType::FalseDip);
        EXPECT_EQ(out.numRvcValues, 100);
        EXPECT_EQ(out.maxRmsItems, 18000);
        EXPECT_EQ(out.maxSampleItems, 3600);
        EXPECT_EQ(out.quality, QualityFlags::VoltageDip);
        EXPECT_EQ(out.time.tv_sec, t.polyPhaseUtc.tv_sec);
        EXPECT_EQ(out.time.tv_nsec, t.polyPhaseUtc.tv_nsec);
    }
    // At the start the RMS recording hands its pre-trigger values.
    t.polyPhaseState = Start;
    EXPECT_EQ(decode(t.getOutputData(2, 0, 0, 0, 2)).numRmsValues, 100);
}

// A copy takes over states and output values, but nothing that belongs to one object only: lock,
// read pointers and recording states are its own.
TEST_F(EventTriggerTest, CopyHasItsOwnLockAndNoReaders)
{
    EventTrigger t;
    t.configuration.triggerType = TriggerType::Dip;
    ASSERT_TRUE(t.createReadPointers());
    t.polyPhaseState = Running;
    t.mPhaseTrigger[1].parameters.state = Start;
    t.mOutput.dUmax = 3.5f;
    t.mRmsDisturbState.state = Running;
    EventTrigger copy(t);
    EXPECT_NE(&copy.triggerMutex(), &t.triggerMutex());
    // A lock that can be taken shows that the copy's mutex is free. It is released at once, since
    // a mutex must not be destroyed while it is held.
    EXPECT_TRUE(copy.triggerMutex().try_lock());
    copy.triggerMutex().unlock();
    EXPECT_EQ(copy.getReader(0, true, false), nullptr);
    EXPECT_EQ(copy.sampleQualityReader(), nullptr);
    EXPECT_EQ(copy.polyPhaseState, Running);
    EXPECT_EQ(copy.mOutput.dUmax, 3.5f);
    // The recording states stay with their trigger.
    EXPECT_EQ(copy.mRmsDisturbState.state, Initial);
    // The parameter pointers must lead into the copy's own phase triggers. Copied as they are,
    // they would point into the source and dangle once it is gone. Entries 1 and 4 both belong to
    // phase trigger 1.
    EXPECT_EQ(copy.mPhaseParameters[1], &copy.mPhaseTrigger[1].parameters);
    EXPECT_EQ(copy.mPhaseParameters[4], &copy.mPhaseTrigger[1].parameters);
    // Phase parameters are not copied, so the phase triggers differ.
    EXPECT_FALSE(copy == t);
    // With this state back to Initial the two compare equal, although the RMS recording runs in
    // one and not in the other: the comparison leaves the recording states out.
    t.mPhaseTrigger[1].parameters.state = Initial;
    EXPECT_TRUE(copy == t);
    t.closeReadPointers();
}

// --- driven through the trigger list ----------------------------------------

TEST_F(EventTriggerTest, RapidVoltageChangeReportsMaximumAndSteadyStateDeviation)
{
    // The rings are declared before the trigger and so outlive it, since locals are destroyed in
    // reverse order.
    ContainerRings rings;
    DriverConfig c;
    c.type = TriggerType::RapidVoltageChange;
    c.threshold = 3.0f;    // 6.9 V at 230 V
    c.hysteresis = 20.0f; // percent of the threshold: 1.38 V
    RmsTriggerDriver t(c);
    ASSERT_TRUE(t.initialize());

    // 230 V, at step 300 down to 205 V for five half periods, then 218 V.
    const long long change = 300;
    run(rings,
        [&](long long n) {
            Voltages v;
            if (n >= change) {
                v.u[0] = n < change + 5 ? 205.0f : 218.0f;
            }
            return v;
        },
        700);

    ASSERT_FALSE(t.records.empty());
    const TriggerRmsOutput first = decode(t.records.front().record);
    // 230 - 205 = 25 V is well above the threshold of 6.9 V, so the event starts in the very step
    // in which the voltage falls.
    EXPECT_EQ(t.records.front().step, change);
    EXPECT_EQ(first.triggerState, Start);
    EXPECT_EQ(first.triggerType, TriggerType::RapidVoltageChange);
    EXPECT_EQ(first.triggerSource, PqEventSource::U1);
    EXPECT_EQ(first.numRvcValues, 100);

    // A record in every step of the event, the last one at its end.
    const TriggerRmsOutput last = decode(t.records.back().record);
    EXPECT_EQ(last.triggerState, End);
    // The detector's window holds 100 values. 218 V begins at step 305, so the first window with
    // nothing else in it covers steps 305 to 404, and 300 + 5 + 99 is 404.
    const long long end = t.records.back().step;
    EXPECT_EQ(static_cast<long long>(t.records.size()), end - change + 1);
    // Steady again with the first window that holds only 218 V (with a
    // value of 205 V the window's minimum lies outside the narrowed band).
    EXPECT_EQ(end, change + 5 + 99);
    // The largest deviation is 230 - 205 = 25 V, and the one between the two steady states is 230
    // - 218 = 12 V.
    EXPECT_FLOAT_EQ(last.dUmax, 25.0f);
    EXPECT_FLOAT_EQ(last.dUss, 12.0f);
    EXPECT_EQ(last.rvcStartUtc.tv_sec, ContainerRings::timeOf(change).tv_sec);
    EXPECT_EQ(last.rvcStartUtc.tv_nsec, ContainerRings::timeOf(change).tv_nsec);
    // It ended with the last value before its first steady window.
    const timespec endTime = ContainerRings::timeOf(change + 5 - 1);
    // From step 300 to step 304 these are four steps, far fewer than the records: the event's
    // duration leaves out the window that was needed to notice that the voltage is steady again.
    const long long durationNs = (endTime.tv_sec - ContainerRings::timeOf(change).tv_sec) * 1000000000LL +
                                 (endTime.tv_nsec - ContainerRings::timeOf(change).tv_nsec);
    EXPECT_EQ(last.rvcDuration.tv_sec * 1000000000LL + last.rvcDuration.tv_nsec, durationNs);
    // Asking takes the mark away, so only the first call after an event returns true.
    EXPECT_TRUE(t.rvc().hasEventHappened());
    EXPECT_FALSE(t.rvc().hasEventHappened());
    EXPECT_EQ(t.polyPhaseState, Armed);
}

TEST_F(EventTriggerTest, RapidVoltageChangeWaitsForTheHoldOffAfterInitialisation)
{
    // The step of the voltage change and the step at which the event is expected to start. A
    // change during the hold-off is reported late, at step 150, as long as the window still holds
    // values from before it; one after the hold-off is reported at once.
    struct Case
    {
        long long change;
        long long start; // -1: none within the run
    } cases[] = {
        {50, -1}, // by step 150 the window holds only the new value
        {140, 150},
        {149, 150},
        {151, 151},
    };
    for (const Case& k : cases) {
        ContainerRings rings;
        DriverConfig c;
        c.type = TriggerType::RapidVoltageChange;
        c.threshold = 3.0f;
        c.hysteresis = 20.0f;
        RmsTriggerDriver t(c);
        ASSERT_TRUE(t.initialize());
        run(rings,
            [&](long long n) {
                Voltages v;
                if (n >= k.change) {
                    // Here phase 2 changes; 12 V below 230 V is beyond the threshold of 6.9 V.
                    v.u[1] = 218.0f;
                }
                return v;
            },
            160);
        long long start = -1;
        // Only the first Start counts; the running records after it would not tell when the event
        // began.
        for (const auto& r : t.records) {
            if (decode(r.record).triggerState == Start) {
                start = r.step;
                break;
            }
        }
        // Step numbers count from 0: step 150 is the 151st.
        EXPECT_EQ(start, k.start) << "change at " << k.change;
    }
}

TEST_F(EventTriggerTest, AVoltageEventOfAnotherTriggerCancelsTheDetection)
{
    ContainerRings rings;
    DriverConfig rvcConfig;
    rvcConfig.type = TriggerType::RapidVoltageChange;
    rvcConfig.threshold = 3.0f;
    rvcConfig.hysteresis = 20.0f;
    DriverConfig dipConfig;
    dipConfig.type = TriggerType::Dip;
    // The dip trigger is made and initialised before the change trigger. The case relies on it
    // evaluating first in each step, so that its flag is already set when the other one looks.
    RmsTriggerDriver dip(dipConfig);
    RmsTriggerDriver rvc(rvcConfig);
    ASSERT_TRUE(dip.initialize());
    ASSERT_TRUE(rvc.initialize());
    // A dip to 150 V at step 300: the dip trigger flags it before the RVC
    // trigger evaluates, so no RVC event starts.
    run(rings,
        [](long long n) {
            Voltages v;
            if (n >= 300 && n < 320) {
                v.u[0] = 150.0f;
            }
            return v;
        },
        360);
    // That the dip trigger has records shows that the dip was really seen; otherwise the empty
    // list of the change trigger would prove nothing. At the end, 40 steps after the dip, the
    // detector is steady and has no source left over.
    EXPECT_FALSE(dip.records.empty());
    EXPECT_TRUE(rvc.records.empty());
    EXPECT_TRUE(rvc.rvc().isSteadyState());
    EXPECT_EQ(rvc.rvc().getTriggerSource(), 0u);
}

// The detection arms only on a steady state between the dip and swell
// thresholds: held at 50 % from its start (no dip trigger to cancel it),
// it takes the voltage's return for no change; without the thresholds the
// return would be a change of 115 V.
TEST_F(EventTriggerTest, AChangeArmsOnlyOnASteadyStateBetweenTheDipAndSwellThresholds)
{
    for (const bool band : {true, false}) {
        SCOPED_TRACE(band ? "between 90 % and 110 %" : "without thresholds");
        ContainerRings rings;
        DriverConfig c;
        c.type = TriggerType::RapidVoltageChange;
        c.threshold = 3.0f;
        c.hysteresis = 50.0f;
        RmsTriggerDriver t(c);
        ASSERT_TRUE(t.initialize());
        if (band) {
            t.rvc().setEventBand(90.0f, 110.0f);
        }
        run(rings,
            [](long long n) {
                Voltages v;
                // 115 V is 50 % of 230 V, outside the band of 90 % to 110 %, and lasts well beyond
                // the window of 100 values, so the detector is steady at a level it may not arm
                // on.
                v.u[0] = n < 400 ? 115.0f : 230.0f;
                return v;
            },
            700);
        // With the band the return to 230 V gives no record. Without it the first record comes at
        // step 400, in the step of the return.
        EXPECT_EQ(t.records.empty(), band);
        if (!band) {
            EXPECT_EQ(t.records.front().step, 400);
            continue;
        }
        // Steady at the normal voltage, it arms: a step to 218 V is a change.
        run(rings,
            [](long long) {
                Voltages v;
                v.u[0] = 218.0f;
                return v;
            },
            300, 700);
        ASSERT_FALSE(t.records.empty());
        EXPECT_EQ(t.records.front().step, 700);
        EXPECT_EQ(decode(t.records.front().record).triggerState, Start);
    }
}

// A dip that comes while a change runs cancels the change: the detector is
// armed again (no event left running for ever) and says so once.
TEST_F(EventTriggerTest, ADipDuringAChangeDiscardsTheChange)
{
    ContainerRings rings;
    DriverConfig rvcConfig;
    rvcConfig.type = TriggerType::RapidVoltageChange;
    rvcConfig.threshold = 3.0f;
    rvcConfig.hysteresis = 50.0f;
    RmsTriggerDriver dip(DriverConfig {});
    RmsTriggerDriver rvc(rvcConfig);
    ASSERT_TRUE(dip.initialize());
    ASSERT_TRUE(rvc.initialize());
    // All three runs use this profile, and the step numbers go on from one to the next, so the
    // test can look at the detector just before the dip and right after it. The change begins at
    // step 200 on all phases, the dip at step 220 on phase 1.
    auto profile = [](long long n) {
        Voltages v;
        for (float& u : v.u) {
            u = n >= 200 ? 218.0f : 230.0f;
        }
        if (n >= 220 && n < 230) {
            v.u[0] = 150.0f;
        }
        return v;
    };
    // Steps 0 to 219: the change is still running, as the window of 100 values cannot hold only
    // 218 V after 20 steps.
    run(rings, profile, 220);
    EXPECT_EQ(rvc.rvc().getPolyPhaseState(), Running);
    EXPECT_FALSE(rvc.rvc().takeCancelled());
    // Just one step, the first of the dip. 150 V is below 90 % of 230 V, which is 207 V, and this
    // single step must already put the detector back to Armed.
    run(rings, profile, 1, 220);
    EXPECT_EQ(rvc.rvc().getPolyPhaseState(), Armed);
    // Reading the mark clears it, hence true once and then false.
    EXPECT_TRUE(rvc.rvc().takeCancelled());
    EXPECT_FALSE(rvc.rvc().takeCancelled());
    // Steps 221 to 620 take in the rest of the dip and a long stretch at 218 V. The detector
    // settles on the new level and stays armed; the discarded change is not taken up again.
    run(rings, profile, 400, 221);
    EXPECT_EQ(rvc.rvc().getPolyPhaseState(), Armed);
    EXPECT_TRUE(rvc.rvc().isSteadyState());
}

// Dip on phase 1 from step 300 to 329 (30 half periods below 90 %).
Voltages dipOnPhase1(long long n, long long from = 300, long long length = 30)
{
    Voltages v;
    // The range excludes its end: a dip from 300 with a length of 30 is last seen at step 329, and
    // step 330 is normal again.
    if (n >= from && n < from + length) {
        v.u[0] = 150.0f;
    }
    return v;
}

TEST_F(EventTriggerTest, DipClassificationFromTheSecondHarmonic)
{
    // Second-harmonic values above the limit of 5 in runs on the chosen
    // phases, counted from the dip start (step 300).
    struct Case
    {
        // The outcome depends on how many phases reach three readings above the limit: all three
        // make a FalseDip, one or two an UnknownDip, none a TrueDip. Readings count from two steps
        // before the dip, so 298 to 300 still count, while 290 to 297 do not.
        const char* what;
        int phases;           // bit mask of the phases above the limit
        long long first, last; // steps of the run, inclusive
        EnumTriggerType expected;
    } cases[] = {
        {"three readings on every phase", 7, 299, 301, TriggerType::FalseDip},
        {"three pre-trigger readings on every phase", 7, 298, 300, TriggerType::FalseDip},
        {"three readings on two phases", 3, 299, 301, TriggerType::UnknownDip},
        {"three readings on one phase", 4, 305, 307, TriggerType::UnknownDip},
        {"two readings only: the count falls back", 7, 305, 306, TriggerType::TrueDip},
        {"nothing above the limit", 0, 0, -1, TriggerType::TrueDip},
        {"before the pre-trigger window", 7, 290, 297, TriggerType::TrueDip},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ContainerRings rings;
        DriverConfig c;
        c.type = TriggerType::Dip;
        c.enabledRse = true;
        c.rseLimit = 5.0f;
        RmsTriggerDriver t(c);
        ASSERT_TRUE(t.initialize());
        run(rings,
            [&](long long n) {
                Voltages v = dipOnPhase1(n);
                for (int p = 0; p < 3; ++p) {
                    // 8 lies above the limit of 5 and 1 below it. Mask 7 means all phases, 3 the
                    // first two and 4 the third. The case with last before first never fulfils the
                    // condition and stays at 1 throughout.
                    v.h2[p] = ((k.phases >> p) & 1) != 0 && n >= k.first && n <= k.last ? 8.0f : 1.0f;
                }
                return v;
            },
            400);
        ASSERT_GE(t.records.size(), 2u);
        // When the dip starts there is nothing to decide on yet, so the first record names a plain
        // dip; the class is in the record of its end, after which the classifier no longer runs.
        EXPECT_EQ(decode(t.records.front().record).rseTriggerType, TriggerType::Dip);
        const TriggerRmsOutput end = decode(t.records.back().record);
        EXPECT_EQ(end.triggerState, End);
        EXPECT_EQ(end.rseTriggerType, k.expected);
        EXPECT_FALSE(t.rse().isRunning());
    }
}

TEST_F(EventTriggerTest, ClassificationOffReportsAPlainDip)
{
    ContainerRings rings;
    DriverConfig c;
    c.type = TriggerType::Dip;
    c.rseLimit = 5.0f;
    RmsTriggerDriver t(c);
    ASSERT_TRUE(t.initialize());
    run(rings,
        [](long long n) {
            Voltages v = dipOnPhase1(n);
            // All phases lie above the limit the whole time, which with the classification on
            // would give a FalseDip. enabledRse is not set here, so every record must keep the
            // plain dip.
            v.h2[0] = v.h2[1] = v.h2[2] = 8.0f;
            return v;
        },
        400);
    ASSERT_FALSE(t.records.empty());
    for (const auto& r : t.records) {
        EXPECT_EQ(decode(r.record).rseTriggerType, TriggerType::Dip);
    }
}

// The steps at which a dip without recordings sends records: its start, ten steps later, then
// every eleven steps, and its end. For 300 and 360 that is 300, 310, 321, 332, 343, 354, 360. The
// loop stops before end, so a regular record that falls on it is not listed twice.
std::vector<long long> expectedCadence(long long start, long long end)
{
    std::vector<long long> steps {start};
    for (long long s = start + 10; s < end; s += 11) {
        steps.push_back(s);
    }
    steps.push_back(end);
    return steps;
}

TEST_F(EventTriggerTest, RecordsOfADipWithoutRecordings)
{
    ContainerRings rings;
    DriverConfig c;
    c.type = TriggerType::Dip;
    RmsTriggerDriver t(c);
    ASSERT_TRUE(t.initialize());
    // The dip covers steps 300 to 359, so its end is noticed at step 360, the first normal one.
    run(rings, [](long long n) { return dipOnPhase1(n, 300, 60); }, 500);
    EXPECT_EQ(stepsOf(t), expectedCadence(300, 360));
    const TriggerRmsOutput start = decode(t.records.front().record);
    EXPECT_EQ(start.triggerState, Start);
    EXPECT_EQ(start.triggerSource, PqEventSource::U1);
    // Without an RMS recording the start record announces no values. The depth is the distance to
    // the reference, 230 - 150 = 80 V.
    EXPECT_EQ(start.numRmsValues, 0);
    EXPECT_FLOAT_EQ(start.phase1.minimum, 150.0f);
    EXPECT_FLOAT_EQ(start.phase1.depth, 80.0f);
    EXPECT_EQ(decode(t.records[1].record).triggerState, Running);
    EXPECT_EQ(decode(t.records.back().record).triggerState, End);
}

TEST_F(EventTriggerTest, RecordsOfADipWhileItsRmsRecordingRunsOn)
{
    ContainerRings rings;
    DriverConfig c;
    c.type = TriggerType::Dip;
    c.enabledRms = true;
    c.pretrigRms = 100;
    RmsTriggerDriver t(c);
    ASSERT_TRUE(t.initialize());
    run(rings, [](long long n) { return dipOnPhase1(n, 300, 60); }, 600);

    // After the dip's end at 360 the recording goes on for 100 more steps. Records then come at
    // 371, 382 and so on up to 459, each eleven steps after the last, and a final one at 460
    // closes the recording.
    std::vector<long long> expected = expectedCadence(300, 360);
    for (long long s = 360 + 11; s < 460; s += 11) {
        expected.push_back(s);
    }
    expected.push_back(460);
    EXPECT_EQ(stepsOf(t), expected);

    const TriggerRmsOutput start = decode(t.records.front().record);
    EXPECT_EQ(start.numRmsValues, 100);
    EXPECT_EQ(start.rmsRecordingState, Start);
    const TriggerRmsOutput last = decode(t.records.back().record);
    // The trigger itself has been armed again since the dip ended; this last record is sent only
    // for the recording, which reaches its End here.
    EXPECT_EQ(last.triggerState, Armed);
    EXPECT_EQ(last.rmsRecordingState, End);
    // Every value of the recording after the pre-trigger ones is handed out
    // exactly once.
    int handed = 0;
    // The loop leaves out the start record with its 100 pre-trigger values. The others each hand
    // out the values since the record before, so together they must give one for every step from
    // 301 to 460, which is 160.
    for (std::size_t i = 1; i < t.records.size(); ++i) {
        handed += decode(t.records[i].record).numRmsValues;
    }
    EXPECT_EQ(handed, 460 - 300);
}

TEST_F(EventTriggerTest, ResetInputHoldsTheTriggerOff)
{
    ContainerRings rings;
    DriverConfig c;
    c.type = TriggerType::Dip;
    RmsTriggerDriver t(c);
    ASSERT_TRUE(t.initialize());
    // Ten normal steps first, so the reset meets a trigger that is already working.
    run(rings, [](long long) { return Voltages {}; }, 10);
    t.resetInput();
    // A dip within the next 200 steps goes unseen; one after them is seen.
    ReferenceValues r = nominal230();
    for (long long n = 10; n < 400; ++n) {
        // Two dips of 30 steps: one at step 20, ten steps after the reset, and one at step 300,
        // beyond the 200 steps of the hold-off. The first record must belong to the second dip.
        const Voltages v = dipOnPhase1(n, n < 200 ? 20 : 300, 30);
        rings.step(n, v.u, v.h2, r);
    }
    ASSERT_FALSE(t.records.empty());
    EXPECT_EQ(t.records.front().step, 300);
}

// --- the classifier and the detector on their own ---------------------------

TEST_F(EventTriggerTest, ClassifierWindowAroundTheTriggerIndex)
{
    ContainerRings rings; // the second-harmonic rings of 15 entries
    logger::TriggerRse rse;
    ASSERT_TRUE(rse.initialize());
    struct Case
    {
        // For a trigger index, the time order of the phases, the phase and the source, the
        // expected first index, the number of readings up to the trigger and the last index. The
        // number follows from the first two: from 3 to 5 these are 3 readings, from 4 to 5 only 2,
        // and from 14 across the ring end to 1 again 3.
        unsigned index;
        RmsTimeOrder order;
        int phase;
        EnumPqEventSource source;
        int start, preCount, end;
    } cases[] = {
        {5, RmsTimeOrders::T1T2T3, 0, PqEventSource::U1, 3, 3, 8},
        {5, RmsTimeOrders::T1T2T3, 1, PqEventSource::U1, 3, 3, 7},
        {5, RmsTimeOrders::T1T2T3, 0, PqEventSource::U2, 4, 2, 8},
        {5, RmsTimeOrders::T1T2T3, 2, PqEventSource::U2, 4, 2, 8},
        {5, RmsTimeOrders::T1T2T3, 2, PqEventSource::U31, 3, 3, 8},
        // Several source bits count as U1; orders 6 to 8 use the row of order 0.
        {5, RmsTimeOrders::T2First_T1EqT3, 0, PqEventSource::U1 | PqEventSource::U2, 3, 3, 8},
        {5, RmsTimeOrders::T2T3T1, 1, PqEventSource::U1, 4, 2, 8},
        // Wrapped within the ring.
        {1, RmsTimeOrders::T1T2T3, 0, PqEventSource::U1, 14, 3, 4},
        {13, RmsTimeOrders::T1T2T3, 0, PqEventSource::U1, 11, 3, 1},
    };
    for (const Case& c : cases) {
        // The indexes wrap at 15 entries: for index 1 the window begins at 1 - 2 + 15 = 14, and
        // for index 13 it ends at 13 + 3 - 15 = 1. Setting the window also makes the phase run,
        // which is checked last.
        rse.setStartIndex(c.index, c.order, c.phase, c.source);
        rse.setEndIndex(c.index, c.order, c.phase, c.source);
        const logger::RsePhase* p = rse.getPhase(c.phase);
        EXPECT_EQ(p->mStartIndex, c.start) << c.index << " " << c.order << " " << c.phase << " " << c.source;
        EXPECT_EQ(p->mPreTriggerCount, c.preCount);
        EXPECT_EQ(p->mEndIndex, c.end);
        EXPECT_TRUE(p->mRunning);
    }
    // Clearing stops all phases and takes the result back to the plain dip, so no class is left
    // over for the next event.
    rse.clearStates();
    EXPECT_FALSE(rse.isRunning());
    EXPECT_EQ(rse.getRseTriggerResult(), TriggerType::Dip);
}

TEST_F(EventTriggerTest, ClassifierCountsRunsAboveTheLimit)
{
    struct Case
    {
        // A reading at or below the limit sets the count back to 0 as long as it is under three:
        // 6, 6, 4 gives 0. Once three in a row are reached the count stays and goes on, so 6, 6,
        // 6, 4, 6 gives 4.
        std::vector<float> values;
        int count;
    } cases[] = {
        {{0, 6, 6}, 2},       {{6, 6, 4}, 0},    {{6, 6, 6}, 3},
        {{6, 6, 6, 4, 6}, 4}, {{4, 6, 4, 6}, 1}, {{5, 5, 5}, 0}, // not strictly above
    };
    for (const Case& c : cases) {
        ContainerRings rings;
        logger::TriggerRse rse;
        ASSERT_TRUE(rse.initialize());
        rse.setLimit(5.0f);
        // Start at index 2 of a ring holding the values from index 0 on;
        // the pre-trigger reads indexes 0..2, the steps the rest.
        ReferenceValues r = nominal230();
        for (std::size_t n = 0; n < c.values.size(); ++n) {
            Voltages v;
            v.h2[0] = c.values[n];
            rings.step(static_cast<long long>(n), v.u, v.h2, r);
        }
        // With trigger index 2 the window begins at index 0 and holds three readings, so
        // preTriggerPhase takes the first three values. The loop then passes the others one by
        // one, as the steps of a running trigger would.
        rse.setStartIndex(2, RmsTimeOrders::T1T2T3, 0, PqEventSource::U1);
        rse.preTriggerPhase(0);
        for (unsigned n = 3; n < c.values.size(); ++n) {
            rse.triggerPhase(n, 0);
        }
        EXPECT_EQ(rse.getAboveLimitCount(0), c.count) << ::testing::PrintToString(c.values);
    }
}

TEST_F(EventTriggerTest, ClassifierWithoutItsRingsLeavesThePhasesIdle)
{
    // Before initialize there are no read pointers: a phase without its
    // ring does not run and counts nothing.
    logger::TriggerRse rse;
    rse.setStartIndex(3, RmsTimeOrders::T1T2T3, 0, PqEventSource::U1);
    rse.preTriggerPhase(0);
    rse.triggerPhases(4);
    EXPECT_FALSE(rse.isRunning());
    EXPECT_EQ(rse.getAboveLimitCount(0), 0);
    // With a count of 0 on each phase the classification is TrueDip, the same as for a dip whose
    // readings all stayed below the limit.
    EXPECT_EQ(rse.calculateRseTriggerType(), TriggerType::TrueDip);

    const int live = RB_ReadPointer<DataXtq<float>>::sCount;
    // A second initialize replaces the pointers instead of adding six more.
    ASSERT_TRUE(rse.initialize());
    // The count must rise by six in all, not by twelve. If the first set were only overwritten,
    // its readers would stay alive and the count after closing would not come back to where it
    // was.
    ASSERT_TRUE(rse.initialize());
    EXPECT_EQ(RB_ReadPointer<DataXtq<float>>::sCount, live + 6);
    rse.closeReadPointers();
    EXPECT_EQ(RB_ReadPointer<DataXtq<float>>::sCount, live);
}

TEST_F(EventTriggerTest, DetectorWindowLengthFollowsTheSystemFrequency)
{
    logger::TriggerRvc rvc;
    struct Step
    {
        EnumSysFreq frequency;
        int n;
    } steps[] = {{0, 100}, {1, 120}, {2, 120}, {-1, 120}, {0, 100}};
    // The steps run on one detector, so the order matters: -1 follows a value that gave 120 and
    // leaves the window at 120, and the 0 after it brings it back to 100.
    for (const Step& s : steps) {
        rvc.setSystemFrequency(s.frequency);
        EXPECT_EQ(rvc.getNumValues(), s.n) << s.frequency;
    }
    rvc.setSystemFrequency(1);
    for (int i = 0; i < 200; ++i) {
        // With the window of 120 values the detection is off for counter values 0 to 120 and on
        // from 121. The counter itself stops at 150, though it is raised 200 times, so it cannot
        // overflow on a long run.
        EXPECT_EQ(rvc.isTriggeringStarted(), i > 120) << i;
        rvc.incStartCounter();
    }
    EXPECT_EQ(rvc.getStartCounter(), 150);
    // A new initialize starts the waiting time afresh but keeps the window length that was set for
    // the system frequency.
    rvc.initialize();
    EXPECT_EQ(rvc.getStartCounter(), 0);
    EXPECT_EQ(rvc.getNumValues(), 120);

    // A line-to-line system: reference, threshold and hysteresis alike
    // scaled to the line voltages.
    rvc.setSystemType(3);
    // The limits are given for the phase voltage and scaled by the square root of three: 230 V
    // becomes about 398.4 V. All three need the same factor, or the threshold would no longer be 3
    // % of the reference.
    rvc.setLimitParameters(230.0f, 6.9f, 1.38f);
    EXPECT_FLOAT_EQ(rvc.getReferenceVoltage(), 230.0f * 1.7320508f);
    EXPECT_FLOAT_EQ(rvc.getThreshold(), 6.9f * 1.7320508f);
    EXPECT_FLOAT_EQ(rvc.getHysteresis(), 1.38f * 1.7320508f);
    rvc.setTriggerSource(1);
    rvc.setTriggerSource(7);
    EXPECT_EQ(rvc.getTriggerSource(), PqEventSource::U23);
}

TEST_F(EventTriggerTest, SlidingReference)
{
    // The window starts out filled with the reference, as if 100 values of 230 V had come before:
    // the sum is 23000 and the inverse count 0.01.
    RvcReference r;
    r.config(100, 230.0f);
    EXPECT_EQ(r.getRemaining(), 100u);
    EXPECT_EQ(r.getReference(), 230.0f);
    EXPECT_EQ(r.getSum(), 23000.0);
    EXPECT_EQ(r.getInverseCount(), 0.01f);
    // While the window holds start values, they leave it.
    r.addValue(240.0f, 1.0e6f);
    // The reference follows a new value with a weight of only 0.0033, so 240 V moves it from 230 V
    // to about 230.03 V. The sum is 23000 - 230 + 240 = 23010: the start value left the window,
    // and the second argument, a million, was not used.
    EXPECT_FLOAT_EQ(r.getReference(), 240.0f * 0.0033f + 230.0f * 0.9967f);
    EXPECT_DOUBLE_EQ(r.getSum(), 23010.0);
    EXPECT_EQ(r.getRemaining(), 99u);
    r.config(1, 230.0f);
    // In a window of one value the first call uses up the only start value. From the second call
    // on the passed value leaves: 230 - 230 + 235 = 235.
    r.addValue(230.0f, 0.0f);
    r.addValue(235.0f, 230.0f);
    EXPECT_DOUBLE_EQ(r.getSum(), 235.0);
    EXPECT_EQ(r.getRemaining(), 0u);
    // An empty window has the inverse 0 instead of a division by zero.
    r.config(0, 230.0f);
    EXPECT_EQ(r.getInverseCount(), 0.0f);

    // add() passes the value that leaves its window: the sum is that of the
    // last count values, however long it runs (the window's own sum here).
    r.config(5, 230.0f);
    std::vector<float> given;
    for (int k = 0; k < 1000; ++k) {
        // The values repeat every 37 steps and the window is 5 long, so the value that leaves
        // always differs from the one that comes in. Taking out the wrong one would thus show up
        // in the sum. The last five are 233, 234, 235, 236 and 200, which makes 1138.
        const float v = 200.0f + static_cast<float>(k % 37);
        given.push_back(v);
        r.add(v);
    }
    double last5 = 0.0;
    for (std::size_t k = given.size() - 5; k < given.size(); ++k) {
        last5 += given[k];
    }
    EXPECT_NEAR(r.getSum(), last5, 1e-6);
    // A reset fills the window with the start value again, whatever it held before. The next value
    // then replaces one of the five: 4 * 230 + 240 = 1160.
    r.reset();
    EXPECT_DOUBLE_EQ(r.getSum(), 5 * 230.0);
    r.add(240.0f);
    EXPECT_DOUBLE_EQ(r.getSum(), 4 * 230.0 + 240.0) << "a start value leaves while the window fills";
}

} // namespace
