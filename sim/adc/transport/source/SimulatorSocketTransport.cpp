#include "TransportImpl.h"

#include "AdcDeviceFormat.h"
#include "AdcSimProtocol.h"
#include "SimulatorSocketTransport.h"
#include "UnixSocketAddress.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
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
    // Header and payload in one call.
    iovec parts[2] = {{header, sizeof header}, {const_cast<unsigned char*>(payload), length}};
    int first = 0;
    const int count = length > 0 ? 2 : 1;
    while (first < count) {
        msghdr msg{};
        msg.msg_iov = parts + first;
        msg.msg_iovlen = static_cast<std::size_t>(count - first);
        ssize_t w = ::sendmsg(mFd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A peer that does not read keeps the frame here only until
                // the transport is terminated.
                if (termSignalled()) {
                    return false;
                }
                pollfd fds[2] = {{mFd, POLLOUT, 0}, {termFd(), POLLIN, 0}};
                ::poll(fds, termFd() >= 0 ? 2 : 1, 1000);
                continue;
            }
            return false;
        }
        while (first < count && static_cast<std::size_t>(w) >= parts[first].iov_len) {
            w -= static_cast<ssize_t>(parts[first].iov_len);
            ++first;
        }
        if (first < count) {
            parts[first].iov_base = static_cast<unsigned char*>(parts[first].iov_base) + w;
            parts[first].iov_len -= static_cast<std::size_t>(w);
        }
    }
    return true;
}

void SimulatorSocketTransport::terminating()
{
    // Wakes a receive blocked in waitReadable (it then gives 0 bytes); the
    // connection takes nothing more after the termination.
    ::shutdown(mFd, SHUT_RD);
}

bool SimulatorSocketTransport::setReceiveTimeout(int timeoutMs)
{
    if (timeoutMs == mReceiveTimeoutMs) {
        return true;
    }
    // 0 in the option waits without limit, as -1 does here.
    timeval limit{};
    if (timeoutMs > 0) {
        limit.tv_sec = timeoutMs / 1000;
        limit.tv_usec = (timeoutMs % 1000) * 1000;
    }
    if (::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
        return false;
    }
    mReceiveTimeoutMs = timeoutMs;
    return true;
}

int SimulatorSocketTransport::pump(bool awaitingAnswer, int waitMs)
{
    // The first receive may wait (a blocking receive bounded by the socket's
    // time-out, instead of a poll and a receive); every later one takes only
    // what is there.
    bool wait = false;
    if (waitMs != 0) {
        wait = setReceiveTimeout(waitMs);
        if (!wait) {
            // No time-out on this socket: a poll waits instead.
            pollfd fds[2] = {{mFd, POLLIN, 0}, {termFd(), POLLIN, 0}};
            const int n = ::poll(fds, termFd() >= 0 ? 2 : 1, waitMs);
            if (n <= 0) {
                return n == 0 ? ETIMEDOUT : errno;
            }
        }
    }
    int waited = 0;
    for (;;) {
        // A reader that does not keep up leaves the data in the socket, where
        // the simulator notices it (its ring buffer overflows), instead of
        // here. An answer is always fetched, past any amount of data.
        if (!awaitingAnswer && buffered() > kMaxBufferedBytes) {
            break;
        }
        // Received straight into the input buffer; consumed bytes at its
        // front make room first. The buffer only grows.
        if (mInput.size() - mInputTail < kReceiveChunk && mInputHead > 0) {
            std::memmove(mInput.data(), mInput.data() + mInputHead, mInputTail - mInputHead);
            mInputTail -= mInputHead;
            mInputHead = 0;
        }
        if (mInput.size() - mInputTail < kReceiveChunk) {
            mInput.resize(mInputTail + kReceiveChunk);
        }
        if (!awaitingAnswer && mInputTail - mInputHead > kMaxBufferedBytes) {
            break;
        }
        const ssize_t n = ::recv(mFd, mInput.data() + mInputTail, kReceiveChunk, wait ? 0 : MSG_DONTWAIT);
        const bool waitedHere = wait;
        wait = false;
        if (n > 0) {
            mInputTail += static_cast<std::size_t>(n);
            // A short read emptied the socket: no second call just to hear
            // EAGAIN.
            if (static_cast<std::size_t>(n) < kReceiveChunk) {
                break;
            }
            continue;
        }
        if (n == 0) {
            // After the termination the end of data is our own shutdown,
            // not the simulator's close.
            if (!termSignalled()) {
                mClosed = true;
            }
            break;
        }
        if (errno == EINTR) {
            if (waitedHere) {
                // A signal ends the wait as it does on the device.
                waited = EINTR;
                break;
            }
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (waitedHere) {
                waited = ETIMEDOUT;
            }
            break;
        }
        mClosed = true;
        break;
    }
    // Take every complete frame.
    while (mInputTail - mInputHead >= proto::kHeaderSize) {
        const unsigned char* at = mInput.data() + mInputHead;
        const std::uint32_t type = getWord(at, 0);
        const std::uint32_t length = getWord(at, 1);
        if (length > proto::kMaxPayload) {
            // A peer that is not the simulator; nothing after this can be trusted.
            mClosed = true;
            mClosedError = EIO;
            mInputHead = mInputTail = 0;
            return EPROTO;
        }
        if (mInputTail - mInputHead - proto::kHeaderSize < length) {
            break;
        }
        handleFrame(type, at + proto::kHeaderSize, length);
        mInputHead += proto::kHeaderSize + length;
    }
    if (mInputHead == mInputTail) {
        mInputHead = mInputTail = 0;
    }
    return waited;
}

