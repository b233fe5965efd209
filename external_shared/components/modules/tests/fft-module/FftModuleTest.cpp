// The spectrum module on the generator's signals: harmonic levels with and
// without the compensation of the pair sums, zero crossings, powers and
// quadrants, unbalance, the mains-signalling voltage, the THD/TDD maxima in
// a private FRAM and their reset, the outputs of the system types and the
// settings it refuses.

#include "FftModuleTestSupport.h"
#include "FftModule.h"
#include "FramTestSupport.h"
#include "MockCoreSystem.h"
#include "MoCaFactory.h"
#include "OxTestSupport.h"
#include "TestChannels.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaType>

#include <gtest/gtest.h>

#include <cmath>

using namespace ffttest;

namespace {

constexpr double kPi = 3.14159265358979323846;

class FftModuleTest : public FramTest
{
protected:
    void SetUp() override
    {
        FramTest::SetUp();
        delete oxdata::OxData::getInstance(false);
    }
    void TearDown() override
    {
        channel.reset();
        delete oxdata::OxData::getInstance(false);
    }

    ChannelFft& make(const std::vector<Setting>& changes = {})
    {
        configure(changes);
        rec.clear();
        channel = makeChannel(rec);
        return *channel;
    }

    // Applies changed settings at the next window, as a change notice does.
    void reconfigure(const std::vector<Setting>& changes)
    {
        for (const Setting& s : changes) {
            setKey("rms.fft", s.key, s.value);
        }
        channel->setGlobalConfigChangedFlag();
    }

    Recorder rec;
    std::unique_ptr<ChannelFft> channel;
};

TEST_F(FftModuleTest, TheClassIsCreatedByItsName)
{
    EXPECT_EQ(fftmodule::registerFftModuleClasses(), 1);
    const int id = QMetaType::type("ChannelFft");
    ASSERT_NE(id, QMetaType::UnknownType);
    std::unique_ptr<MoCaItem> item(mocafactory::createMoCaItem(id));
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->metaObject()->className(), "ChannelFft");
}

// 3 % tones a few orders at a time (the peak stays below the converter's
// over-range level): with the compensation every order reads 3.00; without
// it the pair sums' own response, cos(pi h / P) against the fundamental's.
TEST_F(FftModuleTest, HarmonicLevelsWithAndWithoutTheCompensationOfThePairSums)
{
    struct Case
    {
        int hz;
        bool compensate;
    };
    for (const Case c : {Case {50, true}, Case {50, false}, Case {60, true}, Case {60, false}}) {
        SCOPED_TRACE(std::to_string(c.hz) + (c.compensate ? " Hz compensated" : " Hz"));
        const double period = 18000.0 / c.hz;
        const int harmonics = c.hz == 50 ? 90 : 75;
        for (int first = 2; first < harmonics; first += 8) {
            const int last = std::min(first + 7, harmonics - 1);
            oxsim::Scenario s = threePhase(c.hz, 230.0, 5.0);
            for (int h = first; h <= last; ++h) {
                s.components.push_back(harmonic(h, 3.0, kU1, 37.0 * h));
            }
            make({{".SystemFrequency", c.hz == 60 ? 1 : 0}, {".compensateDownsampling", c.compensate}});
            ASSERT_EQ(channel->periodValues().mReducedWindowShare, unsigned(harmonics));
            enginetest::SignalFeeder feeder(s, true);
            runWindow(*channel, feeder);
            const VtqPointer h = rec.lastVtq("Harm_u1n");
            ASSERT_TRUE(h);
            ASSERT_EQ(h->getNumberOfValues(), 90u);
            EXPECT_NEAR(h->getValue(1), 230.0, 230.0 * 1e-4);
            for (int k = 2; k < harmonics; ++k) {
                if (k < first || k > last) {
                    EXPECT_LT(h->getValue(k), 0.01) << "order " << k;
                    continue;
                }
                const double response = std::cos(kPi * k / period) / std::cos(kPi / period);
                const double want = c.compensate ? 3.0 : 3.0 * response;
                EXPECT_NEAR(h->getValue(k), want, 1e-3 * want) << "order " << k;
            }
            // At 60 Hz 75 orders fit below half the rate; the rest is 0.
            for (int k = harmonics; k < 90; ++k) {
                EXPECT_EQ(h->getValue(k), 0.0f) << k;
                EXPECT_EQ(rec.lastVtq("Phi_u1n")->getValue(k), 0.0f) << k;
                EXPECT_EQ(rec.lastVtq("Int_harm_grp_u1n")->getValue(k), 0.0f) << k;
            }
            if (!c.compensate && c.hz == 50 && last == 89) {
                EXPECT_NEAR(h->getValue(89), 2.14, 0.005);
            }
        }
    }
}

