// The UPS channel against the power manager played by the mock on a
// private system bus: the control states, the records of the ticks and of
// the battery signal, and the service coming and going.

#include "ChannelUPSControl.h"
#include "OxData.h"
#include "OxTestSupport.h"
#include "QualityFlags.h"
#include "ServiceMock.h"
#include "TimeUtils.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

using sysservicestest::ServiceMock;

// Serves both as the channel's full name and as the prefix of the store keys set in SetUp(). The
// two must stay equal, or the limits are stored under keys that do not belong to this channel.
const QByteArray kUpsName = "sys.ups";

// Runs the event loop in slices of up to 10 ms until the spy holds at least count entries or 20 s
// have passed. A count already reached returns true without handling an event, and a surplus
// passes too, so callers that need an exact number compare it themselves.
bool waitForSpy(QSignalSpy& spy, int count)
{
    QElapsedTimer t;
    t.start();
    while (spy.count() < count && t.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return spy.count() >= count;
}

class UPSControlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Drops a store left by an earlier test, so that the values below go into a fresh one.
        delete oxdata::OxData::getInstance(false);
        oxdata::OxData* store = oxdata::OxData::getInstance(true);
        // With these limits x = (voltage - 3500) / 600, so the low limit 0.25 lies at 3650 and the
        // high limit 0.75 at 3950. A failed ASSERT in SetUp() keeps the test body from running.
        ASSERT_TRUE(store->setValue(kUpsName + ".AkkuMin", 3500.0));
        ASSERT_TRUE(store->setValue(kUpsName + ".AkkuMax", 4100.0));
        ASSERT_TRUE(store->setValue(kUpsName + ".AkkuLow", 0.25));
        ASSERT_TRUE(store->setValue(kUpsName + ".AkkuHigh", 0.75));
    }
    void TearDown() override
    {
        // The channel goes first, while the store it was set up with still exists.
        channel.reset();
        delete oxdata::OxData::getInstance(false);
    }
    ChannelUPSControl& make()
    {
        channel = std::make_unique<ChannelUPSControl>();
        channel->setName("ups");
        channel->setFullName(kUpsName);
        channel->initInterface(nullptr);
        // The spy is attached before the caller runs initialize(), since a record can go out
        // during that call and would otherwise be missed.
        records = std::make_unique<QSignalSpy>(channel.get(), &ChannelUPSControl::signalState);
        return *channel;
    }
    void tick(long seconds)
    {
        // The 5 ns let a test see that the record carries the tick's own time stamp and not the
        // clock's.
        channel->slotTick(std::make_shared<Etq>(0, seconds, 5, QualityFlags::Ok));
    }
    // Needs at least one record: last() on an empty list is undefined. The single signal argument
    // is unpacked from its QVariant.
    ItqPointer last() const { return records->last().at(0).value<ItqPointer>(); }
    // Reads the clock through TimeUtils, to bracket the time stamps of records. The seconds are
    // widened before the multiplication, so the product is formed in 64 bits.
    static qint64 nowNs()
    {
        const timespec t = TimeUtils::getTime();
        return qint64(t.tv_sec) * 1000000000LL + t.tv_nsec;
    }

    oxtest::TestRoot root;
    std::unique_ptr<ChannelUPSControl> channel;
    std::unique_ptr<QSignalSpy> records;
};

TEST(UPSControlStates, FromThePowerManagerStateAndTheBatteryVoltage)
{
    struct Case
    {
        qint32 pmState;
        qint32 voltage;
        quint32 control;
    };
    // Voltage 3651 gives x = 151 / 600 = 0.2517, just above the low limit, and 3951 gives 0.7517,
    // just above the high one. States 3, 4 and 5 yield 4 at whatever voltage is listed, and 8, 9
    // and -1 yield 0. A voltage of -1 counts as the upper band (3 or 5), although 0 counts as low.
    const Case cases[] = {
        {2, 3650, 1}, {6, 3650, 7}, // x = 0.25: low
        {2, 3651, 2}, {6, 3651, 6}, {2, 3950, 2}, {6, 3950, 6}, // x = 0.75: not above
        {2, 3951, 3}, {6, 3951, 5}, {0, 4100, 3}, {1, 0, 1}, {7, 3800, 2},
        {3, 3651, 4}, {4, 3000, 4}, {5, -1, 4},
        {2, -1, 3},   {6, -1, 5},
        {8, 3800, 0}, {9, 3800, 0}, {-1, 3800, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChannelUPSControl::controlStateOf(c.pmState, c.voltage, 3500, 4100, 0.25f, 0.75f), c.control)
            << "pm_state " << c.pmState << " voltage " << c.voltage;
    }
    // Equal limits: the voltage at them is no number (low), others infinite.
    EXPECT_EQ(ChannelUPSControl::controlStateOf(2, 3500, 3500, 3500, 0.25f, 0.75f), 1u);
    // 100 / 0 is plus infinity and lies above the high limit; in the next line -100 / 0 is minus
    // infinity and lies below the low one.
    EXPECT_EQ(ChannelUPSControl::controlStateOf(2, 3600, 3500, 3500, 0.25f, 0.75f), 3u);
    EXPECT_EQ(ChannelUPSControl::controlStateOf(2, 3400, 3500, 3500, 0.25f, 0.75f), 1u);
}

