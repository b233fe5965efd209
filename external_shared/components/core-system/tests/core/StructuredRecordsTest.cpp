/*
 * Exercises three kinds of record: a scope block of 8 channels with 720 samples, a half-period RMS
 * record with rows of currents and voltages, and a fixed-length array of timestamped entries.
 * Helpers fill them with numbers that encode their own position, so a value that was copied,
 * shifted or cleared wrongly can be recognised by its content. Refused input is checked twice
 * over, by the state left behind and by the error captured from the log. The size mismatch in the
 * array is different: it ends the process and is therefore run as a death test.
 */
#include "Rms1_2Xtq.h"
#include "ScopeBuffer.h"
#include "XtqArray.h"

#include "OxTestSupport.h"
#include "TimeUtils.h"

#include <QBuffer>
#include <QDataStream>

#include <gtest/gtest.h>

namespace {

std::int64_t nanoseconds(const timespec& t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Every sample of every channel set to channel * 1000 + index + 1.
void fillScope(ScopeBuffer& scope)
{
    for (unsigned channel = 0; channel < 8; ++channel) {
        float* p = scope.getValuePointer(channel);
        for (int i = 0; i < 720; ++i) {
            // Adding 1 keeps sample 0 of channel 0 away from zero, so a filled channel counts
            // exactly 720 nonzero samples. The last sample of channel 7 becomes 7 * 1000 + 719 + 1
            // = 7720.
            p[i] = static_cast<float>(channel * 1000 + i + 1);
        }
    }
}

int nonZeroSamples(const ScopeBuffer& scope, unsigned channel)
{
    const float* p = scope.getValuePointer(channel);
    int n = 0;
    for (int i = 0; i < 720; ++i) {
        n += p[i] != 0.0f ? 1 : 0;
    }
    return n;
}

} // namespace

TEST(ScopeBuffer, NewBlockStartsNowWithEverythingZero)
{
    // The clock is read on both sides of the construction, which bounds the start time without
    // assuming how long the construction takes.
    const timespec before = TimeUtils::getTime();
    const ScopeBuffer scope;
    const timespec after = TimeUtils::getTime();
    // 8 channels times 720 samples.
    EXPECT_EQ(scope.getNumberOfValues(), 5760u);
    EXPECT_EQ(scope.getQuality(), 0u);
    EXPECT_GE(scope.getStartTimestampNanoseconds(), nanoseconds(before));
    EXPECT_LE(scope.getStartTimestampNanoseconds(), nanoseconds(after));
    EXPECT_EQ(scope.getNumberOfSamples(), 0u);
    EXPECT_EQ(scope.getEndTimestamp(), (timespec{0, 0}));
    for (unsigned channel = 0; channel < 8; ++channel) {
        EXPECT_EQ(nonZeroSamples(scope, channel), 0);
    }

    const auto made = ScopeBuffer::create(5L, 6L, QualityFlags::SnapShot);
    EXPECT_EQ(made->getStartTimestamp(), (timespec{5, 6}));
    EXPECT_EQ(made->getQuality(), QualityFlags::SnapShot);
}

TEST(ScopeBuffer, NumberOfSamplesIsLimitedTo720)
{
    struct Case
    {
        quint32 value;
        quint32 result;
        int messages;
    };
    const Case cases[] = {{720, 720, 0}, {0, 0, 0}, {721, 10, 1}, {0xFFFFFFFFu, 10, 1}};
    for (const Case& c : cases) {
        oxtest::LogCapture capture;
        ScopeBuffer scope;
        // A known count set beforehand shows what a refusal does: 721 is neither stored nor cut to
        // 720, the 10 stays. Zero is an accepted count.
        scope.setNumberOfSamples(10);
        scope.setNumberOfSamples(c.value);
        EXPECT_EQ(scope.getNumberOfSamples(), c.result) << c.value;
        EXPECT_EQ(capture.count("Number of Samples to large! value: " + std::to_string(c.value) + " max: 720",
                                log4cxx::Level::getError()),
                  c.messages)
            << capture.dump();
    }
}

// Both times start out different from the values set later, so a setter that touched the other
// time would be noticed in either direction.
TEST(ScopeBuffer, TimesAreSetIndependently)
{
    ScopeBuffer scope(100L, 200L, 0);
    scope.setEndTimestamp(10L, 20L);
    EXPECT_EQ(scope.getEndTimestamp(), (timespec{10, 20}));
    EXPECT_EQ(scope.getStartTimestamp(), (timespec{100, 200}));
    scope.setStartTimestamp(timespec{1, 2});
    EXPECT_EQ(scope.getStartTimestampNanoseconds(), 1000000002LL);
    EXPECT_EQ(scope.getEndTimestamp(), (timespec{10, 20}));
}

TEST(ScopeBuffer, ChannelsAboveSevenAreRefused)
{
    ScopeBuffer scope;
    fillScope(scope);
    oxtest::LogCapture capture;
    // The counter is static and may already have been raised by earlier tests, so the test
    // compares the difference and not the absolute number.
    const int errors = TrackObject::sErrorCounter;

    EXPECT_EQ(scope.getValuePointer(8), nullptr);
    // The largest unsigned value would pass as -1 in a signed comparison with the channel limit;
    // the const overload has to refuse it too.
    EXPECT_EQ(static_cast<const ScopeBuffer&>(scope).getValuePointer(0xFFFFFFFFu), nullptr);
    scope.clearBuffer(8);
    scope.clearBuffer(0xFFFFFFFFu);
    // Two pointer requests and two clears, with one error logged and counted for each. The loop
    // after this shows that the refused clears left all channels filled.
    EXPECT_EQ(capture.count("unknown channel.", log4cxx::Level::getError()), 4) << capture.dump();
    EXPECT_EQ(TrackObject::sErrorCounter - errors, 4);
    for (unsigned channel = 0; channel < 8; ++channel) {
        EXPECT_EQ(nonZeroSamples(scope, channel), 720) << channel;
    }

    scope.clearBuffer(7);
    scope.clearBuffer(3);
    for (unsigned channel = 0; channel < 8; ++channel) {
        EXPECT_EQ(nonZeroSamples(scope, channel), channel == 3 || channel == 7 ? 0 : 720) << channel;
    }
    scope.reset();
    for (unsigned channel = 0; channel < 8; ++channel) {
        EXPECT_EQ(nonZeroSamples(scope, channel), 0) << channel;
    }
}

TEST(ScopeBuffer, SetValuesTakesOverTheWholeBlock)
{
    ScopeBuffer source(1L, 2L, QualityFlags::ModuleReset);
    source.initTrack("channel.ScopeBuffer");
    source.setEndTimestamp(3L, 4L);
    source.setNumberOfSamples(720);
    fillScope(source);
    ScopeBuffer target;
    target.setValues(&source);
    EXPECT_EQ(target.getStartTimestamp(), (timespec{1, 2}));
    EXPECT_EQ(target.getEndTimestamp(), (timespec{3, 4}));
    EXPECT_EQ(target.getQuality(), QualityFlags::ModuleReset);
    EXPECT_EQ(target.getNumberOfSamples(), 720u);
    // The first and the last sample of the block are enough to show that the copy spans all
    // channels: channel 7, index 719 holds 7720 and channel 0, index 0 holds 1.
    EXPECT_EQ(target.getValuePointer(7)[719], 7720.0f);
    EXPECT_EQ(target.getValuePointer(0)[0], 1.0f);
    EXPECT_EQ(target.getTrackName(), "channel.ScopeBuffer");
}

TEST(Rms1_2Xtq, NewRecordHasTheGivenRowsAllZero)
{
    struct Case
    {
        int currents;
        int voltages;
        int expectedCurrents;
        int expectedVoltages;
    };
    // Negative row counts are taken as zero, so {-1, -5} gives a record without rows that still
    // reports one value.
    const Case cases[] = {{3, 1, 3, 1}, {1, 2, 1, 2}, {0, 1, 0, 1}, {-1, -5, 0, 0}};
    for (const Case& c : cases) {
        const Rms1_2Xtq r(c.currents, c.voltages);
        EXPECT_EQ(r.getNumCurrentModules(), c.expectedCurrents);
        EXPECT_EQ(r.getNumVoltageRecords(), c.expectedVoltages);
        EXPECT_EQ(r.getNumberOfValues(), 1u);
        EXPECT_EQ(r.getQuality(), QualityFlags::Ok);
        EXPECT_EQ(r.getEventFlags(), 0u);
        EXPECT_EQ(r.getRingPosition(), 0);
        EXPECT_EQ(r.getTriggerByte(), 0u);
        for (const tRms1_2_I& i : r.currents()) {
            for (float v : i.mValues) {
                EXPECT_EQ(v, 0.0f);
            }
        }
        for (const tRms1_2_U& u : r.voltages()) {
            for (float v : u.mValues) {
                EXPECT_EQ(v, 0.0f);
            }
        }
    }
    EXPECT_EQ(Rms1_2Xtq::create(0)->getNumCurrentModules(), 0);
    // With the voltage count left out, create() makes one voltage row, also when there are no
    // current rows.
    EXPECT_EQ(Rms1_2Xtq::create(0)->getNumVoltageRecords(), 1);
}

namespace {

// Builds a record in which the fields differ from those of a new one and the values tell their
// place: current k of module m is 10 * m + k, voltage k is 230 + k, and time k is 1000 + k seconds
// and k nanoseconds. The tests below derive their expected numbers from this pattern.
Rms1_2XtqPointer filledRms(int currents)
{
    auto r = Rms1_2Xtq::create(currents);
    r->setTimestamp(500L, 600L);
    r->setEventFlags(0x1122334455667788ULL);
    for (int i = 0; i < Rms1_2Xtq::NumEventBytes; ++i) {
        r->setEventByte(i, static_cast<std::uint8_t>(0x10 + i));
    }
    r->setTriggerByte(0x5A);
    r->setRingPosition(21599);
    r->setQuality(QualityFlags::VoltageDip);
    for (int i = 0; i < Rms1_2Xtq::NumTimes; ++i) {
        r->setTime(i, timespec{1000 + i, i});
    }
    for (int k = 0; k < tRms1_2_U::NumValues; ++k) {
        // Only row 0 is filled, because create() was called without a voltage count and so made a
        // single row.
        r->voltages()[0][k] = 230.0f + static_cast<float>(k);
    }
    for (int m = 0; m < currents; ++m) {
        for (int k = 0; k < tRms1_2_I::NumValues; ++k) {
            r->currents()[m][k] = static_cast<float>(10 * m + k);
        }
    }
    return r;
}

} // namespace

TEST(Rms1_2Xtq, AssignmentCopiesTheHalfPeriodButNotTimestampOrEventFlags)
{
    const auto source = filledRms(2);
    const Rms1_2XtqPointer viaCopy = source->getXtq();
    // The targets start with one current row and the source has two, so the assignment also has to
    // change the number of rows. Timestamp and event flags get marker values to show that they
    // survive.
    Rms1_2Xtq viaSetXtq(1, 1);
    viaSetXtq.setTimestamp(7L, 8L);
    viaSetXtq.setEventFlags(0xFFu);
    viaSetXtq.setXtq(source);
    Rms1_2Xtq viaSetValues(1, 1);
    viaSetValues.setTimestamp(7L, 8L);
    viaSetValues.setValues(source.get());

    const Rms1_2Xtq* targets[] = {viaCopy.get(), &viaSetXtq, &viaSetValues};
    for (const Rms1_2Xtq* t : targets) {
        EXPECT_EQ(t->getNumCurrentModules(), 2);
        EXPECT_EQ(t->getNumVoltageRecords(), 1);
        EXPECT_EQ(t->getQuality(), QualityFlags::VoltageDip);
        EXPECT_EQ(t->getTriggerByte(), 0x5A);
        EXPECT_EQ(t->getRingPosition(), 21599);
        // The event bytes were filled with 0x10 + i, so byte 7 is 0x17. They travel with the copy,
        // unlike the 64-bit event flags checked further down.
        EXPECT_EQ(t->getEventByte(7), 0x17);
        EXPECT_EQ(t->getTime(6), (timespec{1006, 6}));
        EXPECT_EQ(t->currents()[1][tRms1_2_I::IN], 13.0f);
        EXPECT_EQ(t->voltages()[0][tRms1_2_U::U31], 236.0f);
        // Holds for all three ways of copying, but says only that the source's time was not taken
        // over. The exact time is checked for the setXtq() target alone.
        EXPECT_NE(t->getTimestamp(), (timespec{500, 600}));
    }
    EXPECT_EQ(viaSetXtq.getTimestamp(), (timespec{7, 8}));
    EXPECT_EQ(viaSetXtq.getEventFlags(), 0xFFu);
    EXPECT_EQ(viaSetValues.getEventFlags(), 0u);
    EXPECT_EQ(viaCopy->getEventFlags(), 0u);

    // The copy is a record of its own.
    viaSetXtq.currents()[0][tRms1_2_I::I1] = -1.0f;
    EXPECT_EQ(source->currents()[0][tRms1_2_I::I1], 0.0f);

    oxtest::LogCapture capture;
    // A null source is logged and leaves the target as it was, still with the two current rows
    // from the earlier copy.
    viaSetValues.setXtq(Rms1_2XtqPointer());
    EXPECT_EQ(viaSetValues.getNumCurrentModules(), 2);
    EXPECT_EQ(capture.count("setValues without a source record.", log4cxx::Level::getError()), 1);
}

TEST(Rms1_2Xtq, ValueGettersPairTheValueWithTheTimeOfItsIndex)
{
    const auto r = filledRms(2);
    const DataXtq<float> in = r->getRms1_2_I(0, tRms1_2_I::IN);
    // The time depends on the index of the value and not on the row. IN has index 3 and so gets
    // time 3, which is 1003 s and 3 ns; I3 has index 2 and gets time 2 in module 1 as well.
    EXPECT_EQ(timespec(in.mTime), (timespec{1003, 3}));
    EXPECT_EQ(in.mQuality, QualityFlags::VoltageDip);
    EXPECT_EQ(in.mValue, 3.0f);
    const DataXtq<float> i3 = r->getRms1_2_I(1, tRms1_2_I::I3);
    EXPECT_EQ(timespec(i3.mTime), (timespec{1002, 2}));
    EXPECT_EQ(i3.mValue, 12.0f);
    const DataXtq<float> u23 = r->getRms1_2_U(0, tRms1_2_U::U23);
    EXPECT_EQ(timespec(u23.mTime), (timespec{1005, 5}));
    EXPECT_EQ(u23.mValue, 235.0f);

    oxtest::LogCapture capture;
    // Two modules exist, so 2 is the first index past the end. The getter still returns a usable
    // value of 0 and logs one error that names the index and the row count.
    EXPECT_EQ(r->getRms1_2_I(2, tRms1_2_I::I1).mValue, 0.0f);
    EXPECT_EQ(r->getRms1_2_U(1, tRms1_2_U::U1N).mValue, 0.0f);
    EXPECT_EQ(capture.count("unknown current module 2 of 2"), 1) << capture.dump();
    EXPECT_EQ(capture.count("unknown voltage record 1 of 1"), 1) << capture.dump();

    // Clears the measured values in the rows but keeps the ring position, so it is not a complete
    // reset of the record.
    r->resetStates();
    EXPECT_EQ(r->getRms1_2_U(0, tRms1_2_U::U31).mValue, 0.0f);
    EXPECT_EQ(r->getRms1_2_I(1, tRms1_2_I::IN).mValue, 0.0f);
    EXPECT_EQ(r->getRingPosition(), 21599);
}

TEST(Rms1_2Xtq, RowIndexesOutsideTheRangeStandForIndexZero)
{
    tRms1_2_U u;
    for (int k = 0; k < tRms1_2_U::NumValues; ++k) {
        u[k] = static_cast<float>(k + 1);
    }
    tRms1_2_I i;
    // I2 and IN are left untouched, so the row shows whether index 3 reads its own zero or falls
    // back to the 1.0 at index 0.
    i[tRms1_2_I::I3] = 3.0f;
    i[0] = 1.0f;
    struct Case
    {
        int index;
        float u;
        float i;
    };
    // The same index can be valid for one row type and not for the other: 6 is the last of seven
    // voltages and gives 7.0, but lies outside the four currents and falls back to 1.0.
    const Case cases[] = {{0, 1.0f, 1.0f}, {2, 3.0f, 3.0f}, {3, 4.0f, 0.0f}, {6, 7.0f, 1.0f},
                          {7, 1.0f, 1.0f}, {-1, 1.0f, 1.0f}};
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<const tRms1_2_U&>(u)[c.index], c.u) << c.index;
        EXPECT_EQ(static_cast<const tRms1_2_I&>(i)[c.index], c.i) << c.index;
    }
    EXPECT_EQ(u[static_cast<tRms1_2_U::EnumRms1_2_Idx_U>(9)], 1.0f);
}

