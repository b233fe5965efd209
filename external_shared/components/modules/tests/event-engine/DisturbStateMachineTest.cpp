// The recording states: ring distances, pre-trigger positions and times,
// and the run of a recording around its trigger.

#include "DisturbStateMachine.h"

#include <OxTestSupport.h>
#include <TrackObject.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace TriggerStates;
using DSM = DisturbStateMachine;

// Checks how a recording follows its trigger, first in the ring arithmetic, then in whole runs,
// then in single transitions. A record made by rmsRecord() carries its own state and remaining
// counts; run() feeds it one trigger state per new value and stores the result back, since the
// next step depends on it. calcDisturbState() decides the state and getNumValues() how many values
// to hand out, each working from an index and the ring size. The last test covers a pre-trigger
// longer than the ring.
TEST(DisturbStateMachineTest, RingArithmetic)
{
    EXPECT_EQ(DSM::calcRingBufferDifference(5, 140, 150), 15);
    EXPECT_EQ(DSM::calcRingBufferDifference(140, 5, 150), 135);
    EXPECT_EQ(DSM::calcRingBufferDifference(7, 7, 150), 0);
    EXPECT_EQ(DSM::calcRingBufferDifference(400, 100, 150), 300) << "a positive difference is not reduced";
    // The ring size is added until the difference is no longer negative, not just once: 0 - 500 is
    // -500, and four times 150 brings it to 100.
    EXPECT_EQ(DSM::calcRingBufferDifference(0, 500, 150), 100);
    EXPECT_EQ(DSM::calcRingBufferDifference(0, 5, 0), 0) << "no ring: no values, no endless loop";
    // Steps back from the current index by the count and wraps: 20 - 100 is -80, plus 150 gives
    // 70.
    EXPECT_EQ(DSM::calculatePretriggerIndex(20, 100, 150), 70u);
    EXPECT_EQ(DSM::calculatePretriggerIndex(120, 100, 150), 20u);
    EXPECT_EQ(DSM::calculatePretriggerIndex(0, 0, 150), 0u);
}

TEST(DisturbStateMachineTest, PretriggerTime)
{
    // The odd nanoseconds come from 0.01f, which is slightly below 0.01. Multiplied by 100 in
    // double precision it gives 999999977 whole nanoseconds, and 1000 s less that is 999 s and 23
    // ns. A product in float would round to exactly one second and give 0 ns.
    timespec t = DSM::calculatePretriggerTime({1000, 0}, 100, 0.01f);
    EXPECT_EQ(t.tv_sec, 999);
    EXPECT_EQ(t.tv_nsec, 23);
    // The same deviation grows with the count: 1800 values span 17.999999597 s, which taken from
    // 1000.5 s leaves 982.500000403 s.
    t = DSM::calculatePretriggerTime({1000, 500000000}, 1800, 0.01f);
    EXPECT_EQ(t.tv_sec, 982);
    EXPECT_EQ(t.tv_nsec, 500000403);
    t = DSM::calculatePretriggerTime({10, 5}, 0, 0.01f);
    EXPECT_EQ(t.tv_sec, 10);
    EXPECT_EQ(t.tv_nsec, 5);
}

// The reset comes first so that the chosen settings are not cleared again; it leaves the record in
// the state Initial with no recording under way.
DisturbanceState rmsRecord(int pre, int post, int max)
{
    DisturbanceState r;
    DSM::resetDisturbState(r);
    r.enabled = true;
    r.pretriggerCount = pre;
    r.posttriggerCount = post;
    r.maxCount = max;
    return r;
}

// Drives a record with one new RMS value per step and returns the states.
std::vector<TriggerState> run(DisturbanceState& r, const std::vector<TriggerState>& triggers, int& index)
{
    std::vector<TriggerState> states;
    for (TriggerState t : triggers) {
        // Moves by one and wraps at the ring size. The index belongs to the caller, so a later run
        // can go on from the same place.
        index = (index + 1) % 150;
        r.state = DSM::calcDisturbState(t, r, index, 150);
        states.push_back(r.state);
    }
    return states;
}

