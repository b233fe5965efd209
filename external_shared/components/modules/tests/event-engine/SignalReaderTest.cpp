// The signal-voltage reader on a filled "SignalsU" ring, driven as the
// signal-event recorder drives it.

#include "EventEngineTestSupport.h"
#include "SignalReader.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using eventtest::FilledRing;
using eventtest::sameTime;
using eventtest::ts;
using logger::PhaseData;
using logger::SignalReader;
typedef SignalReader::SignalRecord Record;

// Written up to position 4 (the next record goes to 5). The record at p has
// sequence number seq (0 = oldest, at 5), time {2000 + seq, 0} and voltage
// k = 10 seq + k.
constexpr int SignalWrite = 5;
// Adding 40 keeps the dividend from going negative for positions below SignalWrite: p = 4 gives
// 39, the newest record, and p = 0 gives 35.
int signalSeqOf(int p) { return (p - SignalWrite + 40) % 40; }

class SignalReaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (int p = 0; p < 40; ++p) {
            Record& r = mRing.at(p);
            r.mTime = ts(2000 + signalSeqOf(p), 0);
            for (int k = 0; k < 6; ++k) {
                r.mValue[k] = static_cast<float>(10 * signalSeqOf(p) + k);
            }
        }
        // The reader joins the ring that mRing already holds under the same name. A failure here
        // ends SetUp fatally, so the test body does not run with a null pointer.
        ASSERT_TRUE(mReader.createReadPointers());
    }

    // One step as the signal-event recorder makes it: placed one before the
    // first record, then valueCount reads forward.
    std::vector<Record> readStep(int writeIndex, int count, bool firstStep)
    {
        DisturbanceInfos infos;
        infos.writeIndex = writeIndex;
        infos.valueCount = count;
        // Each read moves the pointer on before it takes a record, so the start has to lie one
        // entry early; otherwise the first record of the step would be skipped.
        mPlacer.setStartPosition(infos, mReader.mSignalPointer);
        std::vector<Record> records;
        for (int i = 0; i < count; ++i) {
            // The flag is true for the first read of an event's first step and restarts the
            // statistics from that record; later reads widen them.
            records.push_back(mReader.getSignalBufferValue(mStats, mReader.mSignalPointer, firstStep && i == 0));
        }
        return records;
    }

    FilledRing<Record> mRing {QStringLiteral("SignalsU"), 40};
    SignalReader mReader;
    PqEventLoggerBase mPlacer;
    // One entry per voltage, kept across reads so that the extremes build up over several calls.
    PhaseData mStats[6];
};

TEST_F(SignalReaderTest, StepAcrossTheRingEndReadsInOrder)
{
    const std::vector<Record> records = readStep(SignalWrite, 10, true); // positions 35..39, then 0..4
    ASSERT_EQ(records.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(sameTime(records[static_cast<std::size_t>(i)].mTime, ts(2000 + 30 + i, 0))) << i;
        EXPECT_EQ(records[static_cast<std::size_t>(i)].mValue[2], static_cast<float>(10 * (30 + i) + 2));
    }
    // This is the position of the last record read, one before the write position 5.
    EXPECT_EQ(mReader.mLastReadIndex, 4);
    EXPECT_TRUE(sameTime(mReader.getCurrentUtc(0), ts(2039, 0)));
    // Over the event: the first record's time, the extremes of all records.
    for (int k = 0; k < 6; ++k) {
        EXPECT_TRUE(sameTime(mStats[k].startTime, ts(2030, 0)));
        // Sequence numbers 30 to 39 were read and the values rise with them, so voltage k runs
        // from 10 * 30 + k to 10 * 39 + k.
        EXPECT_EQ(mStats[k].minimum, static_cast<float>(300 + k));
        EXPECT_EQ(mStats[k].maximum, static_cast<float>(390 + k));
    }
}

TEST_F(SignalReaderTest, FromTheLastEntryTheNextReadIsTheFirst)
{
    mReader.mSignalPointer->setPos(39);
    const Record r = mReader.getSignalBufferValue(mStats, mReader.mSignalPointer, true);
    // Position 0 has sequence number 35, so the expected time is 2035 s.
    EXPECT_TRUE(sameTime(r.mTime, ts(2000 + signalSeqOf(0), 0)));
    EXPECT_EQ(mReader.getRingBufferIndex(), 0);
}

