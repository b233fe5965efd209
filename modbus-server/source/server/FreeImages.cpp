// The free Modbus images: POSIX shared-memory objects with an MbShmStruct
// header, created by the server before it forks and filled by the main
// program's writer or by masters.
#include "ServerGlobals.h"

#include <TrackObject.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string sysText(int error) { return std::strerror(error); }

// Only the server and the main program's writer (both root, or the group
// "ox-core") may touch the data or the mutex.
void restrictAccess(int fd)
{
    // The mode is widened to 0660 only after the group has been changed; the other way round, the
    // creator's own group would briefly have access. If the group is missing or cannot be set, the
    // object stays with its owner alone.
    if (const group* g = ::getgrnam("ox-core")) {
        if (::fchown(fd, static_cast<uid_t>(-1), g->gr_gid) == 0) {
            ::fchmod(fd, 0660);
            return;
        }
    }
    ::fchmod(fd, 0600);
}

// Prepares the mutex and condition inside the shared memory. The pthread calls return their error
// number instead of setting errno, hence rc in the messages.
bool initializeHeader(MbShmStruct* h, unsigned number, const log4cxx::LoggerPtr& logger)
{
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    // Process-shared because the server and the writer lock it from different processes. Robust so
    // that a holder's death is reported as EOWNERDEAD, which lockFreeImage() repairs, instead of
    // blocking the others for good.
    int rc = pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
    if (rc == 0)
        rc = pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
    if (rc != 0) {
        pthread_mutexattr_destroy(&ma);
        TRACK_LOG_ERROR(logger, "Can't set shared attribute on mutex (" << sysText(rc) << ")");
        return false;
    }
    rc = pthread_mutex_init(&h->mutex, &ma);
    pthread_mutexattr_destroy(&ma);
    if (rc != 0) {
        TRACK_LOG_ERROR(logger, "Can't init mutex (" << sysText(rc) << ")");
        return false;
    }
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    rc = pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
    if (rc != 0) {
        pthread_condattr_destroy(&ca);
        TRACK_LOG_ERROR(logger, "Can't set shared attribute on condition (" << sysText(rc) << ")");
        return false;
    }
    rc = pthread_cond_init(&h->condition, &ca);
    pthread_condattr_destroy(&ca);
    if (rc != 0) {
        TRACK_LOG_ERROR(logger, "Can't init condition (" << sysText(rc) << ")");
        return false;
    }
    h->reserved = 0;
    h->readOnly = 0;
    // Last: a non-zero number tells the writer the header is ready.
    __atomic_store_n(&h->segmentNumber, number, __ATOMIC_RELEASE);
    return true;
}

// Returns the mapped header, or null after logging the reason. An object that already exists is
// taken over with its data, provided that its owner and size fit.
MbShmStruct* openImage(const std::string& name, std::size_t total, unsigned number, const log4cxx::LoggerPtr& logger)
{
    bool fresh = true;
    // O_EXCL tells a new object from an existing one, which decides below whether the header has
    // to be set up.
    int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        restrictAccess(fd);
        // A new object has length 0. The bytes added here read as zero, so segmentNumber starts as
        // "not ready".
        if (::ftruncate(fd, static_cast<off_t>(total)) != 0) {
            TRACK_LOG_ERROR(logger, "Can't truncate modbus shm file (" << sysText(errno) << ")");
            ::close(fd);
            return nullptr;
        }
    } else if (errno == EEXIST) {
        fresh = false;
        fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) {
            TRACK_LOG_ERROR(logger, "Can't open modbus shm file (" << sysText(errno) << ")");
            return nullptr;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            TRACK_LOG_ERROR(logger, "Can't open modbus shm file (" << sysText(errno) << ")");
            ::close(fd);
            return nullptr;
        }
        // Group access is not enough: an existing object must belong to this process's effective
        // user.
        if (st.st_uid != ::geteuid()) {
            TRACK_LOG_ERROR(logger, "Refusing modbus shm file " << name << " of another owner (uid " << st.st_uid
                                                                 << ")");
            ::close(fd);
            return nullptr;
        }
        // A larger object is accepted and only its first total bytes are mapped. With a smaller
        // one, touching a page beyond its end would raise SIGBUS.
        if (static_cast<std::size_t>(st.st_size) < total) {
            TRACK_LOG_ERROR(logger, "Refusing modbus shm file " << name << " of " << st.st_size
                                                                 << " bytes (at least " << total << " needed)");
            ::close(fd);
            return nullptr;
        }
    } else {
        TRACK_LOG_ERROR(logger, "Can't create modbus shm file (" << sysText(errno) << ")");
        return nullptr;
    }
    void* map = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        TRACK_LOG_ERROR(logger, "Can't map shm file (" << sysText(errno) << ")");
        ::close(fd);
        return nullptr;
    }
    // The descriptor stays open for the life of the process.
    auto* h = static_cast<MbShmStruct*>(map);
    // Segment number 0: a creator ended before the header was ready.
    if (fresh || __atomic_load_n(&h->segmentNumber, __ATOMIC_ACQUIRE) == 0) {
        if (!initializeHeader(h, number, logger)) {
            ::munmap(map, total);
            ::close(fd);
            return nullptr;
        }
    }
    return h;
}

}  // namespace

void createFreeImages(const std::vector<const char*>& postfixes, const std::vector<unsigned int>& sizes,
                      std::vector<void*>& bases, const log4cxx::LoggerPtr& logger)
{
    // Each pass appends one entry to both vectors, even on failure, so that image k stays at index
    // k-1. With three names and a failed second one, the third is still found at index 2.
    for (std::size_t i = 0; i < postfixes.size(); ++i) {
        MbShmStruct* header = nullptr;
        if (postfixes[i] == nullptr) {
            TRACK_LOG_ERROR(logger, "Free Modbus image " << i + 1 << " has no name");
        } else if (i >= sizes.size()) {
            TRACK_LOG_ERROR(logger, "Free Modbus image " << FreeModbusImageNamePrefix << postfixes[i]
                                                         << " has no size");
        } else {
            const std::string name = std::string(FreeModbusImageNamePrefix) + postfixes[i];
            // sizes[i] counts the data alone; the header comes on top and lies in front of it.
            const std::size_t total = sizes[i] + MbShmHeaderSize;
            TRACK_LOG_INFO(logger, "Create/open shm " << name << " with size " << total << " (" << MbShmHeaderSize
                                                      << "+" << sizes[i] << ")");
            // Numbers start at 1 because 0 marks a header that is not ready.
            header = openImage(name, total, static_cast<unsigned>(i + 1), logger);
        }
        mbserver::gMbShm.push_back(header);
        // Null is passed on as null; adding the header size to it would give a pointer that looks
        // valid.
        bases.push_back(header == nullptr ? nullptr : reinterpret_cast<unsigned char*>(header) + MbShmHeaderSize);
    }
}
