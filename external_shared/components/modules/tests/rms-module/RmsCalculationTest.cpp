// The RMS module's window calculations and derived quantities, driven
// through rmsCalculation with sine waves written into the sample rings.

#include "ChannelRms.h"
#include "RmsOutIndex.h"
#include "SampleRingbufferNames.h"

#include "ErrorManagement.h"
#include "OxTestSupport.h"
#include "TrackObject.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

using namespace rmsout;

namespace {

// Compares ChannelRms with values worked out from phasor arithmetic. SampleRings writes sine waves
// into the sample rings, the fixture's configure() sets up the channel, and firstWindow() and
// nextWindow() step rmsCalculation() over them, after which the results stand in mOut. Tests of a
// single rule skip the rings, put numbers into the channel's members and call the one method
// concerned. Limits or phase corrections that a test overrides are written after configure() and
// before the window that uses them.
constexpr double kPi = 3.14159265358979323846;
constexpr double kSqrt3 = 1.7320508075688772;
constexpr int kRing = ChannelRms::kRingSize;
constexpr int kSamplesPerPeriod = 360; // 18,000 samples per second at 50 Hz
// Ten periods of 360 samples are 3600 samples, which is 200 ms at 18,000 samples per second and so
// matches the ChannelInterval that configure() sets.
constexpr unsigned int kWindow = 10 * kSamplesPerPeriod;

double rad(double degrees)
{
    return degrees * kPi / 180.0;
}

// One sine wave per sample channel: RMS value and phase angle in degrees.
struct Wave
{
    double rms = 0.0;
    double phase = 0.0;
};

struct Waves
{
    // Indexed by the RB_ channel constants. A channel that is not assigned keeps RMS 0 and is
    // written as a flat zero signal.
    Wave ch[RB_NUM_SAMPLE_BUFFERS];
};

// A symmetrical three-phase system: U1N at 0 degrees, U2N lagging by 120,
// U3N by 240, the currents lagging their voltages by phi; the line voltages
// are the differences of the phase voltages. UN, IN and IPE are zero.
Waves threePhase(double u, double i, double phi)
{
    Waves w;
    for (int k = 0; k < 3; ++k) {
        w.ch[RB_U1N + k] = {u, -120.0 * k};
        // A positive phi puts the current behind its voltage, which gives positive reactive power:
        // 230 V, 5 A and 30 degrees make 995.9 W and 575 var per phase.
        w.ch[RB_I1 + k] = {i, -120.0 * k - phi};
        // The difference of two phase voltages 120 degrees apart is larger by sqrt 3 and leads the
        // first by 30 degrees, so 230 V gives 398.4 V at +30 degrees for U12.
        w.ch[RB_U12 + k] = {u * kSqrt3, 30.0 - 120.0 * k};
    }
    return w;
}

// The twelve float sample rings and "SampleQuality", written by the test as
// the acquisition would. Every fill writes the whole ring with a whole number
// of periods, so the signal runs on across the wrap and every read pointer,
// whatever its offset, reads the same waves.
class SampleRings
{
public:
    // The writers are created in the order of the name table, so one index c selects the same
    // channel in mWriters, in cSampleRingbufferNames and in Waves::ch.
    SampleRings()
    {
        for (int c = 0; c < RB_NUM_SAMPLE_BUFFERS; ++c) {
            mWriters[c] = mFloatList.createWritePointer(cSampleRingbufferNames[c], kRing, ChannelRms::kRingReserve);
        }
        mQualityWriter = mEqtList.createWritePointer(cSampleQualityRingbufferName, kRing, ChannelRms::kRingReserve);
    }
    // The destructor body runs before the members are destroyed, so the write pointers go back to
    // lists that still exist.
    ~SampleRings()
    {
        for (auto*& w : mWriters) {
            mFloatList.releaseWritePointer(w);
        }
        mEqtList.releaseWritePointer(mQualityWriter);
    }
    // A copy would hold the same write pointers and release them a second time.
    SampleRings(const SampleRings&) = delete;
    SampleRings& operator=(const SampleRings&) = delete;

    void fill(const Waves& waves, Quality quality = QualityFlags::Ok)
    {
        // The loops advance in whole blocks, so the ring size must be a multiple of 900 for a fill
        // to cover it exactly once. It must be a multiple of 360 as well for the wave to join up
        // at the wrap.
        constexpr unsigned int kBlock = 900;
        for (int c = 0; c < RB_NUM_SAMPLE_BUFFERS; ++c) {
            const Wave& w = waves.ch[c];
            for (unsigned int done = 0; done < static_cast<unsigned int>(kRing); done += kBlock) {
                RB_WriteFlusher flusher;
                float* out = mWriters[c]->writeContinuousRbData(kBlock, flusher);
                for (unsigned int k = 0; k < kBlock; ++k) {
                    // Reducing the index to one period first makes sample 360 bit-for-bit equal to
                    // sample 0, so no rounding drift builds up along the ring.
                    const double angle = 2.0 * kPi * ((done + k) % kSamplesPerPeriod) / kSamplesPerPeriod;
                    // The factor sqrt 2 turns the RMS value into the peak: 230 V becomes about
                    // 325.3 V. The phase is added, so a negative angle lags.
                    out[k] = static_cast<float>(std::sqrt(2.0) * w.rms * std::sin(angle + rad(w.phase)));
                }
                // Called after the loop, so the block is completely filled when it is handed over.
                flusher.flush();
            }
        }
        for (unsigned int done = 0; done < static_cast<unsigned int>(kRing); done += kBlock) {
            RB_WriteFlusher flusher;
            strEQT* out = mQualityWriter->writeContinuousRbData(kBlock, flusher);
            for (unsigned int k = 0; k < kBlock; ++k) {
                // Resets the other fields of the entry before the quality is set. The whole ring
                // carries the same quality, so a window sees it wherever it starts.
                out[k] = strEQT {};
                out[k].mQuality = quality;
            }
            flusher.flush();
        }
    }

private:
    RingbufferList<float> mFloatList {QStringLiteral("TestSampleWriter")};
    RingbufferList<strEQT> mEqtList {QStringLiteral("TestSampleWriter")};
    RB_WritePointer<float>* mWriters[RB_NUM_SAMPLE_BUFFERS] = {};
    RB_WritePointer<strEQT>* mQualityWriter = nullptr;
};

// A configured RMS channel over the test's rings: 230 V / 400 V, 5 A, 50 Hz,
// zero-point limits of 1 % of the nominal values.
class RmsCalculationTest : public ::testing::Test
{
protected:
    // Writes the parameters straight into the received configuration instead of going through the
    // store, then lets the channel derive its settings and prepare the calculation. Calling it
    // again within a test is how the system type or the rotation sense is changed.
    void configure(int systemType, int rotation = 1)
    {
        CaConfigParamsRms& p = rms.mReceivingConfig.mParams;
        p.SystemType = systemType;
        p.SystemFrequency = 0;
        p.ChannelInterval = 200;
        p.RotationDirection = rotation;
        p.NomVoltage = 400.0f;
        p.NomVoltagePhaseToNeutral = 230.0f;
        p.NomCurrent = 5.0f;
        p.ZeroPointSupressionVoltage = 0.01f;
        p.ZeroPointSupressionCurrent = 0.01f;
        p.ZeroPointSupressionVoltageUnsymetry = 0.01f;
        p.ZeroPointSupressionCurrentUnsymetry = 0.01f;
        p.ZeroPointSupressionPower = 0.01f;
        p.CalculateRms1_2 = false;
        p.CalculateH2 = false;
        // With 0 the channel has its current inputs. The test without current channels replaces it
        // by 99.
        p.RmsCurrentModule = 0;
        p.SynchChannel = 0;
        rms.configureChannel();
        rms.initCalculation();
    }

