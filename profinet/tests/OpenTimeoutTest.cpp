// Waiting for a file that a trigger makes, and the option board's reset.

#include "OxTestSupport.h"
#include "open_timeout.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <log4cxx/level.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The triggers take no arguments, so they learn the paths through these globals, which SetUp sets
// for each test.
std::string gTarget;    // the file the trigger makes
std::string gUnrelated; // a file made before it

int makeTargetAtOnce()
{
    const int fd = open(gTarget.c_str(), O_CREAT | O_WRONLY, 0644);
    close(fd);
    return 0;
}

// Makes an unrelated file first, then (from another thread, after the
// unrelated one exists) the target.
void* makeLater(void*)
{
    const int u = open(gUnrelated.c_str(), O_CREAT | O_WRONLY, 0644);
    close(u);
    makeTargetAtOnce();
    return nullptr;
}
// Joined by the test that starts it, so the thread has ended before that test's directory goes.
pthread_t gLater;
int makeUnrelatedThenTarget()
{
    // pthread_create returns 0 on success, which serves as the trigger's own result. The files
    // appear while the caller goes on to wait.
    return pthread_create(&gLater, nullptr, makeLater, nullptr);
}

int makeOnlyUnrelated()
{
    const int u = open(gUnrelated.c_str(), O_CREAT | O_WRONLY, 0644);
    close(u);
    return 0;
}

class OpenTimeoutTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Makes the directory only; the target is missing until a test or a trigger creates it.
        root.makeDir("/run/wait");
        gTarget = root.path("/run/wait/target").toStdString();
        gUnrelated = root.path("/run/wait/other").toStdString();
    }
    oxtest::TestRoot root;
};

TEST_F(OpenTimeoutTest, AnExistingFileOpensAtOnce)
{
    makeTargetAtOnce();
    // With neither a time limit nor a trigger this is a plain open.
    const int fd = open_timeout(gTarget.c_str(), O_RDONLY, nullptr, nullptr);
    EXPECT_GE(fd, 0);
    close(fd);
}

TEST_F(OpenTimeoutTest, ReturnsTheFileTheTriggerMakesAtOnce)
{
    // An upper bound of 30 seconds, not a delay: the call returns as soon as the file is there.
    struct timeval t = {30, 0};
    const int fd = open_timeout(gTarget.c_str(), O_RDONLY, &t, makeTargetAtOnce);
    EXPECT_GE(fd, 0);
    close(fd);
}

TEST_F(OpenTimeoutTest, IgnoresUnrelatedNewFilesAndReturnsItsOwn)
{
    struct timeval t = {30, 0};
    const int fd = open_timeout(gTarget.c_str(), O_RDONLY, &t, makeUnrelatedThenTarget);
    pthread_join(gLater, nullptr);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(gUnrelated)));
    close(fd);
}

TEST_F(OpenTimeoutTest, TimesOutWhenOnlyUnrelatedFilesAppear)
{
    // The second field is in microseconds, so the wait lasts 0.2 seconds.
    struct timeval t = {0, 200000};
    EXPECT_EQ(open_timeout(gTarget.c_str(), O_RDONLY, &t, makeOnlyUnrelated), -1);
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(gUnrelated)));
}

TEST_F(OpenTimeoutTest, WithoutATimeOutAMissingFileFailsAtOnce)
{
    // A trigger that would make the file shows whether a wait was started.
    EXPECT_EQ(open_timeout(gTarget.c_str(), O_RDONLY, nullptr, makeTargetAtOnce), -1);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(gTarget))) << "no trigger, no thread";
}

TEST_F(OpenTimeoutTest, OtherOpenErrorsFailWithoutWaiting)
{
    struct timeval t = {30, 0};
    // A directory opened for writing: EISDIR, not a missing file.
    EXPECT_EQ(open_timeout(root.path("/run/wait").toStdString().c_str(), O_WRONLY, &t, makeTargetAtOnce), -1);
    // The trigger would have made the target, so its absence shows that the trigger was not
    // called.
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(gTarget)));
}

TEST_F(OpenTimeoutTest, ResetWritesZeroBytesToTheResetDevice)
{
    oxtest::LogCapture log;
    // An empty ordinary file takes the place of the device, so any byte written to it would show
    // in its size.
    root.writeFile("/opt/ox/oxdev/reset-opt-profinet", "");
    reset_opt_profinet();
    EXPECT_EQ(QFileInfo(root.path("/opt/ox/oxdev/reset-opt-profinet")).size(), 0);
    EXPECT_EQ(log.count("reset_opt_profinet"), 0) << log.dump();
}

TEST_F(OpenTimeoutTest, AMissingResetDeviceIsLoggedAndCounted)
{
    oxtest::LogCapture log;
    reset_opt_profinet();
    EXPECT_EQ(log.count("reset_opt_profinet(): Cannot open '/opt/ox/oxdev/reset-opt-profinet': No such file",
                        log4cxx::Level::getError()),
              1)
        << log.dump();
}

TEST_F(OpenTimeoutTest, MissingPathStopsOnItsCheck)
{
    // The call runs in a child process, which must die with "pathname" in its error output; the
    // test program itself goes on.
    EXPECT_DEATH(open_timeout(nullptr, O_RDONLY, nullptr, nullptr), "pathname");
}

} // namespace
