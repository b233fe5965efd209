// The acquisition module: its set-up from the configuration store (driver
// paths, transformer ratios, adjustment curves, multiplexer files, the
// simulator script, the suspend input) and its sample loop driven by the
// sampling simulator in a private root, started through the service script.

#include "ChannelAdcReader.h"
#include "DriverPaths.h"
#include "OxData.h"
#include "OxRoot.h"
#include "OxTestSupport.h"
#include "QualityFlags.h"
#include "RingbufferList.h"
#include "SimulatorProcess.h"
#include "SimulatorService.h"
#include "strEQT.h"
#include "UnixSocketAddress.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "ox_acquisition_module_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// What the module emitted, collected in the module thread.
struct Recorder
{
    struct Notice
    {
        ItqPointer record;
        // The block's entries of "SampleQuality", read right after the
        // notice, before the next block is written.
        std::vector<strEQT> quality;
    };

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Notice> notices;
    std::vector<VtqPointer> samplingFrequency;
    std::vector<VtqPointer> frequency;
    std::vector<VtqPointer> offsets;
    RingbufferList<strEQT> eqts;
    strEQT* ring = nullptr;

    void connect(ChannelAdcReader& channel)
    {
        ring = eqts.CreateRingbuffer("SampleQuality", 21600, 3600)->memory();
        QObject::connect(
            &channel, &ChannelAdcReader::signalSamples_available, &channel,
            [this](ItqPointer p) {
                Notice n;
                n.record = p;
                const quint32 position = p->getValue(0);
                const quint32 count = p->getValue(2);
                for (quint32 i = 0; i < count; ++i) {
                    n.quality.push_back(ring[(position + i) % 21600]);
                }
                std::lock_guard<std::mutex> lock(mutex);
                notices.push_back(std::move(n));
                arrived.notify_all();
            },
            Qt::DirectConnection);
        QObject::connect(
            &channel, &ChannelAdcReader::signalSampling_frequency, &channel,
            [this](VtqPointer p) {
                std::lock_guard<std::mutex> lock(mutex);
                samplingFrequency.push_back(p);
            },
            Qt::DirectConnection);
        QObject::connect(
            &channel, &ChannelAdcReader::signalFrequency, &channel,
            [this](VtqPointer p) {
                std::lock_guard<std::mutex> lock(mutex);
                frequency.push_back(p);
            },
            Qt::DirectConnection);
        QObject::connect(
            &channel, &ChannelAdcReader::signalOffset, &channel,
            [this](VtqPointer p) {
                std::lock_guard<std::mutex> lock(mutex);
                offsets.push_back(p);
            },
            Qt::DirectConnection);
    }
    // Waits until at least n notices arrived; a guard against a hang only.
    bool waitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(60), [&] { return notices.size() >= n; });
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return notices.size();
    }
};

