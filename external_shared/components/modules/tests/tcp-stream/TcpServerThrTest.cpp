// The value stream server against Python clients on loopback: the wire form
// of every record kind, the size bound, what each client receives and when
// clients are dropped.

#include "OxTestSupport.h"
#include "TcpServerThr.h"
#include "Xtq.h"
#include "StreamClient.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <vector>

namespace {

using namespace streamtest;

class TcpServerThrTest : public ::testing::Test
{
protected:
    // Port 0 takes a free port, and each test has its own server, so no clients or buffers carry
    // over.
    void SetUp() override { ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0)); }
    TcpServerThr server {"channel.Tcp1", nullptr, "TcpServerThr"};
};

// A socket whose every write fails, as a broken connection's does.
class FailingSocket : public QTcpSocket
{
public:
    // Opens the device without any connection, so that write() gets as far as writeData() below.
    FailingSocket() { QIODevice::open(QIODevice::ReadWrite); }

protected:
    qint64 writeData(const char*, qint64) override { return -1; }
};

TEST_F(TcpServerThrTest, everyRecordKindHasItsWireForm)
{
    struct Case
    {
        const char* layout;
        int version;
        int count;
        int bytes;
    };
    // The header takes 12 bytes for f and 20 for x and c, plus 4 from version 1 on. A value takes
    // 4 bytes, a complex one 8. So f1:3 is 16 + 12 = 28, x1:2 is 24 + 8 = 32 and c1:2 is 24 + 16 =
    // 40. The records without values show the bare headers.
    const std::vector<Case> cases {
        {"f1:3", 1, 3, 28}, {"f0:3", 0, 3, 24}, {"x1:2", 1, 2, 32}, {"c1:2", 1, 2, 40},
        {"f0:0", 0, 0, 12}, {"f1:0", 1, 0, 16}, {"x0:0", 0, 0, 20}, {"c1:0", 1, 0, 24},
    };
    QStringList layouts;
    for (const Case& c : cases) {
        layouts << c.layout;
    }
    // One client reads all records from a single stream, so the layouts must be listed in the
    // order of sending.
    Client client(server, layouts);
    for (const Case& c : cases) {
        const std::string kind(1, c.layout[0]);
        if (kind == "f") {
            std::vector<float> v {230.1f, 229.875f, -1.5f};
            // Cuts the three samples to the count of the case, 3 or 0.
            v.resize(c.count);
            server.slotWriteDataVtq(c.version, floats(v, 1700000000, 5000, 0x20));
        } else if (kind == "x") {
            auto r = VtqExt::create(c.count, 1700000001, 7, 0x40);
            for (int i = 0; i < c.count; ++i) {
                r->setValue(10.0f + i, i);
            }
            server.slotWriteDataVtqExt(c.version, r);
        } else {
            auto r = Ctq::create(c.count, 1700000002, 9, 0x80);
            for (int i = 0; i < c.count; ++i) {
                r->setValue(std::complex<float>(1.0f + i, -2.0f - i), i);
            }
            server.slotWriteDataCtq(c.version, r);
        }
        // Checked within the loop, because the next record replaces the current message.
        EXPECT_EQ(server.currentMessage().size(), c.bytes) << c.layout;
    }
    const QJsonObject out = client.result();
    const QJsonArray records = out["records"].toArray();
    // Fatal, since the loop below reads one record for each case by index.
    ASSERT_EQ(records.size(), int(cases.size()));
    int total = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        total += c.bytes;
        const QJsonObject r = records[int(i)].toObject();
        SCOPED_TRACE(c.layout);
        if (c.version >= 1) {
            EXPECT_EQ(r["version"].toInt(), c.version);
        } else {
            // Version 0 has no version field on the wire, which the client reports as null.
            EXPECT_TRUE(r["version"].isNull());
        }
        const QJsonArray values = r["values"].toArray();
        switch (c.layout[0]) {
        case 'f':
            EXPECT_EQ(r["sec"].toInt(), 1700000000);
            EXPECT_EQ(r["nsec"].toInt(), 5000);
            EXPECT_EQ(r["quality"].toInt(), 0x20);
            EXPECT_TRUE(r["zeros"].toArray().isEmpty());
            ASSERT_EQ(values.size(), c.count);
            if (c.count == 3) {
                EXPECT_FLOAT_EQ(float(values[0].toDouble()), 230.1f);
                EXPECT_FLOAT_EQ(float(values[1].toDouble()), 229.875f);
                EXPECT_FLOAT_EQ(float(values[2].toDouble()), -1.5f);
            }
            break;
        case 'x':
            EXPECT_EQ(r["quality"].toInt(), 0x40);
            // Extended and complex records carry two more header fields, both zero; plain ones
            // have none.
            EXPECT_EQ(r["zeros"].toArray(), QJsonArray({0, 0}));
            ASSERT_EQ(values.size(), c.count);
            for (int k = 0; k < c.count; ++k) {
                EXPECT_EQ(values[k].toDouble(), 10.0 + k);
            }
            break;
        default:
            EXPECT_EQ(r["sec"].toInt(), 1700000002);
            EXPECT_EQ(r["zeros"].toArray(), QJsonArray({0, 0}));
            // A complex value arrives as two floats, the real part before the imaginary one.
            ASSERT_EQ(values.size(), 2 * c.count);
            for (int k = 0; k < c.count; ++k) {
                EXPECT_EQ(values[2 * k].toDouble(), 1.0 + k);
                EXPECT_EQ(values[2 * k + 1].toDouble(), -2.0 - k);
            }
        }
    }
    // The sum of the sizes equals the bytes received, so nothing stands between or behind the
    // records.
    EXPECT_EQ(out["hex"].toString().size(), 2 * total);
}

