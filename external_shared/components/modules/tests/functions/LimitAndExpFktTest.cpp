// The limit switch (hysteresis in both senses, the output after a start
// and after a configuration change, no source, NaN) and the exponential
// filter (settling in ticks, a settling time of 0, no source value, values
// that are not finite).

#include "ChannelExpFkt.h"
#include "ChannelLimit.h"
#include "FunctionsTestSupport.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace fntest;

// Feeds records straight into the slots of a limit channel and of a smoothing filter and compares
// what comes out. Each fixture's start() writes the configuration keys, creates the channel,
// attaches a sink to its output and only then calls initialize(), so the settings are in the store
// and no early output is missed. The feeding helpers count the time up themselves, and the tests
// read the sink right after each call.
const QByteArray kLimit("limit.limit1");
const QByteArray kFilter("expfkt.smooth1");

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class LimitTest : public StoreTest
{
public:
    void start(float on, float off, const QByteArray& source = "rms.rms.out.U1N")
    {
        setKey(kLimit, ".measuredvalue.config", source);
        setKey(kLimit, ".onlimit", on);
        setKey(kLimit, ".offlimit", off);
        channel = makeChannel<ChannelLimit>(kLimit);
        out.attach(channel.get(), &ChannelLimit::signalOut);
        ASSERT_TRUE(channel->initialize());
    }
    void TearDown() override
    {
        // The channel goes while both its store and the sink still exist; left to the destructor,
        // out would go first, being declared later.
        channel.reset();
        StoreTest::TearDown();
    }
    // Feeds the values at 1 s, 2 s, ... and answers, per value, "-" for no
    // output or the state emitted ("0", "1", with "r" when marked ModuleReset).
    std::string feed(const std::vector<float>& values)
    {
        std::string text;
        for (float v : values) {
            // The sink's size before the call is the only way to tell a new output from an older
            // one that last() would still return.
            const size_t before = out.size();
            // The time is raised before use, so it still equals this record's time in the check
            // below. It runs on over several calls of feed().
            channel->slotMeasuredvalue(vtq({v}, ++time, QualityFlags::ValueManipulated));
            if (!text.empty()) {
                text += " ";
            }
            if (out.size() == before) {
                text += "-";
                continue;
            }
            const BtqPointer& r = out.last();
            text += r->getValue(0) ? "1" : "0";
            if ((r->getQuality() & QualityFlags::ModuleReset) != 0) {
                text += "r";
            }
            EXPECT_EQ(seconds(r->getTimestamp()), time);
            EXPECT_NE(r->getQuality() & QualityFlags::ValueManipulated, 0u) << "the input's quality goes on";
        }
        return text;
    }

    std::unique_ptr<ChannelLimit> channel;
    Sink<BtqPointer> out;
    double time = 0.0;
};

