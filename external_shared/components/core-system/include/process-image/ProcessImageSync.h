#pragma once
// The change condition of the process image, as every program that follows
// it sees it: a POSIX shared-memory object (name without a leading slash,
// "synRmsRmsOut") holding a process-shared mutex, a process-shared condition
// variable and a change counter. The main program raises the counter under
// the mutex after every record of the item the condition follows and then
// wakes every waiter.
//
// The layout uses this host's pthread types in this order; every reader
// includes this header instead of repeating offsets:
//
//   offset 0                      pthread_mutex_t  process-shared, robust
//   sizeof(pthread_mutex_t)       pthread_cond_t   process-shared, default clock
//   ... + sizeof(pthread_cond_t)  uint32_t         change counter (wraps), 0 when created
//   ... + 4                       uint32_t         reserved, 0
//
// On the instrument (32-bit ARM: a 24-byte mutex, a 48-byte condition) that
// is 0, 24, 72 and 76, 80 bytes in all; on a 64-bit Linux host 0, 40, 88 and
// 92, 96 bytes. A peer that does not include this header finds the counter
// by the object's size (fstat): it is the 32-bit word 8 bytes before the end,
// the reserved word the last one, on every host.
//
// The mutex is robust rather than of the default type: a reader that dies
// holding a default mutex would leave it locked for good, every later round
// of the main program skipped and every waiter stuck. A peer that locks it
// with pthread_mutex_lock as a default mutex works unchanged; only after a
// holder died does it see EOWNERDEAD (it then holds the mutex, and should
// call pthread_mutex_consistent before unlocking).
//
// Rules for every user of the mutex:
//  - Never wait for it without a bound: use processImageSyncLock below (or
//    pthread_mutex_clocklock with a monotonic deadline). A holder that is
//    stopped must not stop the main program; on a time-out give up this
//    round. Wait for the condition with processImageSyncWait.
//  - The mutex is robust: when its holder died, the next lock answers
//    EOWNERDEAD. Mark it consistent (pthread_mutex_consistent) and go on;
//    the counter is a plain number and cannot be left half-written.
//  - Hold it only to read or raise the counter, or inside the condition's
//    wait; never while taking the image's semaphore.

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif
#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>

struct ProcessImageShmSync
{
    pthread_mutex_t mutex;
    pthread_cond_t condition;
    std::uint32_t counter;
    std::uint32_t reserved;
};

static_assert(offsetof(ProcessImageShmSync, mutex) == 0, "mutex first");
static_assert(offsetof(ProcessImageShmSync, condition) == sizeof(pthread_mutex_t), "condition follows the mutex");
static_assert(offsetof(ProcessImageShmSync, counter) == sizeof(pthread_mutex_t) + sizeof(pthread_cond_t),
              "counter follows the condition");
static_assert(offsetof(ProcessImageShmSync, reserved) == offsetof(ProcessImageShmSync, counter) + 4,
              "reserved word follows the counter");
static_assert(sizeof(ProcessImageShmSync) == offsetof(ProcessImageShmSync, reserved) + 4, "no tail padding");
static_assert(offsetof(ProcessImageShmSync, counter) == sizeof(ProcessImageShmSync) - 8,
              "the counter is the word 8 bytes before the end");
#if defined(__arm__) && !defined(__aarch64__)
static_assert(sizeof(ProcessImageShmSync) == 80 && offsetof(ProcessImageShmSync, counter) == 72,
              "the instrument's layout: 80 bytes, the counter at 72");
#endif

// Size of the shared object.
constexpr std::size_t ProcessImageShmSyncSize = sizeof(ProcessImageShmSync);

// Longest wait of the main program for the mutex.
constexpr long ProcessImageSyncLockTimeoutMs = 200;

// Absolute CLOCK_MONOTONIC deadline timeoutMs from now. Every wait on the
// mutex and the condition measures against the monotonic clock
// (pthread_mutex_clocklock, pthread_cond_clockwait), whatever the
// condition's clock attribute: a step of the wall clock neither stretches a
// wait nor ends it early. The condition keeps the default attribute, so the
// shared object stays as peers and earlier versions made it.
inline timespec processImageSyncDeadline(long timeoutMs)
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += timeoutMs / 1000;
    t.tv_nsec += (timeoutMs % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// Takes the mutex within timeoutMs. 0 when held (also after recovering it
// from a dead holder, *recovered then true), otherwise the error number
// (ETIMEDOUT, ENOTRECOVERABLE, ...).
inline int processImageSyncLock(ProcessImageShmSync* sync, long timeoutMs, bool* recovered = nullptr)
{
    if (recovered != nullptr) {
        *recovered = false;
    }
    const timespec deadline = processImageSyncDeadline(timeoutMs);
#if defined(__SANITIZE_THREAD__)
    // The thread checker does not see pthread_mutex_clocklock: it is told.
    __tsan_mutex_pre_lock(&sync->mutex, __tsan_mutex_try_lock);
#endif
    int rc = pthread_mutex_clocklock(&sync->mutex, CLOCK_MONOTONIC, &deadline);
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_post_lock(&sync->mutex,
                           __tsan_mutex_try_lock | (rc == 0 || rc == EOWNERDEAD ? 0u : __tsan_mutex_try_lock_failed), 0);
#endif
    if (rc == EOWNERDEAD) {
        rc = pthread_mutex_consistent(&sync->mutex);
        if (rc != 0) {
            pthread_mutex_unlock(&sync->mutex);
            return rc;
        }
        if (recovered != nullptr) {
            *recovered = true;
        }
    }
    return rc;
}

// Waits for the condition at most timeoutMs; the mutex is held, and held
// again on return (also after a holder died meanwhile). 0 when woken,
// ETIMEDOUT, or another error number.
inline int processImageSyncWait(ProcessImageShmSync* sync, long timeoutMs)
{
    const timespec deadline = processImageSyncDeadline(timeoutMs);
    const int rc = pthread_cond_clockwait(&sync->condition, &sync->mutex, CLOCK_MONOTONIC, &deadline);
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(&sync->mutex);
        return 0;
    }
    return rc;
}
