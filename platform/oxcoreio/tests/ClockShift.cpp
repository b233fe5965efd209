// Preloaded into a process under test (LD_PRELOAD): its reads of the wall
// clock (CLOCK_REALTIME and its coarse form) are OX_TEST_REALTIME_SHIFT
// seconds ahead of the kernel's. Deadlines the process takes from that clock
// lie that much later for the kernel: as if the clock had been stepped back
// right after they were taken. The monotonic clock is left alone.
#include <dlfcn.h>
#include <time.h>

#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);

long shiftSeconds()
{
    static const long shift = [] {
        const char* text = std::getenv("OX_TEST_REALTIME_SHIFT");
        return text != nullptr ? std::strtol(text, nullptr, 10) : 0L;
    }();
    return shift;
}

} // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* t)
{
    static const auto next = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
    const int rc = next(clock, t);
    if (rc == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
        t->tv_sec += shiftSeconds();
    }
    return rc;
}