    // Opens a main window after one discarded period, closes it one window
    // later and answers whether the closing step reported it.
    bool firstWindow()
    {
        // This step carries the open event alone, so it must not report a window. The 360 samples
        // before the opening do not belong to the window that follows.
        EXPECT_FALSE(rms.rmsCalculation(kSamplesPerPeriod, ChannelRms::kEventMainOpen));
        return nextWindow();
    }
    // Needs a window that is already open, from firstWindow() or from an earlier call. Closing and
    // opening in the same step puts the windows back to back, so the call can be repeated.
    bool nextWindow()
    {
        return rms.rmsCalculation(kWindow, ChannelRms::kEventMainOpen | ChannelRms::kEventMainClose);
    }

    float out(int k) const { return rms.mOut[k]; }

    oxtest::TestRoot root;
    // Declared before rms, so the rings exist when the channel is constructed and are destroyed
    // after it.
    SampleRings rings;
    ChannelRms rms;
};

struct Expected
{
    int index;
    double value;
};

// Relative 1e-4; values that are ideally zero within an absolute tolerance.
void expectValues(const ChannelRms& rms, std::initializer_list<Expected> expected, const std::string& context = "")
{
    for (const Expected& e : expected) {
        // A relative tolerance would shrink to nothing for an expected 0, hence the fixed 0.001
        // there. For 230 V the allowed difference is 0.023 V.
        const double tolerance = e.value == 0.0 ? 1e-3 : 1e-4 * std::fabs(e.value);
        EXPECT_NEAR(rms.mOut[e.index], e.value, tolerance) << context << " index " << e.index;
    }
}

TEST_F(RmsCalculationTest, SymmetricalFourWireSystemGivesEveryOutputValue)
{
    configure(10);
    rings.fill(threePhase(230.0, 5.0, 30.0));
    ASSERT_TRUE(firstWindow());

    const double u = 230.0;
    const double ull = 230.0 * kSqrt3;
    const double i = 5.0;
    const double p = u * i * std::cos(rad(30.0));
    const double q = u * i * std::sin(rad(30.0));
    const double s = u * i;
    const double lambda = std::cos(rad(30.0));

    // Starts with zeros, so an output that the runs below do not name is still compared, with 0. A
    // newly added output value therefore fails here unless it is zero for this signal.
    std::vector<double> expected(kOutNumValues, 0.0);
    // Fills consecutive entries from the given index on, so the value lists below depend on the
    // order of the rmsout indices.
    auto set = [&](int first, std::initializer_list<double> values) {
        for (double v : values) {
            expected[first++] = v;
        }
    };
    set(kOutURef, {u, u, u, u, 0.0, ull, ull, ull, 0.0});
    set(kOutIRef, {i, i, i, i, 0.0, 0.0, 0.0});
    set(kOutP, {3 * p, p, p, p, 0.0});
    set(kOutQ, {3 * q, q, q, q, 0.0});
    set(kOutS, {3 * s, s, s, s, 0.0});
    set(kOutFrequency, {0.0});
    set(kOutLambda, {lambda, lambda, lambda, lambda, 1.0});
    set(kOutQS, {0.5, 0.5, 0.5, 0.5, 0.0});
    set(kOutLF, {1.0 - lambda, 1.0 - lambda, 1.0 - lambda, 1.0 - lambda, 0.0});
    set(kOutMeanU, {u, i, i, 0.0, 0.0});
    set(kOutUPos, {u, 0.0, 0.0, i, 0.0, 0.0});
    set(kOutUnbUNegPos, {0.0, 0.0, 0.0, 0.0});
    set(kOutMinUNom, {u, u, u, u, ull, ull, ull});
    set(kOutMaxUNom, {u, u, u, u, ull, ull, ull});
    set(kOutQQuadrant1, {3 * q, 0.0, 0.0, 0.0});
    set(kOutPImport, {3 * p, 0.0, 3 * q, 0.0});
    set(kOutP1Import, {p, p, p, 0.0});
    set(kOutQ1Import, {q, q, q, 0.0});
    set(kOutMeanUphN, {u, ull});

    for (int k = 0; k < kOutNumValues; ++k) {
        const double tolerance = expected[k] == 0.0 ? 1e-3 : 1e-4 * std::fabs(expected[k]);
        EXPECT_NEAR(out(k), expected[k], tolerance) << "index " << k;
    }
    // The four voltages from kOutU1N on are held a second time in mOutUxn, and both places must
    // agree after a window.
    for (int k = 0; k < 4; ++k) {
        EXPECT_FLOAT_EQ(rms.mOutUxn[k], out(kOutU1N + k));
    }
}

TEST_F(RmsCalculationTest, OnlyTheClosingStepReportsAWindow)
{
    configure(10);
    rings.fill(threePhase(230.0, 5.0, 30.0));
    ASSERT_TRUE(firstWindow());
    // A step that neither opens nor closes a window leaves the values alone.
    rms.mOut[kOutU1N] = -1.0f;
    EXPECT_FALSE(rms.rmsCalculation(100, 0));
    // Together with the step before, 100 + 3500 = 3600 samples have now passed, a full window's
    // worth. Still nothing is reported, because the close event decides and not the sample count.
    EXPECT_FALSE(rms.rmsCalculation(kWindow - 100, ChannelRms::kEventMainOpen));
    // An RMS value cannot be negative, so finding -1 again proves that neither step wrote the
    // output.
    EXPECT_EQ(out(kOutU1N), -1.0f);
    EXPECT_TRUE(rms.rmsCalculation(kWindow, ChannelRms::kEventMainOpen | ChannelRms::kEventMainClose));
    EXPECT_NEAR(out(kOutU1N), 230.0, 230.0 * 1e-4);
}

// ---- system types ----

struct SystemTypeCase
{
    const char* name;
    int systemType;
    // Channels left carrying their wave; every other channel is zero (empty:
    // all twelve).
    std::vector<int> measured;
    // Sine factors of the phase corrections of I1 and I3.
    float k2I1;
    float k2I3;
    // Outputs that are not listed here are not checked for the case.
    std::vector<Expected> expected;
};

const double kU = 230.0;
const double kI = 5.0;
// About 995.9 W per phase, with 575 var to go with it. Later tests reuse these as the per-phase
// values of the 230 V, 5 A, 30 degree system.
const double kP = 230.0 * 5.0 * std::cos(rad(30.0));
const double kQ = 230.0 * 5.0 * std::sin(rad(30.0));
const double kUll = 230.0 * kSqrt3;

std::vector<SystemTypeCase> systemTypeCases()
{
    // Nominal voltages after adjustment to the system type: three-wire
    // systems derive 400 / sqrt 3 phase-to-neutral, the split phase
    // 2 x 230 phase-to-phase.
    const double un3 = 400.0 / kSqrt3;
    // The angle whose sine is the factor 0.02, about 1.15 degrees. It is subtracted from the 30
    // degrees between voltage and current in the powers of the corrected phase.
    const double aronDelta = std::asin(0.02);
    // 5 A - 0.02 * 5 A * 0.866 gives 4.913 A. With the same correction on I1 and I3 the two
    // effects cancel and I2 stays at 5 A, as the last case expects.
    const double aronI2 = kI - 0.02 * kI * std::sin(rad(60.0));
    // Some numbers behind the cases: the split phase compares 398.4 V with 460 V and is 13.4 %
    // under; a three-wire phase compares 230 V with 230.9 V and is 0.41 % under. In the balanced
    // case U12 and I1 alone carry a signal, so U1N has to come from 398.4 / sqrt 3 = 230 V.
    return {
        {"single phase: phase 1 only",
         1,
         {},
         0.0f,
         0.0f,
         {{kOutP, kP},
          {kOutQ, kQ},
          {kOutS, kU * kI},
          {kOutLambda, std::cos(rad(30.0))},
          {kOutURef, kU},
          {kOutMeanUphN, kU},
          {kOutMeanU, kU},
          {kOutMeanI, kI}}},
        {"split phase: two phases, line voltage as reference",
         2,
         {},
         0.0f,
         0.0f,
         {{kOutP, 2 * kP},
          {kOutS, 2 * kU * kI},
          {kOutURef, kUll},
          {kOutMeanUphN, kU},
          {kOutMeanI, kI},
          {kOutMinUNom, kUll},
          {kOutMaxUNom, 460.0},
          {kOutUnderdev, 100.0 * (1.0 - kUll / 460.0)},
          {kOutOverdev, 0.0}}},
        {"three-wire: means and deviations of the line voltages",
         7,
         {},
         0.0f,
         0.0f,
         {{kOutP, 3 * kP},
          {kOutURef, kU},
          {kOutMeanUphN, kU},
          {kOutMeanUphPh, kUll},
          {kOutMeanU, kUll},
          {kOutUDeviation, 0.0},
          {kOutMinUNom + 1, kU},
          {kOutMaxUNom + 1, un3},
          {kOutUnderdev + 1, 100.0 * (1.0 - kU / un3)},
          {kOutUnderdev + 4, 100.0 * (1.0 - kUll / 400.0)},
          {kOutOverdev + 4, 0.0}}},
        {"three-wire balanced: every phase derived from U12 and I1",
         4,
         {RB_U12, RB_I1},
         0.0f,
         0.0f,
         {{kOutU1N, kU},
          {kOutU2N, kU},
          {kOutU3N, kU},
          {kOutU23, kUll},
          {kOutU31, kUll},
          {kOutI2, kI},
          {kOutI3, kI},
          {kOutP1, kP},
          {kOutP1 + 1, kP},
          {kOutP1 + 2, kP},
          {kOutQ1 + 1, kQ},
          {kOutP, 3 * kP},
          {kOutURef, kUll},
          {kOutMinUNom, kUll},
          {kOutMaxUNom, 400.0}}},
        {"Aron connection: I2 corrected by the phase corrections of I1 and I3",
         8,
         {},
         0.0f,
         0.02f,
         {{kOutI1, kI},
          {kOutI2, aronI2},
          {kOutI3, kI},
          {kOutP1, kP},
          {kOutP1 + 2, kU * kI * std::cos(rad(30.0) - aronDelta)},
          {kOutQ1 + 2, kU * kI * std::sin(rad(30.0) - aronDelta)}}},
        {"Aron connection: equal corrections leave I2 alone",
         8,
         {},
         0.02f,
         0.02f,
         {{kOutI2, kI}, {kOutP1, kU * kI * std::cos(rad(30.0) - aronDelta)}}},
    };
}

TEST_F(RmsCalculationTest, SystemTypesChangeTheDerivation)
{
    for (const SystemTypeCase& c : systemTypeCases()) {
        configure(c.systemType);
        Waves w = threePhase(kU, kI, 30.0);
        // An empty list means that the full three-phase signal is kept. Otherwise each channel not
        // listed is zeroed, so its outputs can be right only if they are derived from the measured
        // ones.
        if (!c.measured.empty()) {
            for (int ch = 0; ch < RB_NUM_SAMPLE_BUFFERS; ++ch) {
                bool keep = false;
                for (int m : c.measured) {
                    keep = keep || m == ch;
                }
                if (!keep) {
                    w.ch[ch] = Wave {};
                }
            }
        }
        rings.fill(w);
        const float k2[4] = {c.k2I1, 0.0f, c.k2I3, 0.0f};
        for (int k = 0; k < 4; ++k) {
            // Set after configure() and for all four currents in every case, so no correction is
            // carried over from the case before. mK1 is the matching cosine: 1 without a
            // correction, 0.9998 for 0.02.
            rms.mK2[k] = k2[k];
            rms.mK1[k] = std::sqrt(1.0f - k2[k] * k2[k]);
        }
        ASSERT_TRUE(firstWindow()) << c.name;
        for (const Expected& e : c.expected) {
            const double tolerance = e.value == 0.0 ? 1e-3 : 1e-4 * std::fabs(e.value);
            EXPECT_NEAR(out(e.index), e.value, tolerance) << c.name << ", index " << e.index;
        }
    }
}

TEST_F(RmsCalculationTest, PhaseCorrectionRotatesThePowers)
{
    // A correction larger than the angle between U and I turns the reactive
    // power round.
    configure(10);
    rings.fill(threePhase(kU, kI, 3.0));
    const float k2 = 0.3f;
    for (int k = 0; k < 4; ++k) {
        rms.mK2[k] = k2;
        rms.mK1[k] = std::sqrt(1.0f - k2 * k2);
    }
    ASSERT_TRUE(firstWindow());
    const double angle = rad(3.0) - std::asin(0.3);
    expectValues(rms,
                 {{kOutP1, kU * kI * std::cos(angle)},
                  {kOutQ1, kU * kI * std::sin(angle)},
                  {kOutQ, 3 * kU * kI * std::sin(angle)},
                  {kOutS1, kU * kI},
                  {kOutQQuadrant1 + 3, -3 * kU * kI * std::sin(angle)}});
}

TEST_F(RmsCalculationTest, WithoutCurrentChannelsNoEarlierCurrentsArePublished)
{
    configure(10);
    rings.fill(threePhase(kU, kI, 30.0));
    ASSERT_TRUE(firstWindow());
    // Makes sure that there are currents to be left behind. Otherwise the zeros expected later
    // would prove nothing.
    ASSERT_NEAR(out(kOutI1), kI, kI * 1e-4);

    // Reference current module 99: no current channels.
    rms.mReceivingConfig.mParams.RmsCurrentModule = 99;
    // The calculation is not initialised again here, so the earlier currents and powers have to be
    // cleared by the reconfigured channel itself.
    rms.configureChannel();
    ASSERT_FALSE(rms.mCurrentModulSelector.isCurrentCalculationActive());
    ASSERT_TRUE(firstWindow());
    expectValues(rms, {{kOutU1N, kU}, {kOutUPos, kU}});
    for (int k : {kOutIRef, kOutI1, kOutI2, kOutI3, kOutIN, kOutIPE, kOutP, kOutP1, kOutQ1, kOutS1, kOutS, kOutIPos,
                  kOutMeanI, kOutUnbINegPos}) {
        EXPECT_EQ(out(k), 0.0f) << "index " << k;
    }
    // With no apparent power the power factor reads 1 instead of 0, the same no-load result that
    // calcPf gives.
    EXPECT_EQ(out(kOutLambda), 1.0f);
}

// ---- symmetrical components ----

TEST_F(RmsCalculationTest, SequencesOfAnUnbalancedSystemMatchThePhasors)
{
    const double mags[3] = {230.0, 210.0, 245.0};
    const double angles[3] = {0.0, -125.0, 118.0};
    const double imags[3] = {5.0, 4.0, 6.0};
    // The symmetrical system is a starting point: the loop replaces the phase voltages and
    // currents, while the line voltages keep their symmetrical waves.
    Waves w = threePhase(230.0, 5.0, 30.0);
    std::complex<double> uph[3];
    std::complex<double> iph[3];
    for (int k = 0; k < 3; ++k) {
        w.ch[RB_U1N + k] = {mags[k], angles[k]};
        w.ch[RB_I1 + k] = {imags[k], angles[k] - 30.0};
        uph[k] = std::polar(mags[k], rad(angles[k]));
        iph[k] = std::polar(imags[k], rad(angles[k] - 30.0));
    }
    // The rotation by 120 degrees used for symmetrical components. In a symmetrical system with U2
    // at -120 and U3 at -240 degrees, a and a * a turn both onto U1, so the positive sequence is
    // the full phase voltage and the other two cancel.
    const std::complex<double> a = std::polar(1.0, rad(120.0));
    auto sequences = [&](const std::complex<double>* x, double* seq) {
        seq[0] = std::abs(x[0] + a * x[1] + a * a * x[2]) / 3.0; // positive
        seq[1] = std::abs(x[0] + a * a * x[1] + a * x[2]) / 3.0; // negative
        seq[2] = std::abs(x[0] + x[1] + x[2]) / 3.0;             // zero
    };
    double us[3];
    double is[3];
    sequences(uph, us);
    sequences(iph, is);

    // The voltage mean is 685 / 3 = 228.3 V. Its deviation is the largest distance from it, 18.3 V
    // at the 210 V phase and not 16.7 V at the 245 V phase. For the currents, 4 A and 6 A both lie
    // 1 A from the mean of 5 A.
    configure(10, 1);
    rings.fill(w);
    ASSERT_TRUE(firstWindow());
    expectValues(rms,
                 {{kOutUPos, us[0]},
                  {kOutUNeg, us[1]},
                  {kOutUZero, us[2]},
                  {kOutIPos, is[0]},
                  {kOutINeg, is[1]},
                  {kOutIZero, is[2]},
                  {kOutUnbUNegPos, 100.0 * us[1] / us[0]},
                  {kOutUnbUZeroPos, 100.0 * us[2] / us[0]},
                  {kOutUnbINegPos, 100.0 * is[1] / is[0]},
                  {kOutUnbIZeroPos, 100.0 * is[2] / is[0]},
                  {kOutMeanU, (230.0 + 210.0 + 245.0) / 3.0},
                  {kOutUDeviation, (230.0 + 210.0 + 245.0) / 3.0 - 210.0},
                  {kOutMeanI, 5.0},
                  {kOutIDeviation, 1.0}},
                 "rotation 1");

    // The other rotation sense swaps the positive and the negative sequence.
    configure(10, 0);
    // The rings are not filled again, so the same waves are evaluated and the rotation parameter
    // is the sole cause of the swap.
    ASSERT_TRUE(firstWindow());
    expectValues(rms, {{kOutUPos, us[1]}, {kOutUNeg, us[0]}, {kOutUZero, us[2]}, {kOutIPos, is[1]}},
                 "rotation 0");
}

TEST_F(RmsCalculationTest, SequencesBelowTheUnbalanceLimitsAreZero)
{
    configure(10);
    // Replaces the limit that configure() derived, so it has to come after that call. The same
    // goes for the current limit.
    rms.mZeroLimitUnbVoltage = 100.0f; // above all three phase voltages
    rms.mZeroLimitUnbCurrent = 6.0f;   // above the mean current
    Waves w = threePhase(90.0, 5.0, 30.0);
    w.ch[RB_U2N].rms = 80.0;
    // The mean current (5.17 A) decides, not a single phase above the limit.
    w.ch[RB_I1].rms = 6.5;
    // With 6.5 A, 4 A and 5 A the mean is 5.17 A and stays below 6 A, although phase 1 on its own
    // is above it.
    w.ch[RB_I2].rms = 4.0;
    rings.fill(w);
    ASSERT_TRUE(firstWindow());
    for (int k : {kOutUDeviation, kOutUPos, kOutUNeg, kOutUZero, kOutUnbUNegPos, kOutUnbUZeroPos, kOutIDeviation,
                  kOutIPos, kOutINeg, kOutIZero, kOutUnbINegPos, kOutUnbIZeroPos}) {
        EXPECT_EQ(out(k), 0.0f) << "index " << k;
    }
    // The unbalance limits clear the sequence values and deviations but leave the measured phase
    // voltage alone.
    EXPECT_NEAR(out(kOutU2N), 80.0, 80.0 * 1e-4);

    // One phase voltage at the limit keeps the voltage values.
    w.ch[RB_U2N].rms = 100.5;
    rings.fill(w);
    ASSERT_TRUE(nextWindow());
    // Rough bounds are enough here: 90, 100.5 and 90 V give a positive sequence of about 93.5 V
    // and a deviation of about 7 V.
    EXPECT_GT(out(kOutUPos), 80.0f);
    EXPECT_GT(out(kOutUDeviation), 5.0f);
    // The currents were not changed, so their values stay cleared. The two limits work
    // independently.
    EXPECT_EQ(out(kOutIPos), 0.0f);
}

// ---- zero-point suppression ----

TEST_F(RmsCalculationTest, SmallValuesAreSuppressedWithThePowersOfTheirPhase)
{
    configure(10);
    // Limits: 2.3 V phase-to-neutral, 4.0 V phase-to-phase, 0.05 A.
    Waves w = threePhase(230.0, 5.0, 30.0);
    // The current of phase 2 falls below its limit while U2N is at 230 V; in phase 3 it is the
    // voltage that is too small while I3 is at 5 A. Either one must clear P, Q and S of its phase.
    w.ch[RB_I2].rms = 0.04;
    w.ch[RB_U3N].rms = 2.0;
    w.ch[RB_U31].rms = 3.9;
    w.ch[RB_UN].rms = 2.0;
    w.ch[RB_IN].rms = 0.04;
    rings.fill(w);
    ASSERT_TRUE(firstWindow());

    const double s1 = 230.0 * 5.0;
    expectValues(rms, {{kOutU1N, 230.0}, {kOutP1, kP}, {kOutQ1, kQ}, {kOutS1, s1}, {kOutLambda1, std::cos(rad(30.0))}});
    for (int k : {kOutI2, kOutP1 + 1, kOutQ1 + 1, kOutS1 + 1, kOutU3N, kOutP1 + 2, kOutQ1 + 2, kOutS1 + 2, kOutU31,
                  kOutUNE, kOutIN}) {
        EXPECT_EQ(out(k), 0.0f) << "index " << k;
    }
    // A phase without apparent power reports lambda 1, Q/S 0 and LF 0.
    EXPECT_EQ(out(kOutLambda1 + 1), 1.0f);
    EXPECT_EQ(out(kOutQS1 + 1), 0.0f);
    EXPECT_EQ(out(kOutLF1 + 1), 0.0f);
    // Phase 1 is the one phase left with power, so the system sum equals its 995.9 W.
    EXPECT_NEAR(out(kOutP), kP, kP * 1e-4);
    // The separate voltage output is suppressed as well; it does not keep the 2 V that the ring
    // carries.
    EXPECT_EQ(rms.mOutUxn[2], 0.0f);
}

TEST_F(RmsCalculationTest, SuppressionLimitPerChannel)
{
    configure(10);
    rms.mZeroLimitUphN = 2.0f;
    rms.mZeroLimitUphPh = 3.0f;
    rms.mZeroLimitI = 0.5f;
    struct Case
    {
        int channel;
        float value;
        bool suppressed;
    };
    // A value exactly at its limit is kept, so the comparison is strictly below. UN uses the
    // phase-to-neutral limit. IPE keeps 0.01 A although the current limit is 0.5 A: it is not
    // suppressed.
    const Case cases[] = {
        {MeasType::RMS_U1N, 1.99f, true}, {MeasType::RMS_U1N, 2.0f, false}, {MeasType::RMS_UN, 1.0f, true},
        {MeasType::RMS_I3, 0.49f, true},  {MeasType::RMS_IN, 0.5f, false},  {MeasType::RMS_U23, 2.99f, true},
        {MeasType::RMS_U31, 3.0f, false}, {MeasType::RMS_IPE, 0.01f, false},
    };
    for (const Case& c : cases) {
        float value = c.value;
        // Arbitrary nonzero powers, so clearing them can be told from leaving them. They are new
        // in each pass because the call writes through the pointers.
        float p = 7.0f;
        float q = 8.0f;
        rms.supressZeroPoint(&value, &p, &q, c.channel);
        EXPECT_EQ(value, c.suppressed ? 0.0f : c.value) << "channel " << c.channel << " value " << c.value;
        EXPECT_EQ(p, c.suppressed ? 0.0f : 7.0f) << "channel " << c.channel;
        EXPECT_EQ(q, c.suppressed ? 0.0f : 8.0f) << "channel " << c.channel;
    }
    // Without power values only the value goes.
    float value = 1.0f;
    // The power pointers may be null, for values that have no power belonging to them.
    rms.supressZeroPoint(&value, nullptr, nullptr, MeasType::RMS_U2N);
    EXPECT_EQ(value, 0.0f);
}

// ---- quadrants ----

TEST_F(RmsCalculationTest, PowerDirectionsFollowTheQuadrant)
{
    struct Case
    {
        double phi; // current lagging its voltage, degrees
        int quadrant;
    };
    // At 150 degrees, for example, P is -2987.8 W and Q is +1725 var, which is quadrant 2: energy
    // is exported while the reactive power is still imported.
    const Case cases[] = {{30.0, 1}, {150.0, 2}, {-150.0, 3}, {-30.0, 4}};
    configure(10);
    for (const Case& c : cases) {
        rings.fill(threePhase(230.0, 5.0, c.phi));
        // The first case has to open a window. The later ones go on with the window already open,
        // and since each fill replaces the whole ring, that window contains the new waves alone.
        if (c.quadrant == 1) {
            ASSERT_TRUE(firstWindow());
        } else {
            ASSERT_TRUE(nextWindow());
        }
        const double p = 3 * 230.0 * 5.0 * std::cos(rad(c.phi));
        const double q = 3 * 230.0 * 5.0 * std::sin(rad(c.phi));
        const std::string ctx = "phi " + std::to_string(c.phi);
        // 3450 VA is the apparent power of the three phases together. LF is 1 minus the absolute
        // power factor and takes the sign of Q, so 30 degrees gives 0.134 and -30 degrees gives
        // -0.134.
        expectValues(rms,
                     {{kOutP, p},
                      {kOutQ, q},
                      {kOutLambda, p / 3450.0},
                      {kOutQS, q / 3450.0},
                      {kOutLF, (1.0 - std::fabs(p) / 3450.0) * (q < 0 ? -1.0 : 1.0)},
                      {kOutMeanISigned, p < 0 ? -5.0 : 5.0},
                      {kOutPImport, p >= 0 ? p : 0.0},
                      {kOutPExport, p < 0 ? -p : 0.0},
                      {kOutQImport, q >= 0 ? q : 0.0},
                      {kOutQExport, q < 0 ? -q : 0.0},
                      {kOutP1Import, p >= 0 ? p / 3 : 0.0},
                      {kOutP1Export + 1, p < 0 ? -p / 3 : 0.0},
                      {kOutQ1Import + 2, q >= 0 ? q / 3 : 0.0},
                      {kOutQ1Export, q < 0 ? -q / 3 : 0.0}},
                     ctx);
        // The amount of reactive power must show up in the output of its own quadrant, without a
        // sign, and the other three must read zero.
        for (int k = 1; k <= 4; ++k) {
            EXPECT_NEAR(out(kOutQQuadrant1 + k - 1), k == c.quadrant ? std::fabs(q) : 0.0, std::fabs(q) * 1e-4)
                << ctx << " quadrant " << k;
        }
        EXPECT_EQ(rms.getQuadrant(out(kOutP), out(kOutQ)), c.quadrant) << ctx;
    }
}

TEST_F(RmsCalculationTest, QuadrantOfPowerPair)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        float p, q;
        int quadrant;
    };
    // Zero, negative zero and NaN all count as not negative, so they fall on the positive side of
    // their axis: a NaN active power with Q = 1 gives quadrant 1, with Q = -1 quadrant 4.
    const Case cases[] = {
        {1.0f, 1.0f, 1}, {0.0f, 0.0f, 1}, {-1.0f, 0.0f, 2}, {-1.0f, -1.0f, 3},
        {0.0f, -1.0f, 4}, {-0.0f, -0.0f, 1}, {nan, 1.0f, 1}, {nan, -1.0f, 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rms.getQuadrant(c.p, c.q), c.quadrant) << c.p << ", " << c.q;
    }
    // Below the power limit there is no quadrant; at the limit there is.
    EXPECT_EQ(rms.getQuadrant(-5.0f, -5.0f, 9.99f, 10.0f), 0);
    // The third argument is compared with the limit in the fourth: 9.99 against 10 gives 0, 10
    // against 10 gives a quadrant. A limit of 0 switches the check off, even for an apparent power
    // of 0.
    EXPECT_EQ(rms.getQuadrant(-5.0f, -5.0f, 10.0f, 10.0f), 3);
    EXPECT_EQ(rms.getQuadrant(5.0f, -5.0f, 0.0f, 0.0f), 4);
}

