// The sensors' firmware update in process: SensorDFU with the package list
// of a real DeviceInterface, the update tool's stand-in on a real
// pseudo-terminal, the audit log in the test root's file.

#include "DeviceInterface.h"
#include "OxTestSupport.h"
#include "SensorDFU.h"
#include "TestZip.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <log4cxx/level.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

// Drives SensorDFU with frames handed to uplinkData() and judges it by the downlinks it emits, the
// captured log and the audit lines. A request starts the scripted tool and a 0xD1 downlink
// follows; then the tool's packets come out as 0xD3 downlinks, while 0x14 uplinks carry the
// answers back. Files below the test root steer the tool, so they must be written before the
// request that starts it. Process events arrive through the Qt event loop, which the tests turn
// while they wait.
constexpr std::uint32_t kId = 0x2A;

// Builds the 24-byte frame that asks for an update; the defaults are accepted, and each argument
// lets a test change one field. Bytes 1 and 2 give the version 2.3 that the audit line names as
// the old one, and byte 10 the hardware type that picks the package.
QByteArray request(std::uint32_t id = kId, int hw = 0x1F, int sub = 0, int bit = 0x08, int byte18 = 1)
{
    QByteArray f(24, '\0');
    f[1] = 2;
    f[2] = 3;
    std::memcpy(f.data() + 4, &id, 4);
    f[9] = static_cast<char>(sub);
    f[10] = static_cast<char>(hw);
    f[18] = static_cast<char>(byte18);
    f[20] = static_cast<char>(bit);
    f[22] = 1;
    return f;
}

QByteArray answer(const QByteArray& payload, std::uint32_t id = kId)
{
    QByteArray f(8, '\0');
    f[0] = 0x14;
    std::memcpy(f.data() + 4, &id, 4);
    return f + payload;
}

// Turns the event loop until done() holds. A plain sleep would hold up the process and signal
// handling that the conditions depend on. A condition already met returns true without a turn.
bool waitUntil(const std::function<bool()>& done, int ms = 30000)
{
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

} // namespace

class SensorDfuTest : public ::testing::Test
{
protected:
    oxtest::TestRoot root;
    oxtest::LogCapture log;
    std::unique_ptr<DeviceInterface> device;
    std::unique_ptr<SensorDFU> dfu;
    std::unique_ptr<QSignalSpy> down;

