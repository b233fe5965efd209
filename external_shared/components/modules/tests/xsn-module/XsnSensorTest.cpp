// The per-sensor values from cycle records built by the test.
#include "ChannelXsn.h"

#include "OxTestSupport.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>

namespace {

// Checks the ten values that a sensor channel calculates from one cycle record: RMS, powers,
// distortion and environment. make() creates the channel, whose name picks the sensor, and a
// zeroed record; block() and voltage() fill that record, assign() picks the voltage channel,
// configure() sets nominal current and suppression limits, and cycle() runs the calculation and
// returns the result. The channel carries values over from one cycle to the next, so the order of
// cycles within a test matters. The frequency byte has to be set before voltage(), which derives
// its write position from it.
class XsnSensorTest : public ::testing::Test
{
protected:
    // Names count from 1 and indexes from 0, so this is sensor index 2.
    XsnSensorTest() { make("xsn3"); }

    // Replaces channel and record but leaves out as it is. The name has to be set before
    // initialize(), which takes the sensor index from it and fails if that is out of range.
    void make(const char* name)
    {
        c = std::make_unique<ChannelXsn>();
        c->setName(name);
        ASSERT_TRUE(c->initialize());
        QObject::connect(c.get(), &ChannelBaseXsn::signalOut, c.get(), [this](VtqPointer r) { out.push_back(r); },
                         Qt::DirectConnection);
        record = Vtq::create(14322, 5, 6);
        std::memset(record->data(), 0, 57288);
    }

    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(record->data()); }
    int sensor() const { return c->sensorIndex(); }

    // Sensor block: samples, flags, count.
    void block(const std::function<float(int)>& current, int count, std::uint8_t flags = 0x3)
    {
        for (int k = 0; k < 120; ++k) {
            // Places from count on are zero, so a 90-sample block has 30 zeros behind it. A count
            // above 120 still writes just the 120 places and survives in the count byte.
            xsn::writeFloat(bytes(), struct_xsn_samples::sensorOffset(sensor()) + 4 * k, k < count ? current(k) : 0.0f);
        }
        bytes()[struct_xsn_samples::flagsOffset(sensor())] = flags;
        bytes()[struct_xsn_samples::numValuesOffset(sensor())] = static_cast<unsigned char>(count);
    }

    // Voltage channel ch: the array of `count` values and its fundamental.
    void voltage(int ch, const std::function<float(int)>& u, int count, std::complex<float> h1)
    {
        const bool is60 = bytes()[struct_xsn_samples::kSysFreqOffset] == 1;
        // Where the samples go depends on both the frequency and the count, because each sample
        // rate has its own array within the channel.
        const std::size_t at = XsnUtils::voltageSamplesOffset(is60, ch, count);
        for (int k = 0; k < count; ++k) {
            xsn::writeFloat(bytes(), at + 4 * k, u(k));
        }
        xsn::writeFloat(bytes(), struct_xsn_samples::voltageH1Offset(ch), h1.real());
        xsn::writeFloat(bytes(), struct_xsn_samples::voltageH1Offset(ch) + 4, h1.imag());
    }

    // Builds a record with one entry per sensor: the channel number at this sensor's index, 0
    // elsewhere. Channel numbers count from 1 and 0 means none. With fewer values than the
    // sensor's index needs, the number is not in the record at all.
    void assign(unsigned int channelNumber, int values = 100)
    {
        ItqInput in;
        in.mXtq = Itq::create(static_cast<quint32>(values), 0, 0);
        for (int k = 0; k < values; ++k) {
            in.mXtq->data()[k] = k == sensor() ? channelNumber : 0u;
        }
        c->calculateVoltageChannel(in);
    }

    // The returned reference points to last, which the next call overwrites; tests that run
    // several cycles copy it. The direct connection has filled out by the time calculateTriggerI
    // returns, which out.back() relies on.
    const std::vector<float>& cycle()
    {
        VtqInput in;
        in.mXtq = record;
        c->calculateTriggerI(in);
        last.assign(out.back()->data(), out.back()->data() + out.back()->getNumberOfValues());
        return last;
    }

