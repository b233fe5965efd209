// The trigger output records: packing, unpacking and their texts.

#include "TriggerRmsOutput.h"

#include <RecordPool.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using logger::PhaseInfos;
using logger::TriggerRmsOutput;
using logger::TriggerSignalOutput;

// Floats travel in the record as unsigned words; expected words are built with this conversion so
// that they can be compared exactly.
unsigned bits(float v) { return TriggerRmsOutput::getIntValue(v); }

// A record whose every field holds a distinct value.
TriggerRmsOutput filledRecord(EnumTriggerType type)
{
    TriggerRmsOutput r;
    r.time = {1700000000, 123456789};
    r.quality = 0x400000;
    r.systemType = 7;
    r.systemFrequency = 1;
    r.triggerType = type;
    r.triggerSource = 0x11;
    r.triggerState = 8;
    r.rmsRecordingState = 4;
    r.sampleRecordingState = 16;
    r.rmsIndex = 149;
    r.sampleIndex = 21599;
    r.numRmsValues = 100;
    // A negative count has to survive the trip through the unsigned words of the record.
    r.numSampleValues = -1;
    r.numRvcValues = 120;
    r.maxRmsItems = 18000;
    r.maxSampleItems = 21600;
    r.referenceValue = 230.0f;
    // The first member of each phase goes to words 15 to 17; the second, third and fourth go to
    // words 18 to 20, 21 to 23 and 24 to 26.
    r.phase1 = {230.0f, 200.0f, 240.0f, 30.0f};
    r.phase2 = {231.0f, 201.0f, 241.0f, 30.5f};
    r.phase3 = {232.0f, 202.0f, 242.0f, 31.0f};
    r.rseTriggerType = 12;
    r.rvcStartUtc = {1700000001, 5};
    // 999999999 is the largest nanosecond part a normalised timespec can have.
    r.rvcDuration = {2, 999999999};
    r.dUss = 4.5f;
    r.dUmax = -7.25f;
    return r;
}

TEST(TriggerOutputTest, RapidVoltageChangePacksNoPhaseExtremes)
{
    TriggerRmsOutput sent = filledRecord(TriggerType::RapidVoltageChange);
    // The copy has to be taken before createItq, which changes the record it is called on for this
    // kind.
    const TriggerRmsOutput original = sent;
    ItqPointer itq = sent.createItq();
    // An ASSERT, because the checks below read words by index and make no sense on a record of
    // another length.
    ASSERT_EQ(itq->getNumberOfValues(), 34u);
    EXPECT_EQ(itq->getTimestamp().tv_sec, original.time.tv_sec);
    EXPECT_EQ(itq->getTimestamp().tv_nsec, original.time.tv_nsec);
    EXPECT_EQ(itq->getQuality(), original.quality);
    // Nine words: three extremes for each of three phases.
    for (unsigned i = 18; i <= 26; ++i) {
        EXPECT_EQ(itq->getValue(i), 0u) << "value " << i;
    }
    // Only the extremes are left out; the first member of each phase is still sent.
    EXPECT_EQ(itq->getValue(15), bits(230.0f));
    EXPECT_EQ(itq->getValue(17), bits(232.0f));
    // The sender's record itself loses its extremes.
    for (const PhaseInfos* p : {&sent.phase1, &sent.phase2, &sent.phase3}) {
        EXPECT_EQ(p->minimum, 0.0f);
        EXPECT_EQ(p->maximum, 0.0f);
        EXPECT_EQ(p->depth, 0.0f);
    }

    // The receiver's extremes stay; every other value round-trips.
    TriggerRmsOutput received;
    // Start values that are neither 0 nor what the sender had, so it shows whether unpacking
    // leaves them alone, writes the packed zeros or brings back the sender's numbers.
    received.phase1 = {0.0f, 5.0f, 6.0f, 7.0f};
    received.phase2 = {0.0f, 5.5f, 6.5f, 7.5f};
    received.phase3 = {0.0f, 5.25f, 6.25f, 7.25f};
    received.getItqValues(itq);
    EXPECT_EQ(received.phase1, (PhaseInfos {230.0f, 5.0f, 6.0f, 7.0f}));
    EXPECT_EQ(received.phase2, (PhaseInfos {231.0f, 5.5f, 6.5f, 7.5f}));
    EXPECT_EQ(received.phase3, (PhaseInfos {232.0f, 5.25f, 6.25f, 7.25f}));
    // The phases differ from the original by design and were checked above, so they are taken from
    // the received record. The comparison then covers the remaining fields.
    TriggerRmsOutput expected = original;
    expected.phase1 = received.phase1;
    expected.phase2 = received.phase2;
    expected.phase3 = received.phase3;
    EXPECT_TRUE(received == expected);
    // The static readers take kind and state directly from the packed words, without unpacking a
    // whole record.
    EXPECT_EQ(TriggerRmsOutput::getItqTriggerType(itq), TriggerType::RapidVoltageChange);
    EXPECT_EQ(TriggerRmsOutput::getItqTriggerState(itq), 8u);
}

