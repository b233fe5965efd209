// The Tcp channel: the port and version it takes from the store, the
// records it forwards while clients are connected, and its Connected output.

#include "ChannelTcp.h"
#include "MoCaFactory.h"
#include "OxData.h"
#include "OxTestSupport.h"
#include "StreamClient.h"
#include "TcpServerThr.h"
#include "TcpStreamModules.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace streamtest;

// A test calls configure() and then start(), because the channel takes port and version from the
// store when it starts. The store does not exist before configure() creates it.
class ChannelTcpTest : public ::testing::Test
{
protected:
    void SetUp() override { delete oxdata::OxData::getInstance(false); }
    void TearDown() override
    {
        // Destroyed here and not with the fixture's members: the handler connected in start()
        // writes to connected, which is declared after the channel and would be gone first.
        channel.reset();
        delete oxdata::OxData::getInstance(false);
    }

    // Port 0 lets the system pick a free port, which the tests then read back from the server. The
    // keys begin with the full name that start() gives the channel.
    void configure(quint32 port, quint32 version)
    {
        oxdata::OxData* store = oxdata::OxData::getInstance(true);
        ASSERT_TRUE(store->setValue("tcp.stream.inputvtq.config", QByteArray("rms.rms.out")));
        ASSERT_TRUE(store->setValue("tcp.stream.tcpport", port));
        ASSERT_TRUE(store->setValue("tcp.stream.version", version));
    }

    void start()
    {
        channel = std::make_unique<ChannelTcp>();
        channel->setName("stream");
        channel->setFullName("tcp.stream");
        channel->initInterface(nullptr);
        // Connected before initialize(), so that no output from the start on is missed.
        QObject::connect(channel.get(), &ChannelTcp::signalConnected,
                         [this](BtqPointer r) { connected.push_back(r->getValue(0)); });
        // Expected to succeed even when the port is taken; that case shows in the log and the
        // error counter.
        ASSERT_TRUE(channel->initialize());
    }

    oxtest::TestRoot root;
    std::unique_ptr<ChannelTcp> channel;
    // One entry for each signal received, not for each change of state.
    std::vector<bool> connected;
};

TEST_F(ChannelTcpTest, theClassIsCreatedByItsName)
{
    EXPECT_EQ(tcpstream::registerTcpStreamModuleClasses(), 1);
    // The lookup by name works because the registration above has run.
    const int id = QMetaType::type("ChannelTcp");
    ASSERT_NE(id, QMetaType::UnknownType);
    std::unique_ptr<MoCaItem> item(mocafactory::createMoCaItem(id));
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->metaObject()->className(), "ChannelTcp");
}

TEST_F(ChannelTcpTest, recordsLeaveWithTheConfiguredVersion)
{
    struct Case
    {
        quint32 version;
        const char* layout;
        int bytes;
    };
    // Version 1 makes 16 + 3 * 4 = 28 bytes. Version 0 lacks the 4-byte version field and makes
    // 24, and 0x80000000, which is too large for a signed 32-bit number, gets the same form as 0.
    for (const Case& c : {Case {1, "f1:3", 28}, Case {0, "f0:3", 24}, Case {0x80000000u, "f0:3", 24}}) {
        SCOPED_TRACE(c.version);
        configure(0, c.version);
        start();
        // The constructor returns after the server has accepted the connection, so the record sent
        // next reaches this client.
        Client client(*channel->server(), {c.layout});
        auto record = Vtq::create(3, 1700000000, 5000);
        const float values[] = {1.0f, 2.0f, 3.0f};
        record->setValues(values, 0, 3);
        channel->slotInputvtq(record);
        const QJsonObject out = client.result();
        // Two hex digits stand for one byte, so 28 bytes give 56 characters.
        EXPECT_EQ(out["hex"].toString().size(), 2 * c.bytes);
        const QJsonObject r = out["records"].toArray()[0].toObject();
        EXPECT_EQ(r["sec"].toInt(), 1700000000);
        EXPECT_EQ(r["values"].toArray(), QJsonArray({1.0, 2.0, 3.0}));
        if (c.version == 1) {
            EXPECT_EQ(r["version"].toInt(), 1);
        }
        // Ends this round's server before the next start(). The client may outlive it, because it
        // uses the server in its constructor and keeps no reference.
        channel.reset();
        connected.clear();
    }
}

