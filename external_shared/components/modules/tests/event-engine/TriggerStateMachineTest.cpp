// Transitions of every trigger kind, the phase combinations and the
// trigger counter.

#include "TriggerStateMachine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace TriggerStates;
using SM = TriggerStateMachine;

// NaN compares false with any limit, so each result below depends on which way round a condition
// is written.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// One row of a transition table; the limits are fixed in the test that uses it, and the text is
// printed when the row fails.
struct LimitCase
{
    const char* what;
    TriggerState state;
    float value;
    TriggerState expected;
};

// Minimum kind, lower 90, upper 92.
TEST(TriggerStateMachineTest, MinimumKindTransitions)
{
    // The gap from 90 to 92 is the hysteresis: an event starts strictly below 90 and is over
    // strictly above 92, so 91 changes nothing in either direction. A value that recovers right
    // after the start goes from Start to End without a Running step, and End goes to Armed
    // whatever the value is.
    const LimitCase cases[] = {
        {"initial stays while not above the end limit", Initial, 91.0f, Initial},
        {"initial arms once above the end limit", Initial, 93.0f, Armed},
        {"armed starts below lower", Armed, 89.0f, Start},
        {"armed stays at lower", Armed, 90.0f, Armed},
        {"start ends at once above upper", Start, 93.0f, End},
        {"start runs otherwise", Start, 91.0f, Running},
        {"running stays up to upper", Running, 92.0f, Running},
        {"running ends above upper", Running, 92.5f, End},
        {"end re-arms", End, 50.0f, Armed},
        {"no state goes to initial", NoState, 50.0f, Initial},
        {"a non one-hot state goes to initial", 6, 50.0f, Initial},
        {"modifier on start: result without the bit", Start | Modifier, 91.0f, Running},
        {"modifier on running: stays with the bit", Running | Modifier, 91.0f, Running | Modifier},
        {"modifier on initial: stays with the bit", Initial | Modifier, 91.0f, Initial | Modifier},
        {"NaN leaves initial", Initial, kNaN, Armed},
        {"NaN does not start", Armed, kNaN, Armed},
        {"NaN runs a started event", Start, kNaN, Running},
        {"NaN ends a running event", Running, kNaN, End},
    };
    for (const LimitCase& c : cases) {
        // The NaN rows fit conditions of the form "stay while value <= 92" for Initial and Running
        // and "end if value > 92" for Start. Turning one of them round, for instance into "leave
        // if value > 92", looks equal for numbers but flips its NaN row.
        EXPECT_EQ(SM::getNextMinimumState(c.value, 90.0f, 92.0f, c.state), c.expected) << c.what;
    }
}

// Maximum kind, lower 248.4, upper 253.
TEST(TriggerStateMachineTest, MaximumKindTransitions)
{
    // The mirror of the minimum kind: start strictly above 253, end strictly below 248.4. A value
    // of 250 neither starts an event nor ends one. A state with several bits set, such as 0x1f,
    // falls back to Initial.
    const LimitCase cases[] = {
        {"initial stays while not below the end limit", Initial, 250.0f, Initial},
        {"initial arms below lower", Initial, 240.0f, Armed},
        {"armed starts above upper", Armed, 253.5f, Start},
        {"armed stays at upper", Armed, 253.0f, Armed},
        {"start ends at once below lower", Start, 240.0f, End},
        {"start runs otherwise", Start, 250.0f, Running},
        {"running stays down to lower", Running, 248.4f, Running},
        {"running ends below lower", Running, 248.0f, End},
        {"end re-arms", End, 300.0f, Armed},
        {"other goes to initial", 0x1f, 300.0f, Initial},
        {"modifier on running stays whole", Running | Modifier, 250.0f, Running | Modifier},
        {"NaN leaves initial", Initial, kNaN, Armed},
        {"NaN does not start", Armed, kNaN, Armed},
        {"NaN runs a started event", Start, kNaN, Running},
        {"NaN ends a running event", Running, kNaN, End},
    };
    for (const LimitCase& c : cases) {
        // The limits are the same float literals as in the rows, so the rows that sit exactly on a
        // limit really test equality.
        EXPECT_EQ(SM::getNextMaximumState(c.value, 248.4f, 253.0f, c.state), c.expected) << c.what;
    }
}