// ---- power factors and sums ----

TEST_F(RmsCalculationTest, PowerFactorLimits)
{
    struct Case
    {
        float p, q, s, limit;
        float pf, qs, lf;
    };
    const Case cases[] = {
        {800.0f, 600.0f, 1000.0f, 10.0f, 0.8f, 0.6f, 0.2f},
        {-800.0f, -600.0f, 1000.0f, 10.0f, -0.8f, -0.6f, -0.2f},
        {800.0f, -600.0f, 1000.0f, 1000.0f, 0.8f, -0.6f, -0.2f}, // at the limit: computed
        {8.0f, 6.0f, 9.99f, 10.0f, 1.0f, 0.0f, 0.0f},           // below: no load
        {0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f},             // no limit, no load: no 0/0
    };
    for (const Case& c : cases) {
        // Start values that no power factor can have, which shows that the call writes all three
        // outputs, also on the no-load path.
        float pf = -9.0f;
        float qs = -9.0f;
        float lf = -9.0f;
        rms.calcPf(c.p, c.q, c.s, pf, qs, lf, c.limit);
        EXPECT_FLOAT_EQ(pf, c.pf) << c.p << " " << c.q << " " << c.s << " " << c.limit;
        EXPECT_FLOAT_EQ(qs, c.qs) << c.p << " " << c.q << " " << c.s << " " << c.limit;
        // LF is a difference, 1 - 0.8, and carries the rounding of that subtraction, hence an
        // absolute tolerance instead of the float comparison used for the other two.
        EXPECT_NEAR(lf, c.lf, 1e-6) << c.p << " " << c.q << " " << c.s << " " << c.limit;
    }
}

