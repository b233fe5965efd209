/*
 * Builds ten periods of a 50 Hz signal, transforms them and checks what the calculator derives
 * from the spectrum: group values, distortion figures, complex values, suppression of low levels
 * and the mains signalling voltage. The fixture's analyse() fills the calculator and both result
 * arrays, so its tests call that first and then read the arrays or ask for derived figures. The
 * last test works without the fixture and checks the correction table for samples summed in pairs.
 */
#include "FftCalculator.h"
#include "HarmonicSubgroup.h"
#include "SinusCardinalis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

namespace {

struct Component
{
    double frequency; // Hz
    double rms;
    double phaseDeg;
};

// A window of 10 periods of 50 Hz at `perPeriod` samples per period.
std::vector<float> window(const std::vector<Component>& parts, unsigned int perPeriod, unsigned int periods = 10)
{
    const unsigned int n = perPeriod * periods;
    // Ten periods last 0.2 s, so spectral lines lie 5 Hz apart whatever perPeriod is, and a
    // component at a multiple of 5 Hz falls on exactly one line.
    const double rate = 50.0 * perPeriod;
    std::vector<float> x(n, 0.0f);
    for (unsigned int i = 0; i < n; ++i) {
        double v = 0.0;
        for (const Component& c : parts) {
            // The factor sqrt(2) turns rms into peak. At 0 Hz only the phase is left, so 90
            // degrees gives a constant of rms * sqrt(2).
            v += c.rms * std::sqrt(2.0) * std::sin(2.0 * M_PI * c.frequency * i / rate + c.phaseDeg * M_PI / 180.0);
        }
        x[i] = static_cast<float>(v);
    }
    return x;
}

struct Spectrum
{
    std::vector<float> re = std::vector<float>(1800);
    std::vector<float> im = std::vector<float>(1800);
};

Spectrum transform(const std::vector<float>& input, float scale)
{
    FftCalculator fft;
    // ASSERT_TRUE needs a function returning void, so a refused length is reported here but does
    // not end the test.
    EXPECT_TRUE(fft.getFftMethod(static_cast<unsigned int>(input.size()), scale));
    Spectrum s;
    fft.fft_complete(input.data(), s.re.data(), s.im.data());
    fft.rms_Scale(s.re.data(), s.im.data());
    return s;
}

class Groups : public ::testing::Test
{
protected:
    pq::HarmonicSubgroup sub{1800};
    // No rms value is negative, so an entry the calculation fails to write shows up in the tests.
    std::vector<float> h = std::vector<float>(90, -1.0f);
    std::vector<float> ih = std::vector<float>(90, -1.0f);

