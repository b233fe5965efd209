// The central's update as the link's thread runs it while the central sits
// in its boot loader, against a stub of the update tool below the test
// root: each way the update fails gives one error line that names the
// cause, and a stop ends the tool at once.

#include "DeviceInterface.h"
#include "OxTestSupport.h"
#include "TestZip.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <log4cxx/level.h>

#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>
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
        root.writeFile("/usr/bin/nrfdfu", "#!/bin/sh\necho $$ > \"" + QFile::encodeName(root.path("/nrfdfu.pid")) +
                                               "\"\n" + body);
        QFile::setPermissions(root.path("/usr/bin/nrfdfu"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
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
             " did not finish within 300 ms and was ended (failed updates in a row: 1)"},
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

// While the central stays in its boot loader the update's pass repeats every
// 200 ms: a fault of the pass is one error line at its start and one line
// with its count at its end, each pass counted as an error.
TEST_F(CentralUpdate, AFaultThatRepeatsPassAfterPassIsLoggedAtItsStartAndEnd)
{
    struct Case
    {
        const char* fault;
        bool package;
        const char* second; // a second device in DFU mode, null: none
    };
    const Case cases[] = {
        {"Update failed. No DFU package found.", false, nullptr},
        {"More than one device in DFU Mode detected.", true, "/dev/ttyXSN_DFU/4"},
    };
    tool("exit 0\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const QString central = root.path("/opt/ox/share/ox-xsn-central/dfu_packages/central/"
                                          "xsn_central_app_0x03_1_0_130.zip");
        QFile::remove(central);
        if (c.package)
            package();
        if (c.second)
            root.makeDir(c.second);
        log.clear();
        const int errors = TrackObject::sErrorCounter;
        DeviceInterface di(root.path("/dev/ttyXSN"), root.path("/dev/ttyXSN_DFU"));
        di.start();
        // Pass after pass, each one counted.
        ASSERT_TRUE(waitFor([&] { return TrackObject::sErrorCounter - errors >= 3; })) << log.dump();
        EXPECT_EQ(log.count(c.fault, log4cxx::Level::getError()), 1) << log.dump();
        EXPECT_EQ(log.count("in DFU Mode."), c.second ? 0 : 1) << "the device's line once" << log.dump();
        EXPECT_EQ(log.count("Start Device Firmware Update"), 0);
        // The cause gone: its end with the passes it lasted, then the update.
        if (c.second)
            ASSERT_TRUE(QDir(root.path(c.second)).removeRecursively());
        else
            package();
        ASSERT_TRUE(waitFor([&] { return log.count("Update done.") > 0; })) << log.dump();
        const int counted = TrackObject::sErrorCounter - errors;
        EXPECT_EQ(log.count("Ended after " + std::to_string(counted) + " passes in a row: " + c.fault), 1)
            << log.dump();
        EXPECT_EQ(log.count(c.fault, log4cxx::Level::getError()), 1) << log.dump();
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
