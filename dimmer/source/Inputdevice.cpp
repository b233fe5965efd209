/*
 * Keeps one input device open and grabbed and emits its records from a thread of its own. The
 * constructor makes the stop pipe and tries a first open; run() then polls device and pipe, reads
 * one record per round and closes the file after a failure. A null mFile is what sends the loop
 * into the pause and a new open. create() and the destructor change mFile without a lock, so
 * neither may overlap a running thread.
 */
#include "Inputdevice.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {
constexpr int kFirstBackoffMs = 100;
constexpr int kLastBackoffMs = 5000;
constexpr auto kFailureLogInterval = std::chrono::minutes(1);
} // namespace

Inputdevice::Inputdevice(const QString& path)
    : Inputdevice(path, [path](int* error) {
          return oxinput::InputFile::open(path.toStdString(), O_RDONLY, error);
      })
{
}

Inputdevice::Inputdevice(const QString& path, Opener opener)
    : TrackObject("Inputdevice"), mPath(path), mOpener(std::move(opener))
{
    // Non-blocking, so that stop() cannot hang on a full pipe. The byte it writes is not read
    // back, which leaves the pipe readable for later waits.
    if (::pipe2(mStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        TRACK_ERROR("Cannot create the stop pipe of " << mPath << ": " << std::strerror(errno));
        mStopPipe[0] = mStopPipe[1] = -1;
    }
    create();
}

Inputdevice::~Inputdevice()
{
    // The thread must have ended before the file and the pipe it polls are closed.
    stop();
    mFile.reset();
    for (int& fd : mStopPipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

bool Inputdevice::create()
{
    int error = 0;
    mFile = mOpener(&error);
    if (!mFile) {
        TRACK_ERROR("Cannot open input device " << mPath << ": " << std::strerror(error));
        return false;
    }
    char name[128] = "Unknown";
    mFile->requestBuffer(EVIOCGNAME(sizeof name), name);
    // A name cut to the buffer's size may lack its terminator; if the request fails, "Unknown"
    // stays.
    name[sizeof name - 1] = '\0';
    TRACK_INFO("Input device : " << mPath << " " << name);
    if (mFile->requestValue(EVIOCGRAB, 1) != 0)
        TRACK_WARN("Cannot grab input device " << mPath << ": " << std::strerror(errno));
    return true;
}

void Inputdevice::stop()
{
    if (mStopPipe[1] >= 0) {
        const char byte = 1;
        ssize_t n;
        do {
            n = ::write(mStopPipe[1], &byte, 1);
        } while (n < 0 && errno == EINTR);
    }
    wait();
}

bool Inputdevice::waitForStop(int ms)
{
    if (mStopPipe[0] < 0) {
        QThread::msleep(static_cast<unsigned long>(ms));
        return false;
    }
    pollfd p{mStopPipe[0], POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

void Inputdevice::failed(const char* what, int error)
{
    // The first failure is logged, then at most a line a minute with the
    // count since the last one: an unplugged device must not flood the log.
    const auto now = std::chrono::steady_clock::now();
    ++mFailuresSinceLog;
    if (!mFailureLogged || now - mLastFailureLog >= kFailureLogInterval) {
        if (mFailuresSinceLog > 1)
            TRACK_ERROR(what << std::strerror(error) << " (" << mFailuresSinceLog << " failures since the last message)");
        else
            TRACK_ERROR(what << std::strerror(error));
        mFailureLogged = true;
        mLastFailureLog = now;
        mFailuresSinceLog = 0;
    } else {
        // A failure that is not logged still raises the error counter.
        ++TrackObject::sErrorCounter;
    }
}

void Inputdevice::run()
{
    for (;;) {
        if (!mFile) {
            // Doubles from 100 ms: 200, 400, 800, 1600, 3200, then 5000 in place of 6400. A record
            // read sets it back to 0.
            mBackoffMs = mBackoffMs == 0 ? kFirstBackoffMs : std::min(2 * mBackoffMs, kLastBackoffMs);
            if (waitForStop(mBackoffMs))
                return;
            int error = 0;
            mFile = mOpener(&error);
            if (!mFile) {
                failed("Failed to open: ", error);
                continue;
            }
            // The grab belongs to the open file, so a reopened device has to be grabbed anew.
            mFile->requestValue(EVIOCGRAB, 1);
        }
        // Records already buffered would not wake poll(), so they are read first; the stop pipe is
        // looked at once none are left.
        if (!mFile->hasBuffered()) {
            pollfd p[2] = {{mFile->pollFd(), POLLIN, 0}, {mStopPipe[0], POLLIN, 0}};
            const int r = ::poll(p, mStopPipe[0] >= 0 ? 2 : 1, -1);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                failed("Failed to read: ", errno);
                mFile.reset();
                continue;
            }
            if (mStopPipe[0] >= 0 && (p[1].revents & POLLIN))
                return;
        }
        input_event event;
        const int r = mFile->readEvent(&event);
        if (r == 1) {
            // Working again: the next failure is a first one.
            mBackoffMs = 0;
            mFailureLogged = false;
            mFailuresSinceLog = 0;
            emit activity(event);
            continue;
        }
        // A result of 0 comes without an errno of its own and is reported as ENODEV.
        failed("Failed to read: ", r == 0 ? ENODEV : errno);
        mFile.reset();
    }
}
