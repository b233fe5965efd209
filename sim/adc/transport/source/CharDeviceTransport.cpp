#include "TransportImpl.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace oxadc {
namespace {

// The driver's character device: blocking reads after poll, requests as ioctls.
class CharDeviceTransport final : public AdcTransport
{
public:
    CharDeviceTransport(const std::string& path, int fd)
        : AdcTransport(path)
        , mFd(fd)
    {
    }
    ~CharDeviceTransport() override { ::close(mFd); }

    Kind kind() const override { return Kind::CharDevice; }

    int waitReadable(int timeoutMs) override
    {
        if (termSignalled()) {
            errno = EINTR;
            return EINTR;
        }
        pollfd fds[2] = {{mFd, POLLIN, 0}, {termFd(), POLLIN, 0}};
        const int n = ::poll(fds, termFd() >= 0 ? 2 : 1, timeoutMs);
        if (n < 0) {
            return errno; // EINTR when a signal ended the wait
        }
        if (n == 0) {
            errno = ETIMEDOUT;
            return ETIMEDOUT;
        }
        if (termFd() >= 0 && fds[1].revents != 0) {
            errno = EINTR;
            return EINTR;
        }
        // Data, an error condition or the end of data: the read tells which.
        return 0;
    }

    ssize_t readSome(void* buffer, std::size_t bytes) override { return ::read(mFd, buffer, bytes); }

    int request(std::uint32_t requestNumber, void* argument) override
    {
        if (::ioctl(mFd, static_cast<unsigned long>(requestNumber), argument) < 0) {
            return errno;
        }
        return 0;
    }

private:
    int mFd;
};

} // namespace

namespace detail {

std::unique_ptr<AdcTransport> openCharDevice(const std::string& path, int* error)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    return std::make_unique<CharDeviceTransport>(path, fd);
}

} // namespace detail
} // namespace oxadc
