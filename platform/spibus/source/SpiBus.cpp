/*
 * Keeps one process-wide plan of attached chips, failing calls and the peer, and answers the
 * public functions from it. They all go through state(), which fills the plan from the environment
 * at the first access, so no set-up call is needed. A transfer or GPIO write ends in the peer's
 * callback; for the simulator, that callback sends a header and payload over a Unix stream socket
 * and waits for the matching reply.
 */
#include "SpiBus.h"

#include "NetxSimProtocol.h"
#include "UnixSocketAddress.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace spibus {
namespace {

// The connection to the netX simulator program: one request at a time.
class Remote
{
public:
    explicit Remote(int fd, std::string path)
        : mFd(fd)
        , mPath(std::move(path))
    {
    }
    ~Remote() { ::close(mFd); }
    // The object owns the descriptor; a copy would close it a second time.
    Remote(const Remote&) = delete;
    Remote& operator=(const Remote&) = delete;

    static std::shared_ptr<Remote> connect(const std::string& path)
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || oxunix::connectTo(fd, path) != 0) {
            // Saved first, since close() may overwrite errno before it is printed.
            const int error = errno;
            if (fd >= 0)
                ::close(fd);
            std::fprintf(stderr, "spibus: no netX simulator at %s: %s\n", path.c_str(), std::strerror(error));
            return nullptr;
        }
        return std::make_shared<Remote>(fd, path);
    }

    // Sends the request and reads its reply (of exactly replyLength bytes);
    // false once the connection is gone.
    bool exchange(uint32_t kind, const uint8_t* payload, uint32_t length, uint8_t* reply, uint32_t replyLength)
    {
        // Held from the request to the end of the reply, so that two callers' bytes cannot mix on
        // the stream.
        std::lock_guard<std::mutex> lock(mMutex);
        if (mBroken)
            return false;
        uint8_t header[netxsimproto::kHeaderSize];
        netxsimproto::putHeader(header, kind, length);
        // The header buffer is reused for the reply, which must repeat the kind and announce
        // exactly replyLength bytes: a 4-byte transfer is answered by kTransfer and 4. A mismatch
        // counts as a lost connection too, because the position in the stream is then unknown.
        // With replyLength 0 the null reply pointer is not touched.
        if (!writeAll(header, sizeof header) || !writeAll(payload, length) || !readAll(header, sizeof header)
            || netxsimproto::getU32(header) != kind || netxsimproto::getU32(header + 4) != replyLength
            || !readAll(reply, replyLength)) {
            mBroken = true;
            std::fprintf(stderr, "spibus: the netX simulator at %s is gone\n", mPath.c_str());
            return false;
        }
        return true;
    }

private:
    bool writeAll(const uint8_t* p, size_t n)
    {
        while (n > 0) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE,
            // which by default ends the process.
            const ssize_t w = ::send(mFd, p, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    bool readAll(uint8_t* p, size_t n)
    {
        while (n > 0) {
            const ssize_t r = ::recv(mFd, p, n, 0);
            if (r < 0 && errno == EINTR)
                continue;
            // Zero means that the peer closed the stream, so a partly filled buffer is a failure
            // too.
            if (r <= 0)
                return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    int mFd;
    std::string mPath;
    std::mutex mMutex;
    bool mBroken = false;
};

// The simulator program as the peer on the bus.
Peer remotePeer(std::shared_ptr<Remote> remote)
{
    Peer peer;
    peer.transfer = [remote](const uint8_t* tx, uint8_t* rx, uint32_t length) {
        // An oversized transfer is not sent. On any failure the whole of rx is zeroed, including
        // bytes that had already arrived.
        if (length > netxsimproto::kMaxPayload || !remote->exchange(netxsimproto::kTransfer, tx, length, rx, length))
            std::memset(rx, 0, length);
    };
    peer.gpio = [remote](int line, bool level) {
        const uint8_t payload[2] = {static_cast<uint8_t>(line), static_cast<uint8_t>(level ? 1 : 0)};
        remote->exchange(netxsimproto::kGpio, payload, sizeof payload, nullptr, 0);
    };
    return peer;
}

struct State
{
    bool loaded = false;
    bool ft4222h = false;
    bool cp2130 = false;
    // Status and number of calls left to fail; a negative number means no limit.
    std::map<std::string, std::pair<int32_t, int>> failures;
    Peer peer;
};

State& state()
{
    static State s;
    if (!s.loaded) {
        s.loaded = true;
        const char* chips = std::getenv("OX_USBSPI_CHIPS");
        if (chips) {
            std::stringstream in(chips);
            std::string item;
            while (std::getline(in, item, ',')) {
                if (item == "ft4222h")
                    s.ft4222h = true;
                else if (item == "cp2130")
                    s.cp2130 = true;
            }
        }
        // The netX simulator program behind an FT4222H (unless the chips
        // are named); without it, or when it cannot be reached, nothing is
        // on the bus.
        const char* simulator = std::getenv("OX_NETX_SIMULATOR");
        if (simulator && *simulator) {
            if (std::shared_ptr<Remote> remote = Remote::connect(simulator)) {
                s.peer = remotePeer(std::move(remote));
                if (!chips)
                    s.ft4222h = true;
            }
        }
        if (const char* fail = std::getenv("OX_USBSPI_FAIL")) {
            std::stringstream in(fail);
            std::string item;
            while (std::getline(in, item, ',')) {
                const auto eq = item.find('=');
                if (eq == std::string::npos)
                    continue;
                // Base 0 accepts decimal and 0x, so "0x10" is stored as 16; the -1 makes the fault
                // permanent until it is removed.
                s.failures[item.substr(0, eq)] = {
                    static_cast<int32_t>(std::strtol(item.c_str() + eq + 1, nullptr, 0)), -1};
            }
        }
    }
    return s;
}

} // namespace

void reset()
{
    // The fresh State has loaded == false, so the next access reads the environment again.
    // Attachments, faults and the peer set by calls are dropped.
    state() = State();
}

void setAttached(Chip chip, bool on)
{
    (chip == Chip::FT4222H ? state().ft4222h : state().cp2130) = on;
}

bool attached(Chip chip)
{
    return chip == Chip::FT4222H ? state().ft4222h : state().cp2130;
}

void setFailure(const std::string& call, int32_t status, int times)
{
    if (status == 0 || times == 0)
        state().failures.erase(call);
    else
        state().failures[call] = {status, times};
}

int32_t failure(const std::string& call)
{
    auto& failures = state().failures;
    const auto it = failures.find(call);
    if (it == failures.end())
        return 0;
    // Copied before the erase, which invalidates the iterator. Only a positive count runs down:
    // with times = 2 the first call leaves 1, the second reaches 0 and erases the entry, and the
    // third returns 0.
    const int32_t status = it->second.first;
    if (it->second.second > 0 && --it->second.second == 0)
        failures.erase(it);
    return status;
}

void setPeer(Peer peer)
{
    state().peer = std::move(peer);
}

void transfer(const uint8_t* tx, uint8_t* rx, uint32_t length)
{
    if (state().peer.transfer)
        state().peer.transfer(tx, rx, length);
    else
        std::memset(rx, 0, length);
}

void gpio(int line, bool level)
{
    if (state().peer.gpio)
        state().peer.gpio(line, level);
}

} // namespace spibus
