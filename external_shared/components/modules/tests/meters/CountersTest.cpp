// The operation counter on a clock the test moves, its FRAM record read back
// by an independent decoder; the sum meter's combinations; the energy-values
// placeholder.

#include "MetersTestSupport.h"

#include "ChannelOperationCounter.h"
#include "ChannelSumMeter.h"

#include <QualityFlags.h>

#include <cstring>

using namespace meterstest;

namespace {

// Drives a counter by hand: start() builds it from its configuration, tick() stands for its timer,
// and the result is read both from the emitted records and from the FRAM.
class OperationCounter : public MetersTest
{
protected:
    std::unique_ptr<ChannelOperationCounter> start(bool conditional, const QByteArray& name = "opsecs")
    {
        set("opcnt." + name + ".conditional", conditional);
        auto c = make<ChannelOperationCounter>("opcnt", name);
        // The spy is attached before initialize(), so the record emitted at start is its first
        // entry and last() already has something to read.
        out = std::make_unique<QSignalSpy>(c.get(), &ChannelOperationCounter::signalValue_counter);
        EXPECT_TRUE(c->initialize());
        return c;
    }
    quint32 last() const { return out->at(out->count() - 1).at(0).value<ItqPointer>()->getValue(0); }
    // One tick of the timer, a second after the one before.
    void tick(ChannelOperationCounter& c, int seconds = 1)
    {
        // The clock has to move before update(), which adds the time passed since the previous
        // tick. update() is called directly, so no event loop is needed.
        clock.advanceMonotonic(seconds);
        c.update();
    }
    quint32 stored(int n) const { return static_cast<quint32>(fram().value("OperationCounter").toArray()[n].toObject()["count"].toInt()); }

    std::unique_ptr<QSignalSpy> out;
};

} // namespace

TEST_F(OperationCounter, ContinuesFromTheStoredCountAndAddsWholeSeconds)
{
    // The image must be in place before start(), because the counter loads its count while
    // starting. Record 0 is the four bytes at 7252.
    QByteArray image(32768, '\0');
    const quint32 stored3600 = 3600;
    std::memcpy(image.data() + 7252, &stored3600, 4);
    setFram(image);
    auto c = start(false);
    ASSERT_EQ(out->count(), 1);
    EXPECT_EQ(last(), 3600u);
    EXPECT_TRUE(c->isCounting()) << "always running";
    tick(*c);
    EXPECT_EQ(last(), 3600u) << "the first tick adds 0";
    tick(*c);
    tick(*c);
    EXPECT_EQ(last(), 3602u);
    tick(*c, 3); // a delayed tick
    EXPECT_EQ(last(), 3605u);
    EXPECT_EQ(stored(0), 3605u) << "written at every tick";
}

TEST_F(OperationCounter, AConditionalCounterCountsOnlyEnabledSeconds)
{
    auto c = start(true);
    EXPECT_FALSE(c->isCounting());
    c->slotEnable_counter(flag(1, true));
    EXPECT_TRUE(c->isCounting());
    // The first tick after enabling only sets the time base, so ten ticks give 0 + 9 * 1 = 9.
    for (int i = 0; i < 10; ++i) {
        tick(*c);
    }
    EXPECT_EQ(last(), 9u) << "ten ticks, the first adds 0";
    c->slotEnable_counter(flag(2, false));
    EXPECT_FALSE(c->isCounting());
    // These 100 seconds fall between disabling and enabling. Enabling takes a new time base, so
    // the next tick adds 0 and the count stays at 9 instead of jumping past 100.
    clock.advanceMonotonic(100);
    c->slotEnable_counter(flag(3, true));
    tick(*c);
    EXPECT_EQ(last(), 9u) << "the disabled time is not counted";
    tick(*c);
    EXPECT_EQ(last(), 10u);
    c->slotEnable_counter(BtqPointer());
    EXPECT_FALSE(c->isCounting()) << "a missing record disables";
}

TEST_F(OperationCounter, RepeatedTrueDoesNotRestartTheSecond)
{
    auto c = start(true);
    QSignalSpy enables(c.get(), &ChannelOperationCounter::enable);
    c->slotEnable_counter(flag(1, true));
    tick(*c);
    // Six repeats with a tick after every second one make three ticks of one second, hence 3. If a
    // repeated true took a new time base, each of these ticks would count as a first one and the
    // total would stay at 0.
    for (int i = 0; i < 6; ++i) {
        // A source repeating true twice a second.
        c->slotEnable_counter(flag(2 + i, true));
        if (i % 2 == 1) {
            tick(*c);
        }
    }
    EXPECT_EQ(enables.count(), 1) << "only the change to enabled starts the timer";
    EXPECT_TRUE(c->isCounting());
    EXPECT_EQ(last(), 3u);
}

TEST_F(OperationCounter, ResetAndTheAlwaysRunningCounter)
{
    auto c = start(false);
    tick(*c);
    tick(*c, 5);
    ASSERT_EQ(last(), 5u);
    // Errors are compared with the number so far, so that earlier entries do not matter.
    const int before = errors();
    c->slotEnable_counter(flag(1, false));
    EXPECT_EQ(errors(), before + 1) << "Try to change enable state of always running Operation Counter";
    EXPECT_TRUE(c->isCounting());
    // The reset emits the 0 and writes it to the record at once, without waiting for a tick. It
    // keeps the time base: the tick after it adds a full second, unlike the first tick after
    // enabling.
    c->slotReset_counter(event(2, QualityFlags::ModuleReset));
    EXPECT_EQ(last(), 0u);
    EXPECT_EQ(stored(0), 0u);
    EXPECT_EQ(auditTexts(), QStringList({"Reset value of opcnt.opsecs"}));
    tick(*c);
    EXPECT_EQ(last(), 1u);
}

