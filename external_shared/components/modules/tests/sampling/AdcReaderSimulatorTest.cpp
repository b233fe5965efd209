// The sampling-driver reader against the sampling simulator as a process:
// what the simulator decodes from the configuration the reader sends, two
// readers on one device, overflow and reset, the 10-second frequency, a
// device that appears only after the reader tried to open it, and a
// simulator that dies and is started again.

#include "ADC_Reader.h"
#include "AdcReaderSettings.h"
#include "OxDevice.h"
#include "OxTestSupport.h"
#include "QualityFlags.h"
#include "SimulatorProcess.h"

#include <QDateTime>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <thread>
#include <functional>

namespace {

using oxtest::SimulatorProcess;

// The trailing Z in the strings makes Qt::ISODate parse them as UTC. Without it the text would be
// taken as local time, and the expected boundaries would shift with the time zone of the machine
// running the tests.
qint64 utc(const char* iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toSecsSinceEpoch();
}

using adctest::Settings;
using adctest::configure;

// Reads blocks until the predicate holds for a read's code; false after
// maxBlocks reads.
bool readUntil(ADC_Reader& reader, std::vector<struct_pru_sample>& block, int maxBlocks,
               const std::function<bool(int)>& done)
{
    for (int i = 0; i < maxBlocks; ++i) {
        // Each read overwrites the block, and the predicate runs before the next one. On success
        // the block therefore still holds the read that satisfied the predicate, and callers go on
        // to check its records.
        if (done(reader.getAdcSamples(block.data(), static_cast<unsigned int>(block.size())))) {
            return true;
        }
    }
    return false;
}

// Starting the simulator is left to the tests, because each picks its own scenario and one has to
// open the path before anything serves it. Tests that need a fresh process per case build their
// own root and simulator and leave these members unstarted.
class ReaderOnSimulator : public ::testing::Test
{
protected:
    // Must stay declared before the simulator, which is constructed from it. Members are destroyed
    // in reverse order, so the simulator also goes before the root it was given.
    oxtest::TestRoot root;
    SimulatorProcess sim{root};
    QString path() const { return QString::fromStdString(sim.socketPath); }
};

// One reader sends all cases over the same connection, so their order matters: the last case
// expects values left by the one before it.
TEST_F(ReaderOnSimulator, TheSimulatorDecodesTheConfigurationTheReaderSends)
{
    ASSERT_TRUE(sim.start(oxtest::threePhaseScenario()));
    ADC_Reader reader;
    ASSERT_TRUE(reader.reopenAdcDriver(path()));

    // The expected pair stands beside the settings because the two can differ. The last case asks
    // for factor 41 and decimation 1 but expects 4 and 1.
    struct Case
    {
        const char* name;
        Settings settings;
        int decimation;
        int oscillatorFactor;
        bool sixtyHz;
        int samplesPerPeriod;
        bool fixedRate;
    };
    // The braces fill Settings in declaration order: frequency, sync, freeze, type, factor,
    // decimation, OOR level, filter. In the first case {0, 0, true, 1, 1, 5, 29000, 4} the second
    // 0 is the synchronisation, which is why fixedRate is expected to be true there.
    const Case cases[] = {
        {"50 Hz, decimation 5, fixed rate, freeze, type 1", {0, 0, true, 1, 1, 5, 29000, 4}, 5, 1, false, 360, true},
        {"60 Hz, factor 2, decimation 2, following the signal", {1, 1, false, 0, 2, 2, 29800, 3}, 2, 2, true, 300,
         false},
        {"back to 50 Hz, factor 4", {0, 1, false, 0, 4, 1, 29800, 3}, 1, 4, false, 360, false},
        {"a ratio of 41 is not sent; the previous pair stays", {0, 1, false, 0, 41, 1, 29800, 3}, 1, 4, false, 360,
         false},
    };
    int counter = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(reader, c.settings);
        ASSERT_TRUE(reader.sendPruConfig());
        // Raised for the refused ratio too: the block still goes out, only with the previous pair
        // in it, so the simulator must show 1, 2, 3 and 4.
        ++counter;
        const QJsonObject cfg = sim.status()["configuration"].toObject();
        EXPECT_TRUE(cfg["received"].toBool());
        EXPECT_EQ(cfg["counter"].toInt(), counter);
        EXPECT_EQ(cfg["decimation"].toInt(), c.decimation);
        EXPECT_EQ(cfg["oscillatorFactor"].toInt(), c.oscillatorFactor);
        EXPECT_EQ(cfg["sixtyHz"].toBool(), c.sixtyHz);
        EXPECT_EQ(cfg["samplesPerPeriod"].toInt(), c.samplesPerPeriod);
        EXPECT_EQ(cfg["fixedRate"].toBool(), c.fixedRate);
        EXPECT_EQ(cfg["frequencyFreeze"].toBool(), c.settings.freeze);
        EXPECT_EQ(cfg["adcType"].toInt(), c.settings.adcType);
        EXPECT_EQ(cfg["oorLevel"].toInt(), c.settings.oor);
        EXPECT_EQ(cfg["frequencyFilter"].toInt(), c.settings.filter);
    }
    // Shows that the ratio of 41 was held back by the reader itself. Had it reached the simulator
    // and been turned down there, this count would not be 0.
    EXPECT_EQ(sim.status()["refusedRequests"].toInt(), 0);
}

