/*
 * Tests waiting, reading, interruption and cleanup of OxDevice on a FIFO that the fixture creates
 * and feeds. Bytes written by the fixture stay in the FIFO until a device reads them, so a test
 * decides whether data is ready before it calls the device. Where a short read or an error is
 * needed, a subclass replaces the read system call with a queue of scripted steps. Log lines and
 * the error counter show which outcomes are reported and how often.
 */
#include "FileUtils.h"
#include "OxDevice.h"
#include "OxTestSupport.h"

#include <QDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using log4cxx::Level;

// A device whose read system call can be scripted: each step either passes
// the call on with at most `limit` bytes, or fails with `error` (-1), or
// reports the end of data (0).
class ScriptedDevice : public OxDevice
{
public:
    // The limit matters only for Pass and the error only for Fail. {Pass, 20} therefore leaves the
    // error at 0.
    struct Step
    {
        enum Kind { Pass, Fail, EndOfData } kind;
        size_t limit = 0;
        int error = 0;
    };
    using OxDevice::OxDevice;
    // Taken from the front, one for each read call. Once the queue is empty, calls go to the real
    // read.
    std::deque<Step> steps;
    // The sizes the device asked for, recorded before a step shortens or fails the call.
    std::vector<size_t> requested;

protected:
    ssize_t sysRead(int fd, void* buffer, size_t count) override
    {
        requested.push_back(count);
        if (steps.empty()) {
            return OxDevice::sysRead(fd, buffer, count);
        }
        const Step step = steps.front();
        steps.pop_front();
        switch (step.kind) {
        case Step::Fail:
            // Follows the convention of read(): the cause in errno and -1 as the result.
            errno = step.error;
            return -1;
        case Step::EndOfData:
            // Leaves errno as it was, like a real end of data, so an old value stays visible to
            // the caller.
            return 0;
        case Step::Pass:
            break;
        }
        // With 48 bytes asked for and a limit of 20, 20 are read and the remainder stays in the
        // FIFO.
        return OxDevice::sysRead(fd, buffer, std::min(count, step.limit));
    }
};

// A FIFO in the test root that stands in for the driver's character device.
class OxDeviceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root.makeDir("/dev");
        path = root.path("/dev/adc");
        ASSERT_EQ(::mkfifo(path.toLocal8Bit().constData(), 0600), 0) << std::strerror(errno);
        // Read-write: never blocks on a FIFO, and keeps a writer present.
        writer = ::open(path.toLocal8Bit().constData(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer, 0);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, when the FIFO may never
        // have been opened.
        if (writer >= 0) {
            ::close(writer);
        }
    }
    void feed(const std::vector<char>& bytes) const
    {
        ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Ascending bytes, 1 to n by default, so lost, repeated or reordered data shows up. The
    // patterns of 20 and 48 bytes stay below the 0x55 (85) used to fill buffers.
    static std::vector<char> pattern(size_t n, char first = 1)
    {
        std::vector<char> bytes(n);
        for (size_t i = 0; i < n; ++i) {
            bytes[i] = static_cast<char>(first + i);
        }
        return bytes;
    }
    // A template, so that the plain and the scripted device are opened in the same way. A failed
    // assertion leaves only this helper, not the calling test.
    template <typename Device>
    void openDevice(Device& device) const
    {
        device.setFileName(path);
        ASSERT_TRUE(device.open(QIODevice::ReadOnly)) << device.errorString().toStdString();
    }

    oxtest::TestRoot root;
    oxtest::LogCapture capture;
    QString path;
    int writer = -1;
};

int openDescriptors()
{
    // The System filter is needed to list entries that lead to FIFOs, sockets or devices. Listing
    // may itself use a descriptor, so only the difference between two calls means anything.
    return static_cast<int>(QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
}

} // namespace

TEST_F(OxDeviceTest, WaitTimesOutWithoutDataAndSeesDataWhenItComes)
{
    OxDevice device;
    openDevice(device);
    // Cleared first, so that ETIMEDOUT can only come from the wait.
    errno = 0;
    EXPECT_FALSE(device.waitForReadyRead(0));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(device.errorString(), "Timeout");
    feed({1});
    EXPECT_TRUE(device.waitForReadyRead(0));
    // Waiting does not consume the byte, so even a wait without a time limit returns at once.
    EXPECT_TRUE(device.waitForReadyRead(-1));

    OxDevice closed;
    // A device that was never opened fails with EBADF and does not wait.
    EXPECT_FALSE(closed.waitForReadyRead(0));
    EXPECT_EQ(errno, EBADF);
}

