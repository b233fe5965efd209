// The logarithmic flicker classifier with its Pst evaluation, and the
// window RMS of the sum of four current streams.

#include "KirchhoffCalculation.h"
#include "LogarithmicHistogram.h"
#include "TestRing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

TEST(LogarithmicHistogram, ClassBoundsAndClassification)
{
    EXPECT_NEAR(LogarithmicHistogram::sLogTable[0], 0.00316228f, 1e-8);
    EXPECT_NEAR(LogarithmicHistogram::sLogTable[255], 951.734f, 1e-2);
    const std::vector<std::pair<float, int>> cases = {
        {0.001f, 0}, {0.0f, 0}, {-1.0f, 0}, {0.00316228f, 0}, {1.0f, 116}, {1.01f, 116},
        {LogarithmicHistogram::sLogTable[117], 117}, {951.8f, 255}, {5000.0f, 255}, {NAN, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(LogarithmicHistogram::classOf(c.first), c.second) << c.first;
    }

    auto h = std::make_unique<LogarithmicHistogram>();
    const float values[] = {0.001f, 1.0f, 1.0f, 2000.0f};
    h->updateHistogram(values, 4);
    EXPECT_EQ(h->getHistogram()[0], 1u);
    EXPECT_EQ(h->getHistogram()[116], 2u);
    EXPECT_EQ(h->getHistogram()[255], 1u);
    h->accumulate();
    h->updateHistogram(values, 2); // the current histogram starts again
    EXPECT_EQ(h->getHistogram()[116], 1u);
    h->accumulate();
    EXPECT_EQ(h->getAgregatedHistogram()[116], 3u);
    EXPECT_EQ(h->getAgregatedHistogram()[0], 2u);
    h->resetAgregatedHistogram();
    EXPECT_EQ(h->getAgregatedHistogram()[116], 0u);

    const float pinst[] = {3.0f, 1200.0f, 7.0f};
    EXPECT_FLOAT_EQ(h->get_max_pinst(1, pinst), 3.0f);
    EXPECT_FLOAT_EQ(h->get_max_pinst(3, pinst), 1000.0f);
    EXPECT_FLOAT_EQ(h->get_max_pinst(0, pinst), 3.0f); // one value at least
}

TEST(LogarithmicHistogram, PercentilesAndPst)
{
    const float ones[15] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_NEAR(LogarithmicHistogram::calculatePst(ones), 0.7139f, 1e-4);

    auto h = std::make_unique<LogarithmicHistogram>();
    float p[15];
    // An empty histogram gives no levels.
    h->calculateProbabilityValues(h->getAgregatedHistogram(), 256, 0.0f, p);
    for (float v : p) {
        EXPECT_EQ(v, 0.0f);
    }

    // A constant flicker level: every percentile lies in its class.
    std::vector<float> constant(1000, 2.0f);
    h->updateHistogram(constant.data(), 1000);
    h->accumulate();
    h->calculateProbabilityValues(h->getAgregatedHistogram(), 256, 0.0f, p);
    const int k = LogarithmicHistogram::classOf(2.0f);
    for (float v : p) {
        EXPECT_GE(v, LogarithmicHistogram::sLogTable[static_cast<std::size_t>(k)] * 0.999f);
        EXPECT_LE(v, LogarithmicHistogram::sLogTable[static_cast<std::size_t>(k + 1)] * 1.001f);
    }

    // A ramp over two decades: the level exceeded by x % of the values is
    // about the (100 - x)-th percentile of the ramp (within one class).
    std::vector<float> ramp(100000);
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        ramp[i] = static_cast<float>(0.1 * std::pow(100.0, static_cast<double>(i) / ramp.size()));
    }
    h->resetAgregatedHistogram();
    h->updateHistogram(ramp.data(), static_cast<unsigned int>(ramp.size()));
    h->accumulate();
    h->calculateProbabilityValues(h->getAgregatedHistogram(), 256, 0.0f, p);
    for (int i = 0; i < 15; ++i) {
        const double share = 1.0 - LogarithmicHistogram::sPercentiles[i] / 100.0;
        const double expected = 0.1 * std::pow(100.0, share);
        EXPECT_NEAR(std::log10(p[i]), std::log10(expected), 11.0 / 512.0) << LogarithmicHistogram::sPercentiles[i];
    }
    for (int i = 1; i < 15; ++i) {
        EXPECT_LE(p[i], p[i - 1]);
    }
}

// Steps a calculation over `blocks` blocks of 90 samples inside one window.
float oneWindow(BaseCalculation& c, int blocks)
{
    c.configRmsCalculationVariants(0x1, 0x2, BaseCalculation::Variant0);
    bool valid = false;
    bool reset = false;
    float value = 0.0f;
    c.calcSingleRms(0x1, 0, valid, value, reset);
    for (int b = 0; b < blocks; ++b) {
        c.calcSingleRms(b + 1 == blocks ? 0x2 : 0x0, 90, valid, value, reset);
    }
    EXPECT_TRUE(valid);
    return value;
}

std::vector<float> sine(double rms, double degrees, int n)
{
    std::vector<float> v(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        v[static_cast<std::size_t>(k)] =
            static_cast<float>(rms * std::sqrt(2.0) * std::sin(2.0 * M_PI * k / 360 + degrees * M_PI / 180.0));
    }
    return v;
}

TEST(KirchhoffCalculation, ResidualOfFourCurrentStreams)
{
    struct Case
    {
        double neutral; // RMS of the fourth stream, in phase with the first
        double degrees;
        double expected;
    };
    // Three balanced phases sum to zero; the neutral then is the residual.
    const std::vector<Case> cases = {{0.0, 0, 0.0}, {0.3, 0, 0.3}, {0.3, 180, 0.3}};
    for (const Case& c : cases) {
        TestRing<float> i1(QStringLiteral("I1"));
        TestRing<float> i2(QStringLiteral("I2"));
        TestRing<float> i3(QStringLiteral("I3"));
        TestRing<float> in(QStringLiteral("IN"));
        RB_ReadPointer<float>* r1 = i1.reader();
        RB_ReadPointer<float>* r2 = i2.reader();
        RB_ReadPointer<float>* r3 = i3.reader();
        RB_ReadPointer<float>* rn = in.reader();
        i1.write(sine(10, 0, 720));
        i2.write(sine(10, 240, 720));
        i3.write(sine(10, 120, 720));
        in.write(sine(c.neutral, c.degrees, 720));
        KirchhoffCalculation k;
        k.setPointers(r1, r2, r3, rn);
        EXPECT_NEAR(oneWindow(k, 8), c.expected, 2e-3) << c.neutral;
    }
}

} // namespace
