// The calculated neutral currents from cycle records built by the test.
#include "ChannelXsnInCalculation.h"
#include "XsnTestSupport.h"

#include "OxTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using xsntest::U;

// Feeds the calculation with one cycle record that the tests edit in place. configure() sets up a
// system, block() writes the samples of one sensor, and cycle() hands over the record and returns
// the neutral current of a system from the newest output. Blocks stay as written until block() is
// called again for that sensor, and the calculation keeps its configuration and last result
// between cycles.
class XsnInCalculationTest : public ::testing::Test
{
protected:
    XsnInCalculationTest()
    {
        QObject::connect(&c, &ChannelBaseXsnInCalculation::signalOut, &c, [this](VtqPointer r) { out.push_back(r); },
                         Qt::DirectConnection);
        // 14322 values of 4 bytes are the 57288 bytes cleared below. A sensor without a block()
        // call therefore has flags 0 and 0 samples.
        record = Vtq::create(14322, 11, 12, 0x8);
        std::memset(record->data(), 0, 57288);
    }

    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(record->data()); }

    // Writes one full sine period over count samples, so the RMS over exactly these samples is
    // rms. count may be 0, when only filler is written, or above the 120 places, when the block
    // claims more samples than it holds.
    void block(int s, int count, double rms, double deg, std::uint8_t flags = 0x3)
    {
        for (int k = 0; k < 120; ++k) {
            // Reading even one filler value of 99 would push the result far outside the tolerance
            // of 1e-4.
            const float v = k < count ? static_cast<float>(rms * std::sqrt(2.0) *
                                                           std::sin(2.0 * M_PI * k / count + deg * M_PI / 180.0))
                                      : 99.0f; // behind the valid samples
            xsn::writeFloat(bytes(), struct_xsn_samples::sensorOffset(s) + 4 * k, v);
        }
        bytes()[struct_xsn_samples::flagsOffset(s)] = flags;
        bytes()[struct_xsn_samples::numValuesOffset(s)] = static_cast<unsigned char>(count);
    }

    // The five values are the system, 1 or 0 for on or off, and the sensors of I1, I2 and I3, the
    // layout the configurator sends.
    void configure(std::vector<unsigned int> v)
    {
        ItqInput in;
        in.mXtq = Itq::create(static_cast<quint32>(v.size()), 0, 0);
        std::copy(v.begin(), v.end(), in.mXtq->data());
        c.calculateConfig(in);
    }

    float cycle(unsigned int system)
    {
        VtqInput in;
        in.mXtq = record;
        c.calculateTriggerI(in);
        return out.back()->data()[system];
    }

    ChannelXsnInCalculation c;
    VtqPointer record;
    std::vector<VtqPointer> out;
};

