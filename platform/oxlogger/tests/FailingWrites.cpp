// A card whose writes fail, for tests: linked into a test program (which
// then exports the functions below) or preloaded into a program
// (LD_PRELOAD), it makes write(), pwrite(), writev(), fsync() and
// fdatasync() on a file fail with EIO, as a failing SD card makes them
// fail, while the file's folder holds a file named by the environment
// variable OX_FAILING_WRITES (".ox-failing-writes", say). Without the
// variable every call goes straight to the C library.
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

const char* flagName()
{
    static const char* const name = [] {
        const char* v = std::getenv("OX_FAILING_WRITES");
        return v != nullptr && v[0] != '\0' ? v : nullptr;
    }();
    return name;
}

// True while the folder of the file open on fd holds the flag file.
bool failing(int fd)
{
    const char* name = flagName();
    if (name == nullptr)
        return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0 || path[0] != '/')
        return false;  // a pipe, socket, eventfd: no folder
    path[n] = '\0';
    char* slash = std::strrchr(path, '/');
    char flag[4096 + 256];
    std::snprintf(flag, sizeof flag, "%.*s/%s", static_cast<int>(slash - path), path, name);
    const int saved = errno;
    const bool present = ::access(flag, F_OK) == 0;
    errno = saved;
    return present;
}

template <typename Fn>
Fn next(const char* symbol)
{
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, symbol));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buffer, size_t count)
{
    static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (failing(fd)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset)
{
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (failing(fd)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset)
{
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    if (failing(fd)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, count, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int count)
{
    static const auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    if (failing(fd)) {
        errno = EIO;
        return -1;
    }
    return real(fd, iov, count);
}

int fsync(int fd)
{
    static const auto real = next<int (*)(int)>("fsync");
    if (failing(fd)) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

int fdatasync(int fd)
{
    static const auto real = next<int (*)(int)>("fdatasync");
    if (failing(fd)) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

}  // extern "C"