TEST_F(RmsCalculationTest, SystemSumsFollowThePhasesOfTheSystemType)
{
    struct Case
    {
        int systemType;
        float sum;
    };
    // The four inputs are 1, 2, 4 and 8, so the sum tells which of them were added: 3 is phases 1
    // and 2, 7 is the three phases, 15 includes the fourth value.
    const Case cases[] = {{1, 1.0f}, {2, 3.0f}, {3, 7.0f}, {7, 7.0f}, {8, 7.0f}, {10, 7.0f}, {11, 7.0f}, {12, 15.0f}};
    for (const Case& c : cases) {
        EXPECT_EQ(rms.sumSystemValues(1.0f, 2.0f, 4.0f, 8.0f, static_cast<EnumSystemType>(c.systemType)), c.sum)
            << "system type " << c.systemType;
    }
    for (int unknown : {0, 13, -1}) {
        // A new capture for each value, so the message found must come from this call and not from
        // the one before.
        oxtest::LogCapture log;
        const int errors = ErrorManagement::count();
        EXPECT_EQ(rms.sumSystemValues(1.0f, 2.0f, 4.0f, 8.0f, static_cast<EnumSystemType>(unknown)), 0.0f);
        // An unknown type is answered with 0 and one entry in the error management, not with a
        // partial sum.
        EXPECT_EQ(ErrorManagement::count(), errors + 1);
        EXPECT_TRUE(log.contains("Unknown Phase:")) << log.dump();
    }
}

