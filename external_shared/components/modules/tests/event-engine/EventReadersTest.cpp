// The RMS and digital-input readers on filled ring buffers, the RMS logger
// names, the event voltages, the event record and the recorder lookup.

#include "DigitalReader.h"
#include "EventEngineTestSupport.h"
#include "EventTime.h"
#include "EventVoltages.h"
#include "RmsLoggerNames.h"
#include "RmsReader.h"

#include <Channel.h>
#include <ErrorManagement.h>
#include <MockCoreSystem.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using namespace TriggerStates;
using eventtest::FilledRing;
using eventtest::RecordingEventLogger;
using eventtest::ts;
using logger::DigitalReader;
using logger::PhaseData;
using logger::RmsReader;
using logger::TimeRange;

// The rings look as written up to position 39 (the next write goes to 40):
// the value at position p is (p + 110) % 150 values old counted from the
// oldest, at 40. Element p of channel j: time {1000 + age, j}, value
// 1000 j + p, quality qualityAt(p).
int ageOf(int p) { return (p + 110) % 150; }
// Undoes ageOf for the seconds written by timeAt: 1000 gives position 40, and 1149 gives (149 +
// 40) % 150 = 39. A time one lap later, 150 s on, gives the same position again, so this mapping
// cannot tell laps apart; the tests on overwritten entries compare times instead.
int positionOf(long seconds) { return static_cast<int>((seconds - 1000 + 40) % 150); }
// One second per position, with the channel number in the nanoseconds. A value that came from
// another channel's ring is thus noticed by its time alone.
timespec timeAt(int p, unsigned j) { return ts(1000 + ageOf(p), static_cast<long>(j)); }
// Each entry's quality names its position, in bits above those of the flags
// the reader looks at (ClockChanged).
Quality qualityAt(int p) { return static_cast<Quality>(p) << 4; }

// Pins the numbering the rest of the tests build on: indexes 0 to 6 are voltages and four currents
// per module follow from 7 on. Module m begins at 7 + 4 (m - 1), so 11 is the first current of
// module 2 and 46 the last of module 10.
TEST(RmsLoggerNamesTest, Names)
{
    EXPECT_EQ(RmsLoggerNames::getRmsRingbufferName(0, false), "u1n_rmslogger");
    EXPECT_EQ(RmsLoggerNames::getRmsRingbufferName(3, false), "une_rmslogger");
    EXPECT_EQ(RmsLoggerNames::getRmsRingbufferName(6, true), "u31_rmslogger");
    EXPECT_EQ(RmsLoggerNames::getRmsRingbufferName(10, false), "in_rmslogger");
    EXPECT_EQ(RmsLoggerNames::getRmsRingbufferName(10, true), "m1_in_rmslogger");
    EXPECT_EQ(RmsLoggerNames::getRmsRingbufferName(11, true), "m2_i1_rmslogger");
    EXPECT_EQ(RmsLoggerNames::getRmsRingbufferName(46, true), "m10_in_rmslogger");
    EXPECT_EQ(RmsLoggerNames::getVoltageString(99), "unknwn");

    // With one module the currents carry no module prefix, with two even the first module's do.
    // The sizes are 7 + 4 = 11 and 7 + 8 = 15; without modules the seven voltages remain.
    const std::vector<QString> one = RmsLoggerNames::getLoggerNames(1);
    ASSERT_EQ(one.size(), 11u);
    EXPECT_EQ(one[7], "i1_rmslogger");
    const std::vector<QString> two = RmsLoggerNames::getLoggerNames(2);
    ASSERT_EQ(two.size(), 15u);
    EXPECT_EQ(two[7], "m1_i1_rmslogger");
    EXPECT_EQ(two[14], "m2_in_rmslogger");
    EXPECT_EQ(RmsLoggerNames::getLoggerNames(0).size(), 7u);
    EXPECT_EQ(RmsLoggerNames::getNumberOfLoggers(10), 47u);

    // More modules than the recorders exist for are bounded and reported.
    oxtest::LogCapture log;
    // The counter is static and runs on over all tests, so only its difference counts. The limit
    // is 7 + 4 * 10 = 47 names, and each of the two calls below adds one error, for 11 modules and
    // for 12.
    const int errors = TrackObject::sErrorCounter;
    EXPECT_EQ(RmsLoggerNames::getNumberOfLoggers(11), 47u);
    EXPECT_EQ(RmsLoggerNames::getLoggerNames(12).size(), 47u);
    EXPECT_EQ(TrackObject::sErrorCounter - errors, 2);
    EXPECT_EQ(log.count("exceeds 10"), 2);
}

