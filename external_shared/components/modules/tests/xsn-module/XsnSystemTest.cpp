// The three-phase system values from per-sensor records fed by the test.
#include "ChannelXsnSystem.h"

#include "OxTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using Values = std::vector<float>;

// I, P, Q, S, THD, TDD, P1, Q1, H, B
Values sensor(float i, float p, float q, float s, float p1 = 0.0f, float q1 = 0.0f)
{
    // Position matters: the channel reads by index, so THD is 4, P1 is 6 and Q1 is 7. The fixed
    // THD, TDD, H and B values let a test recognise them in the output record.
    return {i, p, q, s, 1.5f, 2.5f, p1, q1, 21.0f, 4.0f};
}

// Drives one channel by direct calls and collects what it emits. A test calls make first, then
// feed once per input, and reads out, quadrants and config afterwards.
class XsnSystemTest : public ::testing::Test
{
protected:
    // Can be called repeatedly in one test: each call replaces the channel and empties the
    // collected records. The default source names give the zero-based sensor numbers 0 to 3.
    void make(int loadType, const char* i1 = "xsn.xsn1.out", const char* i2 = "xsn.xsn2.out",
              const char* i3 = "xsn.xsn3.out", const char* in = "xsn.xsn4.out")
    {
        c = std::make_unique<ChannelXsnSystem>();
        c->setName("xsn_system7");
        // Direct connections run the lambda inside the emitting call, so a result is already in
        // its vector when feed or configureChannel returns, without an event loop.
        QObject::connect(c.get(), &ChannelBaseXsnSystem::signalOut, c.get(), [this](VtqPointer r) { out.push_back(r); },
                         Qt::DirectConnection);
        QObject::connect(c.get(), &ChannelBaseXsnSystem::signalQuadrants, c.get(),
                         [this](VtqPointer r) { quadrants.push_back(r); }, Qt::DirectConnection);
        QObject::connect(c.get(), &ChannelBaseXsnSystem::signalConfig, c.get(),
                         [this](ItqPointer r) { config.push_back(r); }, Qt::DirectConnection);
        // A failed ASSERT leaves only this helper; the calling test carries on with an
        // unconfigured channel.
        ASSERT_TRUE(c->initialize());
        CaConfigParamsXsnSystem& p = c->mReceivingConfig.mParams;
        p.load_type = loadType;
        p.i1_config = i1;
        p.i2_config = i2;
        p.i3_config = i3;
        p.in_config = in;
        // Emptied before configureChannel, so that config then holds only what that call emits.
        out.clear();
        quadrants.clear();
        config.clear();
        c->configureChannel();
    }

    // k selects the input: 0 to 2 for the phases, 3 for the measured neutral, any other value for
    // the calculated neutral. The record takes the length of v, which lets a test send short ones.
    // Seconds are fixed at 100, so only nsec separates cycles.
    void feed(int k, const Values& v, long nsec = 0, Quality q = 0)
    {
        VtqInput in;
        in.mXtq = Vtq::create(static_cast<quint32>(v.size()), 100, nsec, q);
        std::copy(v.begin(), v.end(), in.mXtq->data());
        switch (k) {
        case 0: c->calculateI1(in); break;
        case 1: c->calculateI2(in); break;
        case 2: c->calculateI3(in); break;
        case 3: c->calculateIn(in); break;
        default: c->calculateCalcualted_in(in); break;
        }
    }

    static Values values(const VtqPointer& r) { return Values(r->data(), r->data() + r->getNumberOfValues()); }
    // Load type followed by the sensor numbers of I1, I2, I3 and In. Needs at least one collected
    // record, since back() on an empty vector is undefined.
    std::vector<unsigned int> lastConfig() const
    {
        return std::vector<unsigned int>(config.back()->data(), config.back()->data() + 5);
    }

    std::unique_ptr<ChannelXsnSystem> c;
    std::vector<VtqPointer> out, quadrants;
    std::vector<ItqPointer> config;
};

