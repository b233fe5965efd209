/*
 * Checks how records behave in memory: construction, time in nanoseconds, block access, copy and
 * clear, then the range tests that end the program, and last the reuse of records through a pool.
 * The number of values is given when a record is made, and index, block and copy calls are held
 * against it. Calls that must stop run as death tests that look for the text of the failed
 * condition, so rewording a condition in the record code breaks them. The pool test rests on
 * shared ownership: a record is free once no pointer outside the pool holds it.
 */
#include "RecordPool.h"
#include "XtqTypes.h"

#include "TimeUtils.h"

#include <gtest/gtest.h>

#include <complex>

namespace {

class XtqDeathTest : public testing::Test
{
protected:
    // The child process starts the test program anew for each death statement, which does not
    // depend on the state of other threads at a fork.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

} // namespace

TEST(Xtq, ConstructionSetsTimestampQualityAndZeroValues)
{
    // Without a given time the constructor takes the current one. The exact value is unknown, so
    // it must lie between two readings of the clock, taken before and after.
    const timespec before = TimeUtils::getTime();
    const Vtq now(3, QualityFlags::ModuleReset);
    const timespec after = TimeUtils::getTime();
    EXPECT_GE(now.getTimestampNanoseconds(), static_cast<std::int64_t>(before.tv_sec) * 1000000000LL + before.tv_nsec);
    EXPECT_LE(now.getTimestampNanoseconds(), static_cast<std::int64_t>(after.tv_sec) * 1000000000LL + after.tv_nsec);
    EXPECT_EQ(now.getNumberOfValues(), 3u);
    EXPECT_EQ(now.getQuality(), QualityFlags::ModuleReset);
    for (quint32 i = 0; i < 3; ++i) {
        EXPECT_EQ(now.getValue(i), 0.0f);
    }

    const Itq fromParts(2, 100L, 5L, QualityFlags::SnapShot);
    EXPECT_EQ(fromParts.getTimestamp(), (timespec{100, 5}));
    EXPECT_EQ(fromParts.getQuality(), QualityFlags::SnapShot);

    // An extended status is built from the flag word alone.
    const VtqExt ext(1, timespec{7, 8}, QualityFlags::VoltageDip);
    EXPECT_EQ(ext.getQuality(), ExtendedQuality(QualityFlags::VoltageDip));
    EXPECT_EQ(ext.getQualityFlags(), QualityFlags::VoltageDip);

    const Ctq complexValues(2, timespec{0, 0});
    EXPECT_EQ(complexValues.getValue(1), std::complex<float>(0.0f, 0.0f));
    // A sample value holds 11 floats, so index 10 is the last one; a clearing that ends too early
    // would show there.
    const SampleXtq samples(1, timespec{0, 0});
    EXPECT_EQ(samples.getValue(0).mFlags, 0);
    EXPECT_EQ(samples.getValue(0).mValues[10], 0.0f);
}

TEST(Xtq, TimestampInNanosecondsUsesSigned64BitArithmetic)
{
    struct Case
    {
        long seconds;
        long nanoseconds;
        std::int64_t expected;
    };
    // The seconds are multiplied by 1000000000, which needs 64 bits: the largest signed 32-bit
    // number of seconds gives about 2.1e18, below the 64-bit limit of about 9.2e18. The case of -1
    // second would turn into a huge number in unsigned arithmetic.
    const Case cases[] = {
        {1700000000L, 5L, 1700000000000000005LL},
        {-1L, 0L, -1000000000LL},
        {0L, 999999999L, 999999999LL},
        {2147483647L, 999999999L, 2147483647999999999LL},
    };
    for (const Case& c : cases) {
        // The time goes in by two routes, the constructor of the base and setTimestamp of a
        // record, and both must give the same result.
        XtqBase base(0, c.seconds, c.nanoseconds);
        EXPECT_EQ(base.getTimestampNanoseconds(), c.expected) << c.seconds << " s " << c.nanoseconds << " ns";
        Vtq record(1, timespec{0, 0});
        record.setTimestamp(c.seconds, c.nanoseconds);
        EXPECT_EQ(record.getTimestampNanoseconds(), c.expected);
    }
}

TEST(Xtq, BlockAccessorsCopyTheNamedRange)
{
    Dtq record(5, timespec{1, 2});
    const double in[] = {1.5, 2.5, 3.5};
    // The arguments are source, first index and count: values 2, 3 and 4 are filled from in[0] to
    // in[2], and 0 and 1 stay zero.
    record.setValues(in, 2, 3);
    EXPECT_EQ(record.getValue(0), 0.0);
    EXPECT_EQ(record.getValue(1), 0.0);
    EXPECT_EQ(record.getValue(2), 1.5);
    EXPECT_EQ(record.getValue(4), 3.5);

    double out[2] = {-1.0, -1.0};
    // Starts at index 3, so out gets what was in[1] and in[2]. The -1.0 set before would remain in
    // a slot that was not written.
    record.getValues(out, 3, 2);
    EXPECT_EQ(out[0], 2.5);
    EXPECT_EQ(out[1], 3.5);

    // Count 0 just inside the record passes and copies nothing.
    Vtq two(2, timespec{0, 0});
    const float nothing[] = {9.0f};
    // The range test computes 1 + 0 - 1 = 0, which is below 2. With index 0 the same count stops
    // the program, as the death test below shows.
    two.setValues(nothing, 1, 0);
    EXPECT_EQ(two.getValue(1), 0.0f);
}

TEST(Xtq, CopyTakesTimestampStatusAndValues)
{
    auto source = Vtq::create(3, 100L, 5L, QualityFlags::_10MinTick);
    source->setValue(1.0f, 0);
    source->setValue(-2.0f, 2);
    Vtq target(3, timespec{0, 0});
    // The source never sets its value 1, so it is zero. This 7 must disappear, which shows that
    // copy overwrites each value and does not merge.
    target.setValue(7.0f, 1);
    target.copy(source);
    EXPECT_EQ(target.getTimestamp(), (timespec{100, 5}));
    EXPECT_EQ(target.getQuality(), QualityFlags::_10MinTick);
    EXPECT_EQ(target.getValue(0), 1.0f);
    EXPECT_EQ(target.getValue(1), 0.0f);
    EXPECT_EQ(target.getValue(2), -2.0f);

    auto ext = Ctq::create(1, timespec{3, 4}, QualityFlags::SnapShot);
    ExtendedQuality status(QualityFlags::SnapShot);
    // The extension word is part of a copy, unlike in an image, which carries the flag word alone.
    status.mExtension2 = 42;
    ext->setQuality(status);
    Ctq extCopy(1, timespec{0, 0});
    extCopy.copy(ext);
    EXPECT_EQ(extCopy.getQuality(), status);
}

TEST(Xtq, ClearZeroesStatusAndValuesOnly)
{
    Vtq record(3, timespec{10, 20}, 0x10);
    const float in[] = {1.0f, 2.0f, 3.0f};
    record.setValues(in, 0, 3);
    // Time and number of values outlive clear, so a cleared record can be filled again at the same
    // size.
    record.clear();
    EXPECT_EQ(record.getQuality(), 0u);
    EXPECT_EQ(record.getTimestamp(), (timespec{10, 20}));
    EXPECT_EQ(record.getNumberOfValues(), 3u);
    for (quint32 i = 0; i < 3; ++i) {
        EXPECT_EQ(record.getValue(i), 0.0f);
    }

    VtqExt ext(1, timespec{0, 0}, QualityFlags::VoltageDip);
    ExtendedQuality status(QualityFlags::VoltageDip);
    status.mExtension1 = 1;
    status.mExtension2 = 2;
    ext.setQuality(status);
    ext.clear();
    EXPECT_EQ(ext.getQuality(), ExtendedQuality());
}

TEST(Xtq, WriteProtectionAndRecordCountAreNotKept)
{
    Vtq record(1, timespec{0, 0});
    // The call has no effect that can be read back: the record still reports itself as not
    // protected.
    record.enableWriteProtection();
    EXPECT_FALSE(record.getWriteProtected());
    // Both counts are 0 although a record exists at this moment.
    EXPECT_EQ(XtqBase::getXtqCount(), 0);
    EXPECT_EQ(XtqBase::getXtqCountMax(), 0);
    const auto bare = XtqBase::create(5L, 6L);
    EXPECT_EQ(bare->getNumberOfValues(), 0u);
    EXPECT_EQ(bare->getTimestamp(), (timespec{5, 6}));
}

TEST_F(XtqDeathTest, IndexTestsStopTheProgramWithTheirCondition)
{
    // A record without values may be made; just the access to one stops, since no index is below
    // 0.
    Vtq empty(0, timespec{0, 0});
    EXPECT_EQ(empty.getNumberOfValues(), 0u);
    EXPECT_DEATH(empty.getValue(0), "index < mNumberOfValues");

    Vtq two(2, timespec{0, 0});
    EXPECT_DEATH(two.setValue(1.0f, 2), "index < mNumberOfValues");
    // This is what an index of -1 becomes as an unsigned 32-bit number; it must be refused and not
    // wrap to a valid one.
    EXPECT_DEATH(two.getValue(0xFFFFFFFFu), "index < mNumberOfValues");

    float buffer[4] = {};
    // 0 + 0 - 1 wraps to the largest unsigned value.
    EXPECT_DEATH(two.setValues(buffer, 0, 0), "\\(index \\+ num - 1\\) < mNumberOfValues");
    // 1 + 2 - 1 = 2 is the last index touched, one past the end of a record of two.
    EXPECT_DEATH(two.setValues(buffer, 1, 2), "\\(index \\+ num - 1\\) < mNumberOfValues");
    EXPECT_DEATH(two.getValues(buffer, 0, 3), "\\(index \\+ num - 1\\) < mNumberOfValues");
    // A count of 0 is no free pass: 3 + 0 - 1 = 2 lies outside the record and is refused.
    EXPECT_DEATH(two.getValues(buffer, 3, 0), "\\(index \\+ num - 1\\) < mNumberOfValues");
}

TEST_F(XtqDeathTest, RangesWhoseSumWrapsAreRefusedToo)
{
    Vtq four(4, timespec{0, 0});
    float buffer[4] = {};
    // index + num - 1 wraps below 4 in 32 bits: still outside the record.
    EXPECT_DEATH(four.setValues(buffer, 3, 0xFFFFFFFFu), "count <= mNumberOfValues");
    // 0xFFFFFFFF + 2 - 1 wraps to 0, and the count of 2 is fine. Only the index held against 4 - 2
    // = 2 refuses it; the subtraction cannot wrap once the count is known to fit.
    EXPECT_DEATH(four.getValues(buffer, 0xFFFFFFFFu, 2), "index <= mNumberOfValues - num");
    // Cut to 32 bits this count would be 1 and would fit, so the test must see it at its full
    // width.
    EXPECT_DEATH(four.setValues(buffer, 0, static_cast<size_t>(0x100000001ULL)), "count <= mNumberOfValues");
}

TEST_F(XtqDeathTest, CopyBetweenRecordsOfDifferentSizeStops)
{
    auto three = Vtq::create(3, timespec{0, 0});
    Vtq four(4, timespec{0, 0});
    // The sizes must be equal; a smaller source is refused too, and the target is not filled in
    // part.
    EXPECT_DEATH(four.copy(three), "numValues == mNumberOfValues");
    EXPECT_DEATH(four.copy(VtqPointer()), "other != nullptr");
}

// A pooled record is taken again only when nobody else holds it (and as the
// taker's test accepts it), filled afresh; while every pooled one is held,
// a new record is made, kept while the pool has room.
TEST(RecordPool, ARecordIsUsedAgainOnlyOnceEveryReceiverLetGoOfIt)
{
    // Room for two records. That limits what the pool keeps, not how many can be in use at once.
    RecordPool<Vtq> pool(2);
    const float a[2] = {1.0f, 2.0f};
    const float b[2] = {3.0f, 4.0f};
    VtqPointer first = takeRecord(pool, a, 2, timespec {10, 0}, QualityFlags::Ok);
    VtqPointer second = takeRecord(pool, b, 2, timespec {11, 0}, QualityFlags::ModuleReset);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->getValue(1), 2.0f) << "a held record is never refilled";
    // first and second are still held here, so a new record has to be made, and with the pool full
    // it lives only as long as its receivers hold it.
    VtqPointer third = takeRecord(pool, a, 2, timespec {12, 0}, QualityFlags::Ok);
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);
    EXPECT_EQ(pool.size(), 2u) << "the third is not kept";

    // Remembers the address to recognise the record later. The pool still holds it after the
    // reset, so no new record can turn up at the same address by chance.
    Vtq* const firstRecord = first.get();
    first.reset(); // its receivers let go
    VtqPointer again = takeRecord(pool, b, 2, timespec {13, 5}, QualityFlags::AdcOor);
    EXPECT_EQ(again.get(), firstRecord);
    // Values, time and status must all be those of the new call; a remainder of the first use
    // would be 1.0 and 2.0 at 10 seconds.
    EXPECT_EQ(again->getValue(0), 3.0f);
    EXPECT_EQ(again->getValue(1), 4.0f);
    EXPECT_EQ(again->getTimestamp().tv_sec, 13);
    EXPECT_EQ(again->getTimestamp().tv_nsec, 5);
    EXPECT_EQ(again->getQuality(), QualityFlags::AdcOor);
    // The first three calls made new records, so this is the only one counted.
    EXPECT_EQ(pool.reused(), 1u);

    // A free record of another size is not taken for this one.
    again.reset();
    const float c[3] = {5.0f, 6.0f, 7.0f};
    // The free record has two values and a record's size is not changed for a new use, so a
    // request for three must get another one.
    VtqPointer longer = takeRecord(pool, c, 3, timespec {14, 0}, QualityFlags::Ok);
    EXPECT_NE(longer.get(), firstRecord);
    EXPECT_EQ(longer->getNumberOfValues(), 3u);
}
