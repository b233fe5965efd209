// From the sampling simulator through the reader and the writer into the
// named ring buffers: calibrated values, derived channels, period marks,
// sample times and the marking of a lost stretch.

#include "ADC_Reader.h"
#include "OxDevice.h"
#include "OxTestSupport.h"
#include "QualityFlags.h"
#include "SampleBufferWriter.h"
#include "SimulatorProcess.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

double rms(const float* x, unsigned int n)
{
    double sum = 0.0;
    for (unsigned int i = 0; i < n; ++i) {
        sum += static_cast<double>(x[i]) * x[i];
    }
    return std::sqrt(sum / n);
}

double mean(const float* x, unsigned int n)
{
    double sum = 0.0;
    for (unsigned int i = 0; i < n; ++i) {
        sum += x[i];
    }
    return sum / n;
}

// Simulator, reader and writer of one test, in a root of their own.
struct Chain
{
    oxtest::TestRoot root;
    oxtest::SimulatorProcess sim{root};
    ADC_Reader reader;
    SampleBufferWriter writer;
    RingbufferList<float> floats;
    RingbufferList<strEQT> eqts;

    explicit Chain(const char* writerName)
        : writer(writerName)
    {
    }
    bool start(int nominal, const std::string& extra = {})
    {
        if (!sim.start(oxtest::threePhaseScenario(extra, nominal)) ||
            !reader.reopenAdcDriver(QString::fromStdString(sim.socketPath))) {
            return false;
        }
        reader.configPruFreq(nominal == 60 ? SysFreq60Hz : SysFreq50Hz);
        // Fixed rate: whole periods of the nominal frequency.
        reader.configPruFreqSynchronisation(EnumNo);
        if (!reader.sendPruConfig() || !writer.initialize(true)) {
            return false;
        }
        writer.config(static_cast<EnumSystemType>(10), SystemDirectionNormal, false, false, nominal == 60 ? 300 : 360);
        reader.resetAdcDriver();
        return true;
    }
    // Reads blocks until one no longer carries the reset marks.
    bool skipReset(std::vector<struct_pru_sample>& block)
    {
        for (int i = 0; i < 100; ++i) {
            if (reader.getAdcSamples(block.data(), static_cast<unsigned int>(block.size())) == 0 &&
                (block[0].quality & QualityFlags::ModuleReset) == 0) {
                return true;
            }
        }
        return false;
    }
    float* ring(const char* name) { return floats.CreateRingbuffer(name, 21600, 3600)->memory(); }
    strEQT* qualityRing() { return eqts.CreateRingbuffer("SampleQuality", 21600, 3600)->memory(); }
};

