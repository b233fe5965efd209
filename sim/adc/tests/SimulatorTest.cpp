// ox-simulator as a process, reached through the transport seam exactly as
// the sampling-driver reader reaches it.

#include "AdcDeviceFormat.h"
#include "AdcTransport.h"
#include "OxTestSupport.h"
#include "SimulatorSocketTransport.h"
#include "UnixSocketAddress.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cmath>
#include <functional>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using oxadc::AdcTransport;
using oxadc::SampleRecord;
using Clock = std::chrono::steady_clock;

const char* kThreePhase = R"("channels": {
    "U1": {"rms": 230, "angle": 0}, "U2": {"rms": 230, "angle": -120}, "U3": {"rms": 230, "angle": 120},
    "I1": {"rms": 5, "angle": -30}, "I2": {"rms": 5, "angle": -150}, "I3": {"rms": 5, "angle": 90}})";

std::string scenario(const std::string& extra, const std::string& pacing = "fast")
{
    return "{\"name\": \"test\", \"frequency\": 50, \"start\": \"2027-01-01T00:09:30Z\", \"pacing\": \"" + pacing +
           "\", " + kThreePhase + (extra.empty() ? "" : ", ") + extra + "}";
}

bool isSocket(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool exists(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// One simulator process with its scenario and log in a private root.
class SimulatorProcess
{
public:
    // The socket below the root, however deep the root lies: socket paths
    // of any length are served and reached.
    explicit SimulatorProcess(oxtest::TestRoot& root, const QString& socket = QStringLiteral("/dev/adc-sim"))
        : mRoot(root)
    {
        socketPath = root.path(socket).toStdString();
        QDir().mkpath(QFileInfo(root.path(socket)).path());
        logPath = root.path("/var/log/ox-simulator.log").toStdString();
        root.makeDir("/var/log");
    }
    ~SimulatorProcess()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }

    // Starts with the scenario text; true once the socket serves.
    bool start(const std::string& scenarioText, std::vector<std::string> extra = {})
    {
        const std::string file = mRoot.path("/etc/ox/scenario.json").toStdString();
        mRoot.writeFile("/etc/ox/scenario.json", QByteArray::fromStdString(scenarioText));
        std::vector<std::string> args = {OX_SIMULATOR_PATH, "--scenario", file, "--socket", socketPath};
        args.insert(args.end(), extra.begin(), extra.end());
        const std::size_t served = servingLines();
        return spawn(args) && waitServing(served);
    }
    // Lines of the log that say a simulator serves: a socket left by an
    // earlier process exists before the new one serves.
    std::size_t servingLines() const
    {
        const std::string text = log();
        std::size_t n = 0;
        for (std::size_t at = text.find("ox-simulator: serving "); at != std::string::npos;
             at = text.find("ox-simulator: serving ", at + 1)) {
            ++n;
        }
        return n;
    }
    bool spawn(const std::vector<std::string>& args)
    {
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0;
    }
    bool waitServing(std::size_t servedBefore)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            if (isSocket(socketPath) && servingLines() > servedBefore) {
                return true;
            }
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                exitStatus = status;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Exit code after the signal (or of a process that ended by itself).
    int stop(int signal = SIGTERM)
    {
        if (pid > 0) {
            ::kill(pid, signal);
        }
        return waitExit();
    }
    int waitExit()
    {
        if (pid > 0) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = -1;
            exitStatus = status;
        }
        return WIFEXITED(exitStatus) ? WEXITSTATUS(exitStatus) : 128 + WTERMSIG(exitStatus);
    }
    std::string log() const
    {
        QFile f(QString::fromStdString(logPath));
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    }

    std::string socketPath;
    std::string logPath;
    pid_t pid = -1;
    int exitStatus = 0;

private:
    oxtest::TestRoot& mRoot;
};

std::unique_ptr<AdcTransport> connect(const SimulatorProcess& sim)
{
    int error = 0;
    auto t = AdcTransport::open(sim.socketPath, &error);
    EXPECT_TRUE(t) << "open: " << error;
    if (t) {
        EXPECT_EQ(t->kind(), AdcTransport::Kind::SimulatorSocket);
    }
    return t;
}

QJsonObject status(AdcTransport& t)
{
    std::string json;
    EXPECT_TRUE(static_cast<oxadc::SimulatorSocketTransport&>(t).queryStatus(json));
    return QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
}

