// The RS-485 control: the settings word it packs and the service commands it
// gives, against a stub of the supervisor's control tool below the test root.

#include "ChannelRs485.h"
#include "OxData.h"
#include "OxTestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <vector>

namespace {

class ChannelRs485Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        delete oxdata::OxData::getInstance(false);
        // The stub logs its arguments, one call a line.
        root.writeFile("/usr/bin/sv", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/sv.calls\"\n");
        QFile::setPermissions(root.path("/usr/bin/sv"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    void TearDown() override
    {
        channel.reset();
        delete oxdata::OxData::getInstance(false);
    }

    void set(const char* key, const QVariant& value)
    {
        ASSERT_TRUE(oxdata::OxData::getInstance(true)->setValue(QByteArray("rs485.communication1") + key, value));
    }

    void make()
    {
        channel = std::make_unique<ChannelRs485>();
        channel->setName("communication1");
        channel->setFullName("rs485.communication1");
        channel->initInterface(nullptr);
        QObject::connect(channel.get(), &ChannelRs485::signalSettings,
                         [this](ItqPointer r) { words.push_back(r->getValue(0)); });
    }

    // A configuration change as the framework applies it.
    void change()
    {
        channel->setGlobalConfigChangedFlag();
        channel->configure();
    }

    QStringList calls() const
    {
        QFile f(root.path("/usr/bin/sv.calls"));
        if (!f.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    oxtest::TestRoot root;
    std::unique_ptr<ChannelRs485> channel;
    std::vector<quint32> words;
};

TEST_F(ChannelRs485Test, theSettingsWordPacksTheFields)
{
    struct Case
    {
        quint32 address;
        int baud, stop, parity;
        quint32 word;
    };
    for (const Case& c : {Case {1, 19200, 1, 0, 0x024B0001u}, Case {247, 115200, 2, 2, 0x15C200F7u},
                          Case {300, 19200, 1, 0, 0x024B002Cu}}) {
        SCOPED_TRACE(c.word);
        set(".MbAddress", c.address);
        set(".Baudrate", c.baud);
        set(".StopBits", c.stop);
        set(".Parity", c.parity);
        words.clear();
        make();
        ASSERT_TRUE(channel->initialize());
        ASSERT_EQ(words.size(), 1u);
        EXPECT_EQ(words[0], c.word);
        EXPECT_EQ(ChannelRs485::packSettings(c.address, c.baud, c.stop, c.parity), c.word);
    }
    EXPECT_TRUE(calls().isEmpty()) << "no command at initialisation";
}

TEST_F(ChannelRs485Test, activatedStartsAndStopsTheService)
{
    set(".Baudrate", 19200);
    set(".Activated", 0);
    make();
    ASSERT_TRUE(channel->initialize());
    struct Step
    {
        const char* key;
        int value;
        QStringList calls;
    };
    const std::vector<Step> steps {
        {".Baudrate", 9600, {}},
        {".Activated", 1, {"start ox-modbus-server-rtu"}},
        {".Activated", 2, {"start ox-modbus-server-rtu", "stop ox-modbus-server-rtu"}},
        // Every change of the key gives a command, also one between two stops.
        {".Activated", 0, {"start ox-modbus-server-rtu", "stop ox-modbus-server-rtu", "stop ox-modbus-server-rtu"}},
        {".Parity", 1, {"start ox-modbus-server-rtu", "stop ox-modbus-server-rtu", "stop ox-modbus-server-rtu"}},
    };
    size_t records = words.size();
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.key) + "=" + std::to_string(s.value));
        set(s.key, s.value);
        change();
        EXPECT_EQ(words.size(), ++records);
        EXPECT_EQ(calls(), s.calls);
    }
}

TEST_F(ChannelRs485Test, aChangeBeforeInitialisationDoesNothing)
{
    make();
    set(".Activated", 1);
    change();
    EXPECT_TRUE(words.empty());
    EXPECT_TRUE(calls().isEmpty());
}

// The processes other than this one whose environment holds entry.
std::vector<int> processesWith(const QByteArray& entry)
{
    std::vector<int> found;
    for (const QString& name : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const int pid = name.toInt(&number);
        if (!number || pid == ::getpid()) {
            continue;
        }
        QFile environ("/proc/" + name + "/environ");
        if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(entry)) {
            found.push_back(pid);
        }
    }
    return found;
}

TEST_F(ChannelRs485Test, aHangingToolIsReportedAndEnded)
{
    root.writeFile("/usr/bin/sv", "#!/bin/sh\nexec sleep 600\n");
    make();
    ASSERT_TRUE(channel->initialize());
    channel->setCommandTimeLimit(300);
    oxtest::LogCapture log;
    set(".Activated", 1);
    // The tool inherits this mark, so that it is found whether or not its
    // shell got to run before the time limit (on a busy machine it may not).
    const QByteArray mark = "OX_HANGING_TOOL_TEST=" + QByteArray::number(::getpid());
    qputenv("OX_HANGING_TOOL_TEST", mark.mid(mark.indexOf('=') + 1));
    change();
    qunsetenv("OX_HANGING_TOOL_TEST");
    const std::string expected = "Cannot start process '" + root.path("/usr/bin/sv").toStdString() +
                                 " start ox-modbus-server-rtu': ";
    EXPECT_EQ(log.count(expected, log4cxx::Level::getError()), 1) << log.dump();
    EXPECT_EQ(processesWith(mark), std::vector<int>()) << "the tool still runs";
    EXPECT_EQ(words.size(), 2u) << "the word is sent all the same";
}

