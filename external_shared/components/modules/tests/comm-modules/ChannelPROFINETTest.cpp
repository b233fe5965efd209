// The PROFINET state module under a private root: a shell plays the gateway
// and writes, deletes and recreates the state file and its directory.

#include "ChannelPROFINET.h"
#include "OxData.h"
#include "OxTestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileSystemWatcher>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

class ChannelPROFINETTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        delete oxdata::OxData::getInstance(false);
        root.makeDir("/run");
    }
    void TearDown() override
    {
        channel.reset();
        delete oxdata::OxData::getInstance(false);
    }

    void start()
    {
        channel = std::make_unique<ChannelPROFINET>();
        channel->setName("profinet");
        channel->setFullName("sys.profinet");
        channel->initInterface(nullptr);
        QObject::connect(channel.get(), &ChannelPROFINET::signalState,
                         [this](ItqPointer r) { states.push_back(r->getValue(0)); });
        ASSERT_TRUE(channel->initialize());
    }

    // The gateway's part, in the test root's /run.
    void shell(const QString& script)
    {
        QProcess sh;
        sh.setWorkingDirectory(root.path("/run"));
        sh.start("/bin/sh", {"-ec", script});
        ASSERT_TRUE(sh.waitForFinished(20000));
        ASSERT_EQ(sh.exitCode(), 0) << sh.readAllStandardError().constData();
    }

    // Runs the event loop until the channel has emitted count records.
    void waitForStates(size_t count)
    {
        QDeadlineTimer deadline(20000);
        while (states.size() < count && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        ASSERT_GE(states.size(), count);
    }

    // Runs the event loop until the channel's last record is state.
    void waitForState(unsigned state)
    {
        QDeadlineTimer deadline(20000);
        while ((states.empty() || states.back() != state) && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        ASSERT_FALSE(states.empty());
        ASSERT_EQ(states.back(), state) << "no record of state " << state << " within 20 s";
    }

    oxtest::TestRoot root;
    std::unique_ptr<ChannelPROFINET> channel;
    std::vector<unsigned int> states;
};

TEST_F(ChannelPROFINETTest, withoutGatewayOneRecordOfNotConnected)
{
    start();
    EXPECT_EQ(states, std::vector<unsigned>({1}));
    // Other things in /run change nothing; the next record is the gateway's.
    shell("mkdir other && touch other/x");
    shell("mkdir ox-profinet && printf Yes > ox-profinet/master_connection");
    waitForStates(2);
    EXPECT_EQ(states, std::vector<unsigned>({1, 2}));
}

TEST_F(ChannelPROFINETTest, aConnectedGatewayAtStartGivesOneThenTwo)
{
    shell("mkdir ox-profinet && printf Yes > ox-profinet/master_connection");
    start();
    EXPECT_EQ(states, std::vector<unsigned>({1, 2}));
}

TEST_F(ChannelPROFINETTest, onlyAFirstByteYMeansConnected)
{
    shell("mkdir ox-profinet && printf Yes > ox-profinet/master_connection");
    start();
    struct Case
    {
        const char* write;
        unsigned state;
    };
    // Each rewrite is one write to the open file ("1<>": no truncation), so
    // that it is one change; ":>" truncates.
    const std::vector<Case> cases {
        {"printf 'No\\n\\n\\n' 1<> ox-profinet/master_connection", 1},
        {"printf Y 1<> ox-profinet/master_connection", 2},
        {"printf y 1<> ox-profinet/master_connection", 1},
        {"printf Yes 1<> ox-profinet/master_connection", 2},
        {"printf Yes 1<> ox-profinet/master_connection", 2},
        {": > ox-profinet/master_connection", 1},
    };
    size_t expected = states.size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.write);
        shell(c.write);
        waitForStates(++expected);
        EXPECT_EQ(states.back(), c.state);
        EXPECT_EQ(states.size(), expected);
    }
}

TEST_F(ChannelPROFINETTest, theWatchFollowsFileAndDirectory)
{
    start();
    shell("mkdir ox-profinet");
    shell("printf Yes > ox-profinet/master_connection");
    waitForStates(2);
    EXPECT_EQ(states.back(), 2u);
    shell("rm ox-profinet/master_connection");
    waitForStates(3);
    EXPECT_EQ(states.back(), 1u);
    shell("rm -r ox-profinet");
    shell("mkdir ox-profinet && printf Yes > ox-profinet/master_connection");
    waitForState(2);
    EXPECT_TRUE(channel->watcher()->files().contains(root.path("/run/ox-profinet/master_connection")));
}

TEST_F(ChannelPROFINETTest, aForeignBaseNameChangesNothing)
{
    start();
    shell("mkdir elsewhere && printf Yes > elsewhere/master_connection");
    channel->directoryChangedEvent(root.path("/run/elsewhere"));
    EXPECT_EQ(states, std::vector<unsigned>({1}));
    EXPECT_EQ(channel->watcher()->directories(), QStringList({root.path("/run")}));
}

// The framework moves a channel into its thread before it initialises it
// from its own thread, then starts the thread: the watcher must end up as
// the channel's child in that thread (else it is leaked and its paths are
// changed from the wrong thread), and the states must still follow the file.
TEST_F(ChannelPROFINETTest, theWatcherLivesInTheChannelsThreadAsItsChild)
{
    QThread worker;
    channel = std::make_unique<ChannelPROFINET>();
    channel->setName("profinet");
    channel->setFullName("sys.profinet");
    channel->initInterface(nullptr);
    channel->moveToThread(&worker);
    QObject::connect(channel.get(), &ChannelPROFINET::signalState, QCoreApplication::instance(),
                     [this](ItqPointer r) { states.push_back(r->getValue(0)); });
    ASSERT_TRUE(channel->initialize());
    const QFileSystemWatcher* watcher = channel->watcher();
    ASSERT_NE(watcher, nullptr);
    EXPECT_EQ(watcher->parent(), channel.get());
    EXPECT_EQ(watcher->thread(), &worker);
    worker.start();
    shell("mkdir ox-profinet && printf Yes > ox-profinet/master_connection");
    waitForState(2);
    // The channel's thread runs beside the shell: it can see the new
    // directory and read its file before the shell has written it (a 1
    // again), and the watcher can report the directory and the file apart
    // (a 2 twice). What counts is the sequence of changes.
    std::vector<unsigned> changes = states;
    changes.erase(std::unique(changes.begin(), changes.end()), changes.end());
    EXPECT_EQ(changes, std::vector<unsigned>({1, 2}));
    // The channel ends in its thread with its child (the thread's end runs
    // the deferred deletion).
    channel.release()->deleteLater();
    worker.quit();
    ASSERT_TRUE(worker.wait(20000));
}

} // namespace
