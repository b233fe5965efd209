// The sample reader on filled sample rings: steps across the ring end, the
// catch-up and overlap rules between steps, the pre- and post-trigger
// times and the measured sample period.

#include "EventEngineTestSupport.h"
#include "EventTime.h"
#include "AcquisitionWriterForTests.h"
#include "SampleReader.h"

#include <OxTestSupport.h>
#include <Xtq.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using namespace TriggerStates;
using eventtest::FilledRing;
using eventtest::RecordingEventLogger;
using eventtest::sameTime;
using eventtest::ts;
using logger::DisturbInfoGlobal;
using logger::SampleReader;
using logger::TimeRange;

constexpr int Size = SampleReader::RingSize;
// The rings look as written up to position 9: the next sample goes to
// Write, which holds the oldest one. Sequence number of the sample at q
// (0 = oldest), its time (10 kHz) and its value in channel j.
constexpr int Write = 10;
int seqOf(int q) { return ((q - Write) % Size + Size) % Size; }
timespec timeOfSeq(int seq) { return logger::makeTime(1000, static_cast<long long>(seq) * 100000); }
float valueOf(int seq, int j) { return static_cast<float>(seq * 16 + j); }
int positionBehind(int n) { return ((Write - n) % Size + Size) % Size; }

class SampleReaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (int j = 0; j < SampleReader::NumSampleBuffers; ++j) {
            mRings.emplace_back(new FilledRing<float>(SampleReader::RbSampleNames[j], Size, SampleReader::RingReserve));
            for (int q = 0; q < Size; ++q) {
                mRings.back()->at(q) = valueOf(seqOf(q), j);
            }
        }
        for (int q = 0; q < Size; ++q) {
            mQuality.at(q).mTime = timeOfSeq(seqOf(q));
        }
        mReader.setEventLogger(&mLogger);
        ASSERT_TRUE(mReader.createReadPointers());
    }

    // The global state as it stands after reading up to `behind` samples
    // before the write position.
    void readUpTo(int behind)
    {
        mGlobal.lastReadPosition = positionBehind(behind);
        mGlobal.lastReadUtc = timeOfSeq(seqOf(positionBehind(behind + 1)));
    }

    DisturbanceInfos step(TriggerState state, int count)
    {
        DisturbanceInfos infos;
        infos.state = state;
        infos.writeIndex = Write;
        infos.valueCount = count;
        return infos;
    }

    // The record of one step holds the last n samples before Write, in order.
    void expectLastSamples(const SampleXtqPointer& record, int n)
    {
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(record->getNumberOfValues(), static_cast<quint32>(n));
        const int firstSeq = Size - n;
        for (int i = 0; i < n; ++i) {
            const DataSamplesBase<float, int> e = record->getValue(static_cast<quint32>(i));
            ASSERT_TRUE(sameTime(e.mTime, timeOfSeq(firstSeq + i))) << "element " << i;
            EXPECT_EQ(e.mFlags, 0);
            for (int j = 0; j < SampleReader::NumSampleBuffers; ++j) {
                ASSERT_EQ(e.mValues[j], valueOf(firstSeq + i, j)) << "element " << i << " channel " << j;
            }
        }
        if (n > 0) {
            EXPECT_TRUE(sameTime(record->getTimestamp(), timeOfSeq(firstSeq)));
        }
        EXPECT_EQ(record->getQuality(), QualityFlags::Ok);
    }

    std::vector<std::unique_ptr<FilledRing<float>>> mRings;
    FilledRing<strEQT> mQuality {SampleReader::SampleQualityName, Size, SampleReader::RingReserve};
    DisturbInfoGlobal mGlobal;
    RecordingEventLogger mLogger;
    SampleReader mReader {mGlobal};
};