TEST_F(RmsCalculationTest, NominalDeviationsWithoutANominalVoltageAreZero)
{
    configure(10);
    rms.mOut[kOutURef] = rms.mOut[kOutU1N] = 240.0f;
    rms.mOut[kOutU2N] = 220.0f;
    rms.mNomVoltagePhN = 230.0f;
    // Without a phase-to-phase nominal there is nothing to divide by, so the entries 4 to 6 must
    // read 0, while the phase-to-neutral entries are still computed.
    rms.mNomVoltagePhPh = 0.0f;
    rms.overdevUnderdev(static_cast<EnumSystemType>(10));
    // 240 V is 4.35 % over 230 V and 220 V is 4.35 % under it. A voltage fills one of the two
    // outputs and the other one stays 0 instead of going negative.
    EXPECT_NEAR(out(kOutOverdev + 1), 100.0 * (240.0 / 230.0 - 1.0), 1e-4);
    EXPECT_EQ(out(kOutUnderdev + 1), 0.0f);
    EXPECT_NEAR(out(kOutUnderdev + 2), 100.0 * (1.0 - 220.0 / 230.0), 1e-4);
    EXPECT_EQ(out(kOutOverdev + 2), 0.0f);
    for (int k = 4; k < 7; ++k) {
        EXPECT_EQ(out(kOutUnderdev + k), 0.0f) << k;
        EXPECT_EQ(out(kOutOverdev + k), 0.0f) << k;
    }
}

