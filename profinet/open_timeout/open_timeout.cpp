/*
 * Opens files that may appear only after a delay, using an inotify watch on the parent directory
 * and a worker thread that waits while the caller runs the trigger. Both threads share one
 * WaitData on the caller's stack, which is read and released only after the join.
 * open_reset_netx() chains two such waits, first for the directory with the board reset as
 * trigger, then for the attribute inside it.
 */
#include "open_timeout.h"

#include "OxAssert.h"
#include "OxRoot.h"
#include "TrackObject.h"

#include <log4cxx/logger.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <pthread.h>
#include <string>
#include <sys/inotify.h>
#include <sys/select.h>
#include <unistd.h>

namespace {

const char kResetDevice[] = "/opt/ox/oxdev/reset-opt-profinet";

const log4cxx::LoggerPtr& resetLogger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("ResetFunctions");
    return l;
}

// The strings and the time-out are borrowed from the caller. A descriptor or watch of -1 means not
// set up, and result becomes 1 once the file may be opened.
struct WaitData
{
    const char* path;
    struct timeval* timeout;
    int result;
    int inotifyFd;
    int watch;
    char* dirCopy;
    char* baseCopy;
    // Points into baseCopy or to static storage, so baseCopy must outlive the worker.
    const char* base;
};

// Sets up the watch on the file's directory. Done before the trigger runs,
// so that a file the trigger makes at once is not missed.
bool startWatch(WaitData* w)
{
    // Two copies, because dirname() and basename() may modify their argument and return pointers
    // into it.
    w->dirCopy = strdup(w->path);
    w->baseCopy = strdup(w->path);
    if (!w->dirCopy || !w->baseCopy) {
        perror("strdup");
        return false;
    }
    const char* dir = dirname(w->dirCopy);
    w->base = basename(w->baseCopy);
    if (!dir || !*dir || !w->base || !*w->base) {
        errno = EINVAL;
        perror("pathname format");
        return false;
    }
    w->inotifyFd = inotify_init();
    if (w->inotifyFd < 0) {
        perror("inotify_init");
        return false;
    }
    // The directory itself must already exist; otherwise adding the watch fails. Only entries
    // created directly in it are reported.
    w->watch = inotify_add_watch(w->inotifyFd, dir, IN_CREATE);
    if (w->watch < 0) {
        perror("inotify_add_watch");
        return false;
    }
    return true;
}

// Works on a half-finished set-up, since unset descriptors are skipped and free() accepts null.
// The fields are reset at the end, so open_timeout() may call it again after a failed
// startWatch().
void stopWatch(WaitData* w)
{
    if (w->inotifyFd >= 0) {
        if (w->watch >= 0)
            inotify_rm_watch(w->inotifyFd, w->watch);
        close(w->inotifyFd);
    }
    free(w->dirCopy);
    free(w->baseCopy);
    w->dirCopy = w->baseCopy = nullptr;
    w->inotifyFd = w->watch = -1;
}

void* tfunc_wait_for_file(void* arg)
{
    OX_REQUIRE(arg);
    WaitData* tdata = static_cast<WaitData*>(arg);
    OX_REQUIRE(tdata->timeout);
    tdata->result = -1;
    if (tdata->inotifyFd < 0)
        return nullptr;
    // The file may have been made between the failed open and the watch.
    if (access(tdata->path, F_OK) == 0) {
        tdata->result = 1;
        return nullptr;
    }
    for (;;) {
        // select() overwrites the set, so it is rebuilt on each pass.
        fd_set set;
        FD_ZERO(&set);
        FD_SET(tdata->inotifyFd, &set);
        // Linux writes the remaining time back into the time-out, so unrelated files do not extend
        // the wait: if one appears after 4 of 10 seconds, the next pass waits at most 6. The
        // caller's timeval changes with it.
        const int n = select(tdata->inotifyFd + 1, &set, nullptr, nullptr, tdata->timeout);
        if (n < 0) {
            perror("select()");
            break;
        }
        if (n == 0)
            break;
        alignas(struct inotify_event) char buffer[1360];
        const ssize_t len = read(tdata->inotifyFd, buffer, sizeof buffer);
        if (len < 0) {
            perror("read");
            tdata->result = 1; // the final open decides
            break;
        }
        // One read may deliver several events of different lengths, so the loop goes on only while
        // a full fixed part is left.
        for (ssize_t pos = 0; pos + static_cast<ssize_t>(sizeof(struct inotify_event)) <= len;) {
            struct inotify_event ev;
            std::memcpy(&ev, buffer + pos, sizeof ev);
            const char* name = buffer + pos + sizeof(struct inotify_event);
            // An event with len 0 carries no name to compare.
            if ((ev.mask & IN_CREATE) && ev.len > 0 && std::strcmp(name, tdata->base) == 0) {
                tdata->result = 1;
                break;
            }
            // len counts the name with its padding: the fixed part has 16 bytes, so with a len of
            // 16 the next event starts 32 bytes further on.
            pos += sizeof(struct inotify_event) + ev.len;
        }
        if (tdata->result == 1)
            break;
    }
    return nullptr;
}

} // namespace