TEST_F(ReaderOnSimulator, TwoReadersShareTheDeviceAndASecondConfigurationSourceIsNoticed)
{
    ASSERT_TRUE(sim.start(oxtest::threePhaseScenario()));
    oxtest::LogCapture log;
    ADC_Reader acquisition("AdcReader");
    ADC_Reader trigger("TriggerAdcReader");
    ASSERT_TRUE(acquisition.reopenAdcDriver(path()));
    ASSERT_TRUE(trigger.reopenAdcDriver(path()));

    configure(acquisition, {});
    // Three sends put the acquisition's reader well ahead of the trigger's, which has sent
    // nothing. That lead is what makes the trigger's first configuration further down produce the
    // message.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(acquisition.sendPruConfig());
    }
    std::vector<struct_pru_sample> block(90);
    // Reading samples is what makes a client a subscriber. The trigger's reader never calls
    // getAdcSamples here, so the count at the end of the test has to be 1.
    ASSERT_EQ(acquisition.getAdcSamples(block.data(), 90), 0);

    // The trigger container's reader only makes requests.
    ASSERT_TRUE(trigger.readPeri2Host());
    ASSERT_TRUE(trigger.readDigi2Host());
    EXPECT_TRUE(trigger.sendQualityFlags(0x100));
    EXPECT_EQ(log.count("Die PRU-Config darf nur von einer Quelle"), 0);
    configure(trigger, {});
    EXPECT_TRUE(trigger.sendPruConfig());
    EXPECT_EQ(log.count("Die PRU-Config darf nur von einer Quelle in die PRU geschrieben werden",
                        log4cxx::Level::getError()),
              1);

    // The second source is reported but not blocked: its configuration arrives as the fourth one
    // (3 + 1), and the acquisition's reads go on without an error.
    ASSERT_EQ(acquisition.getAdcSamples(block.data(), 90), 0);
    const QJsonObject st = sim.status();
    EXPECT_TRUE(st["multipleConfigurationSources"].toBool());
    EXPECT_EQ(st["configurations"].toInt(), 4);
    EXPECT_EQ(st["qualityFlags"].toInt(), 0x100);
    EXPECT_EQ(st["qualityFlagWrites"].toInt(), 1);
    EXPECT_NE(sim.log().find("sends configurations too"), std::string::npos) << sim.log();
    int subscribedReaders = 0;
    for (const QJsonValue& client : st["clients"].toArray()) {
        if (client.toObject()["reads"].toBool()) {
            ++subscribedReaders;
        }
    }
    EXPECT_EQ(subscribedReaders, 1);
}

