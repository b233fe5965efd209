// The temperature module against the simulated option chip on its socket,
// tick by tick. The register counts of the sensor resistances come from the
// divider equation in Python (divider_registers.py), independent of the
// module's inverse of it.

#include "ChannelTemp.h"
#include "MoCaFactory.h"
#include "OptionChipFixture.h"
#include "QualityFlags.h"
#include "TempModule.h"

#include <QMetaType>
#include <QProcess>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

using oxsim::Ade7953Chip;

namespace {

// The scale of these tests: one count is 0.1 µV across the divider.
constexpr double kGain = 1e-7;

// Counts for resistances ("138.5"), Pt100 temperatures ("T:100") or divider
// voltages ("t:0.53").
std::vector<unsigned int> registers(const QStringList& items)
{
    QProcess p;
    const QString script = QString::fromLocal8Bit(qgetenv("OX_SOURCE_DIR")) +
                           QStringLiteral("/external_shared/components/modules/tests/temp-module/divider_registers.py");
    p.start(QStringLiteral("/usr/bin/python3"), QStringList {script, QString::number(kGain)} + items);
    EXPECT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    std::vector<unsigned int> out;
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
        if (!line.trimmed().isEmpty()) {
            out.push_back(line.trimmed().toUInt());
        }
    }
    EXPECT_EQ(out.size(), static_cast<std::size_t>(items.size()));
    return out;
}

unsigned int registerOf(const QString& item)
{
    const std::vector<unsigned int> r = registers({item});
    return r.empty() ? 0 : r[0];
}

struct Tick
{
    bool out = false;
    std::vector<float> values;
    Quality quality = QualityFlags::Ok;
    // Alarm outputs emitted in this tick: state and quality, by State.
    std::vector<int> emitted = std::vector<int>(ChannelTemp::kStates, -1);
    std::vector<Quality> alarmQuality = std::vector<Quality>(ChannelTemp::kStates, 0);
    int alarms() const
    {
        int n = 0;
        for (int e : emitted) {
            n += e >= 0 ? 1 : 0;
        }
        return n;
    }
};

class TempModuleTest : public optiontest::OptionChipTest
{
protected:
    TempModuleTest() : OptionChipTest("temp.temp1_1", "/opt/ox/oxdev/option-1-temp1") {}

    void SetUp() override
    {
        OptionChipTest::SetUp();
        set(".adjustGain", kGain);
        set(".adjustOffset", 0.0);
        set(".settlingTime", 0u);
        set(".sensorType", 0);
    }
    void TearDown() override
    {
        channel.reset();
        OptionChipTest::TearDown();
    }

    ChannelTemp& makeChannel(bool opens = true)
    {
        channel = std::make_unique<ChannelTemp>();
        channel->setName("temp1_1");
        channel->setFullName("temp.temp1_1");
        channel->initInterface(nullptr);
        QObject::connect(channel.get(), &ChannelBaseTemp::signalOut, [this](VtqPointer p) {
            current.out = true;
            for (quint32 i = 0; i < p->getNumberOfValues(); ++i) {
                current.values.push_back(p->getValue(i));
            }
            current.quality = p->getQualityFlags();
            EXPECT_EQ(p->getTimestampNanoseconds(), mTickNs);
        });
        auto alarm = [this](ChannelTemp::State s) {
            return [this, s](BtqPointer p) {
                current.emitted[s] = p->getValue(0) ? 1 : 0;
                current.alarmQuality[s] = p->getQualityFlags();
                EXPECT_EQ(p->getTimestampNanoseconds(), mTickNs);
            };
        };
        QObject::connect(channel.get(), &ChannelBaseTemp::signalBreakage, alarm(ChannelTemp::Breakage));
        QObject::connect(channel.get(), &ChannelBaseTemp::signalShort_circuit, alarm(ChannelTemp::ShortCircuit));
        QObject::connect(channel.get(), &ChannelBaseTemp::signalAlarm1, alarm(ChannelTemp::Alarm1));
        QObject::connect(channel.get(), &ChannelBaseTemp::signalAlarm2, alarm(ChannelTemp::Alarm2));
        QObject::connect(channel.get(), &ChannelBaseTemp::signalAlarm_ptc, alarm(ChannelTemp::AlarmPtc));
        QObject::connect(channel.get(), &ChannelBaseTemp::signalAlarm_short_brk, alarm(ChannelTemp::Combined));
        EXPECT_EQ(channel->initialize(), opens);
        return *channel;
    }