TEST_F(OxDeviceTest, RepeatedTimeoutsAreLoggedOnceAndTheRecoveryOnce)
{
    OxDevice device;
    openDevice(device);
    const int errors = TrackObject::sErrorCounter;
    std::vector<char> buffer(48, 0);
    // Three time-outs in a row give three error results but one log line and one counted error.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(device.readContinuous(48, buffer.data(), 1), OxDevice::ReadTimeoutError);
    }
    const std::string file = path.toStdString();
    EXPECT_EQ(capture.count("Error while reading from " + file + " : Timeout", Level::getError()), 1) << capture.dump();
    EXPECT_EQ(TrackObject::sErrorCounter, errors + 1);

    const auto bytes = pattern(96);
    feed(bytes);
    EXPECT_EQ(device.readContinuous(48, buffer.data(), 1000), OxDevice::ReadNoError);
    // The second read gets bytes 49 to 96. It must not log the recovery again, which leaves two
    // lines in all: the error and the recovery.
    EXPECT_EQ(device.readContinuous(48, buffer.data(), 1000), OxDevice::ReadNoError);
    EXPECT_EQ(std::vector<char>(bytes.begin() + 48, bytes.end()), buffer);
    EXPECT_EQ(capture.count("Continue reading from " + file + " after error: Timeout", Level::getInfo()), 1)
        << capture.dump();
    EXPECT_EQ(capture.lines().size(), 2u) << capture.dump();
}

TEST_F(OxDeviceTest, PartialReadsFillTheBufferInOrder)
{
    ScriptedDevice device;
    openDevice(device);
    device.steps.push_back({ScriptedDevice::Step::Pass, 20});
    const auto bytes = pattern(48);
    feed(bytes);
    std::vector<char> buffer(48, 0);
    EXPECT_EQ(device.readContinuous(48, buffer.data(), 1000), OxDevice::ReadNoError);
    EXPECT_EQ(buffer, bytes);
    // The first call asks for all 48 bytes and gets 20, so the second asks for the missing 28. The
    // script is empty by then and the real read delivers them.
    EXPECT_EQ(device.requested, (std::vector<size_t> {48, 28}));
    EXPECT_TRUE(capture.lines().empty()) << capture.dump();
}

TEST_F(OxDeviceTest, SendTermWinsOverReadyDataAndIsNotLogged)
{
    OxDevice device;
    openDevice(device);
    feed(pattern(48));
    const int errors = TrackObject::sErrorCounter;
    device.sendTerm();
    std::vector<char> buffer(48, 0x55);
    EXPECT_EQ(device.readContinuous(48, buffer.data(), 1000), OxDevice::ReadSignalReceived);
    // The fill value is intact, so nothing was read although 48 bytes were ready.
    EXPECT_EQ(buffer, std::vector<char>(48, 0x55));
    EXPECT_EQ(device.errorString(), "Signal Interrupt");
    // The termination persists: a later wait without a time limit still fails at once, with the
    // data still in the FIFO.
    EXPECT_FALSE(device.waitForReadyRead(-1));
    device.sendTerm(); // a second call is harmless
    EXPECT_EQ(TrackObject::sErrorCounter, errors);
    EXPECT_TRUE(capture.lines().empty()) << capture.dump();
}

TEST_F(OxDeviceTest, SendTermFromAnotherThreadWakesABlockedRead)
{
    OxDevice device;
    openDevice(device);
    OxDevice::ReadError result = OxDevice::ReadNoError;
    std::vector<char> buffer(48);
    // Nothing is fed and the time-out is -1, so only sendTerm can end this read. The result and
    // the buffer are captured by reference and must outlive the thread.
    std::thread reader([&] { result = device.readContinuous(48, buffer.data(), -1); });
    // May run before the reader has started to wait. Since the termination persists, both orders
    // give the same result.
    device.sendTerm();
    // Joining also makes the result written by the other thread visible here.
    reader.join();
    EXPECT_EQ(result, OxDevice::ReadSignalReceived);
}

