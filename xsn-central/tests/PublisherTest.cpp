// The cycle message, the published frames and the sensors' downlinks, in
// process: the publisher on an in-process endpoint with a subscriber of the
// test, the store in a private root.

#include "OxData.h"
#include "OxTestSupport.h"
#include "Publisher.h"

#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include <pthread.h>
#include <signal.h>

namespace {

// A header of 24 bytes, then the samples 1.5, 2.5 and so on as floats: 5 samples make 44 bytes.
// Without samples byte 22 is set and the frame ends at the header, but byte 23 still holds the
// count. The default echo stands for a sensor that has not heard the current sequence number.
QByteArray publishedFrame(int slot, std::uint32_t id, int sub, int samples, bool withSamples = true, int status19 = 0,
                       int echo = 0xEE)
{
    QByteArray f(24 + (withSamples ? 4 * samples : 0), '\0');
    f[1] = 2;
    std::memcpy(f.data() + 4, &id, 4);
    f[8] = static_cast<char>(slot);
    f[9] = static_cast<char>(sub);
    f[19] = static_cast<char>(status19);
    f[21] = static_cast<char>(echo);
    f[22] = withSamples ? 0 : 1;
    f[23] = static_cast<char>(samples);
    for (int i = 0; withSamples && i < samples; ++i) {
        const float v = 1.5f + i;
        std::memcpy(f.data() + 24 + 4 * i, &v, 4);
    }
    return f;
}

// This frame ends a cycle: the publisher passes it on, sends the cycle message behind it and emits
// the cycle's downlinks.
const QByteArray kCycleEnd(1, '\x05');

// Low byte first. The casts keep a byte of 0x80 or more from being sign-extended: 27778 is 82 6C,
// and a negative 0x82 would spoil the high byte.
std::uint16_t u16(const QByteArray& b, int at)
{
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

} // namespace

class PublisherTest : public ::testing::Test
{
protected:
    oxtest::TestRoot root;
    oxtest::LogCapture log;
    zmq::context_t context{1};
    std::unique_ptr<zmq::socket_t> sub;
    std::unique_ptr<Publisher> pub;
    std::unique_ptr<QSignalSpy> down;

    void SetUp() override
    {
        // The store is one object for the whole process. Dropping the one an earlier test may have
        // left makes this test's store start from the files in its own root; with none there,
        // deleting null does nothing.
        delete oxdata::OxData::getInstance(false);
        root.writeFile("/etc/ox/config/global.json", "{\"format\": 1, \"values\": {}}\n");
        QFile::copy(qEnvironmentVariable("OX_SOURCE_DIR") + "/deploy/measured-values.json",
                    root.path("/etc/ox/config/measured-values.json"));
    }
    void TearDown() override
    {
        // The spy goes before the publisher it watches, and the publisher before the store it
        // reads. Both sockets must be closed before the context ends, since the context's end
        // waits for them.
        down.reset();
        pub.reset();
        sub.reset();
        delete oxdata::OxData::getInstance(false);
    }
    oxdata::OxData* store() { return oxdata::OxData::getInstance(true); }

    void start(float frequency = 10000.0f)
    {
        pub = std::make_unique<Publisher>(context, "inproc://hub");
        pub->setFrequencySource([frequency](float* v) {
            *v = frequency;
            return true;
        });
        down = std::make_unique<QSignalSpy>(pub.get(), &Publisher::downlinkData);
        sub = std::make_unique<zmq::socket_t>(context, zmq::socket_type::sub);
        sub->set(zmq::sockopt::subscribe, "");
        sub->connect("inproc://hub");
        // Wait until the subscription has reached the publisher: frames of
        // a type the publisher keeps no state for are published only.
        const QByteArray probe("\x08probe", 6);
        // A publishing socket drops what it sends before a subscriber is known, so the probe is
        // repeated, for about 5 s at most. The drain afterwards keeps leftover probes out of the
        // test's first receive().
        for (int i = 0; i < 500; ++i) {
            pub->publishData(probe);
            zmq::pollitem_t item{sub->handle(), 0, ZMQ_POLLIN, 0};
            if (zmq::poll(&item, 1, std::chrono::milliseconds(10)) > 0)
                break;
        }
        drain();
    }
    void drain()
    {
        zmq::message_t m;
        while (sub->recv(m, zmq::recv_flags::dontwait)) {
        }
    }
    // A frame that does not come gives a marker after 5 s, so that the test fails in a comparison
    // instead of hanging.
    QByteArray receive()
    {
        zmq::pollitem_t item{sub->handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, std::chrono::milliseconds(5000)) <= 0)
            return QByteArray("<nothing>");
        zmq::message_t m;
        (void)sub->recv(m);
        return QByteArray(static_cast<const char*>(m.data()), static_cast<int>(m.size()));
    }
    // Frames published earlier must have been received before this call, or the first receive()
    // here gets one of them instead of the cycle's end.
    QByteArray cycle()
    {
        pub->publishData(kCycleEnd);
        EXPECT_EQ(receive(), kCycleEnd);
        return receive();
    }
    // Empties the spy, so each call gives the downlinks since the one before.
    QList<QByteArray> downlinks()
    {
        QList<QByteArray> out;
        for (const auto& args : *down)
            out << args.at(0).toByteArray();
        down->clear();
        return out;
    }
};