// The fundamental and its neighbours: a pure sine, a fifth harmonic, several
// harmonics (THD = sqrt of the sum of squares), an interharmonic on line 27,
// and currents in percent of the maximum load current.
TEST_F(FftModuleTest, FundamentalHarmonicsInterharmonicsAndCurrents)
{
    struct Case
    {
        const char* name;
        std::vector<oxsim::Component> components;
        float maxLoad;
        double thd;
        std::vector<std::pair<int, double>> harmonics; // order, percent
        int ih;
        double ihPercent;
    };
    const std::vector<Case> cases = {
        {"pure", {}, 5.0f, 0.0, {}, -1, 0.0},
        {"H5", {harmonic(5, 5.0, kU1)}, 5.0f, 5.0, {{5, 5.0}}, -1, 0.0},
        {"H3 H7 H11", {harmonic(3, 3.0, kU1), harmonic(7, 4.0, kU1), harmonic(11, 2.0, kU1)}, 5.0f,
         std::sqrt(9.0 + 16.0 + 4.0), {{3, 3.0}, {7, 4.0}, {11, 2.0}}, -1, 0.0},
        {"135 Hz", {tone(135.0, 1.0, kU1)}, 5.0f, 0.0, {}, 2, 1.0},
        {"max load 2.5 A", {}, 2.5f, 0.0, {}, -1, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        oxsim::Scenario s = threePhase(50, 230.0, 5.0);
        s.components = c.components;
        make({{".MaxLoadCurrent", double(c.maxLoad)}});
        enginetest::SignalFeeder feeder(s, true);
        runWindow(*channel, feeder);
        const VtqPointer h = rec.lastVtq("Harm_u1n");
        const VtqPointer ih = rec.lastVtq("Int_harm_grp_u1n");
        const VtqPointer phi = rec.lastVtq("Phi_u1n");
        const VtqPointer out = rec.lastVtq("Out");
        ASSERT_TRUE(h && ih && phi && out);
        EXPECT_NEAR(h->getValue(1), 230.0, 230.0 * 1e-4);
        EXPECT_EQ(phi->getValue(1), 0.0f);
        for (int k = 2; k < 90; ++k) {
            double want = 0.0;
            for (const auto& p : c.harmonics) {
                if (p.first == k) {
                    want = p.second;
                }
            }
            if (want == 0.0) {
                EXPECT_LT(h->getValue(k), 0.01) << "order " << k;
            } else {
                EXPECT_NEAR(h->getValue(k), want, 1e-3 * want) << "order " << k;
            }
        }
        EXPECT_NEAR(out->getValue(ChannelFft::OutThdU1N), c.thd, 0.01 + 1e-3 * c.thd);
        EXPECT_EQ(out->getValue(ChannelFft::OutThdU12), 0.0f);
        if (c.ih >= 0) {
            EXPECT_NEAR(ih->getValue(c.ih), c.ihPercent, 1e-3);
            EXPECT_LT(h->getValue(2), 0.01);
            EXPECT_LT(h->getValue(3), 0.01);
        }
        // The current in percent of the maximum load current, its RMS in Out.
        const VtqPointer i = rec.lastVtq("Harm_i1");
        ASSERT_TRUE(i);
        const double percent = 100.0 * 5.0 / c.maxLoad;
        EXPECT_NEAR(i->getValue(1), percent, percent * 1e-4);
        EXPECT_NEAR(out->getValue(ChannelFft::OutI1), 5.0, 5e-4);
    }
}

// Rising zero crossings of the fundamentals within one sample: in a star
// system of U1..U3 and of U2-U1, U3-U2, U1-U3; in a phase-to-phase system
// the star phasors are rebuilt around the sync channel and the line
// voltages give their own crossings. The synchronisation record carries the
// offsets with time stamp 0.
TEST_F(FftModuleTest, ZeroCrossingsOfTheFundamentalsAndTheSynchronisationRecord)
{
    struct Case
    {
        int systemType;
        int sync;
        int hz;
    };
    for (const Case c : {Case {10, 0, 50}, Case {10, 1, 60}, Case {7, 0, 50}, Case {7, 1, 50}, Case {7, 2, 60}}) {
        SCOPED_TRACE("type " + std::to_string(c.systemType) + " sync " + std::to_string(c.sync) + " at "
                     + std::to_string(c.hz) + " Hz");
        const double offsetDeg = 37.0;
        oxsim::Scenario s = threePhase(c.hz, 230.0, 5.0, 20.0);
        for (int k = 0; k < 3; ++k) {
            s.channels[oxsim::U1 + k].angleDeg += offsetDeg;
            s.channels[oxsim::I1 + k].angleDeg += offsetDeg;
        }
        make({{".SystemType", c.systemType}, {".SynchChannel", c.sync}, {".SystemFrequency", c.hz == 60 ? 1 : 0}});
        enginetest::SignalFeeder feeder(s, true);
        runWindow(*channel, feeder);
        const std::uint32_t start = runWindow(*channel, feeder);

        const double period = 18000.0 / c.hz;
        std::complex<double> u[3];
        for (int k = 0; k < 3; ++k) {
            u[k] = std::polar(1.0, s.channels[oxsim::U1 + k].angleDeg * kPi / 180.0);
        }
        const bool p2p = c.systemType == 7;
        // Phasors e^{j psi} of sine waves rise through zero at theta = -psi.
        const std::complex<double> lines[3] = {p2p ? u[0] - u[1] : u[1] - u[0], p2p ? u[1] - u[2] : u[2] - u[1],
                                               p2p ? u[2] - u[0] : u[0] - u[2]};
        const std::complex<double> phasors[6] = {u[0], u[1], u[2], lines[0], lines[1], lines[2]};

        const ItqPointer zc = rec.lastItq("H1_zero_crossing");
        const ItqPointer sync = rec.lastItq("Rms1_2_sync");
        ASSERT_TRUE(zc && sync);
        ASSERT_EQ(zc->getNumberOfValues(), 6u);
        ASSERT_EQ(sync->getNumberOfValues(), 9u);
        EXPECT_EQ(sync->getTimestamp().tv_sec, 0);
        EXPECT_EQ(sync->getTimestamp().tv_nsec, 0);
        EXPECT_EQ(sync->getQualityFlags(), QualityFlags::Ok);
        EXPECT_EQ(sync->getValue(0), start);
        EXPECT_EQ(sync->getValue(8), 0u);
        for (int i = 0; i < 6; ++i) {
            SCOPED_TRACE(i);
            const double psi = std::arg(phasors[i]) * 180.0 / kPi;
            const double expected = std::fmod(-psi / 360.0 * period + 10.0 * period, period);
            const double got = zc->getValue(static_cast<quint32>(i));
            double d = std::fmod(got - expected, period);
            d = d > period / 2 ? d - period : (d < -period / 2 ? d + period : d);
            EXPECT_LE(std::fabs(d), 1.0) << "got " << got << ", expected " << expected << " mod " << period;
            // The crossing next to the window start, and the offset that leads to it.
            const auto offset = static_cast<std::int32_t>(sync->getValue(static_cast<quint32>(2 + i)));
            EXPECT_LE(std::abs(offset), period / 2 + 1);
            EXPECT_EQ(int(zc->getValue(static_cast<quint32>(i))), (int(start) + offset + 21600) % 21600);
        }
        // Phasor angles against the sync channel's voltage.
        const VtqPointer angles = rec.lastVtq("Phasorangle");
        ASSERT_TRUE(angles);
        for (int k = 0; k < 3; ++k) {
            const double want = std::remainder(std::arg(u[k] / u[c.sync]) * 180.0 / kPi, 360.0);
            EXPECT_NEAR(angles->getValue(static_cast<quint32>(k)), want, 0.05) << k;
            // Voltage against current: the 20 degrees of the lag, against the
            // measured voltage (the line voltage in phase-to-phase systems).
            const std::complex<double> measured = p2p ? u[k] - u[(k + 1) % 3] : u[k];
            const double current = s.channels[oxsim::I1 + k].angleDeg * kPi / 180.0;
            const double lag = std::remainder((std::arg(measured) - current) * 180.0 / kPi, 360.0);
            EXPECT_NEAR(angles->getValue(static_cast<quint32>(6 + k)), lag, 0.05) << k;
        }
    }
}

// The synchronisation record carries the window's quality and marks each
// phase without voltage as interrupted, so that the RMS module does not
// move that phase's half-period windows to the crossing of a zeroed phasor.
TEST_F(FftModuleTest, TheSynchronisationRecordMarksBadWindowsAndPhasesWithoutVoltage)
{
    struct Case
    {
        const char* what;
        double u2;
        Quality window;
        Quality expected;
    };
    const Case cases[] = {
        {"clean", 230.0, QualityFlags::Ok, QualityFlags::Ok},
        {"U2 without voltage", 0.0, QualityFlags::Ok, QualityFlags::VoltageInterruptU2},
        {"read error", 230.0, QualityFlags::AdcDevReadError, QualityFlags::AdcDevReadError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        oxsim::Scenario s = threePhase(50, 230.0, 5.0);
        s.channels[oxsim::U2].rms = c.u2;
        make();
        enginetest::SignalFeeder feeder(s, true);
        runWindow(*channel, feeder, c.window);
        const ItqPointer sync = rec.lastItq("Rms1_2_sync");
        ASSERT_TRUE(sync);
        EXPECT_EQ(sync->getQualityFlags(), c.expected);
    }
}

// A window that holds an interruption's start or end: where the voltage
// fills only a sliver of it, the phase of the fundamental is that of the
// edge (the same for every phase), and from a third of the window still
// some samples off, so the phase is marked as without voltage and its
// half-period windows keep their grid. With voltage in four fifths of the
// window the crossings are those of the voltage within a sample; a low
// voltage all through the window is not marked.
TEST_F(FftModuleTest, AWindowHoldingAnInterruptionsEdgeGivesCrossingsOnlyFromEnoughVoltage)
{
    constexpr oxsim::ChannelMask kPhases = (1u << oxsim::U1) | (1u << oxsim::U2) | (1u << oxsim::U3);
    struct Case
    {
        const char* what;
        oxsim::EventKind kind;
        double start; // s; the window looked at spans 1.0 to 1.2 s
        double end;
        oxsim::ChannelMask channels;
        int systemType;
        Quality expected;
        double tolerance; // samples, for the crossings of phases not marked
    };
    const Case cases[] = {
        {"a sliver after the end", oxsim::EventKind::Interruption, 0.5, 1.1953, kPhases, 10,
         QualityFlags::VoltageInterruptU1 | QualityFlags::VoltageInterruptU2 | QualityFlags::VoltageInterruptU3, 0.0},
        {"a sliver before the start", oxsim::EventKind::Interruption, 1.0047, 1.6, kPhases, 10,
         QualityFlags::VoltageInterruptU1 | QualityFlags::VoltageInterruptU2 | QualityFlags::VoltageInterruptU3, 0.0},
        {"a tenth after the end", oxsim::EventKind::Interruption, 0.5, 1.1837, kPhases, 10,
         QualityFlags::VoltageInterruptU1 | QualityFlags::VoltageInterruptU2 | QualityFlags::VoltageInterruptU3, 0.0},
        {"a third after the end", oxsim::EventKind::Interruption, 0.5, 1.1337, kPhases, 10,
         QualityFlags::VoltageInterruptU1 | QualityFlags::VoltageInterruptU2 | QualityFlags::VoltageInterruptU3, 0.0},
        {"four fifths after the end", oxsim::EventKind::Interruption, 0.5, 1.0397, kPhases, 10, QualityFlags::Ok, 1.0},
        {"four fifths before the start", oxsim::EventKind::Interruption, 1.1603, 1.6, kPhases, 10, QualityFlags::Ok,
         1.0},
        {"U2 alone, a sliver after the end", oxsim::EventKind::Interruption, 0.5, 1.1953, 1u << oxsim::U2, 10,
         QualityFlags::VoltageInterruptU2, 1.0},
        {"a dip to 10 % all through", oxsim::EventKind::Dip, 0.5, 1.6, kPhases, 10, QualityFlags::Ok, 1.0},
        {"phase to phase, a sliver after the end", oxsim::EventKind::Interruption, 0.5, 1.1953, kPhases, 7,
         QualityFlags::VoltageInterruptU1 | QualityFlags::VoltageInterruptU2 | QualityFlags::VoltageInterruptU3, 0.0},
    };
    const Quality phaseBit[3] = {QualityFlags::VoltageInterruptU1, QualityFlags::VoltageInterruptU2,
                                 QualityFlags::VoltageInterruptU3};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const double offsetDeg = 37.0;
        oxsim::Scenario s = threePhase(50, 230.0, 5.0);
        for (int k = 0; k < 3; ++k) {
            s.channels[oxsim::U1 + k].angleDeg += offsetDeg;
        }
        oxsim::LevelEvent e;
        e.kind = c.kind;
        e.start = c.start;
        e.duration = c.end - c.start;
        e.levelPercent = c.kind == oxsim::EventKind::Dip ? 10.0 : 0.0;
        e.channels = c.channels;
        s.events.push_back(e);
        make({{".SystemType", c.systemType}});
        enginetest::SignalFeeder feeder(s, true);
        for (int w = 0; w < 5; ++w) {
            runWindow(*channel, feeder);
        }
        runWindow(*channel, feeder);
        const ItqPointer sync = rec.lastItq("Rms1_2_sync");
        ASSERT_TRUE(sync);
        EXPECT_EQ(sync->getQualityFlags(), c.expected);
        if (c.systemType != 10) {
            continue;
        }
        // The star voltages' rising crossings: e^{j psi} rises at theta = -psi.
        const double period = 360.0;
        for (int k = 0; k < 3; ++k) {
            if ((c.expected & phaseBit[k]) != 0) {
                continue;
            }
            const double expected = -s.channels[oxsim::U1 + k].angleDeg / 360.0 * period;
            const double got = static_cast<std::int32_t>(sync->getValue(static_cast<quint32>(2 + k)));
            const double d = std::remainder(got - expected, period);
            EXPECT_LE(std::fabs(d), c.tolerance) << "phase " << k + 1 << ": got " << got << ", expected " << expected;
        }
    }
}

// The quadrant of the total powers carries |lambda|, the others 1.0.
TEST_F(FftModuleTest, QuadrantOutputsFollowTheSignsOfTheTotals)
{
    struct Case
    {
        double lag;
        int quadrant;
    };
    for (const Case c : {Case {30.0, 1}, Case {150.0, 2}, Case {-150.0, 3}, Case {-30.0, 4}}) {
        SCOPED_TRACE(c.lag);
        make();
        enginetest::SignalFeeder feeder(threePhase(50, 230.0, 5.0, c.lag), true);
        runWindow(*channel, feeder);
        const double phi = c.lag * kPi / 180.0;
        for (int q = 1; q <= 4; ++q) {
            const VtqPointer r = rec.lastVtq(("Out_qdr" + std::to_string(q)).c_str());
            ASSERT_TRUE(r);
            if (q == c.quadrant) {
                EXPECT_NEAR(r->getValue(0), std::fabs(std::cos(phi)), 1e-3);
            } else {
                EXPECT_EQ(r->getValue(0), 1.0f);
            }
        }
        const VtqPointer out = rec.lastVtq("Out");
        EXPECT_NEAR(out->getValue(ChannelFft::OutPTotal), 3 * 230.0 * 5.0 * std::cos(phi), 1.0);
        EXPECT_NEAR(out->getValue(ChannelFft::OutQTotal), 3 * 230.0 * 5.0 * std::sin(phi), 1.0);
        EXPECT_NEAR(out->getValue(ChannelFft::OutSTotal), 3 * 230.0 * 5.0, 1.0);
        EXPECT_NEAR(out->getValue(ChannelFft::OutLambdaTotal), std::cos(phi), 1e-3);
        const float p = out->getValue(ChannelFft::OutPTotal);
        EXPECT_EQ(out->getValue(ChannelFft::OutPPosTotal), p >= 0 ? p : 0.0f);
        EXPECT_EQ(out->getValue(ChannelFft::OutPNegTotal), p < 0 ? -p : 0.0f);
    }
}

// A 2 % negative sequence in the voltages.
TEST_F(FftModuleTest, UnbalanceOfTheFundamentals)
{
    oxsim::Scenario s = threePhase(50, 230.0, 5.0);
    const double angles[3] = {0.0, -120.0, 120.0};
    for (int k = 0; k < 3; ++k) {
        const double a = angles[k] * kPi / 180.0;
        const std::complex<double> v = std::polar(230.0, a) + std::polar(4.6, -a);
        s.channels[oxsim::U1 + k].rms = std::abs(v);
        s.channels[oxsim::U1 + k].angleDeg = std::arg(v) * 180.0 / kPi;
    }
    make();
    enginetest::SignalFeeder feeder(s, true);
    runWindow(*channel, feeder);
    const VtqPointer out = rec.lastVtq("Out");
    EXPECT_NEAR(out->getValue(ChannelFft::OutUnbU), 2.0, 0.02);
    EXPECT_NEAR(out->getValue(ChannelFft::OutUPos), 230.0, 0.1);
    EXPECT_NEAR(out->getValue(ChannelFft::OutUNeg), 4.6, 0.05);
    EXPECT_LT(out->getValue(ChannelFft::OutUZero), 0.05);
    EXPECT_NEAR(out->getValue(ChannelFft::OutIPos), 5.0, 0.01);
    EXPECT_LT(out->getValue(ChannelFft::OutUnbI), 0.05);
}

// 2 % of 230 V at the mains-signalling frequency, on a line (175 Hz),
// between lines (316.67 Hz), and close to half the rate, where the pair
// sums take almost a third of it and the compensation's table is read at
// its top.
TEST_F(FftModuleTest, MainsSignallingVoltage)
{
    for (double f : {175.0, 316.67, 4400.0}) {
        SCOPED_TRACE(f);
        oxsim::Scenario s = threePhase(50, 230.0, 5.0);
        s.components.push_back(tone(f, 2.0, kU1));
        make({{".MainsSignallingVoltageFrequency", f}});
        enginetest::SignalFeeder feeder(s, true);
        runWindow(*channel, feeder);
        const VtqPointer ms = rec.lastVtq("Mains_signalling");
        ASSERT_TRUE(ms);
        ASSERT_EQ(ms->getNumberOfValues(), 6u);
        EXPECT_NEAR(ms->getValue(0), 4.6, 0.046);
        EXPECT_LT(ms->getValue(1), 0.05);
        for (quint32 k = 3; k < 6; ++k) {
            EXPECT_EQ(ms->getValue(k), 0.0f);
        }
    }
}

// A window that holds a dip's or an interruption's edge (its half periods
// on both sides of 90 % of the nominal voltage) is flagged as a voltage
// event's: the edge's leakage (up to some volts at 175 Hz) is no
// mains-signalling telegram. A window wholly inside a dip, a smaller step
// and a swell are not (the event's detection marks the samples of the
// first, the others put no such leakage into the window).
TEST_F(FftModuleTest, AWindowHoldingADipsEdgeIsFlaggedAsAVoltageEvents)
{
    struct Case
    {
        const char* what;
        oxsim::EventKind kind;
        double start; // s; the window looked at spans 1.0 to 1.2 s
        double level; // percent
        bool flagged;
    };
    const Case cases[] = {
        {"a dip to 50 % begins near its end", oxsim::EventKind::Dip, 1.185, 50.0, true},
        {"an interruption begins in it", oxsim::EventKind::Interruption, 1.1, 0.0, true},
        {"a dip to 50 % all through", oxsim::EventKind::Dip, 0.5, 50.0, false},
        {"a step to 95 %", oxsim::EventKind::Dip, 1.1, 95.0, false},
        {"a swell to 115 %", oxsim::EventKind::Swell, 1.1, 115.0, false},
        {"no event", oxsim::EventKind::Dip, 5.0, 50.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        oxsim::Scenario s = threePhase(50, 230.0, 5.0);
        oxsim::LevelEvent e;
        e.kind = c.kind;
        e.start = c.start;
        e.duration = 1.0;
        e.levelPercent = c.level;
        e.channels = 1u << oxsim::U1;
        s.events.push_back(e);
        make({{".MainsSignallingVoltageFrequency", 175.0}});
        enginetest::SignalFeeder feeder(s, true);
        for (int w = 0; w < 6; ++w) {
            runWindow(*channel, feeder);
        }
        const VtqPointer ms = rec.lastVtq("Mains_signalling");
        ASSERT_TRUE(ms);
        EXPECT_EQ((ms->getQualityFlags() & QualityFlags::VoltageDip) != 0, c.flagged) << ms->getValue(0) << " V";
        const VtqPointer harmonics = rec.lastVtq("Harm_u1n");
        ASSERT_TRUE(harmonics);
        EXPECT_EQ((harmonics->getQualityFlags() & QualityFlags::VoltageDip) != 0, c.flagged);
    }
}

// One phase: spectrum channels 0 and 3 only; the outputs of the other
// phases get the configuration's zero records and nothing per window.
TEST_F(FftModuleTest, OnePhaseSystemComputesItsChannelsAndZeroesTheOthers)
{
    oxsim::Scenario s = enginetest::emptyScenario(50);
    s.channels[oxsim::U1].rms = 230.0;
    s.channels[oxsim::I1].rms = 5.0;
    make({{".SystemType", 1}});
    const std::vector<QByteArray> zeroRecords = {
        "Harm_u2n", "Phi_u2n", "Int_harm_grp_u2n", "Harm_u3n", "Phi_u3n", "Int_harm_grp_u3n",
        "Harm_i2", "Phi_i2", "Harm_i3", "Phi_i3", "Harm_u12", "Phi_u12", "Int_harm_grp_u12",
        "Harm_u23", "Phi_u23", "Int_harm_grp_u23", "Harm_u31", "Phi_u31", "Int_harm_grp_u31",
    };
    // After the 18 restored maxima.
    std::vector<QByteArray> names = rec.names();
    ASSERT_EQ(names.size(), 18u + zeroRecords.size());
    EXPECT_EQ(std::vector<QByteArray>(names.begin() + 18, names.end()), zeroRecords);
    for (std::size_t k = 18; k < rec.entries.size(); ++k) {
        const auto r = std::dynamic_pointer_cast<Vtq>(rec.entries[k].record);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->getNumberOfValues(), 90u);
        EXPECT_EQ(r->getQualityFlags(), QualityFlags::Ok);
        EXPECT_GT(r->getTimestamp().tv_sec, 1700000000);
        for (quint32 i = 0; i < 90; ++i) {
            EXPECT_EQ(r->getValue(i), 0.0f);
        }
    }

    enginetest::SignalFeeder feeder(s, true);
    for (int w = 0; w < 2; ++w) {
        rec.clear();
        runWindow(*channel, feeder);
        for (const char* port : {"Harm_u1n", "Int_harm_grp_u1n", "Phi_u1n", "Harm_i1", "Int_harm_grp_i1", "Phi_i1",
                                 "Harm_complex", "Out", "Phasorangle", "H1_zero_crossing", "Rms1_2_sync", "Out_qdr1",
                                 "Out_qdr4", "Mains_signalling"}) {
            EXPECT_EQ(rec.vtq(port).size() + rec.itq(port).size() + rec.of<Ctq>(port).size(), 1u) << port;
        }
        for (const char* port : {"Harm_u2n", "Harm_u3n", "Harm_u12", "Harm_i2", "Harm_i3", "Phi_u2n",
                                 "Int_harm_grp_u3n", "Phi_i2"}) {
            EXPECT_EQ(rec.vtq(port).size(), 0u) << port;
        }
        EXPECT_NEAR(rec.lastVtq("Harm_u1n")->getValue(1), 230.0, 0.03);
        EXPECT_NEAR(rec.lastVtq("Harm_i1")->getValue(1), 100.0, 0.01);
    }
    // Only U1N and I1 fill the complex record.
    const CtqPointer complex = rec.of<Ctq>("Harm_complex").back();
    EXPECT_GT(std::abs(complex->getValue(1)), 100.0f);
    EXPECT_GT(std::abs(complex->getValue(3 * 51 + 1)), 1.0f);
    EXPECT_EQ(std::abs(complex->getValue(51 + 1)), 0.0f);
    EXPECT_EQ(std::abs(complex->getValue(4 * 51 + 1)), 0.0f);
}

// ---- maxima ----

// The emissions of the maxima of one window, in order.
std::vector<QByteArray> maxima(const Recorder& rec)
{
    std::vector<QByteArray> out;
    for (const QByteArray& n : rec.names()) {
        if (n.endsWith("_max")) {
            out.push_back(n);
        }
    }
    return out;
}

// A rising THD sends the maximum, then the spectrum at it, before the
// window's other outputs; an equal or smaller one sends nothing; the first
// window after a fresh FRAM sets every maximum as manipulated; windows of
// bad samples, of replaced values or of a voltage event change nothing
// (before, one interruption left a THD of 109 % until the next reset).
TEST_F(FftModuleTest, MaximaFollowARisingThdAndSkipBadWindows)
{
    make();
    struct Window
    {
        double h5;
        Quality quality;
        bool sends;
    };
    const Window windows[] = {
        {2.0, QualityFlags::Ok, true},        {2.0, QualityFlags::Ok, false},
        {4.0, QualityFlags::Ok, true},        {3.0, QualityFlags::Ok, false},
        {6.0, QualityFlags::AdcOor, false},   {6.0, QualityFlags::PrusTimeout, false},
        {6.0, QualityFlags::AdcDevReadError, false},
        {6.0, QualityFlags::AdcDevReadError | QualityFlags::ValueManipulated, false},
        {6.0, QualityFlags::VoltageInterrupt | QualityFlags::VoltageInterruptU1, false},
        {6.0, QualityFlags::VoltageDip, false},
        {6.0, QualityFlags::VoltageSwell, false},
        {5.0, QualityFlags::Ok, true},
    };
    int index = 0;
    for (const Window& w : windows) {
        SCOPED_TRACE(index);
        oxsim::Scenario s = threePhase(50, 230.0, 5.0);
        s.components.push_back(harmonic(5, w.h5, kVoltages));
        enginetest::SignalFeeder feeder(s, true);
        rec.clear();
        runWindow(*channel, feeder, w.quality);
        const std::vector<QByteArray> sent = maxima(rec);
        if (!w.sends) {
            EXPECT_TRUE(sent.empty()) << sent.size();
        } else if (index == 0) {
            // All six channels of a star system, each maximum before its spectrum.
            const std::vector<QByteArray> want = {"Thd_u1n_max", "Harm_u1n_max", "Thd_u2n_max", "Harm_u2n_max",
                                                  "Thd_u3n_max", "Harm_u3n_max", "Tdd_i1_max",  "Harm_i1_max",
                                                  "Tdd_i2_max",  "Harm_i2_max",  "Tdd_i3_max",  "Harm_i3_max"};
            EXPECT_EQ(sent, want);
            for (const VtqPointer& m : rec.vtq("Thd_u1n_max")) {
                EXPECT_NE(m->getQualityFlags() & QualityFlags::ValueManipulated, 0u);
            }
        } else {
            const std::vector<QByteArray> want = {"Thd_u1n_max", "Harm_u1n_max", "Thd_u2n_max", "Harm_u2n_max",
                                                  "Thd_u3n_max", "Harm_u3n_max"};
            EXPECT_EQ(sent, want);
            EXPECT_EQ(rec.lastVtq("Thd_u1n_max")->getQualityFlags(), QualityFlags::Ok);
        }
        if (w.sends) {
            const VtqPointer thd = rec.lastVtq("Thd_u1n_max");
            const VtqPointer spectrum = rec.lastVtq("Harm_u1n_max");
            EXPECT_NEAR(thd->getValue(0), w.h5, 0.01);
            EXPECT_NEAR(spectrum->getValue(5), w.h5, 0.01);
            EXPECT_EQ(spectrum->getTimestamp().tv_sec, thd->getTimestamp().tv_sec);
            EXPECT_EQ(spectrum->getTimestamp().tv_nsec, thd->getTimestamp().tv_nsec);
            // After Out and the phasor angles, before the outputs the base sends.
            EXPECT_LT(rec.position("Out"), rec.position("Thd_u1n_max"));
            EXPECT_LT(rec.position("Phasorangle"), rec.position("Thd_u1n_max"));
            EXPECT_LT(rec.position("Harm_u1n_max"), rec.position("Harm_u1n"));
            EXPECT_LT(rec.position("Harm_i3_max") < 0 ? 0 : rec.position("Harm_i3_max"), rec.position("Harm_u1n"));
        }
        ++index;
    }
}

// The maxima persist in the FRAM at the end of every window that changed
// one (THD U1N at its place behind the nine spectra).
TEST_F(FftModuleTest, ChangedMaximaAreWrittenAtTheEndOfTheWindow)
{
    make();
    oxsim::Scenario s = threePhase(50, 230.0, 5.0);
    s.components.push_back(harmonic(5, 3.0, kVoltages));
    enginetest::SignalFeeder feeder(s, true);
    runWindow(*channel, feeder);
    const int thdU1n = 20 + 9 * (12 + 90 * 4);
    const QByteArray record = bytesAt(thdU1n, 16);
    float value = 0.0f;
    std::memcpy(&value, record.constData() + 12, 4);
    EXPECT_NEAR(value, 3.0, 0.01);
    std::int32_t seconds = 0;
    std::memcpy(&seconds, record.constData(), 4);
    EXPECT_EQ(seconds, 1700000000);
}

// The reset takes the window's current values (zeros for the voltages the
// system does not compute, and for everything before the first window),
// sends all 18 in record order, leaves an audit entry and writes the FRAM
// at once.
TEST_F(FftModuleTest, MaxresetTakesTheCurrentValuesAuditsAndWritesTheFram)
{
    const std::vector<QByteArray> order = {
        "Harm_u1n_max", "Harm_u2n_max", "Harm_u3n_max", "Harm_u12_max", "Harm_u23_max", "Harm_u31_max",
        "Harm_i1_max",  "Harm_i2_max",  "Harm_i3_max",  "Thd_u1n_max",  "Thd_u2n_max",  "Thd_u3n_max",
        "Thd_u12_max",  "Thd_u23_max",  "Thd_u31_max",  "Tdd_i1_max",   "Tdd_i2_max",   "Tdd_i3_max"};
    make();
    const int thdU1n = 20 + 9 * (12 + 90 * 4);

    // Before the first window: zeros of time zero.
    rec.clear();
    channel->slotMaxreset(Etq::create(0, timespec {1700000099, 0}, QualityFlags::Ok));
    EXPECT_EQ(rec.names(), order);
    for (const auto& e : rec.entries) {
        const auto r = std::dynamic_pointer_cast<Vtq>(e.record);
        EXPECT_EQ(r->getTimestamp().tv_sec, 0);
        EXPECT_EQ(r->getQualityFlags(), QualityFlags::Ok);
        for (quint32 i = 0; i < r->getNumberOfValues(); ++i) {
            EXPECT_EQ(r->getValue(i), 0.0f);
        }
    }

    // A maximum of 4 %, then a window of 1 %, then the reset.
    for (double h5 : {4.0, 1.0}) {
        oxsim::Scenario s = threePhase(50, 230.0, 5.0);
        s.components.push_back(harmonic(5, h5, kVoltages));
        enginetest::SignalFeeder feeder(s, true);
        runWindow(*channel, feeder);
    }
    float before = 0.0f;
    std::memcpy(&before, bytesAt(thdU1n + 12, 4).constData(), 4);
    EXPECT_NEAR(before, 4.0, 0.01);

    rec.clear();
    channel->slotMaxreset(Etq::create(0, timespec {1700000099, 0}, QualityFlags::Ok));
    EXPECT_EQ(rec.names(), order);
    EXPECT_NEAR(rec.lastVtq("Thd_u1n_max")->getValue(0), 1.0, 0.01);
    EXPECT_NEAR(rec.lastVtq("Harm_u1n_max")->getValue(5), 1.0, 0.01);
    EXPECT_NEAR(rec.lastVtq("Harm_u1n_max")->getValue(1), 230.0, 0.05);
    EXPECT_EQ(rec.lastVtq("Thd_u12_max")->getValue(0), 0.0f);
    EXPECT_EQ(rec.lastVtq("Harm_u12_max")->getValue(1), 0.0f);
    EXPECT_EQ(rec.lastVtq("Thd_u12_max")->getTimestamp().tv_sec, windowEnd(0).tv_sec);
    EXPECT_EQ(rec.lastVtq("Thd_u12_max")->getTimestamp().tv_nsec, windowEnd(0).tv_nsec);
    EXPECT_NEAR(rec.lastVtq("Harm_i1_max")->getValue(1), 100.0, 0.01);

    // Written at once: a power loss now keeps the reset.
    float after = 0.0f;
    std::memcpy(&after, bytesAt(thdU1n + 12, 4).constData(), 4);
    EXPECT_NEAR(after, 1.0, 0.01);

    const QStringList audit = mRoot.seclogLines();
    ASSERT_EQ(audit.size(), 2);
    const QJsonObject entry = QJsonDocument::fromJson(audit.last().toUtf8()).object();
    EXPECT_EQ(entry.value("text").toString(), QStringLiteral("Reset values of fft")) << audit.last().toStdString();
    EXPECT_EQ(entry.value("user").toString(), QStringLiteral("user"));
    EXPECT_EQ(entry.value("host").toString(), QStringLiteral("localhost"));
}

// A reset is a new state also after the FRAM could not be read at start:
// the record is written again from then on.
TEST_F(FftModuleTest, MaxresetAfterAFailedReadReachesTheFram)
{
    ASSERT_TRUE(QFile::remove(framPath()));
    ASSERT_LT(NonVolatileBase::openFile(), 0);
    make();
    writeImage(QByteArray(32768, '\0'));
    ASSERT_GE(NonVolatileBase::openFile(), 0);

    oxsim::Scenario s = threePhase(50, 230.0, 5.0);
    s.components.push_back(harmonic(5, 2.0, kVoltages));
    enginetest::SignalFeeder feeder(s, true);
    runWindow(*channel, feeder);
    channel->slotMaxreset(Etq::create(0, timespec {1700000099, 0}, QualityFlags::Ok));
    const int thdU1n = 20 + 9 * (12 + 90 * 4);
    float value = 0.0f;
    std::memcpy(&value, bytesAt(thdU1n + 12, 4).constData(), 4);
    EXPECT_NEAR(value, 2.0, 0.01);
}

// A trigger taken a ring too late finds its window written over: nothing is
// calculated from the newer samples; the first of a run is an error, the
// number skipped follows once windows are read again.
TEST_F(FftModuleTest, AWindowWrittenOverIsSkipped)
{
    make();
    oxsim::Scenario s = threePhase(50, 230.0, 5.0);
    enginetest::SignalFeeder feeder(s, true);
    const std::uint32_t stale = feeder.feed(3600);
    const timespec staleTime = feeder.qualityReader(1)->current()->mTime;
    feeder.feed(3600);
    const std::uint32_t second = feeder.feed(3600);
    const timespec secondTime = feeder.qualityReader(1)->current()->mTime;
    for (int k = 0; k < 6; ++k) {
        feeder.feed(3600); // a whole ring after the second window
    }
    oxtest::LogCapture log;
    rec.clear();
    channel->slotTrigger(triggerRecord(stale, staleTime));
    channel->slotTrigger(triggerRecord(second, secondTime));
    EXPECT_TRUE(rec.entries.empty()) << rec.entries.size();
    EXPECT_EQ(log.count("rms.fft: windows written over before they were read", log4cxx::Level::getError()), 1)
        << log.dump();
    runWindow(*channel, feeder);
    ASSERT_EQ(rec.vtq("Harm_u1n").size(), 1u);
    // The first window after the loss says that the means over it lack
    // windows; the loss ends, with its count, after the quiet time.
    EXPECT_NE(rec.lastVtq("Out")->getQualityFlags() & QualityFlags::ModuleInterval_Incomplete, 0u);
    EXPECT_EQ(log.count("the loss has ended"), 0) << log.dump();
    for (int k = 0; k < 55; ++k) {
        runWindow(*channel, feeder);
    }
    EXPECT_EQ(rec.lastVtq("Out")->getQualityFlags() & QualityFlags::ModuleInterval_Incomplete, 0u);
    EXPECT_EQ(log.count("rms.fft: windows: the loss has ended; 2 were written over"), 1) << log.dump();
    EXPECT_EQ(log.count("written over", log4cxx::Level::getError()), 1) << log.dump();
}

// A trigger taken almost a ring late: the acquisition has written over the
// first half of the window (with samples of a dip to 50 %) but not yet its
// last sample. The window is skipped like one written over completely;
// calculated, it would mix the two signals (H1 about 172 V for 230 V) and
// go out as good.
TEST_F(FftModuleTest, AWindowWrittenOverInItsFirstHalfIsSkipped)
{
    make();
    oxsim::Scenario s = threePhase(50, 230.0, 5.0);
    oxsim::LevelEvent dip;
    dip.kind = oxsim::EventKind::Dip;
    dip.start = 0.6;
    dip.duration = 10.0;
    dip.levelPercent = 50.0;
    dip.channels = kVoltages;
    s.events.push_back(dip);
    enginetest::SignalFeeder feeder(s, true);
    runWindow(*channel, feeder);
    const std::uint32_t late = feeder.feed(3600);
    const timespec lateTime = feeder.qualityReader(1)->current()->mTime;
    feeder.feed(21600 - 3600);
    feeder.feed(1800); // over the late window's first half
    oxtest::LogCapture log;
    rec.clear();
    channel->slotTrigger(triggerRecord(late, lateTime));
    EXPECT_TRUE(rec.vtq("Harm_u1n").empty()) << rec.lastVtq("Harm_u1n")->getValue(1);
    EXPECT_EQ(log.count("rms.fft: windows written over before they were read", log4cxx::Level::getError()), 1)
        << log.dump();
}

// ---- configuration ----

// Settings that would break the calculation are refused; the values in use
// stay, with an error each.
TEST_F(FftModuleTest, RefusedSettingsKeepThePreviousValues)
{
    struct Case
    {
        const char* key;
        QVariant value;
        const char* error;
    };
    const std::vector<Case> cases = {
        {".MaxLoadCurrent", 0.0, "MaxLoadCurrent 0.000000 refused"},
        {".MaxLoadCurrent", -2.0, "MaxLoadCurrent -2.000000 refused"},
        {".MainsSignallingVoltageFrequency", -175.0, "MainsSignallingVoltageFrequency -175.000000 Hz refused"},
        {".MainsSignallingVoltageFrequency", 4500.0, "MainsSignallingVoltageFrequency 4500.000000 Hz refused"},
        {".MainsSignallingVoltageFrequency", 9500.0, "MainsSignallingVoltageFrequency 9500.000000 Hz refused"},
        {".oscFactor", 2, "Unsupported window of 7200 samples"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + std::string(" ") + c.value.toString().toStdString());
        make({{".MaxLoadCurrent", 2.5}, {".MainsSignallingVoltageFrequency", 175.0}});
        oxtest::LogCapture log;
        reconfigure({{c.key, c.value}});
        oxsim::Scenario s = threePhase(50, 230.0, 5.0);
        s.components.push_back(tone(175.0, 2.0, kU1));
        enginetest::SignalFeeder feeder(s, true);
        runWindow(*channel, feeder);
        EXPECT_EQ(log.count(c.error), 1) << log.dump();
        EXPECT_EQ(channel->maxLoadCurrent(), 2.5f);
        EXPECT_EQ(channel->mainsSignallingFrequency(), 175.0f);
        EXPECT_EQ(channel->periodValues().mWindowSamples, 3600u);
        // The window is measured as before.
        EXPECT_NEAR(rec.lastVtq("Harm_i1")->getValue(1), 200.0, 0.02);
        EXPECT_NEAR(rec.lastVtq("Mains_signalling")->getValue(0), 4.6, 0.046);
        EXPECT_NEAR(rec.lastVtq("Harm_u1n")->getValue(1), 230.0, 0.03);
        for (quint32 k = 0; k < 90; ++k) {
            EXPECT_TRUE(std::isfinite(rec.lastVtq("Harm_i1")->getValue(k)));
        }
    }
}

// An illegal rotation sense is reported and the operator stays a+.
TEST_F(FftModuleTest, IllegalRotationDirectionKeepsTheOperator)
{
    oxtest::LogCapture log;
    make({{".RotationDirection", 2}});
    EXPECT_EQ(log.count("Illegal Rotation Direction!"), 1);
    EXPECT_NEAR(channel->rotationOperator().real(), -0.5f, 1e-6);
    EXPECT_NEAR(channel->rotationOperator().imag(), 0.8660254f, 1e-6);
    reconfigure({{".RotationDirection", 0}});
    channel->getNewConfiguration();
    EXPECT_NEAR(channel->rotationOperator().imag(), -0.8660254f, 1e-6);
}

// The current module chosen through the input: a valid value moves the
// current pointers to that module's rings; an index beyond the record is a
// message without record (module 0), reported once.
TEST_F(FftModuleTest, CurrentModuleInputSelectsTheRings)
{
    make({{".CurrentModule", 11}});
    auto ringOf = [this](ChannelFft::FFT_Channel k) -> RingbufferInterface* {
        RB_ReadPointer<float>* p = channel->channelPointer(k);
        return p == nullptr ? nullptr : p->getInterface();
    };
    auto registered = [](const char* name) { return RingbufferList<float>::registry().value(QString::fromLatin1(name)); };
    EXPECT_EQ(ringOf(ChannelFft::FFT_I1), registered("CL_01_1"));

    ItqPointer select = Itq::create(1, timespec {0, 0}, QualityFlags::Ok);
    select->setValue(3u, 0);
    channel->slotCurrentModule(select);
    EXPECT_EQ(ringOf(ChannelFft::FFT_I2), registered("CL_03_2"));
    EXPECT_EQ(ringOf(ChannelFft::FFT_U1), registered("U1N"));

    oxtest::LogCapture log;
    channel->mCurrentModule.mValueIndex = 4;
    channel->slotCurrentModule(select);
    channel->slotCurrentModule(select);
    EXPECT_EQ(log.count("currentModule: value index 4 outside the record of 1 values"), 1) << log.dump();
    EXPECT_EQ(ringOf(ChannelFft::FFT_I1), registered("I1"));
    EXPECT_EQ(ringOf(ChannelFft::FFT_I3), registered("I3"));
}

// Event triggers: an empty name or one no channel has is accepted; a
// channel of another kind is refused.
TEST_F(FftModuleTest, EventTriggerChannelMustBeATrigger)
{
    using ::testing::Return;
    ChannelTestSource other;
    struct Case
    {
        const char* name;
        Channel* found;
        bool result;
    };
    for (const Case& c : {Case {"", nullptr, true}, Case {"nobody", nullptr, true}, Case {"source", &other, false}}) {
        SCOPED_TRACE(c.name);
        configure({{".numberOfTriggers", 3}});
        const QString name = QString::fromLatin1(c.name);
        ASSERT_TRUE(oxdata::OxData::getInstance(true)->setValues("rms.fft.eventTriggers", 1, 1, &name));
        MockCoreSystem core;
        EXPECT_CALL(core, getChannelByName(QString(), name)).Times(c.name[0] != 0 ? 1 : 0).WillRepeatedly(Return(c.found));
        NonVolatileFft::mChannelOffset.store(nonvolatile::region(nonvolatile::RecordType::Fft).start);
        ChannelFft fft;
        fft.setName("fft");
        fft.setFullName("rms.fft");
        fft.initInterface(&core);
        oxtest::LogCapture log;
        EXPECT_EQ(fft.initialize(), c.result);
        EXPECT_EQ(log.count("Channel source is not a TriggerBase!"), c.result ? 0 : 1);
        EXPECT_EQ(fft.eventTrigger(), nullptr);
    }
}

} // namespace
