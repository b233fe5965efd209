// The small blocks: the constants published at each start of their thread,
// the security flag (levels, republished on a change of its keys, the
// password in no log line), the display settings, the CSV progress relay
// and the double-to-float conversion; and every class created by its name.

#include "ChannelBasicSecurity.h"
#include "ChannelConst.h"
#include "ChannelCsvGenerator.h"
#include "ChannelDisplay.h"
#include "ChannelDtqToVtq.h"
#include "FunctionModules.h"
#include "FunctionsTestSupport.h"
#include "MoCaFactory.h"
#include "MoCaItem.h"
#include "TimeUtils.h"

#include <QMetaType>
#include <QThread>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>

namespace {

using namespace fntest;

// Tests small channel classes one at a time, mostly by calling their slots or start routines in
// the test's own thread and reading the emitted records from a sink. The constants are the
// exception: their channel lives in a QThread, and Counter brings the results back to the test
// thread under a lock. The security tests change keys in the store and run configuration passes by
// hand to see when the flag is published again. The first test registers the classes with Qt's
// type system, whose ids the factory needs to create an item.
TEST(FunctionModules, EveryClassIsCreatedByItsName)
{
    // Registration has to come first, as QMetaType::type() answers UnknownType for a name it does
    // not know. The 14 matches the list below, so a new class changes both.
    EXPECT_EQ(functionmodules::registerFunctionModuleClasses(), 14);
    for (const char* name :
         {"ChannelLogicFunction", "ChannelSumAlarm", "ChannelVtqConcatenator", "ChannelVtqCutter", "ChannelErrors",
          "ChannelHistory", "ChannelFilterValidity", "ChannelLimit", "ChannelExpFkt", "ChannelConst",
          "ChannelBasicSecurity", "ChannelDisplay", "ChannelCsvGenerator", "ChannelDtqToVtq"}) {
        const int id = QMetaType::type(name);
        ASSERT_NE(id, QMetaType::UnknownType) << name;
        std::unique_ptr<MoCaItem> item(mocafactory::createMoCaItem(id));
        ASSERT_NE(item, nullptr) << name;
        // metaObject() is virtual, so this names the class really created, not the MoCaItem base
        // it is held by.
        EXPECT_STREQ(item->metaObject()->className(), name);
    }
}

// Records that arrive in another thread, counted under a lock.
class Counter
{
public:
    // Counts the record and wakes waitFor(). The flag only ever goes from true to false, so one
    // record with a time other than 0 is remembered to the end.
    void add(const XtqBase& r)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mCount;
        mAllZeroTimeOk = mAllZeroTimeOk && r.getTimestampNanoseconds() == 0;
        mChanged.notify_all();
    }
    // The callers OR a mark for a value other than 0 into the quality, so one comparison covers
    // both. It neither counts nor wakes; add() follows it, so a record is counted only once its
    // quality has been judged.
    void addQuality(Quality q)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mAllZeroTimeOk = mAllZeroTimeOk && q == QualityFlags::Ok;
    }
    // Answers false if the count is not reached within 30 s. The condition is tested under the
    // lock before waiting, so records that arrived before the call are not missed.
    bool waitFor(int count)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(30), [&] { return mCount >= count; });
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCount;
    }
    bool allZeroTimeOk()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAllZeroTimeOk;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mCount = 0;
    bool mAllZeroTimeOk = true;
};

class SmallBlocksTest : public StoreTest
{
};

TEST_F(SmallBlocksTest, ConstPublishesSixZerosAtEveryStartOfItsThread)
{
    QThread thread;
    auto channel = makeChannel<ChannelConst>("sys.modbus_reserve");
    // The channel moves before initialize(), which fails for a channel without a thread, as the
    // next test shows.
    channel->moveToThread(&thread);
    ASSERT_TRUE(channel->initialize());
    Counter counter;
    // Connected without a context object, the lambdas run directly in the thread that emits, which
    // is why Counter needs its lock.
    QObject::connect(channel.get(), &ChannelConst::signalZero_btq, [&](BtqPointer p) {
        counter.addQuality(p->getQuality() | (p->getValue(0) ? 1u : 0u));
        counter.add(*p);
    });
    QObject::connect(channel.get(), &ChannelConst::signalZero_itq, [&](ItqPointer p) {
        counter.addQuality(p->getQuality() | p->getValue(0));
        counter.add(*p);
    });
    QObject::connect(channel.get(), &ChannelConst::signalZero_stq, [&](StqPointer p) {
        counter.addQuality(p->getQuality() | p->getValue(0));
        counter.add(*p);
    });
    QObject::connect(channel.get(), &ChannelConst::signalZero_vtq, [&](VtqPointer p) {
        counter.addQuality(p->getQuality() | (p->getValue(0) != 0.0f ? 1u : 0u));
        counter.add(*p);
    });
    QObject::connect(channel.get(), &ChannelConst::signalZero_dtq, [&](DtqPointer p) {
        counter.addQuality(p->getQuality() | (p->getValue(0) != 0.0 ? 1u : 0u));
        counter.add(*p);
    });
    QObject::connect(channel.get(), &ChannelConst::signalZero_etq, [&](EtqPointer p) {
        // This record is checked for having no values at all: its number of values takes the place
        // of the value.
        counter.addQuality(p->getQuality() | p->getNumberOfValues());
        counter.add(*p);
    });
    for (int start = 1; start <= 2; ++start) {
        thread.start();
        // Six signals with one record each make 6 after the first start and 12 after the second.
        ASSERT_TRUE(counter.waitFor(6 * start));
        thread.quit();
        // Once the thread has ended no further record can arrive, so the exact count below also
        // rules out a surplus one.
        ASSERT_TRUE(thread.wait(30000));
        EXPECT_EQ(counter.count(), 6 * start);
    }
    EXPECT_TRUE(counter.allZeroTimeOk());
}