TEST_F(PublisherTest, EmptyCycleAndSensorBlocks)
{
    start();
    const QByteArray empty = cycle();
    ASSERT_EQ(empty.size(), 48816);
    EXPECT_EQ(empty[0], 7);
    // The time is part of these zeros: it is filled in only for a cycle in which a sensor's frame
    // was taken.
    EXPECT_EQ(empty.mid(1), QByteArray(48815, '\0'));

    const QByteArray withSamples = publishedFrame(3, 0x2A, 0, 5);
    pub->publishData(withSamples);
    EXPECT_EQ(receive(), withSamples); // every frame unchanged
    const QByteArray flagged = publishedFrame(7, 0x2B, 0, 9, false, 0x40);
    pub->publishData(flagged);
    EXPECT_EQ(receive(), flagged);
    const QByteArray m = cycle();
    ASSERT_EQ(m.size(), 48816);
    // Each slot has a block of 484 bytes from offset 4, so slot 3 starts at 4 + 3 * 484 = 1456.
    // Its 480 bytes of samples hold 120 floats, and the state and the count follow at 1936 and
    // 1937. The 100 blocks end at 48404.
    EXPECT_EQ(m.mid(1456, 20), withSamples.mid(24, 20));
    EXPECT_EQ(m.mid(1476, 4), QByteArray(4, '\0'));
    EXPECT_EQ(m[1936], 3);
    EXPECT_EQ(m[1937], 5);
    const int block7 = 4 + 484 * 7;
    EXPECT_EQ(m[block7 + 480], 5);
    // The header of this frame says 9, but it brought no samples, so the block must not claim any.
    EXPECT_EQ(m[block7 + 481], 0);
    std::int32_t seconds = 0;
    std::memcpy(&seconds, m.constData() + 48408, 4);
    EXPECT_GT(seconds, 1600000000);
    EXPECT_EQ(m[48404], 0); // nobody echoed the sequence number
    // and the next cycle starts empty
    EXPECT_EQ(cycle().mid(1), QByteArray(48815, '\0'));
}

TEST_F(PublisherTest, FramesOutsideTheMessageAreCountedNotCopied)
{
    start();
    struct Case
    {
        const char* name;
        QByteArray frame;
    };
    QByteArray shortFrame = publishedFrame(2, 1, 0, 10);
    shortFrame.chop(1);
    // The frame itself is complete, but 121 samples are 484 bytes and would run over the block's
    // 480 into its state and count.
    QByteArray tooMany = publishedFrame(2, 1, 0, 121);
    const std::vector<Case> cases = {
        {"under 24 bytes", QByteArray(23, '\0')},
        {"shorter than its samples", shortFrame},
        {"slot 100", publishedFrame(100, 1, 0, 3)},
        {"121 samples", tooMany},
    };
    int n = 0;
    for (const auto& c : cases) {
        pub->publishData(c.frame);
        EXPECT_EQ(receive(), c.frame) << c.name;
        // One publisher serves all the cases, so its count goes on from case to case.
        EXPECT_EQ(pub->malformedFrames(), ++n) << c.name;
        const QByteArray m = cycle();
        EXPECT_EQ(m.mid(1), QByteArray(48815, '\0')) << c.name;
    }
    EXPECT_EQ(log.count("left out of the cycle"), 1); // one ERROR a minute
}