TEST_F(TcpServerThrTest, aMessageAboveTheBoundIsDroppedWithNothingSent)
{
    // The client is told of two records although three are written, because the middle one must
    // not reach it.
    Client client(server, {"f1:16380", "f1:1"});
    oxtest::LogCapture log;
    const int errors = TrackObject::sErrorCounter;
    // 16 + 16380 * 4 = 65536 bytes, exactly the bound, still passes. One value more makes 65540
    // and is dropped.
    server.slotWriteDataVtq(1, floats(std::vector<float>(16380, 1.0f)));
    server.slotWriteDataVtq(1, floats(std::vector<float>(16381, 2.0f)));
    EXPECT_EQ(log.count("channel.Tcp1: corrupt data size (65540)", log4cxx::Level::getError()), 1) << log.dump();
    EXPECT_EQ(TrackObject::sErrorCounter - errors, 1);
    // The refused message did not enlarge the buffer.
    EXPECT_EQ(server.outputBufferCapacity(), 65536u);
    server.slotWriteDataVtq(1, floats({3.0f}));
    const QJsonArray records = client.result()["records"].toArray();
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[0].toObject()["values"].toArray().last().toDouble(), 1.0);
    // The record after the dropped one follows the first directly.
    EXPECT_EQ(records[1].toObject()["values"].toArray(), QJsonArray({3.0}));
}

TEST_F(TcpServerThrTest, theBufferGrowsToTheLargestMessageOnly)
{
    oxtest::LogCapture log;
    auto c = Ctq::create(2, 1, 2);
    // The copy methods build the message without needing a client. Two complex values of version 1
    // take 24 + 16 = 40 bytes, and the buffer grows to that.
    ASSERT_TRUE(server.copyCtq(1, c));
    EXPECT_EQ(log.count("channel.Tcp1: increase output buffer size to 40 bytes", log4cxx::Level::getInfo()), 1);
    ASSERT_TRUE(server.copyVtq(1, floats({1, 2, 3})));
    EXPECT_EQ(log.count("channel.Tcp1: message size 28 is shorter than expected", log4cxx::Level::getWarn()), 1);
    // The shorter message leaves the capacity at 40, while the current message is 28 bytes long.
    EXPECT_EQ(server.outputBufferCapacity(), 40u);
    EXPECT_EQ(server.currentMessage().size(), 28);
    // Back at 40 bytes, the message fits exactly: it neither grows the buffer nor counts as
    // shorter, so both log counts stay at 1.
    ASSERT_TRUE(server.copyCtq(1, c));
    EXPECT_EQ(log.count("increase output buffer size"), 1) << "equal size logs nothing";
    EXPECT_EQ(log.count("shorter than expected"), 1);
}

TEST_F(TcpServerThrTest, textFormFollowsPrintfG)
{
    ASSERT_TRUE(server.copyVtqString(floats({230.1f, 229.875f})));
    // Seconds, nanoseconds, quality, then the values, ended by a line feed. Six significant digits
    // hide the float's rounding error in 230.1.
    EXPECT_EQ(server.currentMessage(), QByteArray("1700000000,5000: 0, 230.1, 229.875\n"));
    // Without values no comma follows the quality, and negative seconds keep their sign.
    ASSERT_TRUE(server.copyVtqString(floats({}, -3, 12, 7)));
    EXPECT_EQ(server.currentMessage(), QByteArray("-3,12: 7\n"));
    ASSERT_TRUE(server.copyVtqString(floats({1e-7f, 1234567.0f})));
    EXPECT_EQ(server.currentMessage(), QByteArray("1700000000,5000: 0, 1e-07, 1.23457e+06\n"));
}

