// The reader against a real ZeroMQ publisher (python3-zmq) at the hub's
// address, in the test's own network namespace.
#include "ChannelXsnReader.h"
#include "XsnUtils.h"

#include "OxTestSupport.h"

#include <QCoreApplication>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

class Publisher
{
public:
    Publisher()
    {
        const QString script = QString::fromUtf8(OX_XSN_TEST_DIR) + "/xsn_publisher.py";
        mProcess.start("/usr/bin/python3", {script});
        EXPECT_TRUE(mProcess.waitForStarted(10000));
        EXPECT_EQ(line(), "ready");
    }
    ~Publisher()
    {
        mProcess.closeWriteChannel();
        if (!mProcess.waitForFinished(10000)) {
            mProcess.kill();
            mProcess.waitForFinished(5000);
        }
    }
    void command(const std::string& text)
    {
        mProcess.write((text + "\n").c_str());
        mProcess.waitForBytesWritten(5000);
        EXPECT_EQ(line(), "ok") << text;
    }

private:
    std::string line()
    {
        while (!mProcess.canReadLine()) {
            if (!mProcess.waitForReadyRead(10000)) {
                return "(no answer: " + mProcess.readAllStandardError().toStdString() + ")";
            }
        }
        return mProcess.readLine().trimmed().toStdString();
    }
    QProcess mProcess;
};

class XsnReaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        reader = std::make_unique<ChannelXsnReader>();
        QObject::connect(reader.get(), &ChannelBaseXsnReader::signalXsn_samples, reader.get(),
                         [this](VtqPointer r) { records.push_back(r); }, Qt::DirectConnection);
    }

    // Waits (pass by pass) until the subscription carries messages.
    void joined()
    {
        pub.command("probe");
        while (records.empty()) {
            ASSERT_NE(reader->receiveOnce(), ChannelXsnReader::Pass::Ended);
        }
        pub.command("quiet");
        records.clear();
    }

    // The next pass that took a message other than a leftover probe. Each
    // message comes without another one behind it to push it through.
    ChannelXsnReader::Pass next()
    {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < end) {
            const std::size_t before = records.size();
            const ChannelXsnReader::Pass p = reader->receiveOnce();
            if (p == ChannelXsnReader::Pass::Emitted && records.back()->getTimestamp().tv_sec == 1) {
                records.resize(before);
                continue;
            }
            if (p != ChannelXsnReader::Pass::Idle) {
                return p;
            }
        }
        ADD_FAILURE() << "no message within 30 s";
        return ChannelXsnReader::Pass::Idle;
    }

    Publisher pub;
    QThread thread; // initialize() wants the channel's thread
    std::unique_ptr<ChannelXsnReader> reader;
    std::vector<VtqPointer> records;
};

TEST_F(XsnReaderTest, ACompleteMessageBecomesOneRecord)
{
    reader->moveToThread(&thread);
    ASSERT_TRUE(reader->initialize());
    joined();
    oxtest::LogCapture log;
    pub.command("send 42 48816 7");
    ASSERT_EQ(next(), ChannelXsnReader::Pass::Emitted);
    ASSERT_EQ(records.size(), 1u);
    const VtqPointer& r = records[0];
    ASSERT_EQ(r->getNumberOfValues(), 14322u);
    EXPECT_EQ(r->getTimestamp().tv_sec, 42);
    EXPECT_EQ(r->getTimestamp().tv_nsec, 42000);
    EXPECT_EQ(r->getQualityFlags(), 0u);
    const auto* bytes = reinterpret_cast<const unsigned char*>(r->data());
    EXPECT_EQ(bytes[8472], 7);     // the message from byte 8,472 on
    EXPECT_EQ(bytes[8476], 42);    // sensor block 0
    EXPECT_EQ(bytes[57287], 0x5A); // its last byte is the record's last
    const xsn::Time t = xsn::readTime(bytes, struct_xsn_samples::kCycleTimeOffset);
    EXPECT_EQ(t.sec, 42);
    EXPECT_EQ(log.dump(), "");
}

TEST_F(XsnReaderTest, MessagesOfAnotherSizeOrTypeGiveNothing)
{
    reader->moveToThread(&thread);
    ASSERT_TRUE(reader->initialize());
    joined();
    oxtest::LogCapture log;
    for (const char* size : {"48815", "48817", "8"}) {
        SCOPED_TRACE(size);
        pub.command(std::string("send 50 ") + size + " 7");
        EXPECT_EQ(next(), ChannelXsnReader::Pass::Dropped);
        EXPECT_TRUE(records.empty());
    }
    // Another first byte never passes the subscription.
    pub.command("send 60 48816 8 61 48816 7");
    EXPECT_EQ(next(), ChannelXsnReader::Pass::Emitted);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->getTimestamp().tv_sec, 61);
    EXPECT_EQ(log.dump(), "");
}