TEST_F(SampleReaderTest, StartStepAcrossTheRingEndReadsInOrder)
{
    readUpTo(5000); // long ago: no catch-up
    DisturbanceInfos infos = step(Start, 20);
    EXPECT_TRUE(mReader.getSampleBufferValues(infos, TriggerType::Dip));

    ASSERT_EQ(mLogger.samples.size(), 1u);
    expectLastSamples(mLogger.samples[0], 20); // positions 21590 .. 21599, then 0 .. 9
    EXPECT_EQ(infos.valueCount, 20);
    EXPECT_TRUE(sameTime(infos.startTime, timeOfSeq(Size - 20)));
    EXPECT_EQ(mReader.mLastReadIndex, Write);
    EXPECT_EQ(mGlobal.lastReadPosition, Write);
    EXPECT_TRUE(sameTime(mGlobal.lastReadUtc, timeOfSeq(Size - 1)));
    EXPECT_TRUE(sameTime(mReader.getLastUtc(), timeOfSeq(Size - 1)));
    EXPECT_NEAR(mReader.getSamplePeriod(), 1e-4, 1e-12);
}

TEST_F(SampleReaderTest, StepCountsFollowTheLastRead)
{
    struct Case
    {
        const char* what;
        TriggerState state;
        int count;
        int behind; // global read position, samples before Write
        int expectedCount;
        bool handedOn;
        bool result;
    };
    const Case cases[] = {
        {"close behind: catches up", Running, 30, 100, 100, true, true},
        {"far behind: the step alone", Running, 30, 2000, 30, true, true},
        {"at the catch-up limit", Running, 30, 1979, 1979, true, true},
        {"just beyond the limit", Running, 30, 1980, 30, true, true},
        {"overlap with the last read: only what is new", Running, 300, 100, 100, true, true},
        {"end step reads and ends", End, 30, 2000, 30, true, false},
        {"end step with the modifier bit", End | Modifier, 30, 2000, 30, true, false},
        {"armed: no adjustment, no read", Armed, 30, 100, 30, false, false},
        {"initial: adjusted, not read", Initial, 30, 100, 100, false, false},
        {"nothing new", Running, 0, 0, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mLogger.samples.clear();
        readUpTo(c.behind);
        DisturbanceInfos infos = step(c.state, c.count);
        EXPECT_EQ(mReader.getSampleBufferValues(infos, TriggerType::Swell), c.result);
        EXPECT_EQ(infos.valueCount, c.expectedCount);
        ASSERT_EQ(mLogger.samples.size(), c.handedOn ? 1u : 0u);
        if (c.handedOn) {
            expectLastSamples(mLogger.samples[0], c.expectedCount);
        }
        EXPECT_TRUE(sameTime(infos.startTime, ts(0, 0))) << "only a start step sets the start";
    }
}

// The reader comes late: the acquisition has written on and the step's
// positions hold samples of a later lap of the ring. Those are not the
// event's: they are not handed on, the loss is counted and logged, the
// record of what is left is flagged, and neither the last-read time nor
// the reader's current time jumps to the later lap.
TEST_F(SampleReaderTest, SamplesOverwrittenBeforeTheStepAreNoticedAndNotHandedOn)
{
    const timespec lap = logger::makeTime(0, static_cast<long long>(Size) * 100000);
    struct Case
    {
        const char* what;
        int overwritten;   // the step's first positions that hold the next lap
        bool lapBehind;    // the step's time is one lap before the ring's samples
        int handedOn;      // samples handed on (the step's newest ones)
        bool error;        // an overrun begins: one error
    };
    const Case cases[] = {
        {"read in time", 0, false, 30, false},
        {"the writer inside the step", 10, false, 20, true},
        {"a whole lap behind", 0, true, 0, false}, // the same run of losses: no second error
        {"in time again", 0, false, 30, false},
    };
    oxtest::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mLogger.samples.clear();
        readUpTo(5000);
        for (int k = 0; k < 30; ++k) {
            const int q = positionBehind(30 - k);
            mQuality.at(q).mTime = k < c.overwritten ? timeOfSeq(seqOf(q) + Size) : timeOfSeq(seqOf(q));
        }
        const timespec before = mGlobal.lastReadUtc;
        mReader.setCurrentUtc(ts(5, 0));
        const timespec stepTime = c.lapBehind ? logger::subtractTime(timeOfSeq(Size - 1), lap) : timeOfSeq(Size - 1);
        const int errors = TrackObject::sErrorCounter;
        DisturbanceInfos infos = step(Running, 30);
        EXPECT_TRUE(mReader.getSampleBufferValues(infos, TriggerType::RapidVoltageChange, stepTime));
        EXPECT_EQ(TrackObject::sErrorCounter - errors, c.error ? 1 : 0);
        EXPECT_EQ(mReader.getLastStepOverwritten(), 30 - c.handedOn);
        if (c.handedOn == 0) {
            EXPECT_TRUE(mLogger.samples.empty()) << "nothing of the later lap goes out";
            EXPECT_TRUE(sameTime(mGlobal.lastReadUtc, before));
            EXPECT_TRUE(sameTime(mReader.getLastUtc(), ts(5, 0)));
            continue;
        }
        ASSERT_EQ(mLogger.samples.size(), 1u);
        const SampleXtqPointer& record = mLogger.samples[0];
        ASSERT_EQ(record->getNumberOfValues(), static_cast<quint32>(c.handedOn));
        for (int i = 0; i < c.handedOn; ++i) {
            const int seq = Size - c.handedOn + i;
            const DataSamplesBase<float, int> e = record->getValue(static_cast<quint32>(i));
            ASSERT_TRUE(sameTime(e.mTime, timeOfSeq(seq))) << "element " << i;
            ASSERT_EQ(e.mValues[0], valueOf(seq, 0)) << "element " << i;
        }
        EXPECT_EQ(record->getQuality(), c.handedOn < 30 ? QualityFlags::ModuleInterval_Incomplete : QualityFlags::Ok);
        EXPECT_TRUE(sameTime(mGlobal.lastReadUtc, timeOfSeq(Size - 1)));
        EXPECT_TRUE(sameTime(mReader.getLastUtc(), timeOfSeq(Size - 1)));
    }
    EXPECT_EQ(mReader.getOverwrittenCount(), 40);
    EXPECT_EQ(log.count("overwritten before they were read; not logged"), 1);
    EXPECT_EQ(log.count("read in time again; 40 samples"), 1);
}

