/*
 * Answers SPI requests for one chip over a Unix stream socket. The listener is started with the
 * poll loop as its function, and that loop watches a wake descriptor, the listening socket and the
 * connected clients. When a client has something to read, one request is read whole, carried out
 * on the chip and answered before the next client gets its turn. A client whose request cannot be
 * read or answered is dropped, while an error from the chip only travels back in the answer.
 */
#include "Ade7953SimServer.h"

#include "SpiSimProtocol.h"
#include "UnixSocketAddress.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace oxsim {

namespace {

bool readAll(int fd, unsigned char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the peer closed the connection, so a block that arrives only in part counts
        // as a failure too.
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const unsigned char* p, std::size_t n)
{
    while (n > 0) {
        // Without MSG_NOSIGNAL, a client that has gone away would raise SIGPIPE, which by default
        // ends the whole process.
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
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

} // namespace

Ade7953SimServer::Ade7953SimServer(Ade7953Chip& chip)
    : mChip(chip)
{
}

Ade7953SimServer::~Ade7953SimServer()
{
    stop();
}

bool Ade7953SimServer::start(const std::string& path)
{
    // The function holds a plain pointer to this object, so the object has to outlive the run; the
    // destructor stops the listener for that reason.
    return mListener.start(path, [this] { run(); });
}

void Ade7953SimServer::stop()
{
    mListener.stop();
}

void Ade7953SimServer::run()
{
    std::vector<int> clients;
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({mListener.wakeFd(), POLLIN, 0});
        fds.push_back({mListener.listenFd(), POLLIN, 0});
        for (int c : clients) {
            fds.push_back({c, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Any event on the wake descriptor ends the loop, before further requests are served.
        if (fds[0].revents != 0) {
            break;
        }
        std::vector<int> alive;
        // Entries 0 and 1 are the wake and listening descriptors, so the clients start at 2.
        for (std::size_t i = 2; i < fds.size(); ++i) {
            const int c = fds[i].fd;
            // A quiet client is kept without calling serve(), which would block in recv. A hang-up
            // also sets revents, and the failed read then closes the client.
            if (fds[i].revents == 0 || serve(c)) {
                alive.push_back(c);
            } else {
                ::close(c);
            }
        }
        if ((fds[1].revents & POLLIN) != 0) {
            const int c = ::accept4(mListener.listenFd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                alive.push_back(c);
            }
        }
        clients.swap(alive);
    }
    for (int c : clients) {
        ::close(c);
    }
}

bool Ade7953SimServer::serve(int fd)
{
    unsigned char header[oxspi::proto::kRequestHeader];
    if (!readAll(fd, header, sizeof(header))) {
        return false;
    }
    const std::uint32_t op = oxspi::proto::getU32(header);
    const std::uint32_t value = oxspi::proto::getU32(header + 4);
    const std::uint32_t length = oxspi::proto::getU32(header + 8);
    // Checked before the buffer is allocated. The unread payload would be taken for the next
    // header, so the connection is given up.
    if (length > oxspi::proto::kMaxPayload) {
        return false;
    }
    std::vector<unsigned char> payload(length);
    if (length > 0 && !readAll(fd, payload.data(), length)) {
        return false;
    }
    // Stays for an unknown op and for an empty Transfer. The payload has already been read, so the
    // stream is in step and the client can go on.
    int result = EINVAL;
    std::vector<unsigned char> answer;
    switch (op) {
    case oxspi::proto::SetMode:
        result = value <= 0xFF ? mChip.setMode(static_cast<std::uint8_t>(value)) : EINVAL;
        break;
    case oxspi::proto::SetBits:
        result = value <= 0xFF ? mChip.setBitsPerWord(static_cast<std::uint8_t>(value)) : EINVAL;
        break;
    case oxspi::proto::SetSpeed:
        result = mChip.setMaxSpeed(value);
        break;
    case oxspi::proto::Transfer:
        if (length == 0) {
            break;
        }
        answer.assign(length, 0);
        result = mChip.transfer(payload.data(), (value & 1u) != 0 ? answer.data() : nullptr, length);
        if (result != 0 || (value & 1u) == 0) {
            answer.clear();
        }
        break;
    case oxspi::proto::Message: {
        // The transfers in order; the first that fails ends the message.
        std::uint32_t done = 0;
        answer.assign(4, 0);
        std::size_t at = 0;
        result = 0;
        for (std::uint32_t i = 0; i < value && result == 0; ++i) {
            // at never exceeds length, so the unsigned difference cannot wrap. With length 14 and
            // one 6-byte transfer, at goes 0, 8, 14; a second announced transfer finds 0 bytes
            // left and gives EINVAL with done at 1.
            if (length - at < 8) {
                result = EINVAL;
                break;
            }
            const std::uint32_t n = oxspi::proto::getU32(payload.data() + at);
            const bool wanted = (oxspi::proto::getU32(payload.data() + at + 4) & 1u) != 0;
            at += 8;
            if (n == 0 || length - at < n) {
                result = EINVAL;
                break;
            }
            std::vector<unsigned char> rx(n, 0);
            result = mChip.transfer(payload.data() + at, wanted ? rx.data() : nullptr, n);
            at += n;
            if (result == 0) {
                ++done;
                if (wanted) {
                    answer.insert(answer.end(), rx.begin(), rx.end());
                }
            }
        }
        // Fills the four bytes reserved at the front, also after a failure, so the client learns
        // how many transfers took effect.
        oxspi::proto::putU32(answer.data(), done);
        break;
    }
    default:
        break;
    }
    // Header and bytes in one send: the client takes the answer with one
    // receive.
    unsigned char out[oxspi::proto::kAnswerHeader + oxspi::proto::kMaxPayload];
    const std::size_t bytes = std::min<std::size_t>(answer.size(), oxspi::proto::kMaxPayload);
    oxspi::proto::putU32(out, static_cast<std::uint32_t>(result));
    oxspi::proto::putU32(out + 4, static_cast<std::uint32_t>(bytes));
    if (bytes > 0) {
        std::memcpy(out + oxspi::proto::kAnswerHeader, answer.data(), bytes);
    }
    return writeAll(fd, out, oxspi::proto::kAnswerHeader + bytes);
}

} // namespace oxsim
