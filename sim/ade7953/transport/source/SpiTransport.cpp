#include "SpiTransport.h"

#include "SpiSimProtocol.h"
#include "UnixSocketAddress.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace oxspi {

namespace {

int fail(int e)
{
    errno = e;
    return e;
}

// An exchange with the simulator takes microseconds; this is far beyond any
// scheduling delay of a loaded machine, and short enough that the module's
// loop goes on (with a failed transfer) when the simulator stopped answering.
constexpr std::chrono::milliseconds kAnswerTimeout {2000};

int connectSocket(const std::string& path, int& fd)
{
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    const int e = oxunix::connectTo(fd, path);
    if (e != 0) {
        ::close(fd);
        fd = -1;
    }
    return e;
}

class CharDeviceTransport final : public SpiTransport
{
public:
    CharDeviceTransport(const std::string& path, int fd)
        : SpiTransport(path), mFd(fd)
    {
    }
    ~CharDeviceTransport() override { ::close(mFd); }

    Kind kind() const override { return Kind::CharDevice; }

    int setMode(std::uint8_t mode) override { return ioctlResult(::ioctl(mFd, SPI_IOC_WR_MODE, &mode)); }
    int setBitsPerWord(std::uint8_t bits) override
    {
        return ioctlResult(::ioctl(mFd, SPI_IOC_WR_BITS_PER_WORD, &bits));
    }
    int setMaxSpeed(std::uint32_t hz) override { return ioctlResult(::ioctl(mFd, SPI_IOC_WR_MAX_SPEED_HZ, &hz)); }

    int transfer(const std::uint8_t* tx, std::uint8_t* rx, std::size_t length) override
    {
        spi_ioc_transfer t;
        std::memset(&t, 0, sizeof(t));
        t.tx_buf = reinterpret_cast<std::uintptr_t>(tx);
        t.rx_buf = reinterpret_cast<std::uintptr_t>(rx);
        t.len = static_cast<std::uint32_t>(length);
        // Speed, delay, word size and chip-select change stay 0: the
        // device's settings apply.
        const int r = ::ioctl(mFd, SPI_IOC_MESSAGE(1), &t);
        return r < 1 ? fail(errno != 0 ? errno : EIO) : 0;
    }

private:
    static int ioctlResult(int r) { return r < 0 ? fail(errno != 0 ? errno : EIO) : 0; }
    int mFd;
};

class SimulatorSocketTransport final : public SpiTransport
{
public:
    SimulatorSocketTransport(const std::string& path, int fd)
        : SpiTransport(path), mFd(fd)
    {
    }
    ~SimulatorSocketTransport() override { closeStream(); }

    Kind kind() const override { return Kind::SimulatorSocket; }

    int setMode(std::uint8_t mode) override { return call(proto::SetMode, mode, nullptr, nullptr, 0); }
    int setBitsPerWord(std::uint8_t bits) override { return call(proto::SetBits, bits, nullptr, nullptr, 0); }
    int setMaxSpeed(std::uint32_t hz) override { return call(proto::SetSpeed, hz, nullptr, nullptr, 0); }
    int transfer(const std::uint8_t* tx, std::uint8_t* rx, std::size_t length) override
    {
        if (tx == nullptr || length == 0 || length > proto::kMaxPayload) {
            return fail(EINVAL);
        }
        return call(proto::Transfer, rx != nullptr ? 1u : 0u, tx, rx, length);
    }

