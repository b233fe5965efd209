/*
 * Picks a transport by the file type at a path and supplies what both kinds share: exact reads and
 * termination. readExact() loops over the subclass's waitReadable() and readSome(). sendTerm()
 * sets an atomic flag, lets the subclass wake its waits, then closes the pipe's write end, which
 * wakes a poll on the read end.
 */
#include "AdcTransport.h"

#include "TransportImpl.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oxadc {

AdcTransport::AdcTransport(std::string path)
    : mPath(std::move(path))
{
    if (::pipe2(mTermPipe, O_CLOEXEC) != 0) {
        mTermPipe[0] = mTermPipe[1] = -1;
    }
}

AdcTransport::~AdcTransport()
{
    // The derived part is already destroyed, so terminating() resolves to the empty base version
    // and leaves the closed derived descriptor alone.
    sendTerm();
    if (mTermPipe[0] >= 0) {
        ::close(mTermPipe[0]);
    }
}

void AdcTransport::sendTerm()
{
    // Only the first caller sees false here, so the write end is closed once; a second close could
    // hit a reused descriptor number.
    if (!mTerminated.exchange(true)) {
        terminating();
        if (mTermPipe[1] >= 0) {
            ::close(mTermPipe[1]);
            mTermPipe[1] = -1;
        }
    }
}

bool AdcTransport::termSignalled() const
{
    // sendTerm() sets the flag before it closes the pipe; the pipe only
    // wakes a thread blocked in poll.
    return mTerminated.load();
}

int AdcTransport::readExact(void* buffer, std::size_t bytes, int timeoutMs)
{
    unsigned char* out = static_cast<unsigned char*>(buffer);
    std::size_t remaining = bytes;
    while (remaining > 0) {
        // Each pass gets the full timeout: with 100 ms, 48 bytes arriving as 20 and 28 may take
        // nearly 200 ms.
        const int waited = waitReadable(timeoutMs);
        if (waited != 0) {
            errno = waited;
            return waited;
        }
        const ssize_t n = readSome(out, remaining);
        if (n > 0) {
            out += n;
            remaining -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            continue;
        }
        // End of data is a failure of the device, not a time-out.
        const int error = n == 0 ? EIO : (errno != 0 ? errno : EIO);
        errno = error;
        return error;
    }
    return 0;
}

std::unique_ptr<AdcTransport> AdcTransport::open(const std::string& path, int* error)
{
    auto fail = [error](int e) {
        if (error != nullptr) {
            *error = e;
        }
        errno = e;
        return std::unique_ptr<AdcTransport>();
    };
    struct stat st{};
    // stat() follows symbolic links, so a link to a socket selects the simulator.
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        return fail(path.empty() ? ENOENT : errno);
    }
    std::unique_ptr<AdcTransport> t;
    int e = 0;
    if (S_ISSOCK(st.st_mode)) {
        t = detail::openSimulatorSocket(path, &e);
    } else {
        t = detail::openCharDevice(path, &e);
    }
    if (!t) {
        return fail(e != 0 ? e : EIO);
    }
    if (error != nullptr) {
        *error = 0;
    }
    return t;
}

} // namespace oxadc