// The configuration block as the reader builds it from the presets.
std::array<unsigned char, 48> configBlock(int frequency, unsigned decimation, unsigned osc, bool fixedRate,
                                          std::uint32_t counter)
{
    const std::uint32_t p50[12] = {0, 0, 82, 360, 11930465, 2000000, 2380952, 1724138, 10000000, 1000000, 29800, 3};
    const std::uint32_t p60[12] = {0, 0, 82, 300, 14316558, 1666667, 1980198, 1438849, 10000000, 1000000, 29800, 3};
    const std::uint32_t* p = frequency == 60 ? p60 : p50;
    std::array<unsigned char, 48> block{};
    for (int i = 0; i < 12; ++i) {
        oxadc::putWord(block.data(), i, p[i]);
    }
    oxadc::putWord(block.data(), 0, counter);
    oxadc::putWord(block.data(), 1, (fixedRate ? 1u : 0u) | (decimation << 6) | (frequency == 60 ? 0x400u : 0u));
    oxadc::putWord(block.data(), 4, p[4] / osc);
    return block;
}

std::int64_t timeOf(const SampleRecord& r)
{
    return static_cast<std::int64_t>(r.seconds) * 1000000000LL + r.nanoseconds;
}

// One block of n records; the read's error number in *error.
std::vector<SampleRecord> readBlock(AdcTransport& t, std::size_t n, int* error, int timeoutMs = 2000)
{
    std::vector<unsigned char> bytes(n * oxadc::kRecordSize);
    *error = t.readExact(bytes.data(), bytes.size(), timeoutMs);
    std::vector<SampleRecord> out;
    if (*error == 0) {
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back(oxadc::decodeRecord(bytes.data() + i * oxadc::kRecordSize));
        }
    }
    return out;
}

// Reset and the start-up discard of the acquisition: blocks whose first
// record carries ModuleReset are thrown away, and the block that ends the
// phase too. Returns the first block after it.
std::vector<SampleRecord> resetAndSettle(AdcTransport& t, std::size_t n = 90)
{
    EXPECT_EQ(t.request(oxadc::kReqReset, nullptr), 0);
    int error = 0;
    for (int i = 0; i < 100; ++i) {
        auto block = readBlock(t, n, &error);
        EXPECT_EQ(error, 0);
        if (error != 0) {
            return {};
        }
        if ((block[0].quality & oxadc::kQualityModuleReset) == 0) {
            return readBlock(t, n, &error);
        }
    }
    ADD_FAILURE() << "the stream never settled after the reset";
    return {};
}

class Simulator : public ::testing::Test
{
protected:
    oxtest::TestRoot root;
    SimulatorProcess sim{root};
};

TEST_F(Simulator, ServesTheReaderStreamAndARequestOnlyClientOnOneDevice)
{
    ASSERT_TRUE(sim.start(scenario(R"("digitalInputs": [{"at": 0, "value": 5}])"))) << sim.log();
    auto reader = connect(sim);
    auto requester = connect(sim);
    ASSERT_TRUE(reader && requester);

    auto block = configBlock(50, 0, 1, false, 1);
    ASSERT_EQ(requester->request(oxadc::kReqPruConfig, block.data()), 0);

    std::vector<SampleRecord> stream = resetAndSettle(*reader);
    ASSERT_EQ(stream.size(), 90u);
    for (std::uint32_t b = 1; b <= 20; ++b) {
        int error = 0;
        auto next = readBlock(*reader, 90, &error);
        ASSERT_EQ(error, 0) << "block " << b;
        stream.insert(stream.end(), next.begin(), next.end());
        // The trigger container's requests between the reader's blocks.
        std::uint32_t peri[4] = {};
        std::uint32_t digi[4] = {};
        ASSERT_EQ(requester->request(oxadc::kReqPeripheral, peri), 0);
        EXPECT_NEAR(1e8 / peri[0], 50.0, 1e-3);
        ASSERT_EQ(requester->request(oxadc::kReqDigitalIn, digi), 0);
        EXPECT_EQ(digi[0], 5u);
        std::uint32_t flags = 0x100 + b;
        ASSERT_EQ(requester->request(oxadc::kReqQualityFlags, &flags), 0);
        // The reader's own requests between its reads (answered from the
        // registers the stream carries).
        SampleRecord sums;
        ASSERT_EQ(reader->request(oxadc::kReqSquareSums, &sums), 0);
        std::uint32_t readerPeri[4] = {};
        ASSERT_EQ(reader->request(oxadc::kReqPeripheral, readerPeri), 0);
        EXPECT_NEAR(1e8 / readerPeri[0], 50.0, 1e-3);
    }
    // One continuous stream: 18000 samples per second and a period mark
    // every 360 samples.
    std::size_t lastMark = 0;
    bool haveMark = false;
    for (std::size_t i = 1; i < stream.size(); ++i) {
        ASSERT_NEAR(static_cast<double>(timeOf(stream[i]) - timeOf(stream[i - 1])), 1e9 / 18000.0, 1.0) << i;
        EXPECT_EQ(stream[i].quality, 0u) << i;
        if (stream[i].event & oxadc::kEventPeriodMark) {
            if (haveMark) {
                EXPECT_EQ(i - lastMark, 360u);
            }
            lastMark = i;
            haveMark = true;
        }
    }
    EXPECT_TRUE(haveMark);

    // A requester that watches the registers gets them without the stream.
    auto watcher = connect(sim);
    ASSERT_TRUE(watcher);
    watcher->watchRegisters();
    std::uint32_t watched[4] = {};
    for (int b = 0; b < 100 && watched[0] == 0; ++b) {
        int error = 0;
        readBlock(*reader, 90, &error);
        ASSERT_EQ(error, 0);
        ASSERT_EQ(watcher->request(oxadc::kReqPeripheral, watched), 0);
    }
    EXPECT_NEAR(1e8 / watched[0], 50.0, 1e-3);

    QJsonObject s = status(*requester);
    EXPECT_EQ(s["configurations"].toInt(), 1);
    EXPECT_EQ(s["qualityFlags"].toInt(), 0x100 + 20);
    EXPECT_EQ(s["qualityFlagWrites"].toInt(), 20);
    // Each word with the stream position it arrived at: after the blocks
    // read before it, in order.
    const QJsonArray history = s["qualityFlagHistory"].toArray();
    ASSERT_EQ(history.size(), 20);
    double previous = 0.0;
    for (int k = 0; k < history.size(); ++k) {
        const QJsonObject w = history[k].toObject();
        EXPECT_EQ(w["word"].toInt(), 0x100 + k + 1) << k;
        const double position = w["position"].toDouble();
        EXPECT_GE(position, 90.0 * (k + 2)) << k;
        EXPECT_GE(position, previous) << k;
        previous = position;
    }
    EXPECT_FALSE(s["multipleConfigurationSources"].toBool());
    const QJsonArray clients = s["clients"].toArray();
    ASSERT_EQ(clients.size(), 3);
    EXPECT_TRUE(clients[0].toObject()["reads"].toBool());
    EXPECT_FALSE(clients[1].toObject()["reads"].toBool());
    EXPECT_FALSE(clients[2].toObject()["reads"].toBool()) << "the watcher gets no samples";

    // When both send configurations the device notes the second source.
    block = configBlock(50, 0, 1, false, 1);
    ASSERT_EQ(reader->request(oxadc::kReqPruConfig, block.data()), 0);
    EXPECT_TRUE(status(*requester)["multipleConfigurationSources"].toBool());
    EXPECT_NE(sim.log().find("sends configurations too"), std::string::npos) << sim.log();
    EXPECT_EQ(sim.stop(), 0);
}

