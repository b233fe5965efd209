/*
 * Checks the calculator's spectrum against a direct double-precision DFT, its RMS scaling against
 * synthetic sines, its refusal of unsupported lengths and its use from two threads. testSignal and
 * dft supply input and reference to the length tests and the thread test. The scaling tests build
 * a sine of known amplitude and phase instead, so their expected values follow from arithmetic.
 */
#include "FftCalculator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<float> testSignal(unsigned int n)
{
    std::vector<float> x(n);
    for (unsigned int i = 0; i < n; ++i) {
        // The quadratic phase makes the frequency climb along the window, which spreads energy
        // over many lines; the constant fills the DC line.
        x[i] = static_cast<float>(3.0 * std::sin(0.013 * i * i) + 0.5 * std::cos(1.7 * i) + 0.25);
    }
    return x;
}

// Plain DFT in double precision, the independent reference.
std::complex<double> dft(const std::vector<float>& x, unsigned int k)
{
    std::complex<double> sum;
    const double n = static_cast<double>(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        sum += static_cast<double>(x[i]) * std::polar(1.0, -2.0 * M_PI * k * static_cast<double>(i) / n);
    }
    return sum;
}

class FftLengths : public ::testing::TestWithParam<unsigned int>
{
};

TEST_P(FftLengths, EveryLineEqualsThePlainDftIncludingTheMirror)
{
    const unsigned int n = GetParam();
    const std::vector<float> x = testSignal(n);
    FftCalculator fft;
    ASSERT_TRUE(fft.getFftMethod(n, 1.0f));
    // The buffers have full size and hold a marker value, so a write just past line n - 1 shows up
    // at the end of the test.
    std::vector<float> re(FftCalculator::kMaxLength, -1.0f);
    std::vector<float> im(FftCalculator::kMaxLength, -1.0f);
    fft.fft_complete(x.data(), re.data(), im.data());
    // Single-precision error grows with the strongest lines, so the tolerance is relative to the
    // peak; one relative to each line would be too strict for nearly empty lines.
    double peak = 0.0;
    for (unsigned int k = 0; k < n; ++k) {
        peak = std::max(peak, std::abs(dft(x, k)));
    }
    for (unsigned int k = 0; k < n; ++k) {
        const std::complex<double> expected = dft(x, k);
        EXPECT_NEAR(re[k], expected.real(), 1e-5 * peak) << "line " << k;
        EXPECT_NEAR(im[k], expected.imag(), 1e-5 * peak) << "line " << k;
    }
    if (n < FftCalculator::kMaxLength) {
        EXPECT_EQ(re[n], -1.0f);
        EXPECT_EQ(im[n], -1.0f);
    }
}

// 7 is odd and so has no line at exactly n / 2; with 2 the mirror loop has no line to fill.
INSTANTIATE_TEST_SUITE_P(Lengths, FftLengths, ::testing::Values(1800u, 900u, 360u, 7u, 2u),
                         [](const ::testing::TestParamInfo<unsigned int>& info) {
                             return "Length" + std::to_string(info.param);
                         });

struct ScaleCase
{
    unsigned int length;
    unsigned int line;
    double amplitude; // peak
    double phaseDeg;
    float scale;
};

std::string nameOf(const ScaleCase& c)
{
    // googletest needs unique parameter names, so two cases with equal length and line would
    // collide even if their scale differed.
    return "Length" + std::to_string(c.length) + "Line" + std::to_string(c.line);
}

// googletest finds this overload by argument-dependent lookup and prints the name instead of the
// raw bytes.
void PrintTo(const ScaleCase& c, std::ostream* os)
{
    *os << nameOf(c);
}

class RmsScale : public ::testing::TestWithParam<ScaleCase>
{
};