extern "C" {

int open_timeout(const char* pathname, int flags, struct timeval* timeout, open_timeout_trigger trigger)
{
    OX_REQUIRE(pathname);
    printf("%s(): Try to open '%s'\n", "open_timeout", pathname);
    int fd = open(pathname, flags, 0);
    if (fd >= 0)
        return fd;
    // Only a missing file is worth waiting for; other errors, such as denied permission, are
    // returned at once.
    if (errno != ENOENT || !timeout)
        return -1;
    fprintf(stderr, "%s(): Cannot open '%s': %s\n", "open_timeout", pathname, strerror(errno));

    WaitData data{pathname, timeout, -1, -1, -1, nullptr, nullptr, nullptr};
    if (!startWatch(&data))
        stopWatch(&data); // the worker then reports a time-out at once
    pthread_t thread;
    // Started before the trigger, so the time-out already runs while the trigger works.
    int rc = pthread_create(&thread, nullptr, tfunc_wait_for_file, &data);
    if (rc != 0) {
        // The pthread functions return their error code instead of setting errno.
        errno = rc;
        fprintf(stderr, "%s(): %s failed: %s\n", "open_timeout", "pthread_create", strerror(rc));
        stopWatch(&data);
        return -1;
    }
    if (trigger) {
        printf("%s(): Invoke triggerfunc\n", "open_timeout");
        trigger();
    }
    rc = pthread_join(thread, nullptr);
    // Not before the join, because the worker uses the descriptor and the base name until it ends.
    stopWatch(&data);
    if (rc != 0) {
        errno = rc;
        fprintf(stderr, "%s(): %s failed: %s\n", "open_timeout", "pthread_join", strerror(rc));
        return -1;
    }
    // The file was seen, but this second open can still fail, and its -1 then goes to the caller.
    if (data.result == 1)
        return open(pathname, flags, 0);
    return -1;
}

int reset_opt_profinet(void)
{
    const std::string path = oxPath(std::string(kResetDevice));
    const int fd = open(path.c_str(), O_WRONLY | O_SYNC);
    if (fd < 0) {
        TRACK_LOG_ERROR(resetLogger(), "reset_opt_profinet" << "(): Cannot open '" << kResetDevice
                                                            << "': " << strerror(errno));
        return 0;
    }
    // The empty synchronous write is what triggers the board's reset.
    if (write(fd, "", 0) != 0)
        TRACK_LOG_ERROR(resetLogger(), "reset_opt_profinet" << "(): Write to '" << kResetDevice
                                                            << "' failed: " << strerror(errno));
    close(fd);
    return 0;
}

int open_reset_netx(const char* pathname_gpio_attr)
{
    OX_REQUIRE(pathname_gpio_attr != NULL);
    char* copy = strdup(pathname_gpio_attr);
    if (!copy) {
        TRACK_LOG_ERROR(resetLogger(), "open_reset_netx" << "(): strdup: " << strerror(errno));
        return -1;
    }
    const std::string dir = dirname(copy);
    int result = -1;
    struct timeval t10 = {10, 0};
    // If the directory already exists, the first open succeeds and the reset is not run. Otherwise
    // the reset is triggered, and the directory has 10 seconds to appear.
    const int dirFd = open_timeout(dir.c_str(), O_RDONLY, &t10, reset_opt_profinet);
    if (dirFd < 0) {
        TRACK_LOG_ERROR(resetLogger(), "open_reset_netx" << "(): open_timeout <sig_name '" << dir
                                                         << "'>: " << strerror(errno));
    } else {
        // The attribute may follow its directory with a delay, so it gets its own 3 seconds; no
        // second reset is triggered.
        struct timeval t3 = {3, 0};
        result = open_timeout(pathname_gpio_attr, O_WRONLY, &t3, nullptr);
        if (result < 0)
            TRACK_LOG_ERROR(resetLogger(), "open_reset_netx" << "(): open_timeout <attr_name '"
                                                             << pathname_gpio_attr << "'>: " << strerror(errno));
        close(dirFd);
    }
    free(copy);
    return result;
}

} // extern "C"
