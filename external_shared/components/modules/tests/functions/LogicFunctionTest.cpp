// The logic function: the six functions over every input combination, the
// presets of unconnected, unused and chained inputs, the output of a channel
// without inputs, and the on and off delays advanced by input records and
// ticks.

#include "ChannelLogicFunction.h"
#include "FunctionsTestSupport.h"
#include "TimeUtils.h"

#include <functional>
#include <string>

namespace {

using namespace fntest;

const QByteArray kLogicChannel("logic_function.logicfunction1");

class LogicFunctionTest : public StoreTest
{
public:
    // Connects the inputs named in `connected` (1 to 3) to outputs of
    // another module and sets the function and delays.
    void configure(std::initializer_list<int> connected, int code, float delayOn = 0.0f, float delayOff = 0.0f)
    {
        for (int n : connected) {
            setKey(kLogicChannel, (".logicinput" + std::to_string(n) + ".config").c_str(),
                   QByteArray("limit.limit") + QByteArray::number(n) + ".out");
        }
        setKey(kLogicChannel, ".logicFunktion", code);
        setKey(kLogicChannel, ".delay_on", delayOn);
        setKey(kLogicChannel, ".delay_off", delayOff);
    }

    ChannelLogicFunction& start()
    {
        channel = makeChannel<ChannelLogicFunction>(kLogicChannel);
        out.attach(channel.get(), &ChannelLogicFunction::signalDigitaloutputvalue);
        EXPECT_TRUE(channel->initialize());
        return *channel;
    }

    void input(int n, bool value, double time, Quality quality = QualityFlags::Ok)
    {
        BtqPointer r = btq(value, time, quality);
        if (n == 1) {
            channel->slotLogicinput1(r);
        } else if (n == 2) {
            channel->slotLogicinput2(r);
        } else {
            channel->slotLogicinput3(r);
        }
    }

    void tick(double time) { channel->slotTick(etq(time)); }

    // The next case starts from nothing: the channel goes before its store.
    void fresh()
    {
        channel.reset();
        out.clear();
        clearStore();
    }
    void TearDown() override
    {
        channel.reset();
        StoreTest::TearDown();
    }