TEST_F(SignalReaderTest, StatisticsTakeOnlyNewExtremes)
{
    mReader.mSignalPointer->setPos(20);
    mRing.at(21).mValue[0] = 50.0f;
    mRing.at(21).mValue[3] = 60.0f;
    // Copying the whole record makes the untouched voltages tie with the stored extremes, so a
    // change in the statistics can come just from the values set by hand.
    mRing.at(22) = mRing.at(21);
    mRing.at(22).mTime = ts(3000, 0);
    mRing.at(22).mValue[3] = 40.0f;                     // lower: the minimum of voltage 3 only
    mRing.at(23) = mRing.at(22);
    mRing.at(23).mValue[3] = 60.0f;                     // equal to the maximum: nothing changes
    mRing.at(23).mValue[5] = 500.0f;                    // higher: the maximum of voltage 5 only

    mReader.getSignalBufferValue(mStats, mReader.mSignalPointer, true);
    PhaseData expected[6];
    for (int k = 0; k < 6; ++k) {
        // The start time stays that of record 21 through the later reads, although record 22
        // carries 3000 s.
        expected[k].startTime = mRing.at(21).mTime;
        expected[k].minimum = expected[k].maximum = mRing.at(21).mValue[k];
    }
    mReader.getSignalBufferValue(mStats, mReader.mSignalPointer, false);
    expected[3].minimum = 40.0f;
    mReader.getSignalBufferValue(mStats, mReader.mSignalPointer, false);
    expected[5].maximum = 500.0f;
    for (int k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(sameTime(mStats[k].startTime, expected[k].startTime));
        EXPECT_EQ(mStats[k].minimum, expected[k].minimum);
        EXPECT_EQ(mStats[k].maximum, expected[k].maximum);
    }
}

TEST_F(SignalReaderTest, PretriggerTimeIsThatOfTheFirstRecordOfTheFirstStep)
{
    // With 40 the step covers the whole ring and its first record is the oldest one, at the write
    // position itself.
    for (int p : {1, 10, 40}) {
        SCOPED_TRACE(p);
        mReader.mPretriggerCount = p;
        DisturbanceInfos infos;
        infos.writeIndex = SignalWrite;
        // The count comes from mPretriggerCount here; infos.valueCount is left unset. readStep
        // places the pointer anew afterwards, so both calls start from the same write position.
        const timespec pre = mReader.getPretriggerUtc(infos, 0);
        const std::vector<Record> records = readStep(SignalWrite, p, true);
        EXPECT_TRUE(sameTime(pre, records.front().mTime));
        EXPECT_TRUE(sameTime(pre, ts(2000 + 40 - p, 0)));
    }
}

TEST_F(SignalReaderTest, RingArithmeticAndNames)
{
    // The distance is counted forward from the first position to the second, so swapping them
    // gives the rest of the lap: 10 and 30 add up to 40.
    EXPECT_EQ(mReader.getDifference(35, 5), 10);
    EXPECT_EQ(mReader.getDifference(5, 35), 30);
    // Equal positions count as no distance, so a full lap cannot be told from an empty one.
    EXPECT_EQ(mReader.getDifference(7, 7), 0);
    EXPECT_EQ(mReader.add(35, 10), 5);
    EXPECT_EQ(mReader.add(2, -5), 37);
    for (int i : {0, 1, 10, -1}) {
        EXPECT_EQ(mReader.getRingbufferName(i), "SignalsU");
    }
}

TEST(SignalReaderPointerTest, WithoutAPointerNothingIsRead)
{
    SignalReader reader;
    PhaseData stats[6];
    stats[2].minimum = 3.0f;
    // Even with the first-read flag set, a null pointer yields a zeroed record and leaves the
    // statistics as they were.
    const Record r = reader.getSignalBufferValue(stats, nullptr, true);
    EXPECT_TRUE(sameTime(r.mTime, ts(0, 0)));
    for (float v : r.mValue) {
        EXPECT_EQ(v, 0.0f);
    }
    EXPECT_EQ(stats[2].minimum, 3.0f);
    DisturbanceInfos infos;
    EXPECT_TRUE(sameTime(reader.getPretriggerUtc(infos, 0), ts(0, 0)));
}

TEST(SignalReaderPointerTest, PointerJoinsTheBufferAndLeavesItAgain)
{
    {
        // No filled ring exists in this test, so the reader itself has to create the buffer, with
        // 40 entries. The inner scope destroys the reader before the registry is checked again.
        SignalReader reader;
        ASSERT_TRUE(reader.createReadPointers());
        EXPECT_TRUE(RingbufferList<Record>::registry().contains(QStringLiteral("SignalsU")));
        EXPECT_EQ(reader.mSignalPointer->getInterface()->getNum(), 40);
    }
    // Nobody writes or reads it any more: gone.
    EXPECT_FALSE(RingbufferList<Record>::registry().contains(QStringLiteral("SignalsU")));
}

} // namespace
