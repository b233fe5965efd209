// The CPU cost of one wake-up of a thread that slept (as a module thread
// sleeps between quarter-period blocks): a thread that sleeps 5 ms wakes a
// peer through an eventfd and waits for its answer, 1,000 times. Prints
// the CPU microseconds (both threads) per wake-up.
//
// With two cores, the other kind of wake-up a block brings: a thread on the
// first core waits for an eventfd that a thread on the second writes every
// 5 ms (as the simulator's socket wakes the acquisition). Prints the
// waiting thread's own CPU microseconds per wake-up, from its wait to its
// having read the eventfd.
//
//   ox-bench-wakeup-cost
//   ox-bench-wakeup-cost WAITER_CORE WAKER_CORE
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sched.h>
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

double cpuMicroseconds(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID)
{
    timespec t {};
    clock_gettime(clock, &t);
    return t.tv_sec * 1e6 + t.tv_nsec * 1e-3;
}

bool pinTo(int core)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

int acrossCores(int waiterCore, int wakerCore)
{
    // A semaphore eventfd: each write is one wake-up's worth, so that a
    // waiter that falls behind reads them one by one.
    const int fd = ::eventfd(0, EFD_SEMAPHORE);
    if (fd < 0) {
        std::perror("ox-bench-wakeup-cost: eventfd");
        return 1;
    }
    if (!pinTo(waiterCore)) {
        std::fprintf(stderr, "ox-bench-wakeup-cost: cannot run on core %d\n", waiterCore);
        return 1;
    }
    bool pinned = true;
    std::thread waker([&] {
        pinned = pinTo(wakerCore);
        for (int i = 0; i < kRounds; ++i) {
            const timespec gap {0, 5000000};
            ::nanosleep(&gap, nullptr);
            wake(fd);
        }
    });
    double cpu = 0.0;
    for (int i = 0; i < kRounds; ++i) {
        const double c0 = cpuMicroseconds(CLOCK_THREAD_CPUTIME_ID);
        wait(fd);
        cpu += cpuMicroseconds(CLOCK_THREAD_CPUTIME_ID) - c0;
    }
    waker.join();
    if (!pinned) {
        std::fprintf(stderr, "ox-bench-wakeup-cost: cannot run on core %d\n", wakerCore);
        return 1;
    }
    std::printf("%.3f\n", cpu / kRounds);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3) {
        return acrossCores(std::atoi(argv[1]), std::atoi(argv[2]));
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: ox-bench-wakeup-cost [WAITER_CORE WAKER_CORE]\n");
        return 2;
    }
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