TEST_F(ReaderOnSimulator, AnOverflowResetsTheStreamAndFlagsTheNextBlock)
{
    // The raw string is a JSON fragment handed to the scenario builder, so its quotes need no
    // escaping.
    ASSERT_TRUE(sim.start(oxtest::threePhaseScenario(R"("faults": [{"kind": "overflow", "at": 0.5}])")));
    ADC_Reader reader;
    ASSERT_TRUE(reader.reopenAdcDriver(path()));
    configure(reader, {});
    ASSERT_TRUE(reader.sendPruConfig());
    // Counts as the first reset. The overflow must add at least one more, hence the lower bound of
    // 2 below.
    reader.resetAdcDriver();
    std::vector<struct_pru_sample> block(90);

    struct_pru_sample lastBefore{};
    // The last record is kept only from reads with code 0, so after the failing read lastBefore is
    // still the newest record from before the overflow. 90 records are a quarter of the 360 per
    // period at 50 Hz, so 400 reads cover 100 periods, or 2 s of signal.
    ASSERT_TRUE(readUntil(reader, block, 400, [&](int code) {
        if (code == 0) {
            lastBefore = block.back();
        }
        return code == OxDevice::ReadOverflowError;
    }));
    // Taken right after the overflow and compared for equality at the end, so a reader that reset
    // again on the following good reads would fail the test.
    const int resetsAfterOverflow = sim.status()["resets"].toInt();
    EXPECT_GE(resetsAfterOverflow, 2); // the reader's first and the one after the overflow
    EXPECT_EQ(sim.status()["overflows"].toInt(), 1);

    ASSERT_TRUE(readUntil(reader, block, 20, [](int code) { return code == 0; }));
    EXPECT_NE(block[0].quality & QualityFlags::AdcDevReadError, 0u);
    for (std::size_t i = 1; i < block.size(); ++i) {
        EXPECT_EQ(block[i].quality & QualityFlags::AdcDevReadError, 0u) << i;
    }
    // The stream restarted: reset marks, and the clock did not run back.
    EXPECT_NE(block[0].quality & QualityFlags::ModuleReset, 0u);
    // A double near 1.8e9 seconds resolves about 0.24 microseconds, far finer than the roughly 55
    // microseconds between samples at 360 per 20 ms, so the sum keeps the order of neighbouring
    // records.
    EXPECT_GT(static_cast<double>(block[0].seconds) + block[0].nanoseconds * 1e-9,
              static_cast<double>(lastBefore.seconds) + lastBefore.nanoseconds * 1e-9);

    ASSERT_EQ(reader.getAdcSamples(block.data(), 90), 0);
    EXPECT_EQ(block[0].quality & QualityFlags::AdcDevReadError, 0u);
    EXPECT_EQ(sim.status()["resets"].toInt(), resetsAfterOverflow);
}