// Gives each test eleven filled rings, a reader opened on them in single-module mode and a logger
// that records what it is handed. Time, value and quality of an entry all name its position, so a
// test can tell exactly which entries came through and from which channel.
class RmsReaderTest : public ::testing::Test
{
protected:
    // The rings are made before the read pointers and under the names the reader uses, so that it
    // opens these filled buffers. The mode has to be set before createReadPointers, which
    // otherwise returns false.
    void SetUp() override
    {
        for (unsigned j = 0; j < 11; ++j) {
            mRings.emplace_back(new FilledRing<DataXtq<float>>(RmsLoggerNames::getRmsRingbufferName(j, false)));
            for (int p = 0; p < 150; ++p) {
                DataXtq<float>& e = mRings.back()->at(p);
                e.mTime = timeAt(p, j);
                e.mValue = static_cast<float>(1000 * j + static_cast<unsigned>(p));
                e.mQuality = qualityAt(p);
            }
        }
        mReader.setMultiPQ(false);
        ASSERT_TRUE(mReader.createReadPointers());
        mReader.setEventLogger(&mLogger);
        // Three different references, so that a test sees which phase a channel took its reference
        // from.
        mOutput.phase1.reference = 231.0f;
        mOutput.phase2.reference = 232.0f;
        mOutput.phase3.reference = 233.0f;
    }

    // Builds one step for the reader. writeIndex is the position written next, so the newest value
    // of the step lies one before it: 39 for a writeIndex of 40, and 149 for 0.
    DisturbanceInfos infos(TriggerState state, int writeIndex, int previous, int count)
    {
        DisturbanceInfos i;
        i.state = state;
        i.writeIndex = writeIndex;
        i.previousWriteIndex = previous;
        i.valueCount = count;
        return i;
    }

    // The ring positions of the values handed to recorder j.
    std::vector<int> handedPositions(unsigned j) const
    {
        // Turns the handed times back into ring positions and checks on the way that value and
        // quality belong to the same position and the nanoseconds to channel j. Entries mixed up
        // between positions or channels fail here, even if the list of positions looks right.
        std::vector<int> positions;
        const RecordingEventLogger::RmsCall* call = mLogger.rmsOf(j);
        // A recorder that was handed nothing gives an empty list, so the comparison in the test
        // fails instead of a null pointer being followed.
        if (call == nullptr) {
            return positions;
        }
        for (quint32 k = 0; k < call->values->getNumberOfValues(); ++k) {
            const DataXtq<float> v = call->values->getValue(k);
            EXPECT_EQ(v.mTime.tv_nsec, static_cast<std::int32_t>(j));
            const int p = positionOf(v.mTime.tv_sec);
            EXPECT_EQ(v.mValue, static_cast<float>(1000 * j + static_cast<unsigned>(p)));
            EXPECT_EQ(v.mQuality, qualityAt(p));
            positions.push_back(p);
        }
        return positions;
    }

    // The n positions from first on, wrapped at the ring end: positions(90, 100) is 90 to 149 and
    // then 0 to 39.
    static std::vector<int> positions(int first, int n)
    {
        std::vector<int> p;
        for (int i = 0; i < n; ++i) {
            p.push_back((first + i) % 150);
        }
        return p;
    }

    // The order of the members matters: they are destroyed from the last to the first, so the
    // reader goes before the logger it points to and before the rings it reads, and the root goes
    // last.
    eventtest::StoreRoot mRoot;
    std::vector<std::unique_ptr<FilledRing<DataXtq<float>>>> mRings;
    RecordingEventLogger mLogger;
    RmsReader mReader;
    logger::TriggerRmsOutput mOutput;
    // One entry for each channel of the largest layout, 7 voltages and 4 currents for each of 10
    // modules, though only the first eleven have rings here.
    PhaseData mPhases[47];
};

// In the start step the value count decides what is read, not the previous write index. 100 values
// before 40 begin at position 40 - 100 + 150 = 90, which is 50 s after the oldest entry, hence
// 1050; the newest, at 39, has 1149.
TEST_F(RmsReaderTest, StartStepHandsThePretriggerAcrossTheRingEnd)
{
    DisturbanceInfos i = infos(Start, 40, 0, 100);
    EXPECT_TRUE(mReader.getRmsBufferValues(mPhases, mOutput, i));
    ASSERT_EQ(mLogger.rms.size(), 11u);
    for (unsigned j = 0; j < 11; ++j) {
        EXPECT_EQ(mLogger.rms[j].loggerIndex, j);
        EXPECT_EQ(mLogger.rms[j].firstIndex, 0u) << "the recorder has written nothing yet";
        EXPECT_EQ(handedPositions(j), positions(90, 100)) << "channel " << j;
        EXPECT_EQ(mPhases[j].startTime.tv_sec, 1050);
        EXPECT_EQ(mReader.getCurrentUtc(j).tv_sec, 1149);
    }
    // The nanoseconds hold the channel number, so a 0 here fits the start of channel 0.
    EXPECT_EQ(i.startTime.tv_sec, 1050);
    EXPECT_EQ(i.startTime.tv_nsec, 0);
    EXPECT_EQ(mReader.mLastReadIndex, 39);
    // Channels 0, 1 and 6 show the references of phases 1, 2 and 3. Channel 9, a current, is
    // expected to show that of phase 1.
    EXPECT_EQ(mPhases[0].reference, 231.0f);
    EXPECT_EQ(mPhases[1].reference, 232.0f);
    EXPECT_EQ(mPhases[6].reference, 233.0f);
    EXPECT_EQ(mPhases[9].reference, 231.0f);
}