TEST(Rms1_2Xtq, RowsStreamTheirValuesInIndexOrder)
{
    tRms1_2_U u;
    tRms1_2_I i;
    for (int k = 0; k < tRms1_2_U::NumValues; ++k) {
        u[k] = 0.5f * static_cast<float>(k);
    }
    for (int k = 0; k < tRms1_2_I::NumValues; ++k) {
        i[k] = -static_cast<float>(k);
    }
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        // QDataStream writes a float as a double unless told otherwise, which would double the 44
        // bytes expected below. The reading stream needs the same setting, or it would consume
        // eight bytes for each value.
        out.setFloatingPointPrecision(QDataStream::SinglePrecision);
        out << u << i;
    }
    EXPECT_EQ(bytes.size(), (7 + 4) * 4);
    tRms1_2_U u2;
    tRms1_2_I i2;
    QDataStream in(bytes);
    in.setFloatingPointPrecision(QDataStream::SinglePrecision);
    in >> u2 >> i2;
    for (int k = 0; k < tRms1_2_U::NumValues; ++k) {
        EXPECT_EQ(u2[k], u[k]);
    }
    for (int k = 0; k < tRms1_2_I::NumValues; ++k) {
        EXPECT_EQ(i2[k], i[k]);
    }
}

namespace {

typedef XtqArray<float, Quality> History;

// Entry k holds time k s, quality k, values k*10 + j.
void numberEntries(History& history)
{
    for (int k = 0; k < history.getNumberOfEntries(); ++k) {
        auto e = history.getEntry(k);
        e->setTimestamp(k, 0);
        e->setQuality(static_cast<Quality>(k));
        for (quint32 j = 0; j < e->getNumberOfValues(); ++j) {
            e->setValue(static_cast<float>(k * 10 + static_cast<int>(j)), j);
        }
    }
}

// The entry numbers (by their time) in entry order; 99 for the new record.
std::vector<int> order(const History& history)
{
    std::vector<int> result;
    for (int k = 0; k < history.getNumberOfEntries(); ++k) {
        const auto e = history.getEntry(k);
        const int n = static_cast<int>(e->getTimestamp().tv_sec);
        // Quality and value are compared with the number taken from the time, so a shift that
        // moved only part of an entry fails here. Entry 4 must have quality 4 and value 41, the
        // new record quality 99 and value 991.
        EXPECT_EQ(e->getQuality(), static_cast<Quality>(n));
        EXPECT_EQ(e->getValue(1), static_cast<float>(n * 10 + 1));
        result.push_back(n);
    }
    return result;
}

class XtqArrayDeathTest : public testing::Test
{
protected:
    // In this style the child process starts the test program afresh and runs only the death test,
    // so it does not depend on the state of other threads at the time of a fork.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

} // namespace

TEST(XtqArray, InsertMovesContentsTowardsTheEnd)
{
    struct Case
    {
        quint32 position;
        std::vector<int> expected;
    };
    // The length stays at ten, so the last entry drops out: inserting at 4 moves entries 4 to 8 up
    // by one and loses entry 9. A position past the end is treated as the last one, which makes
    // 100 give the same result as 9.
    const Case cases[] = {
        {0, {99, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {4, {0, 1, 2, 3, 99, 4, 5, 6, 7, 8}},
        {8, {0, 1, 2, 3, 4, 5, 6, 7, 99, 8}},
        {9, {0, 1, 2, 3, 4, 5, 6, 7, 8, 99}},
        {100, {0, 1, 2, 3, 4, 5, 6, 7, 8, 99}},
    };
    for (const Case& c : cases) {
        History history(10, 2);
        numberEntries(history);
        // The addresses are kept because insertion moves the contents between the existing entry
        // objects and leaves the objects in place. A caller holding an entry pointer therefore
        // sees that position's new contents afterwards.
        std::vector<const void*> objects;
        for (int k = 0; k < 10; ++k) {
            objects.push_back(history.getEntry(k).get());
        }
        auto record = Vtq::create(2, 99L, 0L, 99);
        record->setValue(990.0f, 0);
        record->setValue(991.0f, 1);
        history.insertValue(record, c.position);
        EXPECT_EQ(order(history), c.expected) << "position " << c.position;
        for (int k = 0; k < 10; ++k) {
            EXPECT_EQ(history.getEntry(k).get(), objects[static_cast<size_t>(k)]) << "entry objects stay";
        }
        // The record itself does not become an entry, its contents are copied. The position is
        // limited to 9 here as in the array, so that 100 does not look up an entry that does not
        // exist.
        EXPECT_NE(history.getEntry(static_cast<int>(std::min<quint32>(c.position, 9))).get(), record.get());
    }
}

TEST(XtqArray, NewEntriesAreZeroAndTheArrayCanBeReleased)
{
    XtqArray<unsigned int, Quality> errors(10, 3);
    ASSERT_EQ(errors.getNumberOfEntries(), 10);
    for (int k = 0; k < 10; ++k) {
        const auto e = errors.getEntry(k);
        EXPECT_EQ(e->getNumberOfValues(), 3u);
        EXPECT_EQ(e->getTimestamp(), (timespec{0, 0}));
        EXPECT_EQ(e->getQuality(), QualityFlags::Ok);
        EXPECT_EQ(e->getValue(2), 0u);
    }
    EXPECT_EQ(errors.getEntry(10), nullptr);
    EXPECT_EQ(errors.getEntry(-1), nullptr);
    // The shared pointer keeps this entry alive past the release; a use count of 1 afterwards
    // proves that the array gave up its own reference.
    auto kept = errors.getEntry(0);
    errors.reset();
    EXPECT_EQ(errors.getNumberOfEntries(), 0);
    EXPECT_EQ(kept.use_count(), 1);
    // Inserting into a released array has to return without touching an entry, as there is none
    // left to write to.
    errors.insertValue(Itq::create(3, timespec{0, 0}), 0);

    XtqArray<float, Quality> none(-3, 2);
    EXPECT_EQ(none.getNumberOfEntries(), 0);
    oxtest::LogCapture capture;
    // A missing record is reported even though this array has no entries; the negative length in
    // its constructor was taken as zero.
    none.insertValue(VtqPointer(), 0);
    EXPECT_EQ(capture.count("insertValue without a record.", log4cxx::Level::getError()), 1);
}

TEST_F(XtqArrayDeathTest, InsertingARecordOfAnotherSizeStops)
{
    History history(3, 2);
    // Three values do not fit entries made for two. The test expects the process to end and the
    // text of the failed condition to appear on the error output.
    EXPECT_DEATH(history.insertValue(Vtq::create(3, timespec{0, 0}), 0), "numValues == mNumberOfValues");
}