// The module runs in a thread of its own, as in the program: a service
// command that takes its time holds that thread, not the one that
// configures every module.
TEST_F(ChannelRs485Test, theCommandRunsInTheModulesThreadNotTheConfiguringOne)
{
    root.writeFile("/usr/bin/sv", "#!/bin/sh\nd=\"$(dirname \"$0\")\"\necho \"$@\" >> \"$d/sv.calls\"\n"
                                  "while [ -e \"$d/sv.hold\" ]; do sleep 0.02; done\n");
    const QString hold = root.path("/usr/bin/sv.hold");
    root.writeFile("/usr/bin/sv.hold", "");
    set(".Activated", 0);
    make();
    ASSERT_TRUE(channel->initialize());
    QThread own;
    own.start();
    channel->moveToThread(&own);
    // Should the command run here after all, the hold goes after a while,
    // so that the test fails instead of hanging.
    auto release = std::async(std::launch::async, [&hold] {
        QDeadlineTimer deadline(20000);
        while (QFile::exists(hold) && !deadline.hasExpired()) {
            QThread::msleep(20);
        }
        QFile::remove(hold);
    });
    set(".Activated", 1);
    change();
    EXPECT_TRUE(QFile::exists(hold)) << "the configuration waited for the service command";
    EXPECT_EQ(words.size(), 2u) << "the settings word goes at once";
    QDeadlineTimer deadline(20000);
    while (calls().isEmpty() && !deadline.hasExpired()) {
        QThread::msleep(20);
    }
    EXPECT_EQ(calls(), QStringList {"start ox-modbus-server-rtu"});
    // A second change while the first command still runs follows it.
    set(".Activated", 2);
    change();
    QFile::remove(hold);
    release.wait();
    deadline.setRemainingTime(20000);
    while (calls().size() < 2 && !deadline.hasExpired()) {
        QThread::msleep(20);
    }
    EXPECT_EQ(calls(), (QStringList {"start ox-modbus-server-rtu", "stop ox-modbus-server-rtu"}));
    QMetaObject::invokeMethod(
        channel.get(), [this] { channel->moveToThread(QCoreApplication::instance()->thread()); },
        Qt::BlockingQueuedConnection);
    own.quit();
    own.wait();
}

TEST_F(ChannelRs485Test, aValueWiderThanItsFieldIsReportedOnce)
{
    set(".Baudrate", 230400);
    oxtest::LogCapture log;
    make();
    ASSERT_TRUE(channel->initialize());
    set(".Parity", 1);
    change();
    EXPECT_EQ(log.count(".Baudrate 230400 does not fit", log4cxx::Level::getWarn()), 1) << log.dump();
    EXPECT_EQ(words.back(), ChannelRs485::packSettings(0, 230400 & 0x1FFFF, 0, 1));
    set(".Baudrate", 460800);
    change();
    EXPECT_EQ(log.count(".Baudrate 460800 does not fit", log4cxx::Level::getWarn()), 1);
}

// The real supervisor: runit's sv on a service directory of the test's own,
// watched by a runsvdir of the test's own. The service is down at first
// (its "down" file); ".Activated" brings it up and down again, as runsv's
// status file shows.
TEST_F(ChannelRs485Test, runitsSvStartsAndStopsTheServiceUnderRunsvdir)
{
    const QString svdir = root.path("/service");
    const QString service = svdir + "/ox-modbus-server-rtu";
    root.writeFile("/service/ox-modbus-server-rtu/run", "#!/bin/sh\nexec sleep 600\n");
    QFile::setPermissions(service + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    root.writeFile("/service/ox-modbus-server-rtu/down", "");
    QFile::remove(root.path("/usr/bin/sv"));
    ASSERT_TRUE(QFile::link("/usr/bin/sv", root.path("/usr/bin/sv")));
    qputenv("SVDIR", svdir.toLocal8Bit());

    QProcess supervisor;
    supervisor.start("/usr/bin/runsvdir", {"-P", svdir});
    ASSERT_TRUE(supervisor.waitForStarted(20000));
    auto status = [&] {
        QFile f(service + "/supervise/stat");
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
    };
    auto waitForStatus = [&](const QString& expected) {
        QDeadlineTimer deadline(20000);
        while (status() != expected && !deadline.hasExpired()) {
            QThread::msleep(20);
        }
        return status();
    };
    EXPECT_EQ(waitForStatus("down"), "down");

    set(".Activated", 0);
    make();
    ASSERT_TRUE(channel->initialize());
    set(".Activated", 1);
    change();
    EXPECT_EQ(waitForStatus("run"), "run");
    set(".Activated", 2);
    change();
    EXPECT_EQ(waitForStatus("down"), "down");

    // runsv ends with its service down; runsvdir ends its runsv on HUP.
    QProcess::execute("/usr/bin/sv", {"exit", service});
    ::kill(static_cast<pid_t>(supervisor.processId()), SIGHUP);
    EXPECT_TRUE(supervisor.waitForFinished(20000));
    qunsetenv("SVDIR");
}

} // namespace
