// The central's update as the link's thread runs it while the central sits
// in its boot loader, against a stub of the update tool below the test
// root: each way the update fails gives one error line that names the
// cause, and a stop ends the tool at once. The link's passes while the
// central is away: a fault that lasts is logged at its start and its end.

#include "DeviceInterface.h"
#include "OxTestSupport.h"
#include "TestZip.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <log4cxx/level.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Named: the tests are built as one unit, beside the other files' helpers.
namespace centralupdate {

using Clock = std::chrono::steady_clock;
constexpr auto kGenerous = std::chrono::seconds(20);

class CentralUpdate : public ::testing::Test
{
protected:
    void SetUp() override { root.makeDir("/dev/ttyXSN_DFU/3"); }

    void package()
    {
        ASSERT_TRUE(xsntest::writePackage(
            root.path("/opt/ox/share/ox-xsn-central/dfu_packages/central/xsn_central_app_0x03_1_0_130.zip"),
            "xsn_central_app.bin", 8));
    }
    // The tool: records its process id, then runs the given shell lines.
    void tool(const QByteArray& body)
    {
        program("/usr/bin/nrfdfu", "echo $$ > \"" + QFile::encodeName(root.path("/nrfdfu.pid")) + "\"\n" + body);
    }
    // A shell script at an instrument path, replaced in one step (a pass
    // may be about to run it).
    void program(const QString& path, const QByteArray& body)
    {
        const QString next = root.path(path + ".new");
        root.writeFile(path + ".new", "#!/bin/sh\n" + body);
        QFile::setPermissions(next, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        ASSERT_EQ(::rename(QFile::encodeName(next).constData(), QFile::encodeName(root.path(path)).constData()), 0);
    }
    // A socket at the path: it exists, but does not open (through a link,
    // since a socket's own path is short).
    bool socketAt(const QString& path)
    {
        if (mSocketDir.isEmpty()) {
            char dir[] = "/tmp/xsnsockXXXXXX";
            if (!::mkdtemp(dir))
                return false;
            mSocketDir = dir;
            mSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s/s", dir);
            if (mSocket < 0 || ::bind(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                return false;
        }
        return QFile::link(mSocketDir + "/s", path);
    }
    void TearDown() override
    {
        if (mSocket >= 0)
            ::close(mSocket);
        if (!mSocketDir.isEmpty()) {
            QFile::remove(mSocketDir + "/s");
            QDir().rmdir(mSocketDir);
        }
    }
    // The process id the tool recorded, 0 while none.
    int toolPid() const
    {
        QFile f(root.path("/nrfdfu.pid"));
        return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toInt() : 0;
    }
    bool waitFor(const std::function<bool()>& condition) const
    {
        const auto deadline = Clock::now() + kGenerous;
        while (!condition() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return condition();
    }
    // A process that is gone or a zombie no longer runs.
    static bool running(int pid)
    {
        QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!f.open(QIODevice::ReadOnly))
            return false;
        const QByteArray stat = f.readAll();
        const int close = stat.lastIndexOf(')');
        return close > 0 && stat.size() > close + 2 && stat[close + 2] != 'Z';
    }
    // The stop of the hub, in a thread of its own: true when it returned
    // within the generous bound.
    static bool stoppedPromptly(DeviceInterface& di)
    {
        auto done = std::async(std::launch::async, [&di] { di.stopThread(); });
        const bool prompt = done.wait_for(kGenerous) == std::future_status::ready;
        done.wait();
        return prompt;
    }

    oxtest::TestRoot root;
    oxtest::LogCapture log;
    QString mSocketDir;
    int mSocket = -1;
};

TEST_F(CentralUpdate, EachFailureIsOneErrorNamingItsCause)
{
    struct Case
    {
        const char* what;
        bool package;
        const char* tool; // null: no tool installed
        std::string line;
    };
    const std::vector<Case> cases = {
        {"the tool fails", true, "echo 'CRC error on page 4'\nexit 3\n", "Update failed. CRC error on page 4"},
        {"the tool hangs", true, "exec sleep 600\n",
         "Update failed. " + root.path("/usr/bin/nrfdfu").toStdString() +
             " did not finish within 300 ms and was ended."},
        {"no tool", true, nullptr, "Update failed. "},
        {"no package", false, "exit 0\n", "Update failed. No DFU package found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(root.path("/usr/bin/nrfdfu"));
        QFile::remove(root.path("/nrfdfu.pid"));
        QFile::remove(root.path("/opt/ox/share/ox-xsn-central/dfu_packages/central/xsn_central_app_0x03_1_0_130.zip"));
        if (c.package)
            package();
        if (c.tool)
            tool(c.tool);
        log.clear();
        const int errors = TrackObject::sErrorCounter;
        DeviceInterface di(root.path("/dev/ttyXSN"), root.path("/dev/ttyXSN_DFU"));
        di.setToolTimeLimit(300);
        di.start();
        ASSERT_TRUE(waitFor([&] { return log.count(c.line, log4cxx::Level::getError()) > 0; })) << log.dump();
        if (c.tool && c.package) {
            const int pid = toolPid();
            ASSERT_NE(pid, 0);
            EXPECT_TRUE(waitFor([&] { return !running(pid); })) << "the tool still runs";
        }
        EXPECT_TRUE(stoppedPromptly(di));
        if (c.package) {
            // A failed tool is retried after a pause, which the stop ended.
            EXPECT_EQ(log.count("Update failed.", log4cxx::Level::getError()), 1) << log.dump();
            EXPECT_EQ(TrackObject::sErrorCounter - errors, 1);
        }
        EXPECT_EQ(log.count("Update done."), 0);
    }
}

// While the central is away the link's pass repeats every 200 ms (plus the
// programs' time and the pauses): a line of a fault that lasts is logged at
// its start, and once more with its passes when a pass goes without it; an
// error counts at every pass. Each case's fault, then its cure.
TEST_F(CentralUpdate, AFaultThatRepeatsPassAfterPassIsLoggedAtItsStartAndEnd)
{
    const QString central = root.path("/opt/ox/share/ox-xsn-central/dfu_packages/central/"
                                      "xsn_central_app_0x03_1_0_130.zip");
    const QString link = root.path("/dev/ttyXSN");
    auto noDfuDevice = [&] { ASSERT_TRUE(QDir(root.path("/dev/ttyXSN_DFU")).removeRecursively()); };
    auto device = [&] {
        root.writeFile("/dev/ttyXSN.new", "");
        ASSERT_EQ(::rename(QFile::encodeName(link + ".new").constData(), QFile::encodeName(link).constData()), 0);
    };
    struct Case
    {
        std::string fault; // the line at its start (its beginning)
        bool error;
        std::function<void()> make;
        std::function<void()> cure;
        std::vector<std::string> once;   // other lines of the faulty passes, logged once
        std::vector<std::string> absent; // lines the faulty passes never log
        const char* after;               // a line of the pass after the cure, null: none
    };
    const std::vector<Case> cases = {
        {"Device missing. Check if USB Babble error occured ...", false, noDfuDevice, device, {}, {}, "opened."},
        // A socket exists, but it opens as no device.
        {"Could not open device " + link.toStdString() + ".", true,
         [&] {
             noDfuDevice();
             ASSERT_TRUE(socketAt(link));
         },
         device, {}, {"Device missing."}, "opened."},
        {"Check for USB Babble error in dmesg failed.", true,
         [&] {
             noDfuDevice();
             program("/bin/bash", "exit 1\n");
         },
         [&] { program("/bin/bash", "exit 0\n"); }, {"Device missing. Check if USB Babble error occured ..."}, {},
         nullptr},
        {"Update failed. CRC error on page 4", true,
         [&] {
             package();
             tool("echo 'CRC error on page 4'\nexit 3\n");
         },
         [&] { tool("exit 0\n"); }, {"in DFU Mode.", "Start Device Firmware Update"}, {"Update done."},
         "Update done."},
        {"Update failed. No DFU package found.", true, [&] { tool("exit 0\n"); }, [&] { package(); },
         {"in DFU Mode."}, {"Start Device Firmware Update"}, "Update done."},
        {"More than one device in DFU Mode detected.", true,
         [&] {
             package();
             tool("exit 0\n");
             root.makeDir("/dev/ttyXSN_DFU/4");
         },
         [&] { ASSERT_TRUE(QDir(root.path("/dev/ttyXSN_DFU/4")).removeRecursively()); }, {},
         {"in DFU Mode.", "Start Device Firmware Update"}, "Update done."},
        // The scan before each update reads the broken package again; the
        // scan at the start counts as a pass.
        {"Can't open zip file '" + central.toStdString() + "' error", true,
         [&] {
             tool("exit 0\n");
             root.writeFile("/opt/ox/share/ox-xsn-central/dfu_packages/central/xsn_central_app_0x03_1_0_130.zip",
                            "not a zip");
         },
         [&] { package(); }, {"in DFU Mode."}, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        QFile::remove(central);
        QFile::remove(link);
        QFile::remove(root.path("/usr/bin/nrfdfu"));
        QFile::remove(root.path("/bin/bash"));
        root.makeDir("/dev/ttyXSN_DFU/3");
        c.make();
        log.clear();
        const int errors = TrackObject::sErrorCounter;
        DeviceInterface di(link, root.path("/dev/ttyXSN_DFU"));
        di.setPauses(0, 0);
        di.start();
        ASSERT_TRUE(waitFor([&] { return di.passes() >= 3; })) << log.dump();
        const std::string ended = " passes in a row: " + c.fault;
        // The fault's lines, its end not counted.
        auto starts = [&] {
            const auto level = c.error ? log4cxx::Level::getError() : log4cxx::Level::getInfo();
            return log.count(c.fault, level) - log.count(ended, level);
        };
        EXPECT_EQ(starts(), 1) << log.dump();
        for (const std::string& line : c.once)
            EXPECT_EQ(log.count(line), 1) << line << "\n" << log.dump();
        for (const std::string& line : c.absent)
            EXPECT_EQ(log.count(line), 0) << line << "\n" << log.dump();
        // The cause gone: the fault's end with the passes it lasted.
        c.cure();
        ASSERT_TRUE(waitFor([&] { return log.count(ended) > 0; })) << log.dump();
        const int counted = TrackObject::sErrorCounter - errors;
        int passes = 0;
        for (const oxtest::LogLine& line : log.lines())
            if (line.message.find(ended) != std::string::npos)
                passes = std::stoi(line.message.substr(line.message.find("Ended after ") + 12));
        EXPECT_GE(passes, 3) << log.dump();
        EXPECT_EQ(counted, c.error ? passes : 0) << "every pass counts as an error";
        EXPECT_EQ(log.count(ended), 1) << log.dump();
        EXPECT_EQ(starts(), 1) << log.dump();
        if (c.after) {
            EXPECT_GE(log.count(c.after), 1) << log.dump();
        }
        EXPECT_TRUE(stoppedPromptly(di));
    }
}

TEST_F(CentralUpdate, AStopEndsTheToolAtOnce)
{
    package();
    tool("exec sleep 600\n");
    DeviceInterface di(root.path("/dev/ttyXSN"), root.path("/dev/ttyXSN_DFU"));
    di.start();
    ASSERT_TRUE(waitFor([&] { return toolPid() != 0 && running(toolPid()); })) << log.dump();
    const int pid = toolPid();
    // Within the tool's 30 s, not at their end.
    EXPECT_TRUE(stoppedPromptly(di));
    EXPECT_FALSE(running(pid)) << "the stop left the tool running";
    EXPECT_EQ(log.count("Update ended by the stop of the hub."), 1) << log.dump();
    EXPECT_EQ(log.count("Update failed."), 0);
}

} // namespace centralupdate
