// The RMS trigger module driven by the trigger container: the limits of
// each event kind, the order of the phases, the single-value kinds, the
// snapshot and reset inputs, the rapid voltage change and its cancellation
// by a dip, the time checks, invalid data and the trace texts.

#include "TriggerModulesTestSupport.h"

#include "FakeAdcDevice.h"

#include <AdcDeviceFormat.h>
#include <Xtq.h>
#include <TriggerRmsDebug.h>

#include <algorithm>
#include <cmath>

namespace {

using namespace triggertest;
using namespace TriggerStates;

const Keys kDip = {{".triggerType", 2}, {".threshold", 90.0}, {".hysteresis", 2.0}};
const Keys kSwell = {{".triggerType", 1}, {".threshold", 110.0}, {".hysteresis", 2.0}};
const Keys kInterruption = {{".triggerType", 3}, {".threshold", 5.0}, {".hysteresis", 2.0}};
const Keys kRvc = {{".triggerType", 4}, {".threshold", 3.0}, {".hysteresis", 50.0}};
const Keys kFrequency = {{".triggerType", 15}, {".threshold", 99.0}, {".threshold2", 101.0}, {".hysteresis", 0.1}};
const Keys kSnapShot = {{".triggerType", 10}};

// Each row: the three phase voltages of one half period and the trigger
// state it must leave.
struct Row
{
    float u1, u2, u3;
    TriggerState state;
};

struct LimitCase
{
    const char* name;
    Keys keys;
    std::vector<Row> rows;
    Quality extraQuality; // expected in the step's quality at the last row
};

TEST(TriggerRms, VoltageLimitsStartAndEndEvents)
{
    const std::vector<LimitCase> cases = {
        {"dip 90 % / 2 %: below 207 V, ends above 211.6 V on every phase",
         kDip,
         {{230, 230, 230, Armed},
          {207.1f, 230, 230, Armed},
          {206.9f, 230, 230, Start},
          {211.5f, 206.5f, 230, Running},
          {211.7f, 211.5f, 230, Running},
          {211.7f, 211.7f, 211.7f, End},
          {230, 230, 230, Armed}},
         QualityFlags::Ok},
        {"swell 110 % / 2 %: above 253 V",
         kSwell,
         {{252.9f, 230, 230, Armed}, {230, 230, 253.1f, Start}, {230, 230, 248.5f, Running}, {230, 230, 248.3f, End}},
         QualityFlags::Ok},
        {"interruption: one phase below 5 % only flags that phase",
         kInterruption,
         {{230, 230, 230, Armed}, {230, 5.0f, 230, Armed}},
         QualityFlags::VoltageInterruptU2},
        {"interruption: all three phases below 5 %",
         kInterruption,
         {{230, 230, 230, Armed}, {5.0f, 5.0f, 11.4f, Start}, {5.0f, 5.0f, 5.0f, Running}},
         QualityFlags::VoltageInterrupt | QualityFlags::VoltageInterruptU1 | QualityFlags::VoltageInterruptU2 |
             QualityFlags::VoltageInterruptU3},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.initializeContainer();
        ChannelTriggerRms& t = rig.addTrigger("t", c.keys);
        rig.warmUp();
        for (std::size_t k = 0; k < c.rows.size(); ++k) {
            const Row& r = c.rows[k];
            rig.feed(Half::phases(r.u1, r.u2, r.u3));
            EXPECT_EQ(t.polyPhaseState, r.state) << "row " << k;
        }
        EXPECT_EQ(t.getCurrentQuality() & c.extraQuality, c.extraQuality);
    }
}

// A trigger that begins inside an event (the program started in it, the
// triggers were reset in it) reports it from its first value beyond the
// start limit, every record of it flagged ModuleInterval_Incomplete: its
// true start is unknown. Begun on normal values the same event is reported
// unflagged. A current change, which has no previous value to compare its
// first with, starts nothing.
TEST(TriggerRms, ATriggerThatBeginsInsideAnEventReportsItFlagged)
{
    struct Case
    {
        const char* name;
        Keys keys;
        Half inside;
        bool reported;
    };
    Half surge = Half::phases(230, 230, 230);
    surge.currents = {{4.0f, 1.0f, 1.0f, 0.0f}};
    const Case cases[] = {
        {"a dip of U1", kDip, Half::phases(115, 230, 230), true},
        {"a swell of U2", kSwell, Half::phases(230, 260, 230), true},
        {"an interruption", kInterruption, Half::phases(2, 2, 2), true},
        {"a positive current change", {{".triggerType", 8}, {".threshold", 0.5}, {".hysteresis", 0.1}}, surge,
         false},
    };
    for (const Case& c : cases) {
        for (const bool insideFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (insideFirst ? ", from the start" : ", after normal values"));
            Rig rig;
            rig.initializeContainer();
            rig.addTrigger("t", c.keys);
            rig.feed(Half::phases(230, 230, 230), static_cast<int>(ChannelTriggerContainer::StartupDelay));
            if (!insideFirst) {
                rig.feed(Half::phases(230, 230, 230), 10);
            }
            rig.feed(c.inside, 30);
            rig.feed(Half::phases(230, 230, 230), 300);
            const std::vector<TriggerState> states = rig.states("t");
            if (!c.reported) {
                if (insideFirst) {
                    EXPECT_TRUE(states.empty());
                }
                continue;
            }
            ASSERT_GE(states.size(), 2u);
            EXPECT_EQ(states.front(), Start);
            EXPECT_EQ(std::count(states.begin(), states.end(), End), 1);
            for (const ItqPointer& r : rig.records["t"]) {
                EXPECT_EQ(r->getQualityFlags() & QualityFlags::ModuleInterval_Incomplete,
                          insideFirst ? QualityFlags::ModuleInterval_Incomplete : QualityFlags::Ok);
            }
        }
    }
}

