/*
 * Copies a fixed-length image into a shared-memory segment that it opens but never creates.
 * FreeModbusImage first waits for the segment's file, with a directory watcher and a settling
 * timer, and announces it through ready(). Every writeShm() then opens, checks, locks, fills,
 * unlocks and closes the segment through ModbusImageShm. That class keeps its mappings in a table
 * by segment number and reports most failures through errno.
 */
#include "FreeModbusImage.h"

#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

// ---- ModbusImageShm ----

ModbusImageShm::~ModbusImageShm()
{
    for (size_t i = 0; i < mSegments.size(); ++i) {
        closeShm(static_cast<int>(i) + 1);
    }
}

// Segment numbers start at 1, so number n sits at index n - 1. A closed slot has a null header and
// is answered like an unknown number.
ModbusImageShm::Segment* ModbusImageShm::segment(int number)
{
    if (number <= 0 || static_cast<size_t>(number) > mSegments.size() || mSegments[number - 1].header == nullptr) {
        return nullptr;
    }
    return &mSegments[number - 1];
}

const ModbusImageShm::Segment* ModbusImageShm::segment(int number) const
{
    return const_cast<ModbusImageShm*>(this)->segment(number);
}

int ModbusImageShm::openShm(const QString& name, std::size_t dataLength, int expectedNumber)
{
    if (expectedNumber <= 0) {
        errno = EINVAL;
        return -1;
    }
    const QByteArray objectName = name.toUtf8();
    const int fd = shm_open(objectName.constData(), O_RDWR, 0);
    if (fd < 0) {
        return -1;
    }
    const std::size_t length = MbShmHeaderSize + dataLength;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        // close() may change errno, so the cause of the failure is kept across it.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    // The image is written only into a segment of this program's own user:
    // one made by another user could be read or changed by that user
    // behind the servers' back.
    if (st.st_uid != geteuid()) {
        ::close(fd);
        mForeignOwner = st.st_uid;
        errno = EPERM;
        return -1;
    }
    // Mapping more than the object holds would succeed, but touching the pages past its end would
    // kill the process with SIGBUS.
    if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) < length) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    auto* header = static_cast<MbShmStruct*>(map);
    std::uint32_t number = 0;
    std::memcpy(&number, &header->segmentNumber, sizeof number);
    // The number stored in the segment must match the expected one. This also bounds the table's
    // growth below, since a wrong number cannot reach the resize.
    if (number == 0 || number != static_cast<std::uint32_t>(expectedNumber)) {
        munmap(map, length);
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    if (mSegments.size() < number) {
        mSegments.resize(number);
    }
    // An earlier mapping under this number is released first; overwriting its slot would leak the
    // mapping and the descriptor.
    closeShm(static_cast<int>(number));
    Segment& s = mSegments[number - 1];
    s.header = header;
    s.data = static_cast<unsigned char*>(map) + MbShmHeaderSize;
    s.length = length;
    s.fd = fd;
    return static_cast<int>(number);
}

