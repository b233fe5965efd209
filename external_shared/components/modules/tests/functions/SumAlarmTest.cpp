// The sum alarm: what each source, acknowledge and reset emits in every
// display state, the enable keys taken up at a configuration change, and
// the clear alarm published by initialize().

#include "ChannelSumAlarm.h"
#include "FunctionsTestSupport.h"
#include "TimeUtils.h"

#include <functional>
#include <string>
#include <utility>

namespace {

using namespace fntest;

const QByteArray kAlarmChannel("sum_alarm.alarm");

// One emission: 'g' the display state (Alarmgui), 's' the alarm state.
struct Emission
{
    char output;
    quint32 value;
    double time;
    Quality quality;
};

class SumAlarmTest : public StoreTest
{
public:
    // Sources 1 to 3 enabled, 4 not.
    void start()
    {
        for (int n = 1; n <= 3; ++n) {
            setKey(kAlarmChannel, (".input_enable" + std::to_string(n)).c_str(), 1);
        }
        channel = makeChannel<ChannelSumAlarm>(kAlarmChannel);
        QObject::connect(channel.get(), &ChannelSumAlarm::signalAlarmgui, [this](ItqPointer p) {
            emitted.push_back({'g', p->getValue(0), seconds(p->getTimestamp()), p->getQuality()});
        });
        QObject::connect(channel.get(), &ChannelSumAlarm::signalAlarmstate, [this](BtqPointer p) {
            emitted.push_back({'s', p->getValue(0) ? 1u : 0u, seconds(p->getTimestamp()), p->getQuality()});
        });
        ASSERT_TRUE(channel->initialize());
    }
    void TearDown() override
    {
        channel.reset();
        StoreTest::TearDown();
    }

    void source(int n, bool value, double time, Quality quality = QualityFlags::Ok)
    {
        const BtqPointer r = btq(value, time, quality);
        switch (n) {
        case 1:
            channel->slotLogicinput1(r);
            break;
        case 2:
            channel->slotLogicinput2(r);
            break;
        case 3:
            channel->slotLogicinput3(r);
            break;
        case 4:
            channel->slotLogicinput4(r);
            break;
        case 24:
            channel->slotLogicinput24(r);
            break;
        default:
            FAIL() << "no source " << n << " in these tests";
        }
    }

    // The emissions since the last call, as "g2 s1" (output and value).
    std::string take()
    {
        std::string text;
        for (const Emission& e : emitted) {
            text += (text.empty() ? "" : " ") + std::string(1, e.output) + std::to_string(e.value);
        }
        last = emitted;
        emitted.clear();
        return text;
    }

