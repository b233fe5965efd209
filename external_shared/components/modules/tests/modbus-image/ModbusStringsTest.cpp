// The Modbus strings module: the identification block it builds and writes
// into the strings image, and the date-and-time words of every tick.

#include "ChannelR2V_ModbusStrings.h"
#include "DeliveryBacklog.h"
#include "FreeModbusImage.h"
#include "OxData.h"
#include "OxTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

namespace {

constexpr int StringsWaitMs = 20000;
// The module sets this name itself, so tests cannot each have their own as the writer's tests do.
// Two of them must not run at once in the same /dev/shm.
const char* const ImageName = "FreeModbusImage_R2V_Strings";

class ModbusStringsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(qgetenv("OX_PRIVATE_IPC"), "1") << "needs the private /dev/shm of its launcher";
        // Removes a segment left by an aborted run; otherwise a test that expects none would find
        // it.
        shm_unlink(ImageName);
        // Drops the store of the test before, so that its values do not carry over into this one.
        delete oxdata::OxData::getInstance(false);
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the changed TZ. Local time then equals UTC, which the date
        // tests rely on.
        tzset();
        root.writeFile("/etc/ox/version", "1.2.3\n");
    }
    void TearDown() override
    {
        // The channel is destroyed first, while the configuration store it was started with still
        // exists.
        channel.reset();
        delete oxdata::OxData::getInstance(false);
        shm_unlink(ImageName);
    }

    void set(const QByteArray& key, const QVariant& value)
    {
        ASSERT_TRUE(oxdata::OxData::getInstance(true)->setValue(key, value));
    }

    void createImage()
    {
        QProcess p;
        p.start(QString::fromLocal8Bit(qgetenv("OX_FREE_IMAGE_MAKER")), {"create", ImageName, "220", "1"});
        ASSERT_TRUE(p.waitForFinished(StringsWaitMs));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
    }

    // Values meant for the first fill must be set before this call. The image may be created
    // before it or after it; the tests use both orders.
    void start()
    {
        channel = std::make_unique<ChannelR2V_ModbusStrings>();
        channel->setName("modbusStrings");
        channel->setFullName("R2V_Modbus.modbusStrings");
        channel->initInterface(nullptr);
        channel->setImageSettlingTime(50);
        // Connected before initialize() so that no date is missed. The lambda keeps every record,
        // and the tests look at the newest.
        QObject::connect(channel.get(), &ChannelR2V_ModbusStrings::signalDate_time,
                         [this](StqPointer r) { dates.push_back(r); });
        ASSERT_TRUE(channel->initialize());
    }

    // The image's data area as the servers see it.
    QByteArray image()
    {
        QProcess p;
        p.start("/usr/bin/python3", {QString::fromLocal8Bit(qgetenv("OX_IMAGE_READER")), ImageName, "220",
                                     QString::number(MbShmHeaderSize),
                                     QString::number(offsetof(MbShmStruct, segmentNumber)),
                                     QString::number(offsetof(MbShmStruct, readOnly))});
        EXPECT_TRUE(p.waitForFinished(StringsWaitMs));
        const QByteArray out = p.readAllStandardOutput();
        // The marker is 9 characters long, so this is the first hex digit. The 440 digits taken
        // from there are the 220 data bytes.
        const int at = out.indexOf("\"data\": \"") + 9;
        return QByteArray::fromHex(out.mid(at, 440));
    }

    // Calls the slot directly, so while the channel lives in the test's thread its work is done on
    // return. The quality 0x10 is an unusual value that the date test looks for in the result.
    void tick(std::int64_t seconds)
    {
        channel->slotTick(std::make_shared<Etq>(0, long(seconds), 0L, Quality(0x10)));
    }

    oxtest::TestRoot root;
    std::unique_ptr<ChannelR2V_ModbusStrings> channel;
    std::vector<StqPointer> dates;
};

