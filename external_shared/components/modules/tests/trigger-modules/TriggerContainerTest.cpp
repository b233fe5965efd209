// The trigger container: the half-period rings it writes from the RMS
// module's records, its checks of the records, the sliding references, the
// start-up delay before the triggers run, the quality written back and sent
// to the driver, and its own driver reader.

#include "TriggerModulesTestSupport.h"

#include "FakeAdcDevice.h"
#include "MoCaFactory.h"
#include "TriggerModules.h"

#include <AdcDeviceFormat.h>
#include <AdcSimProtocol.h>
#include <RingbufferList.h>
#include <SimulatorSocketTransport.h>
#include <logger/RmsLoggerNames.h>

#include <QCoreApplication>
#include <QMetaType>
#include <QThread>

#include <cmath>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace triggertest;

// A trigger of the dip kind that only counts its calls and answers a
// quality chosen by the test.
class CountingTrigger : public TriggerBase
{
public:
    CountingTrigger()
    {
        configuration.enabled = true;
        configuration.triggerType = TriggerType::Dip;
        logger::TriggerList::getInstance()->addRmsTrigger(this);
    }
    ~CountingTrigger() override { logger::TriggerList::getInstance()->removeRmsTrigger(this); }
    Quality triggerEvent(unsigned rmsIndex, unsigned auxIndex, unsigned sampleIndex, ReferenceValues& r,
                         unsigned) override
    {
        calls.push_back({rmsIndex, auxIndex, sampleIndex});
        references = r;
        return answer;
    }
    void resetStates() override { ++resets; }

    struct Call
    {
        unsigned rms, aux, sample;
    };
    std::vector<Call> calls;
    ReferenceValues references;
    Quality answer = QualityFlags::Ok;
    int resets = 0;
};

// Read pointers on the container's rings.
class Rings
{
public:
    ~Rings()
    {
        for (auto* r : mFloat) {
            mFloats.deleteReadPointer(r);
        }
        for (auto* r : mUnsigned) {
            mUnsigneds.deleteReadPointer(r);
        }
    }
    DataXtq<float> at(const QString& name, int size, int position)
    {
        RB_ReadPointer<DataXtq<float>>* r = mFloats.createReadPointer(name, size, 0);
        mFloat.push_back(r);
        r->setPos(position);
        return *r->current();
    }
    DataXtq<float> rms(unsigned channel, int position, bool multiPQ = false)
    {
        return at(RmsLoggerNames::getRmsRingbufferName(channel, multiPQ), 150, position);
    }

private:
    RingbufferList<DataXtq<float>> mFloats {QStringLiteral("TestReader")};
    RingbufferList<DataXtq<unsigned int>> mUnsigneds {QStringLiteral("TestReader")};
    std::vector<RB_ReadPointer<DataXtq<float>>*> mFloat;
    std::vector<RB_ReadPointer<DataXtq<unsigned int>>*> mUnsigned;
};

