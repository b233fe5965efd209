// Joining the records of several inputs by timestamp.

#include "XtqSync.h"

#include <OxTestSupport.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Feeds XtqSync records from several inputs and checks when a set counts as complete and how its
// values are joined. Records meet in a cache chosen by timestamp, where each input sets its bit in
// a mask; the set is done once the mask equals that of the expected inputs. There are two caches,
// so a third open timestamp pushes out the oldest. The remaining tests cover refused arguments and
// the limits on warnings.
VtqPointer syncRecord(long s, long ns, std::vector<float> values)
{
    auto r = Vtq::create(static_cast<quint32>(values.size()), s, ns);
    r->setValues(values.data(), 0, values.size());
    return r;
}

std::vector<float> valuesOf(const VtqPointer& r)
{
    return std::vector<float>(r->data(), r->data() + r->getNumberOfValues());
}

TEST(XtqSync, RecordsOfTwoInputsJoinByTimestampInInputOrder)
{
    XtqSync sync(2, "concat");
    EXPECT_EQ(sync.getInputMaskAll(), 0x3u);
    VtqPointer joined;
    // Input 1 first, and a record of another timestamp in between.
    EXPECT_FALSE(sync.sync(syncRecord(10, 500000000, {3, 4, 5}), QualityFlags::ClockChanged, 1, 0, joined));
    EXPECT_FALSE(sync.sync(syncRecord(11, 0, {9, 9}), QualityFlags::Ok, 0, 0, joined));
    ASSERT_TRUE(sync.sync(syncRecord(10, 500000000, {1, 2}), QualityFlags::_10MinTick, 0, 0, joined));
    ASSERT_TRUE(joined);
    // The values stand in the order of the input indexes although input 1 came first.
    EXPECT_EQ(valuesOf(joined), (std::vector<float> {1, 2, 3, 4, 5}));
    EXPECT_EQ(joined->getTimestamp().tv_sec, 10);
    EXPECT_EQ(joined->getTimestamp().tv_nsec, 500000000);
    EXPECT_EQ(joined->getQuality(), QualityFlags::ClockChanged | QualityFlags::_10MinTick);
    // The complete cache was emptied; the other one still collects 11.
    EXPECT_EQ(sync.getCache(0).mTimestamp.tv_sec + sync.getCache(1).mTimestamp.tv_sec, 11);
}

TEST(XtqSync, FirstFormAnswersTheCompleteCacheWithTheTotal)
{
    XtqSync sync(2, "concat");
    EXPECT_EQ(sync.sync(0, syncRecord(10, 5, {1, 2}), QualityFlags::Ok, 0), nullptr);
    // The last argument caps the values taken from this record: 5 of its 8 count, which gives 2 +
    // 5 = 7. The 0 in the call before it takes the whole record.
    XtqSync::tSynchronInputs* cache = sync.sync(1, syncRecord(10, 5, {1, 2, 3, 4, 5, 6, 7, 8}), QualityFlags::Ok, 5);
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->mReceivedMask, 0x3u);
    EXPECT_EQ(cache->mTotalNumberOfValues, 7u);
    EXPECT_EQ(cache->mCounts[1], 5u);
}

TEST(XtqSync, AReplacedRecordReplacesItsCountInTheTotal)
{
    XtqSync sync(2, "concat");
    VtqPointer joined;
    EXPECT_FALSE(sync.sync(syncRecord(20, 0, {1, 1, 1}), QualityFlags::Ok, 0, 0, joined));
    // The same input delivers the same timestamp twice. The later record wins, and the total must
    // fall from 3 to 1, or the joined record would have 5 values in place of 3.
    EXPECT_FALSE(sync.sync(syncRecord(20, 0, {7}), QualityFlags::Ok, 0, 0, joined));
    ASSERT_TRUE(sync.sync(syncRecord(20, 0, {8, 9}), QualityFlags::Ok, 1, 0, joined));
    EXPECT_EQ(valuesOf(joined), (std::vector<float> {7, 8, 9}));
}