    // A channel past its first tick, which configures the chip.
    ChannelTemp& makeMeasuringChannel()
    {
        makeChannel();
        EXPECT_FALSE(tick().out);
        return *channel;
    }

    const Tick& tick()
    {
        current = Tick();
        mTickNs += 100000000LL;
        channel->slotTick(Etq::create(0, static_cast<long>(mTickNs / 1000000000LL),
                                      static_cast<long>(mTickNs % 1000000000LL)));
        ticks.push_back(current);
        return ticks.back();
    }

    const Tick& tickAt(unsigned int counts)
    {
        chip.setRegister(Ade7953Chip::IRMSA, counts);
        return tick();
    }

    void announce() { channel->setGlobalConfigChangedFlag(); }

    std::unique_ptr<ChannelTemp> channel;
    Tick current;
    std::vector<Tick> ticks;
    std::int64_t mTickNs = 1800000000LL * 1000000000LL;
};

TEST_F(TempModuleTest, TheClassIsCreatedByItsName)
{
    EXPECT_EQ(tempmodule::registerTempModuleClasses(), 1);
    const int id = QMetaType::type("ChannelTemp");
    ASSERT_NE(id, QMetaType::UnknownType);
    std::unique_ptr<MoCaItem> item(mocafactory::createMoCaItem(id));
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->metaObject()->className(), "ChannelTemp");
}

TEST_F(TempModuleTest, ResistanceAndPt100Temperature)
{
    struct Case
    {
        const char* resistance;
        float ohm;
        float celsius;
    };
    const Case cases[] = {{"100", 100.0f, 0.0f}, {"138.5", 138.5f, 99.98f}, {"80", 80.0f, -50.78f}};
    const std::vector<unsigned int> counts = registers({"100", "138.5", "80"});
    ASSERT_EQ(counts.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        ticks.clear();
        makeMeasuringChannel();
        const Tick& t = tickAt(counts[static_cast<std::size_t>(i)]);
        ASSERT_TRUE(t.out);
        EXPECT_NEAR(t.values[0], counts[static_cast<std::size_t>(i)] * kGain, 1e-6);
        EXPECT_NEAR(t.values[1], cases[i].ohm, 0.01) << cases[i].resistance;
        EXPECT_NEAR(t.values[2], cases[i].celsius, 0.02) << cases[i].resistance;
        EXPECT_EQ(t.quality, QualityFlags::Ok);
        // The first emission: all six, false ones with ModuleReset.
        EXPECT_EQ(t.alarms(), 6);
        EXPECT_EQ(t.alarmQuality[ChannelTemp::Combined], QualityFlags::ModuleReset);
    }
}

TEST_F(TempModuleTest, AnOpenInputIsABreakage)
{
    const std::vector<unsigned int> counts = registers({"100", "t:0.53"});
    // Open from the first reading on.
    makeMeasuringChannel();
    const Tick& first = tickAt(counts[1]);
    EXPECT_FLOAT_EQ(first.values[1], 9999.9f);
    EXPECT_EQ(first.values[2], 0.0f);
    EXPECT_EQ(first.emitted[ChannelTemp::Breakage], 1);
    EXPECT_EQ(first.emitted[ChannelTemp::Combined], 1);
    EXPECT_EQ(first.alarmQuality[ChannelTemp::Breakage], QualityFlags::Ok);
    EXPECT_EQ(first.alarmQuality[ChannelTemp::Combined], QualityFlags::Ok);
    EXPECT_EQ(first.alarmQuality[ChannelTemp::Alarm1], QualityFlags::ModuleReset);

    // Opened while measuring: the resistance filter holds the first reading
    // of the jump as a spike; the second one, like the first, is taken.
    ticks.clear();
    makeMeasuringChannel();
    tickAt(counts[0]);
    EXPECT_NEAR(tickAt(counts[1]).values[1], 100.0f, 0.01f);
    EXPECT_FALSE(channel->state(ChannelTemp::Breakage));
    const Tick& open = tickAt(counts[1]);
    EXPECT_FLOAT_EQ(open.values[1], 9999.9f);
    EXPECT_EQ(open.emitted[ChannelTemp::Breakage], 1);
    EXPECT_EQ(open.emitted[ChannelTemp::ShortCircuit], -1); // unchanged
    // The divider at its top gives the ceiling.
    EXPECT_FLOAT_EQ(channel->resistor(0.528f), 9999.9f);
    EXPECT_LT(channel->resistor(0.5f), 9999.9f);
}