TEST_F(ModbusStringsTest, aFullFillLaysOutTheBlock)
{
    set("sys.config.serial", QString("123456789012"));
    set("sys.config.deviceTag", QString("%s%n tag of thirty characters!"));
    set("R2V_Modbus.modbusStrings.productTypeNumberID", QString("FFFF"));
    const int ids[4] = {1, -1, 0x01020304, 247};
    ASSERT_TRUE(oxdata::OxData::getInstance(true)->setValues("R2V_Modbus.modbusStrings.SlaveID", 4, 1, ids));
    set("R2V_Modbus.modbusStrings.typeDesignation", QString("PQ-Box-Ü"));
    set("R2V_Modbus.modbusStrings.productName", QString("a product name too long"));
    createImage();
    // Capture starts before the channel does, because the warning about the long serial number
    // comes from the fill during start().
    oxtest::LogCapture log;
    start();
    const QByteArray b = image();
    ASSERT_EQ(b.size(), 220);
    // The field holds 10 bytes, so the 12 digits lose their last two, and one warning says so.
    EXPECT_EQ(b.mid(0, 10), QByteArray("1234567890"));
    EXPECT_EQ(log.count("String: 123456789012 to large max size:10", log4cxx::Level::getWarn()), 1) << log.dump();
    // Bytes that no field claims are filled with 0xff, not zero; the 112 bytes from offset 80 are
    // the same.
    EXPECT_EQ(b.mid(10, 6), QByteArray(6, '\xff'));
    // The line end of the version file is not copied, and the rest of the 16 bytes is zero.
    EXPECT_EQ(b.mid(16, 16), QByteArray("1.2.3") + QByteArray(11, '\0'));
    EXPECT_EQ(b.mid(32, 2), QByteArray("\xff\xff"));
    // Four 32-bit numbers, lowest byte first: 0x01020304 becomes 04 03 02 01, 247 becomes f7 00 00
    // 00, and -1 is four bytes of ff.
    EXPECT_EQ(b.mid(34, 16), QByteArray::fromHex("01000000ffffffff04030201f7000000"));
    // Guards the test's own data: only a tag of exactly 30 bytes fills the field to its end. The
    // percent signs show that the text is copied and not used as a format.
    ASSERT_EQ(QByteArray("%s%n tag of thirty characters!").size(), 30);
    EXPECT_EQ(b.mid(50, 30), QByteArray("%s%n tag of thirty characters!")) << "whole, no zero";
    EXPECT_EQ(b.mid(80, 112), QByteArray(112, '\xff'));
    // The umlaut is a single Latin-1 byte, 0xdc, so the text takes 8 of the 12 bytes. In UTF-8 it
    // would take 9.
    EXPECT_EQ(b.mid(192, 12), QByteArray("PQ-Box-\xdc") + QByteArray(4, '\0'));
    // Cut after 16 bytes without a closing zero, so a reader must go by the field's length.
    EXPECT_EQ(b.mid(204, 16), QByteArray("a product name t"));
}

// A configuration change while the program runs reaches the image: the
// product name, the type designation, the product type number, the slave ids.
TEST_F(ModbusStringsTest, aChangedConfigurationReachesTheImageWhileRunning)
{
    set("R2V_Modbus.modbusStrings.productName", QString("first"));
    createImage();
    start();
    EXPECT_EQ(image().mid(204, 16), QByteArray("first") + QByteArray(11, '\0'));
    set("R2V_Modbus.modbusStrings.productName", QString("second"));
    set("R2V_Modbus.modbusStrings.typeDesignation", QString("PQ-2"));
    set("R2V_Modbus.modbusStrings.productTypeNumberID", QString("0A0B"));
    const int ids[4] = {5, 6, 7, 8};
    ASSERT_TRUE(oxdata::OxData::getInstance(true)->setValues("R2V_Modbus.modbusStrings.SlaveID", 4, 1, ids));
    // The flag is raised before configure(), as for a change at run time. The image is read
    // straight afterwards without processing events, so the write has to be finished when
    // configure() returns.
    channel->setGlobalConfigChangedFlag();
    channel->configure();
    const QByteArray b = image();
    EXPECT_EQ(b.mid(204, 16), QByteArray("second") + QByteArray(10, '\0'));
    EXPECT_EQ(b.mid(192, 12), QByteArray("PQ-2") + QByteArray(8, '\0'));
    // The product type number keeps the order of its text, high byte first, unlike the slave ids
    // below it.
    EXPECT_EQ(b.mid(32, 2), QByteArray("\x0a\x0b"));
    EXPECT_EQ(b.mid(34, 16), QByteArray::fromHex("05000000060000000700000008000000"));
}

