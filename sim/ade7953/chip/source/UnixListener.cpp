/*
 * Owns a listening Unix socket, the pipe that wakes its thread, and the thread that runs the
 * caller's serve function. A start that fails returns false with errno set.
 */
#include "UnixListener.h"

#include "UnixSocketAddress.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oxsim {

UnixListener::~UnixListener()
{
    stop();
}

bool UnixListener::start(const std::string& path, std::function<void()> serve)
{
    stop();
    if (path.empty()) {
        errno = EINVAL;
        return false;
    }
    struct stat st {};
    // Only a leftover socket is removed, since bind refuses an existing path. Any other kind of
    // file stays and makes the start fail.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        ::unlink(path.c_str());
    }
    mListen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mListen < 0) {
        return false;
    }
    // A path of any length (through its directory when it is longer than
    // a socket address).
    if (oxunix::bindTo(mListen, path) != 0 || ::listen(mListen, 8) != 0 ||
        ::pipe2(mWake, O_CLOEXEC) != 0) {
        // close may change errno, and the caller reports it.
        const int e = errno;
        ::close(mListen);
        mListen = -1;
        errno = e;
        return false;
    }
    mPath = path;
    mThread = std::thread(std::move(serve));
    return true;
}

void UnixListener::stop()
{
    if (mThread.joinable()) {
        const char c = 'q';
        if (::write(mWake[1], &c, 1) < 0) {
            // The thread also ends when the pipe closes.
        }
        // Joined before the descriptors are closed, because the thread may still be using them.
        mThread.join();
    }
    for (int& fd : mWake) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    if (mListen >= 0) {
        ::close(mListen);
        mListen = -1;
        ::unlink(mPath.c_str());
    }
}

} // namespace oxsim