struct ConfigCase
{
    int frequency;
    unsigned decimation;
    unsigned osc;
    bool fixedRate;
    double effectivePerPeriod;
    double stepNs; // between consecutive samples afterwards (scenario signal 50 Hz)
};

std::string nameOf(const ConfigCase& c)
{
    return "Preset" + std::to_string(c.frequency) + "HzDecimation" + std::to_string(c.decimation) + "Osc" +
           std::to_string(c.osc) + (c.fixedRate ? "FixedRate" : "Synchronised");
}

void PrintTo(const ConfigCase& c, std::ostream* os)
{
    *os << nameOf(c);
}

class SimulatorConfig : public Simulator, public ::testing::WithParamInterface<ConfigCase>
{
};

TEST_P(SimulatorConfig, TheBlockIsDecodedAndSetsTheSampling)
{
    const ConfigCase c = GetParam();
    ASSERT_TRUE(sim.start(scenario(""))) << sim.log();
    auto t = connect(sim);
    ASSERT_TRUE(t);
    auto block = configBlock(c.frequency, c.decimation, c.osc, c.fixedRate, 7);
    ASSERT_EQ(t->request(oxadc::kReqPruConfig, block.data()), 0);

    const QJsonObject cfg = status(*t)["configuration"].toObject();
    EXPECT_TRUE(cfg["received"].toBool());
    EXPECT_EQ(cfg["counter"].toInt(), 7);
    EXPECT_EQ(cfg["decimation"].toInt(), c.decimation == 0 ? 1 : static_cast<int>(c.decimation));
    EXPECT_EQ(cfg["oscillatorFactor"].toInt(), static_cast<int>(c.osc));
    EXPECT_EQ(cfg["sixtyHz"].toBool(), c.frequency == 60);
    EXPECT_EQ(cfg["samplesPerPeriod"].toInt(), c.frequency == 60 ? 300 : 360);
    EXPECT_EQ(cfg["fixedRate"].toBool(), c.fixedRate);
    EXPECT_DOUBLE_EQ(cfg["effectiveSamplesPerPeriod"].toDouble(), c.effectivePerPeriod);

    const std::vector<SampleRecord> r = resetAndSettle(*t, 60);
    ASSERT_EQ(r.size(), 60u);
    for (std::size_t i = 1; i < r.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(timeOf(r[i]) - timeOf(r[i - 1])), c.stepNs, 1.0) << i;
    }
    EXPECT_EQ(sim.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, SimulatorConfig,
    ::testing::Values(ConfigCase{50, 0, 1, false, 360, 1e9 / 18000.0},
                      ConfigCase{50, 5, 1, false, 72, 1e9 / 3600.0},
                      ConfigCase{50, 1, 2, true, 720, 1e9 / 36000.0},
                      // 60 Hz preset on 50 Hz signals, fixed rate at the nominal 1e8 / 1666667 Hz.
                      ConfigCase{60, 5, 1, true, 60, 1e9 / (60 * (1e8 / 1666667))},
                      // Synchronised, the rate follows the signal within the preset's range (50.5 Hz up).
                      ConfigCase{60, 0, 1, false, 300, 1e9 / (300 * (1e8 / 1980198))}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return nameOf(info.param); });

