// The kernel watchdog against files below the test's root: never a real
// watchdog device.
#include "KernelWatchdog.h"

#include "OxTestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

TEST(KernelWatchdog, MarkerFileKeepsTheDeviceClosed)
{
    oxtest::TestRoot root;
    root.writeFile("/etc/nowatchdog", "");
    root.writeFile("/dev/watchdog", "");
    KernelWatchdog watchdog;
    EXPECT_FALSE(watchdog.start());
    EXPECT_EQ(watchdog.descriptor(), -1);
    EXPECT_FALSE(watchdog.feed());
    EXPECT_FALSE(watchdog.setTimeout(600));
    int status = 42;
    EXPECT_FALSE(watchdog.getBootStatus(&status));
    EXPECT_EQ(status, 42);
    EXPECT_TRUE(watchdog.stop());
    EXPECT_EQ(contentOf(root.path("/dev/watchdog")), QByteArray()) << "nothing written";
}

TEST(KernelWatchdog, MissingDeviceIsNotOpened)
{
    oxtest::TestRoot root;
    KernelWatchdog watchdog;
    EXPECT_FALSE(watchdog.setTimeout(600)) << "before start";
    EXPECT_FALSE(watchdog.start());
    EXPECT_EQ(watchdog.descriptor(), -1);
    EXPECT_FALSE(watchdog.feed());
    EXPECT_TRUE(watchdog.stop());
}

// A plain file stands in for the device: it opens, refuses the watchdog
// requests, and shows what was written to it.
TEST(KernelWatchdog, StopDisarmsWithTheMagicCharacterOnce)
{
    oxtest::TestRoot root;
    root.writeFile("/dev/watchdog", "");
    {
        KernelWatchdog watchdog;
        ASSERT_TRUE(watchdog.start());
        const int fd = watchdog.descriptor();
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(watchdog.start()) << "already open";
        EXPECT_EQ(watchdog.descriptor(), fd) << "no second descriptor";
        EXPECT_FALSE(watchdog.feed());
        EXPECT_FALSE(watchdog.setTimeout(3600));
        int status = 7;
        EXPECT_FALSE(watchdog.getBootStatus(&status));
        EXPECT_EQ(status, 7);

        EXPECT_TRUE(watchdog.stop());
        EXPECT_EQ(watchdog.descriptor(), -1);
        EXPECT_EQ(contentOf(root.path("/dev/watchdog")), QByteArray("V"));
        EXPECT_TRUE(watchdog.stop()) << "second stop does nothing";
        EXPECT_EQ(contentOf(root.path("/dev/watchdog")), QByteArray("V"));
    }
    // The destructor disarms an open device.
    root.writeFile("/dev/watchdog", "");
    {
        KernelWatchdog watchdog;
        ASSERT_TRUE(watchdog.start());
    }
    EXPECT_EQ(contentOf(root.path("/dev/watchdog")), QByteArray("V"));
}

// With standard input closed the device gets descriptor 0, which is open
// and armed all the same.
TEST(KernelWatchdog, DescriptorZeroIsAnOpenDevice)
{
    oxtest::TestRoot root;
    root.writeFile("/dev/watchdog", "");
    const int savedStdin = ::dup(0);
    ASSERT_GE(savedStdin, 0);
    ::close(0);
    KernelWatchdog watchdog;
    const bool started = watchdog.start();
    const int fd = watchdog.descriptor();
    const bool stopped = watchdog.stop();
    ::dup2(savedStdin, 0);
    ::close(savedStdin);
    EXPECT_TRUE(started);
    EXPECT_EQ(fd, 0);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(contentOf(root.path("/dev/watchdog")), QByteArray("V"));
}

} // namespace
