/*
 * Runs Progress against a test root holding real FIFOs and a shell script in place of netstat. A
 * test makes the FIFOs, opens a reader on those that should receive something, calls progress,
 * state or loaded, and then compares the bytes drained from the reader, the signals caught by
 * spies and the errors logged. The reader has to be open before the call, since a command that
 * finds none is dropped. Other tests check how the netstat listing is judged and that foreign
 * objects in /tmp stay untouched.
 */
#include "OxTestSupport.h"
#include "Progress.h"
#include "TrackObject.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A reader on a FIFO, opened before the browser writes, so that the
// browser's non-blocking open finds it.
class FifoReader
{
public:
    explicit FifoReader(const QString& path)
    {
        // O_NONBLOCK lets the read end open at once without a writer. A blocking open would wait
        // for one, and the writer runs later on this same thread.
        mFd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK);
    }
    ~FifoReader()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    bool isOpen() const { return mFd >= 0; }
    QByteArray take()
    {
        QByteArray all;
        char buffer[256];
        ssize_t n;
        // Ends at 0, when no writer has the FIFO open, or at -1, when it is open but empty. What
        // was read is gone, so the next call returns only newer commands.
        while ((n = ::read(mFd, buffer, sizeof(buffer))) > 0)
            all.append(buffer, static_cast<int>(n));
        return all;
    }

private:
    int mFd = -1;
};

class ProgressTest : public ::testing::Test
{
protected:
    // Replaces the 30 s default, so that a stuck listing fails a test after 5 s.
    ProgressTest() : progress(&manager) { progress.setListenerTimeout(5000); }