// Started inside a dip of 8 s, or with the triggers reset in one: the dip
// is reported (flagged, its start unknown) and the voltage's return is no
// rapid voltage change of half the nominal voltage.
TEST(TriggerRms, TheReturnFromADipTheTriggersBeganInIsNoRapidChange)
{
    enum Case { Started, Reset, OtherKind };
    for (const Case c : {Started, Reset, OtherKind}) {
        SCOPED_TRACE(c == Reset       ? "the triggers reset inside the dip"
                     : c == OtherKind ? "the dip trigger given another kind inside the dip"
                                      : "started inside the dip");
        Rig rig;
        rig.initializeContainer();
        rig.addVoltageTriggers();
        const Half dip = Half::phases(115, 230, 230);
        if (c != Started) {
            rig.warmUp();
            rig.feed(Half::phases(230, 230, 230), 300);
            rig.feed(dip, 100);
        }
        if (c == Reset) {
            for (const std::unique_ptr<ChannelTriggerRms>& t : rig.triggers) {
                t->slotReset(Etq::create(0, timeOf(rig.step), QualityFlags::Ok));
            }
        }
        if (c == OtherKind) {
            // An interruption trigger now (of all phases: none here); the
            // change still sees the dip's threshold.
            rig.setKeys("pqtrigger.dip", {{".triggerType", 3}});
            rig.announce(*rig.triggers.front());
            rig.feed(dip, 800);
            rig.feed(Half::phases(230, 230, 230), 400);
            EXPECT_TRUE(rig.records["rvc"].empty()) << rig.states("rvc").size() << " records of a change";
            EXPECT_EQ(Rig::state(rig.records["dip"].back()), End) << "the dip closed at the change";
            continue;
        }
        const std::size_t before = rig.records["dip"].size();
        rig.feed(dip, 800);
        rig.feed(Half::phases(230, 230, 230), 400);
        EXPECT_TRUE(rig.records["rvc"].empty()) << rig.states("rvc").size() << " records of a change";
        const std::vector<ItqPointer>& dips = rig.records["dip"];
        ASSERT_GT(dips.size(), before);
        EXPECT_EQ(Rig::state(dips[before]), Start);
        EXPECT_EQ(dips[before]->getQualityFlags() & QualityFlags::ModuleInterval_Incomplete,
                  QualityFlags::ModuleInterval_Incomplete);
        EXPECT_NE(rig.firstOf("dip", End), nullptr);
    }
}

// A trigger switched off (.modulExistence 0) or given another kind during a
// dip closes it at once with a record flagged ModuleConfigChanged, its
// recordings with it, at the dip's last value; nothing of it follows, and
// switched on again later it reports nothing of the old event.
TEST(TriggerRms, ATriggerSwitchedOffOrChangedDuringAnEventClosesIt)
{
    struct Case
    {
        const char* name;
        Keys change;
        Keys back;
    };
    const Case cases[] = {
        {"switched off", {{".modulExistence", 0}}, {{".modulExistence", 1}}},
        {"made a swell trigger", {{".triggerType", 1}, {".threshold", 110.0}}, {{".triggerType", 2}, {".threshold", 90.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.initializeContainer();
        ChannelTriggerRms& t = rig.addTrigger("dip", kDip);
        rig.warmUp();
        rig.feed(Half::phases(100, 230, 230), 30);
        const long long last = rig.step;
        rig.setKeys("pqtrigger.dip", c.change);
        rig.announce(t);
        rig.feed(Half::phases(100, 230, 230));
        std::vector<TriggerState> states = rig.states("dip");
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), End);
        const ItqPointer end = rig.records["dip"].back();
        EXPECT_EQ(Rig::value(end, 2), static_cast<unsigned>(TriggerType::Dip)) << "closed as what it was";
        EXPECT_EQ(end->getQualityFlags() & QualityFlags::ModuleConfigChanged, QualityFlags::ModuleConfigChanged);
        EXPECT_EQ(low(Rig::value(end, 5)), End);
        EXPECT_EQ(low(Rig::value(end, 6)), End);
        EXPECT_EQ(end->getTimestamp().tv_nsec, timeOf(last).tv_nsec);
        const std::size_t closed = rig.records["dip"].size();
        rig.feed(Half::phases(100, 230, 230), 20);
        rig.feed(Half::phases(230, 230, 230), 300);
        rig.setKeys("pqtrigger.dip", c.back);
        rig.announce(t);
        rig.feed(Half::phases(230, 230, 230), 300);
        EXPECT_EQ(rig.records["dip"].size(), closed) << "nothing of the old event later";
        rig.feed(Half::phases(100, 230, 230), 5);
        ASSERT_GT(rig.records["dip"].size(), closed);
        EXPECT_EQ(Rig::state(rig.records["dip"].back()), Start);
        EXPECT_EQ(rig.records["dip"].back()->getQualityFlags() & QualityFlags::ModuleInterval_Incomplete, 0u);
    }
}

// An event cut off before its end (here by the reset input) is closed with
// what it had: a rapid voltage change with its largest deviation so far and
// its duration up to its last value (its new steady state is not known),
// a dip with its classification by the second harmonic so far.
TEST(TriggerRms, AnEventCutBeforeItsEndKeepsWhatItHad)
{
    {
        SCOPED_TRACE("a change");
        Rig rig;
        rig.initializeContainer();
        ChannelTriggerRms& t = rig.addTrigger("rvc", kRvc);
        rig.warmUp();
        rig.feed(Half::phases(230, 230, 230), 300);
        const long long change = rig.step + 1;
        rig.feed(Half::phases(218, 218, 218), 20);
        ASSERT_FALSE(rig.records["rvc"].empty());
        t.slotReset(Etq::create(0, timeOf(rig.step), QualityFlags::Ok));
        const ItqPointer end = rig.records["rvc"].back();
        EXPECT_EQ(Rig::state(end), End);
        EXPECT_NEAR(Rig::floatValue(end, 33), 12.0f, 0.5f) << "the largest deviation";
        EXPECT_EQ(Rig::floatValue(end, 32), 0.0f) << "no new steady state";
        EXPECT_EQ(Rig::value(end, 28), static_cast<unsigned>(timeOf(change).tv_sec));
        EXPECT_EQ(Rig::value(end, 29), static_cast<unsigned>(timeOf(change).tv_nsec));
        EXPECT_EQ(Rig::value(end, 30) * 1000000000ULL + Rig::value(end, 31), 19ULL * 10000000ULL);
    }
    {
        SCOPED_TRACE("a dip");
        Rig rig;
        rig.initializeContainer();
        Keys keys = kDip;
        keys[".enabledRse"] = true;
        keys[".rseLimit"] = 0.05;
        ChannelTriggerRms& t = rig.addTrigger("dip", keys);
        rig.warmUp();
        rig.feed(Half::phases(230, 230, 230), 20);
        rig.feed(Half::phases(115, 230, 230), 20);
        t.slotReset(Etq::create(0, timeOf(rig.step), QualityFlags::Ok));
        const ItqPointer end = rig.records["dip"].back();
        EXPECT_EQ(Rig::state(end), End);
        EXPECT_EQ(Rig::value(end, 27), static_cast<unsigned>(TriggerType::TrueDip));
    }
}

// The event values of the end record: minimum and depth against the
// nominal voltage, per phase.
TEST(TriggerRms, DipRecordsCarryMinimumAndDepth)
{
    Rig rig;
    rig.initializeContainer();
    rig.addTrigger("dip", kDip);
    rig.warmUp();
    rig.feed(Half::phases(230, 230, 230), 5);
    const long long dipStep = rig.step + 1;
    rig.feed(Half::phases(115, 230, 230), 10);
    rig.feed(Half::phases(230, 230, 230), 3);
    const std::vector<TriggerState> states = rig.states("dip");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), Start);
    const ItqPointer end = rig.records["dip"].back();
    EXPECT_EQ(Rig::state(end), End);
    EXPECT_EQ(Rig::value(end, 2), 2u);
    EXPECT_EQ(Rig::value(end, 3), PqEventSource::U1);
    EXPECT_FLOAT_EQ(Rig::floatValue(end, 18), 115.0f);
    EXPECT_FLOAT_EQ(Rig::floatValue(end, 24), 115.0f);
    EXPECT_FLOAT_EQ(Rig::floatValue(end, 19), 230.0f);
    EXPECT_FLOAT_EQ(Rig::floatValue(end, 14), 230.0f);
    // Start at the first low value's time.
    const timespec startTime = rig.records["dip"].front()->getTimestamp();
    EXPECT_EQ(startTime.tv_sec, timeOf(dipStep).tv_sec);
    EXPECT_EQ(startTime.tv_nsec, timeOf(dipStep).tv_nsec);
}