void SimulatorSocketTransport::dropStream()
{
    mDataRead += buffered();
    mData.clear();
    mDataHead = 0;
    mErrors.clear();
}

void SimulatorSocketTransport::handleFrame(std::uint32_t type, const unsigned char* payload, std::size_t length)
{
    switch (type) {
    case proto::kData:
        if (length > 0) {
            if (mDataHead > 0 && mDataHead >= mData.size() / 2) {
                mData.erase(mData.begin(), mData.begin() + static_cast<long>(mDataHead));
                mDataHead = 0;
            }
            mData.insert(mData.end(), payload, payload + length);
            mDataAppended += length;
        }
        break;
    case proto::kReadError: {
        ErrorMark mark;
        mark.at = mDataAppended;
        mark.error = length >= 4 ? static_cast<int>(getWord(payload, 0)) : EIO;
        if (mark.error == 0) {
            mark.error = EIO;
        }
        mErrors.push_back(mark);
        break;
    }
    case proto::kStreamReset:
        dropStream();
        break;
    case proto::kRegisters:
        if (length >= proto::kRegistersSize) {
            std::memcpy(mRegisters, payload, proto::kRegistersSize);
            mHaveRegisters = true;
        }
        break;
    case proto::kResponse:
        // One request waits at a time: an answer to any other sequence
        // number is the late answer of a request that timed out (or no
        // answer of ours at all), and is dropped.
        if (length >= 12 && mAwaiting && getWord(payload, 1) == mSequence) {
            Response r;
            r.request = getWord(payload, 0);
            r.sequence = getWord(payload, 1);
            r.result = static_cast<int>(getWord(payload, 2));
            r.argument.assign(payload + 12, payload + length);
            mResponses.push_back(std::move(r));
        }
        break;
    case proto::kPacing:
        mFreeRunning.store(length >= 4 && (getWord(payload, 0) & proto::kPacingFreeRunning) != 0);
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

void SimulatorSocketTransport::watchRegisters()
{
    if (!mWatchingRegisters && !mClosed) {
        if (!sendFrame(proto::kWatchRegisters, nullptr, 0)) {
            mClosed = true;
        }
        mWatchingRegisters = true;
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
        // What was received already is ready without asking the socket.
        if (!streamEmpty() || mClosed) {
            return 0;
        }
        // One blocking receive per block, nothing polled: the wait is the
        // receive itself, bounded by the socket's receive time-out, and the
        // termination wakes it by shutting the socket's reading side.
        const int left = remainingMs(deadline, timeoutMs);
        if (left == 0 && timeoutMs != 0) {
            errno = ETIMEDOUT;
            return ETIMEDOUT;
        }
        const int waited = pump(false, timeoutMs == 0 ? 0 : left);
        if (termSignalled()) {
            errno = EINTR;
            return EINTR;
        }
        if (waited == EPROTO) {
            continue; // the framing broke: the connection counts as closed
        }
        if (waited != 0 && streamEmpty() && !mClosed) {
            errno = waited;
            return waited;
        }
        if (timeoutMs == 0 && streamEmpty() && !mClosed) {
            errno = ETIMEDOUT;
            return ETIMEDOUT;
        }
    }
}

ssize_t SimulatorSocketTransport::readSome(void* buffer, std::size_t bytes)
{
    subscribe();
    if (streamEmpty()) {
        pump();
    }
    if (streamEmpty()) {
        // Once everything received is read, a closed connection is a device
        // that is gone: the simulator died or stopped.
        errno = mClosed ? mClosedError : EAGAIN;
        return -1;
    }
    if (!mErrors.empty() && mErrors.front().at <= mDataRead) {
        const int e = mErrors.front().error;
        mErrors.pop_front();
        errno = e;
        return -1;
    }
    // Data up to the next read error.
    const std::size_t take = std::min(bytes, readyBytes());
    std::memcpy(buffer, mData.data() + mDataHead, take);
    mDataHead += take;
    mDataRead += take;
    if (mDataHead == mData.size()) {
        mData.clear();
        mDataHead = 0;
    }
    return static_cast<ssize_t>(take);
}

std::size_t SimulatorSocketTransport::readyBytes() const
{
    if (mErrors.empty()) {
        return buffered();
    }
    return std::min<std::size_t>(buffered(), static_cast<std::size_t>(mErrors.front().at - mDataRead));
}

bool SimulatorSocketTransport::answerFromRegisters(std::uint32_t requestNumber, void* argument)
{
    if (!mHaveRegisters || argument == nullptr) {
        return false;
    }
    switch (requestNumber) {
    case kReqPeripheral:
        std::memcpy(argument, mRegisters, proto::kRegistersPeripheralSize);
        return true;
    case kReqSquareSums:
        std::memcpy(argument, mRegisters + proto::kRegistersPeripheralSize,
                    proto::kRegistersSize - proto::kRegistersPeripheralSize);
        return true;
    default:
        return false;
    }
}

int SimulatorSocketTransport::request(std::uint32_t requestNumber, void* argument)
{
    const Direction dir = requestDirection(requestNumber);
    const std::size_t size = requestSize(requestNumber);
    if (dir != Direction::None && size > 0 && argument == nullptr) {
        errno = EFAULT;
        return EFAULT;
    }
    // The registers come with the stream, or to a watcher by themselves;
    // reading them needs no exchange. A watcher takes what has come first.
    if (mWatchingRegisters && !mSubscribed && !mClosed &&
        (requestNumber == kReqPeripheral || requestNumber == kReqSquareSums)) {
        pump();
    }
    if (!mClosed && answerFromRegisters(requestNumber, argument)) {
        errno = 0;
        return 0;
    }
    // A terminated reader is stopping: it asks nothing more of a peer that
    // may not answer any more.
    if (termSignalled()) {
        errno = EINTR;
        return EINTR;
    }
    const std::uint32_t sequence = ++mSequence;
    std::vector<unsigned char> payload(8);
    putWord(payload.data(), 0, requestNumber);
    putWord(payload.data(), 1, sequence);
    if (dir == Direction::Write) {
        const unsigned char* a = static_cast<const unsigned char*>(argument);
        payload.insert(payload.end(), a, a + size);
    }
    mResponses.clear();
    mAwaiting = true;
    if (mClosed || !sendFrame(proto::kRequest, payload.data(), payload.size())) {
        mAwaiting = false;
        mClosed = true;
        errno = ENODEV;
        return ENODEV;
    }
    const int result = awaitResponse(sequence, dir == Direction::Read ? argument : nullptr, size);
    // Whatever comes for this sequence from now on comes too late.
    mAwaiting = false;
    mResponses.clear();
    errno = result;
    return result;
}

int SimulatorSocketTransport::awaitResponse(std::uint32_t sequence, void* readArgument, std::size_t size)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(mRequestTimeoutMs);
    for (;;) {
        pump(true);
        for (Response& r : mResponses) {
            if (r.sequence != sequence) {
                continue;
            }
            if (r.result == 0 && readArgument != nullptr && size > 0) {
                std::memset(readArgument, 0, size);
                std::memcpy(readArgument, r.argument.data(), std::min(size, r.argument.size()));
            }
            return r.result;
        }
        if (mClosed) {
            return ENODEV;
        }
        // The termination ends the wait: a stopping reader does not wait
        // out the time-out of a peer that does not answer.
        if (termSignalled()) {
            return EINTR;
        }
        pollfd fds[2] = {{mFd, POLLIN, 0}, {termFd(), POLLIN, 0}};
        const int left = remainingMs(deadline, mRequestTimeoutMs);
        if (left == 0 || ::poll(fds, termFd() >= 0 ? 2 : 1, left) == 0) {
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
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    const int connected = oxunix::connectTo(fd, path);
    if (connected != 0) {
        *error = connected;
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<SimulatorSocketTransport>(path, fd);
}

} // namespace detail
} // namespace oxadc