TEST_F(Simulator, RequestsItCannotHonourAreRefusedWithTheirErrorNumber)
{
    ASSERT_TRUE(sim.start(scenario(""))) << sim.log();
    auto t = connect(sim);
    ASSERT_TRUE(t);
    struct Case
    {
        std::uint32_t request;
        std::array<unsigned char, 48> argument;
        int error;
        const char* message;
    };
    auto badWord3 = configBlock(50, 0, 1, false, 1);
    oxadc::putWord(badWord3.data(), 3, 123);
    std::array<unsigned char, 48> two{};
    oxadc::putWord(two.data(), 0, 2);
    const Case cases[] = {
        {0x7899, {}, ENOTTY, "the device has no such request"},
        {oxadc::kReqPruConfig, configBlock(50, 15, 1, false, 1), EINVAL, "decimation rate 15 is outside 0 to 14"},
        {oxadc::kReqPruConfig, badWord3, EINVAL, "word 3: 123 samples per period"},
        {oxadc::kReqPruConfig, configBlock(50, 0, 3, false, 1), 0, ""},
        {oxadc::kReqDigitalOut, two, EINVAL, "digital output word 2"},
    };
    for (const Case& c : cases) {
        auto arg = c.argument;
        EXPECT_EQ(t->request(c.request, arg.data()), c.error) << std::hex << c.request;
        EXPECT_EQ(errno, c.error);
        if (c.message[0] != '\0') {
            EXPECT_NE(sim.log().find(c.message), std::string::npos) << sim.log();
        }
    }
    const QJsonObject s = status(*t);
    EXPECT_EQ(s["refusedRequests"].toInt(), 4);
    // A refused block leaves the accepted one in force.
    EXPECT_EQ(s["configuration"].toObject()["oscillatorFactor"].toInt(), 3);
    EXPECT_EQ(s["configurations"].toInt(), 1);
    EXPECT_EQ(sim.stop(), 0);
}