TEST(TriggerOutputTest, OtherKindsPackThePhasesInterleaved)
{
    TriggerRmsOutput sent = filledRecord(TriggerType::Swell);
    sent.phase1.maximum = 253.5f;
    ItqPointer itq = sent.createItq();
    // The order is by quantity and then by phase: the second member of phases 1, 2 and 3, then the
    // three maxima, then the fourth members. A layout phase by phase would put 253.5 into word 19
    // instead of 21.
    const unsigned expected[] = {bits(200.0f), bits(201.0f), bits(202.0f), bits(253.5f), bits(241.0f),
                                 bits(242.0f), bits(30.0f),  bits(30.5f),  bits(31.0f)};
    for (unsigned i = 0; i < 9; ++i) {
        EXPECT_EQ(itq->getValue(18 + i), expected[i]) << "value " << 18 + i;
    }
    // Words 28 and 31 are the seconds of rvcStartUtc and the nanoseconds of rvcDuration; word 33,
    // the last one, is dUmax.
    EXPECT_EQ(itq->getValue(28), 1700000001u);
    EXPECT_EQ(itq->getValue(31), 999999999u);
    EXPECT_EQ(itq->getValue(33), bits(-7.25f));

    TriggerRmsOutput received;
    received.getItqValues(itq);
    // For this kind createItq leaves the sender's extremes in place, so the sent record itself can
    // serve as the expectation.
    EXPECT_TRUE(received == sent);
}

TEST(TriggerOutputTest, FreshRecordPacksItsStartValues)
{
    TriggerRmsOutput fresh;
    ItqPointer itq = fresh.createItq();
    for (unsigned i = 0; i < 34; ++i) {
        // A fresh record is not all zero: word 0, the system type, starts at 10, and words 4 to 6
        // start at 2, word 4 being the trigger state.
        const unsigned want = i == 0 ? 10u : ((i >= 4 && i <= 6) ? 2u : 0u);
        EXPECT_EQ(itq->getValue(i), want) << "value " << i;
    }
}

// Copies the words out, so that they can still be compared after the record itself may have been
// filled again.
std::vector<quint32> valuesOf(const ItqPointer& itq)
{
    std::vector<quint32> out;
    for (quint32 i = 0; i < itq->getNumberOfValues(); ++i) {
        out.push_back(itq->getValue(i));
    }
    return out;
}