// A trigger that notes the order of its phase checks.
class OrderedTrigger : public ChannelTriggerRms
{
public:
    std::vector<int> order;

protected:
    TriggerState checkPhase1Limit(TriggerState s, const float r[3], Quality& q) override
    {
        order.push_back(1);
        return ChannelTriggerRms::checkPhase1Limit(s, r, q);
    }
    TriggerState checkPhase2Limit(TriggerState s, const float r[3], Quality& q) override
    {
        order.push_back(2);
        return ChannelTriggerRms::checkPhase2Limit(s, r, q);
    }
    TriggerState checkPhase3Limit(TriggerState s, const float r[3], Quality& q) override
    {
        order.push_back(3);
        return ChannelTriggerRms::checkPhase3Limit(s, r, q);
    }
};

// The phases are checked in the order of their value times; equal times
// give L1, L3, L2 unless one phase is earlier than the other two.
TEST(TriggerRms, PhasesAreCheckedInTheOrderOfTheirTimes)
{
    struct Case
    {
        const char* name;
        long offsets[3]; // ns after the half period's time, L1..L3
        std::vector<int> order;
    };
    const Case cases[] = {
        {"all equal", {0, 0, 0}, {1, 3, 2}},
        {"L1 first, L2 = L3", {0, 5, 5}, {1, 2, 3}},
        {"L2 first, L1 = L3", {5, 0, 5}, {2, 1, 3}},
        {"L3 first, L1 = L2", {5, 5, 0}, {3, 2, 1}},
        {"L1 = L2 first", {0, 0, 5}, {1, 3, 2}},
        {"L3, L1, L2", {5, 9, 0}, {3, 1, 2}},
        {"L2, L3, L1", {9, 0, 5}, {2, 3, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.initializeContainer();
        auto& t = rig.addTrigger<OrderedTrigger>("t", kDip);
        rig.warmUp();
        t.order.clear();
        ++rig.step;
        auto record = makeRecord(Half::phases(230, 230, 230), timeOf(rig.step));
        for (int k = 0; k < 3; ++k) {
            timespec time = timeOf(rig.step);
            time.tv_nsec += c.offsets[k];
            record->setTime(k, time);
            record->setTime(k + 4, time);
        }
        rig.container->calculateRms1_2(*record);
        EXPECT_EQ(t.order, c.order);
    }
}

// The frequency trigger on the driver's frequency (99 % / 101 % / 0.1 % of
// 50 Hz) and the fourth-voltage trigger on "une" with its own source.
TEST(TriggerRms, SingleValueKinds)
{
    struct Case
    {
        const char* name;
        std::vector<float> frequencies;
        std::vector<TriggerState> states;
    };
    const std::vector<Case> cases = {
        // Armed by the normal values of the warm-up, the trigger starts
        // with the first value outside the band.
        {"below 49.5 Hz; ends only above 49.55 Hz",
         {50.0f, 49.4f, 49.4f, 49.52f, 49.54f, 49.56f, 50.0f, 49.45f},
         {Armed, Start, Running, Running, Running, End, Armed, Start}},
        {"above 50.5 Hz; ends only below 50.45 Hz",
         {50.49f, 50.6f, 50.6f, 50.46f, 50.44f},
         {Armed, Start, Running, Running, End}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.initializeContainer();
        auto state = std::make_shared<oxtest::FakeAdcState>();
        rig.container->driver().attachDevice(std::make_unique<oxtest::FakeAdcDevice>(state));
        state->answerWords(oxadc::kReqPeripheral, {2000000, 0, 0, 0});
        ChannelTriggerRms& t = rig.addTrigger("f", kFrequency);
        rig.warmUp();
        for (std::size_t k = 0; k < c.frequencies.size(); ++k) {
            const auto count = static_cast<std::uint32_t>(std::lround(1e8 / c.frequencies[k]));
            state->answerWords(oxadc::kReqPeripheral, {count, 0, 0, 0});
            rig.feed(Half());
            EXPECT_EQ(t.polyPhaseState, c.states[k]) << "row " << k;
        }
        ASSERT_FALSE(rig.records["f"].empty());
        const ItqPointer first = rig.records["f"].front();
        EXPECT_EQ(Rig::value(first, 3), PqEventSource::U1) << "the synchronisation channel";
        EXPECT_FLOAT_EQ(Rig::floatValue(first, 15), 50.0f);
    }

    // The fourth voltage: "une" read through phase 1, source U4.
    Rig rig;
    rig.initializeContainer();
    ChannelTriggerRms& t = rig.addTrigger("u4", {{".triggerType", 18}, {".threshold", 10.0}, {".hysteresis", 2.0}});
    rig.warmUp();
    Half h = Half::phases(230, 230, 230);
    h.u[3] = 23.5f;
    rig.feed(h);
    EXPECT_EQ(t.polyPhaseState, Start);
    ASSERT_EQ(rig.records["u4"].size(), 1u);
    EXPECT_EQ(Rig::value(rig.records["u4"][0], 3), PqEventSource::U4);
    EXPECT_FLOAT_EQ(Rig::floatValue(rig.records["u4"][0], 18), 23.5f);
}

// A frequency the driver could not give (the rig has no driver) starts
// nothing and keeps the state. The failure stays on the frequency record:
// it does not reach the voltages' ring entries, through which it would keep
// the rapid-voltage-change detection from ever starting.
TEST(TriggerRms, UnreadFrequencyKeepsTheState)
{
    Rig rig;
    rig.initializeContainer();
    ChannelTriggerRms& t = rig.addTrigger("f", kFrequency);
    rig.addTrigger("rvc", kRvc);
    rig.warmUp();
    rig.feed(Half(), 200);
    EXPECT_EQ(t.polyPhaseState, NoState);
    EXPECT_TRUE(rig.records["f"].empty());
    EXPECT_EQ(t.getCurrentQuality(), QualityFlags::Ok);
    rig.feed(Half::phases(218, 218, 218), 20);
    ASSERT_FALSE(rig.records["rvc"].empty());
    EXPECT_EQ(Rig::state(rig.records["rvc"].front()), Start);
    EXPECT_EQ(rig.records["rvc"].front()->getQualityFlags() & QualityFlags::AdcDevReadError, 0u);
}

// Current changes compare each value with the previous half period's plus
// the limits (absolute amperes), not with a share of the reference.
TEST(TriggerRms, CurrentChangeAgainstThePreviousValue)
{
    Rig rig;
    rig.initializeContainer();
    ChannelTriggerRms& t =
        rig.addTrigger("ipos", {{".triggerType", 8}, {".threshold", 0.5}, {".hysteresis", 0.1}});
    rig.warmUp();
    struct Step
    {
        float i1;
        TriggerState state;
    };
    const Step steps[] = {{1.0f, Armed}, {1.3f, Armed}, {1.7f, Armed}, {2.3f, Start}};
    for (const Step& s : steps) {
        Half h = Half::phases(230, 230, 230);
        h.currents = {{s.i1, 1.0f, 1.0f, 0.0f}};
        rig.feed(h);
        EXPECT_EQ(t.polyPhaseState, s.state) << s.i1;
    }
    EXPECT_EQ(t.getCurrentQuality() & QualityFlags::CurrentPositiveChange, QualityFlags::CurrentPositiveChange);
}

// With system type 1 the values of L2 and L3 take the time of L1.
TEST(TriggerRms, SinglePhaseSystemTakesTheTimeOfL1)
{
    Rig rig({{".SystemType", 1}});
    rig.initializeContainer();
    ChannelTriggerRms& t = rig.addTrigger("dip", kDip);
    rig.warmUp();
    ++rig.step;
    auto record = makeRecord(Half::phases(230, 230, 230), timeOf(rig.step));
    timespec later = timeOf(rig.step);
    later.tv_nsec += 3333333;
    record->setTime(1, later);
    record->setTime(2, later);
    rig.container->calculateRms1_2(*record);
    EXPECT_EQ(t.getReadedValues(1).valueTime.tv_nsec, timeOf(rig.step).tv_nsec);
    EXPECT_EQ(t.getReadedValues(2).valueTime.tv_nsec, timeOf(rig.step).tv_nsec);
}

// An RMS time 1 s after the last one is reported, also from a whole second.
TEST(TriggerRms, RmsTimeGapIsReported)
{
    Rig rig;
    rig.initializeContainer();
    rig.addTrigger("dip", kDip);
    rig.warmUp();
    while ((rig.step + 1) % 100 != 0) {
        rig.feed(Half::phases(230, 230, 230));
    }
    rig.feed(Half::phases(230, 230, 230)); // at a whole second
    ASSERT_EQ(timeOf(rig.step).tv_nsec, 0);
    oxtest::LogCapture log;
    rig.step += 99;
    rig.feed(Half::phases(230, 230, 230));
    EXPECT_EQ(log.count("Dip     Rms12 UTC  Difference [ms] :1000", log4cxx::Level::getError()), 1) << log.dump();

    // A module that keeps falling behind keeps seeing gaps: one line for
    // the run of them, one with their count once 10 s of signal passed
    // without one, and a gap after that is a new run.
    for (int gap = 0; gap < 4; ++gap) {
        rig.step += 40;
        rig.feed(Half::phases(230, 230, 230));
        rig.feed(Half::phases(230, 230, 230));
    }
    EXPECT_EQ(log.count("Rms12 UTC  Difference [ms] :", log4cxx::Level::getError()), 1) << log.dump();
    for (int k = 0; k < 1000; ++k) {
        rig.feed(Half::phases(230, 230, 230));
    }
    EXPECT_EQ(log.count("Dip     Rms12 UTC: the loss has ended; 5 were reported", log4cxx::Level::getInfo()), 1)
        << log.dump();
    rig.step += 40;
    rig.feed(Half::phases(230, 230, 230));
    EXPECT_EQ(log.count("Dip     Rms12 UTC  Difference [ms] :410", log4cxx::Level::getError()), 1) << log.dump();
}

// A trigger that is not enabled by its keys never leaves its state.
TEST(TriggerRms, DisabledTriggersDoNothing)
{
    const std::vector<std::pair<const char*, Keys>> cases = {
        {"modulExistence 0", {{".modulExistence", 0}, {".triggerType", 2}, {".threshold", 90.0}}},
        {"modulExistence 2", {{".modulExistence", 2}, {".triggerType", 2}, {".threshold", 90.0}}},
        {"type 0", {{".triggerType", 0}, {".threshold", 90.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        Rig rig;
        rig.initializeContainer();
        ChannelTriggerRms& t = rig.addTrigger("t", c.second);
        const TriggerState before = t.polyPhaseState;
        rig.warmUp();
        rig.feed(Half::phases(100, 100, 100), 20);
        EXPECT_EQ(t.polyPhaseState, before);
        EXPECT_TRUE(rig.records["t"].empty());
    }
}

// A half period whose values cannot be judged in the middle of a dip (a
// configuration change, an ADC read error) is not evaluated: the dip goes
// on to its real end, one event whose records carry the flag from then on,
// its recordings undisturbed, one line in the log. Outside an event such a
// half period says nothing of one. (A clock change closes the event: below.)
TEST(TriggerRms, InvalidDataInsideAnEventIsFlaggedAndTheEventGoesOn)
{
    for (const Quality flag : {QualityFlags::ModuleConfigChanged, QualityFlags::AdcDevReadError}) {
        SCOPED_TRACE(flag);
        Rig rig;
        rig.initializeContainer();
        ChannelTriggerRms& t = rig.addTrigger("dip", kDip);
        rig.warmUp();
        const long long first = rig.step + 1;
        rig.feed(Half::phases(100, 230, 230), 15);
        Half bad = Half::phases(100, 230, 230);
        bad.quality = flag;
        oxtest::LogCapture log;
        rig.feed(bad);
        rig.feed(bad);
        EXPECT_EQ(log.count("Invalid Data during PQ Event", log4cxx::Level::getWarn()), 1) << log.dump();
        EXPECT_NE(t.getCurrentQuality() & QualityFlags::VoltageDip, 0u) << "still a dip for the other triggers";
        rig.feed(Half::phases(100, 230, 230), 15);
        const long long last = rig.step;
        rig.feed(Half::phases(230, 230, 230), 300);
        const std::vector<TriggerState> states = rig.states("dip");
        ASSERT_GE(states.size(), 2u);
        EXPECT_EQ(states.front(), Start);
        EXPECT_EQ(std::count(states.begin(), states.end(), Start), 1);
        EXPECT_EQ(std::count(states.begin(), states.end(), End), 1);
        const ItqPointer end = rig.firstOf("dip", End);
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(end->getQualityFlags() & flag, flag) << "flagged from the bad half period on";
        EXPECT_EQ(rig.records["dip"].front()->getQualityFlags() & flag, 0u);
        EXPECT_EQ(rig.stepsOf("dip").front(), first);
        // It ends with its first normal value, after the last low one.
        EXPECT_EQ(end->getTimestamp().tv_sec, timeOf(last + 1).tv_sec);
        EXPECT_EQ(end->getTimestamp().tv_nsec, timeOf(last + 1).tv_nsec);
        // The recordings ran through; their last record is flagged as well.
        const ItqPointer lastRecord = rig.records["dip"].back();
        EXPECT_EQ(low(Rig::value(lastRecord, 5)), End);
        EXPECT_EQ(lastRecord->getQualityFlags() & flag, flag);
        EXPECT_EQ(log.count("half periods of it could not be judged"), 1) << log.dump();
        // Outside an event such a half period closes nothing and says nothing
        // of an event.
        const std::size_t records = rig.records["dip"].size();
        oxtest::LogCapture after;
        rig.feed(bad);
        EXPECT_EQ(after.count("Invalid Data during PQ Event"), 0);
        EXPECT_EQ(rig.records["dip"].size(), records);
        rig.feed(Half::phases(230, 230, 230), 3);
        // A later dip is an event again, unflagged.
        rig.feed(Half::phases(100, 230, 230), 5);
        EXPECT_EQ(Rig::state(rig.records["dip"].back()), Start);
        EXPECT_EQ(rig.records["dip"].back()->getQualityFlags() & (flag | QualityFlags::ModuleInterval_Incomplete), 0u);
    }
}

// A half period that holds a clock change closes the event in progress of
// every kind (a dip, a frequency event at 49.4 Hz from the driver, a
// fourth-voltage event) with an end record at its last valid value that
// carries the flag: a duration across the step would hold the step. The
// excursion that goes on is an event of its own, flagged as begun inside.
// A configuration change does not end a single-value kind's event either:
// it goes on, flagged.
TEST(TriggerRms, AClockChangeClosesTheEventInProgressAndTheRestIsAnEventOfItsOwn)
{
    const Keys kFourth = {{".triggerType", 18}, {".threshold", 10.0}, {".hysteresis", 2.0}};
    enum Kind { Dip, Frequency, Fourth };
    for (const Quality flag : {QualityFlags::ClockChanged, QualityFlags::ModuleConfigChanged}) {
        for (const Kind kind : {Dip, Frequency, Fourth}) {
            if (kind == Dip && flag != QualityFlags::ClockChanged) {
                continue; // the phase kinds' case is the test above
            }
            SCOPED_TRACE(std::string(kind == Dip ? "dip " : kind == Frequency ? "frequency " : "fourth voltage ") +
                         std::to_string(flag));
            Rig rig;
            rig.initializeContainer();
            auto state = std::make_shared<oxtest::FakeAdcState>();
            rig.container->driver().attachDevice(std::make_unique<oxtest::FakeAdcDevice>(state));
            state->answerWords(oxadc::kReqPeripheral, {2000000, 0, 0, 0});
            ChannelTriggerRms& t = rig.addTrigger("t", kind == Dip ? kDip : kind == Frequency ? kFrequency : kFourth);
            rig.warmUp();
            Half out = Half::phases(230, 230, 230);
            out.u[3] = 23.5f;
            if (kind == Frequency) {
                out.u[3] = 0.0f;
                state->answerWords(oxadc::kReqPeripheral, {static_cast<std::uint32_t>(std::lround(1e8 / 49.4)), 0,
                                                           0, 0});
            } else if (kind == Dip) {
                out = Half::phases(100, 230, 230);
            }
            rig.feed(out, 20);
            ASSERT_FALSE(rig.records["t"].empty());
            EXPECT_EQ(Rig::state(rig.records["t"].front()), Start);
            const timespec lastValid = timeOf(rig.step);
            Half bad = out;
            bad.quality = flag;
            oxtest::LogCapture log;
            rig.feed(bad);
            const long long badStep = rig.step;
            EXPECT_EQ(log.count("Invalid Data during PQ Event", log4cxx::Level::getWarn()), 1) << log.dump();
            const std::size_t before = rig.records["t"].size();
            rig.feed(out, 30);
            const auto& records = rig.records["t"];
            if (flag == QualityFlags::ClockChanged) {
                const auto end = std::find_if(records.begin(), records.end(),
                                              [](const ItqPointer& r) { return Rig::state(r) == End; });
                ASSERT_NE(end, records.end());
                EXPECT_EQ((*end)->getQualityFlags() & flag, flag);
                EXPECT_EQ((*end)->getTimestamp().tv_sec, lastValid.tv_sec);
                EXPECT_EQ((*end)->getTimestamp().tv_nsec, lastValid.tv_nsec) << "it ends at its last valid value";
                // The rest, still out of the limits, is an event of its own
                // whose start is not known.
                const auto rest = std::find_if(end, records.end(),
                                               [](const ItqPointer& r) { return Rig::state(r) == Start; });
                ASSERT_NE(rest, records.end()) << "the rest of the excursion is an event of its own";
                EXPECT_NE((*rest)->getQualityFlags() & QualityFlags::ModuleInterval_Incomplete, 0u);
                // Its pre-trigger reaches back to the clock step, not across
                // it: the half periods and samples since the step's half
                // period (90 samples each here).
                const long long since = rig.stepsOf("t")[static_cast<std::size_t>(rest - records.begin())] - badStep;
                EXPECT_GE(since, 1);
                EXPECT_EQ(Rig::value(*rest, 9), static_cast<unsigned>(since)) << "RMS pre-trigger";
                EXPECT_EQ(Rig::value(*rest, 10), static_cast<unsigned>(90 * since)) << "sample pre-trigger";
                EXPECT_EQ(std::count_if(records.begin(), records.end(),
                                        [](const ItqPointer& r) { return Rig::state(r) == End; }),
                          1);
            } else {
                EXPECT_TRUE(std::none_of(records.begin() + static_cast<std::ptrdiff_t>(before) - 1, records.end(),
                                         [](const ItqPointer& r) { return Rig::state(r) == End; }))
                    << "the event goes on";
                EXPECT_EQ(records.back()->getQualityFlags() & flag, flag);
                EXPECT_TRUE(t.polyPhaseState == Start || t.polyPhaseState == Running) << t.polyPhaseState;
            }
        }
    }
}

// The RMS ring holds the half period of an event's start and 149 before it:
// a longer ".pretrigRms" takes those 149, with one error per value.
TEST(TriggerRms, AnRmsPretriggerBeyondTheRingTakesTheValuesItHolds)
{
    struct Case
    {
        unsigned pretrigger;
        unsigned taken;
        int errors;
    };
    for (const Case& c : {Case {100, 100, 0}, Case {149, 149, 0}, Case {150, 149, 1}, Case {400, 149, 1}}) {
        SCOPED_TRACE(c.pretrigger);
        Rig rig;
        rig.initializeContainer();
        Keys keys = kDip;
        keys[".pretrigRms"] = c.pretrigger;
        oxtest::LogCapture log;
        rig.addTrigger("t", keys);
        // The ring full: no value of the pre-trigger is missing.
        rig.warmUp();
        rig.feed(Half::phases(230, 230, 230), 150);
        rig.feed(Half::phases(100, 230, 230), 3);
        const ItqPointer start = rig.firstOf("t", Start);
        ASSERT_NE(start, nullptr);
        EXPECT_EQ(Rig::value(start, 9), c.taken);
        EXPECT_EQ(log.count("exceeds the 149 half periods the ring holds before an event"), c.errors) << log.dump();
    }
}

// A reset from outside the step in the middle of a dip (an acquisition
// record flagged PrusTimeout, a change of the current modules, the reset
// input): the trigger closes the event with an end record that carries the
// reason before it resets. The rest of the dip, when the trigger sees it
// (the reset input holds it off for 200 half periods, the others do not),
// is an event of its own, flagged: its start is not known.
TEST(TriggerRms, AResetInTheMiddleOfAnEventClosesIt)
{
    struct Case
    {
        const char* what;
        int how; // 0 PrusTimeout record, 1 two current modules, 2 reset input
        Quality reason;
        bool restSeen;
    };
    const Case cases[] = {
        {"a PRU time-out", 0, QualityFlags::PrusTimeout, true},
        {"a change of the current modules", 1, QualityFlags::ModuleReset, true},
        {"the reset input", 2, QualityFlags::ModuleReset, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.initializeContainer();
        ChannelTriggerRms& t = rig.addTrigger("dip", kDip);
        rig.warmUp();
        rig.feed(Half::phases(100, 230, 230), 12);
        Half dip = Half::phases(100, 230, 230);
        if (c.how == 0) {
            Half timeout = dip;
            timeout.quality = QualityFlags::PrusTimeout;
            rig.feed(timeout);
        } else if (c.how == 1) {
            dip.currents = {{1, 1, 1, 0}, {1, 1, 1, 0}};
        } else {
            t.slotReset(Etq::create(0, timeOf(rig.step), QualityFlags::Ok));
        }
        rig.feed(dip, 20);
        rig.feed(Half::phases(230, 230, 230), 300);
        const std::vector<TriggerState> states = rig.states("dip");
        ASSERT_GE(states.size(), 3u);
        EXPECT_EQ((std::vector<TriggerState>(states.begin(), states.begin() + 3)),
                  (std::vector<TriggerState> {Start, Running, End}));
        const ItqPointer end = rig.records["dip"][2];
        EXPECT_EQ(end->getQualityFlags() & c.reason, c.reason);
        EXPECT_EQ(Rig::value(end, 5), End);
        EXPECT_EQ(Rig::value(end, 6), End);
        if (!c.restSeen) {
            EXPECT_EQ(states.size(), 3u);
            continue;
        }
        ASSERT_GT(states.size(), 3u);
        EXPECT_EQ(states[3], Start);
        EXPECT_EQ(std::count(states.begin(), states.end(), Start), 2);
        for (std::size_t k = 3; k < rig.records["dip"].size(); ++k) {
            const ItqPointer& r = rig.records["dip"][k];
            EXPECT_EQ(r->getQualityFlags() & QualityFlags::ModuleInterval_Incomplete,
                      QualityFlags::ModuleInterval_Incomplete) << k;
        }
    }
}

// With .triggerRef 2 the limits follow each phase's sliding reference,
// which moves once per 10-cycle value (a time constant of about a minute):
// a 2-s dip to 87 % lasts its 2 s against it and does not drag its own
// reference down until it ends early.
TEST(TriggerRms, ADipAgainstTheSlidingReferenceKeepsItsLength)
{
    Rig rig;
    rig.initializeContainer();
    Keys keys = kDip;
    keys[".triggerRef"] = 2;
    rig.addTrigger("dip", keys);
    rig.warmUp();
    rig.feed(Half::phases(230, 230, 230), 100);
    const long long first = rig.step + 1;
    rig.feed(Half::phases(200.1f, 230, 230), 200);
    const float during = rig.container->slidingReference(0).getReference();
    rig.feed(Half::phases(230, 230, 230), 50);
    const std::vector<TriggerState> states = rig.states("dip");
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states.front(), Start);
    EXPECT_EQ(std::count(states.begin(), states.end(), End), 1);
    const std::vector<long long> steps = rig.stepsOf("dip");
    EXPECT_EQ(steps.front(), first);
    const auto end = std::find(states.begin(), states.end(), End);
    ASSERT_NE(end, states.end());
    EXPECT_EQ(steps[static_cast<std::size_t>(end - states.begin())], first + 200) << "ends with the first normal value";
    // 10 updates of 0.0033 toward 200.1 V: about 229 V.
    EXPECT_NEAR(during, 230.0f - 29.9f * (1.0f - std::pow(0.9967f, 10.0f)), 0.2f);
}

// Records while a dip runs: start, the tenth running step and every
// eleventh, then the end; the debug texts read the running module.
TEST(TriggerRms, RecordCadenceAndTraceTexts)
{
    Rig rig;
    rig.initializeContainer();
    ChannelTriggerRms& t = rig.addTrigger("dip", {{".triggerType", 2}, {".threshold", 90.0}, {".hysteresis", 2.0},
                                                 {".enabledRms_1_2", false}, {".enabledSamples", false}});
    rig.warmUp();
    const long long first = rig.step + 1;
    rig.feed(Half::phases(100, 230, 230), 30);
    const QString text = TriggerRmsDebug::getStateString(t, timeOf(rig.step));
    EXPECT_TRUE(text.contains(logger::TriggerRmsOutput::getTriggerStateString(Running))) << text.toStdString();
    rig.feed(Half::phases(230, 230, 230));
    std::vector<long long> steps;
    for (long long s : rig.stepsOf("dip")) {
        steps.push_back(s - first);
    }
    EXPECT_EQ(steps, (std::vector<long long> {0, 10, 21, 30}));
    EXPECT_EQ(rig.states("dip"), (std::vector<TriggerState> {Start, Running, Running, End}));
    EXPECT_FALSE(TriggerRmsDebug::getDebugString(t, true, false).isEmpty());
    t.resetStates();
    EXPECT_EQ(t.getDebugInfo().eventStartTime.tv_sec, 0);
}

// StartTrigger on a snapshot trigger: start at the next evaluated half
// period, running, end; records at start and end. Other kinds ignore it.
// After Reset exactly 200 calls do nothing.
TEST(TriggerRms, SnapShotAndReset)
{
    Rig rig;
    rig.initializeContainer();
    ChannelTriggerRms& shot = rig.addTrigger("shot", kSnapShot);
    ChannelTriggerRms& dip = rig.addTrigger("dip", kDip);
    rig.warmUp();
    rig.feed(Half::phases(230, 230, 230), 3);
    EtqPointer event = Etq::create(0, timeOf(rig.step), QualityFlags::Ok);
    shot.slotStartTrigger(event);
    dip.slotStartTrigger(event);
    std::vector<TriggerState> seen;
    for (int k = 0; k < 4; ++k) {
        rig.feed(Half::phases(230, 230, 230));
        seen.push_back(shot.polyPhaseState);
    }
    EXPECT_EQ(seen, (std::vector<TriggerState> {Start, Running, End, Armed}));
    EXPECT_EQ(rig.states("shot"), (std::vector<TriggerState> {Start, End}));
    EXPECT_TRUE(rig.records["dip"].empty());

    // The reset closes the snapshot's recordings, which were still running.
    shot.slotReset(event);
    ASSERT_EQ(rig.states("shot").size(), 3u);
    EXPECT_EQ(rig.states("shot").back(), Armed);
    EXPECT_EQ(Rig::value(rig.records["shot"].back(), 5), End);
    EXPECT_EQ(rig.records["shot"].back()->getQualityFlags() & QualityFlags::ModuleReset, QualityFlags::ModuleReset);
    shot.slotStartTrigger(event);
    rig.feed(Half::phases(230, 230, 230), 200);
    EXPECT_EQ(shot.holdOffCount, 0);
    EXPECT_EQ(rig.states("shot").size(), 3u) << "nothing during the hold-off";
    rig.feed(Half::phases(230, 230, 230));
    EXPECT_EQ(shot.polyPhaseState, Start) << "the request made during the hold-off is served after it";
}

// A 12 V step of every phase starts a rapid voltage change; its end record
// carries the change and no phase values. A dip during a change cancels
// it: the change is discarded (its slot gets an armed record, no end) and
// no change is recorded while the dip lasts.
TEST(TriggerRms, RapidVoltageChanges)
{
    {
        SCOPED_TRACE("a 230 V to 218 V step");
        Rig rig;
        rig.initializeContainer();
        rig.addTrigger("rvc", kRvc);
        rig.warmUp();
        rig.feed(Half::phases(230, 230, 230), 200);
        rig.feed(Half::phases(218, 218, 218), 250);
        const std::vector<TriggerState> states = rig.states("rvc");
        ASSERT_GE(states.size(), 2u);
        EXPECT_EQ(states.front(), Start);
        const ItqPointer end = rig.firstOf("rvc", End);
        ASSERT_NE(end, nullptr);
        EXPECT_NEAR(Rig::floatValue(end, 32), 12.0f, 0.5f);
        EXPECT_NEAR(Rig::floatValue(end, 33), 12.0f, 0.5f);
        for (unsigned k = 18; k <= 26; ++k) {
            EXPECT_EQ(Rig::value(end, k), 0u) << k;
        }
    }
    {
        SCOPED_TRACE("a dip during the change");
        Rig rig;
        rig.initializeContainer();
        rig.addTrigger("dip", kDip);
        ChannelTriggerRms& rvc = rig.addTrigger("rvc", kRvc);
        rig.warmUp();
        rig.feed(Half::phases(230, 230, 230), 200);
        rig.feed(Half::phases(218, 218, 218), 20);
        ASSERT_FALSE(rig.records["rvc"].empty());
        EXPECT_EQ(Rig::state(rig.records["rvc"].front()), Start);
        const std::size_t before = rig.records["rvc"].size();
        rig.feed(Half::phases(100, 218, 218), 10);
        rig.feed(Half::phases(218, 218, 218), 300);
        ASSERT_GT(rig.records["rvc"].size(), before);
        const ItqPointer cancel = rig.records["rvc"][before];
        EXPECT_EQ(Rig::state(cancel), Armed);
        // Both recordings closed without an event.
        EXPECT_FALSE(isActive(Rig::value(cancel, 5)));
        EXPECT_FALSE(isActive(Rig::value(cancel, 6)));
        for (std::size_t k = before; k < rig.records["rvc"].size(); ++k) {
            EXPECT_NE(Rig::state(rig.records["rvc"][k]), End) << k;
        }
        EXPECT_EQ(rvc.polyPhaseState, Armed);
        EXPECT_EQ(rvc.getCurrentQuality() & QualityFlags::VoltageChange, 0u);
        EXPECT_NE(rig.firstOf("dip", End), nullptr);
    }
        {
        // In the deployed order (the voltage-event triggers before the
        // change's), a dip right after the change's end cancels nothing of
        // it: the change was written with its one end record, and no
        // further end follows while the dip lasts.
        SCOPED_TRACE("a dip right after the change's end");
        Rig rig;
        rig.initializeContainer();
        ChannelTriggerRms& rvc = rig.addVoltageTriggers();
        rig.warmUp();
        rig.feed(Half::phases(230, 230, 230), 200);
        for (int k = 0; k < 400 && rig.firstOf("rvc", End) == nullptr; ++k) {
            rig.feed(Half::phases(218, 218, 218));
        }
        ASSERT_NE(rig.firstOf("rvc", End), nullptr);
        rig.feed(Half::phases(100, 218, 218), 20);
        rig.feed(Half::phases(218, 218, 218), 300);
        const std::vector<TriggerState> states = rig.states("rvc");
        EXPECT_EQ(std::count(states.begin(), states.end(), End), 1);
        EXPECT_EQ(rvc.polyPhaseState, Armed);
    }
    // Three wires: the line voltages' limits scale with the reference.
    for (const auto& c : {std::make_pair(0.04f, true), std::make_pair(0.02f, false)}) {
        SCOPED_TRACE(c.second ? "three wires, a 4 % step" : "three wires, a 2 % step");
        Rig rig({{".SystemType", 3}});
        rig.initializeContainer();
        rig.addTrigger("rvc", kRvc);
        rig.warmUp();
        rig.feed(Half::phases(230, 230, 230), 200);
        const float u = 230.0f * (1.0f - c.first);
        rig.feed(Half::phases(u, u, u), 20);
        EXPECT_EQ(!rig.records["rvc"].empty(), c.second);
    }
}


// After another voltage event cancelled the detection, a change starts
// only from a steady state that a whole window shows. A burst of the second
// harmonic (half-period values alternately 4.6 % above and 3.8 % below)
// that outlasts a dip by 0.2 s is still in the window when the hold-off of
// 100 half periods has run out: it starts no change; a real step once the
// window is steady again does.
TEST(TriggerRms, AChangeStartsOnlyFromASteadyWindowAfterAVoltageEvent)
{
    struct Case
    {
        const char* name;
        int rippleAfterDip;   // half periods of the burst after the dip
        int stepAfter;        // half periods after the burst until a step to 218 V, or -1
        std::size_t changes;  // change starts expected after the dip
    };
    const Case cases[] = {
        {"the burst outlasts the dip: no change", 20, -1, 0},
        {"the burst outlasts the dip, a step 1.5 s later: one change", 20, 150, 1},
        {"a plain dip, a step 1.1 s later: one change", 0, 110, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.initializeContainer();
        rig.addVoltageTriggers();
        rig.warmUp();
        rig.feed(Half::phases(230, 230, 230), 300);
        auto burst = [&rig](float u1, int n) {
            for (int k = 0; k < n; ++k) {
                const float f = rig.step % 2 == 0 ? 1.046f : 0.962f;
                rig.feed(Half::phases(u1 * f, 230 * f, 230 * f));
            }
        };
        if (c.rippleAfterDip > 0) {
            burst(230, 10);
        }
        const long long dipStart = rig.step + 1;
        if (c.rippleAfterDip > 0) {
            burst(115, 10);
            burst(230, c.rippleAfterDip);
        } else {
            rig.feed(Half::phases(115, 230, 230), 10);
        }
        if (c.stepAfter >= 0) {
            rig.feed(Half::phases(230, 230, 230), c.stepAfter);
            rig.feed(Half::phases(218, 218, 218), 400);
        } else {
            rig.feed(Half::phases(230, 230, 230), 400);
        }
        std::size_t starts = 0;
        const std::vector<long long> steps = rig.stepsOf("rvc");
        for (std::size_t k = 0; k < steps.size(); ++k) {
            if (steps[k] >= dipStart && Rig::state(rig.records["rvc"][k]) == Start) {
                ++starts;
            }
        }
        EXPECT_EQ(starts, c.changes);
        EXPECT_NE(rig.firstOf("dip", End), nullptr);
    }
}


// The RMS recording of a change goes on for 100 half periods after its end.
// A dip that cuts it off closes it with one record in the dip's first step
// (armed, the recording at its end, the change's own values), flagged
// incomplete unless the recording took its last value in that step; the
// undisturbed change shows where that is. Nothing more is sent for it, and
// the detector's course after the dip is that without the closing: no
// change follows.
TEST(TriggerRms, AnEndedChangeWhoseRecordingADipCutsIsClosedOnce)
{
    auto makeRig = [](Rig& rig) -> ChannelTriggerRms& {
        rig.initializeContainer();
        ChannelTriggerRms& rvc = rig.addVoltageTriggers();
        rig.warmUp();
        rig.feed(Half::phases(230, 230, 230), 200);
        return rvc;
    };
    // Steps from the change's end record to the end of its RMS recording.
    long long recordingEnd = -1;
    {
        Rig rig;
        makeRig(rig);
        rig.feed(Half::phases(218, 218, 218), 400);
        const std::vector<long long> steps = rig.stepsOf("rvc");
        long long end = -1;
        for (std::size_t k = 0; k < steps.size(); ++k) {
            const ItqPointer& r = rig.records["rvc"][k];
            if (Rig::state(r) == End) {
                end = steps[k];
            }
            if (end >= 0 && low(Rig::value(r, 5)) == End) {
                recordingEnd = steps[k] - end;
                break;
            }
        }
        ASSERT_GT(recordingEnd, 1);
    }
    struct Case
    {
        const char* name;
        long long dipAfterEnd; // steps after the end record
        Quality quality;
    };
    const Case cases[] = {
        {"a dip 20 half periods after the change's end: incomplete", 20, QualityFlags::ModuleInterval_Incomplete},
        {"a dip in the recording's last step: whole", recordingEnd, QualityFlags::Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ChannelTriggerRms& rvc = makeRig(rig);
        for (int k = 0; k < 400 && rig.firstOf("rvc", End) == nullptr; ++k) {
            rig.feed(Half::phases(218, 218, 218));
        }
        const ItqPointer end = rig.firstOf("rvc", End);
        ASSERT_NE(end, nullptr);
        rig.feed(Half::phases(218, 218, 218), static_cast<int>(c.dipAfterEnd - 1));
        const std::size_t before = rig.records["rvc"].size();
        const long long dipStep = rig.step + 1;
        rig.feed(Half::phases(100, 218, 218), 20);
        rig.feed(Half::phases(218, 218, 218), 400);
        const std::vector<ItqPointer>& records = rig.records["rvc"];
        ASSERT_EQ(records.size(), before + 1) << "one closing record, nothing after it";
        const ItqPointer& close = records.back();
        EXPECT_EQ(rig.stepsOf("rvc").back(), dipStep);
        EXPECT_EQ(Rig::state(close), Armed);
        EXPECT_EQ(low(Rig::value(close, 5)), End);
        EXPECT_FALSE(isActive(Rig::value(close, 6)) && low(Rig::value(close, 6)) != End);
        EXPECT_EQ(close->getQualityFlags(), c.quality);
        EXPECT_EQ(close->getTimestamp().tv_sec, timeOf(dipStep).tv_sec);
        EXPECT_EQ(close->getTimestamp().tv_nsec, timeOf(dipStep).tv_nsec);
        // The change's start, duration and deviations as it ended.
        for (unsigned k = 28; k <= 33; ++k) {
            EXPECT_EQ(Rig::value(close, k), Rig::value(end, k)) << k;
        }
        EXPECT_EQ(Rig::value(close, 3), PqEventSource::U1 | PqEventSource::U2 | PqEventSource::U3);
        EXPECT_EQ(rvc.polyPhaseState, Armed);
        EXPECT_FALSE(rvc.isRunning());
        EXPECT_NE(rig.firstOf("dip", End), nullptr);
    }
}


// A change starts with a value that leaves the band around the window's
// mean. A value just inside the band's edge (+2.98 %) followed by values
// 1 % low draws the mean down until the window's maximum lies outside
// the band, while no new value does: no change. A step to 218 V starts one
// with its first value.
TEST(TriggerRms, AChangeStartsWithAValueThatLeavesTheBand)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<float, int>> values; // (U1..U3, half periods) after the steady state
        std::size_t changes;
    };
    const Case cases[] = {
        {"an edge value, then values 1 % low", {{236.854f, 1}, {227.7f, 60}, {230.0f, 300}}, 0},
        {"a step to 218 V", {{218.0f, 400}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.initializeContainer();
        rig.addTrigger("rvc", kRvc);
        rig.warmUp();
        rig.feed(Half::phases(230, 230, 230), 300);
        const long long first = rig.step + 1;
        for (const auto& v : c.values) {
            rig.feed(Half::phases(v.first, v.first, v.first), v.second);
        }
        const std::vector<TriggerState> states = rig.states("rvc");
        EXPECT_EQ(static_cast<std::size_t>(std::count(states.begin(), states.end(), Start)), c.changes);
        if (c.changes > 0) {
            ASSERT_FALSE(rig.stepsOf("rvc").empty());
            EXPECT_EQ(rig.stepsOf("rvc").front(), first);
        }
    }
}

} // namespace