// ---- frequency ----

TEST_F(RmsCalculationTest, FrequencyIsTheMeasuredOneUnlessTheSyncChannelIsTooSmall)
{
    struct Case
    {
        int synchChannel;
        int systemFrequency;
        float syncValue; // value of the sync channel after suppression
        float expected;
    };
    // Limits: 2.3 V for the phase voltages, 0.05 A for the currents.
    const Case cases[] = {
        {0, 0, 230.0f, 49.9f}, {1, 0, 2.29f, 50.0f}, {2, 1, 2.29f, 60.0f}, {2, 7, 2.29f, 0.0f},
        {2, 0, 2.3f, 49.9f},   {3, 0, 0.04f, 50.0f}, {5, 1, 0.04f, 60.0f}, {4, 0, 1.0f, 49.9f},
        {6, 0, 0.0f, 49.9f},   {-1, 0, 0.0f, 49.9f},
    };
    configure(10);
    tRbSamplesInfo info;
    // Differs from both nominal frequencies, so the result shows whether the measured or the
    // configured value was taken.
    info.setFloat(tRbSamplesInfo::PruFrequency, 49.9f);
    for (const Case& c : cases) {
        rms.mReceivingConfig.mParams.SynchChannel = c.synchChannel;
        // Used when the sync channel is too small: 0 gives 50 Hz, 1 gives 60 Hz, and the unknown
        // setting 7 gives 0.
        rms.mReceivingConfig.mParams.SystemFrequency = c.systemFrequency;
        // Puts the six possible sync channels back to healthy values, so a small value from the
        // previous case cannot influence this one.
        for (int k = 0; k < 3; ++k) {
            rms.mOut[kOutU1N + k] = 230.0f;
            rms.mOut[kOutI1 + k] = 5.0f;
        }
        // Sync channels 0 to 2 are the phase voltages and 3 to 5 the currents. For 6 and -1 no
        // output is set, and the measured frequency is expected without a check of the signal.
        if (c.synchChannel >= 0 && c.synchChannel < 3) {
            rms.mOut[kOutU1N + c.synchChannel] = c.syncValue;
        } else if (c.synchChannel >= 3 && c.synchChannel < 6) {
            rms.mOut[kOutI1 + c.synchChannel - 3] = c.syncValue;
        }
        // Cleared first, so a result left over from the previous case cannot pass for a new one.
        rms.mOut[kOutFrequency] = 0.0f;
        rms.freqCalculation(info);
        EXPECT_EQ(out(kOutFrequency), c.expected) << "sync channel " << c.synchChannel << " value " << c.syncValue;
    }
}

