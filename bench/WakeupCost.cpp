// The CPU cost of one wake-up of a thread that slept (as a module thread
// sleeps between quarter-period blocks): a thread that sleeps 5 ms wakes a
// peer through an eventfd and waits for its answer, 1,000 times. Prints
// the CPU microseconds (both threads) per wake-up.
//
//   ox-bench-wakeup-cost
#include <cstdint>
#include <cstdio>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kRounds = 1000;

void wait(int fd)
{
    pollfd p {fd, POLLIN, 0};
    ::poll(&p, 1, -1);
    std::uint64_t v = 0;
    if (::read(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v))
        std::perror("read");
}

void wake(int fd)
{
    const std::uint64_t v = 1;
    if (::write(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v))
        std::perror("write");
}

double cpuMicroseconds()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec * 1e-3;
}

}  // namespace

int main()
{
    const int there = ::eventfd(0, 0);
    const int back = ::eventfd(0, 0);
    std::thread peer([&] {
        for (int i = 0; i < kRounds; ++i) {
            wait(there);
            wake(back);
        }
    });
    const double c0 = cpuMicroseconds();
    for (int i = 0; i < kRounds; ++i) {
        const timespec gap {0, 5000000};
        ::nanosleep(&gap, nullptr);
        wake(there);
        wait(back);
    }
    const double c1 = cpuMicroseconds();
    peer.join();
    // Three wake-ups a round: after the sleep, the peer's, and the answer's.
    std::printf("%.3f\n", (c1 - c0) / (3.0 * kRounds));
    return 0;
}
