// The analog output against a converter file in a test root: the
// characteristics, limits and conversion in one table, the refused point
// count, the simulation and its operator events read with sqlite3.

#include "ChannelAnalogOutput.h"
#include "PhysicalIoTestSupport.h"
#include "QualityFlags.h"

#include <QSignalSpy>

#include <memory>
#include <utility>
#include <vector>

namespace {

using physiotest::readAll;
using physiotest::setKey;

// Prefix of the configuration keys: setKeys() appends suffixes that start with a dot, so ".device"
// becomes "opt_analogout.analogout_1_1.device".
const QByteArray kAnalogName = "opt_analogout.analogout_1_1";
const QString kConverter = QStringLiteral("/opt/ox/oxdev/option-1-a_out/out_voltage0_raw");

using Keys = std::vector<std::pair<const char*, QVariant>>;

// Fixture that owns the test root, the channel and a spy on signalOut. A test sets its keys, calls
// make() and then initialize(), because the mode and curve have to be in place when the channel
// starts.
class AnalogOutputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Drops the configuration left by an earlier test, or by the previous row of the table
        // test, which calls SetUp() again for each case.
        delete oxdata::OxData::getInstance(false);
        root.writeFile(kConverter, "");
        // The expected raw values follow 2047 + 83.55 * output, rounded: 12 gives 3049.6, so
        // "3050", and -24 gives 41.8, so "42". The deviceobject 33 comes back as the last field of
        // the operator events.
        setKeys({{".device", kConverter},
                 {".adjustGain", 83.55},
                 {".maxIout", 24.0},
                 {".minIout", -24.0},
                 {".LimitMax", 24.0},
                 {".deviceobject", 33}});
    }
    void TearDown() override
    {
        // The channel goes before the OxData instance it was configured from.
        channel.reset();
        delete oxdata::OxData::getInstance(false);
    }
    static void setKeys(const Keys& keys)
    {
        for (const auto& k : keys) {
            setKey(kAnalogName + k.first, k.second);
        }
    }
    // Builds the channel but leaves initialize() to the caller, so a test can expect it to fail.
    // The spy is attached before that call, which is why the zero emitted at the start counts as
    // the first signal.
    ChannelAnalogOutput& make()
    {
        channel = std::make_unique<ChannelAnalogOutput>();
        channel->setName("analogout_1_1");
        channel->setFullName(kAnalogName);
        channel->initInterface(nullptr);
        outs = std::make_unique<QSignalSpy>(channel.get(), &ChannelAnalogOutput::signalOut);
        return *channel;
    }
    // Seconds 7, nanoseconds 8 and the quality Overrange are distinctive values, so the table test
    // can tell that they were carried over from the input.
    static VtqPointer vtq(float v)
    {
        auto r = std::make_shared<Vtq>(1, 7, 8, QualityFlags::Overrange);
        r->setValue(v, 0);
        return r;
    }
    static BtqPointer btq(bool v)
    {
        auto r = std::make_shared<Btq>(1, QualityFlags::Ok);
        r->setValue(v, 0);
        return r;
    }
    // Needs at least one emission, since last() must not be called on an empty spy.
    float lastOut() const { return outs->last().at(0).value<VtqPointer>()->getValue(0); }
    // Returns the whole file, so the comparisons also prove that a write replaces the earlier
    // text: "42" written over "2047" without truncation would read "4247".
    QByteArray raw() const { return readAll(root.path(kConverter)); }

    oxtest::TestRoot root;
    std::unique_ptr<ChannelAnalogOutput> channel;
    std::unique_ptr<QSignalSpy> outs;
};