    // The limits are absolute here, so 0.5 means 0.5 A whatever the nominal current. Left at 0
    // they suppress nothing in these tests.
    void configure(float nom, float rms = 0.0f, float h1 = 0.0f, float uh1 = 0.0f)
    {
        CaConfigParamsXsn& p = c->mReceivingConfig.mParams;
        p.NomCurrent = nom;
        p.ZeroPointRealtivToNominal = false;
        p.scale_factor = 1.0f;
        p.ZeroPointSupressionRms = rms;
        p.ZeroPointSupressionH1 = h1;
        p.ZeroPointSupressionUH1 = uh1;
        c->configureChannel();
    }

    std::unique_ptr<ChannelXsn> c;
    VtqPointer record;
    std::vector<VtqPointer> out;
    std::vector<float> last;
};

// Sample k of a sine with n samples per period; the square root of 2 turns the RMS value into the
// peak.
float sine(double rms, double deg, int k, int n)
{
    return static_cast<float>(rms * std::sqrt(2.0) * std::sin(2.0 * M_PI * k / n + deg * M_PI / 180.0));
}

// 5 A lagging 30 degrees against 230 V, checked against numpy over the same
// arrays, at both frequencies and all four sample rates.
TEST_F(XsnSensorTest, PowersAgainstTheReference)
{
    struct Case
    {
        std::uint8_t freq;
        int n;
    };
    // At 60 Hz the arrays hold 5/6 of the 50-Hz counts: 100 for 120 and 25 for 30.
    for (const Case& k : std::vector<Case> {{0, 120}, {0, 90}, {0, 30}, {1, 100}, {1, 25}}) {
        SCOPED_TRACE(std::to_string(k.freq) + "/" + std::to_string(k.n));
        bytes()[struct_xsn_samples::kSysFreqOffset] = k.freq;
        configure(10.0f);
        assign(2); // U2N
        auto i = [&](int s) { return sine(5.0, -30.0, s, k.n); };
        auto u = [&](int s) { return sine(230.0, 0.0, s, k.n); };
        block(i, k.n);
        // Index 1 is the channel that number 2 selected above. The fundamental is given as an RMS
        // value, 230 with no phase, to match the samples.
        voltage(1, u, k.n, {230.0f, 0.0f});
        const std::vector<float>& v = cycle();
        ASSERT_EQ(v.size(), 10u);

        QProcess ref;
        ref.start("/usr/bin/python3", {QString::fromUtf8(OX_XSN_TEST_DIR) + "/xsn_sensor_reference.py"});
        ASSERT_TRUE(ref.waitForStarted(10000));
        std::ostringstream in;
        // Nine significant digits carry a float through text without loss, so the reference works
        // on the same numbers as the channel.
        in.precision(9);
        for (int s = 0; s < k.n; ++s) {
            in << i(s) << " ";
        }
        in << "\n";
        for (int s = 0; s < k.n; ++s) {
            in << u(s) << " ";
        }
        in << "\n";
        ref.write(in.str().c_str());
        ref.closeWriteChannel();
        ASSERT_TRUE(ref.waitForFinished(30000));
        const QStringList e = QString::fromUtf8(ref.readAllStandardOutput()).trimmed().split(' ');
        ASSERT_EQ(e.size(), 4) << ref.readAllStandardError().toStdString();
        // The tolerance is a thousandth of the apparent power, 230 V * 5 A = 1150 VA.
        EXPECT_NEAR(v[ChannelXsn::P], e[0].toDouble(), 1e-3 * 1150);
        EXPECT_NEAR(v[ChannelXsn::Q1], e[1].toDouble(), 1e-3 * 1150);
        EXPECT_NEAR(v[ChannelXsn::S], e[2].toDouble(), 1e-3 * 1150);
        EXPECT_NEAR(v[ChannelXsn::Thd], e[3].toDouble(), 1e-3);
        // Known by hand as well: 1150 * cos 30 = 995.9 and 1150 * sin 30 = 575, with the reactive
        // power positive for a lagging current.
        EXPECT_NEAR(v[ChannelXsn::P], 995.9, 0.1);
        EXPECT_NEAR(v[ChannelXsn::Q1], 575.0, 0.1);
        EXPECT_NEAR(v[ChannelXsn::S], 1150.0, 0.1);
        EXPECT_NEAR(v[ChannelXsn::Q], 575.0, 0.1);
        EXPECT_NEAR(v[ChannelXsn::Irms], 5.0, 1e-3);
        EXPECT_NEAR(v[ChannelXsn::P1], 995.9, 0.1);
        EXPECT_EQ(out.back()->getQualityFlags(), 0u);
        EXPECT_EQ(out.back()->getTimestamp().tv_sec, 5);
    }
}

