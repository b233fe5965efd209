// The scope snapshot of the selected system from cycle records built by the test.
#include "ChannelXsnScopeBuffer.h"
#include "XsnTestSupport.h"
#include "ScopeBuffer.h"

#include "OxTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using xsntest::U;

// Feeds cycle records built by hand into the scope channel and checks the snapshots that come out.
// The fixture holds one zeroed record; block() and voltages() write sensor and voltage data into
// it by byte offset, channels() hands over which sensors are I1 to I3 and neutral, and cycle()
// passes the record in. Snapshots land in out before cycle() returns, because the connection is
// direct. Record and selection both persist between calls, so each step of a test builds on what
// the earlier ones left.
class XsnScopeBufferTest : public ::testing::Test
{
protected:
    XsnScopeBufferTest()
    {
        QObject::connect(&c, &ChannelBaseXsnScopeBuffer::signalScopebuffer, &c,
                         [this](ScopePointer r) { out.push_back(r); }, Qt::DirectConnection);
        // 14322 values of 4 bytes are the 57288 bytes cleared below. Quality 0x20 has to reappear
        // in the snapshots.
        record = Vtq::create(14322, 0, 0, 0x20);
        std::memset(record->data(), 0, 57288);
        // The sync time becomes a snapshot's start timestamp and the period end its end timestamp.
        xsn::writeTime(bytes(), struct_xsn_samples::kSyncTimeOffset, {50, 60});
        xsn::writeTime(bytes(), struct_xsn_samples::kPeriodEndTimeOffset, {51, 70});
    }

    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(record->data()); }

    // Sample k of sensor s is 1000 s + k, of voltage channel c 100 c + k.
    void block(int s, int count, std::uint8_t flags = 0x3)
    {
        // All 120 places are filled whatever the count says, so a test with count 0 or 200 differs
        // in the count byte alone.
        for (int k = 0; k < 120; ++k) {
            xsn::writeFloat(bytes(), struct_xsn_samples::sensorOffset(s) + 4 * k, 1000.0f * s + k);
        }
        bytes()[struct_xsn_samples::flagsOffset(s)] = flags;
        bytes()[struct_xsn_samples::numValuesOffset(s)] = static_cast<unsigned char>(count);
    }
    void voltages(float phi)
    {
        for (int ch = 0; ch < 7; ++ch) {
            for (int k = 0; k < 120; ++k) {
                xsn::writeFloat(bytes(), struct_xsn_samples::voltageChannelOffset(ch) + 4 * k, 100.0f * ch + k);
            }
        }
        // The fundamental is stored as real part, then imaginary part 4 bytes on. It is set apart
        // from the samples, which are plain ramps, so the rotation can be told from the ramp's
        // first value.
        xsn::writeFloat(bytes(), struct_xsn_samples::voltageH1Offset(0), 230.0f * std::cos(phi));
        xsn::writeFloat(bytes(), struct_xsn_samples::voltageH1Offset(0) + 4, 230.0f * std::sin(phi));
    }
    void channels(std::vector<unsigned int> v)
    {
        ItqInput in;
        in.mXtq = Itq::create(static_cast<quint32>(v.size()), 0, 0);
        std::copy(v.begin(), v.end(), in.mXtq->data());
        c.calculateXsn_system_channels(in);
    }
    void cycle()
    {
        VtqInput in;
        in.mXtq = record;
        c.calculateXsn_samples(in);
    }
    // Channels 0 to 3 are the voltages, 4 to 7 the currents in the order given to channels().
    static float at(const ScopePointer& s, unsigned int ch, int k) { return s->getValuePointer(ch)[k]; }

    ChannelXsnScopeBuffer c;
    VtqPointer record;
    std::vector<ScopePointer> out;
};