    std::unique_ptr<ChannelSumAlarm> channel;
    std::vector<Emission> emitted;
    std::vector<Emission> last;
};

TEST_F(SumAlarmTest, InitializePublishesAClearAlarmAtTimeZero)
{
    start();
    ASSERT_EQ(take(), "g0 s0");
    for (const Emission& e : last) {
        EXPECT_EQ(e.time, 0.0);
        EXPECT_EQ(e.quality, QualityFlags::Ok);
    }
    EXPECT_FALSE(channel->alarmState());
    EXPECT_EQ(channel->displayState(), 0u);
}

// Each step and what it emits, in emission order (the display state
// before the alarm state).
TEST_F(SumAlarmTest, SourcesAcknowledgeAndResetsInEveryState)
{
    start();
    take();
    struct Step
    {
        const char* what;
        std::function<void(SumAlarmTest&)> act;
        const char* emits;
    };
    const Step steps[] = {
        {"acknowledge without an alarm", [](SumAlarmTest& t) { t.channel->slotAckn_gui(etq(1.0)); }, ""},
        {"source 1 rises", [](SumAlarmTest& t) { t.source(1, true, 2.0); }, "g2 s1"},
        {"source 1 true again", [](SumAlarmTest& t) { t.source(1, true, 2.5); }, ""},
        {"source 2 rises while 1 is active", [](SumAlarmTest& t) { t.source(2, true, 3.0); }, "g2 s1"},
        {"acknowledge", [](SumAlarmTest& t) { t.channel->slotAckn_gui(etq(4.0)); }, "g1"},
        {"acknowledge again", [](SumAlarmTest& t) { t.channel->slotAckn_gui(etq(4.5)); }, ""},
        {"source 3 rises: raised again", [](SumAlarmTest& t) { t.source(3, true, 5.0); }, "g2 s1"},
        {"reset while active", [](SumAlarmTest& t) { t.channel->slotReset_gui(etq(6.0)); }, "s0"},
        {"reset again", [](SumAlarmTest& t) { t.channel->slotReset_interf(etq(6.5)); }, ""},
        {"source 3 falls, 1 and 2 active", [](SumAlarmTest& t) { t.source(3, false, 7.0); }, ""},
        {"source 3 rises after the reset", [](SumAlarmTest& t) { t.source(3, true, 8.0); }, "g2 s1"},
        {"reset through the second input", [](SumAlarmTest& t) { t.channel->slotReset_interf(etq(9.0)); }, "s0"},
        {"sources 1 and 2 fall", [](SumAlarmTest& t) {
             t.source(1, false, 10.0);
             t.source(2, false, 10.0);
         }, ""},
        {"the last source falls after a reset: display only", [](SumAlarmTest& t) { t.source(3, false, 11.0); },
         "g0"},
        {"source 2 rises", [](SumAlarmTest& t) { t.source(2, true, 12.0); }, "g2 s1"},
        {"the last source falls: both", [](SumAlarmTest& t) { t.source(2, false, 13.0); }, "g0 s0"},
        {"a disabled source rises", [](SumAlarmTest& t) { t.source(4, true, 14.0); }, ""},
        {"a source without enable key rises", [](SumAlarmTest& t) { t.source(24, true, 14.5); }, ""},
        {"source 1 rises, acknowledged, falls", [](SumAlarmTest& t) {
             t.source(1, true, 15.0);
             t.channel->slotAckn_gui(etq(15.5));
             t.source(1, false, 16.0);
         }, "g2 s1 g1 g0 s0"},
    };
    for (const Step& s : steps) {
        s.act(*this);
        EXPECT_EQ(take(), s.emits) << s.what;
    }
}

TEST_F(SumAlarmTest, OutputsCarryTheTimeAndTheQualitiesOfTheUsedSources)
{
    start();
    take();
    source(4, true, 0.5, QualityFlags::AdcOor); // not used: its quality does not count
    source(1, true, 1.0, QualityFlags::ValueManipulated);
    ASSERT_EQ(take(), "g2 s1");
    EXPECT_EQ(last[0].quality, QualityFlags::ValueManipulated);
    source(2, true, 2.0, QualityFlags::ClockChanged);
    ASSERT_EQ(take(), "g2 s1");
    for (const Emission& e : last) {
        EXPECT_EQ(e.time, 2.0);
        EXPECT_EQ(e.quality, QualityFlags::ValueManipulated | QualityFlags::ClockChanged);
    }
    // Acknowledge and reset carry the event's own time and quality.
    channel->slotAckn_gui(etq(3.0, QualityFlags::ModuleReset));
    channel->slotReset_gui(etq(4.0, QualityFlags::ValueManipulated));
    ASSERT_EQ(take(), "g1 s0");
    EXPECT_EQ(last[0].time, 3.0);
    EXPECT_EQ(last[0].quality, QualityFlags::ModuleReset);
    EXPECT_EQ(last[1].time, 4.0);
    EXPECT_EQ(last[1].quality, QualityFlags::ValueManipulated);
}

TEST_F(SumAlarmTest, AResetStateHeldTrueResetsOnce)
{
    start();
    take();
    auto resetState = [this](bool value, double time) { channel->slotReset_state(btq(value, time)); };
    source(1, true, 1.0);
    ASSERT_EQ(take(), "g2 s1");
    resetState(true, 2.0);
    EXPECT_EQ(take(), "s0");
    source(2, true, 3.0);
    EXPECT_EQ(take(), "g2 s1");
    resetState(true, 4.0); // still held
    EXPECT_EQ(take(), "");
    resetState(false, 5.0);
    EXPECT_EQ(take(), "");
    resetState(true, 6.0);
    EXPECT_EQ(take(), "s0");
    EXPECT_EQ(last[0].time, 6.0);
}

// The enable keys are taken up when the configuration changes: a source
// that was true while disabled raises the alarm then, stamped now, and
// disabling the last active source clears it as a falling source would.
TEST_F(SumAlarmTest, EnablingAndDisablingSourcesAtAConfigurationChange)
{
    start();
    channel->configure(); // the start's configuration pass
    take();
    source(4, true, 1.0);
    EXPECT_EQ(take(), "");

    setKey(kAlarmChannel, ".input_enable4", 2);
    const timespec before = TimeUtils::getTime();
    channel->configure();
    const timespec after = TimeUtils::getTime();
    ASSERT_EQ(take(), "g2 s1");
    EXPECT_GE(last[0].time, seconds(before));
    EXPECT_LE(last[0].time, seconds(after));
    EXPECT_EQ(last[1].time, last[0].time);

    // A pass that changes nothing emits nothing.
    channel->configure();
    EXPECT_EQ(take(), "");

    setKey(kAlarmChannel, ".input_enable4", 0);
    channel->configure();
    EXPECT_EQ(take(), "g0 s0");
    // The source kept its value: enabling it again raises the alarm again.
    setKey(kAlarmChannel, ".input_enable4", 1);
    channel->configure();
    EXPECT_EQ(take(), "g2 s1");
}

} // namespace