TEST_F(OxDeviceTest, ReadErrorsAreClassifiedByTheirErrorNumber)
{
    struct Case
    {
        const char* what;
        ScriptedDevice::Step failure;
        OxDevice::ReadError expected;
        const char* text;
        // A signal is an expected way to end a read, so it is the one case that leaves no error
        // line.
        bool logged;
    };
    const Case cases[] = {
        {"overflow", {ScriptedDevice::Step::Fail, 0, EFBIG}, OxDevice::ReadOverflowError,
         "driver Ringbuffer Overflow Error", true},
        {"time-out", {ScriptedDevice::Step::Fail, 0, ETIMEDOUT}, OxDevice::ReadTimeoutError, "timeout Error", true},
        {"signal", {ScriptedDevice::Step::Fail, 0, EINTR}, OxDevice::ReadSignalReceived, "Linux Signal received", false},
        {"other", {ScriptedDevice::Step::Fail, 0, EIO}, OxDevice::ReadUnspecificError, "unspecific Error", true},
        // An earlier EFBIG is left in errno; the end of data must not be taken for it.
        {"end of data", {ScriptedDevice::Step::EndOfData, 0, 0}, OxDevice::ReadUnspecificError, "unspecific Error",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        capture.clear();
        ScriptedDevice device;
        openDevice(device);
        feed(pattern(48));
        // 20 bytes arrive, then the failure; the rest of the buffer stays untouched.
        device.steps.push_back({ScriptedDevice::Step::Pass, 20});
        device.steps.push_back(c.failure);
        std::vector<char> buffer(48, 0x55);
        // Set last before the read, so a stale overflow code is present when the end-of-data step
        // returns 0.
        errno = EFBIG;
        const OxDevice::ReadError result = device.readContinuous(48, buffer.data(), 1000);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(OxDevice::gerErrStr(result), c.text);
        const auto bytes = pattern(20);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buffer.begin()));
        // Bytes that arrived before the failure are kept: 20 from the pattern, then 28 still
        // holding the fill value.
        EXPECT_EQ(std::vector<char>(buffer.begin() + 20, buffer.end()), std::vector<char>(28, 0x55));
        EXPECT_EQ(capture.count("Error while reading from "), c.logged ? 1 : 0) << capture.dump();
        if (c.failure.error == EIO) {
            EXPECT_TRUE(capture.contains(" : " + std::string(std::strerror(EIO)))) << capture.dump();
        }
        if (c.failure.kind == ScriptedDevice::Step::EndOfData) {
            EXPECT_TRUE(capture.contains(" : End of data")) << capture.dump();
        }
        // Drain the FIFO for the next case.
        std::vector<char> rest(28);
        // The script is used up, so this real read takes the remaining 48 - 20 = 28 bytes. Left in
        // the shared FIFO, they would precede the next case's pattern. It also shows that the
        // device still reads after a failure.
        ASSERT_EQ(device.readContinuous(28, rest.data(), 1000), OxDevice::ReadNoError);
    }
    EXPECT_EQ(OxDevice::gerErrStr(OxDevice::ReadNoError), "no Error");
    EXPECT_EQ(OxDevice::gerErrStr(OxDevice::ReadUnknownError), "unknown Error");
    // A number outside the enumeration gets the same text as the unknown error.
    EXPECT_EQ(OxDevice::gerErrStr(static_cast<OxDevice::ReadError>(99)), "unknown Error");
}

TEST_F(OxDeviceTest, DestructionReleasesEveryDescriptor)
{
    // Taken after SetUp, so the fixture's own descriptor is part of both counts.
    const int before = openDescriptors();
    {
        OxDevice device;
        openDevice(device);
    }
    {
        // Calling sendTerm before destruction must not leave a descriptor behind either.
        OxDevice device(path);
        ASSERT_TRUE(device.open(QIODevice::ReadOnly));
        device.sendTerm();
    }
    {
        // The object made by openDriverFile belongs to the caller, and deleting it without
        // closeFile has to release everything.
        OxDevice* device = nullptr;
        ASSERT_TRUE(FileUtils::openDriverFile(&device, path, QIODevice::ReadOnly));
        delete device;
    }
    EXPECT_EQ(openDescriptors(), before);
}
