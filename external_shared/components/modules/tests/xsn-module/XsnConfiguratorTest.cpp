// The configurator: voltage channels by load type, the scope system's
// sensors and the neutral-current configuration, from the systems'
// announcements.
#include "ChannelXsnConfigurator.h"
#include "XsnTestSupport.h"

#include "OxTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using xsntest::U;

// Drives one configurator by calling its calculate methods directly and collects what its three
// output signals send. announce() plays the message of one system, select() the choice of the
// scope system; each output lands in its own vector and leaves a letter in order. The configurator
// keeps its tables between calls, so within a test the sequence of announcements matters.
class XsnConfiguratorTest : public ::testing::Test
{
protected:
    XsnConfiguratorTest()
    {
        // With a direct connection the lambda runs inside the emit, so the vectors are complete as
        // soon as announce() or select() returns and no event loop is needed.
        QObject::connect(&c, &ChannelBaseXsnConfigurator::signalVoltage_channel_xsn, &c,
                         [this](ItqPointer r) { order.push_back('V'), voltage.push_back(r); }, Qt::DirectConnection);
        QObject::connect(&c, &ChannelBaseXsnConfigurator::signalScope_buffer_xsn_channels, &c,
                         [this](ItqPointer r) { order.push_back('S'), scope.push_back(r); }, Qt::DirectConnection);
        QObject::connect(&c, &ChannelBaseXsnConfigurator::signalIn_calculation_config, &c,
                         [this](ItqPointer r) { order.push_back('N'), neutral.push_back(r); }, Qt::DirectConnection);
    }

    static std::vector<unsigned int> values(const ItqPointer& r)
    {
        return std::vector<unsigned int>(r->data(), r->data() + r->getNumberOfValues());
    }

    // config is the load type followed by the sensors at I1, I2, I3 and In. The fixed time of 7 s
    // differs from the 9 s in select(), so a test can tell which input an output took its time
    // from.
    void announce(unsigned int system, std::vector<unsigned int> config, Quality q = 0)
    {
        ItqInput in;
        in.mXtq = Itq::create(static_cast<quint32>(config.size()), 7, 8, q);
        std::copy(config.begin(), config.end(), in.mXtq->data());
        c.calculateSystemConfig(in, system);
    }

    // The record holds a single value, so only index 0 finds one; other indexes test the handling
    // of a bad position.
    void select(unsigned int system, int index = 0)
    {
        ItqInput in;
        in.mXtq = Itq::create(1, 9, 10);
        in.mXtq->data()[0] = system;
        in.mValueIndex = index;
        c.calculateSelect_scopebuffer_system(in);
    }

    ChannelXsnConfigurator c;
    std::string order;
    std::vector<ItqPointer> voltage, scope, neutral;
};

TEST_F(XsnConfiguratorTest, LoadTypesAssignVoltageChannels)
{
    struct Case
    {
        unsigned int type;
        std::vector<unsigned int> channels; // of sensors 10, 11, 12, 13 at I1, I2, I3, In
    };
    const std::vector<Case> cases = {
        {0, {0, 0, 0, 0}},  {1, {1, 0, 0, 0}},  {2, {1, 0, 0, 0}},  {3, {0, 2, 0, 0}},  {4, {0, 0, 3, 0}},
        {5, {1, 2, 0, 4}},  {6, {1, 0, 0, 0}},  {7, {0, 2, 0, 0}},  {8, {5, 0, 0, 0}},  {9, {7, 0, 0, 0}},
        {10, {0, 6, 0, 0}}, {11, {1, 2, 3, 0}}, {12, {1, 0, 0, 0}}, {13, {0, 2, 0, 0}}, {14, {0, 0, 3, 0}},
        {15, {1, 2, 3, 0}}, {16, {1, 2, 3, 4}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.type);
        // A type above 16 leaves what the case before assigned.
        announce(4, {99, 10, 11, 12, 13});
        // The zeros of a type are written too: type 3 after type 2 takes sensor 10 from channel 1
        // back to 0 and gives sensor 11 channel 2.
        announce(4, {k.type, 10, 11, 12, 13});
        const std::vector<unsigned int> v = values(voltage.back());
        ASSERT_EQ(v.size(), 100u);
        EXPECT_EQ(std::vector<unsigned int>(v.begin() + 10, v.begin() + 14), k.channels);
    }
    EXPECT_EQ(voltage.back()->getTimestamp().tv_sec, 7);
}