TEST_F(ChannelTcpTest, connectedFollowsTheClients)
{
    configure(0, 1);
    start();
    auto one = std::make_unique<Client>(*channel->server(), QStringList {"--stall"});
    auto two = std::make_unique<Client>(*channel->server(), QStringList {"--stall"});
    // Each client that connects emits true, also when another one is there already.
    EXPECT_EQ(connected, std::vector<bool>({true, true}));
    one.reset();
    ASSERT_TRUE(waitFor([&] { return channel->server()->findChildren<QTcpSocket*>().size() == 1; }));
    // The first departure emits nothing; false comes when the last client has gone.
    EXPECT_EQ(connected, std::vector<bool>({true, true}));
    two.reset();
    EXPECT_TRUE(waitFor([&] { return connected.size() == 3; }));
    EXPECT_EQ(connected, std::vector<bool>({true, true, false}));
    EXPECT_FALSE(channel->checkTcpServer());
}

TEST_F(ChannelTcpTest, onlyTheLowSixteenBitsOfThePortCount)
{
    oxtest::LogCapture log;
    // 66586 - 65536 = 1050, the port expected below.
    configure(66586, 1);
    start();
    EXPECT_EQ(channel->server()->serverPort(), 1050);
    EXPECT_EQ(channel->server()->serverAddress(), QHostAddress(QHostAddress::AnyIPv4));
    EXPECT_EQ(log.count("stream: connected to TcpServerThr, port=1050", log4cxx::Level::getInfo()), 1) << log.dump();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, 1050);
    EXPECT_TRUE(waitFor([&] { return connected.size() == 1; }));
}

TEST_F(ChannelTcpTest, aPortInUseLeavesTheModuleWithoutStream)
{
    QTcpServer occupant;
    // Listens on the address the channel uses too, any IPv4, so that the channel's own attempt
    // must collide.
    ASSERT_TRUE(occupant.listen(QHostAddress::AnyIPv4, 0));
    const quint16 port = occupant.serverPort();
    oxtest::LogCapture log;
    // The counter is static and shared by the tests, so the difference is what counts.
    const int errors = TrackObject::sErrorCounter;
    configure(port, 1);
    start();
    const std::string expected = "stream: could not connect to TcpServerThr, port=" + std::to_string(port);
    EXPECT_EQ(log.count(expected, log4cxx::Level::getError()), 1) << log.dump();
    EXPECT_EQ(TrackObject::sErrorCounter - errors, 1);
    QTcpSocket socket;
    // The connection reaches the occupant, so the channel must not report a client.
    socket.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(socket.waitForConnected(WaitMs));
    // A record must also be accepted when there is no stream behind the channel.
    channel->slotInputvtq(Vtq::create(1, 1, 0));
    QCoreApplication::processEvents();
    EXPECT_TRUE(connected.empty());
    EXPECT_FALSE(channel->checkTcpServer());
}

TEST_F(ChannelTcpTest, withoutClientsRecordsMakeNoTrafficAndNoLog)
{
    configure(0, 1);
    start();
    // Capturing begins after start(), whose own connection message would otherwise be in the log.
    oxtest::LogCapture log;
    const int errors = TrackObject::sErrorCounter;
    channel->slotInputvtq(Vtq::create(2, 1, 0));
    channel->slotInputvtqext(VtqExt::create(2, 1, 0));
    channel->slotInputctq(Ctq::create(2, 1, 0));
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    EXPECT_EQ(TrackObject::sErrorCounter, errors);
    // Not even a message was built: the records were passed over before any conversion.
    EXPECT_EQ(channel->server()->currentMessage().size(), 0);
}

TEST_F(ChannelTcpTest, anInputWithoutRecordIsReported)
{
    configure(0, 1);
    start();
    Client client(*channel->server(), {"--stall"});
    oxtest::LogCapture log;
    // Default-made inputs carry no record. The calculate methods are called directly, since the
    // slots are given records.
    channel->calculateInputvtq(VtqInput());
    channel->calculateInputvtqext(VtqExtInput());
    channel->calculateInputctq(CtqInput());
    for (const char* text : {"vtq == nullptr", "VtqExt == nullptr", "ctq == nullptr"}) {
        EXPECT_EQ(log.count(text, log4cxx::Level::getError()), 1) << text;
    }
}

} // namespace
