// The UDP link over "usb0" between this test's network namespace and the
// peer namespace of the launcher, with Python peers.

#include "OxTestSupport.h"
#include "UdpCommunication.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Tests a UDP link object that lives in a worker thread while the test thread drives it. The
// fixture starts the link and its thread, counts connectRan emissions to know when a connect has
// run, and passes sends through blocking calls into the worker. UdpPeer runs a Python process in
// the other network namespace and talks to the test in lines of text. Waits on the link and the
// peer are bounded by UdpWaitMs, so a missing answer fails a check instead of hanging the run.
constexpr int UdpWaitMs = 20000;
constexpr quint16 UdpPort = 47012;

// Byte i is (n + i) % 256, so pattern(2, 4) is 02 03 04 05 and pattern(0, 1400) wraps five times
// and ends in 119.
QByteArray pattern(int n, int size)
{
    QByteArray b;
    for (int i = 0; i < size; ++i) {
        b.append(char((n + i) % 256));
    }
    return b;
}

class UdpPeer
{
public:
    explicit UdpPeer(const QStringList& args)
    {
        mProcess.start("/usr/sbin/ip", QStringList {"netns", "exec", QString::fromLocal8Bit(qgetenv("OX_PEER_NETNS")),
                                                    "/usr/bin/python3", QString::fromLocal8Bit(qgetenv("OX_LINK_PEER"))} +
                                           args);
        // Holds the test back until the peer has reported itself. A constructor cannot use the
        // ASSERT macros, so a failure here is recorded and the test goes on.
        EXPECT_EQ(line(), QByteArray("ready")) << mProcess.readAllStandardError().constData();
    }
    ~UdpPeer()
    {
        // End of input is the peer's cue to finish; the kill is for one that ignores it.
        mProcess.closeWriteChannel();
        if (!mProcess.waitForFinished(UdpWaitMs)) {
            mProcess.kill();
            mProcess.waitForFinished();
        }
    }
    // After a timeout this returns whatever has arrived, possibly nothing, so callers see a
    // mismatch.
    QByteArray line()
    {
        QDeadlineTimer deadline(UdpWaitMs);
        while (!mProcess.canReadLine() && !deadline.hasExpired()) {
            mProcess.waitForReadyRead(50);
        }
        return mProcess.readLine().trimmed();
    }

private:
    QProcess mProcess;
};

class UdpCommunicationTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_FALSE(qgetenv("OX_PEER_NETNS").isEmpty()) << "needs its launcher's namespaces"; }
    void TearDown() override
    {
        // The link is destroyed in its own thread. The blocking call needs the worker's event
        // loop, so it must come before quit(). link is null in a test that never called start().
        if (link != nullptr) {
            QMetaObject::invokeMethod(link.get(), [this] { link.reset(); }, Qt::BlockingQueuedConnection);
        }
        worker.quit();
        worker.wait();
    }

    // Starts the link and waits for its first connect() in the worker.
    void start(bool server)
    {
        link = std::make_unique<UdpCommunication>("UdpCommunication", server, UdpPort, nullptr);
        runs = std::make_unique<QSignalSpy>(link.get(), &UdpCommunication::connectRan);
        // A direct connection runs the lambda in the emitting thread, so currentThread() names the
        // thread that really ran connect(). Spy and lambda are attached before the worker starts,
        // so the first emission is not missed.
        QObject::connect(link.get(), &UdpCommunication::connectRan, link.get(),
                         [this](bool) { runThreads.push_back(QThread::currentThread()); }, Qt::DirectConnection);
        ASSERT_TRUE(link->setup(&worker));
        worker.start();
        // The worker may have run it before this thread waits: the spy's
        // wait is for a further emission.
        ASSERT_TRUE(runs->count() > 0 || runs->wait(UdpWaitMs));
    }

    void changeAndWait(bool active)
    {
        // Counted before the change, so an emission that comes before the wait still ends the
        // loop. One that slips in between check and wait costs at most 50 ms.
        const int before = runs->count();
        link->interfaceChanged(active); // from this (another) thread
        QDeadlineTimer deadline(UdpWaitMs);
        while (runs->count() == before && !deadline.hasExpired()) {
            runs->wait(50);
        }
        ASSERT_GT(runs->count(), before);
    }

    bool sendInWorker(const QByteArray& data)
    {
        bool ok = false;
        // The call blocks until the lambda is done, which keeps the captured references valid.
        QMetaObject::invokeMethod(link.get(), [&] { ok = link->send(data, data.size()); },
                                  Qt::BlockingQueuedConnection);
        return ok;
    }

    oxtest::TestRoot root;
    QThread worker;
    std::unique_ptr<UdpCommunication> link;
    std::unique_ptr<QSignalSpy> runs;
    std::vector<QThread*> runThreads;
};