// Band kind, 49.5 .. 50.5, hysteresis 0.1.
TEST(TriggerStateMachineTest, BandKindTransitions)
{
    // A running event ends only 0.1 inside the band, that is between 49.6 and 50.4: 49.55 keeps it
    // running and 49.7 ends it. Initial is left on an outside value here, whereas the minimum and
    // maximum kinds leave it on a normal one. NaN keeps a running event alive, while in the other
    // two kinds it ends it.
    const LimitCase cases[] = {
        {"initial leaves on an outside value", Initial, 49.4f, Armed},
        {"initial stays inside", Initial, 50.0f, Initial},
        {"armed starts outside", Armed, 49.4f, Start},
        {"armed stays inside", Armed, 50.0f, Armed},
        {"start ends back inside", Start, 50.0f, End},
        {"start runs outside", Start, 50.6f, Running},
        {"running stays within the hysteresis", Running, 49.55f, Running},
        {"running ends past the hysteresis", Running, 49.7f, End},
        {"end re-arms", End, 49.0f, Armed},
        {"NaN is neither outside nor back inside", Armed, kNaN, Armed},
        {"NaN keeps a running event", Running, kNaN, Running},
    };
    for (const LimitCase& c : cases) {
        EXPECT_EQ(SM::getNextMinMaxState(c.value, 49.5f, 50.5f, 0.1f, c.state), c.expected) << c.what;
    }
}

// A trigger that may begin inside an event: from initial a value beyond the
// start limit starts it, a normal one arms, one between the limits waits;
// every other state as without.
TEST(TriggerStateMachineTest, StartingInsideAnEventFromInitial)
{
    struct Case
    {
        const char* what;
        int kind; // 0 minimum 90/92, 1 maximum 248.4/253, 2 band 49.5/50.5 +- 0.1
        TriggerState state;
        float value;
        TriggerState expected;
    };
    // The waiting range is the hysteresis of each kind. For the band, 50.48 is inside the limit of
    // 50.5 but not yet below 50.4, so it neither starts nor arms. NaN arms the minimum kind and
    // leaves the band in Initial.
    const Case cases[] = {
        {"minimum: below lower starts", 0, Initial, 89.0f, Start},
        {"minimum: between the limits waits", 0, Initial, 91.0f, Initial},
        {"minimum: above upper arms", 0, Initial, 93.0f, Armed},
        {"minimum: NaN arms as before", 0, Initial, kNaN, Armed},
        {"minimum: armed as before", 0, Armed, 89.0f, Start},
        {"minimum: running as before", 0, Running, 91.0f, Running},
        {"maximum: above upper starts", 1, Initial, 253.5f, Start},
        {"maximum: between the limits waits", 1, Initial, 250.0f, Initial},
        {"maximum: below lower arms", 1, Initial, 240.0f, Armed},
        {"band: outside starts", 2, Initial, 49.4f, Start},
        {"band: back inside arms", 2, Initial, 50.0f, Armed},
        {"band: within the hysteresis waits", 2, Initial, 50.48f, Initial},
        {"band: NaN waits", 2, Initial, kNaN, Initial},
        {"band: running as before", 2, Running, 49.55f, Running},
    };
    for (const Case& c : cases) {
        // No row expects NoState, so a call that went missing would fail the check.
        TriggerState next = NoState;
        switch (c.kind) {
        case 0:
            // The last argument switches on starting from Initial; the tests above leave it out
            // and get the plain transitions.
            next = SM::getNextMinimumState(c.value, 90.0f, 92.0f, c.state, true);
            break;
        case 1:
            next = SM::getNextMaximumState(c.value, 248.4f, 253.0f, c.state, true);
            break;
        default:
            next = SM::getNextMinMaxState(c.value, 49.5f, 50.5f, 0.1f, c.state, true);
            break;
        }
        EXPECT_EQ(next, c.expected) << c.what;
    }
}

TEST(TriggerStateMachineTest, OneShotRunsFourStepsAndClearsTheRequest)
{
    // Passed by reference: the first step takes the request and clears it, so the caller has to
    // set it again for another shot.
    bool pending = true;
    TriggerState s = Armed;
    // The second Armed at the end shows that the sequence does not start over by itself once the
    // request is used up.
    const TriggerState expected[] = {Start, Running, End, Armed, Armed};
    for (TriggerState e : expected) {
        s = SM::getNextOneShotState(pending, s);
        EXPECT_EQ(s, e);
        EXPECT_FALSE(pending);
    }
    pending = true;
    // A request during a running shot goes straight back to Start, with no End in between.
    EXPECT_EQ(SM::getNextOneShotState(pending, Running), Start) << "a new request restarts";
}