// The steps below share one reader, and each expected time follows from the newest position,
// writeIndex - 1. For a writeIndex of 5 that is position 4 with an age of 114, hence 1114,
// whatever the value count says.
TEST_F(RmsReaderTest, StepsWithoutOutputAndTheFirstNewValue)
{
    // Running with no value count: the new values are read, none handed on.
    DisturbanceInfos running = infos(Running, 5, 140, 0);
    EXPECT_TRUE(mReader.getRmsBufferValues(mPhases, mOutput, running));
    EXPECT_TRUE(mLogger.rms.empty());
    EXPECT_EQ(mReader.getCurrentUtc(3).tv_sec, 1114);
    EXPECT_EQ(mReader.mLastReadIndex, 4);
    EXPECT_EQ(mPhases[3].valueTime.tv_sec, 1114);

    // An armed recording reads and hands on nothing.
    DisturbanceInfos armed = infos(Armed, 60, 57, 3);
    // The call returns false and the logger stays empty, yet the current time still follows the
    // ring: position 59 has an age of (59 + 110) % 150 = 19, hence 1019.
    EXPECT_FALSE(mReader.getRmsBufferValues(mPhases, mOutput, armed));
    EXPECT_TRUE(mLogger.rms.empty());
    EXPECT_EQ(mReader.getCurrentUtc(0).tv_sec, 1019);

    // A recorder that has written up to the value at 120 skips up to there.
    mLogger.lastLoggedRms.assign(11, timespec {});
    // firstIndex is the index, within the handed values, of the entry whose time the recorder
    // logged last. The values begin at position 90, so position 120 is index 30, and position 10
    // is index 70: 60 entries up to the ring end and 10 more. A recorder with a zero time has
    // index 0.
    mLogger.lastLoggedRms[2] = timeAt(120, 2);
    mLogger.lastLoggedRms[5] = timeAt(10, 5);
    DisturbanceInfos start = infos(Start, 40, 0, 100);
    mReader.getRmsBufferValues(mPhases, mOutput, start);
    ASSERT_EQ(mLogger.rms.size(), 11u);
    EXPECT_EQ(mLogger.rmsOf(2)->firstIndex, 30u);
    EXPECT_EQ(mLogger.rmsOf(5)->firstIndex, 70u) << "positions 90..149 and 0..10 are old";
    EXPECT_EQ(mLogger.rmsOf(0)->firstIndex, 0u);
}

// A pre-trigger count beyond the ring hands each position once.
TEST_F(RmsReaderTest, StartCountBeyondTheRingIsBounded)
{
    // 400 values would go round the ring more than twice. The count is cut to the 150 entries
    // there are, from the oldest at position 40 to the newest at 39.
    DisturbanceInfos i = infos(Start, 40, 0, 400);
    EXPECT_TRUE(mReader.getRmsBufferValues(mPhases, mOutput, i));
    ASSERT_EQ(mLogger.rms.size(), 11u);
    EXPECT_EQ(handedPositions(0), positions(40, 150));
    EXPECT_EQ(i.startTime.tv_sec, 1000) << "the oldest value of the ring";

    // The reader's own pre-trigger count is bounded in the same way; the step's value count is 0
    // here and does not decide the time.
    mReader.mPretriggerCount = 400;
    DisturbanceInfos pre = infos(Start, 40, 0, 0);
    EXPECT_EQ(mReader.getPretriggerUtc(pre, 1).tv_sec, 1000);
}