TEST_F(Simulator, OverflowFailsReadsUntilAResetAndTheResetIsMarked)
{
    ASSERT_TRUE(sim.start(scenario(R"("faults": [{"kind": "overflow", "at": 0.5}])"))) << sim.log();
    auto t = connect(sim);
    ASSERT_TRUE(t);
    int error = 0;
    std::size_t blocks = 0;
    std::int64_t lastTime = 0;
    while (blocks < 1000) {
        auto b = readBlock(*t, 90, &error);
        if (error != 0) {
            break;
        }
        lastTime = timeOf(b.back());
        ++blocks;
    }
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(blocks, 100u); // 0.5 s of samples arrived before it
    // Nothing more arrives until the reader resets the driver.
    EXPECT_EQ(t->waitReadable(200), ETIMEDOUT);
    std::uint32_t ring[4] = {};
    ASSERT_EQ(t->request(oxadc::kReqRingStatus, ring), 0);
    EXPECT_EQ(ring[1], 1u); // one overflow

    ASSERT_EQ(t->request(oxadc::kReqReset, nullptr), 0);
    std::vector<bool> flagged;
    for (int i = 0; i < 4; ++i) {
        auto b = readBlock(*t, 90, &error);
        ASSERT_EQ(error, 0);
        if (i == 0) {
            EXPECT_GT(timeOf(b[0]), lastTime); // the clock never runs back
        }
        flagged.push_back((b[0].quality & oxadc::kQualityModuleReset) != 0);
        for (const SampleRecord& r : b) {
            EXPECT_EQ((r.quality & oxadc::kQualityModuleReset) != 0, i < 2);
        }
    }
    EXPECT_EQ(flagged, (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(status(*t)["resets"].toInt(), 1);
    EXPECT_EQ(sim.stop(), 0);
}

TEST_F(Simulator, InjectedReadErrorsFailSingleReads)
{
    ASSERT_TRUE(sim.start(scenario(R"("faults": [{"kind": "readError", "at": 0.1, "count": 2}])"))) << sim.log();
    auto t = connect(sim);
    ASSERT_TRUE(t);
    std::vector<int> results;
    for (int i = 0; i < 24; ++i) {
        int error = 0;
        readBlock(*t, 90, &error);
        results.push_back(error);
    }
    std::vector<int> expected(24, 0);
    expected[20] = EIO;
    expected[21] = EIO;
    EXPECT_EQ(results, expected);
    EXPECT_EQ(sim.stop(), 0);
}

TEST_F(Simulator, AReaderThatFallsBehindOverflowsTheDriverRing)
{
    ASSERT_TRUE(sim.start(scenario(R"("driver": {"ringRecords": 360})", "realtime"))) << sim.log();
    auto t = connect(sim);
    ASSERT_TRUE(t);
    t->waitReadable(0); // subscribes
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int error = 0;
    for (int i = 0; i < 1000 && error == 0; ++i) {
        readBlock(*t, 90, &error);
    }
    EXPECT_EQ(error, EFBIG);
    EXPECT_NE(sim.log().find("ring buffer overflow"), std::string::npos);
    EXPECT_EQ(sim.stop(), 0);
}

// The stream says how it is paced before its first samples: the fast pace
// waits for its readers (a reader may hold it), the real-time pace, like
// the device, does not.
TEST_F(Simulator, TheStreamSaysWhetherItWaitsForItsReaders)
{
    for (const char* pacing : {"fast", "realtime"}) {
        SCOPED_TRACE(pacing);
        ASSERT_TRUE(sim.start(scenario("", pacing))) << sim.log();
        auto t = connect(sim);
        ASSERT_TRUE(t);
        EXPECT_FALSE(t->freeRunning()); // nothing said yet
        int error = 0;
        readBlock(*t, 90, &error);
        ASSERT_EQ(error, 0);
        EXPECT_EQ(t->freeRunning(), std::string(pacing) == "fast");
        t.reset();
        EXPECT_EQ(sim.stop(), 0);
    }
}

// Under a speed limit the fast stream never runs ahead of the limit,
// counted from the connection on (the first block may come at once).
TEST_F(Simulator, ASpeedLimitHoldsTheFastStreamBack)
{
    ASSERT_TRUE(sim.start(scenario(R"("speedLimit": 2)"))) << sim.log();
    EXPECT_NE(sim.log().find("at most 2.000000 seconds of signal a second"), std::string::npos) << sim.log();
    const auto connected = Clock::now();
    auto t = connect(sim);
    ASSERT_TRUE(t);
    int error = 0;
    const std::vector<SampleRecord> first = readBlock(*t, 90, &error);
    ASSERT_EQ(error, 0);
    std::vector<SampleRecord> last;
    for (int i = 0; i < 100 && error == 0; ++i) {
        last = readBlock(*t, 90, &error);
    }
    ASSERT_EQ(error, 0);
    const double elapsed = std::chrono::duration<double>(Clock::now() - connected).count();
    const double signal = static_cast<double>(timeOf(last.back()) - timeOf(first.front())) * 1e-9;
    EXPECT_GT(signal, 0.49); // 101 blocks of 90 samples at 18,000 a second
    EXPECT_LE(signal, 2.0 * elapsed + 90.0 / 18000.0) << "elapsed " << elapsed;
    EXPECT_EQ(sim.stop(), 0);
}

// A reader that goes away and comes back (the program restarted) gets the
// stream at the limit again, not the time nobody read in one burst.
TEST_F(Simulator, ASpeedLimitHoldsAfterTheReaderCameBack)
{
    ASSERT_TRUE(sim.start(scenario(R"("speedLimit": 1)"))) << sim.log();
    int error = 0;
    {
        auto first = connect(sim);
        ASSERT_TRUE(first);
        readBlock(*first, 90, &error);
        ASSERT_EQ(error, 0);
    }
    // Gone for longer than the signal read below lasts.
    const auto gone = Clock::now();
    while (Clock::now() - gone < std::chrono::milliseconds(1500)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto t = connect(sim);
    ASSERT_TRUE(t);
    const auto connected = Clock::now();
    const std::vector<SampleRecord> first = readBlock(*t, 90, &error);
    ASSERT_EQ(error, 0);
    std::vector<SampleRecord> last;
    for (int i = 0; i < 100 && error == 0; ++i) {
        last = readBlock(*t, 90, &error);
    }
    ASSERT_EQ(error, 0);
    const double elapsed = std::chrono::duration<double>(Clock::now() - connected).count();
    const double signal = static_cast<double>(timeOf(last.back()) - timeOf(first.front())) * 1e-9;
    EXPECT_GT(signal, 0.49);
    // What the queue and the socket held at the connection comes at once.
    EXPECT_LE(signal, elapsed + 1000.0 / 18000.0) << "elapsed " << elapsed;
    EXPECT_EQ(sim.stop(), 0);
}

// The record file holds the stream as produced: every record a reader got
// is in it, byte for byte and in order, and the file is complete after the
// stop. An unwritable file refuses the start.
// The voltage-event bits of the quality-flag word mark exactly the samples
// generated from its arrival until the next word clears them; the word's
// other bits mark nothing.
TEST_F(Simulator, TheVoltageEventWordMarksTheSamplesTakenWhileItIsSet)
{
    ASSERT_TRUE(sim.start(scenario(""))) << sim.log();
    auto reader = connect(sim);
    auto requester = connect(sim);
    ASSERT_TRUE(reader && requester);
    // The sample number of a record: the preset 18,000 samples per second
    // from the scenario's start.
    const std::int64_t startNs = 1798762170LL * 1000000000LL; // 2027-01-01T00:09:30Z
    const auto number = [&](const SampleRecord& r) {
        return static_cast<std::int64_t>(std::llround(static_cast<double>(timeOf(r) - startNs) * 18000.0 / 1e9));
    };
    struct Step
    {
        std::uint32_t word;
        std::uint32_t marks;
    };
    const Step steps[] = {{0x00200000u | 0x100u, 0x00200000u}, {0x00000000u, 0u}, {0x00E00000u, 0x00E00000u},
                          {0x00400000u, 0x00400000u}, {0x00000100u, 0u}};
    std::vector<std::pair<std::int64_t, std::uint32_t>> changes; // (first sample, marks)
    std::vector<SampleRecord> stream;
    int error = 0;
    for (const Step& step : steps) {
        // Each word lasts for samples of its own: read on until the stream
        // holds samples generated after the previous word (on a loaded
        // machine the generator may not have moved on during 12 blocks).
        const std::int64_t previous = changes.empty() ? 0 : changes.back().first;
        for (int b = 0; b < 1000 && (b < 12 || number(stream.back()) < previous + 90); ++b) {
            const auto block = readBlock(*reader, 90, &error);
            ASSERT_EQ(error, 0);
            stream.insert(stream.end(), block.begin(), block.end());
        }
        ASSERT_GE(number(stream.back()), previous + 90) << "the stream reached past the previous word";
        std::uint32_t word = step.word;
        ASSERT_EQ(requester->request(oxadc::kReqQualityFlags, &word), 0);
        const QJsonArray history = status(*requester)["qualityFlagHistory"].toArray();
        ASSERT_FALSE(history.isEmpty());
        changes.emplace_back(static_cast<std::int64_t>(history.last().toObject()["position"].toDouble()), step.marks);
    }
    // The stream runs ahead of the reader by what the driver queues: read on
    // until well past the last word.
    for (int b = 0; b < 1000 && number(stream.back()) < changes.back().first + 1080; ++b) {
        const auto block = readBlock(*reader, 90, &error);
        ASSERT_EQ(error, 0);
        stream.insert(stream.end(), block.begin(), block.end());
    }
    ASSERT_GE(number(stream.back()), changes.back().first + 1080) << "the stream reached past the last word";
    std::size_t marked = 0;
    for (const SampleRecord& r : stream) {
        const std::int64_t n = number(r);
        std::uint32_t want = 0;
        for (const auto& change : changes) {
            if (n >= change.first) {
                want = change.second;
            }
        }
        ASSERT_EQ(r.quality, want) << "sample " << n;
        marked += want != 0 ? 1 : 0;
    }
    EXPECT_GT(marked, 0u);
}

TEST_F(Simulator, TheRecordFileHoldsEveryRecordTheReaderGot)
{
    const std::string file = root.path("/var/log/stream.rec").toStdString();
    ASSERT_TRUE(sim.start(scenario(R"("harmonics": [{"order": 5, "percent": 4}])"), {"--record", file}))
        << sim.log();
    auto t = connect(sim);
    ASSERT_TRUE(t);
    int error = 0;
    std::vector<SampleRecord> got;
    for (int i = 0; i < 40 && error == 0; ++i) {
        const std::vector<SampleRecord> block = readBlock(*t, 90, &error);
        got.insert(got.end(), block.begin(), block.end());
    }
    ASSERT_EQ(error, 0);
    t.reset();
    ASSERT_EQ(sim.stop(), 0) << sim.log();

    QFile f(QString::fromStdString(file));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    ASSERT_EQ(bytes.size() % static_cast<int>(oxadc::kRecordSize), 0);
    std::vector<SampleRecord> recorded;
    for (int at = 0; at < bytes.size(); at += static_cast<int>(oxadc::kRecordSize)) {
        recorded.push_back(oxadc::decodeRecord(reinterpret_cast<const unsigned char*>(bytes.constData()) + at));
    }
    ASSERT_GE(recorded.size(), got.size());
    std::size_t first = 0;
    while (first < recorded.size() && timeOf(recorded[first]) != timeOf(got.front())) {
        ++first;
    }
    ASSERT_LE(first + got.size(), recorded.size()) << "the first record read is not in the file";
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(std::memcmp(&recorded[first + i], &got[i], sizeof(SampleRecord)), 0) << "record " << i;
    }
    for (std::size_t i = 1; i < recorded.size(); ++i) {
        ASSERT_GT(timeOf(recorded[i]), timeOf(recorded[i - 1])) << "record " << i;
    }

    SimulatorProcess refused(root);
    EXPECT_TRUE(refused.spawn({OX_SIMULATOR_PATH, "--scenario", root.path("/etc/ox/scenario.json").toStdString(),
                               "--socket", root.path("/dev/adc-sim2").toStdString(), "--record",
                               root.path("/no/such/folder/stream.rec").toStdString()}));
    EXPECT_EQ(refused.waitExit(), 1);
    EXPECT_NE(refused.log().find("cannot write the record file"), std::string::npos) << refused.log();
    EXPECT_FALSE(exists(root.path("/dev/adc-sim2").toStdString()));
}

TEST_F(Simulator, TerminationEndsCleanlyAndRemovesTheSocket)
{
    ASSERT_TRUE(sim.start(scenario("", "realtime"))) << sim.log();
    auto t = connect(sim);
    ASSERT_TRUE(t);
    int error = 0;
    readBlock(*t, 90, &error);
    EXPECT_EQ(error, 0);

    // A second simulator on the same path is refused; the first keeps serving.
    SimulatorProcess second(root);
    EXPECT_TRUE(second.spawn({OX_SIMULATOR_PATH, "--scenario", root.path("/etc/ox/scenario.json").toStdString(),
                              "--socket", sim.socketPath}));
    EXPECT_EQ(second.waitExit(), 1);
    EXPECT_NE(second.log().find("already served"), std::string::npos) << second.log();
    readBlock(*t, 90, &error);
    EXPECT_EQ(error, 0);

    EXPECT_EQ(sim.stop(SIGTERM), 0);
    EXPECT_FALSE(exists(sim.socketPath));
    // The reader takes what was sent before and then sees the device gone.
    for (int i = 0; i < 1000 && error == 0; ++i) {
        readBlock(*t, 90, &error);
    }
    EXPECT_EQ(error, ENODEV);
}

// A root as deep as a clone in a CI runner's folder can be: the socket path
// is longer than a socket address holds; the simulator serves it, replaces
// its stale socket, and the reader reaches it.
TEST(SimulatorDeepPath, ServesAndIsReachedAtAPathLongerThanASocketAddress)
{
    oxtest::TestRoot root;
    const QString deep = QStringLiteral("/ci/") + QString(60, QLatin1Char('d')) + QStringLiteral("/") +
                         QString(60, QLatin1Char('e')) + QStringLiteral("/dev/adc-sim");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "fresh" : "over the socket of an ended simulator");
        SimulatorProcess sim(root, deep);
        ASSERT_GT(sim.socketPath.size(), sizeof(sockaddr_un::sun_path));
        ASSERT_TRUE(sim.start(scenario(""))) << sim.log();
        auto t = connect(sim);
        ASSERT_TRUE(t);
        int error = 0;
        readBlock(*t, 90, &error);
        EXPECT_EQ(error, 0);
        if (run == 0) {
            EXPECT_EQ(sim.stop(SIGKILL), 128 + SIGKILL); // leaves its socket behind
            EXPECT_TRUE(isSocket(sim.socketPath));
        } else {
            EXPECT_EQ(sim.stop(), 0);
            EXPECT_FALSE(exists(sim.socketPath));
        }
    }
}