    void SetUp() override
    {
        const QString source = qEnvironmentVariable("OX_SOURCE_DIR");
        // exec puts Python in the shell's place, so the tool's exit code and signals are not
        // filtered through a shell; -B keeps bytecode files out of the source tree.
        root.writeFile("/usr/bin/nrfdfu", QString("#!/bin/sh\nOX_ROOT='%1' exec /usr/bin/python3 -B '%2/sim/nrfdfu/nrfdfu' \"$@\"\n")
                                              .arg(root.root(), source)
                                              .toUtf8());
        QFile::setPermissions(root.path("/usr/bin/nrfdfu"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        writeStdbuf(true);
        // The file name carries what the tests expect back: 0x1f matches byte 10 of request(), and
        // 4_5 becomes version 4.5 in the audit line. The member's 4660 bytes are the application
        // size in the 0xD1 frame.
        ASSERT_TRUE(xsntest::writePackage(root.path("/opt/ox/share/ox-xsn-central/dfu_packages/xsn_sensor_app_0x1f_4_5_77.zip"),
                                          "xsn_sensor_app.bin", 4660));
        device = std::make_unique<DeviceInterface>(root.path("/dev/ttyXSN"), root.path("/dev/ttyXSN_DFU"));
        dfu = std::make_unique<SensorDFU>();
        QObject::connect(dfu.get(), &SensorDFU::getDFUPackageSensor, device.get(), &DeviceInterface::getDFUPackageSensor,
                         Qt::DirectConnection);
        down = std::make_unique<QSignalSpy>(dfu.get(), &SensorDFU::downlinkData);
    }
    void TearDown() override
    {
        waitUntil([this] { return !dfu->isRunning(kId); }, 15000);
        dfu.reset();
        device.reset();
    }
    // The script drops its first argument, an option, and passes those after the program on
    // unchanged. Without the execute bit the start itself fails, which is how the tests provoke
    // error 0, QProcess::FailedToStart.
    void writeStdbuf(bool executable)
    {
        // stdbuf runs its program below the root
        root.writeFile("/usr/bin/stdbuf", QString("#!/bin/sh\nshift\nprog=\"$1\"\nshift\nexec '%1'\"$prog\" \"$@\"\n")
                                              .arg(root.root())
                                              .toUtf8());
        QFile::setPermissions(root.path("/usr/bin/stdbuf"),
                              executable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                         : QFile::ReadOwner | QFile::WriteOwner);
    }
    // Writes the tool's packets as a JSON array of hex strings: one packet of three 0x33 bytes
    // gives ["333333"]. An empty list gives [], with which the tool ends without needing an
    // answer.
    void setPackets(const QList<QByteArray>& packets)
    {
        QByteArray json = "[";
        for (int i = 0; i < packets.size(); ++i)
            json += (i ? ", \"" : "\"") + packets[i].toHex() + "\"";
        root.writeFile("/nrfdfu.packets", json + "]");
    }
    // Takes the oldest downlink not yet read, so calls must follow the order of emission. The
    // queue is looked at first because wait() reports just new emissions. After 30 seconds without
    // one, the marker fails the caller's comparison instead of takeFirst() running on an empty
    // list.
    QByteArray nextDownlink()
    {
        if (down->isEmpty() && !down->wait(30000))
            return QByteArray("<none>");
        return down->takeFirst().at(0).toByteArray();
    }
    QByteArray relayed(const QByteArray& packet)
    {
        QByteArray f(8, '\0');
        f[0] = static_cast<char>(0xD3);
        std::memcpy(f.data() + 4, &kId, 4);
        return f + packet;
    }
};

TEST_F(SensorDfuTest, FramesThatAreNoRequestStartNothing)
{
    // Each frame differs from an accepted request in one point: byte 9 set, the bit in byte 20
    // missing, byte 18 zero, one byte short, or no bytes at all.
    for (const QByteArray& f : {request(kId, 0x1F, 1), request(kId, 0x1F, 0, 0), request(kId, 0x1F, 0, 0x08, 0),
                                request().left(23), QByteArray()}) {
        dfu->uplinkData(f);
        EXPECT_FALSE(dfu->hasEntry(kId));
    }
    EXPECT_EQ(log.count("Start update"), 0);
}

TEST_F(SensorDfuTest, UpdateRelaysBothWaysAndIsAudited)
{
    setPackets({QByteArray(249, '\x11')});
    dfu->uplinkData(request());
    const QByteArray start = nextDownlink();
    QByteArray expected(12, '\0');
    expected[0] = static_cast<char>(0xD1);
    expected[4] = 0x2A;
    const std::uint32_t size = 4660;
    std::memcpy(expected.data() + 8, &size, 4);
    EXPECT_EQ(start, expected);
    EXPECT_EQ(log.count("0x2A: Process is started with application size 4660 bytes"), 1);
    // two requests while the tool runs only count
    dfu->uplinkData(request());
    dfu->uplinkData(request());
    // Three requests have been sent, but the one that started the run is not in the count.
    EXPECT_EQ(dfu->requestCount(kId), 2);
    const QByteArray packet = nextDownlink();
    EXPECT_EQ(packet.size(), 257);
    EXPECT_EQ(packet, relayed(QByteArray(249, '\x11')));
    // 0xC0 is SLIP's END byte, so this answer reaches the tool whole only if it is escaped on the
    // way.
    dfu->uplinkData(answer(QByteArray("\xC0\x01", 2)));
    ASSERT_TRUE(waitUntil([this] { return !dfu->hasEntry(kId); })) << log.dump();
    EXPECT_EQ(log.count("0x2A: answer c001"), 1) << log.dump(); // the tool's output, unframed again
    EXPECT_EQ(log.count("0x2A: End process with exit code 0"), 1);
    const QStringList audit = root.seclogLines();
    ASSERT_EQ(audit.size(), 1);
    EXPECT_TRUE(audit[0].contains("XSN sensor (2A) successfully updated from version 2.3 to 4.5")) << audit[0].toStdString();
    // arguments of the tool
    QFile calls(root.path("/nrfdfu.calls"));
    ASSERT_TRUE(calls.open(QIODevice::ReadOnly));
    const QByteArray line = calls.readLine();
    EXPECT_TRUE(line.startsWith("[\"serial\", \"-p\", \"/dev/pts/")) << line.toStdString();
    EXPECT_TRUE(line.contains("xsn_sensor_app_0x1f_4_5_77.zip\", \"-v\", \"-t\", \"10\", \"-n\", \"1\", \"-e\"]"))
        << line.toStdString();
}

TEST_F(SensorDfuTest, OverlongPacketIsDroppedAndTheNextOnePasses)
{
    setPackets({QByteArray(250, '\x22'), QByteArray(3, '\x33')});
    dfu->uplinkData(request());
    nextDownlink(); // D1
    // A dropped packet emits no downlink, so the log is the sign that the decoder has refused it.
    ASSERT_TRUE(waitUntil([this] { return log.count("Overflow on decoding slip message from terminal") == 1; }))
        << log.dump();
    dfu->uplinkData(answer("x")); // the tool waits for an answer to each packet
    EXPECT_EQ(nextDownlink(), relayed(QByteArray(3, '\x33')));
    dfu->uplinkData(answer("y"));
    ASSERT_TRUE(waitUntil([this] { return !dfu->hasEntry(kId); })) << log.dump();
}

TEST_F(SensorDfuTest, FullDecoderStartsAfreshAtTheNextPacket)
{
    // 501 bytes without END fill the decoder; the packet after them passes.
    root.writeFile("/nrfdfu.packets", "[\"raw:" + QByteArray(501, '\x44').toHex() + "\", \"" +
                                          QByteArray(4, '\x55').toHex() + "\"]");
    dfu->uplinkData(request());
    nextDownlink(); // D1
    // No answer is sent before this: unlike a normal packet, the raw entry does not make the tool
    // wait.
    EXPECT_EQ(nextDownlink(), relayed(QByteArray(4, '\x55'))) << log.dump();
    EXPECT_EQ(log.count("Failure on decoding slip message from terminal (pos=501,ret=-1)"), 1) << log.dump();
    dfu->uplinkData(answer("k"));
    ASSERT_TRUE(waitUntil([this] { return !dfu->hasEntry(kId); })) << log.dump();
}

TEST_F(SensorDfuTest, FailedRunsAreRetriedUntilTheRequestLimit)
{
    root.writeFile("/nrfdfu.exit", "1\n");
    setPackets({QByteArray("\x01", 1)});
    dfu->uplinkData(request());
    nextDownlink(); // D1
    EXPECT_EQ(nextDownlink(), relayed(QByteArray("\x01", 1)));
    // The tool is still waiting for the answer to its packet, so the run cannot end here and all
    // 300 requests are counted against it.
    for (int i = 0; i < 300; ++i)
        dfu->uplinkData(request());
    EXPECT_EQ(dfu->requestCount(kId), 300);
    dfu->uplinkData(answer("a"));
    ASSERT_TRUE(waitUntil([this] { return !dfu->isRunning(kId); })) << log.dump();
    EXPECT_TRUE(dfu->hasEntry(kId)); // 300: waits for the next request
    // A failed run that will be retried leaves no audit line; the failure is audited once the
    // entry is given up after the second run.
    EXPECT_TRUE(root.seclogLines().isEmpty());
    EXPECT_EQ(log.count("0x2A: nrfdfu diagnostics"), 1); // standard error, as errors
    dfu->uplinkData(request()); // 301: a new run
    nextDownlink();
    EXPECT_EQ(nextDownlink(), relayed(QByteArray("\x01", 1)));
    dfu->uplinkData(answer("a"));
    ASSERT_TRUE(waitUntil([this] { return !dfu->hasEntry(kId); })) << log.dump();
    const QStringList audit = root.seclogLines();
    ASSERT_EQ(audit.size(), 1);
    EXPECT_TRUE(audit[0].contains("Update of XSN sensor (2A) failed")) << audit[0].toStdString();
    // The second run failed as the first: its lines once, with their count.
    EXPECT_EQ(log.count("0x2A: End process with exit code 1", log4cxx::Level::getInfo()), 2) << log.dump();
    EXPECT_EQ(log.count("Ended after 2 runs in a row: 0x2A: End process with exit code 1"), 1) << log.dump();
}

TEST_F(SensorDfuTest, ToolThatCannotStartIsRetriedAtTheNextRequest)
{
    writeStdbuf(false);
    dfu->uplinkData(request());
    ASSERT_TRUE(waitUntil([this] { return log.count("Can't start process (error:0)") == 1; })) << log.dump();
    EXPECT_TRUE(dfu->hasEntry(kId));
    EXPECT_FALSE(dfu->isRunning(kId));
    writeStdbuf(true);
    setPackets({});
    dfu->uplinkData(request());
    // char may be signed, in which case 0xD1 would compare as -47 without the cast.
    EXPECT_EQ(static_cast<unsigned char>(nextDownlink()[0]), 0xD1);
    ASSERT_TRUE(waitUntil([this] { return !dfu->hasEntry(kId); })) << log.dump();
}

TEST_F(SensorDfuTest, AnswersWithoutATool)
{
    struct Case
    {
        const char* name;
        QByteArray frame;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"8 bytes", answer(QByteArray()), "Receive empty packet"},
        {"no entry", answer("z"), "0x2A: Not found in hash table"},
    };
    for (const auto& c : cases) {
        log.clear();
        dfu->uplinkData(c.frame);
        EXPECT_EQ(log.count(c.message), 1) << c.name;
    }
    // A sensor that goes on sending such answers: one line at the start,
    // one with the count once an answer gets past it; each counts as an
    // error.
    for (const auto& c : cases) {
        dfu->shutdown(); // the runs before end
        log.clear();
        const int errors = TrackObject::sErrorCounter;
        for (int i = 0; i < 5; ++i)
            dfu->uplinkData(c.frame);
        EXPECT_EQ(TrackObject::sErrorCounter - errors, 5) << c.name;
        EXPECT_EQ(log.count(c.message), 1) << c.name << log.dump();
        dfu->uplinkData(c.frame == cases[0].frame ? cases[1].frame : cases[0].frame);
        EXPECT_EQ(log.count(std::string("Ended after 5 answers in a row: ") + c.message), 1) << c.name << log.dump();
    }
    // a sensor without package waits: its answers find no tool
    dfu->uplinkData(request(0x77, 0x05));
    EXPECT_EQ(log.count("0x77: Can't find dfu package for sensor dfu (hw_type: 0x5)"), 1);
    dfu->uplinkData(answer("z", 0x77));
    EXPECT_EQ(log.count("0x77: Process not running anymore..."), 1);
}

// A sensor asks at every cycle: an update that fails the same way request
// after request is one line at its start and one with its count when a
// request gets past it (here: the update that then succeeds); every failed
// request counts as an error.
TEST_F(SensorDfuTest, AFailureThatRepeatsRequestAfterRequestIsLoggedAtItsStartAndEnd)
{
    const QString tool = root.path("/usr/bin/nrfdfu");
    const QString package = root.path("/opt/ox/share/ox-xsn-central/dfu_packages/xsn_sensor_app_0x1f_4_5_77.zip");
    // Each returns an action for later, with the path captured by value because the parameter is
    // gone by then. A failed ASSERT_TRUE leaves that action, not the whole test.
    auto away = [](const QString& path) { return [path] { ASSERT_TRUE(QFile::rename(path, path + ".away")); }; };
    auto back = [](const QString& path) { return [path] { ASSERT_TRUE(QFile::rename(path + ".away", path)); }; };
    struct Case
    {
        std::string fault;
        const char* passes; // what the end line counts
        std::function<void()> make;
        std::function<void()> cure;
    };
    const std::vector<Case> cases = {
        {"0x2A: Can't find nrfdfu tool", "attempts", away(tool), back(tool)},
        {"0x2A: Can't find dfu package for sensor dfu (hw_type: 0x1f)", "attempts", away(package), back(package)},
        {"Can't start process (error:0)", "runs", [this] { writeStdbuf(false); }, [this] { writeStdbuf(true); }},
    };
    setPackets({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        c.make();
        log.clear();
        const int errors = TrackObject::sErrorCounter;
        constexpr int kFailed = 4;
        for (int i = 1; i <= kFailed; ++i) {
            dfu->uplinkData(request());
            // Each attempt must be over before the next request, since a request during a run is
            // just counted and would not add a failure.
            ASSERT_TRUE(waitUntil([&] { return TrackObject::sErrorCounter - errors >= i && !dfu->isRunning(kId); }))
                << log.dump();
        }
        EXPECT_EQ(TrackObject::sErrorCounter - errors, kFailed);
        EXPECT_EQ(log.count(c.fault, log4cxx::Level::getError()), 1) << log.dump();
        EXPECT_EQ(log.count("0x2A: Start update of sensor DFU (tid:"), 1) << log.dump();
        c.cure();
        dfu->uplinkData(request());
        ASSERT_TRUE(waitUntil([this] { return !dfu->hasEntry(kId); })) << log.dump();
        EXPECT_EQ(log.count("Ended after " + std::to_string(kFailed) + " " + c.passes + " in a row: " + c.fault), 1)
            << log.dump();
        // One more than the failures: the fifth attempt, which succeeds, logs the same start line
        // and so belongs to that series.
        EXPECT_EQ(log.count("Ended after " + std::to_string(kFailed + 1) +
                            " attempts in a row: 0x2A: Start update of sensor DFU (tid:"),
                  1)
            << log.dump();
        // The summary contains the fault's text too, so a count still at one shows that it is not
        // logged as an error.
        EXPECT_EQ(log.count(c.fault, log4cxx::Level::getError()), 1) << log.dump();
        EXPECT_EQ(log.count("0x2A: End process with exit code 0"), 1);
    }
}