// The reader comes late: the container has written on and some of the
// step's positions hold entries of a later lap of the ring. Those are not
// the event's: they are not handed on, the loss is counted and logged once
// per run of losses, and what is handed on is flagged, record and values.
TEST_F(RmsReaderTest, EntriesOverwrittenBeforeTheStepAreNoticedAndNotHandedOn)
{
    struct Case
    {
        const char* what;
        int overwritten;  // the step's oldest positions that hold a later lap
        long laterBy;     // how much later than the step's own entry (ns); 0: one lap
        int handedOn;     // values handed on per channel (the step's newest ones)
        bool error;       // an overrun begins: one error
    };
    // The cases run in this order on one reader, because the overrun state is carried from step to
    // step. The second case begins an overrun and is the only one with an error; the third and
    // fourth continue it, and the last one ends it.
    const Case cases[] = {
        {"read in time", 0, 0, 30, false},
        {"the writer inside the step", 10, 0, 20, true},
        {"a later lap just after the step's own entry", 2, 50000000, 28, false},
        {"a whole lap late: every entry later than the step", 30, 0, 0, false},
        {"in time again", 0, 0, 30, false},
    };
    oxtest::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mLogger.rms.clear();
        // Puts the time of every entry back first, since the case before may have left later laps
        // in the rings. Values and qualities are not touched by the cases and stay as SetUp wrote
        // them.
        for (unsigned j = 0; j < 11; ++j) {
            for (int p = 0; p < 150; ++p) {
                mRings[j]->at(p).mTime = timeAt(p, j);
            }
            // Positions 10 .. 39 are the step's, oldest first.
            for (int k = 0; k < c.overwritten; ++k) {
                const int p = 10 + k;
                // With laterBy 0, position 10 gets 1000 + 120 + 150 = 1270, exactly one lap after
                // its own 1120. Otherwise the entry lies 50 ms after the step time, which is a
                // loss that whole seconds would not show.
                mRings[j]->at(p).mTime = c.laterBy == 0 ? ts(1000 + ageOf(p) + 150, static_cast<long>(j))
                                                        : ts(1149, c.laterBy + k);
            }
        }
        // A marker time that no ring entry has. If nothing is handed on, it must still be there
        // afterwards, so a later lap does not move the current time either.
        mReader.setCurrentUtc(ts(5, 0));
        // The newest entry of channel j is at 1149 s plus j ns, so up to 10 ns after this step
        // time. It must still count as the step's own, while the entries 50 ms later must not.
        const timespec stepTime = ts(1149, 0);
        const int errors = TrackObject::sErrorCounter;
        DisturbanceInfos i = infos(Running, 40, 10, 30);
        EXPECT_TRUE(mReader.getRmsBufferValues(mPhases, mOutput, i, stepTime));
        EXPECT_EQ(TrackObject::sErrorCounter - errors, c.error ? 1 : 0);
        // The loss is counted in positions of the step, not summed over the channels: ten
        // overwritten positions on all eleven channels count as 10.
        EXPECT_EQ(mReader.getLastStepOverwritten(), 30 - c.handedOn);
        if (c.handedOn == 0) {
            EXPECT_TRUE(mLogger.rms.empty()) << "nothing of the later lap goes out";
            EXPECT_EQ(mReader.getCurrentUtc(0).tv_sec, 5);
            continue;
        }
        ASSERT_EQ(mLogger.rms.size(), 11u);
        // One lost value is enough to flag the whole step, and the flag goes onto the record as
        // well as onto each value that is still handed on.
        const Quality flag = c.handedOn < 30 ? QualityFlags::ModuleInterval_Incomplete : QualityFlags::Ok;
        for (unsigned j = 0; j < 11; ++j) {
            const RecordingEventLogger::RmsCall* call = mLogger.rmsOf(j);
            ASSERT_NE(call, nullptr);
            ASSERT_EQ(call->values->getNumberOfValues(), static_cast<quint32>(c.handedOn)) << "channel " << j;
            EXPECT_EQ(call->values->getQuality(), flag);
            for (int k = 0; k < c.handedOn; ++k) {
                // The lost entries are the oldest ones, so the rest ends at position 39: with 20
                // values handed on these are positions 20 to 39.
                const int p = 40 - c.handedOn + k;
                const DataXtq<float> v = call->values->getValue(static_cast<quint32>(k));
                ASSERT_EQ(v.mTime.tv_sec, 1000 + ageOf(p)) << "channel " << j << " value " << k;
                EXPECT_EQ(v.mValue, static_cast<float>(1000 * j + static_cast<unsigned>(p)));
                EXPECT_EQ(v.mQuality, qualityAt(p) | flag);
            }
            EXPECT_EQ(mReader.getCurrentUtc(j).tv_sec, 1149);
        }
    }
    // The sum over the cases is 0 + 10 + 2 + 30 + 0 = 42. Three steps lost values, but the message
    // comes once, and the count is told when the reader is in time again.
    EXPECT_EQ(mReader.getOverwrittenCount(), 42);
    EXPECT_EQ(log.count("were overwritten before they were read; not logged"), 1);
    EXPECT_EQ(log.count("RMS rings read in time again; 42 half periods"), 1);
}