TEST_F(UPSControlTest, TicksAndTheBatterySignalCarryThePowerManagersValues)
{
    ServiceMock mock(QStringLiteral("powermanager"));
    ASSERT_TRUE(mock.started());
    // Set before the channel starts, so that its first record must already show these values.
    // State 6 with 3651 gives control state 6; one unit less would give 7.
    ASSERT_TRUE(mock.command("set pm_state 6"));
    ASSERT_TRUE(mock.command("set pm_vakk 3651"));
    ChannelUPSControl& c = make();
    const qint64 started = nowNs();
    ASSERT_TRUE(c.initialize());
    // The state right after the start, stamped with the clock.
    ASSERT_EQ(records->count(), 1);
    EXPECT_GE(last()->getTimestampNanoseconds(), started);
    EXPECT_LE(last()->getTimestampNanoseconds(), nowNs());
    // A record holds the power manager's state, the derived control state and the voltage, in this
    // order. The first two happen to be equal here; the steps below tell them apart.
    EXPECT_EQ(last()->getValue(0), 6u);
    EXPECT_EQ(last()->getValue(1), 6u);
    EXPECT_EQ(last()->getValue(2), 3651u);

    struct Step
    {
        qint32 pmState;
        qint32 voltage;
        quint32 control;
    };
    const Step steps[] = {{2, 3650, 1}, {4, 3650, 4}, {2, -1, 3}, {9, 3800, 0}, {6, 3951, 5}};
    long second = 100;
    for (const Step& s : steps) {
        ASSERT_TRUE(mock.command("set pm_state " + QByteArray::number(s.pmState)));
        ASSERT_TRUE(mock.command("set pm_vakk " + QByteArray::number(s.voltage)));
        const int before = records->count();
        // The record is expected as soon as slotTick() returns, with no event loop run in between.
        tick(++second);
        ASSERT_EQ(records->count(), before + 1);
        EXPECT_EQ(last()->getTimestamp().tv_sec, second);
        EXPECT_EQ(last()->getTimestamp().tv_nsec, 5);
        EXPECT_EQ(last()->getQuality(), QualityFlags::Ok);
        EXPECT_EQ(last()->getValue(0), quint32(s.pmState));
        EXPECT_EQ(last()->getValue(1), s.control) << s.pmState << " " << s.voltage;
        // The voltage travels unsigned: -1 is expected as 4294967295.
        EXPECT_EQ(last()->getValue(2), quint32(s.voltage));
    }
    const int before = records->count();
    const qint64 signalled = nowNs();
    ASSERT_TRUE(mock.command("akku 3"));
    ASSERT_TRUE(waitForSpy(*records, before + 1));
    // The battery's signal: stamped when it came, not 1970-01-01.
    EXPECT_GE(last()->getTimestampNanoseconds(), signalled);
    EXPECT_LE(last()->getTimestampNanoseconds(), nowNs());
    // The last step left state 6 and voltage 3951, which give 5.
    EXPECT_EQ(last()->getValue(1), 5u);
}

TEST_F(UPSControlTest, NothingWhileTheServiceIsAbsentThenItIsTakenUpAndDroppedAgain)
{
    oxtest::LogCapture logs;
    ChannelUPSControl& c = make();
    // Starting without the service is no failure: the channel waits for its registration.
    ASSERT_TRUE(c.initialize());
    EXPECT_TRUE(logs.contains("Waiting for service 'ox.PowerManager1' registration."));
    tick(1);
    EXPECT_EQ(records->count(), 0);
    {
        // The inner scope bounds the life of the service: the mock is destroyed at its end, and
        // the channel has to notice that.
        ServiceMock mock(QStringLiteral("powermanager"));
        ASSERT_TRUE(mock.started());
        // Registered: the client is made and the state goes out at once.
        ASSERT_TRUE(waitForSpy(*records, 1));
        EXPECT_TRUE(c.hasClient());
        EXPECT_EQ(last()->getValue(0), 2u); // the mock's start values
        EXPECT_EQ(last()->getValue(2), 1234u);
        tick(2);
        // One record came from the registration and one from the tick.
        EXPECT_EQ(records->count(), 2);
    }
    // No record announces the loss, so the loop watches hasClient() instead of the spy.
    QElapsedTimer t;
    t.start();
    while (c.hasClient() && t.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    ASSERT_FALSE(c.hasClient());
    tick(3);
    // Still two: neither the loss of the service nor the tick after it made a record.
    EXPECT_EQ(records->count(), 2);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
