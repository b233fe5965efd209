// The start-up history on a FRAM file and the audit file of a private
// root: the boot loader's tools are stubs over a key file (and once
// libubootenv's fw_printenv/fw_setenv on a file-backed environment made by
// mkenvimage), the boot flags come through MockCoreSystem, the operator
// events are read back with sqlite3.

#include "ChannelStartup.h"

#include "DatabaseInterface.h"
#include "LoggerTestHook.h"
#include "MockCoreSystem.h"
#include "NonVolatileRegions.h"
#include "NonVolatileBase.h"
#include "OxData.h"
#include "OxTestSupport.h"
#include "QualityFlags.h"
#include "SystemServiceModules.h"
#include "TimeUtils.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <thread>

using ::testing::DoAll;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::SetArgReferee;

namespace {

// Built on first use and kept in function statics, because Qt holds argc and argv by reference for
// the whole life of the application object.
QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "ox_system_records_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Runs the event loop on the calling thread until the condition holds, and gives up with false
// after 20 s. The condition is tested before the clock and before any event is processed, so one
// that is already true returns at once with queued events still waiting.
bool eventually(const std::function<bool()>& condition)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        // Queued signals for objects of this thread are delivered here. With a plain sleep, a
        // condition that waits for such a delivery would never become true.
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Byte position of the eight-byte start-up record in the FRAM image. writeStored, readStored and
// make all use it, so that the test and the channel look at the same bytes.
constexpr int kStartupOffset = 13668;

// A test puts a stored time into the FRAM file, calls make() with the time of the new start, runs
// initialize() and then compares what was left behind: audit texts, marker file, tool calls and
// the stored record. Calling make() again in the same test plays a restart, because the files of
// the root stay as they are.
class StartupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        application();
        // Values that an earlier test set, such as sys.startup.operatorExistence, must not reach
        // this one, so the shared instance is dropped before and after each test.
        delete oxdata::OxData::getInstance(false);
        LoggerTestHook::clear();
        // The image has to exist before it is opened below. All zeros means a stored time of 0 s
        // and 0 ns, which is the "fresh record" case.
        root.writeFile(QStringLiteral("/proc/spi-fram"), QByteArray(32768, '\0'));
        // The device is opened once per process: open this root's.
        ASSERT_GE(NonVolatileBase::openFile(), 0);
        root.makeDir(QStringLiteral("/var/log"));
        // The system log runs and the audit log exists: no waiting.
        root.writeFile(QStringLiteral("/var/run/rsyslogd.pid"), "1\n");
        // Empty but present, so the line count taken by the setenv stub starts at 0.
        root.writeFile(QStringLiteral("/var/log/seclog"), "");
        stubs();
        // Without an expectation of its own a test sees a successful query with no flag set, so
        // neither the cold-start suffix nor the watchdog entry shows up in its texts.
        ON_CALL(core, getBootStatus(::testing::_)).WillByDefault(DoAll(SetArgReferee<0>(0), Return(true)));
    }

    void TearDown() override
    {
        // The channel goes while the data instance still exists; the instance is deleted last.
        channel.reset();
        LoggerTestHook::clear();
        delete oxdata::OxData::getInstance(false);
    }

    // The two tools over a key file "name=value"; each call is recorded,
    // the clearing with the number of audit lines written before it.
    void stubs()
    {
        // The path is pasted between single quotes into both scripts, so it must not contain a
        // single quote itself.
        const QByteArray d = root.path(QStringLiteral("/stub")).toUtf8();
        QDir().mkpath(QString::fromUtf8(d));
        root.writeFile(QStringLiteral("/stub/env"), "");
        // The call is logged before anything can fail, so failed calls are counted too. An unknown
        // variable ends with exit code 1, any form other than -n with 2. The expansion cuts up to
        // the first "=" only, so a value that contains "=" comes out whole.
        root.writeFile(QStringLiteral("/sbin/fw_printenv_overload"),
                       "#!/bin/sh\nd='" + d + "'\necho \"printenv $*\" >> \"$d/calls.log\"\n"
                       "[ -f \"$d/printenv.exit\" ] && exit \"$(cat \"$d/printenv.exit\")\"\n"
                       "[ \"$1\" = -n ] || exit 2\n"
                       "v=$(grep \"^$2=\" \"$d/env\") || exit 1\nprintf '%s\\n' \"${v#*=}\"\n");
        // Good for clearing only: the value is logged, but the variable's line is simply removed.
        // A forced exit code is taken before the file is touched, so a failed call leaves the
        // environment unchanged. The ";" before mv matters, since grep -v returns 1 when no line
        // remains, and with "&&" the last variable could not be removed.
        root.writeFile(QStringLiteral("/sbin/fw_setenv_overload"),
                       "#!/bin/sh\nd='" + d + "'\n"
                       "n=0; [ -f \"$OX_SECLOG_FILE\" ] && n=$(wc -l < \"$OX_SECLOG_FILE\")\n"
                       "echo \"setenv $1 [$2] after $n\" >> \"$d/calls.log\"\n"
                       "[ -f \"$d/setenv.exit\" ] && exit \"$(cat \"$d/setenv.exit\")\"\n"
                       "grep -v \"^$1=\" \"$d/env\" > \"$d/env.new\"; mv \"$d/env.new\" \"$d/env\"\n");
        // The scripts are started as programs and therefore need the execute permission.
        for (const char* p : {"/sbin/fw_printenv_overload", "/sbin/fw_setenv_overload"}) {
            ::chmod(QFile::encodeName(root.path(QString::fromLatin1(p))).constData(), 0755);
        }
    }

    // Stores seconds and then nanoseconds, four bytes each in host order. ReadWrite keeps the rest
    // of the image, where a plain WriteOnly would truncate it. A failed ASSERT leaves this helper
    // only; the calling test goes on.
    void writeStored(std::int32_t seconds, std::int32_t nanoseconds)
    {
        QFile f(root.path(QStringLiteral("/proc/spi-fram")));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.seek(kStartupOffset));
        char image[8];
        std::memcpy(image, &seconds, 4);
        std::memcpy(image + 4, &nanoseconds, 4);
        ASSERT_EQ(f.write(image, 8), 8);
    }
    // Reads through its own file handle, so it sees what has reached the file and not what the
    // channel holds in memory. EXPECT is used because ASSERT cannot stand in a function that
    // returns a value.
    std::pair<std::int32_t, std::int32_t> readStored()
    {
        QFile f(root.path(QStringLiteral("/proc/spi-fram")));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        f.seek(kStartupOffset);
        const QByteArray b = f.read(8);
        std::int32_t s = 0, n = 0;
        std::memcpy(&s, b.constData(), 4);
        std::memcpy(&n, b.constData() + 4, 4);
        return {s, n};
    }

    // The static offset is set before the channel is constructed, and the names before
    // configure(). The start time is handed in rather than taken from the clock, which makes the
    // interruption lengths exact. initialize() is left to the caller.
    ChannelStartup& make(const timespec& start)
    {
        NonVolatileStartup::mChannelOffset = kStartupOffset;
        channel = std::make_unique<ChannelStartup>();
        channel->setName("startup");
        channel->setFullName("sys.startup");
        channel->initInterface(&core);
        channel->configure();
        channel->setStartTime(start);
        // Connected before the caller runs initialize(), so the record published there is counted.
        // A new spy also starts again at 0.
        out = std::make_unique<QSignalSpy>(channel.get(), &ChannelStartup::signalOut);
        return *channel;
    }

    // The texts in the order they were written. A line that is no JSON object yields an empty
    // string, so it spoils the comparison instead of being skipped.
    QStringList texts() const
    {
        QStringList t;
        for (const QString& line : root.seclogLines()) {
            t << QJsonDocument::fromJson(line.toUtf8()).object().value(QStringLiteral("text")).toString();
        }
        return t;
    }
    // No log file means that no tool was called, and gives an empty list.
    QStringList calls()
    {
        QFile f(root.path(QStringLiteral("/stub/calls.log")));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts)
                                           : QStringList();
    }
    // The placeholder keeps an absent marker apart from an empty one.
    QByteArray marker() const
    {
        QFile f(root.path(QStringLiteral("/var/log/startup")));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
    }
    // Expected dates are formatted in the machine's own time zone, so the comparisons do not
    // depend on where the tests run. Nanoseconds are cut to whole milliseconds.
    static QString date(std::int32_t seconds, std::int32_t nanoseconds = 0)
    {
        return QDateTime::fromMSecsSinceEpoch(qint64(seconds) * 1000 + nanoseconds / 1000000).toString(Qt::TextDate);
    }
    static QByteArray local(std::int32_t seconds)
    {
        return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toLatin1();
    }

    // Members are destroyed in reverse order: the spy and the channel go before the mock that the
    // channel was given, and the root directory goes last.
    oxtest::TestRoot root;
    oxtest::LogCapture log;
    NiceMock<MockCoreSystem> core;
    std::unique_ptr<ChannelStartup> channel;
    std::unique_ptr<QSignalSpy> out;
};