// The clock was set inside the step: the entry after the step carries
// ClockChanged, those before it the clock before the step, an hour later
// (set back) or 100 s earlier (set forward) than the step's time. They are
// the step's own: none is taken for a later lap, and none for logged when
// the recorder logged up to the step; a later lap within the stretch
// before the step is still found.
TEST_F(RmsReaderTest, AClockStepInsideTheStepIsNoOverrun)
{
    struct Case
    {
        const char* what;
        long shift;       // seconds the entries before the clock step are off
        int laterLap;     // the oldest of those that hold a later lap of their clock
        bool loggedUpTo;  // the recorder logged up to the entry before the clock step
        int handedOn;     // values handed on per channel
        unsigned firstIndex;
    };
    // In the third case the last logged time is 1131 + 3600 = 4731, while the entries after the
    // clock step have 1132 to 1149. By time alone they would look logged already. In the fourth,
    // position 10 has 1120 + 3600 + 150 = 4870, later than the 4731 just before the clock step,
    // and is found that way.
    const Case cases[] = {
        {"set back an hour", 3600, 0, false, 30, 0},
        {"set forward 100 s", -100, 0, false, 30, 0},
        {"set back, logged up to the step: the rest is new", 3600, 0, true, 30, 11},
        {"set back, the reader a lap late before it", 3600, 3, false, 27, 0},
    };
    const int step = 12; // positions 10 .. 21 before the clock step, 22 .. 39 after it
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mLogger.rms.clear();
        mLogger.lastLoggedRms.assign(11, timespec {});
        for (unsigned j = 0; j < 11; ++j) {
            for (int p = 0; p < 150; ++p) {
                // The quality is restored along with the time, because the case before has left
                // ClockChanged on position 22.
                DataXtq<float>& e = mRings[j]->at(p);
                e.mTime = timeAt(p, j);
                e.mQuality = qualityAt(p);
            }
            for (int k = 0; k < step; ++k) {
                const int p = 10 + k;
                const long lap = k < c.laterLap ? 150 : 0;
                mRings[j]->at(p).mTime = ts(1000 + ageOf(p) + c.shift + lap, static_cast<long>(j));
            }
            // The first entry on the new clock, position 22, carries the flag; the reader needs it
            // to know where the two time scales meet.
            mRings[j]->at(10 + step).mQuality |= QualityFlags::ClockChanged;
            if (c.loggedUpTo) {
                mLogger.lastLoggedRms[j] = mRings[j]->at(10 + step - 1).mTime;
            }
        }
        // The reader keeps its total over the cases, so the test looks at what this step added.
        const long long overwrittenBefore = mReader.getOverwrittenCount();
        DisturbanceInfos i = infos(Running, 40, 10, 30);
        EXPECT_TRUE(mReader.getRmsBufferValues(mPhases, mOutput, i, ts(1149, 0)));
        EXPECT_EQ(mReader.getLastStepOverwritten(), 30 - c.handedOn);
        EXPECT_EQ(mReader.getOverwrittenCount() - overwrittenBefore, 30 - c.handedOn);
        ASSERT_EQ(mLogger.rms.size(), 11u);
        for (unsigned j = 0; j < 11; ++j) {
            const RecordingEventLogger::RmsCall* call = mLogger.rmsOf(j);
            ASSERT_NE(call, nullptr);
            ASSERT_EQ(call->values->getNumberOfValues(), static_cast<quint32>(c.handedOn)) << "channel " << j;
            EXPECT_EQ(call->firstIndex, c.firstIndex) << "channel " << j;
            for (int k = 0; k < c.handedOn; ++k) {
                const int p = 40 - c.handedOn + k;
                const DataXtq<float> v = call->values->getValue(static_cast<quint32>(k));
                // The shifted times no longer follow from the age of a position, so the handed
                // value is compared with the ring entry itself.
                ASSERT_TRUE(logger::isSameTime(v.mTime, mRings[j]->at(p).mTime)) << "channel " << j << " value " << k;
                EXPECT_EQ(v.mValue, static_cast<float>(1000 * j + static_cast<unsigned>(p)));
            }
            EXPECT_EQ(mReader.getCurrentUtc(j).tv_sec, 1149);
        }
    }
}

// Channels beyond the opened buffers have no read pointer: nothing of
// them is read or handed on.
TEST_F(RmsReaderTest, ChannelsWithoutAReadPointerAreSkipped)
{
    // Only eleven buffers are open, so channels 11 to 14 now count as loggers but have no read
    // pointer. The 77 in channel 12 is a marker that would be lost if the step wrote to that
    // channel's phase data.
    mReader.changeNumLoggers(15);
    EXPECT_EQ(mReader.mNumLoggers, 15u);
    mPhases[12].value = 77.0f;
    DisturbanceInfos i = infos(Start, 40, 0, 10);
    EXPECT_TRUE(mReader.getRmsBufferValues(mPhases, mOutput, i));
    ASSERT_EQ(mLogger.rms.size(), 11u);
    for (const auto& call : mLogger.rms) {
        EXPECT_LT(call.loggerIndex, 11u);
    }
    EXPECT_EQ(mPhases[12].value, 77.0f);
    EXPECT_FALSE(mReader.isEnabled(12));
    EXPECT_EQ(mReader.getCurrentUtc(12).tv_sec, 0);

    // More channels than exist are bounded.
    oxtest::LogCapture log;
    mReader.changeNumLoggers(60);
    EXPECT_EQ(mReader.mNumLoggers, 47u);
    EXPECT_EQ(log.count("exceed 47"), 1);
}

// The pre-trigger time is that of the entry mPretriggerCount before the write index: 40 - 100
// wraps to position 90, hence 1050, and the nanoseconds show that the channel's own ring was read.
TEST_F(RmsReaderTest, PretriggerTimesAndTimeRanges)
{
    mReader.mPretriggerCount = 100;
    DisturbanceInfos i = infos(Start, 40, 0, 100);
    EXPECT_EQ(mReader.getPretriggerUtc(i, 4).tv_sec, 1050);
    EXPECT_EQ(mReader.getPretriggerUtc(i, 4).tv_nsec, 4);
    {
        oxtest::LogCapture log;
        EXPECT_EQ(mReader.getPretriggerUtc(i, 11).tv_sec, 0);
        EXPECT_EQ(log.count("channelIndex > mMaxRingBuffers 11"), 1);
    }

    std::vector<TimeRange> ranges(47);
    ranges[3].start = ts(5, 5);
    // Disabling the buffer makes the reader pass over channel 3, so the 5 set by hand stays. Range
    // 11 lies beyond the opened buffers and stays zero.
    mRings[3]->buffer()->setEnabled(false);
    mReader.getPretriggers(i, ranges);
    EXPECT_EQ(ranges[0].start.tv_sec, 1050);
    EXPECT_EQ(ranges[10].start.tv_nsec, 10);
    EXPECT_EQ(ranges[3].start.tv_sec, 5) << "a disabled channel keeps its range";
    EXPECT_EQ(ranges[11].start.tv_sec, 0);

    mReader.setCurrentUtc(ts(2000, 1));
    mReader.setEndTimes(ranges);
    EXPECT_EQ(ranges[10].end.tv_sec, 2000);
    EXPECT_EQ(ranges[11].end.tv_sec, 0);

    // Too few ranges: reported, nothing written outside the vector.
    std::vector<TimeRange> few(3);
    // Three ranges face eleven loggers. Each message is expected once over the three calls, and
    // the ranges that do exist are still filled, as the end of the last one shows.
    oxtest::LogCapture log;
    mReader.getPretriggers(i, few);
    mReader.setStartTimes(few, ts(1, 1));
    mReader.setEndTimes(few);
    EXPECT_EQ(log.count("timeRanges.size()3"), 1);
    EXPECT_EQ(log.count("mNumLoggers11"), 1);
    EXPECT_EQ(log.count("Anzahl Logger bei mRmsInfos = 3"), 1);
    EXPECT_EQ(few[2].end.tv_sec, 2000);

    // The post-trigger end of an overtaken recording.
    std::vector<TimeRange> post(47);
    post[0].start = ts(100, 0);
    post[1].start = ts(100, 800000000);
    mReader.setPostTriggerTime(ts(101, 0), ts(105, 500000000), post);
    EXPECT_EQ(post[0].end.tv_sec, 106);
    EXPECT_EQ(post[0].end.tv_nsec, 500000000);
    EXPECT_EQ(post[1].end.tv_sec, 107);
    EXPECT_EQ(post[1].end.tv_nsec, 300000000);
    mReader.setPostTriggerTime(ts(101, 0), ts(105, 0), few);
    EXPECT_EQ(log.count("Anzahl Logger zu gross : 11"), 1);
}