class AcquisitionModule : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ensureApplication();
        delete oxdata::OxData::getInstance(false);
        ChannelAdcReader::rearmStartupMark();
        store = oxdata::OxData::getInstance(true);
        root.writeFile("/opt/ox/oxdev/frequenz-mux/current_config", "");
        root.writeFile("/opt/ox/oxdev/aron-mux/current_config", "");
        set(".PrimaryVT", 1.0);
        set(".SecondaryVT", 1.0);
        set(".PrimaryCT", 1.0);
        set(".SecondaryCT", 1.0);
        set(".ReadCurrent", true);
        set(".SystemType", 10);
        set(".AdjustOffsetFilter", 1.0);
    }
    void TearDown() override
    {
        stopChannel();
        channel.reset();
        delete oxdata::OxData::getInstance(false);
    }

    void set(const char* key, const QVariant& value)
    {
        ASSERT_TRUE(store->setValue(QByteArray("rms.adcReader") + key, value)) << key;
    }

    // The service script of the instrument, with the simulator of the build
    // and a scenario in the root.
    void installSimulator(const std::string& scenario)
    {
        const QString script = root.path("/etc/init.d/ox-simulator");
        root.makeDir("/etc/init.d");
        QFile::remove(script);
        ASSERT_TRUE(QFile::copy(QStringLiteral(OX_SOURCE_TREE "/deploy/init.d/ox-simulator"), script));
        QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        root.writeFile("/etc/ox/scenario.json", QByteArray::fromStdString(scenario));
        root.writeFile("/etc/default/ox-simulator",
                       QByteArray("OX_SIMULATOR_BIN='" OX_SIMULATOR_PATH "'\nOX_SIMULATOR_SCENARIO='") +
                           root.path("/etc/ox/scenario.json").toUtf8() + "'\nOX_SIMULATOR_FAST=1\n");
        simulatorInstalled = true;
    }
    int runScript(const char* argument)
    {
        return QProcess::execute(root.path("/etc/init.d/ox-simulator"), {QString::fromLatin1(argument)});
    }

    void makeChannel()
    {
        channel = std::make_unique<ChannelAdcReader>();
        channel->setName("adcReader");
        channel->setFullName("rms.adcReader");
        channel->initInterface(nullptr);
    }
    // Configures, initialises and starts the module in a thread of its own.
    void startChannel()
    {
        makeChannel();
        recorder.connect(*channel);
        channel->moveToThread(&thread);
        ASSERT_TRUE(channel->initialize());
        thread.start();
    }
    void stopChannel()
    {
        if (channel && thread.isRunning()) {
            channel->stop();
            thread.quit();
            thread.wait();
        }
        if (simulatorInstalled) {
            if (channel) {
                channel->simulatorService().waitIdle(60000);
            }
            runScript("stop");
        }
    }
    void announceChange() { channel->setGlobalConfigChangedFlag(); }

    oxtest::TestRoot root;
    oxdata::OxData* store = nullptr;
    std::unique_ptr<ChannelAdcReader> channel;
    QThread thread;
    Recorder recorder;
    bool simulatorInstalled = false;
};

// ---- the sample loop on the simulator ----

struct Rate
{
    int frequency;       // Hz
    int systemFrequency; // configuration value
    unsigned int block;  // records per block
};

std::string nameOf(const Rate& r)
{
    return std::to_string(r.frequency) + "Hz";
}

void PrintTo(const Rate& r, std::ostream* os)
{
    *os << nameOf(r);
}

class AcquisitionRates : public AcquisitionModule, public ::testing::WithParamInterface<Rate>
{
};

