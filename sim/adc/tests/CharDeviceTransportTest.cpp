// The device side of the seam, on a FIFO in a private root: the same
// open/poll/read/ioctl path as the driver's character device.

#include "AdcDeviceFormat.h"
#include "AdcTransport.h"
#include "OxTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Members are destroyed in reverse order, so the transport goes before the root that holds its
// path. TearDown runs earlier still, while the transport is open.
class DeviceTransport : public ::testing::Test
{
protected:
    oxtest::TestRoot root;
    std::string path;
    int writer = -1;
    std::unique_ptr<oxadc::AdcTransport> t;

    void SetUp() override
    {
        root.makeDir("/dev");
        path = root.path("/dev/adc").toStdString();
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // Starts at a value other than 0, so the check below proves that open stored its success.
        int error = -1;
        t = oxadc::AdcTransport::open(path, &error);
        ASSERT_TRUE(t) << error;
        EXPECT_EQ(error, 0);
        // The transport must be open by now: a blocking open of a FIFO for writing waits for a
        // reader, so with the two opens swapped SetUp would hang.
        writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
    }
    void TearDown() override
    {
        if (writer >= 0) {
            ::close(writer);
        }
    }
    // A failed ASSERT_EQ leaves this helper, not the test that called it.
    void write(const unsigned char* p, std::size_t n) { ASSERT_EQ(::write(writer, p, n), static_cast<ssize_t>(n)); }
};

TEST_F(DeviceTransport, ARecordDeliveredInTwoPortionsIsReadWholeAndInOrder)
{
    EXPECT_EQ(t->kind(), oxadc::AdcTransport::Kind::CharDevice);
    oxadc::SampleRecord r;
    r.seconds = 1798762170;
    r.nanoseconds = 55556;
    r.quality = oxadc::kQualityModuleReset;
    r.event = 1;
    for (int c = 0; c < 8; ++c) {
        // A different value for each channel, most of them negative, so that a lost sign or a
        // wrong offset shows: channel 7 gets -6993.
        r.values[c] = -1000 * c + 7;
    }
    unsigned char image[oxadc::kRecordSize];
    oxadc::encodeRecord(r, image);
    // The first 20 bytes make the FIFO readable while the record is still incomplete. readExact
    // has to keep the short read and wait for the other 28 bytes to fill the 48.
    std::thread feeder([&] {
        write(image, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        write(image + 20, 28);
    });
    unsigned char got[oxadc::kRecordSize] = {};
    EXPECT_EQ(t->readExact(got, sizeof got, 1000), 0);
    feeder.join();
    const oxadc::SampleRecord back = oxadc::decodeRecord(got);
    EXPECT_EQ(back.seconds, r.seconds);
    EXPECT_EQ(back.nanoseconds, r.nanoseconds);
    EXPECT_EQ(back.quality, r.quality);
    EXPECT_EQ(back.values[7], r.values[7]);
}

TEST_F(DeviceTransport, NoDataTimesOutAndTerminationWinsOverReadyData)
{
    unsigned char buf[48];
    // A timeout of 0 asks for the present state without waiting.
    EXPECT_EQ(t->waitReadable(0), ETIMEDOUT);
    EXPECT_EQ(t->readExact(buf, sizeof buf, 30), ETIMEDOUT);
    // The error number comes back twice, as the result and in errno.
    EXPECT_EQ(errno, ETIMEDOUT);

    const unsigned char data[48] = {1};
    write(data, sizeof data);
    t->sendTerm();
    // The termination request outranks the 48 bytes that are ready, and it stays set: waitReadable
    // does not use it up, so readExact ends with EINTR as well.
    EXPECT_EQ(t->waitReadable(1000), EINTR);
    EXPECT_EQ(t->readExact(buf, sizeof buf, 1000), EINTR);
    EXPECT_TRUE(t->terminated());
}

TEST_F(DeviceTransport, TerminationWakesABlockedReader)
{
    unsigned char buf[48];
    int result = 0;
    // With -1 there is no time limit, so sendTerm is what ends this read. The join below orders
    // the write of result before the check, so a plain int is enough.
    std::thread reader([&] { result = t->readExact(buf, sizeof buf, -1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    t->sendTerm();
    reader.join();
    EXPECT_EQ(result, EINTR);
}

TEST_F(DeviceTransport, RequestsKeepTheDriversErrorNumber)
{
    std::uint32_t block[4] = {};
    EXPECT_EQ(t->request(oxadc::kReqPeripheral, block), ENOTTY); // a FIFO has no such request
    EXPECT_EQ(t->request(oxadc::kReqReset, nullptr), ENOTTY);
}

TEST_F(DeviceTransport, APartialRecordTimesOut)
{
    const unsigned char data[10] = {};
    write(data, sizeof data);
    ::close(writer);
    // Keeps TearDown from closing the same descriptor a second time.
    writer = -1;
    // The transport holds the FIFO open for writing itself, so the reader
    // sees no end of file; the missing rest times out instead.
    unsigned char buf[48];
    EXPECT_EQ(t->readExact(buf, sizeof buf, 50), ETIMEDOUT);
}

TEST(DeviceTransportOpen, MissingPathsAndDirectories)
{
    oxtest::TestRoot root;
    int error = 0;
    EXPECT_FALSE(oxadc::AdcTransport::open(root.path("/dev/none").toStdString(), &error));
    // Neither the file nor its directory exists yet; /dev is made further down for the third case.
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(oxadc::AdcTransport::open("", &error));
    EXPECT_EQ(error, ENOENT);
    root.makeDir("/dev");
    EXPECT_FALSE(oxadc::AdcTransport::open(root.path("/dev").toStdString(), &error));
    EXPECT_EQ(error, EISDIR);
}

TEST(DeviceFormat, RequestNumbersCarryTheirArgumentLayout)
{
    struct Case
    {
        std::uint32_t request;
        oxadc::Direction direction;
        std::size_t size;
    };
    // The expected size is that of the argument in bytes, and 0 goes with Direction::None. The 16
    // bytes of kReqPeripheral, for instance, are the four 32-bit words that the request test above
    // passes.
    for (const Case c : {Case{oxadc::kReqReset, oxadc::Direction::None, 0},
                         Case{oxadc::kReqRingStatus, oxadc::Direction::Read, 16},
                         Case{oxadc::kReqEnableSerial, oxadc::Direction::None, 0},
                         Case{oxadc::kReqPruConfig, oxadc::Direction::Write, 48},
                         Case{oxadc::kReqPrusToHost, oxadc::Direction::Read, 28},
                         Case{oxadc::kReqPeripheral, oxadc::Direction::Read, 16},
                         Case{oxadc::kReqDigitalOut, oxadc::Direction::Write, 4},
                         Case{oxadc::kReqDigitalIn, oxadc::Direction::Read, 16},
                         Case{oxadc::kReqQualityFlags, oxadc::Direction::Write, 4},
                         Case{oxadc::kReqSquareSums, oxadc::Direction::Read, 48}}) {
        EXPECT_EQ(oxadc::requestDirection(c.request), c.direction) << std::hex << c.request;
        EXPECT_EQ(oxadc::requestSize(c.request), c.size) << std::hex << c.request;
        EXPECT_TRUE(oxadc::isKnownRequest(c.request));
    }
    EXPECT_FALSE(oxadc::isKnownRequest(0x7802));
}

} // namespace
