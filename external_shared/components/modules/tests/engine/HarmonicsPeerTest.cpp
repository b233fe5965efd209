// A measuring window of the simulator's signal checked against numpy:
// python3 computes the RMS value and the full 3600-point spectrum of the
// same samples in double precision, without the pair sums.

#include "EngineTestSupport.h"
#include "FftStateMachine.h"
#include "PeriodValues.h"
#include "RmsCalculation.h"

#include "FftCalculator.h"
#include "OxTestSupport.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Hands the window to the script as raw 32-bit floats and parses its standard output as JSON.
// Failures here are non-fatal and can lead to an empty object, which the caller has to check for.
QJsonObject numpyReference(const oxtest::TestRoot& root, const std::vector<float>& samples, int linesPerOrder)
{
    const QString path = root.path(QStringLiteral("/tmp/window.f32"));
    root.makeDir(QStringLiteral("/tmp"));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char*>(samples.data()), static_cast<qint64>(samples.size() * sizeof(float)));
    // Closing writes out the buffered samples before the script opens the file.
    f.close();
    QProcess p;
    // OX_SOURCE_DIR must name the source tree; without it the path starts at /external_shared.
    const QString script = QString::fromLocal8Bit(qgetenv("OX_SOURCE_DIR"))
                           + QStringLiteral("/external_shared/components/modules/tests/engine/harmonics_reference.py");
    p.start(QStringLiteral("/usr/bin/python3"), {script, path, QString::number(linesPerOrder)});
    EXPECT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

struct Case
{
    int hz;
    EnumSysFreq setting;
    double ihFrequency;
};