TEST(TriggerStateMachineTest, TransientFollowsThePhaseBit)
{
    struct Case
    {
        EnumPruStatus status;
        TriggerState state;
        int phase;
        TriggerState expected;
    } cases[] = {
        {0x400, Armed, 0, Start},  {0x800, Armed, 1, Start},    {0x1000, Armed, 2, Start},
        {0x800, Armed, 0, Armed},  {0x400, Running, 0, Start},  {0, Start, 0, Running},
        {0, Running, 2, End},      {0, End, 1, Armed},          {0x1c00, Armed, 3, Armed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SM::getNextTransientState(c.status, c.state, c.phase), c.expected)
            << "status " << c.status << " state " << c.state << " phase " << c.phase;
    }
}

TEST(TriggerStateMachineTest, DigitalAndEventFlagKinds)
{
    struct Case
    {
        unsigned current;
        unsigned previous;
        TriggerState state;
        TriggerState digital;
        TriggerState eventFlag;
    } cases[] = {
        {1, 0, Initial, Armed, Armed},
        {1, 1, Armed, Armed, Armed},
        {0, 1, Armed, Start, Armed},
        {1, 0, Armed, Start, Start},
        {1, 1, Start, End, Running},
        {1, 1, Running, Armed, Running},
        {0, 1, Running, Armed, End},
        {0, 0, End, Armed, Armed},
        {1, 0, Initial | Modifier, Armed, Armed},
    };
    for (const Case& c : cases) {
        // The table holds two results per row, so a change to one kind that leaks into the other
        // shows up in the same row.
        EXPECT_EQ(SM::getNextDigitalState(c.current, c.previous, c.state), c.digital) << "state " << c.state;
        EXPECT_EQ(SM::getNextEventFlagState(c.current, c.previous, c.state), c.eventFlag) << "state " << c.state;
    }
}

TEST(TriggerStateMachineTest, RvcKind)
{
    // True stands for the quiet condition here: it arms the trigger and ends an event, while false
    // starts one and keeps it running.
    EXPECT_EQ(SM::getNextRvcState(true, Initial), Armed);
    EXPECT_EQ(SM::getNextRvcState(false, Initial), Initial);
    EXPECT_EQ(SM::getNextRvcState(false, Armed), Start);
    EXPECT_EQ(SM::getNextRvcState(false, Start), Running);
    EXPECT_EQ(SM::getNextRvcState(true, Start), End);
    // The modifier bit stays on a running state, as in the limit kinds.
    EXPECT_EQ(SM::getNextRvcState(false, Running | Modifier), Running | Modifier);
    EXPECT_EQ(SM::getNextRvcState(true, End), Armed);
    EXPECT_EQ(SM::getNextRvcState(true, 0), Initial);
}

TEST(TriggerStateMachineTest, OrAndAndCombination)
{
    struct Case
    {
        TriggerState s1, s2, s3;
        int phases;
        TriggerState orState;
        TriggerState andState;
    } cases[] = {
        {Start, Running, Running, 3, Start | Running, Start},
        {Start, Running, Armed, 3, Start | Running | Armed, 0},
        {Running, Start, Armed, 2, Start | Running, Start},
        {Running, Running, Running, 4, Running, Running},
        {Armed | Modifier, Start, Start, 0, Armed, Armed},
        {Start | Modifier, Running, End, 1, Start, Start},
        {End, End, Start, 3, End | Start, 0},
        {Running | Modifier, Start, Running, 3, Running | Start, Start},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SM::getOrState(c.s1, c.s2, c.s3, c.phases), c.orState) << c.s1 << "," << c.s2 << "," << c.s3;
        // Not a plain bitwise AND: Start and Running count as compatible and give Start, so phases
        // that began one step apart still agree. With any other mix, such as Start, Running and
        // Armed, the result is 0.
        EXPECT_EQ(SM::getAndState(c.s1, c.s2, c.s3, c.phases), c.andState) << c.s1 << "," << c.s2 << "," << c.s3;
    }
}

TEST(TriggerStateMachineTest, PolyPhaseTransitions)
{
    struct Case
    {
        TriggerState andState;
        TriggerState state;
        TriggerState combined;
        TriggerState expected;
    } cases[] = {
        {Initial, Initial, Initial, Initial},
        {Armed, Initial, Armed, Armed},
        {Armed, Armed, Start | Armed, Start},
        {Armed, Armed, Armed, Armed},
        {0, Start, Running, Running},
        {Armed, Start, Armed | End, End},
        {Running, Running, Running, Running},
        {Armed, Running, Armed, End},
        {Armed, End, Start, Armed},
        {Armed, 0, Start, Initial},
        {Armed, Running | Modifier, Running, Running | Modifier},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SM::getNextPolyPhaseState(c.andState, c.state, c.combined), c.expected)
            << "state " << c.state << " combined " << c.combined;
    }
}

