// Plays a Modbus server's side of a free image: creates the segment as the
// servers do (exclusive, mode 0666, process-shared robust mutex, number
// written last), or holds its mutex until told to let go.
//
// usage: free_image_maker create NAME DATA_LENGTH NUMBER [SIZE]
//        free_image_maker hold NAME      lock, print "locked", wait for EOF
//                                        on stdin, unlock

#include "MbShmStruct.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int fail(const char* what)
{
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    return 1;
}

int create(const char* name, std::size_t dataLength, std::uint32_t number, long size)
{
    const mode_t old = umask(0);
    const int fd = shm_open(name, O_CREAT | O_EXCL | O_RDWR, 0666);
    umask(old);
    if (fd < 0) {
        return fail("shm_open");
    }
    const std::size_t total = MbShmHeaderSize + dataLength;
    if (ftruncate(fd, size >= 0 ? size : static_cast<off_t>(total)) != 0) {
        return fail("ftruncate");
    }
    if (size >= 0 && static_cast<std::size_t>(size) < MbShmHeaderSize) {
        return 0; // too short for a header: left as it is
    }
    void* map = mmap(nullptr, MbShmHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        return fail("mmap");
    }
    auto* h = static_cast<MbShmStruct*>(map);
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&h->mutex, &ma);
    pthread_mutexattr_destroy(&ma);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
    pthread_cond_init(&h->condition, &ca);
    pthread_condattr_destroy(&ca);
    h->reserved = 0;
    h->readOnly = 0;
    __atomic_store_n(&h->segmentNumber, number, __ATOMIC_RELEASE);
    munmap(map, MbShmHeaderSize);
    close(fd);
    return 0;
}

int hold(const char* name)
{
    const int fd = shm_open(name, O_RDWR, 0);
    if (fd < 0) {
        return fail("shm_open");
    }
    void* map = mmap(nullptr, MbShmHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        return fail("mmap");
    }
    auto* h = static_cast<MbShmStruct*>(map);
    int rc = pthread_mutex_lock(&h->mutex);
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(&h->mutex);
    } else if (rc != 0) {
        errno = rc;
        return fail("lock");
    }
    std::printf("locked\n");
    std::fflush(stdout);
    char buffer[64];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    pthread_mutex_unlock(&h->mutex);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 5 && std::string(argv[1]) == "create") {
        return create(argv[2], std::strtoul(argv[3], nullptr, 10), std::strtoul(argv[4], nullptr, 10),
                      argc >= 6 ? std::strtol(argv[5], nullptr, 10) : -1);
    }
    if (argc == 3 && std::string(argv[1]) == "hold") {
        return hold(argv[2]);
    }
    std::fprintf(stderr, "usage: free_image_maker create NAME DATA_LENGTH NUMBER [SIZE] | hold NAME\n");
    return 2;
}