// Pre-trigger 100, post-trigger 0: start, running while the trigger runs,
// end 100 values after the trigger's end, then armed.
TEST(DisturbStateMachineTest, RecordingEndsAPretriggerAfterTheTrigger)
{
    DisturbanceState r = rmsRecord(100, 0, 18000);
    // Starting near the end of the ring makes the index wrap during the run, which the counts must
    // not notice.
    int index = 140;
    std::vector<TriggerState> triggers = {Armed, Start, Running, Running, End};
    triggers.insert(triggers.end(), 101, Armed);
    const std::vector<TriggerState> states = run(r, triggers, index);
    EXPECT_EQ(states[0], Initial) << "an armed trigger leaves a fresh record as it is";
    EXPECT_EQ(states[1], Start);
    EXPECT_EQ(states[2], Running);
    EXPECT_EQ(states[3], Running);
    EXPECT_EQ(states[4], Running) << "the trigger's end step keeps running";
    for (int i = 5; i < 5 + 99; ++i) {
        EXPECT_EQ(states[static_cast<std::size_t>(i)], Running) << "step " << i;
    }
    EXPECT_EQ(states[104], End) << "100 values after the trigger's end";
    EXPECT_EQ(states[105], Armed);
    // The start step, number 1, loads 18000, and steps 2 to 105 each take one off, which makes
    // 104. The last of them, already armed, counts too.
    EXPECT_EQ(r.maxRemaining, 18000 - 104) << "every value since the start counts";

    // The values handed out: the pre-trigger at the start, then the new ones.
    DisturbanceState v = rmsRecord(100, 0, 18000);
    v.state = Armed;
    // Begins at a value no call should return, so an output that was never written would show.
    int count = -1;
    // The record holds the state before the step and the argument the new one. At the start the
    // whole pre-trigger is due, later only the distance from lastIndex. After End one more call
    // still delivers the remaining value; from armed to armed nothing is handed out and lastIndex
    // stays at 44.
    DSM::getNumValues(Start, 40, count, v, 150, false);
    EXPECT_EQ(count, 100);
    EXPECT_EQ(v.lastIndex, 40);
    v.state = Start;
    DSM::getNumValues(Running, 43, count, v, 150, false);
    EXPECT_EQ(count, 3);
    v.state = End;
    DSM::getNumValues(Armed, 44, count, v, 150, false);
    EXPECT_EQ(count, 1);
    v.state = Armed;
    DSM::getNumValues(Armed, 45, count, v, 150, false);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(v.lastIndex, 44);
}

TEST(DisturbStateMachineTest, PosttriggerAndMaximumLengths)
{
    // A snapshot-like record: ends posttriggerCount values after its start.
    DisturbanceState r = rmsRecord(10, 5, 18000);
    int index = 0;
    // With a post-trigger count the end is measured from the start, even though the trigger stops
    // earlier: the start is step 0 and the end is step 5.
    std::vector<TriggerState> states = run(r, {Start, Running, End, Armed, Armed, Armed, Armed}, index);
    EXPECT_EQ(states, (std::vector<TriggerState> {Start, Running, Running, Running, Running, End, Armed}));

    // A trigger that runs past maxCount ends the recording; it stays armed
    // until the next start.
    DisturbanceState m = rmsRecord(10, 0, 3);
    index = 0;
    states = run(m, {Start, Running, Running, Running, Running, Running, End, Armed, Start}, index);
    EXPECT_EQ(states, (std::vector<TriggerState> {Start, Running, Running, End, Armed, Armed, Armed, Armed, Start}));

    // The modifier bit reloads both remaining counts.
    DisturbanceState mod = rmsRecord(10, 0, 3);
    index = 0;
    states = run(mod, {Start, Running, Running, Running | Modifier, Running}, index);
    EXPECT_EQ(states, (std::vector<TriggerState> {Start, Running, Running, Running, Running}));
    // The start loads 3 and two steps leave 1. The modifier step loads 3 again instead of reaching
    // 0, which would have ended the recording, and the last step leaves 2.
    EXPECT_EQ(mod.maxRemaining, 2);
}