// The module starts the simulator itself and keeps opening the device until
// its socket appears; one second of signal gives one notice per quarter
// period, each announcing the block that follows the one before it.
TEST_P(AcquisitionRates, AnnouncesEveryQuarterPeriodBlockOfTheSimulator)
{
    const Rate r = GetParam();
    installSimulator(oxtest::threePhaseScenario({}, r.frequency));
    set(".SystemFrequency", r.systemFrequency);
    set(".adcSimStartup", 0);
    set(".adcSimEnablePersistent", 1);
    startChannel();
    const size_t perSecond = 4u * static_cast<size_t>(r.frequency);
    ASSERT_TRUE(recorder.waitFor(perSecond + 1));
    stopChannel();

    EXPECT_EQ(channel->simulatorService().callCount(), 1);
    EXPECT_EQ(channel->simulatorService().lastArgument(), QStringLiteral("start"));
    std::lock_guard<std::mutex> lock(recorder.mutex);
    const auto& notices = recorder.notices;
    ASSERT_GE(notices.size(), perSecond + 1);
    const quint32 first = notices[0].record->getValue(0);
    for (size_t k = 0; k <= perSecond; ++k) {
        const ItqPointer& n = notices[k].record;
        ASSERT_EQ(n->getNumberOfValues(), tRbSamplesInfo::kWords);
        EXPECT_EQ(n->getValue(2), r.block) << k;
        EXPECT_EQ(n->getValue(1), r.block * (k + 1)) << k;
        EXPECT_EQ(n->getValue(0), (first + r.block * k) % 21600u) << k;
        // The notice's time is that of the block's last sample.
        const strEQT& last = notices[k].quality.back();
        EXPECT_EQ(n->getTimestamp().tv_sec, last.mTime.tv_sec) << k;
        EXPECT_EQ(n->getTimestamp().tv_nsec, last.mTime.tv_nsec) << k;
        // Only the first block of the run carries the start mark.
        EXPECT_EQ((n->getQualityFlags() & QualityFlags::ModuleReset) != 0, k == 0) << k;
    }
    // One second of samples, seen through the notices' times.
    const timespec t0 = notices[0].record->getTimestamp();
    const timespec t1 = notices[perSecond].record->getTimestamp();
    // (the sampling clock's steps are whole oscillator counts: within 1 us)
    EXPECT_NEAR(double((t1.tv_sec - t0.tv_sec) * 1000000000LL + (t1.tv_nsec - t0.tv_nsec)), 1e9, 1000.0);

    ASSERT_GE(recorder.samplingFrequency.size(), perSecond);
    for (size_t k = 0; k < perSecond; ++k) {
        EXPECT_NEAR(recorder.samplingFrequency[k]->getValue(0), 18000.0f, 0.05f) << k;
        EXPECT_EQ(recorder.samplingFrequency[k]->getQualityFlags(), notices[k].record->getQualityFlags()) << k;
    }
    // The hardware frequency: in every Frequency record, and in the notice
    // of the following block.
    ASSERT_FALSE(recorder.frequency.empty());
    EXPECT_NEAR(recorder.frequency.back()->getValue(0), float(r.frequency), 0.05f);
    EXPECT_EQ(recorder.frequency.front()->getQualityFlags(), QualityFlags::Ok);
    tRbSamplesInfo info;
    ASSERT_TRUE(info.fromItq(notices[0].record));
    EXPECT_EQ(info.pruFrequency(), 0.0f);
    ASSERT_TRUE(info.fromItq(notices[perSecond].record));
    EXPECT_NEAR(info.pruFrequency(), float(r.frequency), 0.05f);
    // The DC offsets: once per nominal period of samples, counted against
    // the blocks announced (a reader that fell behind may take several
    // more blocks before it stops).
    EXPECT_NEAR(double(recorder.offsets.size()), double(notices.size()) / 4.0, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Frequencies, AcquisitionRates,
                         ::testing::Values(Rate {50, 0, 90}, Rate {60, 1, 75}),
                         [](const ::testing::TestParamInfo<Rate>& i) { return nameOf(i.param); });

// A simulator that serves before the module starts: the driver reset at the
// start flags the next records ModuleReset; those blocks never reach the
// rings, and the first processed block carries the start mark in its first
// record and in its outputs.
TEST_F(AcquisitionModule, DiscardsTheBlocksOfTheDriverResetAtTheStart)
{
    installSimulator(oxtest::threePhaseScenario());
    ASSERT_EQ(runScript("start"), 0);
    set(".adcSimEnablePersistent", 1);
    startChannel();
    ASSERT_TRUE(recorder.waitFor(3));
    stopChannel();

    std::lock_guard<std::mutex> lock(recorder.mutex);
    const Recorder::Notice& first = recorder.notices[0];
    EXPECT_EQ(first.record->getValue(0), 0u); // nothing was written before it
    EXPECT_EQ(first.record->getValue(1), 90u);
    ASSERT_EQ(first.quality.size(), 90u);
    EXPECT_NE(first.quality[0].mQuality & QualityFlags::ModuleReset, 0u);
    for (size_t i = 1; i < first.quality.size(); ++i) {
        EXPECT_EQ(first.quality[i].mQuality & QualityFlags::ModuleReset, 0u) << i;
    }
    EXPECT_EQ(first.record->getQualityFlags(), QualityFlags::ModuleReset);
    EXPECT_EQ(recorder.samplingFrequency[0]->getQualityFlags(), QualityFlags::ModuleReset);
    EXPECT_EQ(recorder.frequency[0]->getQualityFlags(), QualityFlags::Ok);
    for (size_t k = 1; k < recorder.notices.size(); ++k) {
        EXPECT_EQ(recorder.notices[k].record->getQualityFlags(), QualityFlags::Ok) << k;
    }
}

// The sample at the 10-minute boundary of UTC, and only that one, carries
// the tick mark in the quality ring. With a start on a whole second and
// the fixed rate of 18,000 samples a second, one sample lies exactly on
// the boundary: that one is marked (the first at or after it).
TEST_F(AcquisitionModule, MarksTheTenMinuteBoundaryInTheSampleQuality)
{
    installSimulator(oxtest::threePhaseScenario({}, 50, "2027-01-01T00:09:59Z"));
    set(".adcSimEnablePersistent", 1);
    startChannel();
    ASSERT_TRUE(recorder.waitFor(400));
    stopChannel();

    const std::int64_t boundary = 1798762200LL * 1000000000LL;
    std::lock_guard<std::mutex> lock(recorder.mutex);
    int marks = 0;
    std::int64_t markTime = 0;
    std::int64_t previous = 0;
    std::int64_t before = 0;
    for (const Recorder::Notice& n : recorder.notices) {
        for (const strEQT& e : n.quality) {
            const std::int64_t t = std::int64_t(e.mTime.tv_sec) * 1000000000LL + e.mTime.tv_nsec;
            if ((e.mQuality & QualityFlags::_10MinTick) != 0) {
                ++marks;
                markTime = t;
                before = previous;
            }
            previous = t;
        }
    }
    ASSERT_EQ(marks, 1);
    EXPECT_EQ(markTime, boundary);
    EXPECT_LT(before, boundary);
    // The tick goes into the ring only, not into the block quality.
    for (const Recorder::Notice& n : recorder.notices) {
        EXPECT_EQ(n.record->getQualityFlags() & QualityFlags::_10MinTick, 0u);
    }
}

// While the simulator's start is pending its socket is not there yet: the
// module says so once at INFO and reports none of the failures of a missing
// device. A start that fails leaves the device missing: that is reported
// then, with the texts of a missing device. The service script is held
// until the test releases it, so that the module's first open surely falls
// into the pending start.
class SimulatedStart : public AcquisitionModule, public ::testing::WithParamInterface<bool>
{
protected:
    void holdTheStart(bool fails)
    {
        const QString script = root.path("/etc/init.d/ox-simulator");
        ASSERT_TRUE(QFile::rename(script, script + ".real"));
        const QByteArray release = root.path("/tmp/release").toUtf8();
        root.makeDir("/tmp");
        root.writeFile("/etc/init.d/ox-simulator",
                       "#!/bin/sh\n"
                       "if [ \"$1\" = start ]; then\n"
                       "  i=0\n"
                       "  while [ ! -e '" + release + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n" +
                           QByteArray(fails ? "  exit 1\n" : "") +
                           "fi\n"
                           "exec '" + (script + ".real").toUtf8() + "' \"$@\"\n");
        QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    void releaseTheStart() { root.writeFile("/tmp/release", ""); }
    // Polls the captured log (the module runs in its own thread).
    static bool waitForLog(const oxtest::LogCapture& log, const std::string& text, int count = 1)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (log.count(text) < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
};

TEST_P(SimulatedStart, AMissingSocketIsAwaitedWhileTheStartIsPending)
{
    const bool fails = GetParam();
    oxtest::LogCapture log;
    installSimulator(oxtest::threePhaseScenario());
    holdTheStart(fails);
    set(".adcSimEnablePersistent", 1);
    const int errorsBefore = TrackObject::sErrorCounter.load();
    startChannel();
    ASSERT_TRUE(waitForLog(log, "Waiting for the sampling simulator to serve ")) << log.dump();
    // Reads go on failing while the start is held: none of it is reported.
    const size_t readsBefore = static_cast<size_t>(log.count("device not open"));
    releaseTheStart();
    if (!fails) {
        ASSERT_TRUE(recorder.waitFor(20)) << log.dump();
        stopChannel();
        EXPECT_TRUE(log.contains("Opened "));
        for (const oxtest::LogLine& line : log.lines()) {
            EXPECT_FALSE(line.logger == "AdcReader.acquisition" && line.level->isGreaterOrEqual(log4cxx::Level::getError()))
                << line.message;
        }
    } else {
        ASSERT_TRUE(waitForLog(log, "device not open")) << log.dump();
        stopChannel();
        EXPECT_EQ(log.count("Can not open File:", log4cxx::Level::getError()), 1) << log.dump();
        EXPECT_EQ(log.count("device not open", log4cxx::Level::getError()), 1) << log.dump();
        EXPECT_GE(TrackObject::sErrorCounter.load() - errorsBefore, 2);
    }
    EXPECT_EQ(readsBefore, 0u);
    EXPECT_EQ(log.count("Waiting for the sampling simulator to serve ", log4cxx::Level::getInfo()), 1) << log.dump();
    EXPECT_EQ(log.count("mDevice == nullptr"), 0) << log.dump();
    if (!fails) {
        EXPECT_EQ(log.count("Can not open File"), 0) << log.dump();
        EXPECT_EQ(log.count("device not open"), 0) << log.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, SimulatedStart, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "StartFails" : "SimulatorServes");
                         });

struct ChangeCase
{
    const char* key;
    QVariant value;
    int marked; // blocks marked ModuleConfigChanged
};

// The key without its leading dot.
std::string nameOf(const ChangeCase& c)
{
    return std::string(c.key + 1);
}

void PrintTo(const ChangeCase& c, std::ostream* os)
{
    *os << nameOf(c);
}

class ConfigurationChange : public AcquisitionModule, public ::testing::WithParamInterface<ChangeCase>
{
};

// A change of a key that shapes the samples marks exactly the next block
// (its first sample, its notice); a change of a key the sample path does
// not use marks nothing, since the mark ends running events downstream.
TEST_P(ConfigurationChange, MarksOneBlockOnlyForKeysOfTheSamplePath)
{
    const ChangeCase c = GetParam();
    installSimulator(oxtest::threePhaseScenario());
    set(".adcSimEnablePersistent", 1);
    startChannel();
    ASSERT_TRUE(recorder.waitFor(20));
    set(c.key, c.value);
    announceChange();
    const size_t after = recorder.count();
    ASSERT_TRUE(recorder.waitFor(after + 60));
    stopChannel();

    std::lock_guard<std::mutex> lock(recorder.mutex);
    int marked = 0;
    for (const Recorder::Notice& n : recorder.notices) {
        if ((n.record->getQualityFlags() & QualityFlags::ModuleConfigChanged) != 0) {
            ++marked;
            EXPECT_NE(n.quality[0].mQuality & QualityFlags::ModuleConfigChanged, 0u);
        }
    }
    EXPECT_EQ(marked, c.marked);
    EXPECT_EQ(channel->configChangeCounter(), quint32(c.marked));
}

INSTANTIATE_TEST_SUITE_P(Keys, ConfigurationChange,
                         ::testing::Values(ChangeCase {".NomVoltage", 231.0, 0},
                                           ChangeCase {".MaxCurrent", 10.0, 0},
                                           ChangeCase {".SynchChannel", 1, 1},
                                           ChangeCase {".PrimaryVT", 2.0, 1}),
                         [](const ::testing::TestParamInfo<ChangeCase>& i) { return nameOf(i.param); });

// ---- set-up without a running loop ----

// A stub service script that records its arguments.
class SetUpTest : public AcquisitionModule
{
protected:
    void SetUp() override
    {
        AcquisitionModule::SetUp();
        root.writeFile("/etc/init.d/ox-simulator",
                       QByteArray("#!/bin/sh\necho \"$1\" >>'") + root.path("/tmp/script.log").toUtf8() + "'\n");
        QFile::setPermissions(root.path("/etc/init.d/ox-simulator"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        root.makeDir("/tmp");
        makeChannel();
    }
    void apply()
    {
        announceChange();
        channel->getNewConfiguration();
        // The service runs the script in the background and folds requests
        // that are still pending: each change is let settle before the next.
        channel->simulatorService().waitIdle(30000);
    }
    QByteArray scriptCalls()
    {
        channel->simulatorService().waitIdle(30000);
        return readFile(root.path("/tmp/script.log"));
    }
};

TEST_F(SetUpTest, RunsTheSimulatorScriptAtTheFirstConfigurationAndWhenTheSettingChanges)
{
    apply(); // normal operation: "stop"
    set(".NomVoltage", 231.0);
    apply();
    set(".adcSimEnablePersistent", 1);
    apply();
    set(".MaxVoltage", 500.0);
    apply();
    set(".adcSimStartup", 3); // no simulation
    apply();
    EXPECT_EQ(scriptCalls(), QByteArray("stop\nstart\nstop\n"));
}

TEST_F(SetUpTest, AServiceScriptThatReadsItsInputIsNotKeptWaiting)
{
    // A script (or a program it runs in the foreground) that reads its
    // input finds its end at once instead of waiting for the time limit.
    root.writeFile("/etc/init.d/ox-simulator", QByteArray("#!/bin/sh\ncat >/dev/null\necho \"$1\" >>'") +
                                                   root.path("/tmp/script.log").toUtf8() + "'\n");
    apply();
    EXPECT_EQ(scriptCalls(), QByteArray("stop\n"));
    EXPECT_TRUE(channel->simulatorService().lastSucceeded());
}

TEST_F(SetUpTest, AZeroDivisorKeepsThePreviousRatio)
{
    oxtest::LogCapture log;
    set(".PrimaryVT", 20000.0);
    set(".SecondaryVT", 0.0);
    set(".PrimaryCT", 0.0);
    set(".SecondaryCT", 0.0);
    apply();
    EXPECT_EQ(channel->voltageRatio(), 1.0f);
    EXPECT_EQ(channel->currentRatio(), 1.0f);
    EXPECT_EQ(log.count("Refused voltage-transformer ratio"), 1) << log.dump();
    EXPECT_EQ(log.count("Refused current-transformer ratio"), 1) << log.dump();

    set(".SecondaryVT", 100.0);
    apply();
    EXPECT_EQ(channel->voltageRatio(), 200.0f);
    set(".SecondaryVT", 0.0);
    apply();
    EXPECT_EQ(channel->voltageRatio(), 200.0f);
    // The gains and limits built from the ratios stay finite.
    for (int ch = 0; ch < 8; ++ch) {
        EXPECT_TRUE(std::isfinite(channel->dcOffsetLimits()[ch])) << ch;
    }
    EXPECT_EQ(channel->dcOffsetLimits()[0], 200.0f);
    EXPECT_FLOAT_EQ(channel->dcOffsetLimits()[4], 0.05f);
}

TEST_F(SetUpTest, AdjustPointsAreCutAndMissingOnesReportedWhereTheChannelIsFitted)
{
    oxtest::LogCapture log;
    // Channel 1 with a negative count, channel 2 with too many points.
    int points[8] = {1, -3, 25, 1, 1, 1, 1, 0};
    float gains[8 * 20];
    for (float& g : gains) {
        g = 1.0f;
    }
    ASSERT_TRUE(store->setValues("rms.adcReader.adjustNumberOfPoints", 8, 1, points));
    ASSERT_TRUE(store->setValues("rms.adcReader.adjustGain", 8, 20, gains));
    set(".CurrentChannel4", false);
    apply();
    EXPECT_EQ(log.count("Number of adjust points for Adc-Channel:2to large n=25 max:20"), 1) << log.dump();
    EXPECT_EQ(log.count("Number of adjust points for Adc-Channel:1 negative n=-3, the default point is used"), 1)
        << log.dump();
    EXPECT_EQ(log.count("No adjust points defined"), 0) << log.dump();
    // Channel 7 runs on the default point, and so does channel 1 instead
    // of a gain of 0.
    float g[8];
    channel->adjustment().getAdjustGain(g);
    EXPECT_FLOAT_EQ(g[7], 0.0003637754f);
    EXPECT_FLOAT_EQ(g[1], 0.02365f);
    // Channel 0 runs on its own point.
    EXPECT_FLOAT_EQ(g[0], 1.0f);

    set(".CurrentChannel4", true);
    apply();
    EXPECT_EQ(log.count("No adjust points defined for Adc-Channel:7"), 1) << log.dump();
}

struct MuxCase
{
    int systemType;
    int synchChannel;
    const char* aron;
    const char* mux; // "" : nothing written
};

std::string nameOf(const MuxCase& c)
{
    return "SystemType" + std::to_string(c.systemType) + "SynchChannel" + std::to_string(c.synchChannel);
}

void PrintTo(const MuxCase& c, std::ostream* os)
{
    *os << nameOf(c);
}

class MultiplexerFiles : public SetUpTest, public ::testing::WithParamInterface<MuxCase>
{
};

TEST_P(MultiplexerFiles, GetTheConfiguredChannelAndSwitch)
{
    const MuxCase m = GetParam();
    oxtest::LogCapture log;
    set(".SystemType", m.systemType);
    set(".SynchChannel", m.synchChannel);
    apply();
    EXPECT_EQ(readFile(root.path("/opt/ox/oxdev/aron-mux/current_config")), QByteArray(m.aron));
    EXPECT_EQ(readFile(root.path("/opt/ox/oxdev/frequenz-mux/current_config")), QByteArray(m.mux));
    EXPECT_EQ(log.count("Wrong sync channel:"), m.mux[0] == '\0' ? 1 : 0) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Cases, MultiplexerFiles,
                         ::testing::Values(MuxCase {10, 0, "off", "U1"}, MuxCase {7, 5, "on", "I3"},
                                           MuxCase {3, 2, "on", "U3"}, MuxCase {10, 6, "off", ""}),
                         [](const ::testing::TestParamInfo<MuxCase>& i) { return nameOf(i.param); });

// Driver paths from the configuration: a path outside the device
// directories is never opened (nor created, nor written) and is reported.
TEST_F(SetUpTest, RefusesDriverPathsOutsideTheDeviceDirectories)
{
    oxtest::LogCapture log;
    root.writeFile("/etc/ox/keep.txt", "precious");
    set(".fMuxConfig", "/etc/ox/keep.txt");
    set(".AronConfig", "/opt/ox/oxdev/../../../etc/ox/keep.txt");
    set(".adcDevice", "/etc/ox/keep.txt");
    apply();
    EXPECT_EQ(readFile(root.path("/etc/ox/keep.txt")), QByteArray("precious"));
    EXPECT_EQ(log.count("Refused path of .fMuxConfig"), 1) << log.dump();
    EXPECT_EQ(log.count("Refused path of .AronConfig"), 1) << log.dump();
    EXPECT_EQ(log.count("Refused path of .adcDevice"), 1) << log.dump();
    EXPECT_FALSE(channel->driverReader().isOpen());
    EXPECT_TRUE(channel->driverReader().devicePath().isEmpty());

    // A multiplexer file that does not exist is not created.
    set(".fMuxConfig", "/opt/ox/oxdev/frequenz-mux/other");
    apply();
    EXPECT_FALSE(QFileInfo::exists(root.path("/opt/ox/oxdev/frequenz-mux/other")));
}

// Blocks handed to the processing directly: the record checks and their
// log lines, the marks and the notices.
TEST_F(SetUpTest, ChecksMarksAndAnnouncesEachProcessedBlock)
{
    ASSERT_TRUE(channel->initialize());
    recorder.connect(*channel);
    oxtest::LogCapture log;
    auto block = [](std::int32_t second) {
        std::vector<struct_pru_sample> b(90);
        for (int i = 0; i < 90; ++i) {
            const std::int64_t ns = std::int64_t(i) * 1000000000LL / 18000;
            b[i].seconds = second;
            b[i].nanoseconds = std::int32_t(ns);
            b[i].values[0] = 1000;
        }
        return b;
    };
    std::vector<struct_pru_sample> first = block(100);
    first[3].quality = QualityFlags::AdcDevReadError;
    first[5].seconds = 0;
    first[6].seconds = 0;
    channel->processAdcSamples(first.data(), 90);
    EXPECT_EQ(log.count("[3]  Q: 128 E: 0 Utc: 100, 166666  [1000, 0, 0, 0, 0, 0, 0, 0, ]"), 1) << log.dump();
    EXPECT_EQ(log.count("Utc = 0: 2"), 1) << log.dump();

    // A clock step on the first record names the last time of the block
    // before; a configuration of the sample path marks this block.
    std::vector<struct_pru_sample> second = block(200);
    second[0].quality = QualityFlags::ClockChanged;
    set(".SystemDirection", 1);
    announceChange();
    channel->processAdcSamples(second.data(), 90);
    EXPECT_EQ(log.count("Time Changed UTC: 200,0 was:100," + std::to_string(89LL * 1000000000LL / 18000)), 1)
        << log.dump();

    std::vector<struct_pru_sample> third = block(201);
    channel->processAdcSamples(third.data(), 90);

    std::lock_guard<std::mutex> lock(recorder.mutex);
    ASSERT_EQ(recorder.notices.size(), 3u);
    const Quality expected[3] = {QualityFlags::ModuleReset, QualityFlags::ModuleConfigChanged, QualityFlags::Ok};
    // The rate over a block with a read error or a clock step carries it.
    const Quality rate[3] = {QualityFlags::ModuleReset | QualityFlags::AdcDevReadError,
                             QualityFlags::ModuleConfigChanged | QualityFlags::ClockChanged, QualityFlags::Ok};
    for (int k = 0; k < 3; ++k) {
        const ItqPointer& n = recorder.notices[size_t(k)].record;
        EXPECT_EQ(n->getQualityFlags(), expected[k]) << k;
        EXPECT_EQ(n->getValue(0), 90u * quint32(k)) << k;
        EXPECT_EQ(n->getValue(1), 90u * quint32(k + 1)) << k;
        EXPECT_EQ(recorder.samplingFrequency[size_t(k)]->getQualityFlags(), rate[k]) << k;
        EXPECT_EQ(recorder.notices[size_t(k)].quality[0].mQuality & expected[k], expected[k]) << k;
    }
    EXPECT_EQ(recorder.notices[0].record->getTimestamp().tv_sec, 100);
}

// While suspended, one warning a minute, counted from the first discarded
// block.
TEST_F(SetUpTest, WarnsOnceAMinuteWhileSuspended)
{
    oxtest::LogCapture log;
    const unsigned int t = 1798762000u;
    const struct
    {
        unsigned int now;
        int warnings;
    } steps[] = {{t, 0}, {t + 59, 0}, {t + 60, 1}, {t + 100, 1}, {t + 119, 1}, {t + 120, 2}, {t + 150, 2}};
    for (const auto& s : steps) {
        channel->ckeckSuspendMode(s.now);
        EXPECT_EQ(log.count("in Suspend Mode:(System Stopped)"), s.warnings) << s.now - t;
    }
}

struct DigestCase
{
    std::vector<unsigned int> values; // empty: no record
    int index;
    bool suspended;
    int errors; // "beyond the record" lines
};

// The values and the index, e.g. "Values07Index1", "ValuesNoneIndex0".
std::string nameOf(const DigestCase& d)
{
    std::string name = "Values";
    for (unsigned int v : d.values) {
        name += std::to_string(v);
    }
    if (d.values.empty()) {
        name += "None";
    }
    return name + "Index" + (d.index < 0 ? "Minus" : "") + std::to_string(std::abs(d.index));
}

void PrintTo(const DigestCase& d, std::ostream* os)
{
    *os << nameOf(d);
}

class DigestState : public SetUpTest, public ::testing::WithParamInterface<DigestCase>
{
};

// The suspend input: a non-zero value at the connection's index suspends;
// an index beyond the record counts as no value, with one error.
TEST_P(DigestState, SuspendsOnANonZeroValueAtTheIndex)
{
    const DigestCase d = GetParam();
    oxtest::LogCapture log;
    XtqInput<unsigned int, Quality> input;
    input.mValueIndex = d.index;
    if (!d.values.empty()) {
        input.mXtq = Itq::create(quint32(d.values.size()), timespec {1, 0});
        input.mXtq->setValues(d.values.data(), 0, d.values.size());
    }
    channel->calculateDigest_state(input);
    channel->calculateDigest_state(input); // a repeated value reports nothing new
    EXPECT_EQ(channel->isSuspended(), d.suspended);
    EXPECT_EQ(log.count("beyond the record"), d.errors) << log.dump();
    EXPECT_EQ(log.count("Enter processing suspend mode"), d.suspended ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Inputs, DigestState,
                         ::testing::Values(DigestCase {{1}, 0, true, 0}, DigestCase {{0, 7}, 1, true, 0},
                                           DigestCase {{0}, 0, false, 0}, DigestCase {{}, 0, false, 0},
                                           DigestCase {{1}, -1, false, 0}, DigestCase {{1, 1}, 2, false, 1},
                                           DigestCase {{1}, 100, false, 1}),
                         [](const ::testing::TestParamInfo<DigestCase>& i) { return nameOf(i.param); });

TEST(AcquisitionSamplingFrequency, FollowsTheBlockTimes)
{
    std::vector<struct_pru_sample> block(90);
    for (int i = 0; i < 90; ++i) {
        const std::int64_t ns = 5000000000LL + std::int64_t(i) * 1000000000LL / 18000;
        block[i].seconds = std::int32_t(ns / 1000000000);
        block[i].nanoseconds = std::int32_t(ns % 1000000000);
    }
    EXPECT_NEAR(ChannelAdcReader::calculateSamplingFrequency(block.data(), 90), 18000.0f, 0.05f);
    // Equal times give no rate instead of an infinite one.
    block[89] = block[0];
    EXPECT_EQ(ChannelAdcReader::calculateSamplingFrequency(block.data(), 90), 0.0f);
}

TEST(AcquisitionRegistration, BothClassesAreCreatedByName)
{
    EXPECT_EQ(acquisition::registerAcquisitionModuleClasses(), 2);
    for (const char* name : {"ChannelAdcReader", "ChannelAdcModuleSettings"}) {
        EXPECT_NE(QMetaType::type(name), QMetaType::UnknownType) << name;
    }
}

} // namespace