TEST_F(LimitTest, HysteresisInBothSenses)
{
    struct Case
    {
        float on;
        float off;
        std::vector<float> values;
        const char* outputs;
    };
    // With on 10 and off 5, 4 gives the first output, 7 lies between the limits, 11 switches on, 7
    // holds and 4 switches off. With on 5 and off 10 the sense turns round: 4 switches on and 11
    // off. With both at 5, the value 5 itself switches neither way.
    const Case cases[] = {
        {10, 5, {4, 7, 11, 7, 4}, "0r - 1 - 0"},
        {5, 10, {7, 4, 8, 11}, "0r 1 - 0"},
        {5, 5, {0, 5, 5.1f, 5, 4.9f}, "0r - 1 - 0"},
        // NaN values leave the state.
        {10, 5, {11, kNaN, 4, kNaN}, "1r - 0 -"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("on " + std::to_string(c.on) + " off " + std::to_string(c.off));
        channel.reset();
        out.clear();
        clearStore();
        start(c.on, c.off);
        EXPECT_EQ(feed(c.values), c.outputs);
    }
}

TEST_F(LimitTest, AConfigurationChangeMarksTheNextValue)
{
    start(10, 5);
    EXPECT_EQ(feed({11, 12}), "1r -");
    setKey(kLimit, ".offlimit", 4.0f);
    channel->setGlobalConfigChangedFlag();
    // 12 leaves the state at 1, yet it is emitted again with the mark because the off limit
    // changed; 3 then lies below the new limit of 4.
    EXPECT_EQ(feed({12, 3}), "1r 0");
    // An announced change that touches nothing of the channel marks nothing.
    channel->setGlobalConfigChangedFlag();
    EXPECT_EQ(feed({2}), "-");
}

TEST_F(LimitTest, WithoutASourceEveryValueSaysFalse)
{
    start(10, 5, "");
    // The repeated 11 is emitted each time, whereas a channel with a source stays silent until its
    // state changes.
    EXPECT_EQ(feed({11, 11, 4}), "0r 0r 0r");
    EXPECT_FALSE(channel->state());
}

class ExpFktTest : public StoreTest
{
public:
    void start(int settlingTime, bool withSource = true)
    {
        if (withSource) {
            setKey(kFilter, ".source.config", QByteArray("rms.rms.out.U1N"));
        }
        setKey(kFilter, ".tick.config", QByteArray("rms.rms.sectick"));
        setKey(kFilter, ".settlingTime", settlingTime);
        channel = makeChannel<ChannelExpFkt>(kFilter);
        out.attach(channel.get(), &ChannelExpFkt::signalOut);
        ASSERT_TRUE(channel->initialize());
    }
    void TearDown() override
    {
        channel.reset();
        StoreTest::TearDown();
    }
    // Time and quality differ from those of the ticks on purpose, so an output that took them from
    // the source would fail the checks.
    void source(float v) { channel->slotSource(vtq({v}, 1.0, QualityFlags::AdcOor)); }
    // Answers the value of the last output, so at least one record must have reached the sink by
    // then.
    float ticks(int n)
    {
        for (int i = 0; i < n; ++i) {
            channel->slotTick(etq(++time, QualityFlags::ValueManipulated));
        }
        return out.last()->getValue(0);
    }

    std::unique_ptr<ChannelExpFkt> channel;
    Sink<VtqPointer> out;
    double time = 100.0;
};

TEST_F(ExpFktTest, AStepSettlesTo99PercentInTheSettlingTime)
{
    start(10);
    source(1.0f);
    // Ten ticks leave 1 % of the step, 0.01; ten more leave 1 % of that, 0.0001, hence 0.9999.
    EXPECT_NEAR(ticks(10), 0.99f, 1e-5f);
    EXPECT_NEAR(ticks(10), 0.9999f, 1e-5f);
    // One output per tick and none for the source value itself.
    ASSERT_EQ(out.size(), 20u);
    // The tick's time, quality Ok.
    EXPECT_EQ(seconds(out.last()->getTimestamp()), time);
    EXPECT_EQ(out.last()->getQuality(), QualityFlags::Ok);
}

TEST_F(ExpFktTest, ASettlingTimeOfZeroFollowsTheSource)
{
    start(0);
    source(3.5f);
    EXPECT_EQ(ticks(1), 3.5f);
    source(-2.0f);
    // Two source values between ticks: only the later one, 7.25, shows in the output.
    source(7.25f);
    EXPECT_EQ(ticks(1), 7.25f);
}

TEST_F(ExpFktTest, TicksWithoutASourceValueEmitZero)
{
    start(5, false);
    EXPECT_EQ(ticks(3), 0.0f);
    EXPECT_EQ(out.size(), 3u);
}

// One value that is not finite would stay in the output for good.
TEST_F(ExpFktTest, ValuesThatAreNotFiniteAreNotTakenOver)
{
    // Without smoothing, a bad value that was taken over would show at the very next tick.
    start(0);
    source(2.0f);
    ticks(1);
    for (float bad : {kNaN, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
        source(bad);
        EXPECT_EQ(ticks(1), 2.0f);
    }
    channel.reset();
    out.clear();
    clearStore();
    start(10);
    // Here the bad value is the very first one: the output stays at 0, and 1.0 then settles in ten
    // ticks as if the NaN had never come.
    source(kNaN);
    EXPECT_EQ(ticks(5), 0.0f);
    source(1.0f);
    // The ten ticks run inside this check; the next line reads the record they left.
    EXPECT_TRUE(std::isfinite(ticks(10)));
    EXPECT_NEAR(out.last()->getValue(0), 0.99f, 1e-5f);
}

} // namespace