// ---- windows of bad samples ----

TEST_F(RmsCalculationTest, BadWindowsRepeatTheLastGoodValues)
{
    configure(10);
    oxtest::LogCapture log;
    const std::string freeze = "Rms10/12: bad Sample Quality: 128 , freeze Meas-Values";
    const std::string thaw = "Rms10/12: continue Measurement, after freeze";

    rings.fill(threePhase(230.0, 5.0, 30.0));
    ASSERT_TRUE(firstWindow());
    // The check of the sample quality is a step of its own after rmsCalculation(). With a good
    // window it also keeps the copy that later bad windows are answered with.
    rms.handleBadMeasValues();
    EXPECT_EQ(rms.mIntervalQuality, QualityFlags::Ok);

    // Two windows of bad samples with other signals: the values of the good
    // window, marked, and one freeze message.
    for (double u : {240.0, 250.0}) {
        // The bad windows carry plausible but different signals, so values passed through by
        // mistake would be noticed.
        rings.fill(threePhase(u, 6.0, 30.0), QualityFlags::AdcDevReadError);
        ASSERT_TRUE(nextWindow());
        EXPECT_NEAR(out(kOutU1N), u, u * 1e-4) << "computed before the check";
        rms.handleBadMeasValues();
        expectValues(rms, {{kOutU1N, 230.0}, {kOutI1, 5.0}, {kOutP, 3 * kP}, {kOutUPos, 230.0}}, "frozen");
        EXPECT_EQ(rms.mIntervalQuality, QualityFlags::AdcDevReadError | QualityFlags::ValueManipulated);
        // The values of the output Out_uxn are the window's own.
        EXPECT_NEAR(rms.mOutUxn[0], u, u * 1e-4);
    }
    // Two bad windows in a row give one message: the entry into the frozen state is logged, not
    // each window in it.
    EXPECT_EQ(log.count(freeze, log4cxx::Level::getWarn()), 1) << log.dump();
    EXPECT_EQ(log.count(thaw), 0);

    // A quality bit outside the bad-sample mask does not freeze.
    rings.fill(threePhase(235.0, 5.0, 30.0), QualityFlags::AdcOor);
    ASSERT_TRUE(nextWindow());
    rms.handleBadMeasValues();
    expectValues(rms, {{kOutU1N, 235.0}});
    EXPECT_EQ(rms.mIntervalQuality, QualityFlags::AdcOor);
    // The first window without a bad-sample bit ends the freeze, publishes its own values and logs
    // the change once.
    EXPECT_EQ(log.count(thaw, log4cxx::Level::getWarn()), 1);

    // Steps without a closing window keep the last-good copy current.
    rms.mOut[kOutU1N] = 111.0f;
    EXPECT_FALSE(rms.rmsCalculation(10, 0));
    rms.handleBadMeasValues();
    // The marker value went into the copy although no window closed, so values changed between
    // windows are also the ones a later freeze repeats.
    EXPECT_EQ(rms.mOutLastGood[kOutU1N], 111.0f);
}