TEST_F(TempModuleTest, TemperatureAlarmsWithHysteresis)
{
    // Adjustment mode: no smoothing, so every tick's temperature is judged.
    set(".AdjustMode", true);
    set(".alarm1_enable", true);
    set(".alarm1_onlimit", 100.0); // a high alarm: on above 100, off below 90
    set(".alarm1_offlimit", 90.0);
    set(".alarm2_enable", true);
    set(".alarm2_onlimit", 10.0); // a low alarm: on below 10, off above 20
    set(".alarm2_offlimit", 20.0);
    struct Step
    {
        const char* temperature;
        bool alarm1;
        bool alarm2;
    };
    const Step steps[] = {{"T:95", false, false}, {"T:100.5", true, false}, {"T:95", true, false},
                          {"T:90.5", true, false}, {"T:89.5", false, false}, {"T:15", false, false},
                          {"T:9.5", false, true},  {"T:15", false, true},    {"T:19.5", false, true},
                          {"T:20.5", false, false}};
    QStringList items;
    for (const Step& s : steps) {
        items << QString::fromLatin1(s.temperature);
    }
    const std::vector<unsigned int> counts = registers(items);
    makeMeasuringChannel();
    EXPECT_EQ(channel->effectiveSensorType(), 0);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const Tick& t = tickAt(counts[i]);
        EXPECT_EQ(channel->state(ChannelTemp::Alarm1), steps[i].alarm1) << steps[i].temperature;
        EXPECT_EQ(channel->state(ChannelTemp::Alarm2), steps[i].alarm2) << steps[i].temperature;
        EXPECT_EQ(channel->state(ChannelTemp::Combined), steps[i].alarm1 || steps[i].alarm2);
        if (i > 0) {
            const bool changed1 = steps[i].alarm1 != steps[i - 1].alarm1;
            EXPECT_EQ(t.emitted[ChannelTemp::Alarm1], changed1 ? int(steps[i].alarm1) : -1) << i;
        }
    }
}

TEST_F(TempModuleTest, AnOnDelayOfOneSecondSetsTheAlarmOnTheEleventhTick)
{
    set(".AdjustMode", true);
    set(".alarm1_enable", true);
    set(".alarm1_onlimit", 100.0);
    set(".alarm1_offlimit", 90.0);
    set(".alarm1_delay_on", 1.0);
    const unsigned int hot = registerOf(QStringLiteral("T:120"));
    makeMeasuringChannel();
    for (int i = 1; i <= 10; ++i) {
        tickAt(hot);
        EXPECT_FALSE(channel->state(ChannelTemp::Alarm1)) << i;
    }
    EXPECT_EQ(tickAt(hot).emitted[ChannelTemp::Alarm1], 1);
}

TEST_F(TempModuleTest, AfterAFaultTheAlarmsWaitTenTicks)
{
    set(".alarm1_enable", true);
    set(".alarm1_onlimit", 100.0);
    set(".alarm1_offlimit", 90.0);
    const std::vector<unsigned int> counts = registers({"T:50", "t:0.53", "T:120"});
    makeMeasuringChannel();
    tickAt(counts[0]);
    tickAt(counts[0]);
    tickAt(counts[1]); // held by the resistance filter
    const Tick& fault = tickAt(counts[1]);
    EXPECT_EQ(fault.emitted[ChannelTemp::Breakage], 1);
    EXPECT_EQ(fault.emitted[ChannelTemp::Combined], 1);
    EXPECT_EQ(channel->faultCountdown(), 10u);
    for (int i = 1; i <= 10; ++i) {
        const Tick& t = tickAt(counts[2]);
        ASSERT_TRUE(t.out);
        if (i < 8) {
            EXPECT_EQ(t.values[2], 0.0f) << i;
        } else {
            // The eighth reports the unfiltered temperature and starts the
            // filter from it.
            EXPECT_NEAR(t.values[2], 120.0f, 0.05f) << i;
        }
        EXPECT_EQ(channel->state(ChannelTemp::Alarm1), i >= 9) << i;
        EXPECT_EQ(t.alarms(), i == 10 ? 2 : 0) << i; // breakage and alarm 1
    }
    const Tick& last = ticks.back();
    EXPECT_EQ(last.emitted[ChannelTemp::Breakage], 0);
    EXPECT_EQ(last.emitted[ChannelTemp::Alarm1], 1);
    // The fault was set at the last emission: the alarm is marked.
    EXPECT_EQ(last.alarmQuality[ChannelTemp::Alarm1], QualityFlags::ModuleReset);
    // Alarm 1 follows the breakage on the combined output: no change.
    EXPECT_EQ(last.emitted[ChannelTemp::Combined], -1);
    EXPECT_TRUE(channel->state(ChannelTemp::Combined));
}

