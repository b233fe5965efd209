#include "NonVolatileBase.h"

#include "ConfigFiles.h"
#include "ErrorManagement.h"
#include "NonVolatileList.h"
#include "OxAssert.h"
#include "OxRoot.h"
#include "TrackObject.h"
#include "TrackSystem.h"
#include "seclog.h"

#include <log4cxx/logger.h>

#include <QTextStream>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sys/types.h>
#include <unistd.h>

// The static state, created at load time in this order: mData's constructor
// opens the device and needs the name before it.
QString NonVolatileBase::mDeviceName = QStringLiteral("/proc/spi-fram");
QMutex NonVolatileBase::mMutex;
std::string NonVolatileBase::mLastErrorMsg;
qint32 NonVolatileBase::mLastErrorCnt = 0;
NonVolatileData NonVolatileBase::mData;
LoggerPerformanceCounter NonVolatileBase::mNonvolatilePerformance;
std::atomic<int> NonVolatileBase::sFramState {NonVolatileBase::FramStateOk};

namespace {

// The logger of the FRAM failures. The program has loaded its track
// configuration long before a module reads or writes a record; only a
// process that logs nowhere yet gets the configuration here, once. Later
// failures only use the logger: reconfiguring the tracing system while other
// threads log is not safe, and every basic set-up would add one more
// appender.
const log4cxx::LoggerPtr& failureLogger()
{
    static std::once_flag once;
    static log4cxx::LoggerPtr* logger = nullptr;
    std::call_once(once, [] {
        if (log4cxx::Logger::getRootLogger()->getAllAppenders().empty()) {
            QTextStream err(stderr);
            const QString config = findConfigFile(QStringLiteral("ox-hx7400.trackconfig.xml"), err);
            err.flush();
            initializeTrackSystem(config.toUtf8().toStdString());
        }
        logger = new log4cxx::LoggerPtr(log4cxx::Logger::getLogger("NonVolatileBase"));
    });
    return *logger;
}

std::string errnoText(int error)
{
    return std::string(std::strerror(error));
}

bool offsetFits(size_t offset, size_t size)
{
    const auto maxOffset = static_cast<unsigned long long>(std::numeric_limits<off_t>::max());
    return static_cast<unsigned long long>(offset) <= maxOffset &&
           static_cast<unsigned long long>(size) <= static_cast<unsigned long long>(std::numeric_limits<ssize_t>::max());
}

std::string hostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0) {
        return std::string();
    }
    return std::string(name);
}

// The marker of a wrong FRAM layout. /tmp is writable by everybody: a stale
// entry (possibly a link planted there) is removed, and the new file is only
// created, never opened through a link or an existing file.
void createLayoutMarker()
{
    const std::string marker = oxPath("/tmp/cfgerror");
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
        const int error = errno;
        TRACK_LOG_ERROR(failureLogger(), "Cannot remove stale marker file '" << marker << "': " << errnoText(error));
    }
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        TRACK_LOG_ERROR(failureLogger(), "Cannot create marker file '" << marker << "': " << errnoText(error));
        return;
    }
    ::close(fd);
}

} // namespace

// ---- device ----

int NonVolatileBase::openFile()
{
    // Opens run before any record is used; the lock only keeps a late
    // reopen from racing a block access.
    QMutexLocker lock(&mMutex);
    mData.mPath = oxPath(mDeviceName).toUtf8().toStdString();
    if (mData.mFileDescriptor >= 0) {
        ::close(mData.mFileDescriptor);
        mData.mFileDescriptor = -1;
    }
    const int fd = ::open(mData.mPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        std::fprintf(stderr, "[WARNING] Cannot create file '%s' i/o object errno: %d (%s)\n", mData.mPath.c_str(),
                     error, std::strerror(error));
        std::fflush(stderr);
        return error > 0 ? -error : -1;
    }
    mData.mFileDescriptor = fd;
    return fd;
}

bool NonVolatileBase::isOpen()
{
    QMutexLocker lock(&mMutex);
    return mData.mFileDescriptor >= 0;
}

void NonVolatileBase::reportFailure(const std::string& text)
{
    if (text != mLastErrorMsg) {
        mLastErrorMsg = text;
        mLastErrorCnt = 0;
    } else if (mLastErrorCnt > 7) {
        return;
    }
    const log4cxx::LoggerPtr& logger = failureLogger();
    if (logger->isErrorEnabled()) {
        LOG4CXX_ERROR(logger, text << " (#" << mLastErrorCnt << ")");
    }
    ++mLastErrorCnt;
    ++TrackObject::sErrorCounter;
}