TEST_F(Simulator, AClientSpeakingGarbageIsDroppedAndTheOthersGoOn)
{
    ASSERT_TRUE(sim.start(scenario(""))) << sim.log();
    auto good = connect(sim);
    ASSERT_TRUE(good);
    int error = 0;
    readBlock(*good, 90, &error);
    ASSERT_EQ(error, 0);
    struct Garbage
    {
        std::uint32_t type;
        std::uint32_t length;
        const char* message;
    };
    for (const Garbage g : {Garbage{0x55, 0, "unknown frame type 0x55"}, Garbage{0x02, 4, "request without number"},
                            Garbage{0x02, 100000, "frame of 100000 bytes"}}) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(oxunix::connectTo(fd, sim.socketPath), 0);
        std::vector<unsigned char> frame(8 + std::min<std::uint32_t>(g.length, 16), 0);
        oxadc::putWord(frame.data(), 0, g.type);
        oxadc::putWord(frame.data(), 1, g.length);
        ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
        // The simulator closes the connection: the peer reads the end.
        unsigned char byte = 0;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << g.message;
        ::close(fd);
        EXPECT_NE(sim.log().find(g.message), std::string::npos) << sim.log();
    }
    readBlock(*good, 90, &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(status(*good)["clients"].toArray().size(), 1);
    EXPECT_EQ(sim.stop(), 0);
}