// The clock was set inside the step: its first sample after the step
// carries ClockChanged, those before it the clock before the step, an hour
// later (set back) or 100 s earlier (set forward) than the step's time.
// They are the step's own and go out; a later lap within the stretch before
// the step is still found. A last read before the clock was set back is no
// overlap of the step.
TEST_F(SampleReaderTest, AClockStepInsideTheStepIsNoOverrun)
{
    struct Case
    {
        const char* what;
        long shift;   // seconds the samples before the clock step are off
        int laterLap; // the oldest of those that hold a later lap of their clock
        int handedOn; // samples handed on (the step's newest ones)
    };
    const Case cases[] = {
        {"set back an hour", 3600, 0, 30},
        {"set forward 100 s", -100, 0, 30},
        {"set back, the reader a lap late before it", 3600, 3, 27},
    };
    const int before = 12; // the step's samples 0 .. 11 before the clock step
    const timespec lap = logger::makeTime(0, static_cast<long long>(Size) * 100000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mLogger.samples.clear();
        readUpTo(5000);
        for (int k = 0; k < 30; ++k) {
            const int q = positionBehind(30 - k);
            timespec t = timeOfSeq(seqOf(q));
            if (k < before) {
                t = logger::addTime(t, ts(c.shift, 0));
                if (k < c.laterLap) {
                    t = logger::addTime(t, lap);
                }
            }
            mQuality.at(q).mTime = t;
            mQuality.at(q).mQuality = k == before ? QualityFlags::ClockChanged : QualityFlags::Ok;
        }
        const long long overwrittenBefore = mReader.getOverwrittenCount();
        DisturbanceInfos infos = step(Running, 30);
        EXPECT_TRUE(mReader.getSampleBufferValues(infos, TriggerType::Dip, timeOfSeq(Size - 1)));
        EXPECT_EQ(mReader.getLastStepOverwritten(), 30 - c.handedOn);
        EXPECT_EQ(mReader.getOverwrittenCount() - overwrittenBefore, 30 - c.handedOn);
        ASSERT_EQ(mLogger.samples.size(), 1u);
        const SampleXtqPointer& record = mLogger.samples[0];
        ASSERT_EQ(record->getNumberOfValues(), static_cast<quint32>(c.handedOn));
        for (int i = 0; i < c.handedOn; ++i) {
            const int k = 30 - c.handedOn + i;
            const DataSamplesBase<float, int> e = record->getValue(static_cast<quint32>(i));
            ASSERT_TRUE(sameTime(e.mTime, mQuality.at(positionBehind(30 - k)).mTime)) << "element " << i;
            ASSERT_EQ(e.mValues[0], valueOf(seqOf(positionBehind(30 - k)), 0)) << "element " << i;
        }
        EXPECT_TRUE(sameTime(mReader.getLastUtc(), timeOfSeq(Size - 1)));
    }
    for (int k = 0; k < 30; ++k) {
        const int q = positionBehind(30 - k);
        mQuality.at(q).mTime = timeOfSeq(seqOf(q));
        mQuality.at(q).mQuality = QualityFlags::Ok;
    }
    mLogger.samples.clear();
    readUpTo(5000);
    mGlobal.lastReadUtc = logger::addTime(mGlobal.lastReadUtc, ts(3600, 0));
    DisturbanceInfos infos = step(Running, 30);
    EXPECT_TRUE(mReader.getSampleBufferValues(infos, TriggerType::Dip));
    EXPECT_EQ(infos.valueCount, 30) << "the step alone";
}

