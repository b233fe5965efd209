// The digital input's loop in a thread of its own, against a value file
// and a FIFO standing in for the change device: the first level, the
// changes, the pulse events, the debounce word, the suspension, stop() and
// a change device whose writer has gone.

#include "ChannelDigitalInput.h"
#include "PhysicalIoTestSupport.h"
#include "QualityFlags.h"

#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <atomic>
#include <memory>
#include <vector>

namespace {

using physiotest::eventually;
using physiotest::readAll;
using physiotest::setKey;

const QByteArray kInName = "basedigitalin.digitalinput1";
const QString kInDir = QStringLiteral("/opt/ox/oxdev/base-d_in1");
const QString kChange = QStringLiteral("/dev/base-d_in1");

class DigitalInputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        delete oxdata::OxData::getInstance(false);
        root.writeFile(kInDir + "/debounce_ms", "");
        root.writeFile(kInDir + "/value", "0\n");
        physiotest::makeFifo(root, kChange);
        // Held open for writing, as the driver holds its device.
        writer = ::open(root.path(kChange).toLocal8Bit().constData(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        key(".device", kInDir);
        key(".rbdevice", kChange);
        key(".debounceTime", 30);
    }
    void TearDown() override
    {
        finish();
        channel.reset();
        if (writer >= 0) {
            ::close(writer);
        }
        delete oxdata::OxData::getInstance(false);
    }

    void key(const char* suffix, const QVariant& value) { setKey(kInName + suffix, value); }

    ChannelDigitalInput& make()
    {
        channel = std::make_unique<ChannelDigitalInput>();
        channel->setName("digitalinput1");
        channel->setFullName(kInName);
        channel->initInterface(nullptr);
        channel->setSuspendClock([this] { return suspendNow.load(); });
        channel->setFailureClock([this] { return failureNow.load(); });
        // Recorded in the loop's thread, read in the test's.
        QObject::connect(
            channel.get(), &ChannelDigitalInput::signalDigitalinputvalue, channel.get(),
            [this](BtqPointer r) {
                QMutexLocker lock(&mutex);
                levels.push_back(r->getValue(0));
                stamps.push_back(r->getTimestampNanoseconds());
            },
            Qt::DirectConnection);
        QObject::connect(
            channel.get(), &ChannelDigitalInput::signalPulseevent, channel.get(),
            [this](EtqPointer) {
                QMutexLocker lock(&mutex);
                ++pulses;
            },
            Qt::DirectConnection);
        return *channel;
    }
    void start()
    {
        channel->moveToThread(&thread);
        ASSERT_TRUE(channel->initialize());
        thread.start();
    }
    void finish()
    {
        if (channel) {
            channel->stop();
        }
        thread.quit();
        thread.wait();
    }
    void change(char byte) { ASSERT_EQ(::write(writer, &byte, 1), 1); }
    std::vector<bool> seen() const
    {
        QMutexLocker lock(&mutex);
        return levels;
    }
    int pulseCount() const
    {
        QMutexLocker lock(&mutex);
        return pulses;
    }
    void digest(unsigned int state)
    {
        auto r = std::make_shared<Itq>(1, QualityFlags::Ok);
        r->setValue(state, 0);
        QMetaObject::invokeMethod(channel.get(), "slotDigestState", Qt::QueuedConnection, Q_ARG(ItqPointer, r));
    }

    oxtest::TestRoot root;
    int writer = -1;
    QThread thread;
    std::unique_ptr<ChannelDigitalInput> channel;
    std::atomic<qint64> suspendNow {1000};
    std::atomic<qint64> failureNow {5000};
    mutable QMutex mutex;
    std::vector<bool> levels;
    std::vector<qint64> stamps;
    int pulses = 0;
};

TEST_F(DigitalInputTest, TheFirstLevelComesFromTheValueFileThenEveryChangeFromTheDevice)
{
    make();
    start();
    ASSERT_TRUE(eventually([&] { return seen().size() == 1; }));
    EXPECT_EQ(seen(), (std::vector<bool> {false})); // emitted although low
    EXPECT_EQ(pulseCount(), 0);
    for (char b : {char(1), char(1), char(0), char(7), char(1)}) {
        change(b);
    }
    ASSERT_TRUE(eventually([&] { return seen().size() == 4 && pulseCount() == 3; }))
        << seen().size() << " levels, " << pulseCount() << " pulses";
    // 0 and any byte but 1 are low; every reading of the high level is a pulse.
    EXPECT_EQ(seen(), (std::vector<bool> {false, true, false, true}));
    EXPECT_EQ(readAll(root.path(kInDir + "/value")), "0\n"); // never emptied
    QMutexLocker lock(&mutex);
    for (qint64 stamp : stamps) {
        EXPECT_EQ(stamp, 0);
    }
}

TEST_F(DigitalInputTest, AHighInputAtStartIsAPulseWithPolarityZeroAndLowLevelsAreWithPolarityOne)
{
    struct Case
    {
        const char* value;
        int polarity;
        bool first;
        int pulsesAfterOneAndZero; // after the bytes 1 and 0 on the device
    };
    const Case cases[] = {{"1", 0, true, 2}, {"1", 1, true, 1}, {"0", 1, false, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value + std::string(" polarity ") + std::to_string(c.polarity));
        root.writeFile(kInDir + "/value", c.value);
        key(".pulsePolarity", c.polarity);
        {
            QMutexLocker lock(&mutex);
            levels.clear();
            pulses = 0;
        }
        make();
        start();
        ASSERT_TRUE(eventually([&] { return seen().size() == 1; })) << seen().size() << " levels";
        EXPECT_EQ(seen()[0], c.first);
        change(1);
        change(0);
        // Both bytes read before the next case starts: with polarity 0 the
        // pulses are complete at the 1, and a 0 left in the device would be
        // the next case's first change.
        const std::vector<bool> levelsAfterOneAndZero =
            c.first ? std::vector<bool> {true, false} : std::vector<bool> {false, true, false};
        ASSERT_TRUE(eventually([&] {
            return pulseCount() == c.pulsesAfterOneAndZero && seen() == levelsAfterOneAndZero;
        })) << pulseCount() << " pulses, " << seen().size() << " levels";
        finish();
        channel.reset();
    }
}

TEST_F(DigitalInputTest, TheDebounceWordFollowsThePulseDelay)
{
    struct Case
    {
        bool usedPulse;
        int debounce;
        unsigned int delay;
        const char* written;
    };
    const Case cases[] = {{false, 100, 5, "100"}, {true, 100, 5, "27"}, {true, 40, 5, "4294967293"},
                          {false, -1, 5, "4294967295"}};
    for (const Case& c : cases) {
        key(".usedPulse", c.usedPulse);
        key(".debounceTime", c.debounce);
        key(".pulseDelay", c.delay);
        make();
        ASSERT_TRUE(channel->initialize());
        EXPECT_EQ(readAll(root.path(kInDir + "/debounce_ms")), c.written) << c.debounce;
        channel.reset();
    }
}

TEST_F(DigitalInputTest, WhileSuspendedNothingIsReadAndTheWarningComesOnceAMinute)
{
    oxtest::LogCapture logs;
    make();
    start();
    ASSERT_TRUE(eventually([&] { return seen().size() == 1; }));
    digest(3);
    // The 1 wakes a loop that waits on the device, which then takes the
    // digest state; a loop that takes the state first (the test's thread
    // got ahead of it) leaves the 1 waiting too. Either way every byte is
    // read once, in order, when the suspension ends.
    change(1);
    ASSERT_TRUE(eventually([&] { return logs.count("in Suspend Mode:(System Stopped)") == 1; })) << logs.dump();
    EXPECT_TRUE(logs.contains("Enter processing suspend mode"));
    const size_t before = seen().size();
    change(0);
    suspendNow = 1059;
    // Many passes of the loop at 1059: still one warning.
    ASSERT_TRUE(eventually([&] { return logs.count("in Suspend Mode") == 1 && channel->isSuspended(); }));
    suspendNow = 1060;
    ASSERT_TRUE(eventually([&] { return logs.count("in Suspend Mode:(System Stopped)") == 2; }));
    EXPECT_EQ(seen().size(), before); // the byte 0 waits
    digest(0);
    ASSERT_TRUE(eventually([&] { return seen() == std::vector<bool> {false, true, false}; })) << seen().size();
    EXPECT_TRUE(logs.contains("Leave processing suspend mode"));
}

TEST_F(DigitalInputTest, StopWakesABlockedReadAndTheLoopEnds)
{
    oxtest::LogCapture logs;
    make();
    start();
    ASSERT_TRUE(eventually([&] { return seen().size() == 1 && channel->isLoopRunning(); }));
    channel->stop(); // from another thread, while the loop waits on the device
    ASSERT_TRUE(eventually([&] { return !channel->isLoopRunning(); }));
    EXPECT_TRUE(logs.contains("ChannelDigitalInput terminated"));
    EXPECT_EQ(logs.count("error reading"), 0) << logs.dump(); // the wake-up is no read error
}

TEST_F(DigitalInputTest, AClosedChangeDeviceGivesOneReportThenACountPerMinute)
{
    oxtest::LogCapture logs;
    make();
    start();
    ASSERT_TRUE(eventually([&] { return seen().size() == 1; }));
    ::close(writer); // the device's writer has gone: every read ends at once
    writer = -1;
    const std::string first = "error reading " + root.path(kChange).toStdString() + ": end of data";
    ASSERT_TRUE(eventually([&] { return logs.count(first) == 1; })) << logs.dump();
    failureNow = 5060;
    ASSERT_TRUE(eventually([&] { return logs.count("further failed reads in the last minute") == 1; }));
    failureNow = 5120;
    ASSERT_TRUE(eventually([&] { return logs.count("further failed reads in the last minute") == 2; }));
    EXPECT_EQ(logs.count(first), 1);
    // The writer is back: reads succeed again, with no new report.
    writer = ::open(root.path(kChange).toLocal8Bit().constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    change(1);
    ASSERT_TRUE(eventually([&] { return seen().size() == 2; }));
    EXPECT_EQ(seen().back(), true);
    EXPECT_EQ(logs.count(first), 1);
}

TEST_F(DigitalInputTest, AMissingOrRefusedDriverFileFailsTheStart)
{
    struct Case
    {
        const char* what;
        std::function<void()> spoil;
        std::string reported;
    };
    const Case cases[] = {
        {"value missing", [&] { QFile::remove(root.path(kInDir + "/value")); },
         "Could not open IO-Device/opt/ox/oxdev/base-d_in1/value"},
        {"change device a plain file",
         [&] {
             QFile::remove(root.path(kChange));
             root.writeFile(kChange, "");
         },
         "Could not open IO-Device/dev/base-d_in1"},
    };
    for (const Case& c : cases) {
        SetUp();
        c.spoil();
        oxtest::LogCapture logs;
        make();
        EXPECT_FALSE(channel->initialize()) << c.what;
        EXPECT_TRUE(logs.contains(c.reported)) << c.what << logs.dump();
        EXPECT_TRUE(logs.contains("ChannelDigitalInput not initialized")) << c.what;
        channel.reset();
        ::close(writer);
        writer = -1;
    }
}

} // namespace