// A record from the pool is what a new record of the same output is, also
// when the record it reuses carried another kind of output before (the
// extremes a rapid voltage change leaves out are zero, not the earlier
// record's); one that a receiver still holds is never taken.
TEST(TriggerOutputTest, PooledRecordsAreAsNewOnesAndAHeldOneStaysAsSent)
{
    const struct
    {
        const char* name;
        EnumTriggerType before;
        EnumTriggerType after;
    } cases[] = {
        {"a swell's record, then a rapid voltage change's", TriggerType::Swell, TriggerType::RapidVoltageChange},
        {"a rapid voltage change's record, then a swell's", TriggerType::RapidVoltageChange, TriggerType::Swell},
        {"a dip's record, then a dip's", TriggerType::Dip, TriggerType::Dip},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pool for each case, so no record from an earlier case can be handed out.
        RecordPool<Itq> pool(4);
        TriggerRmsOutput first = filledRecord(c.before);
        ItqPointer held = first.createItq(&pool);
        // Taken before the next output is packed; comparing against it later shows whether the
        // held record was overwritten.
        const std::vector<quint32> sent = valuesOf(held);

        TriggerRmsOutput next = filledRecord(c.after);
        next.time = {1700000100, 42};
        next.quality = 0x1;
        next.phase1 = {229.0f, 180.0f, 250.0f, 50.0f};
        // Packed from a copy, because createItq may zero the extremes in the record it works on
        // and next is still needed with its own.
        TriggerRmsOutput unpooled = next;
        const ItqPointer expected = unpooled.createItq();

        // Held: the next output goes into a record of its own.
        ItqPointer other = next.createItq(&pool);
        // The receiver's pointer is what keeps the record in use, so the pool has to supply a
        // different one.
        EXPECT_NE(other.get(), held.get());
        EXPECT_EQ(valuesOf(held), sent);
        EXPECT_EQ(valuesOf(other), valuesOf(expected));

        // Let go: the record is taken again and filled as a new one.
        const Itq* reusable = held.get();
        held.reset();
        other.reset();
        // Built anew instead of using next again, since after a rapid voltage change next has lost
        // its extremes. Time, quality and phase 1 are set to the same values so that the unpooled
        // record remains the expectation.
        TriggerRmsOutput again = filledRecord(c.after);
        again.time = next.time;
        again.quality = next.quality;
        again.phase1 = {229.0f, 180.0f, 250.0f, 50.0f};
        const ItqPointer reused = again.createItq(&pool);
        // Both records are free by now, and the one that was handed out first is expected back.
        EXPECT_EQ(reused.get(), reusable);
        EXPECT_GT(pool.reused(), 0u);
        EXPECT_EQ(valuesOf(reused), valuesOf(expected));
        // Time and quality are not among the words that valuesOf copies, so leftovers from the
        // earlier use would only show here.
        EXPECT_EQ(reused->getTimestamp().tv_sec, expected->getTimestamp().tv_sec);
        EXPECT_EQ(reused->getTimestamp().tv_nsec, expected->getTimestamp().tv_nsec);
        EXPECT_EQ(reused->getQuality(), expected->getQuality());
    }
}

TEST(TriggerOutputTest, EqualityLooksAtEveryField)
{
    const TriggerRmsOutput a = filledRecord(TriggerType::Dip);
    TriggerRmsOutput b = a;
    EXPECT_TRUE(a == b);
    b.phase2.depth += 0.5f;
    EXPECT_TRUE(a != b);
    // Back to equality before each change, so every check rests on a single differing field: one
    // in a phase, one nanosecond, one float.
    b = a;
    b.time.tv_nsec += 1;
    EXPECT_FALSE(a == b);
    b = a;
    b.dUss = 0.0f;
    EXPECT_FALSE(a == b);
}

// A short record is taken over as far as it goes, never read past its end.
TEST(TriggerOutputTest, ShortRecordsAreReadAsFarAsTheyGo)
{
    // Five words, so only indexes 0 to 4 exist. In setValue the value comes first and the index
    // second: the system type 3 goes to word 0, kind 1 to word 2, state 4 to word 4.
    auto shortItq = std::make_shared<Itq>(5u, timespec {10, 20});
    shortItq->setValue(3, 0);
    shortItq->setValue(1, 2);
    shortItq->setValue(4, 4);
    TriggerRmsOutput r = filledRecord(TriggerType::Swell);
    r.getItqValues(shortItq);
    EXPECT_EQ(r.systemType, 3);
    EXPECT_EQ(r.triggerType, 1);
    EXPECT_EQ(r.triggerState, 4u);
    EXPECT_EQ(r.rmsIndex, 149u) << "beyond the record: unchanged";
    EXPECT_EQ(r.dUmax, -7.25f);

    // With two words, both the kind in word 2 and the state in word 4 lie past the end. The
    // readers then return 0, and the kind reader does the same for a null pointer.
    auto tiny = std::make_shared<Itq>(2u, timespec {0, 0});
    EXPECT_EQ(TriggerRmsOutput::getItqTriggerType(tiny), 0);
    EXPECT_EQ(TriggerRmsOutput::getItqTriggerState(tiny), 0u);
    EXPECT_EQ(TriggerRmsOutput::getItqTriggerType(nullptr), 0);
}

