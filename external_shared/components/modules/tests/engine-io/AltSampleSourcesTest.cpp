// The reduced driver access and the synthetic sample generator.

#include "PRU_Reader.h"
#include "SampleGenerator.h"

#include "AdcDeviceFormat.h"
#include "FakeAdcDevice.h"
#include "OxTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <vector>

namespace {

// The reader owns the fake device, while the shared state stays with the test, which sets the
// answers there and reads back the requests made.
class PruReader : public ::testing::Test
{
protected:
    void SetUp() override { reader.attachDevice(std::make_unique<oxtest::FakeAdcDevice>(state)); }

    std::shared_ptr<oxtest::FakeAdcState> state = std::make_shared<oxtest::FakeAdcState>();
    PRU_Reader reader;
    oxtest::LogCapture log;
};

TEST_F(PruReader, BlocksAreStoredOnlyWhenTheRequestSucceeds)
{
    // The first word is a period: 2000000 gives 50 Hz, as 20 ms in steps of 10 ns would.
    state->answerWords(oxadc::kReqPeripheral, {2000000, 0, 0, 0});
    state->answerWords(oxadc::kReqDigitalIn, {0x5, 1798761570, 250000000, 0});
    ASSERT_TRUE(reader.readPeri2Host());
    ASSERT_TRUE(reader.readDigi2Host());
    float f = 0.0f;
    reader.getPruFreq(f);
    EXPECT_FLOAT_EQ(f, 50.0f);
    EXPECT_EQ(reader.getPeriMess(), 2000000u);
    unsigned int inputs = 0;
    timespec t {};
    reader.getDigitalInputs(&inputs, &t);
    EXPECT_EQ(inputs, 5u);
    EXPECT_EQ(reader.getDigitalInputs(), 5u);
    EXPECT_EQ(t.tv_sec, 1798761570);
    EXPECT_EQ(t.tv_nsec, 250000000);

    state->answer(oxadc::kReqPeripheral, EIO);
    state->answer(oxadc::kReqDigitalIn, EIO);
    EXPECT_FALSE(reader.readPeri2Host());
    EXPECT_FALSE(reader.readDigi2Host());
    EXPECT_EQ(reader.getPeriMess(), 2000000u); // the stored block stays
    EXPECT_EQ(log.count("readPeri2Host(errno:5)"), 1);
    EXPECT_EQ(log.count("readDigi2Host: ioctl(errno:5)"), 1);
}

TEST_F(PruReader, QualityFlagsGoOutOnEveryCall)
{
    ASSERT_TRUE(reader.sendQualityFlags(0x40));
    // The same value again: the reader must send it a second time rather than drop it as
    // unchanged.
    ASSERT_TRUE(reader.sendQualityFlags(0x40));
    const auto sent = state->made(oxadc::kReqQualityFlags);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(oxadc::getWord(sent[1].argument.data(), 0), 0x40u);

    state->answer(oxadc::kReqQualityFlags, EIO);
    EXPECT_FALSE(reader.sendQualityFlags(0x40));
    EXPECT_EQ(log.count("sendQualityFlags: ioctl(errno:5)"), 1);

    ASSERT_TRUE(reader.enablePru1SerialCom());
    EXPECT_EQ(log.count("Enbale PRU1 serial RS485 communication"), 1);
    state->answer(oxadc::kReqEnableSerial, EIO);
    EXPECT_FALSE(reader.enablePru1SerialCom());
    EXPECT_EQ(log.count("enablePru1SerialCom(errno:5)"), 1);
}

TEST(PruReaderDevice, WithoutADeviceNothingIsSent)
{
    // Nothing is created under this root, so the open fails and the requests must return false;
    // sendTerm gives no result and only has to return.
    oxtest::TestRoot root;
    oxtest::LogCapture log;
    PRU_Reader reader;
    EXPECT_FALSE(reader.reopenAdcDriver(root.path("/dev/adc")));
    EXPECT_EQ(log.count("Can not open File:"), 1);
    EXPECT_FALSE(reader.sendQualityFlags(1));
    EXPECT_FALSE(reader.enablePru1SerialCom());
    EXPECT_FALSE(reader.readPeri2Host());
    reader.sendTerm();
}

// Gives the RMS of the wave only if v spans whole periods; an empty v would give NaN from 0/0.
double rmsOf(const std::vector<float>& v)
{
    double s = 0.0;
    for (float x : v) {
        s += static_cast<double>(x) * x;
    }
    return std::sqrt(s / static_cast<double>(v.size()));
}

TEST(SampleGenerator, ChannelsCarryTheirFundamentalsHarmonicsAndPhases)
{
    // Eight RMS values, then eight angles in degrees, both by channel: index 4 is the current of
    // 10 with its 30 degrees. One period is 360 samples, so a sample index is also an angle.
    SampleGenerator g(230, 230, 230, 0, 10, 0, 0, 0, 0, 240, 120, 0, 30, 0, 0, 0);
    std::vector<float> u1(360);
    std::vector<float> u2(360);
    std::vector<float> i1(360);
    g.generateSamplesPerChannel(u1.data(), 360, 0);
    g.generateSamplesPerChannel(u2.data(), 360, 1);
    g.generateSamplesPerChannel(i1.data(), 360, 4);
    EXPECT_NEAR(rmsOf(u1), 230.0, 1e-3);
    EXPECT_NEAR(u1[90], 230.0 * std::sqrt(2.0), 1e-3);
    // U2 at 240 degrees: its peak is 210 degrees into the period.
    EXPECT_NEAR(u2[210], 230.0 * std::sqrt(2.0), 1e-3);
    // I1 has 30 degrees of its own on top of U1's position: peak at 60.
    EXPECT_NEAR(rmsOf(i1), 10.0, 1e-4);
    EXPECT_NEAR(i1[60], 10.0 * std::sqrt(2.0), 1e-4);

    // A third harmonic of 10 % adds in quadrature.
    const float amplitudes[] = {0.0f, 230.0f * static_cast<float>(M_SQRT2), 0.0f, 23.0f * static_cast<float>(M_SQRT2)};
    // Amplitudes are peaks, hence the root of 2, indexed by harmonic order; 3 is the highest
    // order, not the array's length of 4. The expected RMS is the root of 52900 + 529, about
    // 231.15.
    g.setHarmonics(amplitudes, 3, 0);
    g.generateSamplesPerChannel(u1.data(), 360, 0);
    EXPECT_NEAR(rmsOf(u1), std::sqrt(230.0 * 230.0 + 23.0 * 23.0), 1e-2);
}

TEST(SampleGenerator, RecordsCarryRawValuesTimesAndPeriodMarks)
{
    SampleGenerator g(230, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    // Starts 10000 ns before a full second, so the very first step already has to carry into the
    // seconds.
    g.setStartTime(timespec {1798761570, 999990000});
    std::vector<struct_pru_sample> records(720);
    g.generateAdcSamples(records.data(), 360);
    // The second call must go on from the first in phase, sample number and time, as the checks on
    // records 360 and 450 show.
    g.generateAdcSamples(records.data() + 360, 360);
    EXPECT_EQ(g.getSampleNumber(), 720);
    // A raw value is the peak divided by the channel's step: 325.269 / 0.02365 rounds to 13753.
    EXPECT_EQ(records[90].values[0], std::lround(230.0 * std::sqrt(2.0) / 0.02365));
    EXPECT_EQ(records[90].values[4], std::lround(5.0 * std::sqrt(2.0) / 0.0003637754));
    EXPECT_EQ(records[450].values[0], records[90].values[0]);
    int marks = 0;
    for (const auto& r : records) {
        marks += static_cast<int>(r.event);
    }
    EXPECT_EQ(marks, 2);
    EXPECT_EQ(records[0].event, 1u);
    EXPECT_EQ(records[360].event, 1u);
    // 1/18000 s apart, across the second boundary.
    EXPECT_EQ(records[0].seconds, 1798761570);
    EXPECT_EQ(records[0].nanoseconds, 999990000);
    EXPECT_EQ(records[1].seconds, 1798761571);
    EXPECT_EQ(records[1].nanoseconds, 55556 - 10000);
    EXPECT_EQ(records[360].seconds, 1798761571);
    // 360 steps make exactly 20 ms. Adding a rounded 55556 ns each time would end 160 ns late, at
    // 19990160.
    EXPECT_EQ(records[360].nanoseconds, 19990000);
}

} // namespace