    int transferMessage(const Transfer* transfers, std::size_t count, std::size_t* done) override
    {
        std::size_t made = 0;
        const int result = message(transfers, count, made);
        if (done != nullptr) {
            *done = made;
        }
        return result;
    }

private:
    // The transfers as one request and one answer, over the stream as
    // call() uses it: connected anew after a break, the answer waited for
    // a bounded time.
    int message(const Transfer* transfers, std::size_t count, std::size_t& made)
    {
        made = 0;
        if (count == 0) {
            return 0;
        }
        unsigned char request[proto::kRequestHeader + proto::kMaxPayload];
        std::size_t sent = 0;
        std::size_t wanted = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const Transfer& t = transfers[i];
            if (t.tx == nullptr || t.length == 0 || sent + 8 + t.length > proto::kMaxPayload) {
                return fail(EINVAL);
            }
            unsigned char* at = request + proto::kRequestHeader + sent;
            proto::putU32(at, static_cast<std::uint32_t>(t.length));
            proto::putU32(at + 4, t.rx != nullptr ? 1u : 0u);
            std::memcpy(at + 8, t.tx, t.length);
            sent += 8 + t.length;
            wanted += t.rx != nullptr ? t.length : 0;
        }
        if (4 + wanted > proto::kMaxPayload) {
            return fail(EINVAL);
        }
        proto::putU32(request, proto::Message);
        proto::putU32(request + 4, static_cast<std::uint32_t>(count));
        proto::putU32(request + 8, static_cast<std::uint32_t>(sent));
        if (mFd < 0) {
            const int e = connectSocket(path(), mFd);
            if (e != 0) {
                return fail(e);
            }
        }
        bool broken = false;
        const int result = exchangeMessage(request, sent, transfers, count, wanted, made, broken);
        if (broken) {
            closeStream();
        }
        return result != 0 ? fail(result) : 0;
    }

    // The message's request and its answer: 0, the error number of the
    // transfer that failed, or that of the stream (broken set).
    int exchangeMessage(const unsigned char* request, std::size_t sent, const Transfer* transfers,
                        std::size_t count, std::size_t wanted, std::size_t& made, bool& broken)
    {
        broken = true;
        unsigned char answer[proto::kAnswerHeader + proto::kMaxPayload];
        int result = 0;
        std::uint32_t n = 0;
        const int e =
            transact(request, proto::kRequestHeader + sent, answer, proto::kAnswerHeader + 4 + wanted, result, n);
        if (e != 0) {
            return e;
        }
        if (n < 4) {
            // Not the answer to a message (a simulator without them).
            broken = false;
            return result != 0 ? result : EIO;
        }
        const std::uint32_t doneHere = proto::getU32(answer + proto::kAnswerHeader);
        if (doneHere > count || (result == 0 && doneHere != count)) {
            return EIO;
        }
        // The received bytes of the transfers made, in order.
        std::size_t expectedBytes = 0;
        for (std::size_t i = 0; i < doneHere; ++i) {
            expectedBytes += transfers[i].rx != nullptr ? transfers[i].length : 0;
        }
        if (n != 4 + expectedBytes) {
            return EIO;
        }
        broken = false;
        const unsigned char* bytes = answer + proto::kAnswerHeader + 4;
        for (std::size_t i = 0; i < doneHere; ++i) {
            if (transfers[i].rx != nullptr) {
                std::memcpy(transfers[i].rx, bytes, transfers[i].length);
                bytes += transfers[i].length;
            }
        }
        made = doneHere;
        return result;
    }

    int call(std::uint32_t op, std::uint32_t value, const std::uint8_t* tx, std::uint8_t* rx, std::size_t length)
    {
        // A stream that broke, timed out or fell out of step is not used
        // again (a late answer would be taken for the next request's): the
        // next exchange goes over a new connection, to the simulator as it
        // runs then.
        if (mFd < 0) {
            const int e = connectSocket(path(), mFd);
            if (e != 0) {
                return fail(e);
            }
        }
        bool broken = false;
        const int result = exchange(op, value, tx, rx, length, broken);
        if (broken) {
            closeStream();
        }
        return result != 0 ? fail(result) : 0;
    }

    // One request and its answer: 0, the chip's error number, or that of
    // the stream (broken set: EIO, ETIMEDOUT).
    int exchange(std::uint32_t op, std::uint32_t value, const std::uint8_t* tx, std::uint8_t* rx,
                 std::size_t length, bool& broken)
    {
        // A register exchange runs ten times a second of signal: the frames
        // stay on the stack, and the answer comes in with one receive where
        // the simulator has sent it whole.
        const std::size_t sent = tx != nullptr ? length : 0;
        unsigned char request[proto::kRequestHeader + proto::kMaxPayload];
        proto::putU32(request, op);
        proto::putU32(request + 4, value);
        proto::putU32(request + 8, static_cast<std::uint32_t>(sent));
        if (sent > 0) {
            std::memcpy(request + proto::kRequestHeader, tx, sent);
        }
        broken = true;
        // Never more than this answer can hold: the bytes a good transfer
        // gives back (a longer answer is read to its end).
        unsigned char answer[proto::kAnswerHeader + proto::kMaxPayload];
        int result = 0;
        std::uint32_t n = 0;
        const int e = transact(request, proto::kRequestHeader + sent, answer,
                               proto::kAnswerHeader + (rx != nullptr ? length : 0), result, n);
        if (e != 0) {
            return e;
        }
        broken = false;
        if (result != 0) {
            return result;
        }
        if (rx != nullptr) {
            if (n != length) {
                return EIO;
            }
            std::memcpy(rx, answer + proto::kAnswerHeader, length);
        }
        return 0;
    }

