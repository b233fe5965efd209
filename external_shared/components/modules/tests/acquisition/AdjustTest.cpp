// Calibration curves: interpolation over the signal level, unusable curves,
// phase pairs and their frequency dependence, levels from square sums.

#include "Adjust.h"
#include "InputFactors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

struct Curves {
    Adjust::strAdjustCurve c[Adjust::NumChannels] {};
};

Adjust::strAdjustPoint point(float amplitude, float gain, float offset = 0, float phi = 0)
{
    return Adjust::strAdjustPoint {amplitude, gain, offset, std::sin(phi), std::cos(phi)};
}

Curves twoPointCurves(bool phase = false)
{
    Curves k;
    for (auto& curve : k.c) {
        curve.phaseSwitch = phase;
        curve.numberOfPoints = 2;
        curve.points[0] = point(10.0f, 1.0f, 0.5f, 0.1f);
        curve.points[1] = point(100.0f, 1.1f, 1.5f, 0.3f);
    }
    return k;
}

std::vector<float> gains(const Adjust& a)
{
    std::vector<float> g(Adjust::NumChannels);
    a.getAdjustGain(g.data());
    return g;
}

TEST(Adjust, GainAndOffsetFollowTheLevelBetweenThePoints)
{
    const struct { float rms; float gain; float offset; } cases[] = {
        {55.0f, 1.05f, 1.0f}, {5.0f, 1.0f, 0.5f}, {10.0f, 1.0f, 0.5f}, {500.0f, 1.1f, 1.5f}, {100.0f, 1.1f, 1.5f},
    };
    for (const auto& c : cases) {
        Adjust a;
        Curves k = twoPointCurves();
        a.config(k.c, 50.0f, 360, false, false);
        const std::vector<float> rms(Adjust::NumChannels, c.rms);
        a.calculateAdjustValuesRms(rms.data(), 50.0f);
        std::vector<float> offsets(Adjust::NumChannels);
        a.getAdjustOffset(offsets.data());
        EXPECT_NEAR(gains(a)[3], c.gain, 1e-6) << c.rms;
        EXPECT_NEAR(offsets[7], c.offset, 1e-6) << c.rms;
    }
    // Several points: the segment that holds the level.
    Adjust a;
    Curves k;
    k.c[0].numberOfPoints = 4;
    k.c[0].points[0] = point(1, 1.0f);
    k.c[0].points[1] = point(2, 2.0f);
    k.c[0].points[2] = point(4, 4.0f);
    k.c[0].points[3] = point(8, 0.0f);
    a.config(k.c, 50.0f, 360, false, false);
    const float rms[Adjust::NumChannels] = {6.0f};
    a.calculateAdjustValuesRms(rms, 50.0f);
    EXPECT_NEAR(gains(a)[0], 2.0f, 1e-6);
}

TEST(Adjust, EqualAmplitudesAndUnusableCurves)
{
    EXPECT_EQ(Adjust::interpolate(3.0f, 7.0f, 3.0f, 9.0f, 3.0f), 7.0f);

    Adjust a;
    Curves k = twoPointCurves();
    k.c[0].points[1] = point(10.0f, 2.0f); // same amplitude as point 1
    k.c[1].numberOfPoints = 0;
    k.c[2].numberOfPoints = 21;
    k.c[3].numberOfPoints = -1;
    k.c[3].points[0] = Adjust::strAdjustPoint {};
    a.config(k.c, 50.0f, 360, false, false);
    // config takes point 1 of every usable curve; unusable curves keep the
    // gain they had (here the default), never the zeroed point.
    EXPECT_EQ(gains(a)[3], InputFactors::sBaseDefaultInputFactors[3]);
    EXPECT_EQ(gains(a)[1], InputFactors::sBaseDefaultInputFactors[1]);
    const std::vector<float> rms(Adjust::NumChannels, 10.0f);
    const std::vector<float> before = gains(a);
    a.calculateAdjustValuesRms(rms.data(), 50.0f);
    const std::vector<float> after = gains(a);
    EXPECT_EQ(after[0], 1.0f);
    EXPECT_TRUE(std::isfinite(after[0]));
    EXPECT_EQ(after[1], before[1]);
    EXPECT_EQ(after[2], before[2]);
}

TEST(Adjust, PhasePairsAndTheirFrequencyDependence)
{
    // Without the phase switch config sets sin 0 and cos 1.
    {
        Adjust a;
        Curves k = twoPointCurves(false);
        a.config(k.c, 50.0f, 360, false, false);
        float s[8], c[8];
        a.getAdjustPhi(s, c, 0, 8);
        EXPECT_EQ(s[4], 0.0f);
        EXPECT_EQ(c[4], 1.0f);
    }
    const struct { float f; bool inverted; float angle; } cases[] = {
        {50.0f, false, 0.2f}, {100.0f, false, 0.4f}, {100.0f, true, 0.1f},
    };
    for (const auto& c : cases) {
        Adjust a;
        Curves k = twoPointCurves(true);
        a.config(k.c, 50.0f, 360, true, c.inverted);
        const std::vector<float> rms(Adjust::NumChannels, 55.0f); // angle 0.2 interpolated
        a.calculateAdjustValuesRms(rms.data(), c.f);
        float s[2], co[2];
        a.getAdjustPhi(s, co, 5, 2);
        EXPECT_NEAR(std::atan2(s[0], co[0]), c.angle, 2e-3) << c.f << " " << c.inverted;
    }
}

TEST(Adjust, LevelsFromTheDriversSquareSums)
{
    Adjust a;
    Curves k = twoPointCurves();
    for (auto& curve : k.c) {
        curve.points[0] = point(10.0f, 1.0f);
        curve.points[1] = point(100.0f, 2.0f);
    }
    a.config(k.c, 50.0f, 128, false, false);
    // sum * 128 / n = sum: RMS = sqrt(sum) x gain of the last point (2).
    // 27.5^2 gives RMS 55, between the points; a sum near the top of the
    // 32-bit range must not overflow.
    unsigned int sums[8] = {756, 756, 756, 756, 756, 756, 756, 4294967295u};
    a.calculateAdjustValuesSqareSum(sums, 50.0f);
    const float expected = (std::sqrt(756.0f) * 2 - 10) / 90 + 1;
    EXPECT_NEAR(gains(a)[0], expected, 1e-4);
    EXPECT_EQ(gains(a)[7], 2.0f);
}

} // namespace