TEST(XtqSync, ExpectedFlagsSelectTheInputsThatCompleteASet)
{
    XtqSync sync;
    // Flags for inputs 0 and 2 give the mask 1 + 4 = 5. Input 1 is not waited for and leaves no
    // gap in the joined values.
    const bool expected[] = {true, false, true};
    ASSERT_TRUE(sync.initialize("concat", 3, expected));
    EXPECT_EQ(sync.getInputMaskAll(), 0x5u);
    VtqPointer joined;
    EXPECT_FALSE(sync.sync(syncRecord(3, 0, {1}), QualityFlags::Ok, 0, 0, joined));
    ASSERT_TRUE(sync.sync(syncRecord(3, 0, {2}), QualityFlags::Ok, 2, 0, joined));
    EXPECT_EQ(valuesOf(joined), (std::vector<float> {1, 2}));
}

TEST(XtqSync, BadIndexesAndSizesAreRefused)
{
    oxtest::LogCapture log;
    XtqSync sync(2, "concat");
    VtqPointer joined;
    const int errors = TrackObject::sErrorCounter;
    EXPECT_FALSE(sync.sync(syncRecord(3, 0, {1}), QualityFlags::Ok, 2, 0, joined));
    // 64 lies beyond the last bit of the 64-bit mask as well as beyond the number of inputs.
    EXPECT_EQ(sync.sync(64, syncRecord(3, 0, {1}), QualityFlags::Ok, 0), nullptr);
    EXPECT_EQ(TrackObject::sErrorCounter, errors + 2);
    // Refused records must not set a bit in either cache.
    EXPECT_EQ(sync.getCache(0).mReceivedMask | sync.getCache(1).mReceivedMask, 0u);

    // A refused initialisation already takes over the new name, which its error text uses, but
    // keeps the old number of inputs and the old mask.
    EXPECT_FALSE(sync.initialize("wide", 65, nullptr));
    EXPECT_TRUE(log.contains("wide: the number of inputs must be less equal than 64"));
    EXPECT_EQ(sync.getName(), QByteArray("wide"));
    EXPECT_EQ(sync.getNumberOfInputs(), 2u);
    EXPECT_EQ(sync.getInputMaskAll(), 0x3u);
}

TEST(XtqSyncDeathTest, MoreThan64InputsStopTheConstructor)
{
    // The constructor has no return value to refuse with, so it stops the process. The pattern is
    // a regular expression, which is why the brackets and the star are escaped.
    EXPECT_DEATH(XtqSync(65, "wide"), "numInputs <= sizeof\\(mInputMskAll\\)\\*8");
}

TEST(XtqSync, IncompleteSetsAreDroppedWithBoundedWarnings)
{
    oxtest::LogCapture log;
    XtqSync sync(2, "concat");
    VtqPointer joined;
    // Only input 0 delivers: from the third timestamp on, each new one drops
    // the older cache.
    for (long t = 10; t < 18; ++t) {
        EXPECT_FALSE(sync.sync(syncRecord(t, 0, {1}), QualityFlags::Ok, 0, 0, joined));
    }
    EXPECT_EQ(log.count("not all inputs with timestamp", log4cxx::Level::getWarn()), 5);
    EXPECT_TRUE(log.contains("concat: not all inputs with timestamp 10.000000000 received current mask 0x1 of 0x3"));
    EXPECT_TRUE(log.contains("timestamp 14.000000000"));
    EXPECT_FALSE(log.contains("timestamp 15.000000000"));
    EXPECT_EQ(log.count("Additional warnings will not be logged"), 1);
    EXPECT_FALSE(log.contains("recovered from missing inputs state"));

    // Both caches hold 16 and 17; completing 17 frees one for the next.
    ASSERT_TRUE(sync.sync(syncRecord(17, 0, {2}), QualityFlags::Ok, 1, 0, joined));
    // 18 finds a free cache, so nothing is dropped, and this ends the missing-inputs state with a
    // single message.
    EXPECT_FALSE(sync.sync(syncRecord(18, 0, {1}), QualityFlags::Ok, 0, 0, joined));
    EXPECT_EQ(log.count("recovered from missing inputs state"), 1);
}

} // namespace
