#include "KernelWatchdog.h"

#include <OxRoot.h>

#include <QFileInfo>

#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

KernelWatchdog::~KernelWatchdog()
{
    if (mFd >= 0) {
        stop();
    }
}

bool KernelWatchdog::start()
{
    if (mFd >= 0) {
        // Opening again would leak the armed descriptor.
        return true;
    }
    if (QFileInfo::exists(oxPath(QStringLiteral("/etc/nowatchdog")))) {
        return false;
    }
    const std::string device = oxPath(std::string("/dev/watchdog"));
    mFd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    // Descriptor 0 is a valid descriptor (standard input may be closed).
    return mFd >= 0;
}

bool KernelWatchdog::stop()
{
    if (mFd < 0) {
        return true;
    }
    // The magic close character disarms the watchdog when it is closed.
    ssize_t written;
    do {
        written = ::write(mFd, "V", 1);
    } while (written < 0 && errno == EINTR);
    // On Linux the descriptor is released even when close reports an error;
    // closing it again could close a descriptor opened meanwhile elsewhere.
    const int closed = ::close(mFd);
    mFd = -1;
    return closed == 0 && written == 1;
}

bool KernelWatchdog::feed()
{
    if (mFd < 0) {
        return false;
    }
    int dummy = 0;
    return ::ioctl(mFd, WDIOC_KEEPALIVE, &dummy) == 0;
}

bool KernelWatchdog::setTimeout(int seconds)
{
    if (mFd < 0) {
        return false;
    }
    int timeout = seconds;
    return ::ioctl(mFd, WDIOC_SETTIMEOUT, &timeout) == 0;
}

bool KernelWatchdog::getBootStatus(int* status) const
{
    if (mFd < 0 || status == nullptr) {
        return false;
    }
    int value = 0;
    if (::ioctl(mFd, WDIOC_GETBOOTSTATUS, &value) != 0) {
        return false;
    }
    *status = value;
    return true;
}
