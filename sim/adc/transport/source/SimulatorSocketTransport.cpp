#include "TransportImpl.h"

#include "AdcDeviceFormat.h"
#include "AdcSimProtocol.h"
#include "SimulatorSocketTransport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace oxadc {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline, int timeoutMs)
{
    if (timeoutMs < 0) {
        return -1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

SimulatorSocketTransport::SimulatorSocketTransport(const std::string& path, int fd)
    : AdcTransport(path)
    , mFd(fd)
{
}

SimulatorSocketTransport::~SimulatorSocketTransport()
{
    ::close(mFd);
}

bool SimulatorSocketTransport::sendFrame(std::uint32_t type, const unsigned char* payload, std::size_t length)
{
    unsigned char header[proto::kHeaderSize];
    putWord(header, 0, type);
    putWord(header, 1, static_cast<std::uint32_t>(length));
    auto writeAll = [this](const unsigned char* p, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::send(mFd, p, n, MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN) {
                    pollfd pf{mFd, POLLOUT, 0};
                    ::poll(&pf, 1, 1000);
                    continue;
                }
                return false;
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    };
    return writeAll(header, sizeof header) && (length == 0 || writeAll(payload, length));
}

int SimulatorSocketTransport::pump(bool awaitingAnswer)
{
    unsigned char chunk[16384];
    for (;;) {
        // A reader that does not keep up leaves the data in the socket, where
        // the simulator notices it (its ring buffer overflows), instead of
        // here. An answer is always fetched, past any amount of data.
        if (!awaitingAnswer && mBuffered > kMaxBufferedBytes) {
            break;
        }
        const ssize_t n = ::recv(mFd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            mInput.insert(mInput.end(), chunk, chunk + n);
            continue;
        }
        if (n == 0) {
            mClosed = true;
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        }
        mClosed = true;
        break;
    }
    // Take every complete frame.
    std::size_t pos = 0;
    while (mInput.size() - pos >= proto::kHeaderSize) {
        const std::uint32_t type = getWord(mInput.data() + pos, 0);
        const std::uint32_t length = getWord(mInput.data() + pos, 1);
        if (length > proto::kMaxPayload) {
            // A peer that is not the simulator; nothing after this can be trusted.
            mClosed = true;
            mInput.clear();
            return EPROTO;
        }
        if (mInput.size() - pos - proto::kHeaderSize < length) {
            break;
        }
        handleFrame(type, mInput.data() + pos + proto::kHeaderSize, length);
        pos += proto::kHeaderSize + length;
    }
    mInput.erase(mInput.begin(), mInput.begin() + static_cast<long>(pos));
    return 0;
}

void SimulatorSocketTransport::handleFrame(std::uint32_t type, const unsigned char* payload, std::size_t length)
{
    switch (type) {
    case proto::kData:
        if (length > 0) {
            Item item;
            item.bytes.assign(payload, payload + length);
            mBuffered += length;
            mStream.push_back(std::move(item));
        }
        break;
    case proto::kReadError: {
        Item item;
        item.error = length >= 4 ? static_cast<int>(getWord(payload, 0)) : EIO;
        if (item.error == 0) {
            item.error = EIO;
        }
        mStream.push_back(std::move(item));
        break;
    }
    case proto::kStreamReset:
        mStream.clear();
        mBuffered = 0;
        break;
    case proto::kResponse:
        if (length >= 12) {
            Response r;
            r.request = getWord(payload, 0);
            r.sequence = getWord(payload, 1);
            r.result = static_cast<int>(getWord(payload, 2));
            r.argument.assign(payload + 12, payload + length);
            mResponses.push_back(std::move(r));
        }
        break;
    case proto::kStatusReply:
        mStatus.assign(reinterpret_cast<const char*>(payload), length);
        mHaveStatus = true;
        break;
    default:
        // Unknown frames from a newer simulator are skipped.
        break;
    }
}

void SimulatorSocketTransport::subscribe()
{
    if (!mSubscribed) {
        if (!sendFrame(proto::kSubscribe, nullptr, 0)) {
            mClosed = true;
        }
        mSubscribed = true;
    }
}

int SimulatorSocketTransport::waitReadable(int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    subscribe();
    for (;;) {
        if (termSignalled()) {
            errno = EINTR;
            return EINTR;
        }
        pump();
        if (!mStream.empty() || mClosed) {
            return 0;
        }
        pollfd fds[2] = {{mFd, POLLIN, 0}, {termFd(), POLLIN, 0}};
        const int n = ::poll(fds, termFd() >= 0 ? 2 : 1, remainingMs(deadline, timeoutMs));
        if (n < 0) {
            // A signal ends the wait as it does on the device (EINTR).
            return errno;
        }
        if (n == 0) {
            errno = ETIMEDOUT;
            return ETIMEDOUT;
        }
    }
}

ssize_t SimulatorSocketTransport::readSome(void* buffer, std::size_t bytes)
{
    subscribe();
    pump();
    if (mStream.empty()) {
        if (mClosed) {
            return 0;
        }
        errno = EAGAIN;
        return -1;
    }
    Item& front = mStream.front();
    if (front.error != 0) {
        const int e = front.error;
        mStream.pop_front();
        errno = e;
        return -1;
    }
    unsigned char* out = static_cast<unsigned char*>(buffer);
    std::size_t copied = 0;
    // Copy across data items up to the next error marker.
    while (copied < bytes && !mStream.empty() && mStream.front().error == 0) {
        Item& item = mStream.front();
        const std::size_t take = std::min(bytes - copied, item.bytes.size() - item.offset);
        std::memcpy(out + copied, item.bytes.data() + item.offset, take);
        copied += take;
        mBuffered -= take;
        item.offset += take;
        if (item.offset == item.bytes.size()) {
            mStream.pop_front();
        }
    }
    return static_cast<ssize_t>(copied);
}

int SimulatorSocketTransport::request(std::uint32_t requestNumber, void* argument)
{
    const Direction dir = requestDirection(requestNumber);
    const std::size_t size = requestSize(requestNumber);
    if (dir != Direction::None && size > 0 && argument == nullptr) {
        errno = EFAULT;
        return EFAULT;
    }
    const std::uint32_t sequence = ++mSequence;
    std::vector<unsigned char> payload(8);
    putWord(payload.data(), 0, requestNumber);
    putWord(payload.data(), 1, sequence);
    if (dir == Direction::Write) {
        const unsigned char* a = static_cast<const unsigned char*>(argument);
        payload.insert(payload.end(), a, a + size);
    }
    if (mClosed || !sendFrame(proto::kRequest, payload.data(), payload.size())) {
        mClosed = true;
        errno = ENODEV;
        return ENODEV;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
    for (;;) {
        pump(true);
        for (auto it = mResponses.begin(); it != mResponses.end(); ++it) {
            if (it->sequence != sequence) {
                continue;
            }
            Response r = std::move(*it);
            mResponses.erase(it);
            if (r.result == 0 && dir == Direction::Read && size > 0) {
                std::memset(argument, 0, size);
                std::memcpy(argument, r.argument.data(), std::min(size, r.argument.size()));
            }
            errno = r.result;
            return r.result;
        }
        if (mClosed) {
            errno = ENODEV;
            return ENODEV;
        }
        pollfd pf{mFd, POLLIN, 0};
        const int left = remainingMs(deadline, kRequestTimeoutMs);
        if (left == 0 || ::poll(&pf, 1, left) == 0) {
            errno = ETIMEDOUT;
            return ETIMEDOUT;
        }
    }
}

bool SimulatorSocketTransport::queryStatus(std::string& json, int timeoutMs)
{
    mHaveStatus = false;
    if (mClosed || !sendFrame(proto::kStatus, nullptr, 0)) {
        return false;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pump(true);
        if (mHaveStatus) {
            json = mStatus;
            return true;
        }
        if (mClosed) {
            return false;
        }
        pollfd pf{mFd, POLLIN, 0};
        const int left = remainingMs(deadline, timeoutMs);
        if (left == 0 || ::poll(&pf, 1, left) == 0) {
            return false;
        }
    }
}

namespace detail {

std::unique_ptr<AdcTransport> openSimulatorSocket(const std::string& path, int* error)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        *error = ENAMETOOLONG;
        return nullptr;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        *error = errno;
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<SimulatorSocketTransport>(path, fd);
}

} // namespace detail
} // namespace oxadc