TEST_F(OperationCounter, TheRecordsLieAt7252PlusFourPerCounter)
{
    // Records are handed out in construction order, so a must be made before b: a gets 7252 and b
    // gets 7252 + 4 = 7256.
    auto a = start(false, "opsecs");
    auto b = start(false, "opsecs2");
    EXPECT_EQ(b->mNonVolatile.getOffset(), 7256u);
    tick(*b);
    // Only b is ticked, 0 + 7 seconds. Count 0 in record 0 shows that b does not write into its
    // neighbour.
    tick(*b, 7);
    EXPECT_EQ(stored(1), 7u);
    EXPECT_EQ(stored(0), 0u);
}

// ---- sum meter ----

namespace {

// Starts a sum meter that either adds its inputs or subtracts input 2 from input 1. The subtract
// key is set before initialize() so that it applies from the start.
class SumMeter : public MetersTest
{
protected:
    std::unique_ptr<ChannelSumMeter> start(bool subtract)
    {
        set("meter_sum.meter_p.subtract", subtract);
        auto s = make<ChannelSumMeter>("meter_sum", "meter_p");
        EXPECT_TRUE(s->initialize());
        return s;
    }
};

} // namespace

TEST_F(SumMeter, CombinesTheLatestValuesOfBothInputs)
{
    struct Step
    {
        int input;
        double value;
        Quality quality;
        int emitted;         // emissions so far
        double out;          // the last output
        Quality outQuality;
    };
    struct Case
    {
        bool subtract;
        std::vector<Step> steps;
    };
    // Nothing is emitted until both inputs have delivered; from then on each record emits,
    // combined with the latest one of the other input. In the first case 2 replaces 1 before input
    // 2 arrives, so the sums are 2 + 10 = 12 and 3 + 10 = 13. The third case shows that the
    // quality flags of the two latest records are joined: ClockChanged stays until input 1
    // delivers an Ok record.
    const Case cases[] = {
        {false, {{1, 1.0, QualityFlags::Ok, 0, 0, 0}, {1, 2.0, QualityFlags::Ok, 0, 0, 0},
                 {2, 10.0, QualityFlags::Ok, 1, 12.0, QualityFlags::Ok}, {1, 3.0, QualityFlags::Ok, 2, 13.0, 0}}},
        {true, {{1, 100.5, QualityFlags::Ok, 0, 0, 0}, {2, 30.25, QualityFlags::Ok, 1, 70.25, 0}}},
        {true,
         {{1, 5.0, QualityFlags::ClockChanged, 0, 0, 0},
          {2, 1.0, QualityFlags::Overrange, 1, 4.0, QualityFlags::ClockChanged | QualityFlags::Overrange},
          {2, 2.0, QualityFlags::Ok, 2, 3.0, QualityFlags::ClockChanged},
          {1, 6.0, QualityFlags::Ok, 3, 4.0, QualityFlags::Ok}}},
    };
    for (const Case& c : cases) {
        // Each case needs a new meter, since the latest values of the inputs stay in it.
        auto s = start(c.subtract);
        QSignalSpy out(s.get(), &ChannelSumMeter::signalOut);
        int second = 100;
        for (const Step& step : c.steps) {
            // Every record gets its own second, so the time check can tell which input the output
            // took its time from.
            ++second;
            if (step.input == 1) {
                s->slotInput1(number(second, step.value, step.quality));
            } else {
                s->slotInput2(number(second, step.value, step.quality));
            }
            ASSERT_EQ(out.count(), step.emitted);
            if (step.emitted > 0) {
                const DtqPointer r = at(out, out.count() - 1);
                EXPECT_EQ(r->getValue(0), step.out);
                EXPECT_EQ(r->getQualityFlags(), step.outQuality);
                EXPECT_EQ(r->getTimestamp().tv_sec, second) << "the time of the record that arrived last";
            }
        }
    }
}

TEST_F(SumMeter, AMissingRecordCountsAsZeroAndMarksTheInput)
{
    auto s = start(false);
    QSignalSpy out(s.get(), &ChannelSumMeter::signalOut);
    s->slotInput1(number(5, 7.5));
    // The null record makes input 2 count as delivered with value 0, so 7.5 + 0 is emitted. The
    // time comes from the record that arrived last, here the missing one, and is therefore 0 and
    // not 5.
    s->slotInput2(DtqPointer());
    ASSERT_EQ(out.count(), 1);
    EXPECT_EQ(at(out, 0)->getValue(0), 7.5);
    EXPECT_EQ(at(out, 0)->getTimestamp().tv_sec, 0);
}

TEST_F(SumMeter, EnergyValuesNeverEmits)
{
    // Built by hand without make(), then taken through configure(), initialize() and a
    // configuration change; none of these steps may emit.
    ChannelEnergyValues e;
    e.setName("energy");
    e.setFullName("meter_sum.energy");
    e.initInterface(nullptr);
    QSignalSpy out(&e, &ChannelEnergyValues::signalOut);
    EXPECT_TRUE(e.configure());
    EXPECT_TRUE(e.initialize());
    e.getNewConfiguration();
    EXPECT_EQ(out.count(), 0);
}