TEST_F(PublisherTest, SamplingFrequencyFrames)
{
    start(10000.0f);
    cycle();
    cycle();
    QList<QByteArray> frames = downlinks();
    ASSERT_EQ(frames.size(), 2); // two cycles, no configuration
    EXPECT_EQ(frames[0].size(), 14);
    EXPECT_EQ(static_cast<unsigned char>(frames[0][0]), 0x81);
    EXPECT_EQ(static_cast<unsigned char>(frames[1][4]), static_cast<unsigned char>(frames[0][4] + 1));
    // 18000 gives 50000 in the test below, so 10000 gives 10000 * 50000 / 18000 = 27778, rounded.
    // With the system frequency set to 1 further down, the divisor is 15000 and the value 33333.
    EXPECT_EQ(u16(frames[0], 6), 27778);
    EXPECT_EQ(frames[0][5], 0);

    ASSERT_TRUE(store()->setValue("rms.SystemFrequency", 1));
    pub->configChanged();
    cycle();
    frames = downlinks();
    ASSERT_EQ(frames.size(), 1);
    EXPECT_EQ(u16(frames[0], 6), 33333);
    EXPECT_EQ(frames[0][5], 1);
    // a sensor that echoes the current number gets the code into the message
    pub->publishData(publishedFrame(0, 5, 0, 1, true, 0, static_cast<unsigned char>(frames[0][4])));
    receive();
    // The code is 1 here on purpose: a code of 0 would look the same as no echo at all.
    EXPECT_EQ(cycle()[48404], 1);
}

TEST_F(PublisherTest, FrequencyWithoutA16BitFormKeepsTheLastValue)
{
    int endpoint = 0;
    // 3.0e9 is finite, but scaled it is far beyond 65535. Converting such a value, or one that is
    // not a number, to an integer is undefined in C++, so it has to be caught before the
    // conversion.
    for (float v : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 3.0e9f}) {
        log.clear();
        float current = 18000.0f;
        const std::string name = "inproc://range" + std::to_string(++endpoint);
        pub = std::make_unique<Publisher>(context, name.c_str());
        pub->setFrequencySource([&current](float* out) {
            *out = current;
            return true;
        });
        QSignalSpy spy(pub.get(), &Publisher::downlinkData);
        pub->publishData(kCycleEnd);
        current = v;
        pub->publishData(kCycleEnd);
        pub->publishData(kCycleEnd);
        ASSERT_EQ(spy.count(), 3) << v;
        EXPECT_EQ(u16(spy.at(0).at(0).toByteArray(), 6), 50000) << v;
        EXPECT_EQ(u16(spy.at(2).at(0).toByteArray(), 6), 50000) << v;
        EXPECT_EQ(log.count("cannot be sent"), 1) << v;
        // The frequency source refers to this pass's local variable, so the publisher must be gone
        // before the variable is.
        pub.reset();
    }
}

TEST_F(PublisherTest, SensorConfigurationWhenTheFrameCountChanges)
{
    ASSERT_TRUE(store()->setValue("xsn.xsn1.RadioTxPower", 4));
    ASSERT_TRUE(store()->setValue("xsn.xsn1.MeasInterval", 2));
    ASSERT_TRUE(store()->setValue("xsn.xsn1.scale_factor", 0.5));
    ASSERT_TRUE(store()->setValue("xsn.xsn1.NomCurrent", 5.0));
    ASSERT_TRUE(store()->setValue("xsn.xsn2.NomCurrent", 7.0));
    start();
    downlinks();
    pub->publishData(publishedFrame(0, 0x11223344, 0, 1));
    pub->publishData(publishedFrame(1, 0x55, 1, 1));
    receive();
    receive();
    cycle();
    QList<QByteArray> frames = downlinks();
    // The sampling frequency, then two frames for slot 0 and one for slot 1. Slot 0 takes its
    // values from the keys of xsn1, slot 1 from those of xsn2; the scale factor that xsn2 lacks is
    // sent as 0.
    ASSERT_EQ(frames.size(), 4);
    EXPECT_EQ(static_cast<unsigned char>(frames[0][0]), 0x81);
    const QByteArray radio("\x8D\0\0\0\x44\x33\x22\x11\x08\x03\xFF\xFF\x04", 13);
    EXPECT_EQ(frames[1], radio);
    QByteArray meas1("\x8E\0\0\0\x44\x33\x22\x11\x00", 9);
    const float half = 0.5f, five = 5.0f, zero = 0.0f, seven = 7.0f;
    meas1.append(reinterpret_cast<const char*>(&half), 4).append(reinterpret_cast<const char*>(&five), 4);
    EXPECT_EQ(frames[2], meas1);
    QByteArray meas2("\x8E\0\0\0\x55\0\0\0\x01", 9);
    meas2.append(reinterpret_cast<const char*>(&zero), 4).append(reinterpret_cast<const char*>(&seven), 4);
    EXPECT_EQ(frames[3], meas2); // sub-address 1: no radio frame

    // the same frames again: nothing but the sampling frequency
    pub->publishData(publishedFrame(0, 0x11223344, 0, 1));
    pub->publishData(publishedFrame(1, 0x55, 1, 1));
    receive();
    receive();
    cycle();
    frames = downlinks();
    ASSERT_EQ(frames.size(), 1);
    EXPECT_EQ(static_cast<unsigned char>(frames[0][0]), 0x81);
}

