// The mains-signalling trigger fed with six-value records one window
// (200 ms) apart, as the FFT module sends them: the course of an event in
// its reports, the recording length, the choice of the evaluated voltage,
// reset, invalid data, the ring "SignalsU" and its single writer, the
// bounded pre-trigger count and the records it refuses.

#include "ChannelTriggerSignal.h"

#include <GlobalParameters.h>
#include <OxData.h>
#include <OxTestSupport.h>
#include <RingbufferList.h>
#include <TrackObject.h>
#include <Xtq.h>
#include <logger/TriggerRmsOutput.h>

#include <QVariant>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace TriggerStates;
using Keys = std::map<std::string, QVariant>;
typedef DataXtq<float[6]> SignalRecord;

constexpr std::int32_t kFirstSecond = 1798761600;
const char* const kChannel = "pqStaticTrigger.signallingVoltage";

timespec windowTime(long long n)
{
    timespec t {};
    t.tv_sec = kFirstSecond + static_cast<std::int32_t>(n / 5);
    t.tv_nsec = static_cast<long>((n % 5) * 200000000);
    return t;
}

bool sameSignalTime(const Timespec32& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The deployed keys of the trigger: 1 % of 230 V (2.3 V) starts, 0.8 %
// (1.84 V) ends.
Keys deployedKeys()
{
    return {{".modulExistence", 1}, {".threshold", 1.0},       {".hysteresis", 0.2},
            {".InputValue", 0},     {".enabled", 1},           {".enabledDisturb", true},
            {".pretrigSignal", 5},  {".maxSignalItems", 30},   {".factorSamples", 18000}};
}

struct Report
{
    long long window;
    std::vector<unsigned> v;
};

class SignalRig
{
public:
    explicit SignalRig(const Keys& changes = {}, const char* channel = kChannel, bool initialize = true)
        : mStore(std::make_unique<oxdata::OxData>())
    {
        GlobalParameters::getInstance()->updateInteger(QStringLiteral("rms.SystemType"), 10);
        GlobalParameters::getInstance()->updateFloat(QStringLiteral("rms.nominal.volt"), 230.0f);
        Keys keys = deployedKeys();
        for (const auto& k : changes) {
            keys[k.first] = k.second;
        }
        setKeys(channel, keys);
        const std::string full = channel;
        trigger = std::make_unique<ChannelTriggerSignal>();
        trigger->setName(QByteArray::fromStdString(full.substr(full.find('.') + 1)));
        trigger->setFullName(QByteArray::fromStdString(full));
        trigger->initInterface(nullptr);
        trigger->mReceivingConfig.setStore(mStore.get());
        trigger->setGlobalConfigChangedFlag();
        QObject::connect(trigger.get(), &ChannelBaseTriggerSignal::signalSynclog, [this](ItqPointer p) {
            Report r {window, {}};
            for (unsigned k = 0; k < p->getNumberOfValues(); ++k) {
                r.v.push_back(p->getValue(k));
            }
            reports.push_back(r);
            reportTimes.push_back(p->getTimestamp());
        });
        QObject::connect(trigger.get(), &ChannelBaseTriggerSignal::signalOut, [this](VtqPointer p) {
            outs.push_back(p);
        });
        if (initialize) {
            EXPECT_TRUE(trigger->initialize());
        }
    }

    void setKeys(const std::string& channel, const Keys& keys)
    {
        for (const auto& k : keys) {
            ASSERT_TRUE(mStore->setValue(QByteArray::fromStdString(channel + k.first), k.second)) << k.first;
        }
    }

    // One window: the six voltages.
    void feedValues(const std::vector<float>& values, Quality q = QualityFlags::Ok)
    {
        ++window;
        auto r = std::make_shared<Vtq>(static_cast<quint32>(values.size()), windowTime(window), q);
        for (std::size_t k = 0; k < values.size(); ++k) {
            r->setValue(values[k], static_cast<quint32>(k));
        }
        XtqInput<float, Quality> input;
        input.mXtq = r;
        trigger->calculateMains(input);
    }
    // count windows of v on every voltage.
    void feed(float v, int count = 1, Quality q = QualityFlags::Ok)
    {
        for (int k = 0; k < count; ++k) {
            feedValues({v, v, v, v, v, v}, q);
        }
    }
    void reset()
    {
        XtqInput<EtqFake, Quality> input;
        trigger->calculateReset(input);
    }

    std::vector<std::pair<TriggerState, TriggerState>> states() const
    {
        std::vector<std::pair<TriggerState, TriggerState>> s;
        for (const Report& r : reports) {
            s.emplace_back(r.v[4], r.v[5]);
        }
        return s;
    }

    oxtest::TestRoot root;
    std::unique_ptr<oxdata::OxData> mStore;
    std::unique_ptr<ChannelTriggerSignal> trigger;
    std::vector<Report> reports;
    std::vector<timespec> reportTimes;
    std::vector<VtqPointer> outs;
    long long window = -1;
};

// A reader of "SignalsU" beside the trigger's own.
class RingReader
{
public:
    RingReader() { mPointer = mList.createReadPointer(QStringLiteral("SignalsU"), 40, 0); }
    ~RingReader() { mList.deleteReadPointer(mPointer); }
    SignalRecord at(int index)
    {
        mPointer->setPos(index);
        return *mPointer->current();
    }
    // The count records before index, as the recorder reads them.
    std::vector<SignalRecord> before(int index, int count)
    {
        std::vector<SignalRecord> out;
        mPointer->setPos(index);
        mPointer->setPosOffset(-(count + 1));
        for (int k = 0; k < count; ++k) {
            mPointer->advance();
            out.push_back(*mPointer->current());
        }
        return out;
    }

private:
    RingbufferList<SignalRecord> mList {QStringLiteral("TestReader")};
    RB_ReadPointer<SignalRecord>* mPointer = nullptr;
};

// The reports of one burst with the deployed keys: start, the 10th running
// value, every 11th, the trigger's end, the recording's end 30 records after
// the start.
TEST(TriggerSignal, ABurstIsReportedFromStartToTheEndOfItsRecording)
{
    SignalRig rig;
    rig.feed(0.05f, 8);
    const long long start = rig.window + 1;
    rig.feed(4.6f, 25); // 5 s
    rig.feed(0.05f, 20);
    const unsigned bits230 = logger::TriggerSignalOutput::getIntValue(230.0f);
    struct Expected
    {
        long long window;
        TriggerState trigger, recording;
        unsigned count;
    };
    const std::vector<Expected> expected = {
        {start, Start, Start, 5},          {start + 10, Running, Running, 10}, {start + 21, Running, Running, 11},
        {start + 25, End, Running, 4},     {start + 30, Armed, End, 5},
    };
    ASSERT_EQ(rig.reports.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        SCOPED_TRACE(k);
        const Report& r = rig.reports[k];
        ASSERT_EQ(r.v.size(), 10u);
        EXPECT_EQ(r.window, expected[k].window);
        EXPECT_EQ(r.v[0], 10u);
        EXPECT_EQ(r.v[1], 0u);
        EXPECT_EQ(r.v[2], 7u);
        EXPECT_EQ(r.v[3], PqEventSource::U1);
        EXPECT_EQ(r.v[4], expected[k].trigger);
        EXPECT_EQ(r.v[5], expected[k].recording);
        EXPECT_EQ(r.v[6], static_cast<unsigned>(expected[k].window % 40));
        EXPECT_EQ(r.v[7], expected[k].count);
        EXPECT_EQ(r.v[8], 30u);
        EXPECT_EQ(r.v[9], bits230);
        EXPECT_TRUE(sameSignalTime(Timespec32(rig.reportTimes[k]), windowTime(expected[k].window)));
    }
    // One out value per window: the evaluated voltage with its time.
    ASSERT_EQ(rig.outs.size(), static_cast<std::size_t>(rig.window + 1));
    EXPECT_FLOAT_EQ(rig.outs[static_cast<std::size_t>(start)]->getValue(0), 4.6f);
    EXPECT_TRUE(sameSignalTime(Timespec32(rig.outs[3]->getTimestamp()), windowTime(3)));
}

TEST(TriggerSignal, KeysThatSilenceTheTrigger)
{
    struct Case
    {
        const char* name;
        Keys keys;
        bool writesRing;
        std::size_t outs;
    };
    const std::vector<Case> cases = {
        {".modulExistence 0: nothing written, nothing emitted", {{".modulExistence", 0}}, false, 0},
        {".enabled 0: out for every window, never a report", {{".enabled", 0}}, true, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignalRig rig(c.keys);
        RingReader reader;
        rig.feed(0.05f, 2);
        rig.feed(4.6f, 10);
        EXPECT_TRUE(rig.reports.empty());
        EXPECT_EQ(rig.outs.size(), c.outs);
        EXPECT_EQ(reader.at(0).mTime.tv_sec != 0, c.writesRing);
        if (c.writesRing) {
            // The trigger still runs: the recording has started.
            EXPECT_EQ(rig.trigger->polyPhaseState, Running);
            EXPECT_EQ(rig.trigger->recordingState().state, Running);
        }
    }
}

// With .maxSignalItems N an event of three values ends its recording with
// the N-th record after the start, one report saying so.
TEST(TriggerSignal, AShortEventEndsItsRecordingAfterMaxSignalItems)
{
    for (int n : {4, 8, 15}) {
        SCOPED_TRACE(n);
        SignalRig rig({{".maxSignalItems", n}});
        rig.feed(0.05f, 3);
        const long long start = rig.window + 1;
        rig.feed(4.6f, 3);
        rig.feed(0.05f, 20);
        std::vector<long long> endWindows;
        for (const Report& r : rig.reports) {
            if (r.v[5] == End) {
                endWindows.push_back(r.window);
                EXPECT_EQ(r.v[4], Armed);
            }
        }
        EXPECT_EQ(endWindows, std::vector<long long>({start + n}));
    }
}

TEST(TriggerSignal, TheEvaluatedVoltageFollowsInputValueAndTheSystem)
{
    struct Case
    {
        int inputValue;
        int systemType;
        int index;
        unsigned source;
    };
    const std::vector<Case> cases = {
        {0, 10, 0, PqEventSource::U1},  {1, 10, 1, PqEventSource::U2},  {2, 10, 2, PqEventSource::U3},
        {0, 3, 3, PqEventSource::U12},  {1, 3, 4, PqEventSource::U23},  {2, 3, 5, PqEventSource::U31},
        {0, 2, 0, PqEventSource::U1},
        // A system without the voltage: position 0, the source bit stays
        // the one of the configuration's system (10).
        {1, 1, 0, PqEventSource::U2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << ".InputValue " << c.inputValue << " system " << c.systemType);
        SignalRig rig({{".InputValue", c.inputValue}});
        GlobalParameters::getInstance()->updateInteger(QStringLiteral("rms.SystemType"), c.systemType);
        // Distinct values per position; the evaluated one starts the event.
        std::vector<float> quiet(6, 0.05f);
        std::vector<float> burst(6, 0.05f);
        burst[static_cast<std::size_t>(c.index)] = 4.6f;
        for (int k = 0; k < 3; ++k) {
            rig.feedValues(quiet);
        }
        rig.feedValues(burst);
        EXPECT_EQ(rig.trigger->inputIndex(), c.index);
        EXPECT_FLOAT_EQ(rig.outs.back()->getValue(0), 4.6f);
        ASSERT_EQ(rig.reports.size(), 1u);
        EXPECT_EQ(rig.reports[0].v[3], c.source);
        EXPECT_EQ(rig.reports[0].v[4], Start);
    }
}

TEST(TriggerSignal, ConfigurationAndSystemMessages)
{
    {
        SCOPED_TRACE(".InputValue 3");
        oxtest::LogCapture log;
        const int errors = TrackObject::sErrorCounter.load();
        SignalRig rig({{".InputValue", 3}});
        rig.feed(0.05f, 2);
        EXPECT_EQ(log.count("Invalid Trigger Source"), 1);
        EXPECT_EQ(TrackObject::sErrorCounter.load() - errors, 1);
        EXPECT_EQ(rig.trigger->inputIndex(), 0);
    }
    {
        SCOPED_TRACE("a change of rms.SystemType");
        oxtest::LogCapture log;
        SignalRig rig;
        rig.feed(0.05f, 2);
        EXPECT_EQ(log.count("Systemtype changed : "), 0);
        GlobalParameters::getInstance()->updateInteger(QStringLiteral("rms.SystemType"), 3);
        rig.feed(0.05f, 2);
        EXPECT_EQ(log.count("Systemtype changed : 3"), 1);
    }
    {
        SCOPED_TRACE("records of fewer than six values: one error per run");
        oxtest::LogCapture log;
        SignalRig rig;
        const int errors = TrackObject::sErrorCounter.load();
        rig.feedValues({0.05f, 0.05f, 0.05f});
        rig.feedValues({0.05f});
        rig.feed(0.05f);
        rig.feedValues({4.6f, 4.6f});
        EXPECT_EQ(log.count("dropped (reported once per run"), 2);
        EXPECT_EQ(TrackObject::sErrorCounter.load() - errors, 2);
        EXPECT_EQ(rig.outs.size(), 1u);
        EXPECT_TRUE(rig.reports.empty());
    }
}

// After a reset the trigger passes state 1: a high value does not start an
// event, the trigger arms only below the lower limit.
TEST(TriggerSignal, AfterAResetTheTriggerArmsOnlyBelowTheLowerLimit)
{
    SignalRig rig;
    rig.feed(0.05f, 2);
    rig.feed(4.6f, 3);
    ASSERT_EQ(rig.trigger->polyPhaseState, Running);
    rig.reset();
    EXPECT_EQ(rig.trigger->polyPhaseState, NoState);
    EXPECT_EQ(rig.trigger->recordingState().state, Initial);
    const std::size_t before = rig.reports.size();
    const std::vector<std::pair<float, TriggerState>> rows = {
        {4.6f, Initial}, {4.6f, Initial}, {2.0f, Initial}, {1.8f, Armed}, {4.6f, Start}};
    for (const auto& row : rows) {
        rig.feed(row.first);
        EXPECT_EQ(rig.trigger->polyPhaseState, row.second) << row.first;
    }
    ASSERT_EQ(rig.reports.size(), before + 1);
    // The reset's next value read the configuration again: recording on.
    EXPECT_EQ(rig.reports.back().v[5], Start);
    EXPECT_EQ(rig.reports.back().v[7], 5u);
}

// Invalid data arms a running trigger at once; the report due at that
// value (the 10th running one) carries trigger and recording armed.
TEST(TriggerSignal, InvalidDataWhileRunningArmsTheTrigger)
{
    for (Quality q : {QualityFlags::ClockChanged, QualityFlags::AdcDevReadError, QualityFlags::ModuleConfigChanged}) {
        SCOPED_TRACE(q);
        SignalRig rig;
        rig.feed(0.05f, 2);
        rig.feed(4.6f, 10);
        ASSERT_EQ(rig.reports.size(), 1u);
        rig.feed(4.6f, 1, q);
        EXPECT_EQ(rig.trigger->polyPhaseState, Armed);
        ASSERT_EQ(rig.reports.size(), 2u);
        EXPECT_EQ(rig.reports[1].v[4], Armed);
        EXPECT_EQ(rig.reports[1].v[5], Armed);
        // The value is still written and published.
        EXPECT_EQ(rig.outs.size(), 13u);
        EXPECT_EQ(rig.trigger->lastWriteIndex(), 12);
    }
}

// A collapse of the voltage is no signalling telegram: the windows of an
// interruption (flagged with the voltage event by the acquisition) and the
// window after it start no signal event, whatever their edges put into the
// signalling frequency; a burst after them does.
TEST(TriggerSignal, AVoltageEventStartsNoSignalEvent)
{
    for (const Quality flag : {QualityFlags::VoltageInterrupt, QualityFlags::VoltageDip, QualityFlags::VoltageSwell}) {
        SCOPED_TRACE(flag);
        SignalRig rig;
        rig.feed(0.05f, 8);
        rig.feedValues(std::vector<float>(6, 9.0f), flag); // the collapse's edge
        rig.feedValues(std::vector<float>(6, 0.0f), flag);
        rig.feedValues(std::vector<float>(6, 9.0f), flag); // the return's edge
        rig.feedValues(std::vector<float>(6, 9.0f));       // the window after it
        rig.feed(0.05f, 40);
        EXPECT_TRUE(rig.reports.empty());
        const long long burst = rig.window + 1;
        rig.feed(4.6f, 3);
        ASSERT_FALSE(rig.reports.empty());
        EXPECT_EQ(rig.reports.front().window, burst);
        EXPECT_EQ(rig.reports.front().v[4], Start);
    }
}

TEST(TriggerSignal, TheRingHoldsTheLastFortyWindows)
{
    SignalRig rig({{".enabled", 1}});
    RingReader reader;
    std::vector<int> indexes;
    for (int k = 0; k < 41; ++k) {
        rig.feed(0.05f + 0.001f * static_cast<float>(k));
        indexes.push_back(rig.trigger->lastWriteIndex());
    }
    for (int k = 0; k < 40; ++k) {
        EXPECT_EQ(indexes[static_cast<std::size_t>(k)], k);
    }
    EXPECT_EQ(indexes[40], 0);
    const SignalRecord first = reader.at(0);
    EXPECT_TRUE(sameSignalTime(first.mTime, windowTime(40)));
    EXPECT_FLOAT_EQ(first.mValue[5], 0.05f + 0.040f);
    EXPECT_TRUE(sameSignalTime(reader.at(39).mTime, windowTime(39)));
}

// A start can read at most the 39 records before the one just written: the
// record 40 positions back is the start record itself.
TEST(TriggerSignal, APretriggerCountBeyondTheRingIsBounded)
{
    oxtest::LogCapture log;
    const int errors = TrackObject::sErrorCounter.load();
    SignalRig rig({{".pretrigSignal", 50}});
    RingReader reader;
    rig.feed(0.05f, 60);
    rig.feed(4.6f);
    ASSERT_EQ(rig.reports.size(), 1u);
    EXPECT_EQ(rig.reports[0].v[7], 39u);
    EXPECT_EQ(TrackObject::sErrorCounter.load() - errors, 1);
    EXPECT_EQ(log.count(".pretrigSignal 50"), 1);
    const std::vector<SignalRecord> read = reader.before(static_cast<int>(rig.reports[0].v[6]), 39);
    for (std::size_t k = 0; k < read.size(); ++k) {
        EXPECT_TRUE(sameSignalTime(read[k].mTime, windowTime(rig.window - 39 + static_cast<long long>(k)))) << k;
    }
}

TEST(TriggerSignal, ASecondTriggerRunsWithoutTheRingAndSaysSoOnce)
{
    oxtest::LogCapture log;
    SignalRig first;
    SignalRig second({}, "pqStaticTrigger.second");
    EXPECT_TRUE(first.trigger->hasRing());
    EXPECT_FALSE(second.trigger->hasRing());
    RingReader reader;
    first.feed(0.05f, 3);
    second.feed(0.05f, 2);
    second.feed(9.0f, 3);
    EXPECT_EQ(log.count("pqStaticTrigger.second: the ring SignalsU already has a writer"), 1);
    EXPECT_EQ(log.count("Write Pointer = nullptr"), 0);
    // The first trigger's records are untouched.
    EXPECT_FLOAT_EQ(reader.at(0).mValue[0], 0.05f);
    EXPECT_TRUE(sameSignalTime(reader.at(2).mTime, windowTime(2)));
    EXPECT_EQ(second.trigger->polyPhaseState, Running);
}

TEST(TriggerSignal, BeforeInitializeThereIsNoRing)
{
    oxtest::LogCapture log;
    SignalRig rig({}, kChannel, false);
    rig.feed(0.05f, 2);
    EXPECT_EQ(log.count("Write Pointer = nullptr"), 2);
    EXPECT_EQ(rig.outs.size(), 2u);
}

} // namespace