TEST_F(XsnSystemTest, LoadTypes)
{
    struct Case
    {
        int type;
        std::vector<int> inputs; // fed, in this order
        std::vector<unsigned int> config;
        std::vector<std::pair<int, float>> expected; // index, value
    };
    // Marks an input the load type does not use, even when make was given a source name for it.
    const unsigned int U = 0xFFFFFFFFu;
    // Every phase gets the same sensor values, so index 13 shows how the total active power is
    // formed: type 1 keeps the single 1000, type 5 adds two phases to 2000, type 11 adds three to
    // 3000, and type 12 reaches 3000 from one phase times three. Type 15 reports 1000 in place of
    // a neutral sensor number.
    const std::vector<Case> cases = {
        {1, {0}, {1, 0, U, U, U},
         {{0, 0.0f}, {1, 5.0f}, {2, 0.0f}, {13, 1000.0f}, {21, 1150.0f}, {27, 1.0f}, {28, 1.0f}, {31, 1.0f}, {32, 1.0f},
          {15, 0.0f}, {44, 0.0f}}},
        {5, {0, 1, 3}, {5, 0, 1, U, 3}, {{4, 5.0f}, {8, 1.5f}, {13, 2000.0f}, {44, 21.0f}, {48, 4.0f}}},
        {11, {0, 1, 2}, {11, 0, 1, 2, U},
         {{0, 0.0f}, {13, 3000.0f}, {17, 1725.0f}, {21, 3450.0f}, {29, 3000.0f / 3450.0f}, {33, 1725.0f}}},
        {12, {0}, {12, 0, U, U, U},
         {{0, 5.0f}, {1, 0.0f}, {13, 3000.0f}, {17, 1725.0f}, {21, 3450.0f}, {14, 0.0f}, {22, 0.0f}, {30, 0.0f},
          {26, 1000.0f / std::hypot(1000.0f, 575.0f)}, {34, 575.0f}, {37, std::atan2(575.0f, 1000.0f) * 57.29578f}}},
        {15, {0, 1, 2, 4}, {15, 0, 1, 2, 1000}, {{4, 0.25f}, {8, 0.0f}, {12, 0.0f}, {44, 0.0f}, {13, 3000.0f}}},
        {16, {0, 1, 2, 3}, {16, 0, 1, 2, 3}, {{4, 5.0f}, {12, 2.5f}, {13, 3000.0f}, {40, std::atan2(575.0f, 1000.0f) * 57.29578f}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.type);
        make(k.type);
        EXPECT_EQ(lastConfig(), k.config);
        Values neutral(100, 0.0f);
        // The calculated neutral record holds one value per system; the 7 in the name selects
        // index 6, and the value comes out at index 4.
        neutral[6] = 0.25f; // own index of "xsn_system7"
        for (int input : k.inputs) {
            // Checked before each input, so the output may appear only after the last one.
            EXPECT_TRUE(out.empty());
            // Each input carries its own quality bit. For type 5 the bits 1, 2 and 8 must combine
            // to 11 in the output.
            feed(input, input == 4 ? neutral : sensor(5.0f, 1000.0f, 575.0f, 1150.0f, 1000.0f, 575.0f), 0, 1u << input);
        }
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(quadrants.size(), 1u);
        const Values v = values(out[0]);
        ASSERT_EQ(v.size(), 49u);
        for (const auto& e : k.expected) {
            EXPECT_NEAR(v[static_cast<std::size_t>(e.first)], e.second, 1e-3) << "index " << e.first;
        }
        Quality q = 0;
        for (int input : k.inputs) {
            q |= 1u << input;
        }
        EXPECT_EQ(out[0]->getQualityFlags(), q);
        EXPECT_EQ(out[0]->getTimestamp().tv_sec, 100);
    }
}

TEST_F(XsnSystemTest, ApparentPowerRaisedAndQuadrants)
{
    make(11);
    // Active power of magnitude 5 exceeds the given apparent power of 3, so phase one's apparent
    // power is raised to 5 and its power factor becomes -5/5 = -1.
    feed(0, sensor(1.0f, -5.0f, 0.0f, 3.0f));
    feed(1, sensor(1.0f, -1.0f, -2.0f, 3.0f));
    feed(2, sensor(1.0f, -1.0f, 0.0f, 3.0f));
    ASSERT_EQ(out.size(), 1u);
    const Values v = values(out[0]);
    EXPECT_FLOAT_EQ(v[22], 5.0f);
    EXPECT_FLOAT_EQ(v[30], -1.0f);
    EXPECT_FLOAT_EQ(v[13], -7.0f);
    // The sums are P = -7 and Q = -2. Their magnitudes land in the slots for negative P and
    // negative Q, and the positive slots stay 0.
    EXPECT_EQ(values(quadrants[0]), (Values {0.0f, 7.0f, 0.0f, 2.0f}));
    // A zero apparent power gives power factor 1.
    feed(0, sensor(0.0f, 0.0f, 0.0f, 0.0f), 1);
    // All three inputs share the new nsec of 1, otherwise they would not form one cycle.
    feed(1, sensor(0.0f, 0.0f, 0.0f, 0.0f), 1);
    feed(2, sensor(0.0f, 0.0f, 0.0f, 0.0f), 1);
    EXPECT_FLOAT_EQ(values(out.back())[29], 1.0f);
    EXPECT_FLOAT_EQ(values(out.back())[25], 1.0f);
}

TEST_F(XsnSystemTest, IncompleteCyclesAreReported)
{
    oxtest::LogCapture log;
    make(5);
    feed(0, sensor(1, 1, 1, 1));
    feed(0, sensor(1, 1, 1, 1));
    // The mask has one digit per input, I1 leftmost: only I1 had arrived when it came again.
    EXPECT_EQ(log.count("Wrong number of Inputs Received: msk=10000"), 1) << log.dump();
    feed(1, sensor(1, 1, 1, 1));
    feed(3, sensor(1, 1, 1, 1));
    EXPECT_EQ(out.size(), 1u); // the second I1 started the cycle that ended
    make(11);
    feed(0, sensor(1, 1, 1, 1), 0);
    feed(1, sensor(1, 1, 1, 1), 1);
    EXPECT_EQ(log.count("Input with wrong timestamp received: 100.1 expected: 100.0"), 1) << log.dump();
    feed(0, sensor(1, 1, 1, 1), 1);
    feed(0, sensor(1, 1, 1, 1), 1);
    // Here the digits for I1 and I2 are both set while I3 is still missing.
    EXPECT_EQ(log.count("Wrong number of Inputs Received: msk=11000"), 1) << log.dump();
    EXPECT_TRUE(out.empty());
    // Load type 11 takes no neutral, so the input is reported instead of being used.
    feed(3, sensor(1, 1, 1, 1), 1);
    EXPECT_EQ(log.count("calculateIn: unexpected Input for Load-Type:3-phase unbalanced"), 1) << log.dump();
    make(15);
    feed(0, sensor(1, 1, 1, 1));
    feed(1, sensor(1, 1, 1, 1));
    feed(2, sensor(1, 1, 1, 1));
    EXPECT_TRUE(out.empty()); // waits for the calculated neutral
}

TEST_F(XsnSystemTest, SourceNames)
{
    oxtest::LogCapture log;
    make(16, "xsn.xsn3.out", "none", "", "xsn.xsn0.out");
    // Numbers in names count from 1, so xsn3 gives 2. "none", an empty name and number 0 all give
    // the free marker without an error.
    EXPECT_EQ(lastConfig(), (std::vector<unsigned int> {16, 2, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}));
    EXPECT_EQ(log.count("Could not get Index of Current-Channel"), 0) << log.dump();
    make(11, "nodot", "xsn.xsn500.out", "xsn.xsnx.out");
    EXPECT_EQ(lastConfig(), (std::vector<unsigned int> {11, 0xFFFFFFFFu, 499, 0xFFFFFFFFu, 0xFFFFFFFFu}));
    // "nodot" and "xsnx" yield no number and log one error each; 4294967295 is the free marker in
    // decimal. The neutral is free because of the load type and adds no error.
    EXPECT_EQ(log.count("Could not get Index of Current-Channel 4294967295"), 2) << log.dump();
}

TEST_F(XsnSystemTest, ShortRecordsAreDroppedOnce)
{
    oxtest::LogCapture log;
    make(15);
    feed(0, Values(9, 1.0f));
    // The same fault again must not add a second log line.
    feed(0, Values(9, 1.0f));
    EXPECT_EQ(log.count("calculateI1: record of 9 values, not 10, dropped"), 1) << log.dump();
    // Six values end at index 5, so a record needs at least seven to serve this system.
    feed(4, Values(6, 1.0f)); // no value at the own index 6
    feed(4, Values(6, 1.0f));
    EXPECT_EQ(log.count("calculated neutral record of 6 values has no value 6"), 1) << log.dump();
    EXPECT_TRUE(out.empty());
}

} // namespace