TEST_F(RmsCalculationTest, BadWindowsSinceStartPublishZeros)
{
    configure(10);
    rings.fill(threePhase(230.0, 5.0, 30.0), QualityFlags::PrusTimeout);
    ASSERT_TRUE(firstWindow());
    rms.handleBadMeasValues();
    // No good window has been seen yet, so the values repeated are the initial zeros. This
    // includes outputs such as the power factor, which would read 1 without load.
    for (int k = 0; k < kOutNumValues; ++k) {
        EXPECT_EQ(out(k), 0.0f) << "index " << k;
    }
    EXPECT_EQ(rms.mIntervalQuality, QualityFlags::PrusTimeout | QualityFlags::ValueManipulated);
}

TEST_F(RmsCalculationTest, BadHalfPeriodRecordKeepsItsValuesMarked)
{
    configure(10);
    oxtest::LogCapture log;
    rms.mRms1_2->voltages()[0][tRms1_2_U::U1N] = 229.0f;
    rms.mRms1_2->setQuality(QualityFlags::AdcDevReadError);
    rms.handleBadMeasValuesRms1_2();
    // The second call on the same bad record shows that the mark is not an error when already set
    // and that the freeze message is not repeated.
    rms.handleBadMeasValuesRms1_2();
    EXPECT_EQ(rms.mRms1_2->getQuality(), QualityFlags::AdcDevReadError | QualityFlags::ValueManipulated);
    // In contrast to the main window, a bad half-period record is marked but its values are not
    // replaced by earlier ones.
    EXPECT_EQ(rms.mRms1_2->voltages()[0][tRms1_2_U::U1N], 229.0f);
    EXPECT_EQ(log.count("Rms1/2:  bad Sample Quality: 128 , freeze Meas-Values", log4cxx::Level::getWarn()), 1)
        << log.dump();

    rms.mRms1_2->setQuality(QualityFlags::ModuleReset);
    rms.handleBadMeasValuesRms1_2();
    // ModuleReset is not a bad-sample bit: the record passes without the manipulated mark and ends
    // the freeze.
    EXPECT_EQ(rms.mRms1_2->getQuality(), QualityFlags::ModuleReset);
    EXPECT_EQ(log.count("Rms1/2: continue Measurement, after freeze", log4cxx::Level::getWarn()), 1);
}

// ---- masking ----

TEST_F(RmsCalculationTest, MaskClearsTheValuesTheSystemTypeDoesNotHave)
{
    configure(1);
    rings.fill(threePhase(230.0, 5.0, 30.0));
    ASSERT_TRUE(firstWindow());
    // Masking is separate from the calculation and changes the array in place, so it runs after
    // the window has been computed.
    rms.rmsMask(rms.mOut);
    // A single-phase system publishes its phase as the reference values and
    // the system sums.
    expectValues(rms, {{kOutURef, 230.0}, {kOutIRef, 5.0}, {kOutP, kP}});
    // U1N, I1 and P1 are cleared too, although phase 1 is measured: its values are found in the
    // reference and sum outputs checked above.
    for (int k : {kOutU1N, kOutU2N, kOutU12, kOutI1, kOutI2, kOutP1, kOutP1 + 1, kOutMeanUphN}) {
        EXPECT_EQ(out(k), 0.0f) << "index " << k;
    }
}

} // namespace