// Feeds a signal 0.05 Hz below nominal through a complete 10-second interval and compares both the
// measured value and its time stamp, once for each system frequency.
TEST_F(ReaderOnSimulator, TheTenSecondFrequencyOfThePeripheralBlockIsWithinTenMillihertz)
{
    struct Case
    {
        int nominal;
        double frequency;
        unsigned int blockSize;
        const char* start;
        const char* boundary;
    };
    // Different boundaries: the time last returned is remembered program-wide.
    const Case cases[] = {{50, 49.95, 90, "2027-01-01T00:09:40Z", "2027-01-01T00:09:50Z"},
                          {60, 59.95, 75, "2027-01-01T00:19:40Z", "2027-01-01T00:19:50Z"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nominal);
        oxtest::TestRoot caseRoot;
        SimulatorProcess caseSim(caseRoot);
        ASSERT_TRUE(caseSim.start(oxtest::threePhaseScenario(
            "\"frequencyOffset\": " + std::to_string(c.frequency - c.nominal), c.nominal, c.start)));
        ADC_Reader reader;
        ASSERT_TRUE(reader.reopenAdcDriver(QString::fromStdString(caseSim.socketPath)));
        // Only the frequency is given; the remaining members keep their defaults from Settings.
        configure(reader, {c.nominal == 60 ? 1 : 0});
        ASSERT_TRUE(reader.sendPruConfig());

        std::vector<struct_pru_sample> block(c.blockSize);
        float tenSeconds = 0.0f;
        unsigned int seconds = 0;
        unsigned int nanoseconds = 0;
        bool found = false;
        // The limit has to cover more than 10 s of signal. 3000 quarter periods are about 15 s at
        // 50 Hz and 12.5 s at 60 Hz; a limit near 2000 would end at the boundary itself.
        for (int i = 0; i < 3000 && !found; ++i) {
            ASSERT_EQ(reader.getAdcSamples(block.data(), c.blockSize), 0);
            // The frequency getters decode the block fetched last, so without this request in
            // every round the loop would keep seeing the same values.
            ASSERT_TRUE(reader.readPeri2Host());
            reader.get10sFreq(tenSeconds, seconds, nanoseconds);
            // Both are needed: a time of 0 or a frequency of 0 means that no finished interval is
            // in the block yet.
            found = seconds != 0 && tenSeconds != 0.0f;
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(static_cast<qint64>(seconds), utc(c.boundary));
        EXPECT_EQ(nanoseconds, 0u);
        EXPECT_NEAR(tenSeconds, c.frequency, 0.01);
        float present = 0.0f;
        reader.getPruFreq(present);
        EXPECT_NEAR(present, c.frequency, 0.01);
        timespec t{};
        // This overload reports whether the time is new. The calls in the loop used the other
        // form, which does not mark the time as returned, so true is still expected here.
        EXPECT_TRUE(reader.get10sFreq(tenSeconds, t));
        EXPECT_EQ(t.tv_sec, static_cast<time_t>(seconds));
    }
}

TEST_F(ReaderOnSimulator, ADeviceThatAppearsLaterIsOpenedByTheReadsAndGetsThePendingConfiguration)
{
    oxtest::LogCapture log;
    ADC_Reader reader;
    // The acquisition opens the simulator device before it starts the simulator.
    EXPECT_FALSE(reader.reopenAdcDriver(path()));
    configure(reader, {0, 1, false, 0, 2, 2, 29800, 3});
    // The send fails, yet the settings stay pending in the reader. Nothing below calls
    // sendPruConfig again, so the configuration the simulator receives can only come from the
    // read.
    EXPECT_FALSE(reader.sendPruConfig());
    EXPECT_EQ(log.count("mDevice == nullptr", log4cxx::Level::getError()), 1);

    ASSERT_TRUE(sim.start(oxtest::threePhaseScenario()));
    std::vector<struct_pru_sample> block(90);
    // A single read has to do three things in turn: open the stored path, send the pending
    // configuration and deliver a full block.
    EXPECT_EQ(reader.getAdcSamples(block.data(), 90), 0);
    EXPECT_TRUE(reader.isOpen());
    const QJsonObject cfg = sim.status()["configuration"].toObject();
    EXPECT_TRUE(cfg["received"].toBool());
    // The failed attempt does not use up a number: the first configuration that reaches a device
    // carries counter 1.
    EXPECT_EQ(cfg["counter"].toInt(), 1);
    EXPECT_EQ(cfg["decimation"].toInt(), 2);
    EXPECT_EQ(cfg["oscillatorFactor"].toInt(), 2);
    EXPECT_EQ(log.count("Can not open File:"), 1);
}

TEST_F(ReaderOnSimulator, ASimulatorThatDiesAndComesBackIsOpenedAndConfiguredAgain)
{
    struct Case
    {
        const char* name;
        int signal;
    };
    const Case cases[] = {{"killed", SIGKILL}, {"stopped", SIGTERM}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        oxtest::TestRoot caseRoot;
        SimulatorProcess caseSim(caseRoot);
        ASSERT_TRUE(caseSim.start(oxtest::threePhaseScenario()));
        const QString device = QString::fromStdString(caseSim.socketPath);
        // Created anew for each case, so the exact message counts at the end cover one loss and
        // one return only.
        oxtest::LogCapture log;
        ADC_Reader acquisition("AdcReader.acquisition");
        // The trigger container's reader: requests only, registers watched.
        ADC_Reader trigger("TriggerAdcReader");
        trigger.setRegistersWatched(true);
        ASSERT_TRUE(acquisition.reopenAdcDriver(device));
        ASSERT_TRUE(trigger.reopenAdcDriver(device));
        configure(acquisition, {0, 1, false, 0, 2, 2, 29000, 4});
        acquisition.sendPruConfig();
        acquisition.resetAdcDriver();
        std::vector<struct_pru_sample> block(90);
        ASSERT_EQ(acquisition.getAdcSamples(block.data(), 90), 0);
        ASSERT_TRUE(trigger.readPeri2Host());
        ASSERT_TRUE(trigger.sendQualityFlags(0x200000));

        // A killed process reports 128 plus the signal number, 128 + 9 = 137, while SIGTERM is
        // handled and ends with exit code 0. The test needs both because only the second lets the
        // simulator run its own shutdown.
        ASSERT_EQ(caseSim.stop(c.signal), c.signal == SIGKILL ? 128 + SIGKILL : 0);
        // What came before the end is read, then the reads fail: the
        // device is gone, and stays gone while nothing serves the path.
        ASSERT_TRUE(readUntil(acquisition, block, 400, [](int code) { return code != 0; }));
        EXPECT_TRUE(acquisition.isDeviceLost());
        EXPECT_FALSE(acquisition.isOpen());
        for (int i = 0; i < 2; ++i) {
            // Once the device is lost, each further read gives the unspecific error, not the
            // time-out code, and the first record in the caller's buffer carries the error flag
            // even though no data came.
            EXPECT_EQ(acquisition.getAdcSamples(block.data(), 90), OxDevice::ReadUnspecificError);
            EXPECT_NE(block[0].quality & QualityFlags::AdcDevReadError, 0u);
        }
        // The trigger's reader too: registers that came just before the end
        // (they change with the signal) answer the first read, then its
        // requests find the device gone.
        const bool answeredFromTheLastRegisters = trigger.readPeri2Host();
        // Relies on short-circuit evaluation: if the first read already failed, no second one is
        // made. If it succeeded from stored registers, the second must fail.
        EXPECT_FALSE(answeredFromTheLastRegisters && trigger.readPeri2Host());
        EXPECT_TRUE(trigger.isDeviceLost());
        EXPECT_FALSE(trigger.openIfClosed());

        // Started again, as the service script does: a fresh device, which
        // gets the configuration again, then the reset of the stream.
        ASSERT_TRUE(caseSim.start(oxtest::threePhaseScenario({}, 50, "2027-01-01T00:19:30Z")));
        // Nothing reopens the device explicitly; the reads themselves try again. A few may still
        // fail before the connection stands, so up to 10 are allowed.
        ASSERT_TRUE(readUntil(acquisition, block, 10, [](int code) { return code == 0; }));
        EXPECT_FALSE(acquisition.isDeviceLost());
        EXPECT_NE(block[0].quality & QualityFlags::AdcDevReadError, 0u);
        EXPECT_NE(block[0].quality & QualityFlags::ModuleReset, 0u);
        EXPECT_EQ(block[0].seconds, static_cast<std::uint32_t>(utc("2027-01-01T00:19:30Z")));
        ASSERT_EQ(acquisition.getAdcSamples(block.data(), 90), 0);
        EXPECT_EQ(block[0].quality & QualityFlags::AdcDevReadError, 0u);
        const QJsonObject st = caseSim.status();
        const QJsonObject cfg = st["configuration"].toObject();
        EXPECT_TRUE(cfg["received"].toBool());
        EXPECT_EQ(cfg["decimation"].toInt(), 2);
        EXPECT_EQ(cfg["oscillatorFactor"].toInt(), 2);
        EXPECT_EQ(cfg["oorLevel"].toInt(), 29000);
        // The new process counts from zero, so this is exactly the one reset the reader makes
        // after opening and configuring it again.
        EXPECT_EQ(st["resets"].toInt(), 1);

        // The trigger container's reader opens it again at most once a
        // second (its half periods ask for that); its quality-flag word is
        // sent to the new device although it did not change.
        bool back = false;
        // 100 tries with 50 ms pauses allow about 5 s, well beyond the one-second limit between
        // attempts. The request is made only after openIfClosed succeeds, and a success ends the
        // loop without a pause.
        for (int i = 0; i < 100 && !back; ++i) {
            back = trigger.openIfClosed() && trigger.readPeri2Host();
            if (!back) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        ASSERT_TRUE(back);
        EXPECT_FALSE(trigger.isDeviceLost());
        EXPECT_TRUE(trigger.sendQualityFlags(0x200000));
        const QJsonObject after = caseSim.status();
        EXPECT_EQ(after["qualityFlags"].toInt(), 0x200000);
        EXPECT_EQ(after["qualityFlagWrites"].toInt(), 1);
        // Still 1 after the trigger's reader has come back: it was never given a configuration, so
        // its reopening must not send one and become a second source.
        EXPECT_EQ(after["configurations"].toInt(), 1);

        // One line for the loss and one for the return, from each reader;
        // none of the requests that failed meanwhile says more.
        const std::string gone = "Error while reading from " + caseSim.socketPath + " : No such device";
        // Two readers with one line each make 2. Several reads and requests failed in between, so
        // a higher count would mean that repeats are logged.
        EXPECT_EQ(log.count(gone, log4cxx::Level::getError()), 2) << log.dump();
        EXPECT_EQ(log.count("Continue reading from " + caseSim.socketPath + " after error: No such device"), 2)
            << log.dump();
        EXPECT_EQ(log.count("errno:"), 0) << log.dump();
        EXPECT_EQ(log.count("mDevice == nullptr"), 0) << log.dump();
        EXPECT_EQ(log.count("Can not open File:"), 0) << log.dump();
    }
}

} // namespace