    QString makeFifo(const QString& instrumentPath)
    {
        const QString full = root.path(instrumentPath);
        // Drops the last path component: /tmp/psplash_fifo needs the directory /tmp.
        root.makeDir(instrumentPath.section(QLatin1Char('/'), 0, -2));
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
        // returning QString does not allow.
        EXPECT_EQ(::mkfifo(full.toLocal8Bit().constData(), 0600), 0) << full.toStdString();
        return full;
    }
    // /bin/netstat of the root: prints the given listing.
    void netstat(const QByteArray& listing)
    {
        root.writeFile("/bin/netstat.out", listing);
        stub("exec cat '" + root.path("/bin/netstat.out").toLocal8Bit() + "'\n");
    }
    void stub(const QByteArray& body)
    {
        root.writeFile("/bin/netstat", "#!/bin/sh\n" + body);
        // Without the owner's execute bit QProcess could not start the script.
        QFile::setPermissions(root.path("/bin/netstat"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                             QFileDevice::ExeOwner);
    }

    oxtest::TestRoot root;
    oxtest::LogCapture log;
    // Declared before progress, which keeps a bare pointer to it: the manager is built first and
    // destroyed last.
    QNetworkAccessManager manager;
    Progress progress;
};

const QByteArray kHeader = "Active Internet connections (only servers)\n"
                           "Proto Recv-Q Send-Q Local Address           Foreign Address         State\n";
const QByteArray kUnix = "Active UNIX domain sockets (only servers)\n"
                         "Proto RefCnt Flags       Type       State         I-Node   Path\n"
                         "unix  2      [ ACC ]     STREAM     LISTENING     1234     /run/dbus/system_bus_socket\n";

TEST_F(ProgressTest, TheListenerIsAnHttpServiceOnTcp)
{
    struct Case
    {
        const char* name;
        QByteArray lines;
        bool listener;
    };
    const std::vector<Case> cases = {
        {"http", "tcp        0      0 *:http                  *:*                     LISTEN\n", true},
        {"https also matches", "tcp        0      0 *:https                 *:*                     LISTEN\n", true},
        {"tcp6 http", "tcp6       0      0 [::]:ssh                [::]:*                  LISTEN\n"
                      "tcp        0      0 *:http                  *:*                     LISTEN\n", true},
        {"numeric port", "tcp        0      0 *:80                    *:*                     LISTEN\n"
                         "tcp        0      0 0.0.0.0:80              0.0.0.0:*               LISTEN\n", false},
        {"as net-tools prints it", "tcp        0      0 0.0.0.0:http            0.0.0.0:*               LISTEN\n",
         false},
        {"no tcp line", "udp        0      0 *:http                  *:*\n", false},
        {"nothing", "", false},
        {"behind a NUL byte", QByteArray("udp 0 0 *:bootpc *:*\n\0tcp 0 0 *:http *:* LISTEN\n", 48), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        netstat(kHeader + c.lines + kUnix);
        EXPECT_EQ(progress.checkListener(), c.listener);
    }
    EXPECT_EQ(log.count("Starting process timeout"), 0);
}

TEST_F(ProgressTest, AListingThatNeverEndsOrNeverStartsIsATimeout)
{
    progress.setListenerTimeout(200);
    // With exec the shell becomes sleep, so the kill after the timeout ends sleep itself.
    // Otherwise it would hit only the shell and leave a child running.
    stub("exec sleep 600\n");
    // The counter is static and shared with other tests, so only its growth is compared.
    const int errors = TrackObject::sErrorCounter;
    EXPECT_FALSE(progress.checkListener());
    EXPECT_EQ(log.count("Starting process timeout", log4cxx::Level::getError()), 1) << log.dump();
    EXPECT_EQ(TrackObject::sErrorCounter - errors, 1);

    // A program that cannot start also makes the wait fail, and so logs the same timeout message;
    // there is then no process to kill.
    QFile::remove(root.path("/bin/netstat"));
    EXPECT_FALSE(progress.checkListener());
    EXPECT_EQ(log.count("Starting process timeout"), 2) << log.dump();
    EXPECT_EQ(TrackObject::sErrorCounter - errors, 2);
}

TEST_F(ProgressTest, ALoadedPageEndsTheSplashAndIsShown)
{
    const QString mnt = makeFifo("/mnt/.psplash/psplash_fifo");
    const QString tmp = makeFifo("/tmp/psplash_fifo");
    FifoReader mntReader(mnt), tmpReader(tmp);
    ASSERT_TRUE(mntReader.isOpen() && tmpReader.isOpen());
    QSignalSpy shown(&progress, &Progress::show);
    QSignalSpy finished(&progress, &Progress::finish);
    const int errors = TrackObject::sErrorCounter;

    progress.loaded(true);

    EXPECT_EQ(shown.count(), 1);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(mntReader.take(), "QUIT\n");
    EXPECT_EQ(tmpReader.take(), "QUIT\n");
    EXPECT_EQ(TrackObject::sErrorCounter, errors);
}

TEST_F(ProgressTest, AFailedLoadEndsTheSplashAndTheBrowserAndTellsWhetherAServerListens)
{
    struct Case
    {
        const char* name;
        QByteArray listing;
        int errors;
    };
    // Each failed load logs one error, and a missing listener adds a second. So 2 stands for no
    // listener and 1 for a listener, and errors - 1 is the expected count of the "No HTTP server
    // found!" message.
    const std::vector<Case> cases = {
        {"no listener", kHeader + "tcp        0      0 *:ssh                   *:*                     LISTEN\n", 2},
        {"a listener", kHeader + "tcp        0      0 *:http                  *:*                     LISTEN\n", 1},
    };
    const QString mnt = makeFifo("/mnt/.psplash/psplash_fifo");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        netstat(c.listing);
        // The fixture's log is shared by both cases; without this the second would also count the
        // first one's messages.
        log.clear();
        FifoReader reader(mnt);
        QSignalSpy shown(&progress, &Progress::show);
        QSignalSpy finished(&progress, &Progress::finish);
        const int errors = TrackObject::sErrorCounter;

        progress.loaded(false);

        EXPECT_EQ(reader.take(), "QUIT\n");
        EXPECT_EQ(shown.count(), 0);
        EXPECT_EQ(finished.count(), 1);
        EXPECT_EQ(TrackObject::sErrorCounter - errors, c.errors);
        EXPECT_EQ(log.count("Loading Web side FAILED!", log4cxx::Level::getError()), 1) << log.dump();
        EXPECT_EQ(log.count("No HTTP server found!", log4cxx::Level::getError()), c.errors - 1) << log.dump();
    }
}

TEST_F(ProgressTest, CommandsGoToEveryFifoWithAReader)
{
    const QString tmp = makeFifo("/tmp/psplash_fifo");
    auto tmpReader = std::make_unique<FifoReader>(tmp);
    ASSERT_TRUE(tmpReader->isOpen());

    // Only the /tmp FIFO: every command goes there alone.
    progress.progress(42);
    progress.state(QStringLiteral("x"));
    progress.progress(-3);
    // The three commands arrive in order, one per line, and -3 is passed on as it is, not raised
    // to 0.
    EXPECT_EQ(tmpReader->take(), "PROGRESS 42\nSTATE x\nPROGRESS -3\n");

    // Both, one with a reader: the other is skipped, nothing blocks.
    makeFifo("/mnt/.psplash/psplash_fifo");
    // Nobody reads the /mnt FIFO, so its open fails at once and the loop goes on to the one in
    // /tmp.
    progress.state(QStringLiteral("booting the web interface"));
    EXPECT_EQ(tmpReader->take(), "STATE booting the web interface\n");

    // No reader anywhere: the command is dropped, the browser goes on.
    tmpReader.reset();
    // The show signal must not depend on whether anybody received QUIT.
    QSignalSpy shown(&progress, &Progress::show);
    progress.loaded(true);
    EXPECT_EQ(shown.count(), 1);
}

TEST_F(ProgressTest, WhatWasPlantedInTmpIsLeftAsItIs)
{
    // A FIFO with a reader elsewhere, a file as the target of a link, and
    // the FIFO the splash daemon would own.
    const QString other = makeFifo("/var/other_fifo");
    FifoReader otherReader(other);
    ASSERT_TRUE(otherReader.isOpen());
    root.writeFile("/etc/shadow", "root:secret:1:0:99999:7:::\n");
    root.makeDir("/tmp");
    const QString tmp = root.path("/tmp/psplash_fifo");

    struct Case
    {
        const char* name;
        std::function<void()> plant;
    };
    // The links are refused at the open by O_NOFOLLOW. The one to a FIFO matters most: its target
    // has a reader and belongs to this user, so the later type and owner checks would let it pass.
    // The regular file does open, but fails the FIFO check and keeps its content because nothing
    // truncates it.
    const std::vector<Case> cases = {
        {"a link to a file", [&] { ASSERT_EQ(::symlink(root.path("/etc/shadow").toLocal8Bit(), tmp.toLocal8Bit()), 0); }},
        {"a link to a FIFO", [&] { ASSERT_EQ(::symlink(other.toLocal8Bit(), tmp.toLocal8Bit()), 0); }},
        {"a regular file", [&] { root.writeFile("/tmp/psplash_fifo", "keep me\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        progress.progress(10);
        progress.loaded(true);
        EXPECT_EQ(otherReader.take(), "");
        QFile shadow(root.path("/etc/shadow"));
        ASSERT_TRUE(shadow.open(QIODevice::ReadOnly));
        EXPECT_EQ(shadow.readAll(), "root:secret:1:0:99999:7:::\n");
        if (QString::fromStdString(c.name) == QLatin1String("a regular file")) {
            QFile planted(tmp);
            ASSERT_TRUE(planted.open(QIODevice::ReadOnly));
            EXPECT_EQ(planted.readAll(), "keep me\n");
        }
        // Removes the link and not its target, which frees the name for the next case.
        ASSERT_EQ(::unlink(tmp.toLocal8Bit()), 0);
    }
}

TEST_F(ProgressTest, AFifoOfAnotherUserInTmpGetsNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a FIFO to another user needs root";
    const QString tmp = makeFifo("/tmp/psplash_fifo");
    // The test runs as root here, so an owner other than 0 is neither root nor this user, and the
    // owner check must refuse it.
    ASSERT_EQ(::chown(tmp.toLocal8Bit().constData(), 65534, 65534), 0) << std::strerror(errno);
    FifoReader reader(tmp);
    ASSERT_TRUE(reader.isOpen());
    progress.progress(42);
    progress.loaded(true);
    EXPECT_EQ(reader.take(), "");

    // The same FIFO given back to root is written again.
    ASSERT_EQ(::chown(tmp.toLocal8Bit().constData(), 0, 0), 0);
    // FIFO and reader are unchanged and only the owner differs, which shows that the owner alone
    // caused the silence before.
    progress.progress(42);
    EXPECT_EQ(reader.take(), "PROGRESS 42\n");
}

} // namespace