TEST_F(TcpServerThrTest, clientsGetIdenticalStreamsFromTheirFirstWholeMessage)
{
    Client first(server, {"f1:3", "f1:3"});
    server.slotWriteDataVtq(1, floats({1, 2, 3}, 10, 1));
    // Joins between two messages and must start with the second one.
    Client late(server, {"f1:3"});
    server.slotWriteDataVtq(1, floats({4, 5, 6}, 11, 2));
    const QString a = first.result()["hex"].toString();
    const QString b = late.result()["hex"].toString();
    ASSERT_EQ(a.size(), 2 * 56);
    // A message of 28 bytes is 56 hex characters, so mid(56) skips the one that the late client
    // missed.
    EXPECT_EQ(a.mid(56), b);
    EXPECT_EQ(late.result()["records"].toArray()[0].toObject()["sec"].toInt(), 11);
}

// Messages larger than the client's receive buffer leave in parts: what the
// kernel does not take at once is queued behind, and the stream stays whole
// and in order.
TEST_F(TcpServerThrTest, largeMessagesToASlowReaderArriveWholeAndInOrder)
{
    constexpr int kRecords = 12;
    QStringList layouts {"--small-buffer"};
    for (int i = 0; i < kRecords; ++i) {
        layouts << "f1:16380";
    }
    Client slow(server, layouts);
    // Small kernel buffers on both ends: the kernel takes each message in
    // parts.
    for (QTcpSocket* socket : server.findChildren<QTcpSocket*>()) {
        // The accepted sockets are children of the server, which is how the test reaches them.
        socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 4096);
    }
    // Every value tells its record and position.
    auto value = [](int record, int position) { return static_cast<float>(record * 20000 + position); };
    // All 12 messages, 786432 bytes, are written without running the event loop. What the kernel
    // does not take stays queued until result() runs the loop.
    for (int i = 0; i < kRecords; ++i) {
        std::vector<float> values(16380);
        for (int j = 0; j < 16380; ++j) {
            values[j] = value(i, j);
        }
        server.slotWriteDataVtq(1, floats(values, 100 + i, i));
    }
    const QJsonArray records = slow.result()["records"].toArray();
    ASSERT_EQ(records.size(), kRecords);
    for (int i = 0; i < kRecords; ++i) {
        SCOPED_TRACE(i);
        const QJsonObject r = records[i].toObject();
        EXPECT_EQ(r["version"].toInt(), 1);
        EXPECT_EQ(r["sec"].toInt(), 100 + i);
        EXPECT_EQ(r["nsec"].toInt(), i);
        const QJsonArray values = r["values"].toArray();
        ASSERT_EQ(values.size(), 16380);
        // Mismatches are counted, so that a shifted stream gives one failure per record and not
        // thousands.
        int wrong = 0;
        for (int j = 0; j < 16380; ++j) {
            wrong += values[j].toDouble() != value(i, j);
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(TcpServerThrTest, signalsFollowTheClientList)
{
    // Both spies exist before the first client, so the counts cover the whole test.
    QSignalSpy connected(&server, &TcpServerThr::connectNewSocket);
    QSignalSpy allGone(&server, &TcpServerThr::disconnectedAllSockets);
    auto one = std::make_unique<Client>(server, QStringList {"--stall"});
    auto two = std::make_unique<Client>(server, QStringList {"--stall"});
    EXPECT_EQ(connected.count(), 2);
    EXPECT_TRUE(server.isRunning());
    EXPECT_TRUE(server.isSocketOpen());
    // The stalled clients' own bytes are read and thrown away.
    one.reset();
    // The first one's removal: wait until the list has shrunk.
    ASSERT_TRUE(waitFor([&] { return server.findChildren<QTcpSocket*>().size() == 1; }));
    // One client is still there, so the signal for an empty list must not have come.
    EXPECT_EQ(allGone.count(), 0);
    two.reset();
    // The client's destructor runs the event loop, so the signal may have come already; waiting
    // for another one would then time out.
    EXPECT_TRUE(allGone.count() == 1 || allGone.wait(WaitMs));
    EXPECT_FALSE(server.isRunning());
    // The server must accept new clients after its list has been empty.
    Client three(server, {"--stall"});
    EXPECT_EQ(connected.count(), 3);
}

TEST_F(TcpServerThrTest, aFailedWriteDropsTheClient)
{
    QSignalSpy allGone(&server, &TcpServerThr::disconnectedAllSockets);
    oxtest::LogCapture log;
    auto* broken = new FailingSocket;
    server.addSocket(broken);
    // Becomes null when the socket is deleted, which shows that the server disposes of a socket
    // handed to addSocket().
    QPointer<QTcpSocket> watch(broken);
    server.slotWriteDataVtq(1, floats({1, 2, 3}));
    // The failed write's -1 appears in the message as an unsigned 32-bit number, 4294967295; 28 is
    // the size of the message.
    EXPECT_EQ(log.count("channel.Tcp1: could not write all data to socket (4294967295/28)",
                        log4cxx::Level::getWarn()),
              1)
        << log.dump();
    // It was the only client, so its removal empties the list, and the signal comes within the
    // write call.
    EXPECT_EQ(allGone.count(), 1);
    EXPECT_FALSE(server.isRunning());
    // The deletion itself comes later, through the event loop.
    EXPECT_TRUE(waitFor([&] { return watch.isNull(); }));
}

TEST_F(TcpServerThrTest, aClientThatStopsReadingIsDroppedPastTheCap)
{
    // 262144 bytes, the size of four of the messages sent below.
    server.setUnsentLimit(256 * 1024);
    oxtest::LogCapture log;
    Client stalled(server, {"--stall"});
    // The second client lives in this process: the same event loop that drives the server reads
    // its data.
    QTcpSocket reader;
    QSignalSpy accepted(&server, &TcpServerThr::connectNewSocket);
    reader.connectToHost(QHostAddress::LocalHost, server.serverPort());
    // The reader must be accepted before the first message, or the byte count at the end would
    // fall short.
    ASSERT_TRUE(accepted.wait(WaitMs));
    qint64 received = 0;
    QObject::connect(&reader, &QTcpSocket::readyRead, [&] { received += reader.readAll().size(); });
    const auto big = floats(std::vector<float>(16380, 1.0f));
    int sent = 0;
    // The kernel's buffers fill before anything stays unsent, so the number of messages needed is
    // not known beforehand. The bound of 5000 ends the loop if no drop occurs.
    while (!log.contains("bytes unsent, dropped") && sent < 5000) {
        server.slotWriteDataVtq(1, big);
        ++sent;
        // Lets the reader empty its socket; without this it would fall behind like the stalled
        // client.
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(log.contains("bytes unsent, dropped")) << log.dump();
    EXPECT_EQ(log.count("bytes unsent, dropped"), 1);
    EXPECT_TRUE(server.isRunning()) << "the reading client stays";
    // The reader receives every message sent, the ones after the drop too.
    server.slotWriteDataVtq(1, big);
    ++sent;
    // Each message has 16 + 16380 * 4 = 65536 bytes, and the reader was there for all of them.
    const qint64 expected = qint64(sent) * 65536;
    // The result is not used: after a time-out the comparison below fails and shows both numbers.
    waitFor([&] { return received >= expected; });
    EXPECT_EQ(received, expected);
}

TEST_F(TcpServerThrTest, clientsBeyondTheLimitAreClosedOnAcceptance)
{
    server.setMaxClients(1);
    oxtest::LogCapture log;
    Client kept(server, {"--stall"});
    QTcpSocket extra;
    QSignalSpy closed(&extra, &QTcpSocket::disconnected);
    extra.connectToHost(QHostAddress::LocalHost, server.serverPort());
    // The connection is accepted first and then closed, so the extra client sees a disconnection
    // and not a refusal.
    ASSERT_TRUE(closed.wait(WaitMs));
    EXPECT_EQ(log.count("channel.Tcp1: too many clients (1), connection from 127.0.0.1 closed",
                        log4cxx::Level::getWarn()),
              1)
        << log.dump();
    // The client within the limit stays connected.
    EXPECT_TRUE(server.isRunning());
}

} // namespace

int main(int argc, char** argv)
{
    // The sockets, processes and event-loop waits of the tests need the application object, so it
    // is made before they run.
    QCoreApplication app(argc, argv);
    // QSignalSpy stores signal arguments as QVariant, so the exit status in QProcess::finished
    // must be a registered type.
    qRegisterMetaType<QProcess::ExitStatus>();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