TEST_P(RmsScale, LineMagnitudeIsTheRmsValueAndItsAngleThePhase)
{
    const ScaleCase c = GetParam();
    std::vector<float> x(c.length);
    const double phi = c.phaseDeg * M_PI / 180.0;
    for (unsigned int i = 0; i < c.length; ++i) {
        x[i] = static_cast<float>(c.amplitude * std::sin(2.0 * M_PI * c.line * i / c.length + phi) + 12.5);
    }
    FftCalculator fft;
    ASSERT_TRUE(fft.getFftMethod(c.length, c.scale));
    std::vector<float> re(c.length), im(c.length);
    fft.fft_complete(x.data(), re.data(), im.data());
    fft.rms_Scale(re.data(), im.data());
    // A peak of 325.27 at scale 1 gives 230.0; 100 at scale 0.5 gives 35.36.
    const double rms = c.amplitude / std::sqrt(2.0) * c.scale;
    EXPECT_NEAR(std::hypot(re[c.line], im[c.line]), rms, 1e-4 * rms);
    double angle = std::atan2(re[c.line], -im[c.line]) * 180.0 / M_PI;
    // remainder folds the difference into -180 to 180, so angles a full turn apart count as equal.
    EXPECT_NEAR(std::remainder(angle - c.phaseDeg, 360.0), 0.0, 1e-3);
    // The DC line carries sqrt(2) times the mean.
    EXPECT_NEAR(re[0], 12.5 * std::sqrt(2.0) * c.scale, 1e-4 * 12.5);
    EXPECT_NEAR(im[0], 0.0, 1e-4);
    // Nothing leaks into the other lines of a coherent window.
    EXPECT_NEAR(std::hypot(re[c.line + 1], im[c.line + 1]), 0.0, 1e-4 * rms);
}

INSTANTIATE_TEST_SUITE_P(Cases, RmsScale,
                         ::testing::Values(ScaleCase{1800, 10, 325.27, 0.0, 1.0f}, ScaleCase{1800, 50, 16.26, -73.0, 1.0f},
                                           ScaleCase{1800, 12, 100.0, 135.0, 0.5f}, ScaleCase{360, 1, 1.0, 90.0, 1.0f}),
                         [](const auto& info) { return nameOf(info.param); });

TEST(FftCalculator, RefusesUnsupportedLengthsAndLeavesOutputsUntouchedWhenUnprepared)
{
    FftCalculator fft;
    EXPECT_FALSE(fft.getFftMethod(0, 1.0f));
    EXPECT_FALSE(fft.getFftMethod(1, 1.0f));
    EXPECT_FALSE(fft.getFftMethod(FftCalculator::kMaxLength + 1, 1.0f));
    EXPECT_FALSE(fft.getFftMethod(1800, std::nanf("")));
    // Still the initial 0, so none of the refused calls stored a length.
    EXPECT_EQ(fft.length(), 0u);
    std::vector<float> x(16, 1.0f), re(16, 7.0f), im(16, 7.0f);
    fft.fft_complete(x.data(), re.data(), im.data());
    fft.rms_Scale(re.data(), im.data());
    EXPECT_EQ(re[0], 7.0f);
    EXPECT_EQ(im[3], 7.0f);
}

TEST(FftCalculator, CalculatorsOfDifferentLengthsRunSideBySideInThreads)
{
    auto worker = [](unsigned int n, bool* ok) {
        FftCalculator fft;
        *ok = fft.getFftMethod(n, 1.0f);
        const std::vector<float> x = testSignal(n);
        std::vector<float> re(n), im(n);
        const std::complex<double> expected = dft(x, 3);
        // Repeated rounds make it likely that the threads overlap; the first mismatch ends the
        // loop and leaves the flag false.
        for (int round = 0; round < 200 && *ok; ++round) {
            fft.fft_complete(x.data(), re.data(), im.data());
            *ok = std::abs(std::complex<double>(re[3], im[3]) - expected) < 1e-3 * std::abs(expected) + 1e-3;
        }
    };
    // Each thread writes its own flag, which is read only after join, so the test itself adds no
    // data race.
    bool ok1 = false, ok2 = false;
    std::thread a(worker, 1800u, &ok1);
    std::thread b(worker, 600u, &ok2);
    a.join();
    b.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
}

} // namespace