// The step's end time is that of its own last sample, also when an
// overlapping event's step read the samples before and this one reads none.
TEST_F(SampleReaderTest, TheCurrentTimeIsTheStepsOwnEndAlsoWhenNothingIsNew)
{
    mGlobal.lastReadPosition = Write;
    mGlobal.lastReadUtc = timeOfSeq(Size - 1);
    mReader.setCurrentUtc(ts(5, 0)); // another slot's, long ago
    DisturbanceInfos infos = step(Running, 30);
    EXPECT_TRUE(mReader.getSampleBufferValues(infos, TriggerType::Dip, timeOfSeq(Size - 1)));
    EXPECT_EQ(infos.valueCount, 0);
    EXPECT_TRUE(sameTime(mReader.getLastUtc(), timeOfSeq(Size - 1)));
}

TEST_F(SampleReaderTest, ConsecutiveStepsNeitherLoseNorRepeatSamples)
{
    readUpTo(5000);
    // Three steps of 40 samples each, ending 80, 40 and 0 samples before Write.
    std::vector<int> seqs;
    for (int end : {80, 40, 0}) {
        DisturbanceInfos infos;
        infos.state = Running;
        infos.writeIndex = positionBehind(end);
        infos.valueCount = end == 80 ? 40 : 25; // later steps under-report: the catch-up fills in
        ASSERT_TRUE(mReader.getSampleBufferValues(infos, TriggerType::Dip));
        const SampleXtqPointer& record = mLogger.samples.back();
        for (quint32 i = 0; i < record->getNumberOfValues(); ++i) {
            const timespec t = record->getValue(i).mTime;
            seqs.push_back(static_cast<int>((t.tv_sec - 1000) * 10000 + t.tv_nsec / 100000));
        }
    }
    ASSERT_EQ(seqs.size(), 120u);
    for (std::size_t i = 0; i < seqs.size(); ++i) {
        EXPECT_EQ(seqs[i], Size - 120 + static_cast<int>(i));
    }
}

TEST_F(SampleReaderTest, SingleSampleStepKeepsTheMeasuredPeriod)
{
    readUpTo(5000);
    DisturbanceInfos first = step(Start, 20);
    mReader.getSampleBufferValues(first, TriggerType::Dip);
    ASSERT_NEAR(mReader.getSamplePeriod(), 1e-4, 1e-12);

    mGlobal.lastReadPosition = positionBehind(3000); // no catch-up
    DisturbanceInfos one = step(Running, 1);
    EXPECT_TRUE(mReader.getSampleBufferValues(one, TriggerType::Dip));
    ASSERT_EQ(mLogger.samples.size(), 2u);
    expectLastSamples(mLogger.samples[1], 1);
    EXPECT_NEAR(mReader.getSamplePeriod(), 1e-4, 1e-12);
    EXPECT_TRUE(sameTime(mGlobal.lastReadUtc, timeOfSeq(Size - 1)));
}