// While the sensor is broken or short-circuited, and until the temperature
// is measured again after the fault (the eighth tick), the output's 0 in
// the temperature's place carries the fault's flag; the states keep their
// own qualities. Before, it went out as a good 0 degrees.
TEST_F(TempModuleTest, TheTemperatureOfAFaultySensorIsFlagged)
{
    const struct
    {
        const char* fault;
        Quality flag;
    } cases[] = {{"t:0.53", QualityFlags::Breakage}, {"5", QualityFlags::ShortCircuit}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        ticks.clear();
        const std::vector<unsigned int> counts = registers({"T:50", QString::fromLatin1(c.fault)});
        makeMeasuringChannel();
        tickAt(counts[0]);
        tickAt(counts[0]);
        // Four ticks of the fault, then the good sensor again: every tick
        // whose temperature is the 0 of the fault is flagged (the first one
        // may still be held by the resistance filter), every other one is
        // the sensor's 50 degrees and good.
        int flagged = 0;
        for (int i = 0; i < 4 + 12; ++i) {
            const Tick& t = tickAt(counts[i < 4 ? 1 : 0]);
            ASSERT_TRUE(t.out);
            if (t.values[2] == 0.0f) {
                ++flagged;
                EXPECT_EQ(t.quality, c.flag) << i;
            } else {
                EXPECT_NEAR(t.values[2], 50.0f, 0.05f) << i;
                EXPECT_EQ(t.quality, QualityFlags::Ok) << i;
            }
            EXPECT_EQ(t.alarmQuality[ChannelTemp::Breakage], QualityFlags::Ok) << i;
        }
        EXPECT_GE(flagged, 3 + 7);
        EXPECT_NEAR(ticks.back().values[2], 50.0f, 0.05f);
    }
}

TEST_F(TempModuleTest, SpikesAreHeldAndALastingStepTaken)
{
    const std::vector<unsigned int> counts = registers({"T:50", "T:56", "T:56"});
    makeMeasuringChannel();
    for (int i = 0; i < 3; ++i) {
        tickAt(counts[0]);
    }
    EXPECT_NEAR(tickAt(counts[1]).values[2], 50.0f, 0.01f); // a spike: held
    EXPECT_NEAR(tickAt(counts[0]).values[2], 50.0f, 0.01f);
    EXPECT_NEAR(tickAt(counts[1]).values[2], 50.0f, 0.01f); // a step, first tick held
    EXPECT_NEAR(tickAt(counts[2]).values[2], 50.6f, 0.02f); // taken on its second, smoothed
}

TEST_F(TempModuleTest, APtcSensorHasNoTemperatureAlarms)
{
    set(".sensorType", 1);
    set(".alarm1_enable", true);
    set(".alarm_ptc_enable", true);
    set(".alarm_ptc_onlimit", 1500.0);
    set(".alarm_ptc_offlimit", 1200.0);
    makeMeasuringChannel();
    const Tick& first = tickAt(registerOf(QStringLiteral("1000")));
    EXPECT_NEAR(first.values[1], 1000.0f, 0.5f);
    EXPECT_EQ(first.values[2], 0.0f);
    for (ChannelTemp::State s : {ChannelTemp::Alarm1, ChannelTemp::Alarm2, ChannelTemp::Breakage}) {
        EXPECT_EQ(first.emitted[s], 0) << s;
        EXPECT_EQ(first.alarmQuality[s], QualityFlags::ModuleReset) << s;
    }
    const Tick& hot = tickAt(registerOf(QStringLiteral("2000")));
    EXPECT_EQ(hot.emitted[ChannelTemp::AlarmPtc], 1);
    EXPECT_EQ(hot.alarmQuality[ChannelTemp::AlarmPtc], QualityFlags::Ok);
    // Even an open input is no breakage for it.
    tickAt(registerOf(QStringLiteral("t:0.53")));
    EXPECT_FALSE(channel->state(ChannelTemp::Breakage));
}