bool sameTime(const Timespec32& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

TEST(TriggerModules, TheClassesAreCreatedByTheirNames)
{
    EXPECT_EQ(triggermodules::registerTriggerModuleClasses(), 3);
    for (const char* name : {"ChannelTriggerContainer", "ChannelTriggerRms", "ChannelTriggerSignal"}) {
        SCOPED_TRACE(name);
        const int id = QMetaType::type(name);
        ASSERT_NE(id, QMetaType::UnknownType);
        std::unique_ptr<MoCaItem> item(mocafactory::createMoCaItem(id));
        ASSERT_NE(item, nullptr);
        EXPECT_STREQ(item->metaObject()->className(), name);
    }
}

// The first 100 records fill the rings but reach no trigger; the 101st is
// the first the trigger list gets, with the positions of this half period.
TEST(TriggerContainer, TheTriggersRunFromTheHundredAndFirstRecord)
{
    Rig rig;
    rig.initializeContainer();
    CountingTrigger trigger;
    rig.feed(Half::phases(230, 230, 230), 100);
    EXPECT_TRUE(trigger.calls.empty());
    Half h = Half::phases(230, 230, 230);
    h.ringPosition = 4321;
    rig.feed(h);
    ASSERT_EQ(trigger.calls.size(), 1u);
    EXPECT_EQ(trigger.calls[0].rms, 100u);
    EXPECT_EQ(trigger.calls[0].aux, 100u % 15u);
    EXPECT_EQ(trigger.calls[0].sample, 4321u);
    EXPECT_EQ(trigger.references.systemType, 10);
    EXPECT_FLOAT_EQ(trigger.references.voltageReference, 230.0f);
    EXPECT_FLOAT_EQ(trigger.references.currentReference, 5.0f);
    EXPECT_EQ(rig.container->halfPeriodCount(), 101u);
}

// What one record leaves in the rings, by the record's form.
TEST(TriggerContainer, RingEntriesOfOneRecord)
{
    Rig rig;
    rig.initializeContainer();
    Rings rings;

    // No current row: 0.0, Ok and the times of U1N..UNE in the first
    // module's four current rings.
    Half none = Half::phases(229, 231, 232);
    none.currents.clear();
    none.quality = QualityFlags::ModuleReset;
    rig.feed(none);
    for (unsigned k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const DataXtq<float> e = rings.rms(7 + k, 0);
        EXPECT_EQ(e.mValue, 0.0f);
        EXPECT_EQ(e.mQuality, QualityFlags::Ok);
        EXPECT_TRUE(sameTime(e.mTime, timeOf(0)));
    }
    const DataXtq<float> u2 = rings.rms(1, 0);
    EXPECT_FLOAT_EQ(u2.mValue, 231.0f);
    EXPECT_EQ(u2.mQuality, QualityFlags::ModuleReset);

    // One current module: its values with the record's quality. The
    // count changed (0 to 1): written at position 0 again.
    Half one = Half::phases(230, 230, 230);
    one.currents = {{1.5f, 2.5f, 3.5f, 0.5f}};
    one.h2[0] = 0.04f;
    one.h2[4] = 0.05f;
    rig.feed(one);
    EXPECT_FLOAT_EQ(rings.rms(8, 0).mValue, 2.5f);
    EXPECT_FLOAT_EQ(rings.rms(10, 0).mValue, 0.5f);
    EXPECT_FLOAT_EQ(rings.at(QStringLiteral("H2_U1N"), 15, 0).mValue, 0.04f);
    EXPECT_FLOAT_EQ(rings.at(QStringLiteral("H2_U12"), 15, 0).mValue, 0.05f);

    // One voltage row: the second-harmonic rings are not written for it,
    // but advance.
    Half single = Half::phases(230, 230, 230);
    single.voltageRows = 1;
    rig.feed(single);
    Half again = Half::phases(230, 230, 230);
    again.h2[1] = 0.07f;
    rig.feed(again);
    const DataXtq<float> skipped = rings.at(QStringLiteral("H2_U2N"), 15, 1);
    EXPECT_EQ(skipped.mTime.tv_sec, 0);
    EXPECT_FLOAT_EQ(rings.at(QStringLiteral("H2_U2N"), 15, 2).mValue, 0.07f);
    // The frequency ring advances with them; without a device its entries
    // say that the driver could not be read.
    EXPECT_EQ(rings.at(QStringLiteral("SysFreq"), 15, 2).mQuality, QualityFlags::AdcDevReadError);
}

// Records the container refuses: nothing is written, and a timed-out
// acquisition also resets every trigger.
TEST(TriggerContainer, RefusedRecords)
{
    struct Case
    {
        const char* name;
        Quality quality;
        std::vector<int> zeroTimes;
        std::vector<std::string> texts;
        int resets;
    };
    const std::vector<Case> cases = {
        {"PRU time-out", QualityFlags::PrusTimeout, {},
         {"container: Ungueltiger Messwert, Ereignistrigger werden zurueckgesetzt"}, 1},
        {"zero times of U2N and U31", QualityFlags::Ok, {1, 6}, {"Utc[1] is Zero", "Utc[6] is Zero"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.initializeContainer();
        CountingTrigger trigger;
        rig.feed(Half::phases(230, 230, 230));
        const int resetsBefore = trigger.resets;
        const unsigned countBefore = rig.container->halfPeriodCount();
        Half h = Half::phases(100, 100, 100);
        h.quality = c.quality;
        auto record = makeRecord(h, timeOf(1));
        for (int k : c.zeroTimes) {
            record->setTime(k, timespec {});
        }
        oxtest::LogCapture log;
        const int errors = TrackObject::sErrorCounter.load();
        rig.container->calculateRms1_2(*record);
        for (const std::string& t : c.texts) {
            EXPECT_EQ(log.count(t, log4cxx::Level::getError()), 1) << log.dump();
        }
        EXPECT_EQ(TrackObject::sErrorCounter.load() - errors, static_cast<int>(c.texts.size()));
        EXPECT_EQ(trigger.resets - resetsBefore, c.resets);
        EXPECT_EQ(rig.container->halfPeriodCount(), countBefore);
        Rings rings;
        EXPECT_EQ(rings.rms(0, 1).mTime.tv_sec, 0) << "nothing written";
    }
}

// The gap between the times of one quantity: up to 100 ms silent, beyond
// reported with the half-period count; an earlier time reported as such.
TEST(TriggerContainer, TimeGapsAreReported)
{
    struct Case
    {
        const char* name;
        long gapNs;
        const char* text; // nullptr: nothing reported
    };
    const Case cases[] = {
        {"10 ms", 10000000L, nullptr},
        {"exactly 100 ms", 100000000L, nullptr},
        {"100 ms and 1 ns", 100000001L, "Difference =100 ms, Count: 1"},
        {"1 s", 1000000000L, "Difference =1000 ms, Count: 1"},
        {"backwards", -10000000L, "last < current, delta=0, Count: 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.initializeContainer();
        const timespec first = timeOf(0);
        rig.container->calculateRms1_2(*makeRecord(Half(), first));
        const long long next = static_cast<long long>(first.tv_sec) * 1000000000LL + first.tv_nsec + c.gapNs;
        const timespec second {static_cast<time_t>(next / 1000000000LL), static_cast<long>(next % 1000000000LL)};
        oxtest::LogCapture log;
        rig.container->calculateRms1_2(*makeRecord(Half(), second));
        if (c.text == nullptr) {
            EXPECT_EQ(log.count("rms12 "), 0) << log.dump();
        } else {
            // Once for each of U1N, U2N, U3N and UNE.
            EXPECT_EQ(log.count(c.text, log4cxx::Level::getError()), 4) << log.dump();
        }
    }
}

// Out tells the number of current modules: at the first record and at every
// change, each change also resetting the write positions and the triggers
// before the record is written.
TEST(TriggerContainer, CurrentModuleCountChanges)
{
    Rig rig({{".isMultiPQ", true}});
    rig.initializeContainer();
    CountingTrigger trigger;
    Half one = Half::phases(230, 230, 230);
    rig.feed(one, 3);
    ASSERT_EQ(rig.out.size(), 1u);
    EXPECT_EQ(rig.out[0]->getValue(0), 1u);
    EXPECT_EQ(trigger.resets, 1);

    Half two = one;
    two.currents = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    rig.feed(two);
    ASSERT_EQ(rig.out.size(), 2u);
    EXPECT_EQ(rig.out[1]->getValue(0), 2u);
    EXPECT_TRUE(sameTime(Timespec32(rig.out[1]->getTimestamp()), timeOf(3)));
    EXPECT_EQ(trigger.resets, 2);
    Rings rings;
    // Written at position 0 again: module 2's current I3 under its prefix.
    EXPECT_FLOAT_EQ(rings.rms(7 + 4 + 2, 0, true).mValue, 7.0f);
    EXPECT_TRUE(sameTime(rings.rms(0, 0, true).mTime, timeOf(3)));
    rig.feed(two);
    EXPECT_EQ(rig.out.size(), 2u);
}

// Without multi-PQ only the first module has rings: a record with two
// modules writes the first and says once that the second is left out.
TEST(TriggerContainer, ModulesBeyondTheRingsAreSkipped)
{
    Rig rig;
    rig.initializeContainer();
    Half two = Half::phases(230, 230, 230);
    two.currents = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    oxtest::LogCapture log;
    rig.feed(two, 3);
    EXPECT_EQ(log.count("2 current modules in the half-period record, buffers for 1", log4cxx::Level::getError()), 1)
        << log.dump();
    Rings rings;
    EXPECT_FLOAT_EQ(rings.rms(8, 2).mValue, 2.0f);
}

// The sliding reference of each phase moves once per 10-cycle value (20
// half periods at 50 Hz), by 0.0033 toward the RMS of that value's half
// periods, and stays where it is in between.
TEST(TriggerContainer, SlidingReferences)
{
    Rig rig;
    rig.initializeContainer();
    CountingTrigger trigger;
    rig.warmUp();
    // The 10-cycle values count from the configuration: to a boundary.
    while ((rig.step + 1) % 20 != 0) {
        rig.feed(Half::phases(230, 230, 230));
    }
    rig.feed(Half::phases(230, 230, 230), 100);
    EXPECT_FLOAT_EQ(trigger.references.phaseReference1, 230.0f);
    const double a[3] = {200, 240, 230};
    const double b[3] = {210, 250, 0};
    for (int i = 0; i < 19; ++i) {
        const double* v = i < 10 ? a : b;
        rig.feed(Half::phases(static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])));
        EXPECT_FLOAT_EQ(trigger.references.phaseReference1, 230.0f) << i;
        EXPECT_FLOAT_EQ(trigger.references.phaseReference3, 230.0f) << i;
    }
    rig.feed(Half::phases(static_cast<float>(b[0]), static_cast<float>(b[1]), static_cast<float>(b[2])));
    double expected[3];
    for (int k = 0; k < 3; ++k) {
        const double value = std::sqrt((10 * a[k] * a[k] + 10 * b[k] * b[k]) / 20);
        expected[k] = 0.0033 * value + 0.9967 * 230.0;
    }
    EXPECT_NEAR(trigger.references.phaseReference1, expected[0], 1e-3);
    EXPECT_NEAR(trigger.references.phaseReference2, expected[1], 1e-3);
    EXPECT_NEAR(trigger.references.phaseReference3, expected[2], 1e-3);
    EXPECT_LT(trigger.references.phaseReference1, 230.0f);
}

// The triggers' quality goes into the entries of this half period and, as
// voltage-event flags only, to the driver; in adjustment mode the driver
// always gets Ok.
TEST(TriggerContainer, TriggerQualityIntoTheRingsAndTheDriver)
{
    for (const bool adjust : {false, true}) {
        SCOPED_TRACE(adjust ? "adjustment mode" : "measuring");
        Rig rig({{".AdjustMode", adjust}});
        rig.initializeContainer();
        auto state = std::make_shared<oxtest::FakeAdcState>();
        rig.container->driver().attachDevice(std::make_unique<oxtest::FakeAdcDevice>(state));
        CountingTrigger trigger;
        rig.warmUp();
        trigger.answer = QualityFlags::VoltageDip | QualityFlags::VoltageInterruptU1;
        rig.feed(Half::phases(100, 230, 230));
        const int at = static_cast<int>(rig.step);
        trigger.answer = QualityFlags::Ok;
        rig.feed(Half::phases(230, 230, 230));
        Rings rings;
        EXPECT_EQ(rings.rms(0, at).mQuality, QualityFlags::VoltageDip | QualityFlags::VoltageInterruptU1);
        EXPECT_EQ(rings.at(QStringLiteral("H2_U31"), 15, at % 15).mQuality & QualityFlags::VoltageDip,
                  QualityFlags::VoltageDip);
        EXPECT_EQ(rings.rms(0, at + 1).mQuality, QualityFlags::Ok);
        std::vector<std::uint32_t> words;
        for (const auto& r : state->made(oxadc::kReqQualityFlags)) {
            words.push_back(oxadc::getWord(r.argument.data(), 0));
        }
        if (adjust) {
            EXPECT_TRUE(words.empty());
        } else {
            EXPECT_EQ(words, (std::vector<std::uint32_t> {QualityFlags::VoltageDip, 0u}));
        }
    }
}

// The frequency ring takes the driver's frequency with the time of the half
// period (not the digital-input block's, the time of the inputs' last
// change); a peripheral block that cannot be read marks it.
TEST(TriggerContainer, FrequencyRecordFromTheDriver)
{
    Rig rig;
    rig.initializeContainer();
    auto state = std::make_shared<oxtest::FakeAdcState>();
    rig.container->driver().attachDevice(std::make_unique<oxtest::FakeAdcDevice>(state));
    state->answerWords(oxadc::kReqPeripheral, {2000000, 0, 0, 0});
    state->answerWords(oxadc::kReqDigitalIn, {0x3, static_cast<std::uint32_t>(kFirstSecond), 250000000, 0});
    rig.feed(Half());
    state->answer(oxadc::kReqPeripheral, EIO);
    oxtest::LogCapture log;
    rig.feed(Half(), 3);
    EXPECT_EQ(log.count("readPeri2Host(errno:5)"), 1) << "one report per run of failures";
    Rings rings;
    const DataXtq<float> good = rings.at(QStringLiteral("SysFreq"), 15, 0);
    EXPECT_FLOAT_EQ(good.mValue, 50.0f);
    EXPECT_EQ(good.mQuality, QualityFlags::Ok);
    EXPECT_TRUE(sameTime(good.mTime, timeOf(0)));
    EXPECT_EQ(rings.at(QStringLiteral("SysFreq"), 15, 1).mQuality, QualityFlags::AdcDevReadError);
    EXPECT_NEAR(rig.container->meanDriverFrequency(), 50.0f, 1e-3);
}

// The digital-input block is asked for each half period only where the
// RS-485 inputs exist (their ring is written only then): without them the
// container makes one driver request per half period, not two.
TEST(TriggerContainer, DigitalInputsAreReadOnlyWithTheRs485Inputs)
{
    for (const bool inputs485 : {false, true}) {
        SCOPED_TRACE(inputs485 ? "with the RS-485 inputs" : "without them");
        Rig rig;
        if (inputs485) {
            rig.setKeys("basedigitalin.input485", {{".modulExistence", 1}});
        }
        rig.initializeContainer();
        EXPECT_EQ(rig.container->digitalInputs485(), inputs485);
        auto state = std::make_shared<oxtest::FakeAdcState>();
        rig.container->driver().attachDevice(std::make_unique<oxtest::FakeAdcDevice>(state));
        state->answerWords(oxadc::kReqDigitalIn, {0x5, static_cast<std::uint32_t>(kFirstSecond), 0, 0});
        rig.feed(Half(), 4);
        EXPECT_EQ(state->count(oxadc::kReqPeripheral), 4);
        EXPECT_EQ(state->count(oxadc::kReqDigitalIn), inputs485 ? 4 : 0);
        RingbufferList<DataXtq<unsigned int>> list {QStringLiteral("TestReader")};
        RB_ReadPointer<DataXtq<unsigned int>>* r = list.createReadPointer(QStringLiteral("DigitalInputs"), 150, 0);
        ASSERT_NE(r, nullptr);
        r->setPos(3);
        EXPECT_EQ(r->current()->mValue, inputs485 ? 0x5u : 0u);
        list.deleteReadPointer(r);
    }
}

// The device of the container's own reader: the simulation keys decide
// which path, a startup selector outside 0..2 keeps the decision, and a
// refused path leaves the reader closed with an error.
TEST(TriggerContainer, DriverDeviceFromTheSimulationKeys)
{
    Rig rig({{".adcSimStartup", 0}, {".adcSimEnablePersistent", 0}});
    rig.initializeContainer();
    ContainerDriver& driver = rig.container->driver();
    const QString real = rig.root.path(QStringLiteral("/dev/adc"));
    const QString simulated = rig.root.path(QStringLiteral("/dev/adc-sim"));
    EXPECT_EQ(driver.devicePath(), real);

    struct Case
    {
        const char* name;
        Keys keys;
        QString path;
        bool error;
    };
    const std::vector<Case> cases = {
        {"startup 3 keeps the real device", {{".adcSimStartup", 3}, {".adcSimEnablePersistent", 1}}, real, false},
        {"startup 0 with persistent simulation", {{".adcSimStartup", 0}}, simulated, false},
        {"startup 2 follows its own key", {{".adcSimStartup", 2}, {".adcSimEnableOff", 0}}, real, false},
        {"startup 1 with simulation on", {{".adcSimStartup", 1}, {".adcSimEnableOn", 1}}, simulated, false},
        {"a path outside the device directories", {{".adcSimDevice", "/tmp/not-a-device"}}, QString(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error) {
            driver.attachDevice(std::make_unique<oxtest::FakeAdcDevice>(std::make_shared<oxtest::FakeAdcState>()));
            ASSERT_TRUE(driver.isOpen());
        }
        rig.setKeys("rms.container", c.keys);
        rig.announce(*rig.container);
        oxtest::LogCapture log;
        rig.container->getNewConfiguration();
        EXPECT_EQ(driver.devicePath(), c.path);
        EXPECT_EQ(log.count("Refused path of .adcSimDevice: '/tmp/not-a-device'"), c.error ? 1 : 0) << log.dump();
        if (c.error) {
            EXPECT_FALSE(driver.isOpen());
        }
    }
}

// The stop of a container whose simulator takes the requests and never
// answers them, with a backlog of half-period records queued to its thread
// (as a free-running acquisition leaves them): the step waiting for the
// driver ends, the queued ones are skipped, and the thread leaves its event
// loop. Before, each request waited out its time-out and each queued record
// made two more, so the thread outlived the program's bound for its stop.
TEST(TriggerContainer, StopsPromptlyWhenTheSimulatorDoesNotAnswer)
{
    // The container's thread runs an event loop.
    if (QCoreApplication::instance() == nullptr) {
        static int argc = 1;
        static char name[] = "ox_trigger_modules_tests";
        static char* argv[] = {name, nullptr};
        static QCoreApplication instance(argc, argv);
    }
    Rig rig;
    rig.initializeContainer();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int peer = fds[1];
    auto transport = std::make_unique<oxadc::SimulatorSocketTransport>("pair", fds[0]);
    // Far beyond the bound below: only the stop can end a request.
    transport->setRequestTimeout(600000);
    rig.container->driver().attachDevice(std::move(transport));

    QThread thread;
    thread.setObjectName(QStringLiteral("TriggerContainerThread"));
    rig.container->moveToThread(&thread);
    thread.start();
    constexpr int kQueued = 50;
    ChannelTriggerContainer* container = rig.container.get();
    for (int k = 0; k < kQueued; ++k) {
        Rms1_2XtqPointer r = makeRecord(Half(), timeOf(k));
        QMetaObject::invokeMethod(container, [container, r] { container->slotTrigger(r); }, Qt::QueuedConnection);
    }
    // The reader watches the registers; without a registers frame the first
    // step's peripheral read is a request. It has reached the simulator,
    // which keeps quiet.
    unsigned char header[oxadc::proto::kHeaderSize];
    ASSERT_EQ(::recv(peer, header, sizeof header, MSG_WAITALL), static_cast<ssize_t>(sizeof header));
    EXPECT_EQ(oxadc::getWord(header, 0), oxadc::proto::kWatchRegisters);
    ASSERT_EQ(::recv(peer, header, sizeof header, MSG_WAITALL), static_cast<ssize_t>(sizeof header));
    EXPECT_EQ(oxadc::getWord(header, 0), oxadc::proto::kRequest);

    container->stop();
    // The quit queued behind the records, so that every one of them meets
    // the stopped container (a direct quit could end the loop with some of
    // them still queued, and how many would depend on the timing).
    QMetaObject::invokeMethod(container, [&thread] { thread.quit(); }, Qt::QueuedConnection);
    const bool stopped = thread.wait(60000);
    EXPECT_TRUE(stopped) << "the container's thread did not leave its event loop";
    if (!stopped) {
        // Not to destroy what the thread still uses: the process ends here.
        std::_Exit(1);
    }
    EXPECT_EQ(container->skippedAtStop(), static_cast<unsigned long long>(kQueued - 1));
    EXPECT_EQ(container->stepCount(), 1u);
    ::close(peer);
}

} // namespace