TEST_F(SampleReaderTest, PretriggerTimeIsThatOfTheFirstPretriggerSample)
{
    for (int p : {1, 1800, Size}) {
        SCOPED_TRACE(p);
        mReader.mPretriggerCount = p;
        DisturbanceInfos infos = step(Start, p);
        EXPECT_TRUE(sameTime(mReader.getPretriggerUtc(infos, 0), timeOfSeq(Size - p)));
    }
}

TEST_F(SampleReaderTest, PostTriggerEnd)
{
    struct Case
    {
        timespec start;
        int count;
        int pre;
        double period;
        timespec end;
    };
    const Case cases[] = {
        {ts(100, 0), 1000, 1800, 1e-4, ts(100, 279900041)},
        {ts(5, 900000000), 1000, 1800, 1e-4, ts(6, 179900041)},
        {ts(7, 0), 20000, 1, 1e-4, ts(9, 41)},
    };
    for (const Case& c : cases) {
        mReader.mPretriggerCount = c.pre;
        mReader.mSamplePeriod = c.period;
        std::vector<TimeRange> ranges(1);
        ranges[0].start = c.start;
        mReader.setPostTriggerTime(ts(0, 0), ts(0, 0), c.count, ranges);
        EXPECT_TRUE(sameTime(ranges[0].end, c.end)) << ranges[0].end.tv_sec << "." << ranges[0].end.tv_nsec;
    }

    oxtest::LogCapture log;
    const int errors = TrackObject::sErrorCounter;
    std::vector<TimeRange> none;
    mReader.setPostTriggerTime(ts(0, 0), ts(0, 0), 10, none);
    EXPECT_EQ(TrackObject::sErrorCounter - errors, 1);
}

TEST_F(SampleReaderTest, RingArithmeticAndNames)
{
    EXPECT_EQ(mReader.getDifference(21590, 10), 20);
    EXPECT_EQ(mReader.getDifference(10, 10), 0);
    EXPECT_EQ(mReader.getDifference(10, 21590), 21580);
    EXPECT_EQ(mReader.add(21590, 20), 10);
    EXPECT_EQ(mReader.add(5, -10), 21595);
    EXPECT_EQ(mReader.getRingbufferName(0), "U1N");
    EXPECT_EQ(mReader.getRingbufferName(4), "U12");
    EXPECT_EQ(mReader.getRingbufferName(7), "I1");
    EXPECT_EQ(mReader.getRingbufferName(10), "IN");
    EXPECT_TRUE(mReader.getRingbufferName(11).isEmpty());
    // The last sample written before a write position.
    EXPECT_TRUE(sameTime(mReader.getUtc(Write), timeOfSeq(Size - 1)));
    EXPECT_TRUE(sameTime(mReader.getUtc(0), timeOfSeq(seqOf(Size - 1))));
}

TEST_F(SampleReaderTest, ClearStatesForgetsTheLastRead)
{
    readUpTo(100);
    mReader.clearStates();
    EXPECT_EQ(mGlobal.lastReadPosition, 0);
    EXPECT_TRUE(sameTime(mGlobal.lastReadUtc, ts(0, 0)));
}