bool NonVolatileBase::readData(char* buffer, size_t offset, size_t size)
{
    QMutexLocker lock(&mMutex);
    mNonvolatilePerformance.startTimer();
    std::string failure;
    int error = 0;
    const int fd = mData.mFileDescriptor;
    if (fd < 0) {
        failure = "File descriptor is invalid";
        error = EBADF;
    } else {
        const ssize_t n = offsetFits(offset, size) ? ::pread(fd, buffer, size, static_cast<off_t>(offset))
                                                   : (errno = EINVAL, -1);
        if (n < 0) {
            error = errno;
            failure = "Cannot read data (errno=" + std::to_string(error) + ",offset=" + std::to_string(offset) +
                      ",size=" + std::to_string(size) + ")";
        } else if (static_cast<size_t>(n) != size) {
            error = EIO;
            failure = "Cannot read all data (num=" + std::to_string(n) + ",size=" + std::to_string(size) + ")";
        }
    }
    mNonvolatilePerformance.stopTimer();
    if (failure.empty()) {
        return true;
    }
    reportFailure(failure);
    errno = error; // the caller may name the reason
    return false;
}

void NonVolatileBase::setFramState(int state)
{
    sFramState.store(state);
}

int NonVolatileBase::getFramState()
{
    return sFramState.load();
}

bool NonVolatileBase::writeData(const char* buffer, size_t offset, size_t size, bool allowHead)
{
    if (getFramState() == FramStateWrongLayout) {
        // An FRAM laid out for something else is not ours to change.
        return false;
    }
    QMutexLocker lock(&mMutex);
    mNonvolatilePerformance.startTimer();
    std::string failure;
    int error = 0;
    const int fd = mData.mFileDescriptor;
    if (fd < 0) {
        failure = "File descriptor is invalid";
        error = EBADF;
    } else if (offset < nonvolatile::kRecordAreaStart && !allowHead) {
        mNonvolatilePerformance.stopTimer();
        return false;
    } else {
        const ssize_t n = offsetFits(offset, size) ? ::pwrite(fd, buffer, size, static_cast<off_t>(offset))
                                                   : (errno = EINVAL, -1);
        if (n < 0) {
            error = errno;
            failure = "Cannot write data (errno=" + std::to_string(error) + ",offset=" + std::to_string(offset) +
                      ",size=" + std::to_string(size) + ")";
        } else if (static_cast<size_t>(n) != size) {
            error = EIO;
            failure = "Cannot write all data (num=" + std::to_string(n) + ",size=" + std::to_string(size) + ")";
        }
    }
    mNonvolatilePerformance.stopTimer();
    if (failure.empty()) {
        return true;
    }
    reportFailure(failure);
    errno = error;
    return false;
}

bool NonVolatileBase::validateFramChecksum(std::ostringstream& message)
{
    NonVolatileData::Checksum head {};
    if (!readData(reinterpret_cast<char*>(head.data()), nonvolatile::kHeadChecksumOffset, head.size())) {
        message << "Cannot read head checksum from FRAM: " << errnoText(errno);
        return false;
    }
    if (NonVolatileData::validateFramChecksum(head)) {
        return true;
    }
    NonVolatileData::Checksum tail {};
    if (!readData(reinterpret_cast<char*>(tail.data()), nonvolatile::kTailChecksumOffset, tail.size())) {
        message << "Cannot read tail checksum from FRAM: " << errnoText(errno);
        return false;
    }
    if (NonVolatileData::validateFramChecksum(tail)) {
        message << "The header checksum of FRAM is broken";
        return true;
    }
    message << "The FRAM does not contain the right checksum (required:" << nonvolatile::getRequiredChecksum() << ")";
    const std::string host = hostName();
    const std::string user = "system";
    const std::string text = message.str();
    seclog(0, host.data(), host.size(), user.data(), user.size(), text.data(), text.size());
    createLayoutMarker();
    return false;
}

// ---- record images ----

quint32 NonVolatileBase::copyToBuffer(const void* source, quint32 position, quint32 size, char* image)
{
    if (size != 0) {
        std::memcpy(image + position, source, size);
    }
    return position + size;
}

quint32 NonVolatileBase::copyFromBuffer(void* target, quint32 position, quint32 size, const char* image)
{
    if (size != 0) {
        std::memcpy(target, image + position, size);
    }
    return position + size;
}

namespace {

template <typename Record>
quint32 recordToImage(const std::shared_ptr<Record>& record, quint32 position, char* image)
{
    OX_REQUIRE(record != nullptr);
    record->toBuffer(image + position);
    return position + record->getBufferSize();
}

template <typename Record>
quint32 recordFromImage(const std::shared_ptr<Record>& record, quint32 position, const char* image)
{
    OX_REQUIRE(record != nullptr);
    // fromBuffer only reads the image.
    record->fromBuffer(const_cast<char*>(image) + position);
    return position + record->getBufferSize();
}

} // namespace

