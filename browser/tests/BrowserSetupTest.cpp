/*
 * Checks the URL taken from the port file, the background chosen from the device-tree node and the
 * wait for the configuration store. The first two tests rewrite one file per case and ask again,
 * so an answer kept from an earlier call would fail them. The third passes counting lambdas as
 * poll and pause, so thirty polls need no real waiting.
 */
#include "BrowserSetup.h"
#include "OxTestSupport.h"
#include "TrackObject.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(BrowserSetupTest, ThePortFileGivesTheLoopbackUrlWithAPortFrom1To65535)
{
    oxtest::TestRoot root;
    EXPECT_EQ(browser::defaultUrl(), "http://127.0.0.1") << "no port file";
    struct Case
    {
        QByteArray content;
        const char* url;
    };
    // 8081 followed by a NUL and more text counts as 8081, because the content is cut at the NUL.
    // 65535 is the last port taken and 65536 the first refused; 0x50 shows that hexadecimal is not
    // read.
    const std::vector<Case> cases = {
        {"8080\n", "http://127.0.0.1:8080"},
        {" 443 \r\n", "http://127.0.0.1:443"},
        {"1", "http://127.0.0.1:1"},
        {"65535", "http://127.0.0.1:65535"},
        {QByteArray("8081\0garbage", 12), "http://127.0.0.1:8081"},
        {"0\n", "http://127.0.0.1"},
        {"70000\n", "http://127.0.0.1"},
        {"65536", "http://127.0.0.1"},
        {"-80", "http://127.0.0.1"},
        {"http\n", "http://127.0.0.1"},
        {"80 80", "http://127.0.0.1"},
        {"0x50", "http://127.0.0.1"},
        {"", "http://127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.toStdString());
        root.writeFile("/etc/ox/server_http_port", c.content);
        EXPECT_EQ(browser::defaultUrl(), QString::fromLatin1(c.url));
    }
    // A port file that cannot be read as one.
    QFile::remove(root.path("/etc/ox/server_http_port"));
    // A directory of that name exists but cannot be read as a file.
    root.makeDir("/etc/ox/server_http_port");
    EXPECT_EQ(browser::defaultUrl(), "http://127.0.0.1");
}

TEST(BrowserSetupTest, OnlyATkvNodeNaming2600Or2601KeepsTheStandardBackground)
{
    oxtest::TestRoot root;
    EXPECT_TRUE(browser::darkBackground()) << "no node";
    struct Case
    {
        QByteArray content;
        bool dark;
    };
    // The node with a NUL before 2601 still gives the standard background: unlike the port file,
    // it is searched past a NUL.
    const std::vector<Case> cases = {
        {"ox-tkv2601-rev3", false}, {"2600", false}, {QByteArray("tkv\0" "2601\0", 9), false},
        {"", true},                 {"2602", true},  {"26 01", true},
        {"tkv2500", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.toStdString());
        root.writeFile("/proc/device-tree/chosen/ox-tkv", c.content);
        EXPECT_EQ(browser::darkBackground(), c.dark);
    }
    QFile::remove(root.path("/proc/device-tree/chosen/ox-tkv"));
    root.makeDir("/proc/device-tree/chosen/ox-tkv");
    EXPECT_TRUE(browser::darkBackground()) << "unreadable node";
}

TEST(BrowserSetupTest, TheStoreIsPolledThirtyTimesAtMost)
{
    struct Case
    {
        int loadedAt; // poll that first answers true; 0 never
        int polls;
        int pauses;
        bool ready;
    };
    // Pauses fall only between polls: loaded at poll 5 means 5 polls and 4 pauses.
    const std::vector<Case> cases = {{1, 1, 0, true}, {5, 5, 4, true}, {30, 30, 29, true}, {0, 30, 29, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loadedAt);
        oxtest::LogCapture log;
        int polls = 0, pauses = 0;
        // The count is raised before it is compared, so a loadedAt of 0 never matches.
        const bool ready = browser::waitForStore(
            TrackObject::defaultLogger(), [&] { return ++polls == c.loadedAt; }, [&] { ++pauses; });
        EXPECT_EQ(ready, c.ready);
        EXPECT_EQ(polls, c.polls);
        EXPECT_EQ(pauses, c.pauses);
        EXPECT_EQ(log.count("Liboxdata is ready", log4cxx::Level::getInfo()), c.ready ? 1 : 0) << log.dump();
        EXPECT_EQ(log.count("Liboxdata is still not ready, continue anyway", log4cxx::Level::getWarn()),
                  c.ready ? 0 : 1)
            << log.dump();
    }
}

} // namespace
