// The TCP link over "usb0": a veth pair between this test's network
// namespace and a peer namespace (in-usb-netns.sh), with Python peers.

#include "LinkStatistics.h"
#include "OxTestSupport.h"
#include "TcpCommunication.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QNetworkInterface>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Runs TcpCommunication as client and as server against Python processes in another network
// namespace, then checks the arithmetic of the link statistics by itself. The fixture keeps the
// link in a worker thread, so tests reach it through blocking queued calls and wait for results by
// polling a condition with a time limit. A peer reports through lines on its standard output, and
// most of the link's behaviour is read from the captured log. The link has to be destroyed inside
// the worker before that thread is stopped.
constexpr int WaitMs = 20000;
// The statistics test has this number written out in an expected log text, so both must be changed
// together.
constexpr quint16 Port = 47011;

// Polls the condition while the events of the test thread keep running. It is evaluated once more
// after the loop, so a condition that comes true right at the deadline still counts.
template <typename Condition>
bool waitFor(Condition condition)
{
    QDeadlineTimer deadline(WaitMs);
    while (!condition() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return condition();
}

void sh(const QString& script)
{
    // With -e the script stops at its first failing command. A failed ASSERT returns only from
    // this function; the calling test is marked as failed but goes on.
    QProcess p;
    p.start("/bin/sh", {"-ec", script});
    ASSERT_TRUE(p.waitForFinished(WaitMs));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
}

// A Python peer in the peer namespace.
class Peer
{
public:
    // Returns only after the peer has printed its ready line, or after the time limit. EXPECT is
    // used since the ASSERT macros cannot return from a constructor.
    explicit Peer(const QStringList& args)
    {
        mProcess.start("/usr/sbin/ip", QStringList {"netns", "exec", QString::fromLocal8Bit(qgetenv("OX_PEER_NETNS")),
                                                    "/usr/bin/python3", QString::fromLocal8Bit(qgetenv("OX_LINK_PEER"))} +
                                           args);
        EXPECT_TRUE(waitForLine() == "ready") << mProcess.readAllStandardError().constData();
    }
    ~Peer()
    {
        // Closing its standard input is the signal for the peer to end. One that does not end
        // within the limit is killed, so that no process outlives the test and holds the port.
        mProcess.closeWriteChannel();
        if (!mProcess.waitForFinished(WaitMs)) {
            mProcess.kill();
            mProcess.waitForFinished();
        }
    }
    // Waits in slices of 50 ms so that the events of this thread are handled in between. After the
    // time limit it returns whatever has arrived, possibly nothing, and the caller's comparison
    // fails.
    QByteArray waitForLine()
    {
        QDeadlineTimer deadline(WaitMs);
        while (!mProcess.canReadLine() && !deadline.hasExpired()) {
            mProcess.waitForReadyRead(50);
            QCoreApplication::processEvents();
        }
        return mProcess.readLine().trimmed();
    }

private:
    QProcess mProcess;
};

class TcpCommunicationTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_FALSE(qgetenv("OX_PEER_NETNS").isEmpty()) << "needs its launcher's namespaces"; }
    void TearDown() override
    {
        // The link is null in tests that never call start() and in those that have already taken
        // it down themselves.
        if (link != nullptr) {
            // The link lives in the worker; it goes there, before the thread ends.
            QMetaObject::invokeMethod(link.get(), [this] { link.reset(); }, Qt::BlockingQueuedConnection);
        }
        // A QThread must not be destroyed while it runs, so the thread is both told to quit and
        // waited for.
        worker.quit();
        worker.wait();
    }

    // The retry delay and setup() come before the thread starts, so the link is configured before
    // the worker handles its first event. It is made without a parent because a QObject with a
    // parent cannot be moved to another thread. The short delay lets several failed tries fit into
    // a test.
    void start(bool server, int retryMs = 100)
    {
        link = std::make_unique<TcpCommunication>("TcpCommunication", server, Port, nullptr);
        link->setRetryDelay(retryMs);
        ASSERT_TRUE(link->setup(&worker));
        worker.start();
    }

    bool sendInWorker(const QByteArray& data)
    {
        // Capturing this local by reference is sound because the call blocks until the worker has
        // run the lambda. Called from the worker itself, it would deadlock.
        bool ok = false;
        QMetaObject::invokeMethod(link.get(), [&] { ok = link->send(data, data.size()); },
                                  Qt::BlockingQueuedConnection);
        return ok;
    }

    void interfaceChanged(bool active)
    {
        // The method is looked up by its name at run time, so a renamed interfaceChanged would
        // still compile here and only fail when run.
        QMetaObject::invokeMethod(link.get(), "interfaceChanged", Qt::BlockingQueuedConnection, Q_ARG(bool, active));
    }

    oxtest::TestRoot root;
    QThread worker;
    std::unique_ptr<TcpCommunication> link;
};