// The service script as the acquisition runs it: start and stop, each
// harmless when repeated.
TEST(SimulatorService, InitScriptStartsAndStopsTheSimulator)
{
    oxtest::TestRoot root;
    const std::string script = std::string(OX_SOURCE_TREE) + "/deploy/init.d/ox-simulator";
    const std::string env = std::string("OX_SIMULATOR_BIN=") + OX_SIMULATOR_PATH + " OX_SIMULATOR_SCENARIO=" +
                            OX_SOURCE_TREE + "/deploy/scenarios/default.json ";
    auto run = [&](const char* command) { return std::system((env + "/bin/sh " + script + " " + command).c_str()); };
    const std::string socket = root.path("/dev/adc-sim").toStdString();
    // Whatever happens below, the service does not outlive the test.
    struct StopAtEnd
    {
        std::function<int(const char*)> run;
        ~StopAtEnd() { run("stop"); }
    } stopAtEnd{run};
    EXPECT_EQ(run("stop"), 0); // nothing running
    EXPECT_EQ(run("start"), 0);
    EXPECT_TRUE(isSocket(socket));
    // In a session of its own: a signal to the caller's process group (a
    // shell's kill of the program's job, Ctrl-C) does not end it before the
    // program.
    QFile pidFile(root.path("/run/ox-simulator.pid"));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const pid_t pid = static_cast<pid_t>(pidFile.readAll().trimmed().toInt());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::getsid(pid), pid);
    EXPECT_NE(::getpgid(pid), ::getpgrp());
    EXPECT_EQ(run("start"), 0); // already running
    EXPECT_EQ(run("status"), 0);
    auto t = AdcTransport::open(socket);
    ASSERT_TRUE(t);
    int error = 0;
    readBlock(*t, 90, &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(run("stop"), 0);
    EXPECT_FALSE(exists(socket));
    EXPECT_NE(run("status"), 0);
}

