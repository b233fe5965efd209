/*
 * Checks how scenario JSON becomes a Scenario: what the parser refuses and with which message,
 * where each accepted key lands, and what the two shipped scenario files contain. The refusals are
 * a table of parameters run through one test body, which also checks that the target stays as it
 * was. The other tests parse or load one text into a fresh Scenario and compare its fields. The
 * current time is an argument of parse and load, so results that depend on it can be checked
 * against fixed numbers.
 */
#include "Scenario.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <cctype>
#include <iterator>
#include <string>

namespace {

using oxsim::Scenario;

// Handed to the parser as the current time, in nanoseconds since 1970, so that no result depends
// on the clock of the machine.
constexpr std::int64_t kNow = 1798761000LL * 1000000000LL; // 2026-12-31T23:50:00Z

// Holds bare pointers, which is fine for string literals: they live as long as the program, while
// googletest keeps the parameters until the tests run.
struct Refusal
{
    const char* json;
    const char* message; // part of the error text
};

class Refused : public ::testing::TestWithParam<Refusal>
{
};

// A case's name from the message it expects: words of letters and digits
// joined by underscores ("frequency: is missing" -> "frequency_is_missing").
std::string nameOfMessage(const char* message)
{
    std::string name;
    for (const char* c = message; *c != '\0'; ++c) {
        // The cast matters because isalnum is undefined for a negative char other than EOF.
        if (std::isalnum(static_cast<unsigned char>(*c))) {
            // A run of other characters gives a single underscore, and none at the start:
            // "events[0].level" becomes "events_0_level". googletest accepts only such characters
            // in a test name.
            name += *c;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    // A message that ends in a quote leaves an underscore behind: "unknown channel 'U4'" is cut
    // back to "unknown_channel_U4".
    while (!name.empty() && name.back() == '_') {
        name.pop_back();
    }
    return name;
}

// googletest finds this overload by the argument's type and prints the readable name instead of
// the raw bytes of the two pointers.
void PrintTo(const Refusal& r, std::ostream* os)
{
    *os << nameOfMessage(r.message);
}

TEST_P(Refused, WithAMessageNamingTheProblem)
{
    const Refusal r = GetParam();
    Scenario s;
    // A marker that the JSON texts do not contain. If the parser wrote into the target before it
    // had checked everything, the name would be lost.
    s.name = "untouched";
    std::string error;
    EXPECT_FALSE(Scenario::parse(QByteArray(r.json), kNow, s, error));
    // Searches for a part of the text, so the wording around it may change without breaking the
    // test.
    EXPECT_NE(error.find(r.message), std::string::npos) << "error was: " << error;
    EXPECT_EQ(s.name, "untouched") << "a refused scenario must not change the target";
}

// The generated names must be unique, so a new row needs a message whose words differ from those
// of the others. Some rows sit right on a limit: order 150 at 60 Hz is 9000 Hz, exactly half of
// 18000 samples per second, and a repeat of 5 s with a duration of 5 s is refused because equal is
// not longer. Others check that one key needs another, such as count without repeat, or speedLimit
// without the fast pacing.
INSTANTIATE_TEST_SUITE_P(
    Malformed, Refused,
    ::testing::Values(
        Refusal{"{\"frequency\": 50,", "not valid JSON"},
        Refusal{"[1, 2]", "must be an object"},
        Refusal{"{}", "frequency: is missing"},
        Refusal{"{\"frequency\": 55}", "frequency: must be 50 or 60"},
        Refusal{"{\"frequency\": 50, \"harmonix\": []}", "unknown key 'harmonix'"},
        Refusal{"{\"frequency\": 50, \"harmonics\": [{\"order\": 1, \"percent\": 5}]}", "harmonics[0].order"},
        Refusal{"{\"frequency\": 60, \"harmonics\": [{\"order\": 150, \"percent\": 1}]}", "half the sampling rate"},
        Refusal{"{\"frequency\": 50, \"harmonics\": [{\"order\": 5, \"percent\": 5, \"rms\": 2}]}",
                "exactly one of 'percent' and 'rms'"},
        Refusal{"{\"frequency\": 50, \"channels\": {\"U4\": {\"rms\": 230}}}", "unknown channel 'U4'"},
        Refusal{"{\"frequency\": 50, \"channels\": {\"U1\": {\"rms\": -230}}}", "channels.U1.rms"},
        Refusal{"{\"frequency\": 50, \"events\": [{\"kind\": \"dip\", \"start\": 1, \"duration\": 0.1, \"level\": 120}]}",
                "events[0].level"},
        Refusal{"{\"frequency\": 50, \"events\": [{\"kind\": \"dip\", \"start\": 1, \"duration\": 2, \"level\": 50, "
                "\"repeat\": 1}]}",
                "must be longer than the duration"},
        Refusal{"{\"frequency\": 50, \"events\": [{\"kind\": \"sag\", \"start\": 1, \"duration\": 1}]}", "events[0].kind"},
        Refusal{"{\"frequency\": 50, \"interharmonics\": [{\"order\": 3.5, \"percent\": 2, \"duration\": 5, "
                "\"repeat\": 5}]}",
                "interharmonics[0].repeat: must be longer than the duration"},
        Refusal{"{\"frequency\": 50, \"interharmonics\": [{\"order\": 3.5, \"percent\": 2, \"repeat\": 120}]}",
                "interharmonics[0].repeat: needs a duration"},
        Refusal{"{\"frequency\": 50, \"interharmonics\": [{\"order\": 3.5, \"percent\": 2, \"duration\": 5, "
                "\"count\": 2}]}",
                "interharmonics[0].count: needs a repeat"},
        Refusal{"{\"frequency\": 50, \"interharmonics\": [{\"order\": 3.5, \"percent\": 2, \"start\": -1}]}",
                "interharmonics[0].start"},
        Refusal{"{\"frequency\": 50, \"flicker\": [{\"shape\": \"triangle\", \"frequency\": 8.8, \"depth\": 1}]}",
                "flicker[0].shape"},
        Refusal{"{\"frequency\": 50, \"start\": \"yesterday\"}", "not an ISO 8601 time"},
        Refusal{"{\"frequency\": 50, \"start\": \"2027-01-01T00:00:00\"}", "needs a UTC offset"},
        Refusal{"{\"frequency\": 50, \"faults\": [{\"kind\": \"crash\", \"at\": 1}]}", "faults[0].kind"},
        Refusal{"{\"frequency\": 50, \"adcFactors\": [1, 2, 3]}", "must hold 8 numbers"},
        Refusal{"{\"frequency\": 50, \"pacing\": \"slow\"}", "pacing"},
        Refusal{"{\"frequency\": 50, \"speedLimit\": 4}", "speedLimit: applies to the fast pacing only"},
        Refusal{"{\"frequency\": 50, \"pacing\": \"fast\", \"speedLimit\": -1}", "speedLimit: is -1, outside"},
        Refusal{"{\"frequency\": 50, \"noise\": [{\"rms\": 0.1, \"channels\": [\"U1\", 7]}]}", "channel names"},
        Refusal{"{\"frequency\": 50, \"digitalInputs\": [{\"at\": 1, \"value\": 1.5}]}", "whole number"},
        Refusal{"{\"frequency\": 50, \"xsnSync\": {\"subPhase\": 3}}", "xsnSync.subPhase"},
        Refusal{"{\"frequency\": 50, \"xsnSync\": {\"period\": 0}}", "xsnSync.period"},
        Refusal{"{\"frequency\": 50, \"xsnSync\": {\"phase\": 0}}", "unknown key 'phase'"},
        Refusal{"{\"frequency\": 50, \"qualityFlags\": [{\"at\": 1, \"flags\": 0}]}", "qualityFlags[0].flags"},
        Refusal{"{\"frequency\": 50, \"qualityFlags\": [{\"at\": 1, \"count\": 0, \"flags\": 32}]}",
                "qualityFlags[0].count"},
        Refusal{"{\"frequency\": 50, \"qualityFlags\": [{\"at\": 1}]}", "qualityFlags[0].flags: is missing"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return nameOfMessage(info.param.message); });

TEST(Scenario, AFullScenarioLandsInEveryField)
{
    const char* json = R"({
      "name": "full", "frequency": 60, "frequencyOffset": 0.1, "drift": {"amplitude": 0.05, "period": 30},
      "start": "2027-01-01T00:09:30Z", "pacing": "fast", "speedLimit": 4, "seed": 7,
      "channels": {"U1": {"rms": 120, "angle": 0}, "I3": {"rms": 5, "angle": 90, "dc": 0.1}},
      "harmonics": [{"order": 3, "rms": 2, "angle": 10, "channels": ["U1", "currents"]}],
      "interharmonics": [{"frequency": 185, "percent": 0.5},
                         {"order": 3.5, "percent": 2, "start": 20, "duration": 5, "repeat": 120, "count": 3}],
      "flicker": [{"shape": "rectangular", "frequency": 8.8, "depth": 1.2}],
      "events": [{"kind": "rapidChange", "start": 2, "duration": 1, "level": 95, "ramp": 0.1, "repeat": 10, "count": 3}],
      "transients": [{"start": 3, "peak": 500, "decay": 0.0002, "frequency": 2000}],
      "noise": [{"rms": 0.01}],
      "faults": [{"kind": "overflow", "at": 5}, {"kind": "readError", "at": 1, "count": 2}],
      "digitalInputs": [{"at": 4, "value": 3}],
      "driver": {"ringRecords": 3600, "resetFlaggedSamples": 150}
    })";
    Scenario s;
    std::string error;
    ASSERT_TRUE(Scenario::parse(QByteArray(json), kNow, s, error)) << error;
    EXPECT_EQ(s.name, "full");
    EXPECT_EQ(s.systemFrequency, 60);
    EXPECT_TRUE(s.fast);
    EXPECT_DOUBLE_EQ(s.speedLimit, 4.0);
    // The "start" text above, 2027-01-01T00:09:30Z, in nanoseconds.
    EXPECT_EQ(s.startNs, 1798762170LL * 1000000000LL);
    EXPECT_DOUBLE_EQ(s.channels[oxsim::I3].angleDeg, 90.0);
    // Harmonics come first, then the interharmonics in the order of the text; the indexes below
    // rely on it.
    ASSERT_EQ(s.components.size(), 3u);
    // One bit per channel number: U1 is bit 0 and "currents" is bits 4 to 6, so 0x01 | 0x70 =
    // 0x71.
    EXPECT_EQ(s.components[0].channels, 0x71);
    // Given as "rms", so the amplitude is absolute and not a share of the channel's own value.
    EXPECT_FALSE(s.components[0].percent);
    // Without "channels" a component goes to all eight channels.
    EXPECT_EQ(s.components[1].channels, 0xFF);
    // A duration of 0 stands for a component that does not end.
    EXPECT_DOUBLE_EQ(s.components[1].duration, 0.0);
    // Order 3.5 came in through "interharmonics", which clears the flag that tells the two kinds
    // apart.
    EXPECT_FALSE(s.components[2].harmonic);
    EXPECT_DOUBLE_EQ(s.components[2].order, 3.5);
    EXPECT_DOUBLE_EQ(s.components[2].start, 20.0);
    EXPECT_DOUBLE_EQ(s.components[2].duration, 5.0);
    EXPECT_DOUBLE_EQ(s.components[2].repeat, 120.0);
    EXPECT_EQ(s.components[2].count, 3);
    ASSERT_EQ(s.modulations.size(), 1u);
    EXPECT_TRUE(s.modulations[0].rectangular);
    // Flicker has another default than the components: without "channels" it acts on the three
    // voltages alone.
    EXPECT_EQ(s.modulations[0].channels, 0x07);
    ASSERT_EQ(s.faults.size(), 2u);
    // The text lists the overflow at 5 s first, yet the read error at 1 s has to come out in
    // front.
    EXPECT_EQ(s.faults[0].kind, oxsim::FaultKind::ReadError); // sorted by time
    EXPECT_EQ(s.faults[0].count, 2);
    EXPECT_EQ(s.ringRecords, 3600u);
    EXPECT_EQ(s.resetFlaggedSamples, 150u);
}

// The start is the next ten-minute boundary minus the lead, and it must lie after now. If that
// moment is past or is now itself, the following boundary counts.
TEST(Scenario, StartBeforeATenMinuteBoundary)
{
    struct Case
    {
        std::int64_t nowSec;
        double lead;
        std::int64_t startSec;
    };
    // The boundary is 1798762200, so a lead of 30 s gives 1798762170. At 1798762000 that is still
    // ahead. At 1798762190 it has passed, and at 1798762170 it is exactly now, so both move on by
    // 600 s to 1798762770.
    for (const Case c : {Case{1798762000, 30, 1798762170}, Case{1798762190, 30, 1798762770}, Case{1798762170, 30, 1798762770}}) {
        const std::string json = "{\"frequency\": 50, \"start\": {\"beforeTenMinuteBoundary\": " + std::to_string(c.lead) + "}}";
        Scenario s;
        std::string error;
        ASSERT_TRUE(Scenario::parse(QByteArray::fromStdString(json), c.nowSec * 1000000000LL, s, error)) << error;
        EXPECT_EQ(s.startNs, c.startSec * 1000000000LL) << c.nowSec;
        // Checks the rule apart from the table: start plus lead is a multiple of 600 s.
        EXPECT_EQ((s.startNs / 1000000000LL + static_cast<std::int64_t>(c.lead)) % 600, 0);
    }
}

} // namespace

namespace {

TEST(ShippedScenario, TheDefaultScenarioIsAccepted)
{
    // The build defines this macro as the path of the source tree, so the test reads the file that
    // is shipped and not a copy.
    const char* source = OX_SOURCE_TREE;
    Scenario s;
    std::string error;
    ASSERT_TRUE(Scenario::load(std::string(source) + "/deploy/scenarios/default.json", kNow, s, error)) << error;
    EXPECT_EQ(s.systemFrequency, 50);
    EXPECT_FALSE(s.fast);
    EXPECT_EQ(s.speedLimit, 0.0);
    EXPECT_DOUBLE_EQ(s.channels[oxsim::U1].rms, 230.0);
    // The first ten-minute boundary comes within the first minute.
    const std::int64_t toBoundary = 600 - (s.startNs / 1000000000LL) % 600;
    // The remainder is 0 to 599, so the distance is 1 to 600. A start right on a boundary gives
    // 600 and fails the next check, as the first full interval would then end only after ten
    // minutes.
    EXPECT_GT(toBoundary, 0);
    EXPECT_LE(toBoundary, 60);
    bool dip = false;
    for (const oxsim::LevelEvent& e : s.events) {
        // A dip that happens once does not count: it has to come back at least every three
        // minutes.
        dip = dip || (e.kind == oxsim::EventKind::Dip && e.repeat > 0 && e.repeat <= 180);
    }
    EXPECT_TRUE(dip);
    EXPECT_FALSE(s.modulations.empty());
    EXPECT_FALSE(s.components.empty());
}

// The demo's minute: a dip, a swell, a short interruption and a rapid
// voltage change, each once a minute at its own second, and the
// ripple-control burst (175 Hz at 2 % on the voltages, 5 s, above the signal
// trigger's 1 %) in the same minute; a steady interharmonic beside it.
TEST(ShippedScenario, TheDemoScenarioHasEveryEventKindAndABurstEveryMinute)
{
    Scenario s;
    std::string error;
    ASSERT_TRUE(Scenario::load(std::string(OX_SOURCE_TREE) + "/deploy/scenarios/demo.json", kNow, s, error)) << error;
    // Compared by index with the loaded events, so the rows must stand in the same order as the
    // parser leaves them.
    const struct
    {
        oxsim::EventKind kind;
        double start, duration, level;
    } expected[] = {
        {oxsim::EventKind::Dip, 10, 0.3, 65},
        {oxsim::EventKind::Swell, 20, 0.2, 115},
        {oxsim::EventKind::Interruption, 30, 0.5, 0},
        {oxsim::EventKind::RapidChange, 40, 2, 95},
    };
    // Stops the test on a wrong number of events, before the loop could index past the end.
    ASSERT_EQ(s.events.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.events[i].kind, expected[i].kind);
        EXPECT_DOUBLE_EQ(s.events[i].start, expected[i].start);
        EXPECT_DOUBLE_EQ(s.events[i].duration, expected[i].duration);
        EXPECT_DOUBLE_EQ(s.events[i].levelPercent, expected[i].level);
        EXPECT_DOUBLE_EQ(s.events[i].repeat, 60.0);
        // A count above 0 would end the series after that many occurrences; the demo has to go on.
        EXPECT_EQ(s.events[i].count, 0);
    }
    int bursts = 0, steady = 0;
    for (const oxsim::Component& c : s.components) {
        if (c.harmonic) {
            continue;
        }
        // Comparing doubles with == is sound here, since 3.5 has an exact binary form. It is the
        // order of 175 Hz at 50 Hz.
        if (c.order == 3.5) {
            ++bursts;
            EXPECT_DOUBLE_EQ(c.amplitude, 2.0);
            // From 50 s to 55 s, clear of the last event, which ends at 42 s.
            EXPECT_DOUBLE_EQ(c.start, 50.0);
            EXPECT_DOUBLE_EQ(c.duration, 5.0);
            EXPECT_DOUBLE_EQ(c.repeat, 60.0);
            EXPECT_EQ(c.channels, 0x07);
        } else if (c.duration == 0.0) {
            ++steady;
        }
    }
    EXPECT_EQ(bursts, 1);
    EXPECT_EQ(steady, 1);
    EXPECT_FALSE(s.modulations.empty());
}

} // namespace
