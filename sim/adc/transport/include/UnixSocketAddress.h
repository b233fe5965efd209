#pragma once
// The address of a Unix stream socket at a path of any length. A
// sockaddr_un holds at most 107 bytes of path, and a root below a deep
// build tree easily needs more. A longer path is reached through its
// directory: the directory is opened (O_PATH) and the socket is addressed
// as "/proc/self/fd/<n>/<name>", which the kernel resolves to the same
// file, for bind as for connect. The descriptor stays open while the
// object lives, that is, for the call that uses the address.
//
// Header only, so that the simulators' servers and the transports of both
// seams share it without a library of their own.

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace oxunix {

class SocketAddress
{
public:
    explicit SocketAddress(const std::string& path)
    {
        mAddress.sun_family = AF_UNIX;
        if (path.empty() || path.find('\0') != std::string::npos) {
            mError = EINVAL;
            return;
        }
        if (path.size() < sizeof mAddress.sun_path) {
            std::memcpy(mAddress.sun_path, path.c_str(), path.size() + 1);
            return;
        }
        const std::string::size_type slash = path.rfind('/');
        const std::string directory =
            slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name.empty()) {
            mError = EINVAL;
            return;
        }
        mDirectory = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (mDirectory < 0) {
            mError = errno;
            return;
        }
        const std::string shortPath = "/proc/self/fd/" + std::to_string(mDirectory) + "/" + name;
        if (shortPath.size() >= sizeof mAddress.sun_path) {
            mError = ENAMETOOLONG;
            return;
        }
        std::memcpy(mAddress.sun_path, shortPath.c_str(), shortPath.size() + 1);
    }
    ~SocketAddress()
    {
        if (mDirectory >= 0) {
            ::close(mDirectory);
        }
    }
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;

    // 0, or why the path has no address (EINVAL, ENAMETOOLONG, or the error
    // of opening its directory).
    int error() const { return mError; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&mAddress); }
    socklen_t size() const { return sizeof mAddress; }

private:
    sockaddr_un mAddress {};
    int mDirectory = -1;
    int mError = 0;
};

// connect(2) and bind(2) on a path: 0, or the error number (also in errno).
inline int connectTo(int fd, const std::string& path)
{
    const SocketAddress address(path);
    if (address.error() != 0) {
        errno = address.error();
        return address.error();
    }
    return ::connect(fd, address.get(), address.size()) == 0 ? 0 : errno;
}

inline int bindTo(int fd, const std::string& path)
{
    const SocketAddress address(path);
    if (address.error() != 0) {
        errno = address.error();
        return address.error();
    }
    return ::bind(fd, address.get(), address.size()) == 0 ? 0 : errno;
}

} // namespace oxunix
