#include "FftStateMachine.h"

#include "ErrorManagement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <functional>
#include <thread>

namespace {

// A spectrum block whose lines hold the given RMS values (imaginary parts,
// that is sine phase 0) and whose results are marked as not yet written.
std::unique_ptr<FftCalcGrpParam> spectrum(std::initializer_list<std::pair<int, float>> lines)
{
    auto p = std::make_unique<FftCalcGrpParam>();
    for (const auto& l : lines) {
        p->im[l.first] = -l.second;
    }
    for (int h = 0; h < FftCalcGrpParam::kOrders; ++h) {
        p->groupValues[h] = -1.0f;
        p->phases[h] = -1.0f;
        p->interharmonicValues[h] = -1.0f;
    }
    return p;
}

FftCalcGrpParam::FftCalcConfig config(bool absolute, unsigned int linesPerOrder)
{
    FftCalcGrpParam::FftCalcConfig c;
    c.absolute = absolute;
    c.fundamentalLine = linesPerOrder;
    c.orderLimit = linesPerOrder == 10 ? 90 : 75;
    return c;
}

TEST(FftStateMachine, WalkEndsWhereTheStepsRunOut)
{
    FftStateTable table(10);
    const auto c = config(true, 10);
    struct Case
    {
        int steps;
        int nextLine;
        bool harmonic50Written;
    } cases[] = {{503, 502, true}, {501, 500, false}, {901, 900, true}};
    for (const Case& k : cases) {
        auto p = spectrum({{10, 100.0f}, {501, 3.0f}});
        p->prepareWalk(c, 1.0f);
        table.machine().execute(*p, k.steps);
        EXPECT_EQ(p->line, k.nextLine) << k.steps;
        if (k.harmonic50Written) {
            EXPECT_FLOAT_EQ(p->groupValues[50], 3.0f) << k.steps; // the upper neighbour's line
        } else {
            EXPECT_EQ(p->groupValues[50], -1.0f) << k.steps;
        }
    }
    EXPECT_EQ(table.stepsFor(90), 901);
}

TEST(FftStateMachine, HarmonicsAndInterharmonicsOfARelativeWalk)
{
    struct Case
    {
        int linesPerOrder;
        int harmonics;
    } cases[] = {{10, 90}, {12, 75}};
    for (const Case& k : cases) {
        const int f = k.linesPerOrder;
        FftStateTable table(f);
        const auto c = config(false, static_cast<unsigned int>(f));
        // Fundamental 230 (RMS), 5 % fifth harmonic, 1 % interharmonic on a
        // line between orders 3 and 4, 2 % in the line above the seventh.
        auto p = spectrum({{f, 230.0f}, {5 * f, 11.5f}, {3 * f + 4, 2.3f}, {7 * f + 1, 4.6f}});
        p->prepareWalk(c, 2.0f); // amplitude factor sqrt 2, squared
        table.machine().execute(*p, table.stepsFor(k.harmonics));
        SCOPED_TRACE(f);
        EXPECT_NEAR(p->groupValues[1], 230.0f, 1e-3);
        EXPECT_NEAR(p->groupValues[5], 5.0f, 1e-5);
        EXPECT_NEAR(p->groupValues[7], 2.0f, 1e-5); // the subgroup takes the neighbour
        EXPECT_NEAR(p->groupValues[4], 0.0f, 1e-6);
        EXPECT_NEAR(p->interharmonicValues[3], 1.0f, 1e-5);
        EXPECT_NEAR(p->interharmonicValues[2], 0.0f, 1e-6);
        EXPECT_NEAR(p->interharmonicValues[7], 2.0f, 1e-5); // the upper neighbour opens the group above
        EXPECT_NEAR(p->harmonicDistortion, 5.0f, 1e-5); // harmonic lines only
        EXPECT_NEAR(p->subgroupDistortion, std::sqrt(25.0f + 4.0f), 1e-4);
        EXPECT_EQ(p->harmonicContent, 0.0f);
        EXPECT_NEAR(p->phases[5], 0.0f, 1e-3); // sine phase 0
        EXPECT_NEAR(p->phases[1], 0.0f, 1e-4);
        // Every order below the harmonic count is written, the complex
        // values only up to 50.
        EXPECT_NE(p->groupValues[k.harmonics - 1], -1.0f);
        EXPECT_NE(p->phases[k.harmonics - 1], -1.0f);
        EXPECT_NE(p->interharmonicValues[k.harmonics - 1], -1.0f);
        if (k.harmonics < FftCalcGrpParam::kOrders) {
            EXPECT_EQ(p->groupValues[k.harmonics], -1.0f);
        }
        EXPECT_EQ(p->complexValues[5], std::complex<float>(0.0f, -11.5f));
        EXPECT_EQ(p->complexValues[51], std::complex<float>(0.0f, 0.0f));
    }
}

TEST(FftStateMachine, FundamentalOnlyAndZeroFundamental)
{
    FftStateTable table(10);
    struct Case
    {
        bool absolute;
        float fundamental;
        float h1;
    } cases[] = {{false, 230.0f, 230.0f}, {true, 5.0f, 5.0f * std::sqrt(2.0f)}, {false, 0.0f, 0.0f}};
    for (const Case& k : cases) {
        const auto c = config(k.absolute, 10);
        auto p = spectrum({{10, k.fundamental}, {20, k.fundamental == 0.0f ? 7.0f : 0.0f}});
        p->prepareWalk(c, 2.0f);
        table.machine().execute(*p, 901);
        EXPECT_NEAR(p->groupValues[1], k.h1, 1e-4);
        EXPECT_EQ(p->harmonicDistortion, 0.0f);
        EXPECT_EQ(p->subgroupDistortion, 0.0f);
        EXPECT_EQ(p->groupValues[2], 0.0f); // a zero fundamental scales everything to 0
    }
}

TEST(FftStateMachine, AbsoluteWalkGivesContentsAndRatios)
{
    FftStateTable table(10);
    const auto c = config(true, 10);
    // 10 A fundamental, 1 A third harmonic (RMS); K = 2 gives peak values.
    auto p = spectrum({{10, 10.0f}, {30, 1.0f}});
    p->prepareWalk(c, 2.0f);
    table.machine().execute(*p, 901);
    EXPECT_NEAR(p->groupValues[3], std::sqrt(2.0f), 1e-5);
    EXPECT_NEAR(p->harmonicContent, std::sqrt(2.0f), 1e-5);
    EXPECT_NEAR(p->subgroupContent, std::sqrt(2.0f), 1e-5);
    EXPECT_NEAR(p->harmonicDistortion, 10.0f, 1e-4);
    EXPECT_NEAR(p->subgroupDistortion, 10.0f, 1e-4);
    EXPECT_NEAR(p->groupValues[0], 0.0f, 1e-6);
}

TEST(FftStateMachine, SmallHarmonicsLoseTheirPhaseOnly)
{
    FftStateTable table(10);
    const auto c = config(false, 10);
    auto p = spectrum({{10, 100.0f}, {30, 0.05f}, {40, 2.0f}});
    p->re[30] = 0.05f; // 45 degrees, but 0.07 % is below the threshold of 0.1 %
    p->re[40] = 2.0f;
    p->prepareWalk(c, 2.0f);
    table.machine().execute(*p, 901);
    EXPECT_NEAR(p->groupValues[3], 0.0707f, 1e-4);
    EXPECT_EQ(p->phases[3], 0.0f);
    EXPECT_NEAR(p->phases[4], 45.0f, 0.5f); // the polynomial arc tangent
}

TEST(FftStateMachine, FastAngleFollowsTheArcTangent)
{
    for (int d = -179; d <= 179; d += 7) {
        const float phi = static_cast<float>(d) * 3.14159265f / 180.0f;
        // A component of phase phi: re = sin(phi), im = -cos(phi).
        const float angle = FftStateHarm::fastAngle(std::sin(phi), -std::cos(phi)) * 57.29578f;
        EXPECT_NEAR(angle, static_cast<float>(d), 0.6f) << d; // the polynomial's error
    }
}

TEST(FftStateMachine, UnknownTargetIsReported)
{
    FftStateInterHarm a(2);
    FftStateInterHarm b(1);
    FftStateInterHarm c(1);
    const FftStateMachine::stateTableItem rows[] = {
        {QStringLiteral("A"), &a, QStringLiteral("B")},
        {QStringLiteral("B"), &b, QStringLiteral("Nowhere")},
        {QStringLiteral("C"), &c, QStringLiteral("A")},
    };
    const int errors = ErrorManagement::count();
    FftStateMachine m(rows, 3);
    EXPECT_EQ(ErrorManagement::count(), errors + 1);
    EXPECT_EQ(ErrorManagement::lastError().text, QStringLiteral("Target of the Transition does not exist!"));
    EXPECT_EQ(a.next(), &b);
    EXPECT_EQ(b.next(), nullptr);
    EXPECT_EQ(c.next(), nullptr); // rows after the failure stay unlinked
    // A walk stops where the links end.
    FftCalcGrpParam p;
    const auto cfg = config(false, 10);
    p.prepareWalk(cfg, 1.0f);
    m.execute(p, 10);
    EXPECT_EQ(p.line, 3);
}

// Each table owns its states: walks in two threads at once give the same
// results as one walk alone.
TEST(FftStateMachine, TablesOfTwoThreadsDoNotShareStates)
{
    const auto c = config(false, 10);
    auto reference = spectrum({{10, 230.0f}, {50, 11.5f}, {37, 2.3f}});
    FftStateTable single(10);
    reference->prepareWalk(c, 2.0f);
    single.machine().execute(*reference, 901);

    auto work = [&c, &reference](int& mismatches) {
        FftStateTable own(10);
        for (int i = 0; i < 200; ++i) {
            auto p = spectrum({{10, 230.0f}, {50, 11.5f}, {37, 2.3f}});
            p->prepareWalk(c, 2.0f);
            own.machine().execute(*p, 901);
            for (int h = 0; h < FftCalcGrpParam::kOrders; ++h) {
                if (p->groupValues[h] != reference->groupValues[h]
                    || p->interharmonicValues[h] != reference->interharmonicValues[h]) {
                    ++mismatches;
                }
            }
        }
    };
    int m1 = 0;
    int m2 = 0;
    std::thread t1(work, std::ref(m1));
    std::thread t2(work, std::ref(m2));
    t1.join();
    t2.join();
    EXPECT_EQ(m1, 0);
    EXPECT_EQ(m2, 0);
}

} // namespace
