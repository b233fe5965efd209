// The window calculations against the sampling simulator's signals; the
// expected values are those of the signals the scenarios describe.

#include "EngineTestSupport.h"
#include "FftStateMachine.h"
#include "FrequencyCalculation.h"
#include "PeriodValues.h"
#include "RmsCalculation.h"

#include "FftCalculator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using enginetest::SignalFeeder;
using enginetest::Step;

namespace {

// The nominal frequency twice: hz goes to the scenario and the expected values, setting to
// PeriodValues. The two must name the same system, or the window no longer holds whole periods of
// the simulated signal.
struct System
{
    int hz;
    EnumSysFreq setting;
};
// The frequency test picks its cases by index, so 50 Hz has to stay first and 60 Hz second.
const System kSystems[] = {{50, SysFreq50Hz}, {60, SysFreq60Hz}};

// The basic 10/12-period window of the measurement module.
void configMainWindow(MeasIntervall& m, const PeriodValues& pv)
{
    // Bit 0x1 marks a window's start and 0x2 its stop. The calculations in these tests are
    // configured with the same two bits and find their window only by them, so a change here has
    // to be made there too.
    const std::uint32_t start[1] = {0x1};
    const std::uint32_t stop[1] = {0x2};
    m.config(pv.mWindowSamples, pv.mWindowSamples, 1, start, stop, MeasIntervall::SyncAbsoluteOverlap);
}

// The tolerance is a share of the expected value, not an absolute distance: 1e-4 at 230 V allows
// 0.023 V. The expected value must not be 0, since it is the divisor.
void expectRelative(float value, double expected, double tolerance, const char* what)
{
    EXPECT_NEAR(value / expected, 1.0, tolerance) << what << ": " << value << " against " << expected;
}

// One sine of 230 V on U1N, whose RMS must come out alike in each window. The calculation is
// called for every block with that block's events and sample count, and a value is kept only where
// the call reports it valid.
TEST(SignalCalculation, TenPeriodRmsOfACoherentSine)
{
    for (const System& sys : kSystems) {
        SCOPED_TRACE(sys.hz);
        PeriodValues pv;
        pv.setSystemFrequency(sys.setting, 1, 1);
        oxsim::Scenario s = enginetest::emptyScenario(sys.hz);
        s.channels[oxsim::U1].rms = 230.0;
        SignalFeeder feeder(s);
        RmsCalculation rms;
        rms.setPointers(feeder.reader(QStringLiteral("U1N")));
        rms.configRmsCalculationVariants(0x1, 0x2, BaseCalculation::Variant0);
        MeasIntervall main;
        configMainWindow(main, pv);
        // The spare 2 blocks leave room for the last stop without reaching an eighth window. At 50
        // Hz a window is 3,600 samples or 40 blocks of 90, so 7 windows and the spare make 282
        // blocks, and the count of exactly 7 values below holds.
        std::vector<float> values;
        // Seven windows: across the end of the 21,600-entry ring.
        const int blocks = static_cast<int>(7 * pv.mWindowSamples / pv.mQuarterPeriodSamplesByRate) + 2;
        enginetest::runBlocks(feeder, {&main}, blocks, pv.mQuarterPeriodSamplesByRate, [&](const Step& st) {
            // Set anew for each block, so that a value is counted only when this very call reports
            // one.
            bool valid = false, reset = false;
            float v = 0.0f;
            rms.calcSingleRms(st.events, st.n, valid, v, reset);
            EXPECT_FALSE(reset);
            if (valid) {
                values.push_back(v);
            }
        });
        ASSERT_EQ(values.size(), 7u);
        for (float v : values) {
            expectRelative(v, 230.0, 1e-4, "U1N");
        }
    }
}

// Five calculations per phase run side by side on the same window events: voltage, current, line
// voltage, active power, and the product with the voltage a quarter period late. With 230 V, 5 A
// and 30 degrees between them, the last is the reactive power.
TEST(SignalCalculation, ThreePhaseVoltagesCurrentsAndPowers)
{
    for (const System& sys : kSystems) {
        SCOPED_TRACE(sys.hz);
        PeriodValues pv;
        pv.setSystemFrequency(sys.setting, 1, 1);
        oxsim::Scenario s = enginetest::emptyScenario(sys.hz);
        enginetest::setPhases(s, 230.0, 5.0, 30.0);
        SignalFeeder feeder(s);
        const QString u[3] = {QStringLiteral("U1N"), QStringLiteral("U2N"), QStringLiteral("U3N")};
        const QString i[3] = {QStringLiteral("I1"), QStringLiteral("I2"), QStringLiteral("I3")};
        const QString line[3] = {QStringLiteral("U12"), QStringLiteral("U23"), QStringLiteral("U31")};
        RmsCalculation rmsU[3], rmsI[3], rmsLine[3];
        PowerCalculation active[3], quarter[3];
        // Does not own the calculations; it points into the arrays above, which outlive it in this
        // loop pass. Its order gives each calculation its index in values.
        std::vector<BaseCalculation*> all;
        for (int p = 0; p < 3; ++p) {
            rmsU[p].setPointers(feeder.reader(u[p]));
            rmsI[p].setPointers(feeder.reader(i[p]));
            rmsLine[p].setPointers(feeder.reader(line[p]));
            active[p].setPointers(feeder.reader(u[p]), feeder.reader(i[p]));
            // The voltage read a quarter period earlier.
            quarter[p].setPointers(feeder.reader(u[p], static_cast<int>(pv.mQuarterPeriod)), feeder.reader(i[p]));
            // The order in this list is what the checks rely on: phase p has its results at p * 5
            // + 0 to 4, so the line voltage U23 of the second phase is at 7. A calculation added
            // here shifts them all.
            for (BaseCalculation* c : std::initializer_list<BaseCalculation*> {&rmsU[p], &rmsI[p], &rmsLine[p], &active[p], &quarter[p]}) {
                c->configRmsCalculationVariants(0x1, 0x2, BaseCalculation::Variant0);
                all.push_back(c);
            }
        }
        MeasIntervall main;
        configMainWindow(main, pv);
        std::vector<std::vector<float>> values(all.size());
        const int blocks = static_cast<int>(3 * pv.mWindowSamples / pv.mQuarterPeriodSamplesByRate);
        enginetest::runBlocks(feeder, {&main}, blocks, pv.mQuarterPeriodSamplesByRate, [&](const Step& st) {
            for (std::size_t c = 0; c < all.size(); ++c) {
                bool valid = false, reset = false;
                float v = 0.0f;
                all[c]->calcSingleRms(st.events, st.n, valid, v, reset);
                if (valid) {
                    values[c].push_back(v);
                }
            }
        });
        // The second window: the delayed readers started before the stream.
        for (int p = 0; p < 3; ++p) {
            const std::size_t base = static_cast<std::size_t>(p) * 5;
            for (std::size_t c = base; c < base + 5; ++c) {
                ASSERT_GE(values[c].size(), 2u);
            }
            expectRelative(values[base][1], 230.0, 1e-4, "U");
            expectRelative(values[base + 1][1], 5.0, 1e-4, "I");
            expectRelative(values[base + 2][1], 230.0 * std::sqrt(3.0), 1e-4, "line voltage");
            // 30 degrees is pi / 6: 230 * 5 * cos 30 = 995.93 W.
            expectRelative(values[base + 3][1], 230.0 * 5.0 * std::cos(M_PI / 6.0), 1e-4, "P");
            // Delaying the voltage by 90 degrees turns the cosine into a sine: 1150 * sin 30 =
            // 575. Only the size is checked, as the sign depends on the direction of the phase
            // shift.
            expectRelative(std::fabs(values[base + 4][1]), 230.0 * 5.0 * 0.5, 1e-4, "quarter-period product");
        }
        EXPECT_NEAR(values[2][1], 398.37f, 0.01f);
        EXPECT_NEAR(values[3][1], 995.93f, 0.05f);
    }
}

// Adds a known negative sequence to a symmetrical system and separates the two again with delayed
// readers. One calculation must give the 230 V positive sequence, the other 2 % of it, 4.6 V, and
// their ratio the 2 % put in.
TEST(SignalCalculation, NegativeSequenceUnbalance)
{
    for (const System& sys : kSystems) {
        SCOPED_TRACE(sys.hz);
        PeriodValues pv;
        pv.setSystemFrequency(sys.setting, 1, 1);
        oxsim::Scenario s = enginetest::emptyScenario(sys.hz);
        enginetest::setPhases(s, 230.0, 0.0, 0.0);
        // 2 % negative sequence: phase angles 0, +120, -120 degrees.
        const double negative[3] = {0.0, 120.0, -120.0};
        // Each phase needs a component of its own, masked to one channel, because the angle
        // differs from phase to phase.
        for (int p = 0; p < 3; ++p) {
            oxsim::Component c;
            c.harmonic = true;
            c.order = 1.0;
            c.percent = true;
            c.amplitude = 2.0;
            // The component's angle counts from the channel's own fundamental, so that angle is
            // taken off to reach the absolute one wanted. For a U2 at -120 degrees this gives 120
            // + 120 = 240.
            c.angleDeg = negative[p] - s.channels[oxsim::U1 + p].angleDeg;
            c.channels = static_cast<oxsim::ChannelMask>(1u << (oxsim::U1 + p));
            s.components.push_back(c);
        }
        SignalFeeder feeder(s);
        const int third = static_cast<int>(pv.mThirdPeriod);
        // Positive sequence: U1 + a U2 + a^2 U3, the rotations by 120 and 240
        // degrees made by reading two and one thirds of a period earlier.
        UnsymetryCalculation positive, negativeSeq;
        positive.setPointers(feeder.reader(QStringLiteral("U1N")), feeder.reader(QStringLiteral("U2N"), 2 * third),
                             feeder.reader(QStringLiteral("U3N"), third));
        // The delays of U2 and U3 are swapped against the sum above. The positive sequence then
        // cancels: U2 at -120 goes to -240 and U3 at +120 to -120, which with U1 at 0 add up to
        // nothing, while the negative sequence falls in phase.
        negativeSeq.setPointers(feeder.reader(QStringLiteral("U1N")), feeder.reader(QStringLiteral("U2N"), third),
                                feeder.reader(QStringLiteral("U3N"), 2 * third));
        positive.configRmsCalculationVariants(0x1, 0x2, BaseCalculation::Variant0);
        negativeSeq.configRmsCalculationVariants(0x1, 0x2, BaseCalculation::Variant0);
        MeasIntervall main;
        configMainWindow(main, pv);
        std::vector<float> up, un;
        const int blocks = static_cast<int>(3 * pv.mWindowSamples / pv.mQuarterPeriodSamplesByRate);
        enginetest::runBlocks(feeder, {&main}, blocks, pv.mQuarterPeriodSamplesByRate, [&](const Step& st) {
            bool valid = false, reset = false;
            float v = 0.0f;
            positive.calcSingleRms(st.events, st.n, valid, v, reset);
            if (valid) {
                up.push_back(v);
            }
            // The flag is shared by both calls. Were it left true from the first and not touched
            // by the second, a value of the positive sequence would land in un.
            valid = false;
            negativeSeq.calcSingleRms(st.events, st.n, valid, v, reset);
            if (valid) {
                un.push_back(v);
            }
        });
        ASSERT_GE(up.size(), 2u);
        ASSERT_GE(un.size(), 2u);
        expectRelative(up[1], 230.0, 1e-4, "positive sequence");
        expectRelative(un[1], 4.6, 2e-3, "negative sequence");
        EXPECT_NEAR(RmsUtils::calcUnbRatio(un[1], up[1]), 2.0f, 0.005f);
    }
}

// The frequency is set 0.05 Hz below nominal, so ten seconds hold no whole number of periods:
// 499.5 at 49.95 Hz. Counting whole periods over ten seconds would give 49.9, outside the
// tolerance, so the result has to come from the times of the marks.
TEST(SignalCalculation, TenSecondFrequencyFromThePeriodMarks)
{
    struct Case
    {
        System sys;
        double offset;
    } cases[] = {{kSystems[0], -0.05}, {kSystems[1], -0.05}};
    for (const Case& k : cases) {
        const double expected = k.sys.hz + k.offset;
        SCOPED_TRACE(expected);
        PeriodValues pv;
        pv.setSystemFrequency(k.sys.setting, 1, 1);
        oxsim::Scenario s = enginetest::emptyScenario(k.sys.hz, k.offset);
        s.channels[oxsim::U1].rms = 230.0;
        // Sampling at the nominal rate: the marks fall between samples.
        SignalFeeder feeder(s, true);
        FrequencyCalculation f;
        // Only the quality ring is read here, not the voltage: the period marks come with it.
        f.setPointers(feeder.qualityReader());
        f.configRmsCalculationVariants(0x4000, 0x8000, BaseCalculation::Variant0);
        MeasIntervall tenSeconds;
        const std::uint32_t start[1] = {0x4000};
        const std::uint32_t stop[1] = {0x8000};
        // Ten seconds at 18,000 samples a second, which is 360 samples a period at 50 Hz and 300
        // at 60 Hz. The start and stop bits are others than those of the main window.
        tenSeconds.config(180000, 180000, 1, start, stop, MeasIntervall::SyncAbsoluteOverlap);
        std::vector<float> values;
        // Kept outside the step function, unlike the other results, so that it can be checked
        // after the last block.
        Quality quality = QualityFlags::Ok;
        const int blocks = static_cast<int>(180000 / pv.mQuarterPeriodSamplesByRate) + 2;
        enginetest::runBlocks(feeder, {&tenSeconds}, blocks, pv.mQuarterPeriodSamplesByRate, [&](const Step& st) {
            bool valid = false, reset = false;
            float v = 0.0f;
            f.calcSingleRms(st.events, st.n, valid, v, quality, reset);
            if (valid) {
                values.push_back(v);
            }
        });
        ASSERT_EQ(values.size(), 1u);
        EXPECT_NEAR(values[0], expected, 0.01);
        EXPECT_NEAR(values[0], expected, 0.001); // well inside the requirement
        EXPECT_EQ(quality, QualityFlags::Ok);
    }
}

// The spectrum of one window as the spectrum module forms it: pair sums
// into an 1800-point transform, RMS scaling, and the walk with weights that
// undo the pair sums' attenuation of each order.
struct Spectrum
{
    // On the heap, so the block keeps its address when a Spectrum is moved, as when the vector of
    // spectra grows. It also makes Spectrum movable but not copyable.
    std::unique_ptr<FftCalcGrpParam> block = std::make_unique<FftCalcGrpParam>();
    FftCalcGrpParam::FftCalcConfig config;
};

// Expects twice mReducedWindowSamples values in one piece from samples on, 3,600 for the 1,800
// points, and copies them into the sums, so nothing refers to the ring afterwards.
Spectrum spectrumOf(const float* samples, const PeriodValues& pv)
{
    const unsigned int length = pv.mReducedWindowSamples;
    std::vector<float> input(length);
    for (unsigned int k = 0; k < length; ++k) {
        input[k] = samples[2 * k] + samples[2 * k + 1];
    }
    FftCalculator fft;
    // EXPECT and not ASSERT, since a fatal assertion can only stand in a function that returns
    // void.
    EXPECT_TRUE(fft.getFftMethod(length, 0.5f));
    Spectrum s;
    fft.fft_complete(input.data(), s.block->re, s.block->im);
    fft.rms_Scale(s.block->re, s.block->im);
    const double rate = static_cast<double>(pv.mSamplesPerPeriod) * pv.mFrequency;
    for (int h = 0; h < FftCalcGrpParam::kWeights; ++h) {
        // Adding two neighbouring samples damps order h by the cosine of half the phase step
        // between them. The weight is the inverse square, as for squared magnitudes: for order 5
        // at 360 samples a period the cosine is 0.99905 and the weight 1.0019.
        const double gain = std::cos(M_PI * h * pv.mFrequency / rate);
        s.config.weight[h] = static_cast<float>(1.0 / (gain * gain));
    }
    s.config.absolute = false;
    s.config.fundamentalLine = pv.mPeriodsPerWindow;
    s.config.orderLimit = pv.mReducedWindowShare;
    FftStateTable table(static_cast<int>(pv.mPeriodsPerWindow));
    s.block->prepareWalk(s.config, 2.0f);
    table.machine().execute(*s.block, table.stepsFor(static_cast<int>(pv.mReducedWindowShare)));
    return s;
}

// A fundamental, a fifth harmonic and one interharmonic must each appear in their own group, and
// the neighbouring groups must stay below 0.01 V.
TEST(SignalCalculation, HarmonicAndInterharmonicGroups)
{
    for (const System& sys : kSystems) {
        SCOPED_TRACE(sys.hz);
        PeriodValues pv;
        pv.setSystemFrequency(sys.setting, 1, 1);
        oxsim::Scenario s = enginetest::emptyScenario(sys.hz);
        s.channels[oxsim::U1].rms = 230.0;
        oxsim::Component h5;
        h5.order = 5;
        h5.amplitude = 5.0;
        h5.channels = 1u << oxsim::U1;
        // An interharmonic on a line of its own between orders 3 and 4.
        oxsim::Component ih;
        ih.harmonic = false;
        ih.frequency = sys.hz == 50 ? 185.0 : 190.0; // lines 37 and 38
        ih.amplitude = 1.0;
        ih.channels = 1u << oxsim::U1;
        s.components = {h5, ih};
        SignalFeeder feeder(s);
        RB_ReadPointer<float>* window = feeder.reader(QStringLiteral("U1N"));
        MeasIntervall main;
        configMainWindow(main, pv);
        std::vector<Spectrum> spectra;
        const int blocks = static_cast<int>(2 * pv.mWindowSamples / pv.mQuarterPeriodSamplesByRate) + 1;
        enginetest::runBlocks(feeder, {&main}, blocks, pv.mQuarterPeriodSamplesByRate, [&](const Step& st) {
            if (st.events & 0x2) {
                // The window that just ended, read from its first sample.
                window->setPos(static_cast<int>(st.windowStart));
                const float* samples = window->getContinuousRbData(pv.mWindowSamples);
                // A failure here leaves only this step function, not the test; the count of
                // spectra below then fails as well.
                ASSERT_NE(samples, nullptr);
                spectra.push_back(spectrumOf(samples, pv));
            }
        });
        ASSERT_EQ(spectra.size(), 2u);
        const int ihOrder = 3;
        for (const Spectrum& sp : spectra) {
            const FftCalcGrpParam& b = *sp.block;
            EXPECT_NEAR(b.groupValues[1], 230.0f, 0.02f);
            EXPECT_NEAR(b.groupValues[5], 5.0f, 0.005f);
            // In volts, like the groups: as a share of the 230 V fundamental it would be 2.17 %.
            EXPECT_NEAR(b.harmonicDistortion, 5.0f, 0.005f);
            EXPECT_NEAR(b.subgroupDistortion, 5.0f, 0.005f);
            EXPECT_NEAR(b.interharmonicValues[ihOrder], 1.0f, 0.005f);
            EXPECT_LT(b.interharmonicValues[ihOrder - 1], 0.01f);
            EXPECT_LT(b.interharmonicValues[ihOrder + 1], 0.01f);
            EXPECT_LT(b.groupValues[3], 0.01f);
            EXPECT_LT(b.groupValues[4], 0.01f);
            EXPECT_LT(b.groupValues[7], 0.01f);
        }
    }
}

} // namespace