// A change applied while the module's thread is so far behind that what
// waits for it is dropped still reaches the image once the thread goes on.
TEST_F(ModbusStringsTest, aChangeWhoseRunWasDroppedWithTheThreadsBacklogReachesTheImage)
{
    set("R2V_Modbus.modbusStrings.productName", QString("first"));
    createImage();
    start();
    ASSERT_EQ(image().mid(204, 16), QByteArray("first") + QByteArray(11, '\0'));
    QThread thread;
    // An object can only be pushed away by the thread it lives in, so the test's thread does this
    // before the new one starts.
    channel->moveToThread(&thread);
    thread.start();
    DeliveryBacklog backlog;
    backlog.ping();
    // Begins with a drained backlog, so that what is dropped later was queued during the hold.
    ASSERT_TRUE(backlog.waitBelow(0, std::chrono::seconds(30)));

    // The thread held inside a call while the change is applied and the
    // pings pile up behind it.
    auto hold = std::make_unique<oxtest::ThreadHold>(channel.get());
    set("R2V_Modbus.modbusStrings.productName", QString("second"));
    channel->setGlobalConfigChangedFlag();
    // Called from the test's thread while the channel's own thread is held, so the change cannot
    // be carried out there until the hold ends.
    channel->configure();
    for (int i = 0; i < 10; ++i) {
        backlog.ping();
    }
    // Ten pings exceed the limit of five. Without a confirmed drop the test would pass on an
    // ordinary queued run and prove nothing.
    ASSERT_EQ(backlog.dropBeyond(5).size(), 1u);
    hold.reset();
    const QByteArray second = QByteArray("second") + QByteArray(10, '\0');
    QElapsedTimer waited;
    waited.start();
    // The write now happens in another thread at an unknown moment, so the image is polled, with a
    // time limit.
    while (image().mid(204, 16) != second && waited.elapsed() < StringsWaitMs) {
        QThread::msleep(20);
    }
    EXPECT_EQ(image().mid(204, 16), second) << "the applied change never reached the image";
    // Only the channel's current thread may hand it back. The blocking call makes sure this is
    // done before that thread stops, so that TearDown destroys the channel in the test's own
    // thread.
    QMetaObject::invokeMethod(
        channel.get(), [&] { channel->moveToThread(QCoreApplication::instance()->thread()); },
        Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
}

TEST_F(ModbusStringsTest, theTagAloneIsRefreshedWithAZeroByte)
{
    set("sys.config.deviceTag", QString("%s%n tag of thirty characters!"));
    createImage();
    start();
    tick(0);
    QByteArray b = image();
    // The first fill stores all 30 bytes, but the refresh on a tick keeps 29 and ends with a zero,
    // so the last character is lost.
    EXPECT_EQ(b.mid(50, 30), QByteArray("%s%n tag of thirty characters") + '\0');
    set("sys.config.deviceTag", QString("short"));
    tick(1);
    b = image();
    // The shorter tag is followed by 25 zeros, so nothing of the longer one remains.
    EXPECT_EQ(b.mid(50, 30), QByteArray("short") + QByteArray(25, '\0'));
}

TEST_F(ModbusStringsTest, productTypeNumbers)
{
    struct Case
    {
        const char* text;
        QByteArray bytes;
    };
    // Four hex digits give two bytes in the order written, 0A1B becoming 0a 1b; an empty text
    // gives two zero bytes.
    for (const Case& c : {Case {"FFFF", "\xff\xff"}, Case {"0A1B", "\x0a\x1b"}, Case {"", QByteArray(2, '\0')}}) {
        SCOPED_TRACE(c.text);
        set("R2V_Modbus.modbusStrings.productTypeNumberID", QString(c.text));
        start();
        sFreeMbLayoutR2VStrings block {};
        // Fills a block owned by the caller, so this test needs no shared segment.
        channel->setShmData(block);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(block.productTypeNumber), 2), c.bytes);
        // Assigning a new channel in start() would build it before the old one is destroyed; the
        // reset keeps two from existing at once.
        channel.reset();
    }
}