TEST(DisturbStateMachineTest, DisabledRecordsAndStateTable)
{
    DisturbanceState off = rmsRecord(100, 0, 18000);
    off.enabled = false;
    int count = 5;
    EXPECT_EQ(DSM::calcDisturbState(Start, off, 10, 150), NoState);
    EXPECT_EQ(off.currentIndex, 10) << "indexes move even when disabled";
    DSM::getNumValues(Start, 10, count, off, 150, false);
    EXPECT_EQ(count, 0);

    // Index and currentIndex are both 7, so no new value arrives and the remaining counts act
    // exactly as the row gives them. An exhausted post-trigger count ends a recording only once
    // the trigger has stopped, an exhausted maximum ends it even while the trigger runs, and an
    // ended or armed record waits for a new start.
    struct Case
    {
        TriggerState own;
        TriggerState trigger;
        int postRemaining;
        int maxRemaining;
        TriggerState expected;
    } cases[] = {
        {Running, 0, 5, 5, Armed},          {End, Initial, 5, 5, Armed},       {Armed, Start, 0, 0, Start},
        {Start, Running, 0, 0, End},        {Running, Running, 0, 9, Running}, {End, Running, 0, 9, Armed},
        {Armed, Running, 0, 9, Armed},      {Running, Armed, 0, 9, End},       {Running, Armed, 9, 9, Running},
        {End, Armed, 0, 0, Armed},          {Armed, 0x1f, 0, 0, Armed},
    };
    for (const Case& c : cases) {
        DisturbanceState r = rmsRecord(100, 50, 18000);
        r.state = c.own;
        r.currentIndex = 7;
        r.posttriggerRemaining = c.postRemaining;
        r.maxRemaining = c.maxRemaining;
        EXPECT_EQ(DSM::calcDisturbState(c.trigger, r, 7, 150), c.expected)
            << "own " << c.own << " trigger " << c.trigger;
    }
    // A start is ready whatever the second argument is, a running state only when it is 0, and an
    // armed state not even then.
    EXPECT_TRUE(DSM::isOutputReady(Start | Modifier, 3));
    EXPECT_FALSE(DSM::isOutputReady(Running, 3));
    EXPECT_TRUE(DSM::isOutputReady(Running, 0));
    EXPECT_FALSE(DSM::isOutputReady(Armed, 0));
}

// A pre-trigger count beyond the ring is cut to the ring at the start step
// (once reported); the recording length is never cut.
TEST(DisturbStateMachineTest, StartCountIsBoundedByTheRing)
{
    DisturbanceState r = rmsRecord(100, 0, 18000);
    int count = 0;
    // The last argument marks the restarted ring: with the index at 40 only 40 of the 100 wanted
    // values have been written.
    DSM::getNumValues(Start, 40, count, r, 150, true);
    EXPECT_EQ(count, 40) << "after a ring restart fewer values exist";

    DisturbanceState big = rmsRecord(400, 0, 18000);
    oxtest::LogCapture log;
    const int errors = TrackObject::sErrorCounter;
    DSM::getNumValues(Start, 40, count, big, 150, false);
    EXPECT_EQ(count, 150);
    DSM::getNumValues(Start, 41, count, big, 150, false);
    EXPECT_EQ(count, 150);
    DisturbanceState samples = rmsRecord(30000, 0, 18000);
    DSM::getNumValues(Start, 100, count, samples, DSM::SampleRingSize, false);
    EXPECT_EQ(count, DSM::SampleRingSize);
    // The counter is shared by the process, so the difference is used. It is an upper bound: three
    // oversized requests may add one report at most.
    EXPECT_LE(TrackObject::sErrorCounter - errors, 1) << "reported once";
    EXPECT_LE(log.count("exceeds the ring"), 1);

    // The length of the recording itself stays as configured.
    big.state = DSM::calcDisturbState(Start, big, 41, 150);
    EXPECT_EQ(big.maxRemaining, 18000);
}

} // namespace
