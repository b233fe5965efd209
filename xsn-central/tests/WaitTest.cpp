// The hub's threads wait for their input without a limit: what comes is
// handled at once, a failed write and a stop wake the wait.

#include "DeviceInterface.h"
#include "Cobs.h"
#include "OxTestSupport.h"
#include "Subscriber.h"

#include <gtest/gtest.h>

#include <zmq.hpp>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kGenerous = std::chrono::seconds(10);

// Collects a signal's byte arrays in the emitting thread.
class Frames
{
public:
    void add(const QByteArray& f)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFrames.push_back(f);
    }
    std::vector<QByteArray> get()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFrames;
    }
    // Waits (bounded) until at least n have come.
    bool waitFor(std::size_t n, Clock::duration bound = kGenerous)
    {
        const auto deadline = Clock::now() + bound;
        while (get().size() < n && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return get().size() >= n;
    }

private:
    std::mutex mMutex;
    std::vector<QByteArray> mFrames;
};

QByteArray cobsWire(const QByteArray& frame)
{
    std::vector<unsigned char> out(static_cast<std::size_t>(frame.size()) + frame.size() / 254 + 2, 0);
    const std::size_t n = cobsEncode(reinterpret_cast<const unsigned char*>(frame.constData()),
                                     static_cast<std::size_t>(frame.size()), out.data());
    return QByteArray(reinterpret_cast<const char*>(out.data()), static_cast<int>(n)) + QByteArray(1, '\0');
}

// The central's status frame of a type without a package: approved.
QByteArray approvedStatus()
{
    QByteArray f(12, '\0');
    f[0] = 0x08;
    f[4] = 3;
    return f;
}

// Runs stop in a thread of its own: true when it returned within the
// generous bound; otherwise unblock() ends the wait some other way, so that
// the test ends with a failure instead of hanging.
template <class Stop, class Unblock>
bool stoppedPromptly(Stop stop, Unblock unblock)
{
    auto done = std::async(std::launch::async, stop);
    const bool prompt = done.wait_for(kGenerous) == std::future_status::ready;
    if (!prompt)
        unblock();
    done.wait();
    return prompt;
}

} // namespace

class Waits : public ::testing::Test
{
protected:
    oxtest::TestRoot root;
    oxtest::LogCapture log;
};

TEST_F(Waits, TheLinkHandlesBytesAtOnceAndAStopEndsItsWait)
{
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
    DeviceInterface di(root.path("/dev/ttyXSN"), root.path("/dev/ttyXSN_DFU"));
    Frames frames;
    QObject::connect(&di, &DeviceInterface::dataReceived, &di, [&frames](const QByteArray& f) { frames.add(f); },
                     Qt::DirectConnection);
    di.useDescriptors(in[0], out[1]);
    di.start();
    for (int k = 1; k <= 3; ++k) {
        QByteArray sensor(24, '\0');
        sensor[8] = static_cast<char>(k);
        const QByteArray bytes = (k == 1 ? cobsWire(approvedStatus()) : QByteArray()) + cobsWire(sensor);
        ASSERT_EQ(::write(in[1], bytes.constData(), static_cast<std::size_t>(bytes.size())), bytes.size());
        ASSERT_TRUE(frames.waitFor(static_cast<std::size_t>(k) + 1)) << "frame " << k;
        EXPECT_EQ(frames.get().back(), sensor);
    }
    const bool prompt = stoppedPromptly([&di] { di.stopThread(); },
                                        [&in] { [[maybe_unused]] const ssize_t n = ::write(in[1], "", 1); });
    EXPECT_TRUE(prompt) << "the stop did not end the wait on the line";
    EXPECT_TRUE(di.isFinished());
    ::close(in[1]);
    ::close(out[0]);
}

TEST_F(Waits, AFailedWriteWakesTheLinkWhichClosesTheDevice)
{
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
    // The line's output is full and nobody reads it: the next write fails
    // after its second of waiting.
    const std::vector<char> block(4096, 'x');
    while (::write(out[1], block.data(), block.size()) > 0) {
    }
    DeviceInterface di(root.path("/dev/ttyXSN"), root.path("/dev/ttyXSN_DFU"));
    std::promise<void> closed;
    std::once_flag once;
    QObject::connect(
        &di, &DeviceInterface::device_disconnected, &di,
        [&] { std::call_once(once, [&] { closed.set_value(); }); }, Qt::DirectConnection);
    di.useDescriptors(in[0], out[1]);
    di.start();
    di.writeData(QByteArray("\x81\x00", 2));
    EXPECT_EQ(closed.get_future().wait_for(kGenerous), std::future_status::ready)
        << "the read loop did not see the failed write";
    EXPECT_EQ(log.count("Could not write data to device"), 1);
    // Now it pauses between attempts to open the device: a stop ends that.
    EXPECT_TRUE(stoppedPromptly([&di] { di.stopThread(); }, [] {}));
    ::close(in[1]);
    ::close(out[0]);
}

TEST_F(Waits, TheRelayPassesEachMessageAtOnceAndAStopEndsItsWait)
{
    zmq::context_t context(1);
    Subscriber subscriber(context, "inproc://downlinks");
    Frames frames;
    QObject::connect(&subscriber, &Subscriber::dataReceived, &subscriber,
                     [&frames](const QByteArray& f) { frames.add(f); }, Qt::DirectConnection);
    zmq::socket_t tool(context, zmq::socket_type::pub);
    tool.connect("inproc://downlinks");
    subscriber.start();
    // A new publisher's first messages may go before the subscription has
    // reached it: the first is sent until it comes.
    const auto deadline = Clock::now() + kGenerous;
    while (Clock::now() < deadline) {
        tool.send(zmq::str_buffer("first"), zmq::send_flags::none);
        if (frames.waitFor(1, std::chrono::milliseconds(100)))
            break;
    }
    ASSERT_FALSE(frames.get().empty());
    const std::size_t before = frames.get().size();
    for (const char* m : {"second", "third"})
        tool.send(zmq::buffer(std::string(m)), zmq::send_flags::none);
    ASSERT_TRUE(frames.waitFor(before + 2));
    EXPECT_EQ(frames.get()[before], QByteArray("second"));
    EXPECT_EQ(frames.get()[before + 1], QByteArray("third"));
    const bool prompt = stoppedPromptly(
        [&subscriber] {
            subscriber.stopThread();
            subscriber.wait();
        },
        [&tool] { tool.send(zmq::str_buffer("wake"), zmq::send_flags::none); });
    EXPECT_TRUE(prompt) << "the stop did not end the relay's wait";
    tool.close();
}