// Without a mode createReadPointers returns false and logs, but pointers up to index 46 exist.
// With single-module mode they end at 10, and a second call after switching to several modules
// adds the missing ones and leaves the others in place.
TEST(RmsReaderOpeningTest, ModeMustBeSetFirstAndBuffersAreAdded)
{
    eventtest::StoreRoot root;
    {
        RmsReader early;
        oxtest::LogCapture log;
        EXPECT_FALSE(early.createReadPointers());
        EXPECT_EQ(log.count("Multi-PQ muss vor dem Erzeugen der Ringbuffer festgelegt werden!!!"), 1);
        EXPECT_NE(early.readPointer(46), nullptr) << "the pointers exist nevertheless";
    }
    RmsReader reader;
    reader.setMultiPQ(false);
    EXPECT_TRUE(reader.createReadPointers());
    // Kept to compare addresses after the second call: a pointer opened anew could differ from
    // this one.
    RB_ReadPointer<DataXtq<float>>* first = reader.readPointer(0);
    EXPECT_EQ(reader.readPointer(11), nullptr);
    reader.setMultiPQ(true);
    EXPECT_TRUE(reader.createReadPointers());
    EXPECT_EQ(reader.readPointer(0), first) << "existing pointers are kept";
    EXPECT_NE(reader.readPointer(46), nullptr);
    EXPECT_TRUE(RingbufferList<DataXtq<float>>::registry().contains(QStringLiteral("m10_in_rmslogger")));
    EXPECT_EQ(reader.getRingbufferName(10), "m1_in_rmslogger");
}

// The reader opens 47 buffers that nobody else holds, so the registry counts exactly these, and
// leaving the scope must empty it again.
TEST(RmsReaderOpeningTest, BuffersGoWithTheirLastReader)
{
    {
        RmsReader reader;
        reader.setMultiPQ(true);
        ASSERT_TRUE(reader.createReadPointers());
        EXPECT_EQ(RingbufferList<DataXtq<float>>::registry().size(), 47);
    }
    EXPECT_EQ(RingbufferList<DataXtq<float>>::registry().size(), 0);
}

class DigitalReaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (int p = 0; p < 150; ++p) {
            DataXtq<unsigned int>& e = mRing.at(p);
            e.mTime = timeAt(p, 0);
            // The low bits name the position, and the bit above the low 16 shows that the whole
            // value comes through and not just a 16-bit part of it.
            e.mValue = static_cast<unsigned>(p) | 0x10000u;
        }
        ASSERT_TRUE(mReader.createReadPointers());
        mReader.setEventLogger(&mLogger);
    }

    eventtest::StoreRoot mRoot;
    FilledRing<DataXtq<unsigned int>> mRing {QStringLiteral("DigitalInputs")};
    RecordingEventLogger mLogger;
    DigitalReader mReader;
    logger::TriggerRmsOutput mOutput;
};