// The gap between the stored time and the start decides: none or a negative one gives nothing, one
// below 10 s gives only a warning, and from 10 s on an off/on pair is written together with the
// marker file. A marker that is already there suppresses the pair.
TEST_F(StartupTest, OnOffReconstruction)
{
    const std::int32_t start = 1765000000;
    struct Case
    {
        const char* name;
        bool marker;                  // marker file present before the start
        std::int32_t storedSeconds, storedNanoseconds;
        std::int32_t startNanoseconds;
        QStringList texts;
        bool markerWritten;
        // Null means that the log is not checked for a warning in this case.
        const char* warning;
    };
    // The limit is exact to the nanosecond: from start - 10 s + 500 ns to start + 499 ns is
    // 9.999999999 s, reported as 9 and still below the limit, while equal nanoseconds give a full
    // 10 s and the pair. A stored time of 0 has no known end of the earlier run, so only the
    // power-on entry is expected.
    const Case cases[] = {
        {"fresh record", false, 0, 0, 0, {"The device was power on " + date(start)}, true, nullptr},
        {"stored time equal to the start", false, start, 5, 5, {}, false, nullptr},
        {"stored time after the start", false, start + 20, 0, 0, {}, false, nullptr},
        {"9 s", false, start - 9, 0, 0, {}, false, "The mains voltage was interrupted for 9 (less than 10) seconds"},
        {"10 s less a nanosecond", false, start - 10, 500, 499, {}, false,
         "The mains voltage was interrupted for 9 (less than 10) seconds"},
        {"exactly 10 s", false, start - 10, 0, 0,
         {"The device was power off " + date(start - 10), "The device was power on " + date(start)}, true, nullptr},
        {"marker present", true, start - 3600, 0, 0, {}, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Audit file and marker outlive a channel. Left in place, the texts of earlier cases would
        // add up, and a marker written by one case would silence the next.
        QFile::remove(root.root() + "/seclog.jsonl");
        QFile::remove(root.path(QStringLiteral("/var/log/startup")));
        if (c.marker) {
            root.writeFile(QStringLiteral("/var/log/startup"), "earlier\n");
        }
        // Has to come before initialize(), which reads this record and then stores a time of its
        // own.
        writeStored(c.storedSeconds, c.storedNanoseconds);
        log.clear();
        ChannelStartup& ch = make(timespec {start, c.startNanoseconds});
        EXPECT_TRUE(ch.initialize());
        EXPECT_EQ(texts(), c.texts);
        if (c.markerWritten) {
            // Both lines carry local time and raw seconds. For the fresh record the first line
            // shows the epoch with "(0s)".
            EXPECT_EQ(marker().toStdString(),
                      ("Last running time: " + local(c.storedSeconds) + " (" + QByteArray::number(c.storedSeconds) +
                       "s)\nStartup time:      " + local(start) + " (" + QByteArray::number(start) + "s)\n")
                          .toStdString());
        } else {
            // Where nothing is to be written, an existing marker must keep its old content byte
            // for byte.
            EXPECT_EQ(marker(), c.marker ? QByteArray("earlier\n") : QByteArray("(missing)"));
        }
        if (c.warning != nullptr) {
            EXPECT_EQ(log.count(c.warning, log4cxx::Level::getWarn()), 1);
        }
        // The record holds the time of this start now.
        EXPECT_GE(readStored().first, start);
        // The message without "(less than 10)" belongs to the 10 s case alone. The name is wrapped
        // in a std::string because comparing the char pointers would compare addresses.
        EXPECT_EQ(log.count("The mains voltage was interrupted for 10 seconds"),
                  std::string(c.name) == "exactly 10 s" ? 1 : 0);
    }
}

TEST_F(StartupTest, BootFlagsColdStartAndWatchdog)
{
    const std::int32_t start = 1765000000;
    // An expectation takes precedence over the ON_CALL default from SetUp. 0x30 sets two bits at
    // once, and the texts below show both effects: the suffix on the power-on entry and a separate
    // watchdog entry.
    EXPECT_CALL(core, getBootStatus(::testing::_)).WillRepeatedly(DoAll(SetArgReferee<0>(0x30), Return(true)));
    // A gap of 60 s is well over the 10 s limit, so the off/on pair is due.
    writeStored(start - 60, 0);
    make(timespec {start, 0});
    EXPECT_TRUE(channel->initialize());
    EXPECT_EQ(texts(), (QStringList {"The device was power off " + date(start - 60),
                                     "The device was power on " + date(start) + " (cold start)",
                                     "The device restarted after kernel watchdog timer expired"}));
    const QStringList lines = root.seclogLines();
    // Fatal on purpose, since the next checks index up to lines[2].
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(QJsonDocument::fromJson(lines[0].toUtf8()).object().value("level").toInt(), 5);
    EXPECT_EQ(QJsonDocument::fromJson(lines[2].toUtf8()).object().value("level").toInt(), 2);
    EXPECT_EQ(QJsonDocument::fromJson(lines[1].toUtf8()).object().value("user").toString(), "system");

    // A failed boot-status query: no flags.
    QFile::remove(root.root() + "/seclog.jsonl");
    // The first start left a marker, which would suppress the pair of the second.
    QFile::remove(root.path(QStringLiteral("/var/log/startup")));
    // The mock still fills in 0x30 while it returns false, so the return value alone must decide
    // that the flags are ignored. gmock tries the newest expectation first, so this one replaces
    // the one above.
    EXPECT_CALL(core, getBootStatus(::testing::_)).WillRepeatedly(DoAll(SetArgReferee<0>(0x30), Return(false)));
    writeStored(start - 60, 0);
    make(timespec {start, 0});
    EXPECT_TRUE(channel->initialize());
    EXPECT_EQ(texts(), (QStringList {"The device was power off " + date(start - 60),
                                     "The device was power on " + date(start)}));
}

// The update time lies between the stored time and the start (-60 s, -30 s, 0 s), so its entry has
// to appear between power off and power on.
TEST_F(StartupTest, FirmwareUpdateEntriesInTimeOrderAndTheVariablesClearedAfterTheReplay)
{
    const std::int32_t start = 1765000000;
    root.writeFile(QStringLiteral("/etc/ox/version.previous"), "3.24.7000-1\n");
    // The blanks around the version must not show up in the audit text.
    root.writeFile(QStringLiteral("/etc/ox/version"), "  3.25.7735-20 \n");
    // The unrelated variable shows that clearing removes just the two that were read.
    root.writeFile(QStringLiteral("/stub/env"), "nand_boot_counter=3\nnand_update_time=" +
                                                    QByteArray::number(start - 30) + "\nother=1\n");
    writeStored(start - 60, 0);
    make(timespec {start, 0});
    EXPECT_TRUE(channel->initialize());
    EXPECT_EQ(texts(), (QStringList {"The device was power off " + date(start - 60),
                                     "Firmware update from version 3.24.7000-1 to 3.25.7735-20 was on " +
                                         date(start - 30),
                                     "The device was power on " + date(start)}));
    EXPECT_TRUE(log.contains("Clear firmware boot counter (3)"));
    // Both read first, cleared only once the three entries were written.
    EXPECT_EQ(calls(), (QStringList {"printenv -n nand_boot_counter", "printenv -n nand_update_time",
                                     "setenv nand_boot_counter [] after 3", "setenv nand_update_time [] after 3"}));
    // Both variables are gone from the file itself, and the third is untouched.
    QFile env(root.path(QStringLiteral("/stub/env")));
    ASSERT_TRUE(env.open(QIODevice::ReadOnly));
    EXPECT_EQ(env.readAll(), QByteArray("other=1\n"));
}

// Reading and clearing the variables can fail without stopping the start: initialize() has to
// succeed in every case, and the outcome is taken from firmwareEventsOk().
TEST_F(StartupTest, BootLoaderVariableCases)
{
    const std::int32_t start = 1765000000;
    struct Case
    {
        const char* name;
        QByteArray env;
        const char* printExit; // exit code file of the print tool, or null
        const char* setExit;
        // Expected from firmwareEventsOk(), not from initialize().
        bool result;
        QStringList texts;
        QByteArray envAfter;
    };
    // An unset variable makes the stub exit with 1, which counts as "nothing to report" and not as
    // a failure. The value "soon" is read as 0: the entry carries the date of the epoch, and the
    // variable is cleared like a valid one.
    const Case cases[] = {
        {"not set", "", nullptr, nullptr, true, {}, ""},
        {"not a number", "nand_update_time=soon\n", nullptr, nullptr, true, {"Firmware update was on " + date(0)}, ""},
        // The entry is written; the variable stays, so the next start
        // writes it again rather than never.
        {"clearing fails", "nand_update_time=1700000000\n", nullptr, "4", false,
         {"Firmware update was on " + date(1700000000)}, "nand_update_time=1700000000\n"},
        {"print tool crashes", "nand_update_time=1700000000\n", "kill", nullptr, false, {},
         "nand_update_time=1700000000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(root.root() + "/seclog.jsonl");
        QFile::remove(root.path(QStringLiteral("/stub/calls.log")));
        QFile::remove(root.path(QStringLiteral("/stub/printenv.exit")));
        // A forced exit code would otherwise stay in force for the following cases.
        QFile::remove(root.path(QStringLiteral("/stub/setenv.exit")));
        root.writeFile(QStringLiteral("/stub/env"), c.env);
        if (c.setExit != nullptr) {
            root.writeFile(QStringLiteral("/stub/setenv.exit"), c.setExit);
        }
        if (c.printExit != nullptr) {
            // A crash: the tool kills itself.
            root.writeFile(QStringLiteral("/sbin/fw_printenv_overload"), "#!/bin/sh\nkill -KILL $$\n");
        }
        // The start is no interruption: only the firmware entries.
        writeStored(start, 0);
        log.clear();
        make(timespec {start, 0});
        // The start goes on in any case; the failure is reported.
        EXPECT_TRUE(channel->initialize());
        EXPECT_EQ(channel->firmwareEventsOk(), c.result);
        EXPECT_EQ(texts(), c.texts);
        QFile env(root.path(QStringLiteral("/stub/env")));
        ASSERT_TRUE(env.open(QIODevice::ReadOnly));
        EXPECT_EQ(env.readAll(), c.envAfter);
        // A failure is reported once for the channel, in addition to the errors logged for the
        // tool itself.
        EXPECT_EQ(log.count("Could not initialize (FirmwareUpdateEvents) ChannelStartup"), c.result ? 0 : 1);
        if (c.setExit != nullptr) {
            EXPECT_EQ(log.count("/sbin/fw_setenv_overload' failed with exit code 4", log4cxx::Level::getError()), 1);
        }
        if (c.printExit != nullptr) {
            // Two errors, because two variables are read and the crash on the first does not keep
            // the second from being tried.
            EXPECT_EQ(log.count("' terminated unexpectedly", log4cxx::Level::getError()), 2);
            // Puts the working print script back for later cases. It also empties the stub
            // environment, so it must come after the comparison with envAfter.
            stubs();
        }
    }
}

// Repeats the update case with the real tools, to show that the channel's calls suit their command
// line and not just the stubs above.
TEST_F(StartupTest, TheEnvironmentToolsOnAFileBackedEnvironment)
{
    // libubootenv's tools on an environment image, behind the wrappers the
    // platform puts at the module's paths.
    const QString dir = root.path(QStringLiteral("/uboot"));
    QDir().mkpath(dir);
    // mkenvimage turns this text into a binary image with a checksum. Its size, 0x4000, must match
    // the one in fw_env.config, since the checksum covers the whole area.
    root.writeFile(QStringLiteral("/uboot/env.txt"), "bootdelay=1\nnand_boot_counter=2\nnand_update_time=1700000000\n");
    QProcess mk;
    mk.start(QStringLiteral("/usr/bin/mkenvimage"),
             {QStringLiteral("-s"), QStringLiteral("0x4000"), QStringLiteral("-o"), dir + "/env.bin", dir + "/env.txt"});
    // The exit code is meaningful only after the process has ended.
    ASSERT_TRUE(mk.waitForFinished(30000));
    ASSERT_EQ(mk.exitCode(), 0) << mk.readAllStandardError().toStdString();
    // One line with the device or file, the offset and the size of the environment.
    root.writeFile(QStringLiteral("/uboot/fw_env.config"), (dir + "/env.bin 0x0000 0x4000\n").toUtf8());
    for (const char* tool : {"printenv", "setenv"}) {
        const QString wrapper = root.path(QStringLiteral("/sbin/fw_%1_overload").arg(QLatin1String(tool)));
        // Replaces the stub that SetUp wrote. Quoting "$@" keeps each argument whole, even an
        // empty one, and exec passes the tool's exit code straight through.
        root.writeFile(QStringLiteral("/sbin/fw_%1_overload").arg(QLatin1String(tool)),
                       "#!/bin/sh\nexec /usr/bin/fw_" + QByteArray(tool) + " -c '" + dir.toUtf8() +
                           "/fw_env.config' \"$@\"\n");
        ::chmod(QFile::encodeName(wrapper).constData(), 0755);
    }
    const std::int32_t start = 1765000000;
    // Stored time and start are equal, so no power entries mix with the firmware entry.
    writeStored(start, 0);
    make(timespec {start, 0});
    EXPECT_TRUE(channel->initialize());
    EXPECT_EQ(texts(), QStringList {"Firmware update was on " + date(1700000000)});
    EXPECT_TRUE(log.contains("Clear firmware boot counter (2)"));
    QProcess print;
    // Without a name the tool prints the whole environment. It is called directly, not through the
    // wrapper under test.
    print.start(QStringLiteral("/usr/bin/fw_printenv"), {QStringLiteral("-c"), dir + "/fw_env.config"});
    ASSERT_TRUE(print.waitForFinished(30000));
    const QByteArray all = print.readAllStandardOutput();
    EXPECT_TRUE(all.contains("bootdelay=1\n")) << all.toStdString();
    EXPECT_FALSE(all.contains("nand_update_time=1700000000")) << all.toStdString();
    EXPECT_FALSE(all.contains("nand_boot_counter=2")) << all.toStdString();

    // The next start finds nothing to report.
    QFile::remove(root.root() + "/seclog.jsonl");
    // The record now holds at least the start time, so again no power entry is due, and an empty
    // list shows that the update is not reported twice.
    make(timespec {start, 0});
    EXPECT_TRUE(channel->initialize());
    EXPECT_TRUE(texts().isEmpty());
}

// Takes the first signal argument of emission i; i must be below the spy's count.
ItqPointer at(const QSignalSpy& spy, int i) { return spy.at(i).at(0).value<ItqPointer>(); }

EtqPointer tick(std::int64_t seconds, long nanoseconds, Quality quality)
{
    return std::make_shared<Etq>(1, long(seconds), nanoseconds, quality);
}

// One channel runs through all the steps, so each step builds on the last tick, the stored time
// and the record count left by the one before it.
TEST_F(StartupTest, TicksStoreTheirTimeWriteClockEventsAndPublishTheLoggerState)
{
    // The operator events as a user reads them, from the SD card's database.
    root.makeDir(QStringLiteral("/mnt/sdcard"));
    root.writeFile(QStringLiteral("/etc/ox/database.xml"),
                   "<database schema=\"1\"><file name=\"ox-logger.db\"/><logbooks/></database>\n");
    DatabaseInterface database;
    database.setWriterMode(true);
    ASSERT_TRUE(database.initializeSDCard() && database.initialize(root.path(QStringLiteral("/etc/ox/database.xml"))));
    // Queries the database file with a separate sqlite3 process until at least count rows are
    // there. At the time limit it returns whatever was read last, so callers have to check the
    // size before they index.
    auto rows = [&](int count) {
        QStringList r;
        eventually([&] {
            QProcess sqlite;
            sqlite.start(QStringLiteral("sqlite3"),
                         {QStringLiteral("-separator"), QStringLiteral("|"), database.getDatabaseFile(),
                          QStringLiteral("SELECT time_s, time_ns, user_name, action, object FROM operator_events "
                                         "ORDER BY id")});
            sqlite.waitForFinished(10000);
            r = QString::fromUtf8(sqlite.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
            return r.size() >= count;
        });
        return r;
    };

    // Events disabled first: passed to the library, which drops them.
    ASSERT_TRUE(oxdata::OxData::getInstance(true)->setValue("sys.startup.operatorExistence", 0));
    const std::int32_t start = 1765000000;
    writeStored(start, 0);
    make(timespec {start, 0});
    EXPECT_TRUE(channel->initialize());
    // The initial state goes out at once; the registration's own delivery
    // of the same word adds nothing.
    ASSERT_EQ(out->count(), 1);
    // Kept as the reference for the changed state and for the return to it.
    const quint32 initial = at(*out, 0)->getValue(0);
    EXPECT_TRUE(log.contains("Initial logger state: " + std::to_string(initial)));
    // Gives a queued notice the chance to arrive; without this the unchanged count would prove
    // nothing.
    QCoreApplication::processEvents();
    EXPECT_EQ(out->count(), 1);

    channel->slotSecond(tick(start + 1, 0, QualityFlags::Ok));
    EXPECT_EQ(readStored(), std::make_pair(start + 1, 0));
    channel->slotSecond(tick(start + 2, 999500000, QualityFlags::ClockChanged)); // dropped (disabled)

    // Enabled: the clock set later gives 17, set back gives 16, both at the
    // last tick + 1 ms.
    ASSERT_TRUE(oxdata::OxData::getInstance(true)->setValue("sys.startup.operatorExistence", 1));
    // The running channel takes over the changed key in this order: raise the flag, configure(),
    // getNewConfiguration().
    channel->setGlobalConfigChangedFlag();
    channel->configure();
    channel->getNewConfiguration();
    // The same time as the last tick: 17; the nanoseconds carry into the
    // seconds.
    channel->slotSecond(tick(start + 2, 999500000, QualityFlags::ClockChanged));
    // Both events refer to a last tick at start + 2 s + 999500000 ns. Adding 1000000 ns gives
    // 1000500000 ns, which carries to start + 3 s and 500000 ns, the stamp of both rows.
    channel->slotSecond(tick(start - 100, 0, QualityFlags::ClockChanged));       // earlier: 16
    const QStringList r = rows(2);
    ASSERT_EQ(r.size(), 2) << r.join(" / ").toStdString();
    EXPECT_EQ(r[0], QStringLiteral("%1|500000|device|17|33").arg(start + 3));
    EXPECT_EQ(r[1], QStringLiteral("%1|500000|device|16|33").arg(start + 3));
    // The record follows the clock backwards too; it does not keep the latest time seen.
    EXPECT_EQ(readStored(), std::make_pair(start - 100, 0));

    // A tick of a failed ADC read: neither stored nor a clock event, but the
    // changed logger state goes out with the tick's time and quality.
    LoggerTestHook::set(LoggerTestHook::SdCardEjected);
    // ClockChanged is set as well, so the missing event shows that the read error takes
    // precedence.
    const Quality bad = QualityFlags::AdcDevReadError | QualityFlags::ClockChanged;
    channel->slotSecond(tick(start + 50, 0, bad));
    EXPECT_EQ(readStored(), std::make_pair(start - 100, 0));
    ASSERT_EQ(out->count(), 2);
    // Just the difference from the first state is checked, not a particular word.
    EXPECT_NE(at(*out, 1)->getValue(0), initial);
    EXPECT_EQ(at(*out, 1)->getTimestamp().tv_sec, start + 50);
    EXPECT_EQ(at(*out, 1)->getQuality(), bad);
    // The library's notice of the same change adds nothing.
    QCoreApplication::processEvents();
    EXPECT_EQ(out->count(), 2);
    // Back: the notice comes first this time and publishes it at once.
    LoggerTestHook::clear();
    // No tick is sent here, so the third record can only come from the notice delivered by the
    // event loop.
    EXPECT_TRUE(eventually([&] { return out->count() == 3; }));
    EXPECT_EQ(at(*out, 2)->getValue(0), initial);
    // With no tick behind it, the record does not inherit the bad quality of the one before.
    EXPECT_EQ(at(*out, 2)->getQuality(), QualityFlags::Ok);
    // A tick with an unchanged logger state publishes nothing.
    channel->slotSecond(tick(start + 51, 0, QualityFlags::Ok));
    EXPECT_EQ(out->count(), 3);
    // Still the two events from before: neither the failed tick nor the last one added a row.
    EXPECT_EQ(rows(2).size(), 2);
    database.close();
}

TEST_F(StartupTest, TheClassIsCreatedByItsName)
{
    // Comes before the lookups, since Qt knows a type by name only once it has been registered.
    EXPECT_EQ(systemservices::registerSystemServiceClasses(), 5);
    EXPECT_NE(QMetaType::type("ChannelStartup"), QMetaType::UnknownType);
    EXPECT_NE(QMetaType::type("ChannelSystemInfo"), QMetaType::UnknownType);
}

} // namespace