TEST_F(UdpCommunicationTest, aReceiverGetsEachDatagramWholeAndSkipsEmptyOnes)
{
    start(true);
    QList<QByteArray> blocks;
    QObject::connect(link.get(), &UdpCommunication::receivedDatagram, [&](const QByteArray& b) { blocks << b; });
    UdpPeer peer({"udp-send", "192.0.2.1", QString::number(UdpPort), "1400", "0", "4"});
    QDeadlineTimer deadline(UdpWaitMs);
    while (blocks.size() < 2 && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_EQ(blocks.size(), 2);
    EXPECT_EQ(blocks[0], pattern(0, 1400));
    // The pattern number is the datagram's index: 0 has 1400 bytes, 1 is empty and gives no block,
    // 2 has four bytes and so becomes the second block.
    EXPECT_EQ(blocks[1], pattern(2, 4));
}

TEST_F(UdpCommunicationTest, interfaceChangesRunInTheWorker)
{
    start(false);
    EXPECT_EQ(link->mtu(), 0) << "the first connect() only connects";
    changeAndWait(true);
    EXPECT_EQ(link->mtu(), 1500);
    UdpPeer peer({"udp-recv", "192.0.2.2", QString::number(UdpPort)});
    EXPECT_TRUE(sendInWorker("datagram"));
    EXPECT_EQ(peer.line(), QByteArray("datagram").toHex());
    changeAndWait(false);
    EXPECT_FALSE(sendInWorker("lost"));
    changeAndWait(true);
    EXPECT_TRUE(sendInWorker("again"));
    // The peer's next line being "again" also shows that "lost" never reached it.
    EXPECT_EQ(peer.line(), QByteArray("again").toHex());
    for (QThread* t : runThreads) {
        EXPECT_EQ(t, &worker);
    }
}

TEST_F(UdpCommunicationTest, theDualRoleModeFile)
{
    struct Case
    {
        const char* content;
        int mode;
    };
    // The cases share one root, so the last must remove the file the earlier ones wrote.
    // "device\n" shows that a trailing newline does not matter.
    for (const Case& c : {Case {"host", 1}, Case {"device\n", 2}, Case {"otg", 0}, Case {nullptr, 0}}) {
        const QString path = "/proc/device-tree/ocp/usb@47400000/usb@47401000/dr_mode";
        if (c.content != nullptr) {
            root.writeFile(path, c.content);
        } else {
            QFile::remove(root.path(path));
        }
        UdpCommunication udp("UdpCommunication", true, UdpPort, nullptr);
        ASSERT_TRUE(udp.setup(nullptr));
        EXPECT_EQ(udp.usbMode(), c.mode) << (c.content ? c.content : "no file");
    }
}

TEST_F(UdpCommunicationTest, statisticsWithTheSwitchFile)
{
    root.writeFile("/etc/udp", "");
    oxtest::LogCapture log;
    // The peer listens before the first send; without a listener a refusal could make the second
    // send fail.
    UdpPeer peer({"udp-recv", "192.0.2.2", QString::number(UdpPort)});
    start(false);
    EXPECT_TRUE(sendInWorker("one"));
    EXPECT_TRUE(sendInWorker("two"));
    EXPECT_EQ(log.count("Transmitting data #0 (sd="), 1) << log.dump();
    // Two sends but one such log line in all: the second datagram is only counted.
    EXPECT_EQ(log.count("Transmitting data #"), 1);
    EXPECT_EQ(peer.line(), QByteArray("one").toHex());
    EXPECT_EQ(link->statistics().mTxCount, 2);
}

TEST_F(UdpCommunicationTest, aDatagramThatCannotBeSentAnswersFalse)
{
    // Nobody listens at the peer: the refusal comes back and the next
    // datagram is not sent.
    start(false);
    bool refused = false;
    // The refusal arrives asynchronously, so which send reports it is not fixed; the loop stops at
    // the first false.
    for (int i = 0; i < 50 && !refused; ++i) {
        refused = !sendInWorker("nobody");
    }
    EXPECT_TRUE(refused);
}

} // namespace