TEST_F(TcpCommunicationTest, theAddressRuleTakesTheOtherHostOfTheSubnet)
{
    // This object is used in the test thread without start(), since only its address lookup is
    // needed.
    TcpCommunication tcp("TcpCommunication", false, Port, nullptr);
    struct Case
    {
        const char* setup;
        bool indexed;
        const char* local;
        const char* peer;
    };
    const std::vector<Case> cases {
        {"true", true, "192.0.2.1", "192.0.2.2"},
        {"ip addr flush dev usb0 && ip addr add 192.0.2.2/30 dev usb0", true, "192.0.2.2", "192.0.2.1"},
        {"ip addr flush dev usb0 && ip addr add 198.51.100.6/30 dev usb0", true, "198.51.100.6", "198.51.100.5"},
        // An interface named in other letter case is not the USB interface.
        {"ip addr flush dev usb0 && ip link add USB0 type veth peer name usbpeer && "
         "ip addr add 198.51.100.1/30 dev USB0 && ip link set USB0 up",
         true, "", ""},
        {"ip link del USB0 && ip link set usb0 down && ip link set usb0 name usbx", false, "", ""},
    };
    // The other tests need usb0 as the launcher made it.
    struct Restore
    {
        // Runs at the end of the test however it is left. The script stops on errors, so the
        // commands that may find nothing to undo end in "|| true".
        ~Restore()
        {
            sh("ip link del USB0 2>/dev/null || true; ip link set usbx name usb0 2>/dev/null || true; "
               "ip addr flush dev usb0; ip addr add 192.0.2.1/30 dev usb0; ip link set usb0 up");
        }
    } restore;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setup);
        sh(c.setup);
        // Set anew for each case, so that a result of the case before cannot pass for this one.
        int index = -1;
        QHostAddress local, peer;
        tcp.getAddresses(index, local, peer);
        EXPECT_EQ(index >= 0, c.indexed);
        if (c.indexed) {
            EXPECT_EQ(index, QNetworkInterface::interfaceFromName("usb0").index());
        }
        // A null address prints as an empty string, which is how the cases without an address are
        // written.
        EXPECT_EQ(local.toString(), QString(c.local));
        EXPECT_EQ(peer.toString(), QString(c.peer));
    }
}

TEST_F(TcpCommunicationTest, aClientRetriesUntilItsPeerListensAndFollowsTheInterface)
{
    oxtest::LogCapture log;
    start(false);
    QSignalSpy connected(link.get(), &TcpCommunication::connected);
    // Nobody listens yet: each refusal arms the retry, without limit; the
    // spell is one line at its start (the rest at DEBUG) and its count at
    // its end.
    ASSERT_TRUE(waitFor([&] { return log.count("Socket Error (") >= 3; })) << log.dump();
    // State 0 is the unconnected state of QAbstractSocket; each retry logs the state it starts
    // from.
    EXPECT_GE(log.count("Reconnecting Tcp Client (state=0"), 3);
    EXPECT_EQ(log.count("Socket Error (", log4cxx::Level::getInfo()), 1) << log.dump();
    EXPECT_LE(log.count("Reconnecting Tcp Client (state=0", log4cxx::Level::getInfo()), 2) << log.dump();
    // Without a connection, sending reports false.
    EXPECT_FALSE(sendInWorker("lost")) << "not connected";
    Peer peer({"tcp-server", "192.0.2.2", QString::number(Port)});
    ASSERT_TRUE(waitFor([&] { return connected.count() == 1; })) << log.dump();
    EXPECT_EQ(log.count("TCP connection to 192.0.2.2 is established (after "), 1) << log.dump();
    EXPECT_EQ(log.count("Socket Error (", log4cxx::Level::getInfo()), 1) << log.dump();
    EXPECT_TRUE(sendInWorker("hello."));
    // The peer prints what it received as hex, so the comparison covers each byte.
    EXPECT_EQ(peer.waitForLine(), QByteArray("hello.").toHex());
    // A connected client stays as it is.
    log.clear();
    // The client is told that its interface is up while it is already connected. It logs state 3,
    // the connected state, and must not open a second connection.
    interfaceChanged(true);
    EXPECT_EQ(log.count("Reconnecting Tcp Client (state=3)"), 1);
    EXPECT_EQ(connected.count(), 1);
    QSignalSpy gone(link.get(), &TcpCommunication::disconnected);
    interfaceChanged(false);
    // Losing the interface clears the stored peer address and index, so both have to be looked up
    // again when it returns.
    EXPECT_TRUE(link->peerAddress().isNull());
    EXPECT_EQ(link->interfaceIndex(), -1);
    interfaceChanged(true);
    ASSERT_TRUE(waitFor([&] { return connected.count() == 2; })) << log.dump();
    EXPECT_TRUE(sendInWorker("again."));
    EXPECT_EQ(peer.waitForLine(), QByteArray("again.").toHex());
}