TEST_F(TempModuleTest, NoMeasurementEmitsZerosOnce)
{
    const unsigned int counts = registerOf(QStringLiteral("T:40"));
    makeMeasuringChannel();
    tickAt(counts);
    set(".sensorType", 2);
    announce();
    const int reads = chip.readsOf(Ade7953Chip::IRMSA);
    const Tick& off = tickAt(counts);
    EXPECT_EQ(off.values, std::vector<float>({0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(off.alarms(), 0); // all states were false already
    EXPECT_FALSE(tickAt(counts).out);
    EXPECT_FALSE(tickAt(counts).out);
    EXPECT_EQ(chip.readsOf(Ade7953Chip::IRMSA), reads);
    // Another sensor type is refused: the type stays.
    set(".sensorType", 7);
    const int before = errors();
    announce();
    tickAt(counts);
    EXPECT_EQ(errors() - before, 1);
    EXPECT_EQ(channel->effectiveSensorType(), 2);
}

TEST_F(TempModuleTest, AFailedReadIsMarkedAndJudgedByNone)
{
    set(".adjustOffset", 0.001); // a lost reading would look like a short circuit
    const unsigned int counts = registerOf(QStringLiteral("T:40"));
    makeMeasuringChannel();
    tickAt(counts);
    const float before = tickAt(counts).values[2];
    chip.injectReadFailures(Ade7953Chip::IRMSA, 3);
    for (int i = 0; i < 3; ++i) {
        const Tick& t = tickAt(counts);
        ASSERT_TRUE(t.out);
        EXPECT_EQ(t.quality, QualityFlags::AdcDevReadError);
        EXPECT_FLOAT_EQ(t.values[0], -0.001f);
        EXPECT_EQ(t.alarms(), 0);
        EXPECT_FALSE(channel->state(ChannelTemp::ShortCircuit));
    }
    const Tick& back = tickAt(counts);
    EXPECT_EQ(back.quality, QualityFlags::Ok);
    EXPECT_FLOAT_EQ(back.values[2], before); // the filter as it was
    EXPECT_EQ(back.alarms(), 0);
}

TEST_F(TempModuleTest, ADeviceThatDoesNotOpenGivesMarkedValuesOnly)
{
    set(".spiDevice", QStringLiteral("/opt/ox/oxdev/option-2-temp1"));
    makeChannel(false);
    for (int i = 0; i < 3; ++i) {
        const Tick& t = tick();
        ASSERT_TRUE(t.out);
        EXPECT_EQ(t.quality, QualityFlags::AdcDevReadError);
        EXPECT_FALSE(channel->state(ChannelTemp::ShortCircuit));
    }
    // Only the first emission of the alarm outputs, all false.
    EXPECT_EQ(ticks[0].alarms(), 6);
    EXPECT_EQ(ticks[0].alarmQuality[ChannelTemp::ShortCircuit], QualityFlags::AdcDevReadError | QualityFlags::ModuleReset);
    EXPECT_EQ(ticks[1].alarms(), 0);
    // A path outside the device directories is not even tried.
    root.writeFile(QStringLiteral("/etc/ox/keep"), "precious");
    set(".spiDevice", QStringLiteral("/etc/ox/keep"));
    const int before = errors();
    makeChannel(false);
    EXPECT_EQ(errors() - before, 1);
    EXPECT_FALSE(channel->chip().isOpen());
}

TEST_F(TempModuleTest, SettlingAndAChipReset)
{
    set(".settlingTime", 3u);
    const unsigned int counts = registerOf(QStringLiteral("T:40"));
    makeChannel();
    chip.setRegister(Ade7953Chip::IRMSA, counts);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(tick().out) << i; // configuration, then three silent ticks
    }
    EXPECT_TRUE(tick().out);
    EXPECT_EQ(chip.registerValue(Ade7953Chip::CONFIG) & 0x0104u, 0x0100u); // high-pass off, checksum on
    oxtest::LogCapture log;
    chip.powerOnReset();
    EXPECT_FALSE(tick().out);
    EXPECT_EQ(log.count("unexpected CRC change, reconfig ADE7953"), 1) << log.dump();
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(tick().out) << i;
    }
    EXPECT_TRUE(tick().out);
    EXPECT_EQ(log.count("unexpected CRC change"), 1);
}

} // namespace
