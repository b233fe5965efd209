// The spectrum module checked against independent readers: numpy computes
// the spectrum of the same window samples in double precision without the
// pair sums (harmonic subgroups, interharmonic groups, THD, harmonic phases,
// the fundamental's zero crossing), and the FRAM decoder of the core
// system's tests reads the maxima the module wrote.

#include "FftModuleTestSupport.h"
#include "FramTestSupport.h"
#include "OxTestSupport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <cmath>

using namespace ffttest;

namespace {

QJsonDocument runPython(const QStringList& arguments)
{
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"), arguments);
    EXPECT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return QJsonDocument::fromJson(p.readAllStandardOutput());
}

QString sourcePath(const char* relative)
{
    return QString::fromLocal8Bit(qgetenv("OX_SOURCE_DIR")) + QLatin1Char('/') + QLatin1String(relative);
}

class FftModulePeerTest : public FramTest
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

    Recorder rec;
    std::unique_ptr<ChannelFft> channel;
};

// Harmonics with phases, an interharmonic, noise and a distorted current:
// every harmonic subgroup, interharmonic group, THD, the harmonic phases and
// the zero crossings of the voltages against numpy.
TEST_F(FftModulePeerTest, SpectrumAgainstNumpy)
{
    struct Case
    {
        int hz;
        double interharmonic;
    };
    for (const Case c : {Case {50, 185.0}, Case {60, 190.0}}) {
        SCOPED_TRACE(c.hz);
        oxsim::Scenario s = threePhase(c.hz, 230.0, 4.0, 25.0);
        s.components = {harmonic(3, 2.5, kVoltages, 60.0), harmonic(5, 5.0, kVoltages, -40.0),
                        harmonic(7, 1.5, 1u << oxsim::U2, 100.0), harmonic(13, 0.8, kVoltages, 10.0),
                        tone(c.interharmonic, 1.0, kU1), harmonic(3, 20.0, kI1, 30.0), harmonic(5, 8.0, kI1)};
        s.noise.push_back({0.2, kVoltages});
        configure({{".SystemFrequency", c.hz == 60 ? 1 : 0}});
        rec.clear();
        channel = makeChannel(rec);
        enginetest::SignalFeeder feeder(s, true);
        runWindow(*channel, feeder);

        // The window's samples as the module read them.
        QByteArray samples;
        for (const char* name : {"U1N", "U2N", "U3N", "I1"}) {
            RB_ReadPointer<float>* r = feeder.reader(QString::fromLatin1(name), 3600);
            std::vector<float> window(3600);
            ASSERT_TRUE(r->readBuffer(window.data(), 3600));
            samples.append(reinterpret_cast<const char*>(window.data()), 3600 * 4);
        }
        mRoot.writeFile(QStringLiteral("/tmp/window.f32"), samples);
        const int lines = c.hz == 50 ? 10 : 12;
        const int count = c.hz == 50 ? 90 : 75;
        // Currents in percent of the maximum load current (5 A).
        const QJsonArray ref = runPython({sourcePath("external_shared/components/modules/tests/fft-module/fft_reference.py"),
                                          mRoot.path(QStringLiteral("/tmp/window.f32")), QStringLiteral("4"),
                                          QString::number(lines), QString::number(count), QStringLiteral("0"),
                                          QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("5")})
                                   .array();
        ASSERT_EQ(ref.size(), 4);

        const char* harmPorts[4] = {"Harm_u1n", "Harm_u2n", "Harm_u3n", "Harm_i1"};
        const char* ihPorts[4] = {"Int_harm_grp_u1n", "Int_harm_grp_u2n", "Int_harm_grp_u3n", "Int_harm_grp_i1"};
        const char* phiPorts[4] = {"Phi_u1n", "Phi_u2n", "Phi_u3n", "Phi_i1"};
        const VtqPointer out = rec.lastVtq("Out");
        const ItqPointer zc = rec.lastItq("H1_zero_crossing");
        ASSERT_TRUE(out && zc);
        for (int ch = 0; ch < 4; ++ch) {
            SCOPED_TRACE(harmPorts[ch]);
            const QJsonObject r = ref.at(ch).toObject();
            const VtqPointer h = rec.lastVtq(harmPorts[ch]);
            const VtqPointer ih = rec.lastVtq(ihPorts[ch]);
            const VtqPointer phi = rec.lastVtq(phiPorts[ch]);
            ASSERT_TRUE(h && ih && phi);
            const bool current = ch == 3;
            // The fundamental: volts, or percent of the maximum load current.
            const double h1 = current ? 100.0 * r.value("h1").toDouble() / 5.0 : r.value("h1").toDouble();
            EXPECT_NEAR(h->getValue(1), h1, 2e-4 * h1);
            const QJsonArray groups = r.value("groups").toArray();
            const QJsonArray inter = r.value("inter").toArray();
            const QJsonArray phases = r.value("phases").toArray();
            // Between the components the values are noise, which the pair sums
            // fold in from above 4.5 kHz: 0.01 % of room there.
            for (int k = 2; k < count; ++k) {
                const double want = groups.at(k).toDouble();
                EXPECT_NEAR(h->getValue(static_cast<quint32>(k)), want, 0.01 + 1e-3 * want) << "order " << k;
                // Phases of the voltage harmonics that stand out from the noise
                // (those of a current are taken against its phase voltage).
                if (want > 0.5 && !current) {
                    const double d = std::remainder(phi->getValue(static_cast<quint32>(k))
                                                        - phases.at(k).toDouble(), 360.0);
                    EXPECT_LT(std::fabs(d), 0.6) << "phase of order " << k;
                }
            }
            for (int k = 0; k < count - 1; ++k) {
                const double want = inter.at(k).toDouble();
                EXPECT_NEAR(ih->getValue(static_cast<quint32>(k)), want, 0.01 + 1e-3 * want) << "group " << k;
            }
            const double thd = r.value("thd").toDouble();
            const int thdIndex = current ? ChannelFft::OutThdI1 : ChannelFft::OutThdU1N + ch;
            EXPECT_NEAR(out->getValue(thdIndex), thd, 0.003 + 1e-3 * thd);
            if (!current) {
                const double period = 18000.0 / c.hz;
                const double d = std::remainder(zc->getValue(static_cast<quint32>(ch)) - r.value("zero").toDouble(),
                                                period);
                EXPECT_LE(std::fabs(d), 1.0) << "zero crossing";
            }
        }
        // TDD of the current: the harmonic lines against the maximum load current.
        const double tdd = std::sqrt(20.0 * 20.0 + 8.0 * 8.0) * 4.0 / 5.0;
        EXPECT_NEAR(out->getValue(ChannelFft::OutTddI1), tdd, 1e-3 * tdd);
        channel.reset();
    }
}