TEST_F(ModbusStringsTest, aSegmentCreatedLaterGetsTheBlockOnceReady)
{
    start();
    ASSERT_TRUE(channel->writer()->isWaiting());
    QSignalSpy ready(channel->writer(), &FreeModbusImage::ready);
    createImage();
    ASSERT_TRUE(ready.wait(StringsWaitMs));
    // Read as soon as the signal has been seen, so the block must be written while that signal is
    // handled.
    EXPECT_EQ(image().mid(16, 5), QByteArray("1.2.3"));
}

TEST_F(ModbusStringsTest, datesAreBcdWordsOfLocalTime)
{
    struct Case
    {
        int year, month, day, hour, minute, second;
        quint16 words[3];
    };
    start();
    // Each byte holds two decimal digits: month and year, hour and day, second and minute. For
    // 2026-12-14 09:05:37 that gives 0x1226, 0x0914 and 0x3705.
    for (const Case& c : {Case {2026, 12, 14, 9, 5, 37, {0x1226, 0x0914, 0x3705}},
                          Case {2099, 12, 31, 23, 59, 59, {0x1299, 0x2331, 0x5959}}}) {
        struct tm t {};
        // struct tm counts years from 1900 and months from 0, so 2026 becomes 126 and December 11.
        t.tm_year = c.year - 1900;
        t.tm_mon = c.month - 1;
        t.tm_mday = c.day;
        t.tm_hour = c.hour;
        t.tm_min = c.minute;
        t.tm_sec = c.second;
        // timegm reads the fields as UTC, which matches the local zone set in SetUp.
        const std::int64_t seconds = timegm(&t);
        tick(seconds);
        ASSERT_FALSE(dates.empty());
        const StqPointer& r = dates.back();
        // The date record carries the time stamp and quality of the tick that caused it.
        EXPECT_EQ(r->getTimestamp().tv_sec, seconds);
        EXPECT_EQ(r->getQuality(), Quality(0x10));
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(r->getValue(i), c.words[i]) << c.year << " word " << i;
        }
    }
}

// The zone set while running (the link replaced, as the clock channel does):
// the next tick's date is in the new zone.
TEST_F(ModbusStringsTest, theDateFollowsAZoneSetWhileRunning)
{
    start();
    const std::int64_t seconds = 1797239137; // 2026-12-14 09:05:37 UTC
    oxtest::ZoneLink zone;
    const struct
    {
        const char* name;
        quint16 dayHour;
    } zones[] = {{"Europe/Berlin", 0x1014}, {"America/New_York", 0x0414}, {"Asia/Tokyo", 0x1814}};
    for (const auto& z : zones) {
        ASSERT_TRUE(zone.linkTo(z.name));
        tick(seconds);
        ASSERT_FALSE(dates.empty());
        EXPECT_EQ(dates.back()->getValue(0), 0x1226) << z.name;
        EXPECT_EQ(dates.back()->getValue(1), z.dayHour) << z.name;
        EXPECT_EQ(dates.back()->getValue(2), 0x3705) << z.name;
    }
}

TEST_F(ModbusStringsTest, withoutSegmentEveryTickStillGivesTheDate)
{
    start();
    for (int i = 0; i < 3; ++i) {
        tick(i);
    }
    // One date for each tick: the date does not depend on the image being there.
    EXPECT_EQ(dates.size(), 3u);
    EXPECT_TRUE(channel->writer()->isWaiting());
}

TEST_F(ModbusStringsTest, aMissingVersionFileLeavesTheFieldZero)
{
    // SetUp wrote this file, so it has to be removed before the channel starts.
    QFile::remove(root.path("/etc/ox/version"));
    start();
    // Capture begins after start(), so that only the message from the setShmData() call below is
    // counted.
    oxtest::LogCapture log;
    sFreeMbLayoutR2VStrings block {};
    // The block starts with a non-zero pattern, so the zeros found afterwards must have been
    // written and were not simply left.
    std::memset(&block, 0x55, sizeof block);
    channel->setShmData(block);
    EXPECT_EQ(QByteArray(block.swVersion, 16), QByteArray(16, '\0'));
    EXPECT_EQ(log.count("Could not  find version file:" + root.path("/etc/ox/version").toStdString(),
                        log4cxx::Level::getError()),
              1)
        << log.dump();
}

} // namespace