struct BadScenario
{
    const char* content; // nullptr: no file at all
    const char* message;
};

// A case's name from the message it expects: words of letters and digits
// joined by underscores ("frequency: is missing" -> "frequency_is_missing").
std::string nameOfMessage(const char* message)
{
    std::string name;
    for (const char* c = message; *c != '\0'; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) {
            name += *c;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    while (!name.empty() && name.back() == '_') {
        name.pop_back();
    }
    return name;
}

void PrintTo(const BadScenario& b, std::ostream* os)
{
    *os << nameOfMessage(b.message);
}

class MalformedScenario : public Simulator, public ::testing::WithParamInterface<BadScenario>
{
};

TEST_P(MalformedScenario, IsRefusedWithAClearMessageAndNoSocket)
{
    const BadScenario b = GetParam();
    if (b.content != nullptr) {
        EXPECT_FALSE(sim.start(b.content));
    } else {
        EXPECT_TRUE(sim.spawn({OX_SIMULATOR_PATH, "--scenario", root.path("/etc/ox/none.json").toStdString(),
                               "--socket", sim.socketPath}));
    }
    EXPECT_EQ(sim.waitExit(), 2);
    EXPECT_NE(sim.log().find("scenario refused"), std::string::npos) << sim.log();
    EXPECT_NE(sim.log().find(b.message), std::string::npos) << sim.log();
    EXPECT_FALSE(exists(sim.socketPath));

    // The check alone says the same before anything is started.
    const std::string file =
        root.path(b.content != nullptr ? "/etc/ox/scenario.json" : "/etc/ox/none.json").toStdString();
    const std::size_t before = sim.log().size();
    ASSERT_TRUE(sim.spawn({OX_SIMULATOR_PATH, "--check", "--scenario", file, "--socket", sim.socketPath}));
    EXPECT_EQ(sim.waitExit(), 2);
    const std::string said = sim.log().substr(before);
    EXPECT_NE(said.find("scenario refused"), std::string::npos) << said;
    EXPECT_NE(said.find(b.message), std::string::npos) << said;
    EXPECT_FALSE(exists(sim.socketPath));
}

TEST_F(Simulator, TheCheckOfAGoodScenarioAnswers0AndServesNothing)
{
    root.writeFile("/etc/ox/scenario.json", QByteArray::fromStdString(scenario("")));
    ASSERT_TRUE(sim.spawn({OX_SIMULATOR_PATH, "--check", "--scenario", root.path("/etc/ox/scenario.json").toStdString(),
                           "--socket", sim.socketPath}));
    EXPECT_EQ(sim.waitExit(), 0) << sim.log();
    EXPECT_FALSE(exists(sim.socketPath));
}

INSTANTIATE_TEST_SUITE_P(Files, MalformedScenario,
                         ::testing::Values(BadScenario{"{\"frequency\": 50, ", "not valid JSON"},
                                           BadScenario{"{\"frequency\": 50, \"harmonics\": [{\"order\": 5}]}",
                                                       "harmonics[0]: needs exactly one of 'percent' and 'rms'"},
                                           BadScenario{nullptr, "cannot read"}),
                         [](const ::testing::TestParamInfo<BadScenario>& info) {
                             return nameOfMessage(info.param.message);
                         });

} // namespace
