// The single events: times and duration, the record taken over from the
// trigger, the states an event passes, its output record.

#include "EventEngineTestSupport.h"
#include "SinglePqEvent.h"
#include "SingleSignalEvent.h"

#include <OxTestSupport.h>
#include <Xtq.h>

#include <gtest/gtest.h>

namespace {

using namespace TriggerStates;
using eventtest::sameTime;
using eventtest::ts;
using logger::DisturbInfoGlobal;
using logger::SinglePqEvent;
using logger::TriggerRmsOutput;

// The constructor arguments are 11 RMS loggers and 1 sample logger, as the logger count test below
// confirms. The global block is local to this function, which is enough because the event keeps
// its own copy of it.
SinglePqEvent makeEvent()
{
    DisturbInfoGlobal global;
    return SinglePqEvent(11, 1, global);
}

// setEndTime compares the new end with the stored start. An end even one nanosecond earlier, as in
// 11.0 against 10.999999999, counts one error and pulls the start back onto the end, so the
// duration becomes zero instead of negative. Equal times are a valid pair.
TEST(SingleEventTimesTest, EndTimeBeforeStartMovesTheStart)
{
    struct Case
    {
        timespec start;
        timespec end;
        bool error;
        const char* line;
        timespec startAfter;
        timespec duration;
    };
    // The last two rows cover both ways of subtracting nanoseconds: 12.1 - 10.9 has to borrow a
    // second and gives 1 s and 200000000 ns, while 12.9 - 10.1 needs no borrow and gives 2 s and
    // 800000000 ns.
    const Case cases[] = {
        {ts(10, 5), ts(10, 4), true, "Utc start=10.5, end=10.4", ts(10, 4), ts(0, 0)},
        {ts(11, 0), ts(10, 999999999), true, "Utc start=11.0, end=10.999999999", ts(10, 999999999), ts(0, 0)},
        {ts(10, 5), ts(10, 5), false, nullptr, ts(10, 5), ts(0, 0)},
        {ts(10, 900000000), ts(12, 100000000), false, nullptr, ts(10, 900000000), ts(1, 200000000)},
        {ts(10, 100000000), ts(12, 900000000), false, nullptr, ts(10, 100000000), ts(2, 800000000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start.tv_sec * 1000000000LL + c.start.tv_nsec);
        oxtest::LogCapture log;
        SinglePqEvent event = makeEvent();
        // The start has to be set before the end, because the check under test sits in setEndTime
        // and compares with the start already stored.
        event.setStartTime(c.start);
        // The counter is static and keeps what earlier tests added, so just the difference over
        // one call means something.
        const int errors = TrackObject::sErrorCounter;
        event.setEndTime(c.end);
        EXPECT_EQ(TrackObject::sErrorCounter - errors, c.error ? 1 : 0);
        if (c.line != nullptr) {
            EXPECT_EQ(log.count(c.line, log4cxx::Level::getError()), 1) << log.dump();
        }
        EXPECT_TRUE(sameTime(event.getEndTime(), c.end));
        EXPECT_TRUE(sameTime(event.getStartTime(), c.startAfter));
        // A fresh reading separates errors of getDuration from the one setEndTime may have
        // counted. After the correction the pair is in order again, so the duration must not
        // report it a second time.
        const int before = TrackObject::sErrorCounter;
        EXPECT_TRUE(sameTime(event.getDuration(), c.duration));
        EXPECT_EQ(TrackObject::sErrorCounter, before) << "a valid pair is no error";
    }
}

// This is the opposite order of calls. setStartTime does not correct a start that lies after the
// end, so the pair stays reversed and the error appears once the duration is asked for.
TEST(SingleEventTimesTest, StartSetAfterTheEndGivesANegativeDurationAndAnError)
{
    oxtest::LogCapture log;
    SinglePqEvent event = makeEvent();
    event.setEndTime(ts(10, 0));
    event.setStartTime(ts(12, 500000000));
    // Read after both setters, so the one error expected below belongs to getDuration.
    const int errors = TrackObject::sErrorCounter;
    const timespec d = event.getDuration();
    EXPECT_EQ(TrackObject::sErrorCounter - errors, 1);
    EXPECT_EQ(log.count("Endzeitpunkt des Ereignis vor dem Startzeitpunkt", log4cxx::Level::getError()), 1);
    // -2.5 s as whole seconds and a normalised nanosecond part.
    EXPECT_EQ(d.tv_sec * 1000000000LL + d.tv_nsec, -2500000000LL);
    // With the total fixed at -2.5 s, this range leaves a single representation: tv_sec is -3 and
    // tv_nsec is 500000000.
    EXPECT_GE(d.tv_nsec, 0);
    EXPECT_LT(d.tv_nsec, 1000000000);
}

// Module n has bit 11 + n of the source, for n from 1 to 10, and the lowest set bit wins. 0x3000
// has bits 12 and 13 and gives module 1, 0x200000 is bit 21 and gives 10. Bits below 12 or above
// 21 give 0, meaning no module.
TEST(SinglePqEventTest, CurrentModuleFromTheSourceBits)
{
    struct Case
    {
        EnumPqEventSource source;
        unsigned module;
    };
    const Case cases[] = {
        {0x3000, 1}, {0x2000, 2}, {0x200000, 10}, {0x80000 | 0x100000, 8}, {0x0fff, 0}, {0x400000, 0}, {0x800000, 0}, {0, 0},
    };
    for (const Case& c : cases) {
        SinglePqEvent event = makeEvent();
        event.mEventSource = c.source;
        EXPECT_EQ(event.getCurrentModule(), c.module) << std::hex << c.source;
    }
}

// In the start state checkPretrigger sets the value count to 10 RMS values or 1800 samples when
// the matching pre-trigger length is shorter. It masks the modifier bit, treats both recordings
// separately and leaves the pre-trigger lengths themselves alone.
TEST(SinglePqEventTest, MinimumPretriggerOnlyInTheStartState)
{
    struct Case
    {
        TriggerState state;
        int rmsPre;
        int samplePre;
        int rmsCount;
        int sampleCount;
    };
    // The rows sit on the limits: 9 and 1799 are too short and give 10 and 1800, while 10 and 1800
    // suffice and leave the counts at 7 and 3. A negative length counts as too short, and outside
    // the start state even 0 changes nothing.
    const Case cases[] = {
        {Start, 9, 1799, 10, 1800},
        {Start | Modifier, 0, 0, 10, 1800},
        {Start, -5, 1800, 10, 3},
        {Start, 10, 1800, 7, 3},
        {Running, 9, 1799, 7, 3},
        {End, 0, 0, 7, 3},
        {Armed, 0, 0, 7, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        SinglePqEvent event = makeEvent();
        event.setTriggerState(c.state);
        event.mRmsInfos.mPretriggerCount = c.rmsPre;
        event.mSampleInfos.mPretriggerCount = c.samplePre;
        // The counts 7 and 3 differ from the minima 10 and 1800, so an untouched count can be told
        // from a raised one.
        event.mRmsInfos.mInfos.valueCount = 7;
        event.mSampleInfos.mInfos.valueCount = 3;
        event.checkPretrigger();
        EXPECT_EQ(event.mRmsInfos.mInfos.valueCount, c.rmsCount);
        EXPECT_EQ(event.mSampleInfos.mInfos.valueCount, c.sampleCount);
        EXPECT_EQ(event.mRmsInfos.mPretriggerCount, c.rmsPre);
        EXPECT_EQ(event.mSampleInfos.mPretriggerCount, c.samplePre);
    }
}

// The start, run and end questions look at the trigger state alone. isLogging also looks at both
// recordings and is true as soon as one of the three is in start, running or end, so an event
// whose trigger is armed again still counts as logging while its samples are being recorded.
TEST(SinglePqEventTest, StateQuestionsMaskTheModifier)
{
    struct Case
    {
        TriggerState trigger;
        TriggerState rms;
        TriggerState samples;
        bool start, run, end, logging;
    };
    // The last row shows that a foreign bit such as 0x40 neither makes a state active nor hides
    // one: the comparison uses the masked part.
    const Case cases[] = {
        {Armed, Armed, Armed, false, false, false, false},
        {Armed, Armed, Running, false, false, false, true},
        {Armed, End, Armed, false, false, false, true},
        {Start | Modifier, Armed, Armed, true, false, false, true},
        {Running, Armed, Armed, false, true, false, true},
        {End | Modifier, 0, 0, false, false, true, true},
        {Initial, Initial, 0, false, false, false, false},
        {0x40 | Armed, 0x40, 0, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.trigger << "/" << c.rms << "/" << c.samples);
        SinglePqEvent event = makeEvent();
        event.setTriggerState(c.trigger);
        event.mRmsInfos.mInfos.state = c.rms;
        event.mSampleInfos.mInfos.state = c.samples;
        EXPECT_EQ(event.isStartState(), c.start);
        EXPECT_EQ(event.isRunState(), c.run);
        EXPECT_EQ(event.isEndState(), c.end);
        EXPECT_EQ(event.isStartOrEndState(), c.start || c.end);
        EXPECT_EQ(event.isLogging(), c.logging);
    }
}

// Supplies a start record in which the fields carry recognisable values, so a field copied to the
// wrong place shows up. The counts 25 and 3000 lie above the pre-trigger minima of 10 and 1800.
TriggerRmsOutput startRecord()
{
    TriggerRmsOutput out;
    out.time = ts(500, 250);
    out.systemType = 4;
    out.triggerType = TriggerType::Dip;
    out.triggerSource = PqEventSource::U1 | 0x4000; // phase 1 of current module 3
    out.triggerState = Start;
    out.rmsRecordingState = Start;
    out.sampleRecordingState = Start;
    out.rmsIndex = 120;
    out.sampleIndex = 21000;
    out.numRmsValues = 25;
    out.numSampleValues = 3000;
    out.rseTriggerType = TriggerType::TrueDip;
    out.phase1 = {230.0f, 120.0f, 231.0f, 110.0f};
    return out;
}

// The record travels the way real input does: createItq packs it and copyInputValues unpacks it
// into the event. One record feeds several places, since the value counts land in the recording
// infos and, in the start state, also in the pre-trigger lengths.
TEST(SinglePqEventTest, TakesTheRecordOverAndFreezesThePretriggerAtTheStart)
{
    SinglePqEvent event = makeEvent();
    TriggerRmsOutput out = startRecord();
    event.copyInputValues(out.createItq());

    EXPECT_TRUE(event.isStartState());
    EXPECT_EQ(event.getTriggerType(), TriggerType::Dip);
    EXPECT_EQ(event.mEventVoltages.mSystemType, 4);
    EXPECT_EQ(event.mEventSource, PqEventSource::U1 | 0x4000u);
    // The module is derived from the source during the copy: 0x4000 is bit 14, and 14 - 11 gives
    // 3.
    EXPECT_EQ(event.mCurrentModule, 3u);
    EXPECT_EQ(event.mClassifiedType, TriggerType::TrueDip);
    EXPECT_EQ(event.mTriggerOutput.phase1, out.phase1);
    EXPECT_TRUE(sameTime(event.mTriggerOutput.time, ts(500, 250)));
    EXPECT_EQ(event.mRmsInfos.mInfos.state, Start);
    EXPECT_EQ(event.mRmsInfos.mInfos.writeIndex, 120);
    EXPECT_EQ(event.mRmsInfos.mInfos.valueCount, 25);
    EXPECT_EQ(event.mSampleInfos.mInfos.state, Start);
    EXPECT_EQ(event.mSampleInfos.mInfos.writeIndex, 21000);
    EXPECT_EQ(event.mSampleInfos.mInfos.valueCount, 3000);
    EXPECT_EQ(event.mRmsInfos.mPretriggerCount, 25);
    EXPECT_EQ(event.mSampleInfos.mPretriggerCount, 3000);

    // A running record changes the counts, not the pre-trigger lengths.
    out.triggerState = Running;
    out.rmsIndex = 121;
    out.numRmsValues = 1;
    out.numSampleValues = 200;
    // Both recording states in this record still say Start, so the unchanged lengths below show
    // that a recording in its start state does not freeze them. The trigger state has to be Start.
    event.copyInputValues(out.createItq());
    EXPECT_TRUE(event.isRunState());
    EXPECT_EQ(event.mRmsInfos.mInfos.valueCount, 1);
    EXPECT_EQ(event.mSampleInfos.mInfos.valueCount, 200);
    EXPECT_EQ(event.mRmsInfos.mPretriggerCount, 25);
    EXPECT_EQ(event.mSampleInfos.mPretriggerCount, 3000);

    // A start with the modifier bit freezes them anew.
    out.triggerState = Start | Modifier;
    out.numRmsValues = 12;
    out.numSampleValues = 1900;
    // The new lengths are smaller than the old 25 and 3000, which shows that they are replaced and
    // not kept as a maximum.
    event.copyInputValues(out.createItq());
    EXPECT_EQ(event.mRmsInfos.mPretriggerCount, 12);
    EXPECT_EQ(event.mSampleInfos.mPretriggerCount, 1900);
}

// getItqTriggerState is static and reads the state straight from the record, so a caller can look
// at it before deciding to copy. The modifier bit is returned unmasked.
TEST(SinglePqEventTest, RecordStateReadWithoutChangingTheEvent)
{
    SinglePqEvent event = makeEvent();
    TriggerRmsOutput out = startRecord();
    out.triggerState = End | Modifier;
    EXPECT_EQ(SinglePqEvent::getItqTriggerState(out.createItq()), End | Modifier);
    EXPECT_EQ(event.getTriggerState(), Armed);
    // A record too short to hold a state reads as no state.
    EXPECT_EQ(SinglePqEvent::getItqTriggerState(std::make_shared<Itq>(3u, ts(1, 0))), NoState);
}

// hasStateChangedDebug remembers the states it last reported, so asking is itself what consumes a
// change. A new event starts armed, which makes the first start record a change.
TEST(SinglePqEventTest, StateChangesSeenOnce)
{
    SinglePqEvent event = makeEvent();
    TriggerRmsOutput out = startRecord();
    event.copyInputValues(out.createItq());
    EXPECT_TRUE(event.hasStateChangedDebug());
    EXPECT_FALSE(event.hasStateChangedDebug());
    out.triggerState = Running;
    event.copyInputValues(out.createItq());
    EXPECT_TRUE(event.hasStateChangedDebug());
    out.sampleRecordingState = Running; // only the sample recording changes
    event.copyInputValues(out.createItq());
    EXPECT_TRUE(event.hasStateChangedDebug());
    // Copying the same record again is not a change: the states are compared, not the arrival of a
    // record.
    event.copyInputValues(out.createItq());
    EXPECT_FALSE(event.hasStateChangedDebug());
}

// updateDatas closes a processing step: the write index becomes the previous one and the record's
// time becomes the last update time, for both recordings. With a complete event the trigger and
// recording states also go back to armed, while an incomplete one keeps them for the next step.
TEST(SinglePqEventTest, UpdateDatasEndsAStepAndACompleteEventIsArmedAgain)
{
    for (const bool complete : {false, true}) {
        SCOPED_TRACE(complete);
        SinglePqEvent event = makeEvent();
        TriggerRmsOutput out = startRecord();
        out.triggerState = End;
        out.rmsRecordingState = End;
        out.sampleRecordingState = 0; // sample recording not in use
        event.copyInputValues(out.createItq());
        // A value other than the write index 120, so the assertion below proves that updateDatas
        // overwrote it.
        event.mRmsInfos.mInfos.previousWriteIndex = 3;
        event.updateDatas(complete);

        for (const DisturbanceInfos* infos : {&event.mRmsInfos.mInfos, &event.mSampleInfos.mInfos}) {
            EXPECT_EQ(infos->previousWriteIndex, infos->writeIndex);
            EXPECT_TRUE(sameTime(infos->lastUpdateTime, ts(500, 250)));
        }
        EXPECT_EQ(event.getTriggerState(), complete ? Armed : End);
        EXPECT_EQ(event.mRmsInfos.mInfos.state, complete ? Armed : End);
        // The two copies of the sample state part here. The recording info is armed on completion
        // even though the recording was not in use, while the output record keeps its 0.
        EXPECT_EQ(event.mSampleInfos.mInfos.state, complete ? Armed : NoState);
        EXPECT_EQ(event.mTriggerOutput.rmsRecordingState, complete ? Armed : End);
        EXPECT_EQ(event.mTriggerOutput.sampleRecordingState, NoState) << "a recording not in use stays 0";
    }
}

// resetStates clears the states, trigger type, indices, counts and times, but keeps the source,
// module, classification, pre-trigger lengths, logger numbers, time ranges, pending end and last
// state. Code that relies on a clean event after a reset must clear those itself.
TEST(SinglePqEventTest, ResetKeepsWhatTheNextEventNeeds)
{
    SinglePqEvent event = makeEvent();
    event.copyInputValues(startRecord().createItq());
    event.setStartTime(ts(500, 0));
    event.setEndTime(ts(501, 0));
    event.mEndPending = true;
    event.mRmsInfos.mTimeRanges[2].start = ts(499, 0);
    event.changeNumLoggers(47);
    event.mLastState = Running;

    event.resetStates();

    EXPECT_EQ(event.getTriggerState(), Armed);
    EXPECT_EQ(event.getTriggerType(), TriggerType::None);
    // After a reset the recordings stand at no state while the trigger is armed. This differs from
    // updateDatas with a complete event, which arms the recordings as well.
    for (const DisturbanceInfos* infos : {&event.mRmsInfos.mInfos, &event.mSampleInfos.mInfos}) {
        EXPECT_EQ(infos->state, NoState);
        EXPECT_EQ(infos->writeIndex, 0);
        EXPECT_EQ(infos->valueCount, 0);
        EXPECT_TRUE(sameTime(infos->startTime, ts(0, 0)));
    }
    EXPECT_TRUE(sameTime(event.getStartTime(), ts(0, 0)));
    EXPECT_TRUE(sameTime(event.getEndTime(), ts(0, 0)));
    EXPECT_TRUE(event.mEndPending);
    EXPECT_EQ(event.mEventSource, PqEventSource::U1 | 0x4000u);
    EXPECT_EQ(event.mCurrentModule, 3u);
    EXPECT_EQ(event.mClassifiedType, TriggerType::TrueDip);
    EXPECT_EQ(event.mRmsInfos.mPretriggerCount, 25);
    EXPECT_EQ(event.mSampleInfos.mPretriggerCount, 3000);
    EXPECT_EQ(event.mRmsInfos.mNumLoggers, 47u);
    EXPECT_EQ(event.mSampleInfos.mNumLoggers, 1u);
    EXPECT_TRUE(sameTime(event.mRmsInfos.mTimeRanges[2].start, ts(499, 0)));
    EXPECT_EQ(event.mLastState, Running);
}

// The count is 4 per current module plus 7, so one module gives 11 and ten give the maximum of 47.
// The time ranges grow with it, one per logger, and the sample side stays at one logger.
TEST(SinglePqEventTest, NumberOfRmsLoggersFollowsTheCurrentModules)
{
    SinglePqEvent event = makeEvent();
    EXPECT_EQ(event.mRmsInfos.mNumLoggers, 11u);
    event.changeNumLoggers(4 * 10 + 7);
    EXPECT_EQ(event.mRmsInfos.mNumLoggers, 47u);
    EXPECT_EQ(event.mRmsInfos.mTimeRanges.size(), 47u);
    EXPECT_EQ(event.mSampleInfos.mNumLoggers, 1u);
    // More than the recorders exist for is cut and reported.
    oxtest::LogCapture log;
    const int errors = TrackObject::sErrorCounter;
    // 51 would be eleven modules, 4 * 11 + 7. It is cut to 47 and counted as one error, and the
    // event stays usable.
    event.changeNumLoggers(51);
    EXPECT_EQ(event.mRmsInfos.mNumLoggers, 47u);
    EXPECT_EQ(TrackObject::sErrorCounter - errors, 1);
}

// The start time becomes the timestamp of the record, while the end time is packed into values 1
// and 2 as seconds and nanoseconds. Values 0 and 3 are compared with plain numbers, so a change of
// coding fails here as well as a change of layout.
TEST(SinglePqEventTest, OutputRecord)
{
    SinglePqEvent event = makeEvent();
    event.setTriggerType(TriggerType::Dip);
    event.setTriggerState(End);
    event.setStartTime(ts(100, 5));
    event.setEndTime(ts(101, 7));
    const ItqPointer out = event.getOutputItq();
    // The count is asserted before the values are read, so a shorter record stops the test instead
    // of being read past its end.
    ASSERT_EQ(out->getNumberOfValues(), 4u);
    EXPECT_TRUE(sameTime(out->getTimestamp(), ts(100, 5)));
    EXPECT_EQ(out->getQuality(), QualityFlags::Ok);
    EXPECT_EQ(out->getValue(0), 2u);
    EXPECT_EQ(out->getValue(1), 101u);
    EXPECT_EQ(out->getValue(2), 7u);
    EXPECT_EQ(out->getValue(3), 16u);
}

// The vector is filled with copies of one event, so this checks that the copies share neither the
// global block nor the time ranges. Changes to event 3 must not show in event 4.
TEST(SinglePqEventTest, EventsAreIndependentValues)
{
    DisturbInfoGlobal global;
    global.lastReadPosition = 77;
    std::vector<SinglePqEvent> events(25, SinglePqEvent(11, 1, global));
    global.lastReadPosition = 5; // the events keep the copy taken at construction
    events[3].copyInputValues(startRecord().createItq());
    events[3].mRmsInfos.mTimeRanges[0].start = ts(42, 0);
    EXPECT_EQ(events[3].mGlobalInfo.lastReadPosition, 77);
    EXPECT_EQ(events[4].getTriggerState(), Armed);
    EXPECT_TRUE(sameTime(events[4].mRmsInfos.mTimeRanges[0].start, ts(0, 0)));
}

// The single signal event keeps its trigger type in the same kind of output record, but has one
// signal recording in place of the RMS and sample pair.
TEST(SingleSignalEventTest, StateLivesInTheSignalRecordAndResetClearsTimes)
{
    logger::SingleSignalEvent event(1);
    EXPECT_EQ(event.mSignalInfos.mNumLoggers, 1u);
    event.setTriggerType(TriggerType::SignalVoltage);
    event.setTriggerState(Running);
    EXPECT_EQ(event.mTriggerOutput.triggerType, TriggerType::SignalVoltage);
    EXPECT_EQ(event.getTriggerState(), Running);
    event.setStartTime(ts(3, 0));
    event.setEndTime(ts(4, 0));
    // Set before the reset to show that resetStates also withdraws a requested logger reset.
    event.setLoggerReset(true);
    event.resetStates();
    EXPECT_TRUE(sameTime(event.getStartTime(), ts(0, 0)));
    EXPECT_TRUE(sameTime(event.getEndTime(), ts(0, 0)));
    EXPECT_FALSE(event.isLoggerReset());
    // A negative logger count becomes 0. Converted directly to unsigned, -3 would turn into a huge
    // number of loggers.
    EXPECT_EQ(logger::SingleSignalEvent(-3).mSignalInfos.mNumLoggers, 0u);
}

} // namespace