// sCount is the number of live read pointers, so an unchanged count shows that the second call
// opened nothing. The index passed to getRingbufferName does not matter, as there is a single
// digital ring.
TEST_F(DigitalReaderTest, Steps)
{
    const int before = RB_ReadPointer<DataXtq<unsigned int>>::sCount;
    EXPECT_TRUE(mReader.createReadPointers());
    EXPECT_EQ(RB_ReadPointer<DataXtq<unsigned int>>::sCount, before) << "one pointer only";
    EXPECT_EQ(mReader.getRingbufferName(7), "DigitalInputs");

    DisturbanceInfos start;
    start.state = Start;
    start.writeIndex = 40;
    start.valueCount = 100;
    EXPECT_TRUE(mReader.getDigitalBufferValues(mOutput, start));
    ASSERT_EQ(mLogger.digital.size(), 1u);
    const DigitalXtqPointer& values = mLogger.digital[0].values;
    ASSERT_EQ(values->getNumberOfValues(), 100u);
    for (quint32 k = 0; k < 100; ++k) {
        EXPECT_EQ(values->getValue(k).mValue, ((90 + k) % 150) | 0x10000u);
    }
    EXPECT_EQ(mLogger.digital[0].firstIndex, 0u);

    // The same rule as for the RMS recorders: the values begin at position 90, so the last logged
    // position 120 is index 30.
    mLogger.lastLoggedDigital = timeAt(120, 0);
    EXPECT_TRUE(mReader.getDigitalBufferValues(mOutput, start));
    ASSERT_EQ(mLogger.digital.size(), 2u);
    EXPECT_EQ(mLogger.digital[1].firstIndex, 30u);

    // The step wraps from 148 to 2 and its newest entry is at position 1, with an age of 111,
    // hence 1111. The value count is not set, so time and read index move on without anything
    // going to the logger.
    DisturbanceInfos running;
    running.state = Running;
    running.writeIndex = 2;
    running.previousWriteIndex = 148;
    EXPECT_TRUE(mReader.getDigitalBufferValues(mOutput, running));
    EXPECT_EQ(mLogger.digital.size(), 2u) << "nothing handed on";
    EXPECT_EQ(mReader.getCurrentUtc(0).tv_sec, 1111);
    EXPECT_EQ(mReader.mLastReadIndex, 1);

    DisturbanceInfos armed;
    armed.state = Armed;
    armed.writeIndex = 20;
    armed.valueCount = 5;
    // An armed step returns false and hands on nothing, but the read index still follows the ring
    // to 20 - 1 = 19.
    EXPECT_FALSE(mReader.getDigitalBufferValues(mOutput, armed));
    EXPECT_EQ(mLogger.digital.size(), 2u);
    EXPECT_EQ(mReader.mLastReadIndex, 19);

    mReader.mPretriggerCount = 100;
    EXPECT_EQ(mReader.getPretriggerUtc(start, 0).tv_sec, 1050);
}

// The system type picks the channels: 0 to 2 for the phase voltages and 4 to 6 for the
// phase-to-phase ones. The 400 V in channel 4 must therefore not appear until the type is 4.
TEST(EventVoltagesTest, PhasesAndExtremes)
{
    logger::EventVoltages v;
    v.mSystemType = 10;
    v.mChannels[0].maximum = 230.0f;
    v.mChannels[1].maximum = 230.0f;
    v.mChannels[2].maximum = 220.0f;
    v.mChannels[0].minimum = 180.0f;
    v.mChannels[1].minimum = 200.0f;
    v.mChannels[2].minimum = 180.0f;
    v.mChannels[4].maximum = 400.0f;
    v.mChannels[7].maximum = 5.0f;
    v.mChannels[8].maximum = 9.0f;
    EXPECT_EQ(v.getMaximumVoltage(TriggerType::Swell), 230.0f);
    EXPECT_EQ(v.getMinimumVoltage(TriggerType::Dip), 180.0f);
    EXPECT_EQ(v.getMaximumCurrent(), 9.0f);

    v.mSystemType = 1; // one phase
    // Channel 0 is now the smallest, so the results tell the types apart: one phase sees only its
    // 100 V, two phases also see the 230 V of channel 1.
    v.mChannels[0].maximum = 100.0f;
    EXPECT_EQ(v.getMaximumVoltage(TriggerType::Swell), 100.0f);
    v.mSystemType = 2; // two phases
    EXPECT_EQ(v.getMaximumVoltage(TriggerType::Swell), 230.0f);

    v.mSystemType = 4; // phase-to-phase
    EXPECT_EQ(v.getMaximumVoltage(TriggerType::Swell), 400.0f);
    EXPECT_EQ(v.getMaximumVoltage(TriggerType::CurrentSwell), 9.0f) << "currents use 7 to 9";
    logger::PhaseData p1, p2, p3;
    EXPECT_EQ(v.getPhases(TriggerType::CurrentSwell, 4, p1, p2, p3), 3);
    EXPECT_EQ(p2.maximum, 9.0f);

    // Dip minimum and depth are stored without their sign: -10 becomes 10 and -20 becomes 20. As
    // the system type is still 4, the three phases go to channels 4 to 6, and the depth of the
    // event is the largest of 20, 21 and 22.
    logger::PhaseInfos a {230.0f, -10.0f, 250.0f, -20.0f};
    logger::PhaseInfos b {230.0f, 11.0f, 251.0f, 21.0f};
    logger::PhaseInfos c {230.0f, 12.0f, 252.0f, 22.0f};
    v.calcMinMax(TriggerType::Dip, a, b, c);
    EXPECT_EQ(v.mChannels[4].minimum, 10.0f);
    EXPECT_EQ(v.mChannels[4].depth, 20.0f);
    EXPECT_EQ(v.mChannels[6].maximum, 252.0f);
    EXPECT_EQ(v.getDepth(TriggerType::Dip), 22.0f);
}