// Every spell of failed tries is logged at its start, whichever way the
// one before it ended: the client connected and its peer went away, or the
// interface went and came back while the tries failed. The count said once
// the client connects is of the last spell's tries only.
TEST_F(TcpCommunicationTest, eachSpellOfFailedTriesIsLoggedAtItsStart)
{
    oxtest::LogCapture log;
    const std::string error = "Socket Error (";
    const std::string established = "TCP connection to 192.0.2.2 is established (after ";
    int errorsBefore = 0;
    int infosBefore = 0;
    // Stores both counts as the baseline. It has to run before the spell it measures, or that
    // spell's first error would be missed.
    const auto spellBegins = [&] {
        errorsBefore = log.count(error);
        infosBefore = log.count(error, log4cxx::Level::getInfo());
    };
    const auto spellLogged = [&](const char* how) {
        SCOPED_TRACE(how);
        // Three further errors show that the retry goes on. Of these, just one may be at INFO.
        ASSERT_TRUE(waitFor([&] { return log.count(error) >= errorsBefore + 3; })) << log.dump();
        EXPECT_EQ(log.count(error, log4cxx::Level::getInfo()), infosBefore + 1) << log.dump();
    };
    start(false);
    QSignalSpy connected(link.get(), &TcpCommunication::connected);
    // The peer lives only as long as this lambda, so returning from it is what breaks the
    // connection.
    const auto connects = [&](int n) {
        Peer peer({"tcp-server", "192.0.2.2", QString::number(Port)});
        ASSERT_TRUE(waitFor([&] { return connected.count() == n; })) << log.dump();
        int tries = -1;
        for (const oxtest::LogLine& l : log.lines()) {
            const std::size_t at = l.message.find(established);
            if (at != std::string::npos) {
                // The number follows directly after the searched text, and stoi stops at the first
                // character that is no digit. Later lines overwrite earlier ones, so the latest
                // connection counts.
                tries = std::stoi(l.message.substr(at + established.size()));
            }
        }
        EXPECT_GE(tries, 3) << log.dump();
        // A count that ran on from earlier spells would exceed the errors logged since the
        // baseline.
        EXPECT_LE(tries, log.count(error) - errorsBefore) << "only this spell's tries\n" << log.dump();
        // Taken while the peer is still alive, so that errors after its end belong to the next
        // spell.
        spellBegins();
        // The peer ends here: the connection breaks.
    };
    spellLogged("nobody listens from the start");
    connects(1);
    // Waits for the break itself to be logged before the next errors are judged.
    ASSERT_TRUE(waitFor([&] { return log.count(") breaks") == 1; })) << log.dump();
    spellLogged("the peer went away");
    interfaceChanged(false);
    // The baseline is taken between the two changes, before the returning interface starts new
    // tries.
    spellBegins();
    interfaceChanged(true);
    spellLogged("the interface went and came back");
    connects(2);
    EXPECT_EQ(log.count(established), 2) << log.dump();
}

TEST_F(TcpCommunicationTest, aServerTakesBlocksFromTwoPeersInArrivalOrder)
{
    start(true);
    QList<QByteArray> blocks;
    QObject::connect(link.get(), &TcpCommunication::receivedDatagram, [&](const QByteArray& b) { blocks << b; });
    oxtest::LogCapture log;
    // Listening starts with the worker; the peer tries until it is accepted.
    std::unique_ptr<Peer> first;
    first = std::make_unique<Peer>(QStringList {"tcp-client", "192.0.2.1", QString::number(Port), "first"});
    ASSERT_TRUE(waitFor([&] { return blocks.size() == 1; })) << log.dump();
    // The second peer starts only after the first one's block has arrived, which fixes the order
    // of the blocks.
    Peer second({"tcp-client", "192.0.2.1", QString::number(Port), "second"});
    ASSERT_TRUE(waitFor([&] { return blocks.size() == 2; }));
    EXPECT_EQ(blocks, QList<QByteArray>({"first", "second"}));
    // The first client stays connected when the second one comes.
    EXPECT_EQ(link->clientCount(), 2);
    EXPECT_FALSE(sendInWorker("x")) << "a server sends nothing";
}