TEST(TriggerOutputTest, SignalRecordRoundTrips)
{
    TriggerSignalOutput sent;
    EXPECT_EQ(sent.systemType, 10);
    sent.time = {55, 66};
    sent.quality = 0x8;
    sent.triggerType = TriggerType::SignalVoltage;
    sent.triggerSource = PqEventSource::U23;
    sent.triggerState = 4;
    sent.recordingState = 8;
    sent.signalIndex = 39;
    sent.numSignalValues = 12;
    sent.maxSignalItems = 400;
    sent.referenceValue = 2.5f;
    ItqPointer itq = sent.createItq();
    ASSERT_EQ(itq->getNumberOfValues(), 10u);
    // The reference value is the last of the ten words.
    EXPECT_EQ(itq->getValue(9), bits(2.5f));
    TriggerSignalOutput received;
    received.getItqValues(itq);
    EXPECT_EQ(received.time.tv_nsec, 66);
    EXPECT_EQ(received.quality, 0x8u);
    EXPECT_EQ(received.systemType, 10);
    // Spelled as a number to pin down the value that SignalVoltage has in a packed record.
    EXPECT_EQ(received.triggerType, 7);
    EXPECT_EQ(received.triggerSource, PqEventSource::U23);
    EXPECT_EQ(received.recordingState, 8u);
    EXPECT_EQ(received.signalIndex, 39u);
    EXPECT_EQ(received.numSignalValues, 12);
    EXPECT_EQ(received.maxSignalItems, 400);
    EXPECT_EQ(received.referenceValue, 2.5f);
}

TEST(TriggerOutputTest, Texts)
{
    // Known kinds are padded to seven characters, while the text for unknown ones has five. Kind
    // 23 gets the unknown text as well, although isEventFlagsTrigger accepts it.
    const std::pair<EnumTriggerType, const char*> types[] = {
        {0, "None   "}, {1, "Swell  "}, {4, "RVC    "}, {6, "Unknw"}, {11, "TrueDip"},
        {18, "U4     "}, {22, "Anomal "}, {23, "Unknw"}, {-1, "Unknw"}, {99, "Unknw"},
    };
    for (const auto& t : types) {
        EXPECT_EQ(TriggerRmsOutput::getTriggerTypeString(t.first), QString::fromLatin1(t.second)) << t.first;
    }
    // Only single-bit states and 0 have a letter. A combination such as 3 or 0x24 gives a question
    // mark and is not split into its bits.
    const std::pair<TriggerState, const char*> states[] = {
        {0, "z"}, {1, "i"}, {2, "-"}, {4, "S"}, {8, "R"}, {16, "E"}, {0x24, "?"}, {3, "?"},
    };
    for (const auto& s : states) {
        EXPECT_EQ(TriggerRmsOutput::getTriggerStateString(s.first), QString::fromLatin1(s.second)) << s.first;
    }
    // The bits 0x1, 0x2 and 0x4 print U1 to U3, and 0x80, 0x100 and 0x200 print I1 to I3. The bit
    // 0x40 in 0x3C0 adds no character, as the last case confirms with a mask that holds it along
    // with other bits that print nothing.
    const std::pair<EnumPqEventSource, const char*> sources[] = {
        {0, "U---I---"}, {0x1 | 0x100, "U1--I-2-"}, {0x3C0, "U---I123"}, {0x7, "U123I---"}, {0xFFFFF878, "U---I---"},
    };
    for (const auto& s : sources) {
        EXPECT_EQ(TriggerRmsOutput::getTriggerSourceString(s.first), QString::fromLatin1(s.second)) << s.first;
    }
}

} // namespace