TEST_F(XsnScopeBufferTest, RotatedToTheZeroCrossingOfU1)
{
    // The offset is the sample where a sine of phase phi crosses zero upwards: k = -phi / (2 pi) *
    // 120, modulo 120. For pi/2 that is -30, hence 90; for -pi/2 it is 30.
    struct Case
    {
        float phi;
        int offset;
        int nanPart; // 0: U1's fundamental as phi gives it; 1: real part NaN; 2: imaginary part NaN
    };
    const float nan = std::nanf("");
    for (const Case& k : std::vector<Case> {{0.0f, 0, 0},
                                            {static_cast<float>(M_PI / 2), 90, 0},
                                            {static_cast<float>(-M_PI / 2), 30, 0},
                                            // no phase: as sampled
                                            {static_cast<float>(M_PI / 2), 0, 1},
                                            {static_cast<float>(M_PI / 2), 0, 2}}) {
        SCOPED_TRACE(::testing::Message() << k.offset << " nan " << k.nanPart);
        out.clear();
        channels({3, 4, 5, 6});
        for (int s : {3, 4, 5, 6}) {
            block(s, 120);
        }
        voltages(k.phi);
        if (k.nanPart > 0)
            xsn::writeFloat(bytes(), struct_xsn_samples::voltageH1Offset(0) + (k.nanPart > 1 ? 4 : 0), nan);
        cycle();
        ASSERT_EQ(out.size(), 1u);
        const ScopePointer& s = out[0];
        EXPECT_EQ(s->getNumberOfSamples(), 120u);
        EXPECT_EQ(s->getQuality(), 0x20u);
        EXPECT_EQ(s->getStartTimestamp().tv_sec, 50);
        EXPECT_EQ(s->getStartTimestamp().tv_nsec, 60);
        EXPECT_EQ(s->getEndTimestamp().tv_sec, 51);
        for (unsigned int ch = 0; ch < 4; ++ch) {
            EXPECT_EQ(at(s, ch, 0), 100.0f * ch + k.offset);
            // The period is rotated, not shifted out: with offset 90 the last value is sample (119
            // + 90) % 120 = 89.
            EXPECT_EQ(at(s, ch, 119), 100.0f * ch + (119 + k.offset) % 120);
        }
        for (unsigned int ch = 4; ch < 8; ++ch) {
            EXPECT_EQ(at(s, ch, 0), 1000.0f * (ch - 1) + k.offset);
        }
    }
}

TEST_F(XsnScopeBufferTest, CalculatedAndMissingNeutral)
{
    voltages(0.0f);
    // A balanced set on I1..I3: the calculated neutral is near 0.
    for (int s : {1, 2, 3}) {
        for (int k = 0; k < 120; ++k) {
            xsn::writeFloat(bytes(), struct_xsn_samples::sensorOffset(s) + 4 * k,
                            static_cast<float>(std::sin(2 * M_PI * k / 120 - 2 * M_PI * (s - 1) / 3)));
        }
        bytes()[struct_xsn_samples::flagsOffset(s)] = 0x3;
        bytes()[struct_xsn_samples::numValuesOffset(s)] = 120;
    }
    // 1000 as the fourth entry asks for the neutral calculated from the three currents, whose
    // sines 120 degrees apart cancel.
    channels({1, 2, 3, 1000});
    cycle();
    ASSERT_EQ(out.size(), 1u);
    for (int k = 0; k < 120; ++k) {
        EXPECT_NEAR(at(out[0], 7, k), 0.0, 1e-5) << k;
    }
    channels({1, 2, 3, U});
    cycle();
    ASSERT_EQ(out.size(), 2u);
    // Checks 720 places, well past the 120 samples of the cycle, so a missing channel has to be
    // zeroed to that length.
    for (int k = 0; k < 720; ++k) {
        ASSERT_EQ(at(out[1], 7, k), 0.0f) << k;
    }
}

TEST_F(XsnScopeBufferTest, WhatI1SaysDecides)
{
    voltages(0.0f);
    cycle(); // no channels yet
    EXPECT_TRUE(out.empty());
    channels({3, U, U, U});
    block(3, 120, 0x5); // hold: no samples
    cycle();
    EXPECT_TRUE(out.empty());
    block(3, 0, 0x3); // samples flagged, count 0: an empty record
    cycle();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->getNumberOfSamples(), 0u);
    EXPECT_EQ(out[0]->getEndTimestamp().tv_nsec, 70);
    EXPECT_EQ(out[0]->getQuality(), 0x20u);
}

// Indexes and counts beyond the tables and blocks, each error once.
TEST_F(XsnScopeBufferTest, BoundsOfIndexesAndCounts)
{
    oxtest::LogCapture log;
    voltages(0.0f);
    // Selection indexes count from 0 while the log counts from 1, so 99 is the last sensor and
    // appears as "sensor 100"; 150 has no block at all.
    channels({99, 150, U, U});
    block(99, 200);
    cycle();
    cycle();
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(log.count("sensor 100 reports 200 samples"), 1) << log.dump();
    block(99, 120);
    cycle();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(at(out[0], 4, 5), 99005.0f);
    for (int k = 0; k < 720; ++k) {
        ASSERT_EQ(at(out[0], 5, k), 0.0f) << k; // the sensor beyond the 100 is cleared
    }
    channels({150, 99, U, U});
    cycle();
    EXPECT_EQ(out.size(), 1u); // nothing for such an I1
    EXPECT_GE(log.count("Wrong Channel Index"), 3) << log.dump();
    channels({1, 2});
    channels({1, 2});
    EXPECT_EQ(log.count("scope channels record of 2 values, not 4, dropped"), 1) << log.dump();
    // The two-value records left the earlier selection in place.
    EXPECT_EQ(c.sensors()[0], 150u);
}

} // namespace