// Runs the simulator until a window ends, then gives the same samples to the engine's calculation
// and to numpy. Comparing on identical samples means the noise needs no expected value of its own.
TEST(SpectrumPeer, WindowAgainstNumpy)
{
    const Case cases[] = {{50, SysFreq50Hz, 185.0}, {60, SysFreq60Hz, 190.0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.hz);
        oxtest::TestRoot root;
        PeriodValues pv;
        pv.setSystemFrequency(k.setting, 1, 1);
        oxsim::Scenario s = enginetest::emptyScenario(k.hz);
        s.channels[oxsim::U1].rms = 230.0;
        s.noise.push_back({0.2, static_cast<oxsim::ChannelMask>(1u << oxsim::U1)});
        oxsim::Component h3, h5, ih;
        h3.order = 3;
        h3.amplitude = 2.5;
        h3.angleDeg = 60.0;
        h5.order = 5;
        h5.amplitude = 5.0;
        ih.harmonic = false;
        ih.frequency = k.ihFrequency;
        ih.amplitude = 1.0;
        for (oxsim::Component* c : {&h3, &h5, &ih}) {
            c->channels = 1u << oxsim::U1;
            s.components.push_back(*c);
        }
        enginetest::SignalFeeder feeder(s);
        RmsCalculation rms;
        rms.setPointers(feeder.reader(QStringLiteral("U1N")));
        // The start and stop bits must equal those given to the scheduler below, since its events
        // drive the RMS calculation.
        rms.configRmsCalculationVariants(0x1, 0x2, BaseCalculation::Variant0);
        // A second reader, so that moving it to the window's start leaves the RMS calculation's
        // own position alone.
        RB_ReadPointer<float>* window = feeder.reader(QStringLiteral("U1N"));
        MeasIntervall main;
        const std::uint32_t start[1] = {0x1};
        const std::uint32_t stop[1] = {0x2};
        main.config(pv.mWindowSamples, pv.mWindowSamples, 1, start, stop, MeasIntervall::SyncAbsoluteOverlap);

        float rmsValue = 0.0f;
        std::vector<float> samples;
        // One block more than the window holds, so that its end falls within the run: ten periods
        // of four quarters give 41 blocks.
        const int blocks = static_cast<int>(pv.mWindowSamples / pv.mQuarterPeriodSamplesByRate) + 1;
        enginetest::runBlocks(feeder, {&main}, blocks, pv.mQuarterPeriodSamplesByRate, [&](const enginetest::Step& st) {
            bool valid = false, reset = false;
            float v = 0.0f;
            rms.calcSingleRms(st.events, st.n, valid, v, reset);
            if (valid) {
                rmsValue = v;
                // The step that completes the RMS value also carries the window's start, so both
                // results cover the same samples.
                window->setPos(static_cast<int>(st.windowStart));
                samples.resize(pv.mWindowSamples);
                ASSERT_TRUE(window->readBuffer(samples.data(), static_cast<int>(pv.mWindowSamples)));
            }
        });
        // Still empty if no window ended during the run.
        ASSERT_EQ(samples.size(), pv.mWindowSamples);

        // The engine's spectrum of the window.
        const unsigned int length = pv.mReducedWindowSamples;
        std::vector<float> input(length);
        for (unsigned int i = 0; i < length; ++i) {
            // Adding neighbours halves the sample rate, so the window must hold at least twice the
            // reduced length.
            input[i] = samples[2 * i] + samples[2 * i + 1];
        }
        FftCalculator fft;
        ASSERT_TRUE(fft.getFftMethod(length, 0.5f));
        auto block = std::make_unique<FftCalcGrpParam>();
        fft.fft_complete(input.data(), block->re, block->im);
        fft.rms_Scale(block->re, block->im);
        FftCalcGrpParam::FftCalcConfig config;
        for (int h = 0; h < FftCalcGrpParam::kWeights; ++h) {
            // Two neighbouring samples of harmonic h are 360 * h / N degrees apart, so their sum
            // is damped by the cosine of half that angle, besides the factor 2. The weight undoes
            // this for squared values, hence the square: at a half angle of 15 degrees the gain is
            // 0.966 and the weight 1.072. Order 0 gets weight 1.
            const double gain = std::cos(M_PI * h / pv.mSamplesPerPeriod);
            config.weight[h] = static_cast<float>(1.0 / (gain * gain));
        }
        config.fundamentalLine = pv.mPeriodsPerWindow;
        config.orderLimit = pv.mReducedWindowShare;
        FftStateTable table(static_cast<int>(pv.mPeriodsPerWindow));
        // The walk reads the transformed and scaled lines, so it has to be prepared and executed
        // after both FFT calls.
        block->prepareWalk(config, 2.0f);
        table.machine().execute(*block, table.stepsFor(static_cast<int>(pv.mReducedWindowShare)));

        const QJsonObject ref = numpyReference(root, samples, static_cast<int>(pv.mPeriodsPerWindow));
        // Missing keys read as 0, so an empty answer would otherwise show up as misleading
        // differences below.
        ASSERT_FALSE(ref.isEmpty());
        EXPECT_NEAR(rmsValue, ref.value(QStringLiteral("rms")).toDouble(), 1e-4 * 230.0);
        EXPECT_NEAR(block->groupValues[1], ref.value(QStringLiteral("h1")).toDouble(), 0.02);
        EXPECT_NEAR(block->groupValues[3], ref.value(QStringLiteral("h3")).toDouble(), 0.005);
        EXPECT_NEAR(block->groupValues[5], ref.value(QStringLiteral("h5")).toDouble(), 0.005);
        EXPECT_NEAR(block->harmonicDistortion, ref.value(QStringLiteral("thd")).toDouble(), 0.005);
        EXPECT_NEAR(block->interharmonicValues[3], ref.value(QStringLiteral("ih3")).toDouble(), 0.005);
        // The pair sums lie half a sample later than the samples they are
        // counted at: harmonic h appears advanced by h * 180 / (samples per
        // period) degrees. The harmonic phases use a polynomial arc tangent.
        const double shift = 3.0 * 180.0 / pv.mSamplesPerPeriod;
        // The reference sees the unpaired samples, so the shift is added to its phase; with 540
        // samples per period, for example, it would be 1 degree for order 3.
        EXPECT_NEAR(block->phases[3], ref.value(QStringLiteral("phi3")).toDouble() + shift, 0.6);
    }
}

} // namespace