TEST_F(XsnConfiguratorTest, LaterAnnouncementsWinAndNothingIsReset)
{
    announce(0, {11, 1, 2, 3, U});
    // Type 8 gives its I1 channel 5, which replaces the channel 2 that system 0 had assigned to
    // sensor 2; sensors 1 and 3 keep theirs.
    announce(1, {8, 2, U, U, U}); // sensor 2 is also system 1's I1
    std::vector<unsigned int> v = values(voltage.back());
    EXPECT_EQ(v[1], 1u);
    EXPECT_EQ(v[2], 5u);
    EXPECT_EQ(v[3], 3u);
    announce(0, {0, U, U, U, U}); // gone from system 0: assignments stay
    v = values(voltage.back());
    EXPECT_EQ(v[1], 1u);
    EXPECT_EQ(v[3], 3u);
}

TEST_F(XsnConfiguratorTest, NeutralCurrentConfiguration)
{
    // expected is the system, 1 or 0 for calculating its neutral current, then the three phase
    // sensors. Only type 15 without a usable In sensor turns it on: with sensor 7 at In, or with
    // type 16 or 11, the record says 0 and U for the phases.
    struct Case
    {
        std::vector<unsigned int> config;
        std::vector<unsigned int> expected;
    };
    const std::vector<Case> cases = {
        {{15, 4, 5, 6, 1000}, {3, 1, 4, 5, 6}},
        {{16, 4, 5, 6, 1000}, {3, 0, U, U, U}},
        {{15, 4, 5, 6, 7}, {3, 0, U, U, U}},
        {{11, 4, 5, 6, 1000}, {3, 0, U, U, U}},
    };
    for (const Case& k : cases) {
        announce(3, k.config, 0x20);
        EXPECT_EQ(values(neutral.back()), k.expected);
        EXPECT_EQ(neutral.back()->getQualityFlags(), 0x20u);
    }
    // The order of the outputs; system 3 is not the selected one.
    EXPECT_EQ(order, "VNVNVNVN");
}

TEST_F(XsnConfiguratorTest, ScopeChannelsOfTheSelectedSystem)
{
    // The selection is kept although system 5 has no sensors yet, so its later announcement sends
    // the scope channels without another select().
    select(5); // not announced yet
    ASSERT_EQ(scope.size(), 1u);
    EXPECT_EQ(values(scope.back()), (std::vector<unsigned int> {U, U, U, U}));
    EXPECT_EQ(scope.back()->getTimestamp().tv_sec, 9);
    order.clear();
    announce(5, {16, 20, 21, 22, 23});
    EXPECT_EQ(order, "VSN");
    EXPECT_EQ(values(scope.back()), (std::vector<unsigned int> {20, 21, 22, 23}));
    // The two scope records so far come from select(5) and from the announcement of system 5.
    announce(6, {11, 30, 31, 32, U}); // another system: no scope output
    EXPECT_EQ(scope.size(), 2u);
    select(6);
    EXPECT_EQ(values(scope.back()), (std::vector<unsigned int> {30, 31, 32, U}));
    // The 6 in the record is not used here.
    select(6, -1); // a negative index selects system 0
    EXPECT_EQ(c.selectedScopeSystem(), 0u);
    // An input without a record also selects system 0 and still sends a scope record, which the
    // time of 0 shows: the one before carried 9 s.
    c.calculateSelect_scopebuffer_system(ItqInput());
    EXPECT_EQ(c.selectedScopeSystem(), 0u);
    EXPECT_EQ(scope.back()->getTimestamp().tv_sec, 0);
}

// Indexes beyond the tables and records too short are refused, each short
// input logged once.
TEST_F(XsnConfiguratorTest, IndexesBeyondTheTablesAndShortRecords)
{
    oxtest::LogCapture log;
    // Only sensor 99 fits the table of 100. It stands at I2 and gets channel 2, and the other 99
    // entries stay 0.
    announce(2, {11, 150, 99, 0x7FFFFFFF, 1000});
    std::vector<unsigned int> v = values(voltage.back());
    EXPECT_EQ(v[99], 2u);
    EXPECT_EQ(std::count(v.begin(), v.end(), 0u), 99);
    // A system beyond the table is kept as the selection but yields four U, the same as one not
    // announced.
    select(150);
    EXPECT_EQ(values(scope.back()), (std::vector<unsigned int> {U, U, U, U}));
    const std::size_t before = voltage.size();
    // Four values instead of five: no output at all, and the second identical record adds no log
    // line. The message counts systems from 1, so system 2 appears as 3.
    announce(2, {11, 1, 2, 3});
    announce(2, {11, 1, 2, 3});
    EXPECT_EQ(voltage.size(), before);
    EXPECT_EQ(log.count("system configuration 3 of 4 values, not 5, dropped"), 1) << log.dump();
    // Unlike a negative index, one past the end of the record leaves the selection alone, so 150
    // is still selected below.
    select(1, 2);
    select(1, 2);
    EXPECT_EQ(log.count("has no value 2"), 1) << log.dump();
    EXPECT_EQ(c.selectedScopeSystem(), 150u);
}

} // namespace