TEST_F(TcpCommunicationTest, statisticsLinesOnlyWithTheSwitchFile)
{
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        if (on) {
            // The switch file is put in place, or removed, before start(), so that the link finds
            // the state it is to be tested with.
            root.writeFile("/etc/tcp", "");
        } else {
            QFile::remove(root.path("/etc/tcp"));
        }
        Peer peer({"tcp-server", "192.0.2.2", QString::number(Port)});
        oxtest::LogCapture log;
        start(false);
        QSignalSpy connected(link.get(), &TcpCommunication::connected);
        ASSERT_TRUE(waitFor([&] { return connected.count() == 1; }));
        EXPECT_EQ(link->statisticsOn(), on);
        EXPECT_TRUE(sendInWorker("one"));
        EXPECT_TRUE(sendInWorker("two."));
        // The two sends arrive as one line of hex, so the peer does not print a line for every
        // block.
        EXPECT_EQ(peer.waitForLine(), QByteArray("onetwo.").toHex());
        // Two blocks are sent but only the first writes a line, with number 0 and length 3 for
        // "one". Both are counted in mTxCount, and without the switch file even the counter stays
        // at 0.
        EXPECT_EQ(log.count("Transmitting data #"), on ? 1 : 0) << log.dump();
        EXPECT_EQ(log.count("Transmitting data #0 (sd="), on ? 1 : 0);
        EXPECT_EQ(log.count(",length=3) to port 47011..."), on ? 1 : 0);
        EXPECT_EQ(link->statistics().mTxCount, on ? 2 : 0);
        // The link and the thread are taken down in each round, so that the next start() can make
        // a new link and start the worker again. TearDown() then finds no link.
        QMetaObject::invokeMethod(link.get(), [this] { link.reset(); }, Qt::BlockingQueuedConnection);
        worker.quit();
        worker.wait();
    }
}

TEST(LinkStatisticsTest, theReceiveWindowAveragesItsBytes)
{
    commlinks::LinkStatistics s;
    float rate = -1;
    std::int32_t count = -1;
    const std::int64_t t0 = 1700000000000;
    ASSERT_TRUE(s.receive(t0, 40000, rate, count)) << "the first block always writes a line";
    EXPECT_EQ(count, 0);
    // At 15.999 s the window is still open: no line is due, but the block counts even with 0
    // bytes.
    EXPECT_FALSE(s.receive(t0 + 15999, 0, rate, count));
    rate = -1;
    ASSERT_TRUE(s.receive(t0 + 20000, 123, rate, count));
    // 40000 bytes over 20 s are 2000 bytes per second, given as 2.000, so the rate is in
    // thousands. The count of 2 covers the blocks at 0 and 15.999 s; the one that closes the
    // window is left out.
    EXPECT_EQ(QString::asprintf("%.3f", double(rate)), QString("2.000"));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(s.mRxBytes, 123) << "the closing block starts the next window";
}

TEST(LinkStatisticsTest, cpuLoadIsTheBusyShareBetweenReadings)
{
    oxtest::TestRoot root;
    std::uint64_t idle = 0, total = 0;
    struct Step
    {
        const char* stat;
        const char* load;
    };
    // Idle time is the fourth plus the fifth number. The first line has 800 idle of 1000 in total,
    // so 20 % busy counted from zero; the second adds 100 with 50 idle. An unchanged line gives
    // 0.0% and no division by zero. The short line gives no text and leaves the stored readings
    // alone: the last step is still measured against a total of 1100, and its 100 new units are
    // all busy.
    const std::vector<Step> steps {
        {"cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3\n", "20.0%"},
        {"cpu  150 0 100 750 100 0 0 0 0 0\n", "50.0%"},
        {"cpu  150 0 100 750 100 0 0 0 0 0\n", "0.0%"},
        {"cpu  1 2\n", ""},
        {"cpu  250 0 100 750 100 0 0 0\n", "100.0%"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.stat);
        root.writeFile("/proc/stat", s.stat);
        EXPECT_EQ(commlinks::cpuLoad(idle, total), QString(s.load));
    }
    // A file that cannot be read gives an empty text, just like the short line.
    QFile::remove(root.path("/proc/stat"));
    EXPECT_EQ(commlinks::cpuLoad(idle, total), QString());
}

} // namespace

int main(int argc, char** argv)
{
    // The application object has to exist before the tests run, because processEvents() and the
    // queued calls depend on it. That is why the program has its own main().
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