TEST_F(XsnSensorTest, DistortionAndItsLimits)
{
    struct Case
    {
        const char* name;
        double h1;  // RMS of the fundamental
        double h3;  // RMS of the third harmonic
        float nom;
        double thd; // expected, %
        double tdd;
    };
    // THD relates the harmonic to the fundamental, 1 / 5 = 20 %, and TDD to the nominal current, 1
    // / 10 = 10 %. In the last two cases one of these divisors is 0, and the value concerned has
    // to be 0 rather than infinite or NaN.
    const std::vector<Case> cases = {
        {"pure sine", 5.0, 0.0, 10.0f, 0.0, 0.0},
        {"20 % third", 5.0, 1.0, 10.0f, 20.0, 10.0},
        {"harmonics only", 0.0, 1.0, 10.0f, 0.0, 10.0},
        {"no nominal current", 5.0, 1.0, 0.0f, 20.0, 0.0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        configure(k.nom);
        // Stepping 3 * s through the same 120-sample period gives the third harmonic.
        block([&](int s) { return sine(k.h1, 0.0, s, 120) + sine(k.h3, 0.0, 3 * s, 120); }, 120);
        const std::vector<float>& v = cycle();
        EXPECT_NEAR(v[ChannelXsn::Thd], k.thd, 1e-2);
        EXPECT_NEAR(v[ChannelXsn::Tdd], k.tdd, 1e-2);
        EXPECT_TRUE(std::isfinite(v[ChannelXsn::Tdd]));
        // No voltage channel: current only, powers suppressed.
        EXPECT_EQ(v[ChannelXsn::P], 0.0f);
        EXPECT_EQ(v[ChannelXsn::S], 0.0f);
    }
}

TEST_F(XsnSensorTest, SilentHoldAndEnvironment)
{
    configure(10.0f);
    block([](int s) { return sine(2.0, 0.0, s, 120); }, 120);
    // value_h is little-endian, 0x3039 = 12345, and counts hundredths, which gives 123.45.
    const unsigned char env[4] = {0, 7, 0x39, 0x30}; // value_b 7, value_h 12345
    std::memcpy(bytes() + struct_xsn_samples::environmentOffset(sensor()), env, 4);
    std::vector<float> v = cycle();
    EXPECT_NEAR(v[ChannelXsn::Irms], 2.0, 1e-3);
    EXPECT_NEAR(v[ChannelXsn::EnvH], 123.45, 1e-3);
    EXPECT_EQ(v[ChannelXsn::EnvB], 7.0f);
    // value_h 0 keeps the previous value, value_b 9 replaces it
    const unsigned char env2[4] = {0, 9, 0, 0};
    std::memcpy(bytes() + struct_xsn_samples::environmentOffset(sensor()), env2, 4);
    v = cycle();
    EXPECT_NEAR(v[ChannelXsn::EnvH], 123.45, 1e-3);
    EXPECT_EQ(v[ChannelXsn::EnvB], 9.0f);
    // hold: the same values again, this cycle's quality
    block([](int) { return 0.0f; }, 120, 0x5);
    record->setQuality(0x4);
    v = cycle();
    // The block now holds zeros, so 2 A can come only from the values kept from the cycle before.
    EXPECT_NEAR(v[ChannelXsn::Irms], 2.0, 1e-3);
    EXPECT_EQ(out.back()->getQualityFlags(), 0x4u);
    // a frame without samples and without hold: zeros but value [8]
    block([](int) { return 0.0f; }, 120, 0x1);
    v = cycle();
    EXPECT_EQ(v[ChannelXsn::Irms], 0.0f);
    EXPECT_NEAR(v[ChannelXsn::EnvH], 123.45, 1e-3);
    EXPECT_EQ(v[ChannelXsn::EnvB], 0.0f);
    // The record still carries quality 0x4 from the hold step; the channel adds its own flag
    // because the zeros are not measured values.
    EXPECT_EQ(out.back()->getQualityFlags(), 0x4u | QualityFlags::ValueManipulated);
    // silent: all zeros
    block([](int s) { return sine(2.0, 0.0, s, 120); }, 120, 0x0);
    v = cycle();
    // With no flags set, the samples in the block are ignored and even the kept value_h is output
    // as 0.
    EXPECT_EQ(v, std::vector<float>(10, 0.0f));
    EXPECT_EQ(out.back()->getQualityFlags(), 0x4u | QualityFlags::ValueManipulated);
}

TEST_F(XsnSensorTest, ZeroPointSuppression)
{
    // In order: 10 A nominal, 0.5 A for the RMS current, 0.5 A for its fundamental and 10 V for
    // the voltage fundamental.
    configure(10.0f, 0.5f, 0.5f, 10.0f);
    assign(1);
    block([](int s) { return sine(0.4, 0.0, s, 120); }, 120);
    voltage(0, [](int s) { return sine(230.0, 0.0, s, 120); }, 120, {230.0f, 0.0f});
    std::vector<float> v = cycle();
    EXPECT_EQ(v[ChannelXsn::Irms], 0.0f); // below both current limits
    // Now the current is above its limits while 5 V is below the 10 V, so the current stays and
    // the powers go.
    block([](int s) { return sine(1.0, 0.0, s, 120); }, 120);
    voltage(0, [](int s) { return sine(5.0, 0.0, s, 120); }, 120, {5.0f, 0.0f});
    v = cycle();
    EXPECT_NEAR(v[ChannelXsn::Irms], 1.0, 1e-3); // the voltage below its limit: powers 0
    EXPECT_EQ(v[ChannelXsn::P], 0.0f);
    EXPECT_EQ(v[ChannelXsn::Q1], 0.0f);
}

TEST_F(XsnSensorTest, VoltageChannelAssignment)
{
    oxtest::LogCapture log;
    assign(3);
    EXPECT_TRUE(c->voltageChannelValid());
    EXPECT_EQ(c->voltageChannelIndex(), 2);
    assign(9);
    EXPECT_EQ(log.count("Meas-Channel: 9not supported"), 1) << log.dump();
    EXPECT_EQ(c->voltageChannelIndex(), 2); // unchanged
    assign(0);
    EXPECT_FALSE(c->voltageChannelValid());
    assign(7);
    EXPECT_EQ(c->voltageChannelIndex(), 6);
    // An input with no record set removes the assignment just as number 0 does, whereas the
    // unsupported 9 left it alone.
    c->calculateVoltageChannel(ItqInput());
    EXPECT_FALSE(c->voltageChannelValid());
}

// The bounds of what a record may say, each error logged once.
TEST_F(XsnSensorTest, CountsAndRecordsBeyondTheirBounds)
{
    // The last sensor, index 99, where a count beyond the block would lead furthest towards the
    // record's later parts.
    make("xsn100");
    oxtest::LogCapture log;
    configure(10.0f);
    block([](int s) { return sine(1.0, 0.0, s, 120); }, 200);
    std::vector<float> v = cycle();
    // The repeated cycle shows that the error is logged once, not per cycle.
    v = cycle();
    EXPECT_EQ(v, std::vector<float>(10, 0.0f));
    EXPECT_EQ(out.back()->getQualityFlags(), QualityFlags::ValueManipulated);
    EXPECT_EQ(log.count("sensor 100 reports 200 samples"), 1) << log.dump();
    block([](int s) { return sine(1.0, 0.0, s, 120); }, 120);
    v = cycle();
    // A good count afterwards is calculated normally, so the earlier error does not stick.
    EXPECT_NEAR(v[ChannelXsn::Irms], 1.0, 1e-3);
    block([](int) { return 0.0f; }, 0);
    v = cycle();
    EXPECT_EQ(log.count("XSN-Calculation with 0 Samples"), 1);
    assign(1, 5); // no value for sensor 99
    assign(1, 5);
    EXPECT_FALSE(c->voltageChannelValid());
    EXPECT_EQ(log.count("voltage channel record of 5 values has no value 99"), 1) << log.dump();
}

TEST(XsnSensor, TheChannelNumberNamesTheSensor)
{
    oxtest::LogCapture log;
    // The names just outside the accepted range of 1 to 100, giving indexes -1 and 100.
    for (const char* name : {"xsn0", "xsn101"}) {
        ChannelXsn c;
        c.setName(name);
        EXPECT_FALSE(c.initialize()) << name;
    }
    EXPECT_EQ(log.count("Channel Index must be from 0...99 current index:"), 2) << log.dump();
    ChannelXsn c;
    c.setName("xsn1");
    EXPECT_TRUE(c.initialize());
    EXPECT_EQ(c.sensorIndex(), 0);
}

} // namespace