// Checks the record byte by byte, first as constructed and then after clear(). For the fresh
// record the check begins at byte 40.
TEST(DataPqEventTest, LayoutAndClear)
{
    eventtest::StoreRoot root;
    DataPqEvent record;
    unsigned char bytes[DataPqEvent::Size];
    record.toBytes(bytes);
    for (std::size_t i = 40; i < DataPqEvent::Size; ++i) {
        unsigned char want = 0;
        if (i >= 152 && i <= 154) {
            want = 0x5A;
        } else if (i == 156) {
            want = 1;
        }
        EXPECT_EQ(bytes[i], want) << "byte " << i;
    }

    // Every byte gets a pattern that clear() would not write, so the bytes it leaves alone can be
    // told from those it sets.
    std::memset(bytes, 0xEE, sizeof bytes);
    record.fromBytes(bytes);
    record.numCurrentModules = 3;
    PqEventLoggerBase base;
    base.clear(record);
    record.toBytes(bytes);
    for (std::size_t i = 0; i < DataPqEvent::Size; ++i) {
        unsigned char want = 0;
        if (i == 24) {
            want = 10;
        } else if (i >= 152 && i <= 154) {
            want = 0x5A;
        } else if (i >= 156 && i < 216 && !(i >= 160 && i < 164)) {
            // clear() keeps bytes 156 to 215. Bytes 160 to 163 are left out of the pattern because
            // they hold numCurrentModules, set to 3 above: byte 160 is 3 and the other three are
            // zero.
            want = 0xEE;
        } else if (i == 160) {
            want = 3;
        }
        EXPECT_EQ(bytes[i], want) << "byte " << i;
    }
    EXPECT_EQ(record.numCurrentModules, 3u);
}

// A channel that is a disturbance recorder, and one that is not.
class RecorderChannel : public Channel, public logger::DisturbBase
{
public:
    // Both bases are needed: the lookup gets a Channel from the core system and has to find the
    // DisturbBase in the same object. The overrides do nothing and only make the class complete.
    RecorderChannel() : Channel(QByteArrayLiteral("channel.TestRecorder")) {}
    bool configure() override { return true; }
    bool initialize() override { return true; }
    bool deleteActualLogger(bool) override { return true; }
    bool flushLogger() override { return true; }
    int getDisturbCacheTimeout() override { return 0; }
    void getNewConfiguration() override {}
};

class PlainChannel : public Channel
{
public:
    PlainChannel() : Channel(QByteArrayLiteral("channel.TestPlain")) {}
    bool configure() override { return true; }
    bool initialize() override { return true; }
};

TEST(PqEventLoggerBaseTest, RecorderLookup)
{
    eventtest::StoreRoot root;
    PqEventLoggerBase base;
    MockCoreSystem core;
    RecorderChannel recorder;
    PlainChannel plain;
    using ::testing::Return;
    // WillRepeatedly allows any number of calls, so the test checks only results and reports, not
    // how often the lookup asks the core system.
    EXPECT_CALL(core, getChannelByName(QString("u1n_rmslogger"))).WillRepeatedly(Return(&recorder));
    EXPECT_CALL(core, getChannelByName(QString("scope"))).WillRepeatedly(Return(&plain));
    EXPECT_CALL(core, getChannelByName(QString("missing"))).WillRepeatedly(Return(nullptr));

    const int reports = ErrorManagement::count();
    // Without a core system or without a name there is nothing to look up: the result is null and
    // no error is reported, even though the last argument asks for reports.
    EXPECT_EQ(base.createDisturbBase(nullptr, 0, "u1n_rmslogger", true), nullptr);
    EXPECT_EQ(base.createDisturbBase(&core, 0, "", true), nullptr);
    EXPECT_EQ(ErrorManagement::count(), reports) << "silent";
    // The cast matters because DisturbBase is the second base class and so may lie at another
    // address than the Channel; the lookup must return the converted pointer.
    EXPECT_EQ(base.createDisturbBase(&core, 0, "u1n_rmslogger", true), static_cast<logger::DisturbBase*>(&recorder));
    EXPECT_EQ(base.createDisturbBase(&core, 0, "missing", false), nullptr);
    EXPECT_EQ(ErrorManagement::count(), reports);
    EXPECT_EQ(base.createDisturbBase(&core, 0, "missing", true), nullptr);
    EXPECT_EQ(ErrorManagement::lastError().text, "missing does not exist!");
    EXPECT_EQ(ErrorManagement::lastError().code, ErrorCodeNotApplicable);
    // The last argument silences only the missing channel. One that exists but is no recorder is
    // reported even with false, which makes the second of the two reports.
    EXPECT_EQ(base.createDisturbBase(&core, 0, "scope", false), nullptr);
    EXPECT_EQ(ErrorManagement::count(), reports + 2) << "a channel of another class is reported";

    // 60 loggers are cut to 47. Lowering the number to 11 later changes only the count, while the
    // time ranges keep their 47 entries.
    logger::DisturbInfo info(60);
    EXPECT_EQ(info.mNumLoggers, 47u);
    EXPECT_EQ(info.mTimeRanges.size(), 47u);
    info.changeNumLoggers(11);
    EXPECT_EQ(info.mNumLoggers, 11u);
    EXPECT_EQ(info.mTimeRanges.size(), 47u);
}

} // namespace
