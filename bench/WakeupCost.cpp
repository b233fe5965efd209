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
// With --work, what the caches left after a 5-ms sleep do to the work that
// follows: one fixed pass over ring buffers the size of the program's
// sample rings (90 samples of each of 13 rings of 21,600 written and summed,
// as the sample writer and the RMS module do for every block, and a walk
// over 64 KB of state), timed back to back and then after each 5-ms sleep.
// Prints the two CPU microseconds per pass.
//
//   ox-bench-wakeup-cost
//   ox-bench-wakeup-cost WAITER_CORE WAKER_CORE
//   ox-bench-wakeup-cost --work CORE
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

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

int workAfterSleep(int core)
{
    if (!pinTo(core)) {
        std::fprintf(stderr, "ox-bench-wakeup-cost: cannot run on core %d\n", core);
        return 1;
    }
    constexpr int kRings = 13;
    constexpr int kRing = 21600;
    constexpr int kBlock = 90;
    constexpr std::size_t kStateWords = 64 * 1024 / sizeof(std::uint32_t);
    std::vector<float> rings(static_cast<std::size_t>(kRings) * (kRing + kBlock), 1.0f);
    std::vector<std::uint32_t> state(kStateWords, 0);
    std::size_t at = 0;
    std::uint32_t seed = 1;
    float sum = 0.0f;
    const auto pass = [&] {
        for (int r = 0; r < kRings; ++r) {
            float* p = rings.data() + static_cast<std::size_t>(r) * (kRing + kBlock) + at;
            for (int i = 0; i < kBlock; ++i) {
                p[i] = p[i] * 0.999f + 0.001f;
                sum += p[i] * p[i];
            }
        }
        // One word of every cache line of the state, as a module's many
        // small objects are touched once a block.
        for (std::size_t i = 0; i < state.size(); i += 16) {
            seed = seed * 1664525u + 1013904223u;
            state[i] += seed;
        }
        at = (at + kBlock) % kRing;
    };
    double perPass[2] = {};
    for (int afterSleep = 0; afterSleep < 2; ++afterSleep) {
        double cpu = 0.0;
        for (int i = 0; i < kRounds; ++i) {
            if (afterSleep) {
                const timespec gap {0, 5000000};
                ::nanosleep(&gap, nullptr);
            }
            const double c0 = cpuMicroseconds(CLOCK_THREAD_CPUTIME_ID);
            pass();
            cpu += cpuMicroseconds(CLOCK_THREAD_CPUTIME_ID) - c0;
        }
        perPass[afterSleep] = cpu / kRounds;
    }
    // The sum is looked at (a pass gone wrong gives no number), so that the
    // compiler keeps the passes.
    if (sum != sum) {
        std::fprintf(stderr, "ox-bench-wakeup-cost: the passes' sum is not a number\n");
    }
    std::printf("%.3f %.3f\n", perPass[0], perPass[1]);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--work") == 0) {
        return workAfterSleep(std::atoi(argv[2]));
    }
    if (argc == 3) {
        return acrossCores(std::atoi(argv[1]), std::atoi(argv[2]));
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: ox-bench-wakeup-cost [WAITER_CORE WAKER_CORE | --work CORE]\n");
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