TEST(SamplePath, ThreePhaseSignalsArriveCalibratedWithPeriodMarksAndTimes)
{
    struct Case
    {
        int nominal;
        unsigned int blockSize;
        unsigned int period;
    };
    for (const Case c : {Case{50, 90, 360}, Case{60, 75, 300}}) {
        SCOPED_TRACE(c.nominal);
        Chain chain(c.nominal == 60 ? "Writer60" : "Writer50");
        ASSERT_TRUE(chain.start(c.nominal));

        // One window of ten (twelve) periods, from a period mark on.
        const unsigned int window = 3600;
        std::vector<struct_pru_sample> block(c.blockSize);
        std::uint32_t first = 0;
        bool haveStart = false;
        unsigned int written = 0;
        for (int i = 0; i < 400 && written < window + c.period; ++i) {
            ASSERT_EQ(chain.reader.getAdcSamples(block.data(), c.blockSize), 0);
            const std::uint32_t at = chain.writer.adjustAndCopySamplesToRingbuffer(block.data(), c.blockSize);
            if (!haveStart) {
                for (unsigned int k = 0; k < c.blockSize; ++k) {
                    if (block[k].event & oxadc::kEventPeriodMark) {
                        first = at + k;
                        haveStart = true;
                        written = c.blockSize - k;
                        break;
                    }
                }
            } else {
                written += c.blockSize;
            }
        }
        ASSERT_TRUE(haveStart);
        ASSERT_GE(written, window + c.period);
        ASSERT_LT(first + window, 21600u);

        float* u1 = chain.ring("U1N") + first;
        float* u12 = chain.ring("U12") + first;
        float* u31 = chain.ring("U31") + first;
        float* i1 = chain.ring("I1") + first;
        float* ipe = chain.ring("IPE") + first;
        strEQT* q = chain.qualityRing() + first;

        // Quantisation by the converter's steps stays well below 1e-4.
        EXPECT_NEAR(rms(u1, window), 230.0, 230.0 * 1e-4);
        EXPECT_NEAR(rms(u12, window), 230.0 * std::sqrt(3.0), 0.05);
        EXPECT_NEAR(rms(u31, window), 230.0 * std::sqrt(3.0), 0.05);
        EXPECT_NEAR(rms(i1, window), 5.0, 5e-3);
        EXPECT_LT(rms(ipe, window), 2e-3); // balanced currents sum to nothing
        EXPECT_NEAR(mean(u1, window), 0.0, 0.05);

        // A period mark at every period, and sample times 1 / 18000 s apart
        // (at 60 Hz the nominal period is a whole number of 10-ns counts).
        for (unsigned int k = 0; k < window; ++k) {
            EXPECT_EQ((q[k].mEvent & oxadc::kEventPeriodMark) != 0, k % c.period == 0) << k;
        }
        const auto ns = [](const strEQT& e) {
            return static_cast<long long>(e.mTime.tv_sec) * 1000000000LL + e.mTime.tv_nsec;
        };
        EXPECT_NEAR(static_cast<double>(ns(q[window]) - ns(q[0])), 0.2e9, 1000.0);
        EXPECT_NEAR(static_cast<double>(ns(q[1]) - ns(q[0])), 1e9 / 18000.0, 2.0);
        // The first sample of a period is at the upward zero crossing.
        EXPECT_GE(u1[0], 0.0f);
        EXPECT_LT(u1[c.period - 1], 0.0f);
    }
}

TEST(SamplePath, TheBlockAfterAnOverflowIsMarkedInTheQualityBuffer)
{
    Chain chain("SampleBufferWriter");
    ASSERT_TRUE(chain.start(50, R"("faults": [{"kind": "overflow", "at": 0.5}])"));
    std::vector<struct_pru_sample> block(90);
    ASSERT_TRUE(chain.skipReset(block));
    std::uint32_t next = 0;
    bool overflowed = false;
    for (int i = 0; i < 400 && !overflowed; ++i) {
        const int code = chain.reader.getAdcSamples(block.data(), 90);
        if (code == OxDevice::ReadOverflowError) {
            overflowed = true;
        } else {
            ASSERT_EQ(code, 0);
            next = chain.writer.adjustAndCopySamplesToRingbuffer(block.data(), 90) + 90;
        }
    }
    ASSERT_TRUE(overflowed);
    int code = OxDevice::ReadOverflowError;
    for (int i = 0; i < 20 && code != 0; ++i) {
        code = chain.reader.getAdcSamples(block.data(), 90);
    }
    ASSERT_EQ(code, 0);
    EXPECT_EQ(chain.writer.adjustAndCopySamplesToRingbuffer(block.data(), 90), next);
    const strEQT* q = chain.qualityRing() + next;
    EXPECT_NE(q[0].mQuality & QualityFlags::AdcDevReadError, 0u);
    EXPECT_NE(q[0].mQuality & QualityFlags::ModuleReset, 0u);
    for (unsigned int k = 1; k < 90; ++k) {
        EXPECT_EQ(q[k].mQuality & QualityFlags::AdcDevReadError, 0u) << k;
    }
    // The samples themselves are the signal's, calibrated.
    EXPECT_LT(std::fabs(chain.ring("U1N")[next + 45]), 230.0f * std::sqrt(2.0f) * 1.001f);
}

} // namespace
