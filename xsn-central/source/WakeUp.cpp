/*
 * Wraps an eventfd counter: notifications add up, and one drain clears them all, so three calls of
 * notify() before a wait end just one wait.
 */
#include "WakeUp.h"

#include <cstdint>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// Non-blocking, so drain() returns at once when the count is zero.
WakeUp::WakeUp() : mFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeUp::~WakeUp()
{
    if (mFd >= 0)
        ::close(mFd);
}

void WakeUp::notify()
{
    const std::uint64_t one = 1;
    if (mFd >= 0)
        [[maybe_unused]] const ssize_t n = ::write(mFd, &one, sizeof one);
}

void WakeUp::drain()
{
    std::uint64_t count = 0;
    if (mFd >= 0)
        [[maybe_unused]] const ssize_t n = ::read(mFd, &count, sizeof count);
}

bool WakeUp::wait(int ms)
{
    pollfd p{mFd, POLLIN, 0};
    if (::poll(&p, 1, ms) > 0 && (p.revents & POLLIN)) {
        drain();
        return true;
    }
    return false;
}