TEST_F(AnalogOutputTest, CharacteristicsLimitsAndConversion)
{
    enum Input { Measured, Remote };
    struct Case
    {
        const char* what;
        Keys keys;
        Input input;
        float value;
        float emitted;
        const char* raw;
    };
    const Keys enel50 = {{".outputType", 1}, {".outputCurve", 504}};
    const Keys remote = {{".outputType", 0}};
    // At 50 the line from (0, 4) to (100, 20) gives 4 + 16 * 50 / 100 = 12. The row X1 with its
    // 1000 lies between them as a decoy that must not affect the result.
    const Keys twoPoints = {{".outputType", 1}, {".outputCurve", 2},     {".tableX0", 0.0},  {".tableY0", 4.0},
                            {".tableX1", 5.0},  {".tableY1", 1000.0},   {".tableX2", 100.0}, {".tableY2", 20.0}};
    // X falls while Y rises. At 75 the first segment gives 5, at 25 the last gives 15;
    // extrapolating to 120 would give -4, but the output is held at 0.
    const Keys descending = {{".outputType", 1}, {".outputCurve", 3},  {".tableX0", 100.0}, {".tableY0", 0.0},
                             {".tableX1", 50.0}, {".tableY1", 10.0}, {".tableX2", 0.0},   {".tableY2", 20.0}};
    // Emitted value and raw text are listed separately because they can differ: remote 30 is
    // emitted as 30, while the raw value is limited to 24, and 2047 + 83.55 * 24 = 4052.2 gives
    // "4052".
    const Case cases[] = {
        {"Enel 50 Hz at 50 Hz", enel50, Measured, 50.0f, 12.0f, "3050"},
        {"Enel 50 Hz at 44 Hz: the lower limit", enel50, Measured, 44.0f, 4.0f, "2381"},
        {"Enel 50 Hz at 56 Hz: the upper limit", enel50, Measured, 56.0f, 20.0f, "3718"},
        {"remote 0", remote, Remote, 0.0f, 0.0f, "2047"},
        {"remote 20", remote, Remote, 20.0f, 20.0f, "3718"},
        {"remote -24", remote, Remote, -24.0f, -24.0f, "42"},
        {"remote 30: emitted as received, converted limited", remote, Remote, 30.0f, 30.0f, "4052"},
        {"two points use points 0 and 10", twoPoints, Measured, 50.0f, 12.0f, "3050"},
        {"descending, first segment", descending, Measured, 75.0f, 5.0f, "2465"},
        {"descending, last segment", descending, Measured, 25.0f, 15.0f, "3300"},
        {"descending, beyond the first point: limited at 0", descending, Measured, 120.0f, 0.0f, "2047"},
        {"measured input in remote mode: nothing", remote, Measured, 50.0f, 0.0f, "2047"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        setKeys(c.keys);
        ChannelAnalogOutput& ch = make();
        ASSERT_TRUE(ch.initialize());
        // The start zeroes the output.
        ASSERT_EQ(outs->count(), 1);
        EXPECT_EQ(lastOut(), 0.0f);
        EXPECT_EQ(raw(), "2047");
        if (c.input == Measured) {
            ch.slotMeasuredvalue(vtq(c.value));
        } else {
            ch.slotRemoteinput(vtq(c.value));
        }
        EXPECT_NEAR(lastOut(), c.emitted, 1e-4);
        EXPECT_EQ(raw(), c.raw);
        // A measured input in remote mode emits nothing, so the count stays at 1 and the last
        // record is the start's zero, which doesn't carry the input's time and quality.
        if (outs->count() == 2) {
            // The input record's time and quality go with the output.
            const VtqPointer out = outs->last().at(0).value<VtqPointer>();
            EXPECT_EQ(out->getTimestamp().tv_sec, 7);
            EXPECT_EQ(out->getTimestamp().tv_nsec, 8);
            EXPECT_EQ(out->getQuality(), QualityFlags::Overrange);
        }
        channel.reset();
    }
}

TEST_F(AnalogOutputTest, APointCountOutsideTwoToElevenIsRefusedAndThePreviousCurveStays)
{
    oxtest::LogCapture logs;
    setKeys({{".outputType", 1}, {".outputCurve", 15}});
    // A refused curve doesn't fail initialize(); the channel starts without a characteristic and
    // reports the refusal once.
    ChannelAnalogOutput& c = make();
    ASSERT_TRUE(c.initialize());
    EXPECT_EQ(logs.count(".outputCurve 15 gives 15 points, not 2 to 11"), 1) << logs.dump();
    c.slotMeasuredvalue(vtq(50.0f)); // no characteristic yet: 0
    EXPECT_EQ(lastOut(), 0.0f);
    EXPECT_EQ(raw(), "2047");

    setKeys({{".outputCurve", 504}});
    // Keys changed after initialize() are picked up at the next input once this flag is set, so it
    // has to come between setKeys() and the slot call.
    c.setGlobalConfigChangedFlag();
    c.slotMeasuredvalue(vtq(50.0f));
    EXPECT_EQ(raw(), "3050");
    for (int refused : {101, -2, 12}) {
        setKeys({{".outputCurve", refused}});
        c.setGlobalConfigChangedFlag();
        c.slotMeasuredvalue(vtq(50.0f));
        EXPECT_EQ(raw(), "3050") << refused;
        // The count of 4 belongs to curve 504, which shows that the refused setting didn't replace
        // the accepted one.
        EXPECT_EQ(c.pointCount(), 4) << refused;
    }
}

TEST_F(AnalogOutputTest, TheSimulationHandsTheMeasuredModeToTheLimitedRemoteValue)
{
    physiotest::OperatorLog log(root);
    ASSERT_TRUE(log.ok());
    setKeys({{".outputType", 1}, {".outputCurve", 504}});
    ChannelAnalogOutput& c = make();
    ASSERT_TRUE(c.initialize());
    c.slotRemoteinput(vtq(10.0f)); // not in measured mode
    EXPECT_EQ(outs->count(), 1);
    c.slotSimulation(btq(true));
    c.slotMeasuredvalue(vtq(50.0f)); // ignored while simulating
    EXPECT_EQ(outs->count(), 1);
    // Emitted as 30, but converted from 20: 2047 + 83.55 * 20 = 3718. In remote mode the same
    // input is limited at 24 instead.
    c.slotRemoteinput(vtq(30.0f)); // the curve's upper limit 20 applies too
    EXPECT_EQ(lastOut(), 30.0f);
    EXPECT_EQ(raw(), "3718");
    // Switching on again while already on must not add an event: three slotSimulation() calls
    // leave two rows, one for on and one for off.
    c.slotSimulation(btq(true));
    c.slotSimulation(btq(false));
    EXPECT_EQ(raw(), "3718"); // keeps the last remote value until the next measured value
    c.slotMeasuredvalue(vtq(50.0f));
    EXPECT_EQ(raw(), "3050");
    EXPECT_EQ(log.rows(2), (QStringList {"user|0.0.0.0|4|33", "user|0.0.0.0|5|33"}));
}

TEST_F(AnalogOutputTest, InRemoteModeTheSimulationInputIsIgnored)
{
    // No outputType is set here, so the test also relies on remote being the mode when that key is
    // absent.
    ChannelAnalogOutput& c = make();
    ASSERT_TRUE(c.initialize());
    c.slotSimulation(btq(true));
    EXPECT_FALSE(c.isSimulationOn());
}

TEST_F(AnalogOutputTest, AMissingConverterIsReportedTwiceAndInputsStillGiveTheirResults)
{
    // SetUp() has created the converter file, so it must be removed before initialize() tries to
    // open it.
    QFile::remove(root.path(kConverter));
    oxtest::LogCapture logs;
    ChannelAnalogOutput& c = make();
    EXPECT_FALSE(c.initialize());
    // The message names the configured path, without the test root in front.
    EXPECT_TRUE(logs.contains("Could not open IO-Device " + kConverter.toStdString())) << logs.dump();
    EXPECT_TRUE(logs.contains("ChannelAnalogOut not initialized"));
    c.slotRemoteinput(vtq(5.0f));
    EXPECT_EQ(lastOut(), 5.0f);
    // Neither the failed start nor the later input may create an ordinary file where the converter
    // should be.
    EXPECT_FALSE(QFile::exists(root.path(kConverter)));
}

} // namespace