quint32 NonVolatileBase::copyDtqToBuffer(const DtqPointer& record, quint32 position, char* image)
{
    return recordToImage(record, position, image);
}
quint32 NonVolatileBase::copyDtqFromBuffer(const DtqPointer& record, quint32 position, const char* image)
{
    return recordFromImage(record, position, image);
}
quint32 NonVolatileBase::copyVtqToBuffer(const VtqPointer& record, quint32 position, char* image)
{
    return recordToImage(record, position, image);
}
quint32 NonVolatileBase::copyVtqFromBuffer(const VtqPointer& record, quint32 position, const char* image)
{
    return recordFromImage(record, position, image);
}
quint32 NonVolatileBase::copyItqToBuffer(const ItqPointer& record, quint32 position, char* image)
{
    return recordToImage(record, position, image);
}
quint32 NonVolatileBase::copyItqFromBuffer(const ItqPointer& record, quint32 position, const char* image)
{
    return recordFromImage(record, position, image);
}
quint32 NonVolatileBase::copyStqToBuffer(const StqPointer& record, quint32 position, char* image)
{
    return recordToImage(record, position, image);
}
quint32 NonVolatileBase::copyStqFromBuffer(const StqPointer& record, quint32 position, const char* image)
{
    return recordFromImage(record, position, image);
}
quint32 NonVolatileBase::copyLtqToBuffer(const LtqPointer& record, quint32 position, char* image)
{
    return recordToImage(record, position, image);
}
quint32 NonVolatileBase::copyLtqFromBuffer(const LtqPointer& record, quint32 position, const char* image)
{
    return recordFromImage(record, position, image);
}
quint32 NonVolatileBase::copyCtqToBuffer(const CtqPointer& record, quint32 position, char* image)
{
    return recordToImage(record, position, image);
}
quint32 NonVolatileBase::copyCtqFromBuffer(const CtqPointer& record, quint32 position, const char* image)
{
    return recordFromImage(record, position, image);
}

// ---- the record ----

NonVolatileBase::NonVolatileBase(nonvolatile::RecordType type, std::atomic<quint32>& channelOffset)
    : mRegion(&nonvolatile::region(type))
{
    const quint32 size = mRegion->recordSize;
    mOffset = channelOffset.fetch_add(size);
    const quint32 index = (mOffset - mRegion->start) / size;
    mHasPlace = mOffset >= mRegion->start && index < mRegion->capacity;
    mLastImage.assign(size, 0);
    if (!mHasPlace) {
        ErrorManagement::Error(ErrorTypeError, ErrorCodeInitFailed, QStringLiteral(__FILE__), __LINE__,
                               std::string(mRegion->className) + ": record " + std::to_string(index + 1) +
                                   " exceeds the FRAM region of " + std::to_string(mRegion->capacity) +
                                   " records; its state is not kept");
    }
}

NonVolatileBase::NonVolatileBase(const NonVolatileBase& other)
    : mChannelFullName(other.mChannelFullName), mRegion(other.mRegion), mOffset(other.mOffset),
      mHasPlace(other.mHasPlace), mChanged(other.getChangedFlag())
{
    std::lock_guard<std::mutex> lock(other.mRecordMutex);
    mFirstWrite = other.mFirstWrite;
    mReadFailed = other.mReadFailed;
    mBlockReported = other.mBlockReported;
    mEverRead = other.mEverRead;
    mLastImage = other.mLastImage;
}

NonVolatileBase::~NonVolatileBase()
{
    detach();
}

void NonVolatileBase::attach()
{
    if (!mAttached) {
        NonVolatileList::getInstance()->addNonvolatile(this);
        mAttached = true;
    }
}

void NonVolatileBase::detach()
{
    if (mAttached) {
        NonVolatileList::getInstance()->removeNonvolatile(this);
        mAttached = false;
    }
}

bool NonVolatileBase::readImage(char* image)
{
    const quint32 size = mRegion->recordSize;
    std::memset(image, 0, size);
    if (!mHasPlace) {
        return false;
    }
    // An FRAM of another layout holds no record of ours: restore zeros.
    const bool ok = getFramState() != FramStateWrongLayout && readData(image, mOffset, size);
    if (!ok) {
        // A short read leaves some bytes; the payload restores zeros instead.
        std::memset(image, 0, size);
    }
    std::lock_guard<std::mutex> lock(mRecordMutex);
    if (ok) {
        mReadFailed = false;
        mBlockReported = false;
        mEverRead = true;
    } else {
        mReadFailed = true;
    }
    return ok;
}

void NonVolatileBase::writeImage(const char* image)
{
    if (!mHasPlace) {
        return;
    }
    const quint32 size = mRegion->recordSize;
    std::lock_guard<std::mutex> lock(mRecordMutex);
    if (mReadFailed) {
        if (!mBlockReported) {
            mBlockReported = true;
            TRACK_LOG_ERROR(failureLogger(), mRegion->className << " at FRAM offset " << mOffset
                                                                << " is not written: its last read failed");
        }
        return;
    }
    if (!mFirstWrite && std::memcmp(image, mLastImage.data(), size) == 0) {
        return;
    }
    if (writeData(image, mOffset, size, false)) {
        std::memcpy(mLastImage.data(), image, size);
        mFirstWrite = false;
    }
}

void NonVolatileBase::writeForFlush()
{
    {
        std::lock_guard<std::mutex> lock(mRecordMutex);
        if (!mEverRead && mFirstWrite) {
            return;
        }
    }
    writeParameters();
}

void NonVolatileBase::confirmNewState()
{
    std::lock_guard<std::mutex> lock(mRecordMutex);
    mReadFailed = false;
    mBlockReported = false;
}

bool NonVolatileBase::lastReadFailed() const
{
    std::lock_guard<std::mutex> lock(mRecordMutex);
    return mReadFailed;
}