TEST_F(PublisherTest, ChannelMapOnConnection)
{
    start();
    downlinks();
    pub->initConfig();
    EXPECT_TRUE(downlinks().isEmpty()); // no key, no frame
    // Only the low byte of the map comes from the store: 0x1A5 is sent as A5, and the two bytes
    // behind it are FF.
    ASSERT_TRUE(store()->setValue("xsn.RadioChannelMap", 0x1A5));
    // the change itself offers the map to the central
    EXPECT_EQ(downlinks(), QList<QByteArray>{QByteArray("\xFA\0\0\0\xA5\xFF\xFF", 7)});
    pub->configChanged();
    EXPECT_TRUE(downlinks().isEmpty()); // unchanged since
    pub->initConfig();
    const QList<QByteArray> frames = downlinks();
    ASSERT_EQ(frames.size(), 1);
    EXPECT_EQ(frames[0], QByteArray("\xFA\0\0\0\xA5\xFF\xFF", 7));
    pub->initConfig(); // every new connection is offered the map
    EXPECT_EQ(downlinks().size(), 1);
    // A change the publisher has not yet been told of when the central
    // connects again: the connection gets the current map, once.
    {
        // The value is stored, but the publisher hears nothing of it until the blocker ends with
        // this scope.
        const QSignalBlocker blocked(store());
        ASSERT_TRUE(store()->setValue("xsn.RadioChannelMap", 0x1B6));
    }
    pub->initConfig();
    EXPECT_EQ(downlinks(), QList<QByteArray>{QByteArray("\xFA\0\0\0\xB6\xFF\xFF", 7)});
    // initConfig() has noted the map it sent, so the late notice finds no change.
    pub->configChanged();
    EXPECT_TRUE(downlinks().isEmpty());
}

TEST_F(PublisherTest, SamplingFrequencyOffsetFromTheDescription)
{
    start();
    EXPECT_EQ(pub->samplingFrequencyOffset(), 26544u);
    EXPECT_EQ(log.count("Can't get measured value desc"), 0);
}

// A signal that arrives while a frame is being published (SIGCHLD of a
// service script, the stop signal before its handler quits the loop) can
// end ZeroMQ's wait with EINTR; the frame is sent again, never lost, and
// the hub does not end on the exception.
TEST_F(PublisherTest, SignalsDuringPublishingLoseNoFrame)
{
    start();
    struct sigaction action {};
    // The handler has to exist although it does nothing: by default SIGUSR2 ends the process, and
    // an ignored signal would interrupt no call.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: interrupted calls return EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
    const pthread_t publisher = pthread_self();
    std::atomic<bool> storming{true};
    std::thread storm([&] {
        while (storming)
            pthread_kill(publisher, SIGUSR2);
    });
    // Only the publishing is interrupted: the test's own receiving waits
    // with the signal blocked.
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    constexpr int kFrames = 2000;
    int received = 0;
    bool thrown = false;
    for (int i = 0; i < kFrames && !thrown; ++i) {
        // The number makes each frame different, so a lost or doubled one shows in the comparison.
        QByteArray frame("\x08", 1);
        frame += QByteArray::number(i);
        pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr);
        // An exception that left the test here would destroy the running thread object, and that
        // ends the whole process. It is noted instead, and the thread is joined below.
        try {
            pub->publishData(frame);
        } catch (const zmq::error_t&) {
            thrown = true;
        }
        pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
        if (!thrown && receive() == frame)
            ++received;
    }
    storming = false;
    storm.join();
    // The order matters: a signal may still be pending, and it arrives as soon as it is unblocked.
    // The empty handler must still be in place then, as the default action would end the process.
    pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr);
    EXPECT_FALSE(thrown);
    sigaction(SIGUSR2, &previous, nullptr);
    EXPECT_EQ(received, kFrames);
}