    std::unique_ptr<ChannelLogicFunction> channel;
    Sink<BtqPointer> out;
};

bool expected(int code, bool a, bool b, bool c)
{
    switch (code) {
    case 0:
        return b;
    case 1:
        return !b;
    case 2:
        return a && b && c;
    case 3:
        return !(a && b && c);
    case 4:
        return a || b || c;
    case 5:
        return !(a || b || c);
    default:
        return false; // the result keeps its start value
    }
}

// Every function over all eight combinations, one input changing at a
// time (Gray code order): after every record the output last emitted is
// the function's value. The first output, after one record on each input,
// is marked ModuleReset; every later one follows a change of the result.
TEST_F(LogicFunctionTest, TheFunctionsOverEveryInputCombination)
{
    const int gray[] = {0, 1, 3, 2, 6, 7, 5, 4};
    for (int code : {0, 1, 2, 3, 4, 5, 9}) {
        SCOPED_TRACE("code " + std::to_string(code));
        fresh();
        configure({1, 2, 3}, code);
        start();
        double time = 10.0;
        input(1, false, time);
        input(2, false, time);
        input(3, false, time);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out.last()->getValue(0), expected(code, false, false, false));
        EXPECT_EQ(out.last()->getQuality(), QualityFlags::ModuleReset);
        int bits = 0;
        for (int next : gray) {
            const int changed = bits ^ next;
            if (changed == 0) {
                continue;
            }
            const int n = changed == 1 ? 1 : changed == 2 ? 2 : 3;
            const bool before = out.last()->getValue(0);
            const size_t count = out.size();
            bits = next;
            input(n, (bits & changed) != 0, ++time);
            const bool want = expected(code, (bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0);
            EXPECT_EQ(out.last()->getValue(0), want) << "inputs " << bits;
            EXPECT_EQ(out.size(), count + (want != before ? 1u : 0u)) << "inputs " << bits;
            if (want != before) {
                EXPECT_EQ(out.last()->getQuality(), QualityFlags::Ok);
                EXPECT_DOUBLE_EQ(seconds(out.last()->getTimestamp()), time);
            }
        }
    }
}

TEST_F(LogicFunctionTest, UnconnectedUnusedAndChainedInputsArePreset)
{
    struct Case
    {
        const char* name;
        std::function<void(LogicFunctionTest&)> setUp;
        std::function<void(LogicFunctionTest&)> feed;
        std::vector<bool> outputs;
    };
    const Case cases[] = {
        // Inputs 2 and 3 read true under AND: the first record on input 1 answers.
        {"code 2, only input 1",
         [](LogicFunctionTest& t) { t.configure({1}, 2); },
         [](LogicFunctionTest& t) { t.input(1, true, 5.0); },
         {true}},
        // Another logic function's output is preset too, so the first record
        // of input 1 answers although input 2 is connected.
        {"code 2, input 2 from another logic function",
         [](LogicFunctionTest& t) {
             t.configure({1}, 2);
             t.setKey(kLogicChannel, ".logicinput2.config",
                      QByteArray("logic_function.logicfunction2.digitaloutputvalue"));
         },
         [](LogicFunctionTest& t) {
             t.input(1, true, 5.0);
             t.input(2, false, 6.0);
         },
         {true, false}},
        // Under codes 0 and 1 only input 2 counts: records on 1 and 3 emit nothing.
        {"code 0, inputs 1 and 3 unused",
         [](LogicFunctionTest& t) { t.configure({1, 2, 3}, 0); },
         [](LogicFunctionTest& t) {
             t.input(1, true, 5.0);
             t.input(3, true, 5.0);
             t.input(2, true, 6.0);
             t.input(1, false, 7.0);
             t.input(3, false, 7.0);
         },
         {true}},
        {"code 1, inputs 1 and 3 unused",
         [](LogicFunctionTest& t) { t.configure({1, 2, 3}, 1); },
         [](LogicFunctionTest& t) {
             t.input(1, false, 5.0);
             t.input(3, false, 5.0);
             t.input(2, false, 6.0);
             t.input(1, true, 7.0);
             t.input(2, true, 8.0);
         },
         {true, false}},
        // A connected input of a used function waits for its record.
        {"code 4, inputs 1 and 2, waits for both",
         [](LogicFunctionTest& t) { t.configure({1, 2}, 4); },
         [](LogicFunctionTest& t) {
             t.input(1, false, 5.0);
             t.input(1, true, 6.0);
             t.input(2, false, 7.0);
         },
         {true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        c.setUp(*this);
        start();
        c.feed(*this);
        std::vector<bool> values;
        for (const BtqPointer& r : out.records) {
            values.push_back(r->getValue(0));
        }
        EXPECT_EQ(values, c.outputs);
    }
}

// With no input connected every applied configuration says false, marked
// ModuleReset, stamped now; records on unconnected inputs are ignored.
TEST_F(LogicFunctionTest, WithoutInputsEachConfigurationEmitsFalse)
{
    setKey(kLogicChannel, ".logicFunktion", 1);
    const timespec before = TimeUtils::getTime();
    start();
    const timespec after = TimeUtils::getTime();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out.last()->getValue(0));
    EXPECT_EQ(out.last()->getQuality(), QualityFlags::ModuleReset);
    EXPECT_GE(seconds(out.last()->getTimestamp()), seconds(before));
    EXPECT_LE(seconds(out.last()->getTimestamp()), seconds(after));

    input(2, true, 3.0);
    tick(4.0);
    EXPECT_EQ(out.size(), 1u);

    // The next configuration change, taken up at the next record or tick.
    setKey(kLogicChannel, ".logicFunktion", 4);
    channel->setGlobalConfigChangedFlag();
    tick(5.0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FALSE(out.last()->getValue(0));
    EXPECT_EQ(out.last()->getQuality(), QualityFlags::ModuleReset);
    EXPECT_NE(out.records[0], out.records[1]);
}

struct Step
{
    char kind; // 'i' a record on input 2, 't' a tick
    bool value;
    double time;
};

struct DelayCase
{
    const char* name;
    float delayOn;
    float delayOff;
    std::vector<Step> steps;
    // (value, time) of every output after the first.
    std::vector<std::pair<bool, double>> outputs;
};

// The delays under code 0 (the output follows input 2). The first record
// (false at 9 s) gives the undelayed first output.
TEST_F(LogicFunctionTest, DelaysSwitchAtTheFirstRecordOrTickWhenTheyHaveRunOut)
{
    const DelayCase cases[] = {
        {"on-delay, switched by a tick with the last record's time", 2.0f, 0.0f,
         {{'i', true, 10.0}, {'t', false, 11.5}, {'t', false, 11.999}, {'t', false, 12.0}, {'t', false, 13.0}},
         {{true, 10.0}}},
        {"on-delay, switched by a record", 2.0f, 0.0f,
         {{'i', true, 10.0}, {'i', true, 11.0}, {'i', true, 12.5}},
         {{true, 12.5}}},
        {"on-delay dropped by a false result", 2.0f, 0.0f,
         {{'i', true, 10.0}, {'i', false, 11.0}, {'t', false, 12.0}, {'t', false, 20.0}},
         {}},
        {"on-delay starts again after a drop", 2.0f, 0.0f,
         {{'i', true, 10.0}, {'i', false, 11.0}, {'i', true, 11.5}, {'t', false, 13.0}, {'t', false, 13.5}},
         {{true, 11.5}}},
        {"off-delay, and a result true again before it runs out", 0.0f, 1.5f,
         {{'i', true, 10.0}, {'i', false, 11.0}, {'i', true, 12.0}, {'t', false, 14.0}, {'i', false, 15.0},
          {'t', false, 16.0}, {'t', false, 16.5}},
         {{true, 10.0}, {false, 15.0}}},
        {"delays at the float epsilon switch at once", 1e-7f, 1e-7f,
         {{'i', true, 10.0}, {'i', false, 10.5}, {'i', true, 10.6}},
         {{true, 10.0}, {false, 10.5}, {true, 10.6}}},
    };
    for (const DelayCase& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        configure({2}, 0, c.delayOn, c.delayOff);
        start();
        input(2, false, 9.0);
        ASSERT_EQ(out.size(), 1u);
        for (const Step& s : c.steps) {
            if (s.kind == 'i') {
                input(2, s.value, s.time);
            } else {
                tick(s.time);
            }
        }
        std::vector<std::pair<bool, double>> got;
        for (size_t i = 1; i < out.size(); ++i) {
            got.emplace_back(out.records[i]->getValue(0), seconds(out.records[i]->getTimestamp()));
        }
        ASSERT_EQ(got.size(), c.outputs.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, c.outputs[i].first) << i;
            EXPECT_NEAR(got[i].second, c.outputs[i].second, 1e-6) << i;
        }
    }
}

// The first output carries ModuleReset; a later one only when the input
// record that caused it did. Qualities of the inputs are ORed.
TEST_F(LogicFunctionTest, OutputQualityIsTheOrOfTheInputs)
{
    configure({1, 2}, 4);
    start();
    input(1, false, 1.0, QualityFlags::ValueManipulated);
    input(2, false, 1.0, QualityFlags::ModuleReset);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.last()->getQuality(), QualityFlags::ValueManipulated | QualityFlags::ModuleReset);
    input(2, true, 2.0, QualityFlags::ModuleReset);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.last()->getQuality(), QualityFlags::ValueManipulated | QualityFlags::ModuleReset);
    input(2, false, 3.0, QualityFlags::ClockChanged);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out.last()->getQuality(), QualityFlags::ValueManipulated | QualityFlags::ClockChanged);
}

// A value index beyond the record reads false and is reported once per
// configuration, never read.
TEST_F(LogicFunctionTest, AnIndexBeyondTheRecordReadsFalseWithOneError)
{
    configure({2}, 1);
    start();
    channel->mLogicinput2.mValueIndex = 3;
    oxtest::LogCapture log;
    const int before = TrackObject::sErrorCounter.load();
    input(2, true, 1.0);
    input(2, true, 2.0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out.last()->getValue(0)); // NOT false
    EXPECT_EQ(errorsSince(before), 1);
    EXPECT_EQ(log.count("logicfunction1: input logicinput2 selects value 3 of a record of 1 values"), 1);
}

} // namespace