// Across the seam: what the acquisition's writer puts into the rings, the
// reader takes out with each sample's own time. The writer puts a sample
// and its time stamp ("SampleQuality") at the same ring position q; the
// reader pairs the sample at q with the entry at q, for the step, for the
// pre-trigger time and across the end of the ring.
TEST(SampleWriterToReader, EachSampleKeepsItsOwnTime)
{
    seamtest::AcquisitionWriter writer;
    ASSERT_TRUE(writer.ready());
    auto timeOf = [](std::uint32_t s) { return logger::makeTime(1000 + s / 18000, static_cast<long long>(s % 18000) * 55555); };
    auto raw = [](int channel, std::uint32_t s) {
        return static_cast<std::int32_t>((s * 3 + static_cast<std::uint32_t>(channel) * 7) % 20000) - 10000;
    };
    // A little more than one ring, so that the last step crosses its end.
    const std::uint32_t total = Size + 900;
    for (std::uint32_t first = 0; first < total; first += 90) {
        timespec times[90];
        std::int32_t values[90 * 8];
        for (std::uint32_t k = 0; k < 90; ++k) {
            times[k] = timeOf(first + k);
            for (int c = 0; c < 8; ++c) {
                values[k * 8 + static_cast<std::uint32_t>(c)] = raw(c, first + k);
            }
        }
        writer.writeBlock(times, values, 90);
    }

    DisturbInfoGlobal global;
    RecordingEventLogger events;
    SampleReader reader(global);
    reader.setEventLogger(&events);
    ASSERT_TRUE(reader.createReadPointers());
    DisturbanceInfos infos;
    infos.state = Start;
    infos.writeIndex = static_cast<int>(total % Size); // the next position the writer fills
    infos.valueCount = 1200;
    reader.mPretriggerCount = 1200;
    EXPECT_TRUE(sameTime(reader.getPretriggerUtc(infos, 0), timeOf(total - 1200)));
    ASSERT_TRUE(reader.getSampleBufferValues(infos, static_cast<EnumTriggerType>(0)));
    ASSERT_EQ(events.samples.size(), 1u);
    const SampleXtqPointer& record = events.samples[0];
    ASSERT_EQ(record->getNumberOfValues(), 1200u);
    for (std::uint32_t i = 0; i < 1200; ++i) {
        const std::uint32_t s = total - 1200 + i;
        const DataSamplesBase<float, int> e = record->getValue(i);
        ASSERT_TRUE(sameTime(e.mTime, timeOf(s))) << "element " << i;
        ASSERT_FLOAT_EQ(e.mValues[0], writer.voltageFactor() * static_cast<float>(raw(0, s))) << "U1N, element " << i;
        ASSERT_FLOAT_EQ(e.mValues[7], writer.currentFactor() * static_cast<float>(raw(4, s))) << "I1, element " << i;
    }
    EXPECT_TRUE(sameTime(record->getTimestamp(), timeOf(total - 1200)));
    EXPECT_TRUE(sameTime(global.lastReadUtc, timeOf(total - 1)));
}

TEST(SampleReaderPointersTest, PointersJoinTheSharedBuffersAndLeaveThemAgain)
{
    FilledRing<float> u1n(QStringLiteral("U1N"), Size, SampleReader::RingReserve);
    FilledRing<strEQT> quality(SampleReader::SampleQualityName, Size, SampleReader::RingReserve);
    DisturbInfoGlobal global;
    {
        SampleReader reader(global);
        EXPECT_EQ(reader.samplePointer(0), nullptr);
        EXPECT_TRUE(reader.createReadPointers());
        EXPECT_TRUE(reader.createReadPointers()) << "a second call keeps the pointers";
        EXPECT_EQ(u1n.buffer()->readPointers().size(), 1);
        EXPECT_EQ(quality.buffer()->readPointers().size(), 1);
        // The buffers the test does not write were made by the reader.
        EXPECT_TRUE(RingbufferList<float>::registry().contains(QStringLiteral("IN")));
    }
    EXPECT_EQ(u1n.buffer()->readPointers().size(), 0);
    EXPECT_EQ(quality.buffer()->readPointers().size(), 0);
    EXPECT_FALSE(RingbufferList<float>::registry().contains(QStringLiteral("IN")));
}

TEST(SampleReaderPointersTest, WithoutPointersNothingIsRead)
{
    DisturbInfoGlobal global;
    SampleReader reader(global);
    RecordingEventLogger logger;
    reader.setEventLogger(&logger);
    DataSamplesBase<float, int> element;
    element.mValues[3] = 7.0f;
    reader.getTimerBufferValue(element);
    EXPECT_EQ(reader.getSampleBufferValue(element, 3, nullptr), -1);
    EXPECT_EQ(element.mValues[3], 7.0f);
    DisturbanceInfos infos;
    infos.state = Running;
    infos.valueCount = 10;
    oxtest::LogCapture log;
    EXPECT_TRUE(reader.getSampleBufferValues(infos, TriggerType::Dip));
    EXPECT_TRUE(logger.samples.empty());
    EXPECT_TRUE(sameTime(reader.getPretriggerUtc(infos, 0), ts(0, 0)));
}

} // namespace