bool ModbusImageShm::lock(int number)
{
    Segment* s = segment(number);
    if (s == nullptr) {
        return false;
    }
    // On the monotonic clock: a step of the wall clock neither stretches
    // the wait for a holder nor ends it early.
    timespec deadline {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += mLockTimeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(mLockTimeoutMs % 1000) * 1000000L;
    // Carries whole seconds, since a tv_nsec of a billion or more is invalid: 1500 ms from 10.7 s
    // gives 11 s and 1200000000 ns, which becomes 12.2 s.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
#if defined(__SANITIZE_THREAD__)
    // The thread checker does not see pthread_mutex_clocklock: it is told.
    __tsan_mutex_pre_lock(&s->header->mutex, __tsan_mutex_try_lock);
#endif
    const int rc = pthread_mutex_clocklock(&s->header->mutex, CLOCK_MONOTONIC, &deadline);
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_post_lock(&s->header->mutex,
                           __tsan_mutex_try_lock | (rc == 0 || rc == EOWNERDEAD ? 0u : __tsan_mutex_try_lock_failed), 0);
#endif
    if (rc == 0) {
        return true;
    }
    if (rc == EOWNERDEAD) {
        // The holder died while writing: its half-written data is overwritten
        // whole by this write.
        if (pthread_mutex_consistent(&s->header->mutex) == 0) {
            // Marked consistent, the mutex is held as after a normal lock. Unlocking it without
            // that mark would make it permanently unusable.
            return true;
        }
        // Not held on a false answer: the caller does not unlock.
        pthread_mutex_unlock(&s->header->mutex);
        errno = EOWNERDEAD;
        return false;
    }
    // The pthread calls return their error code instead of setting errno.
    errno = rc;
    return false;
}

bool ModbusImageShm::unlock(int number)
{
    Segment* s = segment(number);
    return s != nullptr && pthread_mutex_unlock(&s->header->mutex) == 0;
}

void ModbusImageShm::setReadOnlyFlag(int number, bool readOnly)
{
    if (Segment* s = segment(number)) {
        s->header->readOnly = readOnly ? 1 : 0;
    }
}

unsigned char* ModbusImageShm::getStartAddress(int number) const
{
    const Segment* s = segment(number);
    return s == nullptr ? nullptr : s->data;
}

// Resetting the slot makes a second close do nothing, so the destructor can go through all
// numbers.
void ModbusImageShm::closeShm(int number)
{
    Segment* s = segment(number);
    if (s == nullptr) {
        return;
    }
    munmap(s->header, s->length);
    ::close(s->fd);
    *s = Segment();
}

int ModbusImageShm::openCount() const
{
    int n = 0;
    for (const Segment& s : mSegments) {
        n += s.header != nullptr;
    }
    return n;
}

// ---- FreeModbusImage ----

FreeModbusImage::FreeModbusImage(QObject* parent) : QObject(parent), TrackObject("FreeModbusImage") {}

FreeModbusImage::~FreeModbusImage()
{
    delete mWatcher;
    delete mTimer;
}

bool FreeModbusImage::initialize(const QString& postfix, quint8 segmentNumber, quint8 dataLength)
{
    mSegmentName = mNamePrefix + postfix;
    mFilePath = mDirectory + mSegmentName;
    mSegmentNumber = segmentNumber;
    mDataLength = dataLength;
    // An existing segment needs neither watcher nor timer; ready() is then emitted before this
    // method returns.
    if (shmSegmentsCreated()) {
        emit ready();
        return true;
    }
    mTimer = new (std::nothrow) QTimer();
    if (mTimer == nullptr) {
        TRACK_FATAL("Could not create Watcher Timer");
        return false;
    }
    mTimer->setSingleShot(true);
    mTimer->setInterval(mSettlingMs);
    connect(mTimer, &QTimer::timeout, this, &FreeModbusImage::watcherTimeout);
    mWatcher = new (std::nothrow) QFileSystemWatcher();
    if (mWatcher == nullptr) {
        TRACK_FATAL("Could not create File Watcher");
        return false;
    }
    connect(mWatcher, &QFileSystemWatcher::directoryChanged, this, &FreeModbusImage::directoryChanged);
    mWatcher->addPath(mDirectory);
    // Checks once more now that the directory is watched: a segment created between the first
    // check and addPath() would cause no signal.
    watcherTimeout();
    return true;
}

void FreeModbusImage::directoryChanged(const QString& /*path*/)
{
    if (mTimer != nullptr && QFileInfo::exists(mFilePath)) {
        // Starting a running timer restarts it, so the check waits until the directory has been
        // quiet for the whole settling time.
        mTimer->start();
    }
}

void FreeModbusImage::watcherTimeout()
{
    if (shmSegmentsCreated()) {
        emit ready();
        cleanup();
    }
}

bool FreeModbusImage::shmSegmentsCreated()
{
    // Answers true only once, which keeps ready() from being emitted twice.
    if (mFound) {
        return false;
    }
    const QFileInfo file(mFilePath);
    // A shared-memory object exists with size 0 until its creator sets the length, so existence
    // alone is not enough.
    const qint64 size = file.exists() ? file.size() : 0;
    TRACK_INFO("Shared memory free modbus size: " << size);
    if (size > 0) {
        mFound = true;
        return true;
    }
    return false;
}

// This can run inside the timer's own timeout signal, so the objects are deleted later from the
// event loop. The null pointers make directoryChanged() ignore late calls and the destructor
// delete nothing twice.
void FreeModbusImage::cleanup()
{
    if (mWatcher != nullptr) {
        mWatcher->disconnect(this);
        mWatcher->deleteLater();
        mWatcher = nullptr;
    }
    if (mTimer != nullptr) {
        mTimer->stop();
        mTimer->disconnect(this);
        mTimer->deleteLater();
        mTimer = nullptr;
    }
}

// data must hold at least mDataLength readable bytes. Opening the segment for each write means
// that one recreated under the same name is found again.
bool FreeModbusImage::writeShm(const void* data)
{
    const int number = mShm.openShm(mSegmentName, mDataLength, mSegmentNumber);
    if (number < 0 && errno == EPERM) {
        // Said once when it starts and once when it ends, with the count.
        if (mForeignOwnerRefusals++ == 0) {
            TRACK_ERROR("Shared-memory segment " << mFilePath << " belongs to user " << mShm.foreignOwner()
                                                  << ", not to this program's user " << geteuid()
                                                  << ": the image is not written into it");
        }
        return false;
    }
    if (number >= 0 && mForeignOwnerRefusals > 0) {
        TRACK_INFO("Shared-memory segment " << mFilePath << " is this program's own again; "
                                            << mForeignOwnerRefusals << " writes were refused");
        mForeignOwnerRefusals = 0;
    }
    if (number < 0) {
        TRACK_ERROR("Could not Initialize Shared-Memory-Segment: " << mFilePath << " errno:" << std::strerror(errno));
        return false;
    }
    bool written = false;
    if (!mShm.lock(number)) {
        TRACK_ERROR("Could not lock Shared Memory");
    } else {
        mShm.setReadOnlyFlag(number, true);
        // The whole image is replaced under the lock, so other holders of the mutex see either the
        // old or the new one.
        std::memcpy(mShm.getStartAddress(number), data, mDataLength);
        mShm.unlock(number);
        written = true;
    }
    // Closed after a failed lock too, so no mapping or descriptor stays behind.
    mShm.closeShm(number);
    return written;
}

void FreeModbusImage::close()
{
    mShm.closeShm(mSegmentNumber);
}