TEST(TriggerStateMachineTest, CounterDecrementAndReload)
{
    int counter = 2;
    SM::decrementTriggerCounter(counter);
    EXPECT_EQ(counter, 1);
    SM::decrementTriggerCounter(counter);
    EXPECT_EQ(counter, 0);
    SM::decrementTriggerCounter(counter);
    // Zero is a step of its own before the reload to 10, so a full cycle takes eleven calls and
    // not ten. A negative counter is reloaded in the same way.
    EXPECT_EQ(counter, 10);
    counter = -3;
    SM::decrementTriggerCounter(counter);
    EXPECT_EQ(counter, 10);
}

TEST(TriggerStateMachineTest, CounterUpdateForms)
{
    struct Case
    {
        const char* what;
        TriggerState trigger, rms, sample;
        int before;
        // The event was already running before this update. It tells a fresh Start, which reloads
        // to 10, from a repeated Start, which counts down from 3 to 2.
        bool running;
        int after;
    } fiveArgs[] = {
        {"start, not yet running: reload", Start, Start, Start, 3, false, 10},
        {"start while running: count down", Start, Running, Running, 3, true, 2},
        {"running counts down", Running, Running, Running, 0, true, 10},
        {"armed with a recording running counts down", Armed, Running, Running, 5, false, 4},
        {"armed, RMS ended beside a running sample recording", Armed, End, Running, 5, false, 0},
        {"armed, sample ended without an RMS recording", Armed, 0, End, 5, false, 0},
        {"no recordings, event running: keeps its pace", Running, 0, 0, 5, true, 4},
        {"no recordings, armed: cleared first", Armed, 0, 0, 5, false, 10},
        {"end clears", End, Running, Running, 5, false, 0},
    };
    for (const Case& c : fiveArgs) {
        int counter = c.before;
        // The armed row without recordings yields 10 because the counter is first cleared to 0 and
        // then decremented, which reloads it. The same step turns 0 into 10 in the running row.
        // With an event running, the 5 is not cleared and becomes 4.
        SM::updateTriggerCounter(c.trigger, c.rms, c.sample, counter, c.running);
        EXPECT_EQ(counter, c.after) << c.what;
    }

    // The form with a single recording state has no running flag, so a Start reloads here without
    // looking at anything else.
    struct Case3
    {
        const char* what;
        TriggerState trigger, recording;
        int before;
        int after;
    } threeArgs[] = {
        {"start reloads", Start, Start, 0, 10},
        {"running counts down", Running, Running, 4, 3},
        {"running with the recording ended clears", Running, End, 4, 0},
        {"armed with the recording running counts down", Armed, Running, 4, 3},
        {"armed otherwise clears", Armed, End, 4, 0},
        {"end clears", End, Running, 4, 0},
    };
    for (const Case3& c : threeArgs) {
        int counter = c.before;
        // A recording that has ended clears the counter even while the trigger is still Running,
        // and an armed trigger counts down only beside a running recording.
        SM::updateTriggerCounter(c.trigger, c.recording, counter);
        EXPECT_EQ(counter, c.after) << c.what;
    }
}

// An event yields a record at start, at the tenth running step, then every
// eleventh, and at end.
TEST(TriggerStateMachineTest, OutputsOfALongEvent)
{
    int counter = 0;
    std::vector<int> outputSteps;
    for (int step = 0; step < 40; ++step) {
        const TriggerState s = step == 0 ? Start : (step == 39 ? End : Running);
        // Start loads 10 in step 0, so steps 1 to 10 count from 9 down to 0.
        SM::updateTriggerCounter(s, Running, Running, counter, false);
        if (SM::isOutputReady(s, counter)) {
            outputSteps.push_back(step);
        }
    }
    // Step 0 is the start. The counter reaches 0 in step 10, is reloaded in step 11 and reaches 0
    // again in steps 21 and 32. Step 39 is the end, which gives an output although the counter is
    // not 0.
    EXPECT_EQ(outputSteps, (std::vector<int> {0, 10, 21, 32, 39}));
    EXPECT_FALSE(SM::isOutputReady(Running, 1));
    // A counter of 0 alone is not enough; an armed trigger has no output. That matters because the
    // counter is often cleared to 0 while armed.
    EXPECT_FALSE(SM::isOutputReady(Armed, 0));
    // An end is reported at any counter value, and the modifier bit does not hide it.
    EXPECT_TRUE(SM::isOutputReady(End | Modifier, 5));
}

} // namespace