TEST_F(SmallBlocksTest, ConstAndSecurityWithoutAThreadFailTheirStart)
{
    auto constants = makeChannel<ChannelConst>("sys.modbus_reserve");
    // A QObject moved to nullptr belongs to no thread, so there is no thread start for these
    // channels to publish at.
    constants->moveToThread(nullptr);
    EXPECT_FALSE(constants->initialize());
    auto security = makeChannel<ChannelBasicSecurity>("sys.security");
    security->moveToThread(nullptr);
    EXPECT_FALSE(security->initialize());
}

class SecurityTest : public StoreTest
{
public:
    void start(int level)
    {
        setKey(kSecurity, ".securityEnable", level);
        setKey(kSecurity, ".adminPw", QByteArray(kPassword));
        channel = makeChannel<ChannelBasicSecurity>(kSecurity);
        out.attach(channel.get(), &ChannelBasicSecurity::signalOut);
        ASSERT_TRUE(channel->initialize());
    }
    void TearDown() override
    {
        channel.reset();
        StoreTest::TearDown();
    }
    // A configuration pass as the core system makes one after a change.
    void configurationPass()
    {
        channel->setGlobalConfigChangedFlag();
        channel->configure();
    }

    const QByteArray kSecurity {"sys.security"};
    static constexpr const char* kPassword = "Tr0ub4dor-secret-97";
    std::unique_ptr<ChannelBasicSecurity> channel;
    Sink<BtqPointer> out;
};

TEST_F(SecurityTest, LevelsOneAndTwoAreOn)
{
    // Only 1 and 2 switch the flag on; -1, 3 and 1000 show that it is not simply any level other
    // than 0.
    for (int level : {1, 2, 0, -1, 3, 1000}) {
        SCOPED_TRACE(level);
        channel.reset();
        out.clear();
        clearStore();
        start(level);
        const timespec before = TimeUtils::getTime();
        // Called by hand in place of a thread start. The sink was attached before initialize(), so
        // one record here means that both calls together publish once.
        channel->onStartup();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out.last()->getValue(0), level == 1 || level == 2);
        EXPECT_EQ(out.last()->getQuality(), QualityFlags::Ok);
        EXPECT_GE(seconds(out.last()->getTimestamp()), seconds(before));
    }
}

TEST_F(SecurityTest, AChangeOfItsKeysRepublishesTheFlag)
{
    // Capturing begins before start(), so the lines logged while the first password is read are
    // searched as well.
    oxtest::LogCapture log;
    start(0);
    configurationPass(); // the start's pass
    channel->onStartup();
    // At least one, not exactly one: whether the first pass publishes too is left open, and only
    // the last value counts.
    ASSERT_GE(out.size(), 1u);
    EXPECT_FALSE(out.last()->getValue(0));
    out.clear();

    // A pass that changes nothing publishes nothing.
    configurationPass();
    EXPECT_EQ(out.size(), 0u);

    setKey(kSecurity, ".securityEnable", 2);
    configurationPass();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out.last()->getValue(0));

    // The password alone: the unchanged flag again.
    setKey(kSecurity, ".adminPw", QByteArray("an0ther-secret-word"));
    configurationPass();
    // The sink has not been cleared since the level changed, so 2 means one more record for this
    // pass.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out.last()->getValue(0));

    // Both passwords are searched for, the one set at the start and its replacement.
    for (const oxtest::LogLine& line : log.lines()) {
        EXPECT_EQ(line.message.find(kPassword), std::string::npos) << "logged by " << line.logger;
        EXPECT_EQ(line.message.find("an0ther-secret-word"), std::string::npos) << "logged by " << line.logger;
    }
}