    // Sends a request frame and receives its whole answer frame (the header
    // and n payload bytes, the first `expected` bytes with one receive where
    // the simulator sent them whole): 0, or EIO / ETIMEDOUT, after which the
    // stream is out of step. result is the answer's error number.
    int transact(const unsigned char* request, std::size_t requestLength, unsigned char* answer,
                 std::size_t expected, int& result, std::uint32_t& n)
    {
        if (!writeAll(request, requestLength)) {
            return EIO;
        }
        // A peer that does not answer (stopped, or stuck) must not hold the
        // module's thread for ever: the answer is waited for a bounded time.
        const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
        std::size_t got = 0;
        int e = receive(answer, proto::kAnswerHeader, expected, got, deadline);
        if (e != 0) {
            return e;
        }
        result = static_cast<int>(proto::getU32(answer));
        n = proto::getU32(answer + 4);
        if (n > proto::kMaxPayload) {
            return EIO;
        }
        const std::size_t whole = proto::kAnswerHeader + n;
        if (got > whole) {
            // More than the answer: the stream is out of step.
            return EIO;
        }
        std::size_t rest = 0;
        if (got < whole && (e = receive(answer + got, whole - got, whole - got, rest, deadline)) != 0) {
            return e;
        }
        return 0;
    }

    bool writeAll(const unsigned char* p, std::size_t n)
    {
        while (n > 0) {
            const ssize_t w = ::send(mFd, p, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                return false;
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    // Receives at least `least` and at most `most` bytes into p before the
    // deadline; got is how many came. 0, EIO (closed or failed) or
    // ETIMEDOUT.
    int receive(unsigned char* p, std::size_t least, std::size_t most, std::size_t& got,
                std::chrono::steady_clock::time_point deadline)
    {
        got = 0;
        while (got < least) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd pfd {mFd, POLLIN, 0};
            const int ready = ::poll(&pfd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0) {
                return EIO;
            }
            if (ready == 0) {
                return ETIMEDOUT;
            }
            const ssize_t r = ::recv(mFd, p + got, most - got, 0);
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r <= 0) {
                return EIO;
            }
            got += static_cast<std::size_t>(r);
        }
        return 0;
    }

    void closeStream()
    {
        if (mFd >= 0) {
            ::close(mFd);
            mFd = -1;
        }
    }

    int mFd;
};

} // namespace

SpiTransport::SpiTransport(std::string path)
    : mPath(std::move(path))
{
}

SpiTransport::~SpiTransport() = default;

int SpiTransport::transferMessage(const Transfer* transfers, std::size_t count, std::size_t* done)
{
    std::size_t made = 0;
    int result = 0;
    for (; made < count; ++made) {
        result = transfer(transfers[made].tx, transfers[made].rx, transfers[made].length);
        if (result != 0) {
            break;
        }
    }
    if (done != nullptr) {
        *done = made;
    }
    return result;
}

std::unique_ptr<SpiTransport> SpiTransport::open(const std::string& path, int* error)
{
    auto failed = [error](int e) {
        if (error != nullptr) {
            *error = e;
        }
        errno = e;
        return std::unique_ptr<SpiTransport>();
    };
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        return failed(path.empty() ? ENOENT : errno);
    }
    std::unique_ptr<SpiTransport> t;
    if (S_ISSOCK(st.st_mode)) {
        int fd = -1;
        const int e = connectSocket(path, fd);
        if (e != 0) {
            return failed(e);
        }
        t = std::make_unique<SimulatorSocketTransport>(path, fd);
    } else {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            return failed(errno);
        }
        t = std::make_unique<CharDeviceTransport>(path, fd);
    }
    if (error != nullptr) {
        *error = 0;
    }
    return t;
}

} // namespace oxspi