TEST_F(XsnInCalculationTest, NeutralCurrentOfThreePhases)
{
    struct Case
    {
        const char* name;
        int n1, n2, n3;
        double d2, d3;  // phase of sensors 2 and 3, degrees
        double expected;
        const char* message;
    };
    // Three currents of 1 A cancel at 120 degrees apart and add up to 3 in phase. With 120/60/120
    // every second sample of the longer blocks meets one of the 60, still giving 3. 120 is no
    // multiple of 90, so that case gives 0 and a message.
    const std::vector<Case> cases = {
        {"balanced set", 120, 120, 120, -120.0, 120.0, 0.0, nullptr},
        {"in phase", 120, 120, 120, 0.0, 0.0, 3.0, nullptr},
        {"120/60/120 at 60 samples", 120, 60, 120, 0.0, 0.0, 3.0, nullptr},
        {"120/90/120", 120, 90, 120, 0.0, 0.0, 0.0, "NUmber of Semples of Sensor has to be a fraction of each other"},
        {"no samples", 0, 0, 0, 0.0, 0.0, 0.0, "Nuber of Sample must be a positive number"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new capture per case keeps the message of one case out of the count of the next.
        oxtest::LogCapture log;
        configure({4, 1, 10, 20, 30});
        block(10, k.n1, 1.0, 0.0);
        block(20, k.n2, 1.0, k.d2);
        block(30, k.n3, 1.0, k.d3);
        EXPECT_NEAR(cycle(4), k.expected, 1e-4);
        if (k.message != nullptr) {
            EXPECT_EQ(log.count(k.message), 1) << log.dump();
        } else {
            EXPECT_EQ(log.dump(), "");
        }
    }
    EXPECT_EQ(out.back()->getTimestamp().tv_sec, 11);
    EXPECT_EQ(out.back()->getQualityFlags(), 0x8u);
}

TEST_F(XsnInCalculationTest, HoldSilenceAndTheTable)
{
    configure({4, 1, 10, 20, 30});
    block(10, 120, 1.0, 0.0);
    block(20, 120, 1.0, 0.0);
    block(30, 120, 1.0, 0.0);
    EXPECT_NEAR(cycle(4), 3.0, 1e-4);
    // One sensor on hold is enough to keep the whole result.
    block(20, 120, 1.0, 0.0, 0x5); // hold: the previous value
    EXPECT_NEAR(cycle(4), 3.0, 1e-4);
    // One silent sensor makes the result 0, not the 2 that the other two phases would add up to.
    block(20, 120, 1.0, 0.0, 0x0); // silent: 0
    EXPECT_EQ(cycle(4), 0.0f);
    block(20, 120, 1.0, 0.0);
    EXPECT_NEAR(cycle(4), 3.0, 1e-4);
    configure({9, 0, U, U, U}); // never configured: nothing else changes
    EXPECT_NEAR(cycle(4), 3.0, 1e-4);
    // Switching a system off removes it from the table, but the output keeps its 100 values with 0
    // at that position.
    configure({4, 0, U, U, U});
    EXPECT_TRUE(c.systems().empty());
    EXPECT_EQ(cycle(4), 0.0f);
    EXPECT_EQ(out.back()->getNumberOfValues(), 100u);
    oxtest::LogCapture log;
    // The configuration is accepted with I2 missing; the error comes with the calculation.
    configure({5, 1, 10, U, 30});
    EXPECT_EQ(cycle(5), 0.0f);
    EXPECT_EQ(log.count("Wrong konfiguration: only In calculated from I1 & I2 & I3 is currently supported"), 1);
}

// Indexes and counts beyond the tables and blocks: nothing read out of
// bounds, each error once.
TEST_F(XsnInCalculationTest, BoundsOfConfigurationAndCounts)
{
    oxtest::LogCapture log;
    configure({150, 1, 10, 20, 30});
    configure({150, 1, 10, 20, 30});
    // System 3 is valid but sensor 200 is not. This refusal shares its single log line with the
    // two of system 150.
    configure({3, 1, 10, 200, 30});
    EXPECT_TRUE(c.systems().empty());
    EXPECT_EQ(log.count("refused"), 1) << log.dump();
    configure({3, 1, 10});
    configure({3, 1, 10});
    EXPECT_EQ(log.count("not 5, dropped"), 1) << log.dump();
    // 97 to 99 are the last sensors of the table, so a read past the block of 99 would leave the
    // sensor blocks.
    configure({3, 1, 97, 98, 99});
    block(97, 120, 1.0, 0.0);
    block(98, 120, 1.0, 0.0);
    // The count of 200 exceeds the 120 places. Both cycles give 0 and log once, with sensors
    // counted from 1 in the message.
    block(99, 200, 1.0, 0.0);
    EXPECT_EQ(cycle(3), 0.0f);
    EXPECT_EQ(cycle(3), 0.0f);
    EXPECT_EQ(log.count("sensor 100 reports 200 samples"), 1) << log.dump();
    // A valid count brings the sum back without a new configuration.
    block(99, 120, 1.0, 0.0);
    EXPECT_NEAR(cycle(3), 3.0, 1e-4);
    // New samples without a frame, all three blocks claiming more than
    // they hold: silent too, not read past the record's end (240 samples,
    // every second of them read, reach beyond the last block).
    for (int s : {97, 98, 99})
        block(s, 240, 1.0, 0.0, 0x2);
    EXPECT_EQ(cycle(3), 0.0f);
    EXPECT_EQ(log.count("sensor 100 reports 200 samples"), 1) << log.dump();
}

} // namespace