    void analyse(const std::vector<Component>& parts)
    {
        // 180 samples per period: 1800 samples, 10 lines per order.
        const Spectrum s = transform(window(parts, 180), 1.0f);
        // The group calls take no spectrum themselves, so they must follow calculateSquares. The
        // spectrum is gone when this returns; later figures come from what the calculator holds.
        sub.setParameters(10, 90);
        sub.calculateSquares(s.re.data(), s.im.data());
        sub.calculateSubGroup(h.data(), 0);
        sub.calculateCenteredInterharmonicGroup(ih.data());
    }
};

TEST_F(Groups, FifthHarmonicOfFivePercentGivesSubgroupAndThdOfFivePercent)
{
    analyse({{50, 230.0, 0.0}, {250, 11.5, 30.0}});
    EXPECT_NEAR(h[1], 230.0, 1e-3);
    EXPECT_NEAR(h[5], 11.5, 1e-3);
    EXPECT_NEAR(h[3], 0.0, 1e-3);
    EXPECT_NEAR(sub.calculateThd(), 5.0, 1e-3);
    EXPECT_NEAR(sub.calculateThdS(h.data()), 5.0, 1e-3);
}

TEST_F(Groups, InterharmonicOnAnExactLineLandsInItsCentredGroupOnly)
{
    analyse({{50, 230.0, 0.0}, {175, 2.0, 0.0}});
    EXPECT_NEAR(ih[3], 2.0, 1e-3);
    EXPECT_NEAR(ih[2], 0.0, 1e-3);
    EXPECT_NEAR(ih[4], 0.0, 1e-3);
    EXPECT_NEAR(h[3], 0.0, 1e-3);
    EXPECT_NEAR(h[4], 0.0, 1e-3);
    EXPECT_NEAR(sub.calculateThd(), 0.0, 1e-3);
}

TEST_F(Groups, LinesNextToAHarmonicCountInItsSubgroupButNotInTheHarmonicDistortion)
{
    // 255 Hz is the upper neighbour line of the fifth harmonic.
    analyse({{50, 100.0, 0.0}, {255, 3.0, 0.0}});
    EXPECT_NEAR(h[5], 3.0, 1e-3);
    EXPECT_NEAR(sub.calculateThd(), 0.0, 1e-3);
    EXPECT_NEAR(sub.calculateThdS(h.data()), 3.0, 1e-3);
    EXPECT_NEAR(ih[5], 0.0, 1e-3); // centred group starts two lines above
}

TEST_F(Groups, DistortionOfACurrentIsRelativeToTheReferencePeak)
{
    analyse({{50, 80.0, 0.0}, {350, 10.0, 0.0}});
    const float maxLoadRms = 100.0f;
    // The reference is passed as a peak value. 10 of 100 rms gives 10 %; relative to the
    // fundamental of 80 it would be 12.5 %.
    EXPECT_NEAR(sub.calculateTdd(maxLoadRms * std::sqrt(2.0f)), 10.0, 1e-3);
    EXPECT_NEAR(sub.calculateTddS(maxLoadRms * std::sqrt(2.0f), h.data()), 10.0, 1e-3);
    EXPECT_EQ(sub.calculateTdd(0.0f), 0.0f);
}

TEST_F(Groups, ComplexValuesAreTheHarmonicLinesUpToOrderFifty)
{
    analyse({{50, 230.0, 45.0}, {150, 10.0, -60.0}});
    // Entry 51 is a marker: it must keep its value, which shows that writing stops at order 50.
    std::vector<std::complex<float>> c(52, std::complex<float>(-9.0f, -9.0f));
    Spectrum s = transform(window({{50, 230.0, 45.0}, {150, 10.0, -60.0}}, 180), 1.0f);
    sub.calculateComplexValues(s.re.data(), s.im.data(), h.data(), c.data());
    EXPECT_NEAR(std::abs(c[1]), 230.0, 1e-3);
    // A sine of phase p has a real part proportional to sin(p) and an imaginary part proportional
    // to -cos(p), hence the swapped arguments and the sign.
    EXPECT_NEAR(std::atan2(c[1].real(), -c[1].imag()) * 180.0 / M_PI, 45.0, 1e-3);
    EXPECT_NEAR(std::abs(c[3]), 10.0, 1e-3);
    EXPECT_EQ(c[51], std::complex<float>(-9.0f, -9.0f));
}

TEST_F(Groups, LowLevelsAreSuppressedExceptTheFundamental)
{
    // With a limit of 1.0 the fundamental of 0.5 lies below it too, yet must survive.
    analyse({{50, 0.5, 0.0}, {250, 0.2, 0.0}, {350, 2.0, 0.0}});
    sub.supressLowLevels(1.0f, h.data());
    EXPECT_NEAR(h[1], 0.5, 1e-4);
    EXPECT_EQ(h[5], 0.0f);
    EXPECT_NEAR(h[7], 2.0, 1e-4);
}

TEST_F(Groups, MainsSignallingVoltageOnAndBetweenLines)
{
    analyse({{50, 230.0, 0.0}, {215, 1.5, 0.0}});
    struct Case
    {
        float line;
        double expected;
    };
    for (const Case c : {Case{43.0f, 1.5}, Case{43.02f, 1.5}, Case{42.6f, 1.5}, Case{44.0f, 0.0}, Case{-3.0f, 0.0}}) {
        sub.setMainsSignallingIndex(c.line);
        EXPECT_NEAR(sub.calculateMainSignallingVoltage(), c.expected, 1e-3) << c.line;
    }
}

// Outside input may give any float as the line: what is not a line of the
// spectrum selects line 0 (below it) or no line at all (beyond it), and no
// value reaches a conversion to an integer out of range. The window carries
// a DC part, so that a line index that went wrong and landed on 0 shows.
TEST_F(Groups, MainsSignallingLineOutsideTheSpectrumIsBounded)
{
    analyse({{50, 230.0, 0.0}, {0, 10.0 / std::sqrt(2.0), 90.0}});
    sub.setMainsSignallingIndex(0.0f);
    const float dc = sub.calculateMainSignallingVoltage();
    ASSERT_GT(dc, 1.0f);
    struct Case
    {
        float line;
        bool lineZero; // else: beyond the spectrum, 0 V
    };
    const float inf = std::numeric_limits<float>::infinity();
    for (const Case c : {Case{std::numeric_limits<float>::quiet_NaN(), true}, Case{-inf, true}, Case{inf, true},
                         Case{-1e30f, true}, Case{-0.5f, true}, Case{1800.0f, false}, Case{1800.4f, false},
                         Case{5e9f, false}, Case{1e30f, false}, Case{std::numeric_limits<float>::max(), false}}) {
        sub.setMainsSignallingIndex(c.line);
        EXPECT_EQ(sub.calculateMainSignallingVoltage(), c.lineZero ? dc : 0.0f) << c.line;
    }
}

TEST(SinusCardinalis, CompensationRestoresPairSummedHarmonics)
{
    // 10 periods at 360 samples, pair-summed into 1800 points (scale 0.5).
    const std::vector<float> raw = window({{50, 230.0, 0.0}, {250, 11.5, 0.0}, {2450, 3.0, 0.0}}, 360);
    std::vector<float> input(1800);
    for (unsigned int i = 0; i < 1800; ++i) {
        input[i] = raw[2 * i] + raw[2 * i + 1];
    }
    const Spectrum s = transform(input, 0.5f);
    std::vector<float> table(91, -1.0f);
    pq::SinusCardinalis::calculateSyncCompensation(180, 90, table.data());
    EXPECT_FLOAT_EQ(table[0], 1.0f);
    // Averaging two samples 1/360 period apart attenuates order n by cos(n * 180 / 360 degrees).
    // For order 90 that is cos(45 degrees), so the correction is sqrt(2).
    EXPECT_NEAR(table[90], std::sqrt(2.0), 1e-5);
    for (const auto& [order, rms] : {std::pair<unsigned, double>{1, 230.0}, {5, 11.5}, {49, 3.0}}) {
        const double measured = std::hypot(s.re[order * 10], s.im[order * 10]);
        // Even order 1 passes this bound: cos(0.5 degrees) is about 0.99996.
        EXPECT_LT(measured, rms * 0.99999) << order; // attenuated by the pair sums
        EXPECT_NEAR(measured * table[order], rms, 1e-4 * rms) << order;
    }
}

} // namespace