TEST_F(SmallBlocksTest, DisplayOnlyHoldsItsSettings)
{
    setKey("display.display", ".brightness", 7);
    auto channel = makeChannel<ChannelDisplay>("display.display");
    EXPECT_TRUE(channel->initialize());
    channel->getNewConfiguration();
    EXPECT_EQ(channel->mReceivingConfig.mParams.brightness, 7);
    // The test sets no key for this setting, so the expected text is a default, while the
    // brightness comes from the store.
    EXPECT_EQ(channel->mReceivingConfig.mParams.Date, QStringLiteral("2015-04-17"));
}

TEST_F(SmallBlocksTest, CsvProgressStartsWithAllBitsAndRelaysWithQualityOk)
{
    auto channel = makeChannel<ChannelCsvGenerator>("sys.csv_generator");
    Sink<ItqPointer> out;
    // Attached before initialize(), because that call already emits the first record.
    out.attach(channel.get(), &ChannelCsvGenerator::signalProgress);
    ASSERT_TRUE(channel->initialize());
    ASSERT_EQ(out.size(), 1u);
    // 4294967295 is 2^32 - 1, the largest value of 32 bits, so a later progress value such as 42
    // cannot be mistaken for it.
    EXPECT_EQ(out.last()->getValue(0), 4294967295u);
    EXPECT_EQ(out.last()->getTimestampNanoseconds(), 0);
    EXPECT_EQ(out.last()->getQuality(), QualityFlags::Ok);

    // Two quality bits go in, so a relay that copied the input's quality would fail; the value and
    // the time do go through unchanged.
    channel->slotProgress(itq(42, 1234.5, QualityFlags::PrusTimeout | QualityFlags::ValueManipulated));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.last()->getValue(0), 42u);
    EXPECT_EQ(seconds(out.last()->getTimestamp()), 1234.5);
    EXPECT_EQ(out.last()->getQuality(), QualityFlags::Ok);
}

TEST_F(SmallBlocksTest, DoublesBeyondTheFloatRangeAreClampedAndMarked)
{
    const float kMax = std::numeric_limits<float>::max();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        double in;
        Quality quality;
        float out;
        Quality outQuality;
    };
    // 1e39 lies beyond the largest float, about 3.4e38, so it becomes that float and gains the
    // mark; infinity does the same and keeps its own AdcOor beside it. The largest float itself,
    // written as a double, is still in range and stays unmarked. Rounding -0.1 to the nearest
    // float does not count as a change either, and a mark that came with the input stays.
    const Case cases[] = {
        {1e39, QualityFlags::Ok, kMax, QualityFlags::ValueManipulated},
        {inf, QualityFlags::AdcOor, kMax, QualityFlags::AdcOor | QualityFlags::ValueManipulated},
        {-1e39, QualityFlags::Ok, -kMax, QualityFlags::ValueManipulated},
        {-inf, QualityFlags::Ok, -kMax, QualityFlags::ValueManipulated},
        {1.5, QualityFlags::PrusTimeout, 1.5f, QualityFlags::PrusTimeout},
        {1.5, QualityFlags::ValueManipulated, 1.5f, QualityFlags::ValueManipulated},
        {3.4028234663852886e38, QualityFlags::Ok, kMax, QualityFlags::Ok},
        {-0.1, QualityFlags::Ok, -0.1f, QualityFlags::Ok},
    };
    // The channel is used without initialize(): the conversion depends on no key.
    auto channel = makeChannel<ChannelDtqToVtq>("sys.dtq_to_vtq");
    Sink<VtqPointer> out;
    out.attach(channel.get(), &ChannelDtqToVtq::signalOut);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        channel->slotMeasuredvalue(dtq(c.in, 77.0, c.quality));
        EXPECT_EQ(out.last()->getValue(0), c.out);
        EXPECT_EQ(out.last()->getQuality(), c.outQuality);
        EXPECT_EQ(seconds(out.last()->getTimestamp()), 77.0);
    }
    // One output for each input, so no record was dropped or doubled.
    EXPECT_EQ(out.size(), sizeof(cases) / sizeof(cases[0]));
    // NaN equals nothing, not even itself, so it cannot stand in the table above. It is neither
    // clamped nor marked: it goes through as NaN with its quality unchanged.
    channel->slotMeasuredvalue(dtq(std::nan(""), 78.0, QualityFlags::AdcOor));
    EXPECT_TRUE(std::isnan(out.last()->getValue(0)));
    EXPECT_EQ(out.last()->getQuality(), QualityFlags::AdcOor);
}

} // namespace
