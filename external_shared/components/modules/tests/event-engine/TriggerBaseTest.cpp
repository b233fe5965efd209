// The trigger base: limits, phase evaluation on real ring buffers, the
// poly-phase combination with its source bits and times.

#include "EventEngineTestSupport.h"
#include "TriggerBase.h"
#include "TriggerConditions.h"
#include "TriggerRmsOutput.h"

#include <gtest/gtest.h>

namespace {

using namespace TriggerStates;
using eventtest::FilledRing;
using eventtest::ts;

// The type has to be set before setThreasholdHysteresis, which chooses its formula by type. Tests
// that read from a ring attach the read pointer to the returned object, because copying a trigger
// drops it.
TriggerBase makeTrigger(EnumTriggerType type, float threshold, float threshold2, float hysteresis)
{
    TriggerBase t;
    t.configuration.enabled = true;
    t.configuration.triggerType = type;
    t.setThreasholdHysteresis(threshold, threshold2, hysteresis);
    return t;
}

// The limits follow the direction of the event. For an upward kind with threshold 110 and
// hysteresis 2 the upper limit is 110 and the lower 110 - 2 = 108. A downward kind has its lower
// limit at 110 and its upper at 112. Type 15 is a band and takes both thresholds unchanged.
TEST(TriggerBaseTest, LimitsByKind)
{
    struct Case
    {
        EnumTriggerType type;
        float lower, upper, hysteresis;
    } cases[] = {
        {1, 108.0f, 110.0f, -1.0f}, {5, 108.0f, 110.0f, -1.0f}, {8, 108.0f, 110.0f, -1.0f},
        {2, 110.0f, 112.0f, -1.0f}, {3, 110.0f, 112.0f, -1.0f}, {13, 110.0f, 112.0f, -1.0f},
        {15, 110.0f, 120.0f, 2.0f}, {18, 108.0f, 110.0f, 2.0f}, {22, 108.0f, 110.0f, 2.0f},
        {10, -1.0f, -1.0f, -1.0f}, {14, -1.0f, -1.0f, -1.0f}, {16, -1.0f, -1.0f, -1.0f},
    };
    for (const Case& c : cases) {
        TriggerBase t;
        t.configuration.triggerType = c.type;
        // The -1 presets show which fields a kind leaves alone: types 10, 14 and 16 touch none of
        // the three, and types such as 1 or 2 work the hysteresis into the limits without storing
        // it.
        t.configuration.lowerLimit = -1.0f;
        t.configuration.upperLimit = -1.0f;
        t.configuration.hysteresis = -1.0f;
        t.setThreasholdHysteresis(110.0f, 120.0f, 2.0f);
        EXPECT_FLOAT_EQ(t.configuration.lowerLimit, c.lower) << "type " << c.type;
        EXPECT_FLOAT_EQ(t.configuration.upperLimit, c.upper) << "type " << c.type;
        EXPECT_FLOAT_EQ(t.configuration.hysteresis, c.hysteresis) << "type " << c.type;
    }
    // For a rapid voltage change the hysteresis is a percentage of the threshold, not a value to
    // subtract: 20 % of 5 is 1, so the lower limit is 4.
    TriggerBase rvc = makeTrigger(TriggerType::RapidVoltageChange, 5.0f, 0.0f, 20.0f);
    EXPECT_FLOAT_EQ(rvc.configuration.upperLimit, 5.0f);
    EXPECT_FLOAT_EQ(rvc.configuration.lowerLimit, 4.0f);
}

// A swell trigger reading one phase out of a ring: reference 230 V,
// threshold 110 %, hysteresis 2 %.
TEST(TriggerBaseTest, SwellOnARingStartsAbove253AndEndsBelow248_4)
{
    FilledRing<DataXtq<float>> ring(QStringLiteral("test_swell_ring"));
    RingbufferList<DataXtq<float>> readers(QStringLiteral("TestReaders"));
    // The reader finds the ring by its name, so the ring has to exist first and the two names must
    // match.
    RB_ReadPointer<DataXtq<float>>* pointer = readers.createReadPointer(QStringLiteral("test_swell_ring"), 150, 0);
    ASSERT_NE(pointer, nullptr);

    // The start limit is 110 % of 230 = 253.0 and must be exceeded, so 253.0 itself stays armed
    // and 253.1 starts. The end limit is 108 % = 248.4, so 248.5 still runs and 248.3 ends. Start
    // and End last for one value each, then become Running and Armed.
    const float values[] = {230.0f, 252.9f, 253.0f, 253.1f, 250.0f, 248.5f, 248.3f, 240.0f, 253.5f};
    const TriggerState expected[] = {Armed, Armed, Armed, Start, Running, Running, End, Armed, Start};
    // With 150 elements the values 0 to 4 go to indices 145 to 149 and the values 5 to 8 to
    // indices 0 to 3, so the event itself runs across the wrap.
    const int base = 145; // across the ring end
    for (int i = 0; i < 9; ++i) {
        DataXtq<float>& e = ring.at((base + i) % 150);
        e.mTime = Timespec32(100 + i, 10000000 * i);
        e.mQuality = QualityFlags::VoltageSwell | QualityFlags::Overrange;
        e.mValue = values[i];
    }
    // A ring that has not wrapped adds the module reset bit to the quality it delivers, which
    // would break the comparison with Overrange below.
    ring.setFull();

    TriggerBase t = makeTrigger(TriggerType::Swell, 110.0f, 0.0f, 2.0f);
    t.firstReadPointer = pointer;
    TriggerBase::resetTriggerParameter(t.parameters);
    // From Initial the first normal value, 230.0, leads to Armed. The parameters must be reset
    // before this line, or the reset could overwrite the state.
    t.parameters.state = Initial;
    const float reference = 230.0f;
    for (int i = 0; i < 9; ++i) {
        const unsigned index = static_cast<unsigned>((base + i) % 150);
        // The two flags choose between the first and the second read pointer. Here the first one
        // is read, which was attached above.
        t.getRmsBufferValue(index, t.parameters, true, false);
        ASSERT_TRUE(t.parameters.valid);
        EXPECT_EQ(t.parameters.index, index);
        EXPECT_EQ(t.parameters.value, values[i]);
        EXPECT_EQ(t.parameters.valueTime.tv_sec, 100 + i);
        EXPECT_EQ(t.parameters.quality, QualityFlags::Overrange) << "voltage-event bits are dropped";
        // The result has to be written back, because the next evaluation starts from the state in
        // the parameters. Without it the hysteresis would have no effect: 250.0 is below the start
        // limit and keeps running just because the event was already active.
        t.parameters.state = t.checkPhaseLimit(reference, t.parameters, 0);
        EXPECT_EQ(t.parameters.state, expected[i]) << "value " << values[i];
        // checkPhaseLimit also stores the value as the previous one, which the kinds that watch
        // for changes compare with next time.
        EXPECT_EQ(t.parameters.previousValue, values[i]);
    }
    readers.deleteReadPointer(pointer);
}

// Covers how getRmsBufferValue reports trouble. A ring that has not wrapped still gives a valid
// value with an extra quality bit, while a pointer that is absent, not chosen or of the wrong
// element type makes the value invalid.
TEST(TriggerBaseTest, RingValueReadingMarksMissingAndUnfilledBuffers)
{
    FilledRing<DataXtq<float>> ring(QStringLiteral("test_unfilled_ring"));
    FilledRing<DataXtq<unsigned int>> digital(QStringLiteral("test_digital_ring"));
    RingbufferList<DataXtq<float>> readers(QStringLiteral("TestReaders"));
    RingbufferList<DataXtq<unsigned int>> digitalReaders(QStringLiteral("TestReaders"));
    RB_ReadPointer<DataXtq<float>>* pointer = readers.createReadPointer(QStringLiteral("test_unfilled_ring"), 150, 0);
    RB_ReadPointer<DataXtq<unsigned int>>* wrongKind =
        digitalReaders.createReadPointer(QStringLiteral("test_digital_ring"), 150, 0);
    ring.at(3).mValue = 7.0f;
    ring.at(3).mQuality = QualityFlags::ClockChanged;

    TriggerBase t;
    t.secondReadPointer = pointer;
    TriggerParameters p;
    // The flags false and true read through the second pointer, the only one attached so far. The
    // stored quality is kept and the reset bit is added to it.
    t.getRmsBufferValue(3, p, false, true);
    EXPECT_TRUE(p.valid);
    EXPECT_EQ(p.value, 7.0f);
    EXPECT_EQ(p.quality, QualityFlags::ClockChanged | QualityFlags::ModuleReset) << "the ring has not wrapped yet";

    TriggerParameters none;
    // Set to true before each call, so a false afterwards must have been written by the call.
    none.valid = true;
    t.getRmsBufferValue(3, none, true, false);
    EXPECT_FALSE(none.valid) << "no first pointer";
    none.valid = true;
    t.getRmsBufferValue(3, none, false, false);
    EXPECT_FALSE(none.valid) << "no pointer chosen";
    // The trigger holds its pointers through a common interface, so a reader of unsigned values
    // can be attached to it. The element type is therefore checked when the value is read, and a
    // mismatch is treated like a null pointer.
    t.firstReadPointer = wrongKind;
    none.valid = true;
    t.getRmsBufferValue(3, none, true, false);
    EXPECT_FALSE(none.valid) << "a pointer of another element type counts as absent";

    // An invalid phase is armed and keeps its previous value.
    TriggerBase dip = makeTrigger(TriggerType::Dip, 90.0f, 0.0f, 2.0f);
    // The parameters are still marked invalid from the last call. The value 1.0 lies far below 90
    // % of 230 = 207 and would start a dip if it were evaluated, so the armed result shows that
    // the limit check was skipped.
    none.previousValue = 42.0f;
    none.value = 1.0f;
    EXPECT_EQ(dip.checkPhaseLimit(230.0f, none, 0), Armed);
    EXPECT_EQ(none.previousValue, 42.0f);

    readers.deleteReadPointer(pointer);
    digitalReaders.deleteReadPointer(wrongKind);
}

// Runs one phase through kinds that differ in where their limits come from. The parameters are
// shared between the blocks, so each block sets the state and values it depends on.
TEST(TriggerBaseTest, PhaseEvaluationByKind)
{
    // Positive current change: absolute limits around the previous value.
    TriggerBase ipos = makeTrigger(TriggerType::CurrentPositiveChange, 10.0f, 0.0f, 1.0f);
    TriggerParameters p;
    p.valid = true;
    p.state = Armed;
    p.previousValue = 50.0f;
    p.value = 60.0f;
    // The reference of 1.0 plays no part here: 10 is added to the previous value as it stands, and
    // the sum of 60 must be exceeded.
    EXPECT_EQ(ipos.checkPhaseLimit(1.0f, p, 0), Armed) << "60 is not above 50 + 10";
    // The previous value has to be set again, because the call above replaced it with 60. Measured
    // from there, 60.5 would be a step of 0.5 and would not start.
    p.previousValue = 50.0f;
    p.value = 60.5f;
    EXPECT_EQ(ipos.checkPhaseLimit(1.0f, p, 0), Start);

    // Negative current change mirrors it.
    TriggerBase ineg = makeTrigger(TriggerType::CurrentNegativeChange, -10.0f, 0.0f, 1.0f);
    p.state = Armed;
    p.previousValue = 50.0f;
    p.value = 39.0f;
    // The threshold carries its sign, so the limit is 50 - 10 = 40, and 39 lies below it.
    EXPECT_EQ(ineg.checkPhaseLimit(1.0f, p, 0), Start);

    // Snapshot takes and clears the request.
    TriggerBase shot = makeTrigger(TriggerType::SnapShot, 0.0f, 0.0f, 0.0f);
    // The pending flag is consumed by the evaluation that starts the event, so one request gives
    // one snapshot.
    shot.oneShotPending = true;
    p.state = Armed;
    EXPECT_EQ(shot.checkPhaseLimit(230.0f, p, 0), Start);
    EXPECT_FALSE(shot.oneShotPending);

    // Transient takes the acquisition status of its phase.
    TriggerBase transient = makeTrigger(TriggerType::Transient, 0.0f, 0.0f, 0.0f);
    transient.pruStatus = PruStatus::TransientPhase3;
    p.state = Armed;
    // The last argument counts phases from 0, so index 2 matches the status of phase 3 and index 1
    // does not. The measured value has no influence.
    EXPECT_EQ(transient.checkPhaseLimit(230.0f, p, 2), Start);
    EXPECT_EQ(transient.checkPhaseLimit(230.0f, p, 1), Armed);

    // Frequency band in percent of the reference, hysteresis too.
    TriggerBase freq = makeTrigger(TriggerType::Frequency, 99.0f, 101.0f, 0.2f);
    p.state = Armed;
    p.value = 49.4f;
    EXPECT_EQ(freq.checkPhaseLimit(50.0f, p, 0), Start);
    p.state = Running;
    p.value = 49.55f;
    EXPECT_EQ(freq.checkPhaseLimit(50.0f, p, 0), Running) << "within 49.5 + 0.1";

    // Kinds without a phase evaluation give no state.
    for (EnumTriggerType type : {0, 4, 6, 23, 40}) {
        TriggerBase other = makeTrigger(type, 1.0f, 1.0f, 1.0f);
        p.state = Armed;
        // The result is no state, which differs from armed: the phase goes in armed and even that
        // is not handed back.
        EXPECT_EQ(other.checkPhaseLimit(230.0f, p, 0), NoState) << "type " << type;
    }
}

// getQuality gives the bit of the event kind while the state is an unmodified start or running.
// Here the modifier is not masked, unlike in the state questions, so a modified start reports Ok.
// Kinds without a bit of their own, such as frequency, also report Ok.
TEST(TriggerBaseTest, QualityScaleAndReference)
{
    TriggerBase dip = makeTrigger(TriggerType::Dip, 90.0f, 0.0f, 2.0f);
    EXPECT_EQ(dip.getQuality(Running), QualityFlags::VoltageDip);
    EXPECT_EQ(dip.getQuality(Start | Modifier), QualityFlags::Ok);
    EXPECT_EQ(dip.getQuality(End), QualityFlags::Ok);
    TriggerBase freq = makeTrigger(TriggerType::Frequency, 1.0f, 2.0f, 0.0f);
    EXPECT_EQ(freq.getQuality(Start), QualityFlags::Ok);
    TriggerBase shot = makeTrigger(TriggerType::SnapShot, 0.0f, 0.0f, 0.0f);
    EXPECT_EQ(shot.getQuality(Start), QualityFlags::SnapShot);

    // Systems 3 and 8 scale by the square root of 3, the ratio of phase-to-phase to
    // phase-to-neutral voltage, and system 9 does not.
    EXPECT_FLOAT_EQ(TriggerBase::getScaleFactor(3), 1.7320508f);
    EXPECT_FLOAT_EQ(TriggerBase::getScaleFactor(8), 1.7320508f);
    EXPECT_FLOAT_EQ(TriggerBase::getScaleFactor(9), 1.0f);

    // The references differ from each other, so the result reveals which one was used.
    ReferenceValues refs;
    refs.systemType = 4;
    refs.voltageReference = 100.0f;
    refs.currentReference = 5.0f;
    refs.phaseReference1 = 101.0f;
    refs.phaseReference2 = 102.0f;
    refs.phaseReference3 = 103.0f;
    TriggerBase t;
    // By default the common voltage reference applies whatever the phase: 100 * 1.7320508 =
    // 173.20508, not the 102 of the second phase.
    EXPECT_FLOAT_EQ(t.getReferenceValue(refs, TriggerType::Swell, 1), 173.20508f);
    EXPECT_FLOAT_EQ(t.getReferenceValue(refs, TriggerType::CurrentSwell, 1), 5.0f) << "currents are not scaled";
    // With phase references the index counts from 0, so 2 selects 103. An index without a phase,
    // here 5, falls back to the common reference of 100.
    t.triggerRef = TriggerBase::PhaseReferences;
    EXPECT_FLOAT_EQ(t.getReferenceValue(refs, TriggerType::Swell, 2), 103.0f * 1.7320508f);
    EXPECT_FLOAT_EQ(t.getReferenceValue(refs, TriggerType::Swell, 5), 100.0f * 1.7320508f);
}

// The source bits of the phases in start, running or end.
TEST(TriggerBaseTest, TriggerFlagsForTheSystemTypes)
{
    // The system type decides the voltage bits: systems 3, 4 and 8 map the three phases to U12,
    // U23 and U31, and systems 1, 9 and 10 to U1, U2 and U3. Current kinds use I1 to I3 even in
    // system 4. A phase counts in start, running or end, with the modifier masked.
    struct Case
    {
        EnumSystemType system;
        EnumTriggerType type;
        TriggerState s1, s2, s3;
        // Returned unchanged when no phase is active, as with 0x41 in the table, so the sources of
        // an event are not lost once its phases are armed again.
        EnumPqEventSource previous;
        EnumPqEventSource expected;
    } cases[] = {
        {10, 2, Start, Armed, Armed, 0, PqEventSource::U1},
        {10, 1, Running, End, Start, 0, PqEventSource::U1 | PqEventSource::U2 | PqEventSource::U3},
        {1, 2, Armed, Running | Modifier, Armed, 0, PqEventSource::U2},
        {4, 2, End, Armed, Start, 0, PqEventSource::U12 | PqEventSource::U31},
        {3, 1, Armed, Running, Armed, 0, PqEventSource::U23},
        {8, 3, Running, Running, Running, 0, PqEventSource::U12 | PqEventSource::U23 | PqEventSource::U31},
        {9, 2, Armed, Armed, Running, 0, PqEventSource::U3},
        {4, 5, Armed, Running, Armed, 0, PqEventSource::I2},
        {10, 8, Start, Armed, Start, 0, PqEventSource::I1 | PqEventSource::I3},
        {10, 2, Armed, Armed, Armed, 0x41, 0x41},
        {4, 9, Initial, Armed, 0, PqEventSource::I2, PqEventSource::I2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(logger::TriggerConditions::getTriggerFlags(c.system, c.s1, c.s2, c.s3, c.previous, c.type),
                  c.expected)
            << "system " << c.system << " type " << c.type;
    }
}

// The sources select which phase times are compared, and a voltage or a current bit names the
// phase equally. Phase 1 is at 10, phase 2 at 20 and phase 3 at 5, so U1 with U3 gives 5 as the
// first time and 10 as the last.
TEST(TriggerBaseTest, FirstAndLastPhaseTimes)
{
    TriggerBase t;
    TriggerParameters p1, p2, p3;
    p1.valueTime = ts(10, 0);
    p2.valueTime = ts(20, 0);
    p3.valueTime = ts(5, 0);
    struct Case
    {
        // The number of phases limits what a source may name. One phase takes the time of phase 1
        // whatever the sources say. With two phases, a source of phase 3 gives a zero time even
        // next to a valid U1, and so do the counts 0 and 5.
        int phases;
        EnumPqEventSource sources;
        long first, last;
    } cases[] = {
        {4, PqEventSource::U1 | PqEventSource::U3, 5, 10},
        {3, PqEventSource::U12 | PqEventSource::I2 | PqEventSource::U31, 5, 20},
        {4, 0, 0, 0},
        {4, PqEventSource::F, 0, 0},
        {1, 0, 10, 10},
        {1, PqEventSource::U3, 10, 10},
        {2, PqEventSource::U1 | PqEventSource::I2, 10, 20},
        {2, PqEventSource::U3, 0, 0},
        {2, PqEventSource::U1 | PqEventSource::U3, 0, 0},
        {0, PqEventSource::U1, 0, 0},
        {5, PqEventSource::U1, 0, 0},
    };
    for (const Case& c : cases) {
        t.configuration.numPhases = c.phases;
        EXPECT_EQ(t.getFirstUtc(p1, p2, p3, c.sources).tv_sec, c.first) << c.phases << " phases, " << c.sources;
        EXPECT_EQ(t.getLastUtc(p1, p2, p3, c.sources).tv_sec, c.last) << c.phases << " phases, " << c.sources;
    }
    // OR combination: start at the earliest, end at the latest; AND the reverse.
    t.configuration.numPhases = 3;
    const EnumPqEventSource all = PqEventSource::U1 | PqEventSource::U2 | PqEventSource::U3;
    // The flag true stands for the OR combination. A start is then at 5, when the first phase left
    // its limits, and an end at 20, when the last one returned. With AND the event exists only
    // while the phases overlap, from 20 for a start and to 5 for an end.
    EXPECT_EQ(t.getPolyPhaseUtc(Start, true, all, p1, p2, p3).tv_sec, 5);
    EXPECT_EQ(t.getPolyPhaseUtc(End, true, all, p1, p2, p3).tv_sec, 20);
    EXPECT_EQ(t.getPolyPhaseUtc(Start, false, all, p1, p2, p3).tv_sec, 20);
    EXPECT_EQ(t.getPolyPhaseUtc(End, false, all, p1, p2, p3).tv_sec, 5);
}

// getPolyPhaseState merges three phase states into one event state and leaves the sources and the
// event time in the trigger. The caller passes in the previous result, because a start differs
// from a continued run by what came before.
TEST(TriggerBaseTest, PolyPhaseStateCombinesThePhases)
{
    TriggerBase intr = makeTrigger(TriggerType::Interruption, 5.0f, 0.0f, 2.0f);
    ASSERT_EQ(intr.configuration.numPhases, 4);
    TriggerParameters p1, p2, p3;
    // The times differ just in their nanoseconds, so polyPhaseUtc tells which phase supplied it.
    p1.valueTime = ts(1, 100);
    p2.valueTime = ts(1, 200);
    p3.valueTime = ts(1, 300);

    p1.state = Start;
    p2.state = Running;
    p3.state = Armed;
    EXPECT_EQ(intr.getPolyPhaseState(10, p1, p2, p3, Armed), Armed) << "an interruption needs every phase";
    p3.state = Running;
    // The merged event starts now although phase 1 alone is in its start state: the previous
    // result was armed, and phase 3 has just completed the set.
    EXPECT_EQ(intr.getPolyPhaseState(10, p1, p2, p3, Armed), Start);
    EXPECT_EQ(intr.polyPhaseUtc.tv_nsec, 300) << "AND start: the latest phase";
    EXPECT_EQ(intr.triggerFlags, PqEventSource::U1 | PqEventSource::U2 | PqEventSource::U3);

    // A dip starts with one phase; sources accumulate while it runs.
    TriggerBase dip = makeTrigger(TriggerType::Dip, 90.0f, 0.0f, 2.0f);
    p1.state = Start;
    p2.state = Armed;
    p3.state = Armed;
    TriggerState poly = dip.getPolyPhaseState(10, p1, p2, p3, Armed);
    EXPECT_EQ(poly, Start);
    EXPECT_EQ(dip.triggerFlags, PqEventSource::U1);
    EXPECT_EQ(dip.polyPhaseUtc.tv_nsec, 100);
    // Phase 1 ends in the same step in which phase 2 starts. The event passes from one phase to
    // the other and keeps running, with no end and second start in between.
    p1.state = End;
    p2.state = Start;
    poly = dip.getPolyPhaseState(10, p1, p2, p3, poly);
    EXPECT_EQ(poly, Running);
    p1.state = Armed;
    p2.state = Running;
    poly = dip.getPolyPhaseState(10, p1, p2, p3, poly);
    EXPECT_EQ(poly, Running);
    EXPECT_EQ(dip.triggerFlags, PqEventSource::U1 | PqEventSource::U2) << "sources of a running event accumulate";
    p2.state = End;
    // The last active phase ends, which ends the event. The sources gathered so far name phases 1
    // and 2, so the end is the later of 100 and 200. Phase 3 has the latest time, 300, but took no
    // part and is left out.
    poly = dip.getPolyPhaseState(10, p1, p2, p3, poly);
    EXPECT_EQ(poly, End);
    EXPECT_EQ(dip.polyPhaseUtc.tv_nsec, 200) << "OR end: the latest named phase";
    p2.state = Armed;
    poly = dip.getPolyPhaseState(10, p1, p2, p3, poly);
    EXPECT_EQ(poly, Armed);

    // Kinds without a poly-phase combination stay initial with no time.
    TriggerBase freq = makeTrigger(TriggerType::Frequency, 99.0f, 101.0f, 0.1f);
    // A time is preset to show that the call clears it.
    freq.polyPhaseUtc = ts(9, 9);
    EXPECT_EQ(freq.getPolyPhaseState(10, p1, p2, p3, Running), Initial);
    EXPECT_EQ(freq.polyPhaseUtc.tv_sec, 0);
}

// checkStartStopState passes a phase state on to an output state and keeps the start and end
// times. The output is a slot that holds a state until it has been sent, which is why a start in
// it must not be overwritten by the running that follows.
TEST(TriggerBaseTest, StartStopTimesAndEventValues)
{
    TriggerBase t;
    TriggerParameters phase;
    phase.valueTime = ts(7, 1);
    TriggerState output = Armed;
    t.checkStartStopState(Start, output, phase);
    EXPECT_EQ(output, Start);
    EXPECT_EQ(t.startUtc.tv_sec, 7);
    phase.valueTime = ts(8, 1);
    t.checkStartStopState(Running, output, phase);
    EXPECT_EQ(output, Start) << "a start not yet sent is kept";
    // The time of the state remains the start at 7, although the value time has moved on to 8.
    EXPECT_EQ(phase.stateTime.tv_sec, 7);
    // Stands for the start having been sent. After that an end may replace the output, and it
    // keeps its modifier bit.
    output = Running;
    phase.valueTime = ts(9, 1);
    t.checkStartStopState(End | Modifier, output, phase);
    EXPECT_EQ(output, End | Modifier);
    EXPECT_EQ(t.endUtc.tv_sec, 9);

    logger::PhaseInfos info {230.0f, 1.0f, 2.0f, 3.0f};
    // While the event runs, its extremes must survive, so nothing changes. In the armed state the
    // minimum and maximum are both set to the given value, ready for the next event, and the depth
    // stays as it was.
    t.resetEventValues(Running, info, 100.0f);
    EXPECT_EQ(info.minimum, 1.0f);
    t.resetEventValues(Armed, info, 100.0f);
    EXPECT_EQ(info.minimum, 100.0f);
    EXPECT_EQ(info.maximum, 100.0f);
    EXPECT_EQ(info.depth, 3.0f);
}

// Codes 0 to 5 are the six strict orders: times 3, 1, 2 mean phase 2, then 3, then 1, which is
// code 3. Codes 6 to 8 name a single earliest phase, 1 to 3, with the other two equal. If the
// earliest time is shared by two or three phases, the result is 1.
TEST(TriggerBaseTest, TimeOrder)
{
    struct Case
    {
        long t1, t2, t3;
        RmsTimeOrder order;
    } cases[] = {
        {1, 2, 3, 0}, {1, 3, 2, 1}, {2, 1, 3, 2}, {3, 1, 2, 3}, {2, 3, 1, 4}, {3, 2, 1, 5},
        {1, 2, 2, 6}, {2, 1, 2, 7}, {2, 2, 1, 8}, {1, 1, 2, 1}, {1, 2, 1, 1}, {2, 1, 1, 1}, {5, 5, 5, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TriggerBase::getRmsTimeOrder(ts(10, c.t1), ts(10, c.t2), ts(10, c.t3)), c.order)
            << c.t1 << " " << c.t2 << " " << c.t3;
    }
    // Comparing nanoseconds first would put 1.999999999 last. It is the earliest, which makes
    // phase 2 lead and gives code 2.
    EXPECT_EQ(TriggerBase::getRmsTimeOrder(ts(2, 0), ts(1, 999999999), ts(3, 0)), 2) << "seconds first";
}

// Copying, comparing and resetting each treat a different set of fields, so a new field has to be
// considered for all three.
TEST(TriggerBaseTest, CopyResetAndEquality)
{
    TriggerBase a = makeTrigger(TriggerType::Swell, 110.0f, 0.0f, 2.0f);
    // An address that is merely not null is enough here, since the test just compares the pointer.
    RingbufferPointerInterface* fake = reinterpret_cast<RingbufferPointerInterface*>(0x10);
    a.firstReadPointer = fake;
    a.counter = 4;
    a.channelIndex = 3;
    a.polyPhaseState = Running;
    a.holdOffCount = 7;
    a.parameters.value = 12.0f;
    TriggerBase b(a);
    EXPECT_EQ(b.firstReadPointer, nullptr);
    EXPECT_EQ(b.counter, 4);
    EXPECT_EQ(b.channelIndex, 0) << "not copied";
    EXPECT_EQ(b.holdOffCount, 0) << "not copied";
    EXPECT_EQ(b.parameters.value, 0.0f) << "the copy's phase starts empty";
    EXPECT_FALSE(a == b);
    // Aligning the channel index and the phase parameters is enough for equality, although the
    // first read pointer is still set in one trigger and null in the other. Read pointers
    // therefore take no part in the comparison.
    b.channelIndex = 3;
    b.parameters = a.parameters;
    EXPECT_TRUE(a == b);
    b.holdOffCount = 1;
    b.pruStatus = 5;
    EXPECT_TRUE(a == b) << "hold-off and status take no part";

    // A reset returns the evaluation to its beginning: no poly-phase state, counter 0, and the
    // phase in Initial but marked valid. The configuration, the read pointers and a hold-off still
    // counting are left as they are.
    a.resetStates();
    EXPECT_EQ(a.polyPhaseState, 0u);
    EXPECT_EQ(a.counter, 0);
    EXPECT_EQ(a.parameters.state, Initial);
    EXPECT_TRUE(a.parameters.valid);
    EXPECT_EQ(a.firstReadPointer, fake) << "read pointers stay";
    EXPECT_EQ(a.holdOffCount, 7);
    EXPECT_TRUE(a.isEnabledAndValid());
    // Type 0 makes the trigger unusable although its enabled flag is still set, so both conditions
    // count.
    a.setTriggerType(0);
    EXPECT_FALSE(a.isEnabledAndValid());

    TriggerBase q;
    // A changed module configuration makes the data invalid and is reported separately. A module
    // reset does not, which fits the ring reader above: values of a ring that has not wrapped
    // carry that bit and are still evaluated.
    q.parameters.quality = QualityFlags::ModuleConfigChanged;
    EXPECT_FALSE(q.isDataValid());
    EXPECT_TRUE(q.isConfigChanged());
    q.parameters.quality = QualityFlags::ModuleReset;
    EXPECT_TRUE(q.isDataValid());
}

} // namespace
