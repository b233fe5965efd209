#include "SpiTransport.h"

#include "SpiSimProtocol.h"
#include "UnixSocketAddress.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace oxspi {

namespace {

int fail(int e)
{
    errno = e;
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
    ~SimulatorSocketTransport() override { ::close(mFd); }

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

private:
    int call(std::uint32_t op, std::uint32_t value, const std::uint8_t* tx, std::uint8_t* rx, std::size_t length)
    {
        std::vector<unsigned char> request(proto::kRequestHeader + (tx != nullptr ? length : 0));
        proto::putU32(request.data(), op);
        proto::putU32(request.data() + 4, value);
        proto::putU32(request.data() + 8, static_cast<std::uint32_t>(tx != nullptr ? length : 0));
        if (tx != nullptr) {
            std::memcpy(request.data() + proto::kRequestHeader, tx, length);
        }
        if (!writeAll(request.data(), request.size())) {
            return fail(EIO);
        }
        unsigned char header[proto::kAnswerHeader];
        if (!readAll(header, sizeof(header))) {
            return fail(EIO);
        }
        const int result = static_cast<int>(proto::getU32(header));
        const std::uint32_t n = proto::getU32(header + 4);
        if (n > proto::kMaxPayload) {
            return fail(EIO);
        }
        std::vector<unsigned char> payload(n);
        if (n > 0 && !readAll(payload.data(), n)) {
            return fail(EIO);
        }
        if (result != 0) {
            return fail(result);
        }
        if (rx != nullptr) {
            if (n != length) {
                return fail(EIO);
            }
            std::memcpy(rx, payload.data(), length);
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

    bool readAll(unsigned char* p, std::size_t n)
    {
        while (n > 0) {
            const ssize_t r = ::recv(mFd, p, n, 0);
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r <= 0) {
                return false;
            }
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }

    int mFd;
};

} // namespace

SpiTransport::SpiTransport(std::string path)
    : mPath(std::move(path))
{
}

SpiTransport::~SpiTransport() = default;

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
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return failed(errno);
        }
        const int e = oxunix::connectTo(fd, path);
        if (e != 0) {
            ::close(fd);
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