TEST_F(XsnReaderTest, AHeldReaderGetsOnlyTheNewestMessage)
{
    reader->moveToThread(&thread);
    ASSERT_TRUE(reader->initialize());
    joined();
    // A hundred cycles are sent before the reader looks again. A pass takes
    // every message waiting and keeps the newest, so the reader sees the
    // last, in order, and not all of them: how many still travel beside it
    // when it looks depends on the scheduling, so the bound is only that
    // some were dropped.
    std::string send = "send";
    for (int id = 100; id < 200; ++id) {
        send += " " + std::to_string(id) + " 48816 7";
    }
    pub.command(send);
    while (records.empty() || records.back()->getTimestamp().tv_sec != 199) {
        ASSERT_EQ(next(), ChannelXsnReader::Pass::Emitted);
    }
    EXPECT_LT(records.size(), 100u);
    for (std::size_t i = 1; i < records.size(); ++i) {
        EXPECT_GT(records[i]->getTimestamp().tv_sec, records[i - 1]->getTimestamp().tv_sec);
    }
}

// A reader that keeps up with a fast publisher: every message it skips is
// freed (the process's leak check at its end counts what is not).
TEST_F(XsnReaderTest, AReaderThatKeepsUpWithAFastPublisherFreesEveryMessage)
{
    reader->moveToThread(&thread);
    ASSERT_TRUE(reader->initialize());
    joined();
    std::atomic<bool> done {false};
    std::thread passes([&] {
        while (!done.load()) {
            reader->receiveOnce();
        }
    });
    std::string send = "send";
    for (int id = 1000; id < 1100; ++id) {
        send += " " + std::to_string(id) + " 48816 7";
    }
    for (int round = 0; round < 60; ++round) {
        pub.command(send);
    }
    done = true;
    passes.join();
    EXPECT_FALSE(records.empty());
}

// stop() ends the loop in the channel's thread although the hub says nothing.
TEST_F(XsnReaderTest, StopEndsTheLoopWithASilentPublisher)
{
    reader->moveToThread(&thread);
    ASSERT_TRUE(reader->initialize());
    thread.start();
    reader->stop();
    thread.quit();
    EXPECT_TRUE(thread.wait(10000));
}

// The hub's stand-in of the demo and the end-to-end tests, seen by the reader.
TEST(XsnReader, TheHubStandInsCyclesArriveWhole)
{
    oxtest::TestRoot root;
    root.writeFile("/tmp/standin.json", R"({"interval": 0.02, "sys_freq": 1, "sensors": [
        {"index": 99, "num_values": 100, "rms": 2.0, "phase": 90.0, "flags": 3, "value_b": 9, "value_h": -250}]})");
    const QString description = root.path("/tmp/standin.json");
    QThread thread;
    ChannelXsnReader reader;
    reader.moveToThread(&thread);
    std::vector<VtqPointer> records;
    QObject::connect(&reader, &ChannelBaseXsnReader::signalXsn_samples, &reader,
                     [&records](VtqPointer r) { records.push_back(r); }, Qt::DirectConnection);
    ASSERT_TRUE(reader.initialize());
    QProcess hub;
    hub.start("/usr/bin/python3", {qEnvironmentVariable("OX_SOURCE_DIR") + "/sim/xsn-hub-standin/xsn-hub-standin",
                                   description});
    ASSERT_TRUE(hub.waitForStarted(10000));
    while (records.empty()) {
        ASSERT_NE(reader.receiveOnce(), ChannelXsnReader::Pass::Ended);
        // Without an event loop the process's end is noticed only when asked.
        ASSERT_FALSE(hub.waitForFinished(0)) << hub.readAllStandardError().toStdString();
    }
    hub.terminate();
    hub.waitForFinished(10000);
    const auto& r = *reinterpret_cast<const struct_xsn_samples*>(records[0]->data());
    EXPECT_EQ(r.bytes[struct_xsn_samples::kSysFreqOffset], 1);
    EXPECT_EQ(r.bytes[struct_xsn_samples::flagsOffset(99)], 3);
    EXPECT_EQ(r.bytes[struct_xsn_samples::numValuesOffset(99)], 100);
    EXPECT_NEAR(xsn::readFloat(r.bytes, struct_xsn_samples::sensorOffset(99)), 2.0 * std::sqrt(2.0), 1e-5);
    EXPECT_EQ(xsn::environmentB(r, 99), 9);
    EXPECT_EQ(xsn::environmentH(r, 99), -250);
    EXPECT_EQ(xsn::readTime(r.bytes, struct_xsn_samples::kCycleTimeOffset).sec, records[0]->getTimestamp().tv_sec);
    EXPECT_GT(records[0]->getTimestamp().tv_sec, 1600000000);
}

TEST(XsnReader, WithoutAThreadTheErrorIsReportedAndTheSocketStillSetUp)
{
    oxtest::LogCapture log;
    ChannelXsnReader reader;
    reader.moveToThread(nullptr);
    EXPECT_FALSE(reader.initialize());
    EXPECT_EQ(log.count("canot connect signal-slot"), 1) << log.dump();
    // No publisher: the pass waits and finds nothing.
    EXPECT_EQ(reader.receiveOnce(), ChannelXsnReader::Pass::Idle);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