// The maxima in the FRAM as the core system's decoder reads them (the
// module's record of 3492 bytes at offset 20), and the 18 records the next
// start sends from there.
TEST_F(FftModulePeerTest, MaximaInTheFramAndAfterARestart)
{
    configure();
    channel = makeChannel(rec);
    // A window goes into the maxima with the next one: the fourth, of a
    // smaller THD, takes the third's in.
    for (int w = 0; w < 4; ++w) {
        oxsim::Scenario s = threePhase(50, 230.0, 5.0);
        s.components = {harmonic(5, w < 3 ? 1.0 + w : 0.5, kVoltages), harmonic(3, 10.0, kI1)};
        enginetest::SignalFeeder feeder(s, true);
        runWindow(*channel, feeder);
    }
    channel.reset();

    const QJsonObject image = runPython({sourcePath("external_shared/components/core-system/tests/nonvolatile/fram_decode.py"),
                                         framPath()})
                                  .object();
    const QJsonObject fft = image.value("Fft").toArray().at(0).toObject();
    const QJsonArray harmonics = fft.value("harmonics").toArray();
    const QJsonArray distortion = fft.value("distortion").toArray();
    ASSERT_EQ(harmonics.size(), 9);
    ASSERT_EQ(distortion.size(), 9);
    // Record order U1N U2N U3N U12 U23 U31 I1 I2 I3.
    for (int k : {0, 1, 2}) {
        const QJsonObject thd = distortion.at(k).toObject();
        EXPECT_NEAR(thd.value("values").toArray().at(0).toDouble(), 3.0, 0.01) << k;
        EXPECT_EQ(thd.value("sec").toInt(), 1700000000) << k;
        EXPECT_EQ(thd.value("nsec").toInt(), windowEnd(0).tv_nsec) << k;
        EXPECT_NEAR(harmonics.at(k).toObject().value("values").toArray().at(5).toDouble(), 3.0, 0.01) << k;
    }
    for (int k : {3, 4, 5}) {
        EXPECT_EQ(distortion.at(k).toObject().value("sec").toInt(), 0) << "no line voltages in a star system";
    }
    // TDD of I1: 10 % of 5 A against the maximum load current of 5 A, from the first window on.
    const QJsonObject tdd = distortion.at(6).toObject();
    EXPECT_NEAR(tdd.value("values").toArray().at(0).toDouble(), 10.0, 0.01);
    EXPECT_NE(tdd.value("status").toInt() & int(QualityFlags::ValueManipulated), 0);

    // The next start sends all 18 as they were kept.
    Recorder restarted;
    channel = makeChannel(restarted);
    const std::vector<QByteArray> names = restarted.names();
    ASSERT_GE(names.size(), 18u);
    EXPECT_EQ(names[0], QByteArray("Harm_u1n_max"));
    EXPECT_EQ(names[17], QByteArray("Tdd_i3_max"));
    EXPECT_NEAR(restarted.lastVtq("Thd_u1n_max")->getValue(0), 3.0, 0.01);
    EXPECT_NEAR(restarted.lastVtq("Harm_u1n_max")->getValue(5), 3.0, 0.01);
    EXPECT_NEAR(restarted.lastVtq("Tdd_i1_max")->getValue(0), 10.0, 0.01);

    // A smaller THD leaves them; a larger one replaces them, sent with the
    // window after it.
    double before = 0.0;
    for (double h5 : {2.0, 3.5, 1.0}) {
        oxsim::Scenario s = threePhase(50, 230.0, 5.0);
        s.components = {harmonic(5, h5, kVoltages)};
        enginetest::SignalFeeder feeder(s, true);
        restarted.clear();
        runWindow(*channel, feeder);
        EXPECT_EQ(restarted.vtq("Thd_u1n_max").size(), before > 3.0 ? 1u : 0u) << h5;
        before = h5;
    }
}

} // namespace
