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

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTextStream>

#include <algorithm>
#include <array>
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

// ---- failures of the device, under NonVolatileBase::mMutex ----

// A failing chip fails every access, each at its own offset: a failure is
// logged once when its kind (its text without offset and size) first comes,
// counted while it lasts, and logged with its count once an access of its
// direction succeeds again.
struct FailureRun
{
    std::string kind;
    bool reads = false;
    bool writes = false;
    long long count = 0;
};

std::vector<FailureRun>& failureRuns()
{
    static auto* const runs = new std::vector<FailureRun>;
    return *runs;
}

std::string failureKind(const std::string& text)
{
    // "Cannot write data (errno=28,offset=16,size=4)" -> "Cannot write data (errno=28)";
    // "Cannot read all data (num=3,size=4)" -> "Cannot read all data".
    std::string kind = text;
    const std::size_t offset = kind.find(",offset=");
    if (offset != std::string::npos) {
        kind.erase(offset, kind.find(')', offset) - offset);
    }
    const std::size_t num = kind.find(" (num=");
    if (num != std::string::npos) {
        kind.erase(num);
    }
    return kind;
}

void endFailureRuns(bool write)
{
    std::vector<FailureRun>& runs = failureRuns();
    if (runs.empty()) {
        return;
    }
    for (auto run = runs.begin(); run != runs.end();) {
        if (write ? run->writes : run->reads) {
            TRACK_LOG_WARN(failureLogger(), "FRAM " << (write ? "writes" : "reads") << " work again after " << run->count
                                                    << (run->count == 1 ? " failure: " : " failures: ") << run->kind);
            run = runs.erase(run);
        } else {
            ++run;
        }
    }
}

// What is left of the power before a cut (tests); negative: no cut.
qint64 gPowerLeft = -1;

ssize_t devicePread(int fd, char* buffer, size_t size, off_t offset)
{
    const ssize_t n = ::pread(fd, buffer, size, offset);
    if (n >= 0 && static_cast<size_t>(n) == size) {
        endFailureRuns(false);
    }
    return n;
}

ssize_t devicePwrite(int fd, const char* buffer, size_t size, off_t offset)
{
    size_t reaching = size;
    if (gPowerLeft >= 0) {
        reaching = static_cast<size_t>(std::min<qint64>(gPowerLeft, static_cast<qint64>(size)));
        gPowerLeft -= static_cast<qint64>(reaching);
    }
    const ssize_t n = ::pwrite(fd, buffer, reaching, offset);
    if (n >= 0 && static_cast<size_t>(n) == size) {
        endFailureRuns(true);
    }
    return n;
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

// ---- the record directory (NonVolatileRegions.h) ----

const char kDirectoryMagic[8] = {'O', 'X', 'N', 'V', 'D', 'I', 'R', '1'};

quint32 crc32(const void* data, std::size_t size, quint32 crc = 0)
{
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t {};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        crc = table[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
    }
    return ~crc;
}

void putU32(unsigned char* at, quint32 value)
{
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

quint32 getU32(const unsigned char* at)
{
    return quint32(at[0]) | quint32(at[1]) << 8 | quint32(at[2]) << 16 | quint32(at[3]) << 24;
}

// The check value of an image written by an owner: a write cut short, or an
// entry that does not belong to the image, does not match it.
quint32 checkValue(quint32 owner, const char* image, quint32 size)
{
    unsigned char head[4];
    putU32(head, owner);
    return crc32(image, size, crc32(head, sizeof head));
}

// What the process knows of the directory and the second copies: read once
// from the device (again after a reopen or a failed write), kept up to date
// by every record write.
struct Directory
{
    std::mutex mutex;
    bool loaded = false;
    bool present = false; // a header is in the FRAM
    bool legacyReported = false;
    QString keptImage;    // where the image was kept when a record was refused
    std::vector<quint32> owners;
    std::vector<quint32> checks;
    std::vector<quint32> previous;   // the check value of the image before
    std::vector<quint32> copyChecks; // of the second copy; 0 without one
    std::vector<quint32> copyBases;  // the entry's check value when the copy was written
    // Places whose last write failed: their copy may be the newest image,
    // and the place is made the copy's before the next write (kept across
    // the reloads of the directory).
    std::vector<bool> unsettled;
};

Directory& directory()
{
    static Directory* const d = new Directory;
    return *d;
}

const char kCopyMagic[8] = {'O', 'X', 'N', 'V', 'C', 'P', 'Y', '1'};

void makeHeader(unsigned char* header, const char* magic)
{
    std::memcpy(header, magic, 8);
    putU32(header + 8, nonvolatile::placeCount());
    putU32(header + 12, crc32(header, 12));
}

bool headerSound(const unsigned char* header, const char* magic)
{
    unsigned char sound[16];
    makeHeader(sound, magic);
    return std::memcmp(header, sound, sizeof sound) == 0;
}

quint32 entryAt(quint32 place)
{
    return nonvolatile::kDirectoryOffset + nonvolatile::kDirectoryHeaderSize + place * nonvolatile::kDirectoryEntrySize;
}

quint32 copyEntryAt(quint32 place)
{
    return nonvolatile::kCopyOffset + nonvolatile::kCopyHeaderSize + place * nonvolatile::kCopyEntrySize;
}

// Writes a header anew; reported when it was there and damaged.
void repairHeader(quint32 at, const char* magic, const char* what, bool wasZero)
{
    unsigned char header[16];
    makeHeader(header, magic);
    if (NonVolatileBase::getFramState() != NonVolatileBase::FramStateOk
        || !NonVolatileBase::writeData(reinterpret_cast<const char*>(header), at, sizeof header, false)) {
        return;
    }
    if (!wasZero) {
        TRACK_LOG_ERROR(failureLogger(), "The " << what << " at FRAM offset " << at
                                                << " was damaged: the other header holds, the records are checked, "
                                                   "and the damaged one is written anew");
    }
}

// False when the directory cannot be read: nothing is known of it then (it
// is read again at its next use), and no record is restored or written
// without it.
bool loadDirectory(Directory& d)
{
    using namespace nonvolatile;
    d.loaded = false;
    d.present = false;
    d.owners.assign(placeCount(), 0);
    d.checks.assign(placeCount(), 0);
    d.previous.assign(placeCount(), 0);
    d.copyChecks.assign(placeCount(), 0);
    d.copyBases.assign(placeCount(), 0);
    d.unsettled.resize(placeCount(), false);
    // The directory and the copies' header and entries, in one read.
    std::vector<unsigned char> bytes(kCopyImagesOffset - kDirectoryOffset);
    if (!NonVolatileBase::readData(reinterpret_cast<char*>(bytes.data()), kDirectoryOffset, bytes.size())) {
        return false;
    }
    d.loaded = true;
    const unsigned char* first = bytes.data();
    const unsigned char* second = bytes.data() + (kCopyOffset - kDirectoryOffset);
    const bool firstSound = headerSound(first, kDirectoryMagic);
    const bool secondSound = headerSound(second, kCopyMagic);
    if (!firstSound && !secondSound) {
        return true;
    }
    d.present = true;
    for (quint32 i = 0; i < placeCount(); ++i) {
        const unsigned char* entry = first + kDirectoryHeaderSize + i * kDirectoryEntrySize;
        d.owners[i] = getU32(entry);
        d.checks[i] = getU32(entry + 4);
        d.previous[i] = getU32(entry + 8);
        const unsigned char* copy = second + kCopyHeaderSize + i * kCopyEntrySize;
        d.copyChecks[i] = getU32(copy);
        d.copyBases[i] = getU32(copy + 4);
    }
    // One header damaged: the other one holds. An FRAM whose directory was
    // written before the copies existed gets the second header here.
    if (!firstSound) {
        repairHeader(kDirectoryOffset, kDirectoryMagic, "record directory's header", false);
    }
    if (!secondSound) {
        const bool wasZero = std::all_of(second, second + kCopyHeaderSize, [](unsigned char c) { return c == 0; });
        repairHeader(kCopyOffset, kCopyMagic, "record directory's second header", wasZero);
    }
    return true;
}

// Whether an image of owner matches the entry of a place: the image written
// last, or the one before when the last write stopped between the entry and
// the image.
bool matches(const Directory& d, quint32 place, quint32 owner, const char* image, quint32 size)
{
    if (d.owners[place] != owner) {
        return false;
    }
    const quint32 check = checkValue(owner, image, size);
    return check == d.checks[place] || (d.previous[place] != 0 && check == d.previous[place]);
}

// A copy of the whole FRAM image, made once per process before a refused
// record is written anew; the file's name, or why there is none.
QString keepImage(Directory& d)
{
    if (!d.keptImage.isEmpty()) {
        return d.keptImage;
    }
    std::vector<char> bytes(nonvolatile::kImageSize);
    if (!NonVolatileBase::readData(bytes.data(), 0, bytes.size())) {
        return QStringLiteral("(not kept: the FRAM cannot be read)");
    }
    const QString dir = oxPath(QStringLiteral("/var/lib/ox"));
    QDir().mkpath(dir);
    const QString name = dir + QStringLiteral("/fram-refused-")
                         + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddTHHmmsszzz"))
                         + QStringLiteral(".bin");
    QFile file(name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)
        || file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size())) {
        return QStringLiteral("(not kept: ") + name + QStringLiteral(" cannot be written)");
    }
    d.keptImage = name;
    return name;
}

bool allZero(const char* image, quint32 size)
{
    return std::all_of(image, image + size, [](char c) { return c == 0; });
}

// Which of the two images of a place an owner restores.
enum class Take { Neither, Place, Copy };
struct Choice
{
    Take take = Take::Neither;
    // Why the image at the place is not taken (null when it is, or when it
    // is sound but older than the copy).
    const char* placeRefused = nullptr;
    bool copyRefused = false; // a copy of this owner's place was written and does not match
};

// The copy is taken when it matches and the image at the place does not,
// or when both match, differ, and the copy is the newer one: the entry of
// the place is still the one the copy was written after (its write was cut
// before the image), or already the copy's. An image at the place written
// by a version without copies, after the copy, is newer: it is taken.
Choice choose(const Directory& d, quint32 place, quint32 owner, const char* atPlace, const char* copy, quint32 size)
{
    Choice c;
    const bool placeSound = matches(d, place, owner, atPlace, size);
    const bool copyWritten = d.copyChecks[place] != 0;
    const bool copySound = copy != nullptr && copyWritten && checkValue(owner, copy, size) == d.copyChecks[place];
    const bool copyNewer = copySound && (d.checks[place] == d.copyChecks[place] || d.checks[place] == d.copyBases[place])
                           && std::memcmp(atPlace, copy, size) != 0;
    // A copy at a place another owner holds is that owner's, not a damage.
    const bool ownPlace = d.owners[place] == owner || d.owners[place] == 0;
    c.copyRefused = copy != nullptr && copyWritten && !copySound && ownPlace;
    if (placeSound && !copyNewer) {
        c.take = Take::Place;
        return c;
    }
    if (!placeSound) {
        const bool noEntry = d.owners[place] == 0 && d.checks[place] == 0;
        c.placeRefused = noEntry                     ? "carries no check value"
                         : d.owners[place] != owner ? "belongs to another owner (the deployed channels changed)"
                                                     : "does not match its check value (a write cut short)";
    }
    c.take = copySound ? Take::Copy : Take::Neither;
    return c;
}

// Makes the image at a place its copy, restored as the newest or the only
// sound image: the image first, then its entry. A stop at any byte leaves
// the copy taken or the place matching it; from then on the place holds
// the newest image again, so the next write, which overwrites the copy
// first, leaves one of the two whole at every byte.
void settleOnCopy(Directory& d, quint32 place, quint32 offset, quint32 owner, const char* copy, quint32 size)
{
    if (NonVolatileBase::getFramState() != NonVolatileBase::FramStateOk) {
        return;
    }
    const quint32 check = checkValue(owner, copy, size);
    unsigned char entry[nonvolatile::kDirectoryEntrySize];
    putU32(entry, owner);
    putU32(entry + 4, check);
    putU32(entry + 8, 0);
    if (!NonVolatileBase::writeData(copy, offset, size, false)
        || !NonVolatileBase::writeData(reinterpret_cast<const char*>(entry), entryAt(place), sizeof entry, false)) {
        d.loaded = false;
        d.unsettled[place] = true;
        return;
    }
    d.owners[place] = owner;
    d.checks[place] = check;
    d.previous[place] = 0;
    d.unsettled[place] = false;
}

} // namespace

// ---- device ----

int NonVolatileBase::openFile()
{
    // Opens run before any record is used; the locks only keep a late
    // reopen from racing a block access. The directory's before the
    // device's, as everywhere.
    std::lock_guard<std::mutex> forget(directory().mutex);
    QMutexLocker lock(&mMutex);
    mData.mPath = oxPath(mDeviceName).toUtf8().toStdString();
    if (mData.mFileDescriptor >= 0) {
        ::close(mData.mFileDescriptor);
        mData.mFileDescriptor = -1;
    }
    // Another device, another directory.
    directory().loaded = false;
    directory().keptImage.clear();
    directory().legacyReported = false;
    directory().unsettled.clear();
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
    const std::string kind = failureKind(text);
    std::vector<FailureRun>& runs = failureRuns();
    for (FailureRun& run : runs) {
        if (run.kind == kind) {
            ++run.count;
            return;
        }
    }
    FailureRun run;
    run.kind = kind;
    // A missing device fails both directions; a read or write error one.
    run.reads = kind.rfind("Cannot write", 0) != 0;
    run.writes = kind.rfind("Cannot read", 0) != 0;
    run.count = 1;
    runs.push_back(run);
    const log4cxx::LoggerPtr& logger = failureLogger();
    if (logger->isErrorEnabled()) {
        LOG4CXX_ERROR(logger, text << "; further failures of this kind are counted until an access succeeds");
    }
    ++TrackObject::sErrorCounter;
}

void NonVolatileBase::cutPowerAfterForTests(qint64 bytes)
{
    QMutexLocker lock(&mMutex);
    gPowerLeft = bytes;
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
        const ssize_t n = offsetFits(offset, size) ? devicePread(fd, buffer, size, static_cast<off_t>(offset))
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
        const ssize_t n = offsetFits(offset, size) ? devicePwrite(fd, buffer, size, static_cast<off_t>(offset))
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
    bool ok = getFramState() != FramStateWrongLayout && readData(image, mOffset, size);
    if (!ok) {
        // A short read leaves some bytes; the payload restores zeros instead.
        std::memset(image, 0, size);
    }
    // A refused image is no read failure: the record starts anew and may be
    // written (the FRAM image was kept first). A directory that cannot be
    // read is one.
    bool directoryRead = false;
    const bool restored = ok && checkImage(image, directoryRead);
    ok = ok && directoryRead;
    std::lock_guard<std::mutex> lock(mRecordMutex);
    if (ok) {
        mReadFailed = false;
        mBlockReported = false;
        mEverRead = true;
    } else {
        mReadFailed = true;
    }
    return restored;
}

quint32 NonVolatileBase::ownerHash() const
{
    // FNV-1a over the class name and the owner's full name; 0 marks an
    // empty entry.
    quint32 h = 2166136261u;
    auto add = [&h](const char* p, int n) {
        for (int i = 0; i < n; ++i) {
            h = (h ^ static_cast<unsigned char>(p[i])) * 16777619u;
        }
    };
    add(mRegion->className, static_cast<int>(std::strlen(mRegion->className)) + 1);
    if (mChannelFullName != nullptr) {
        add(mChannelFullName->constData(), mChannelFullName->size());
    }
    return h == 0 ? 1 : h;
}

std::string NonVolatileBase::ownerText() const
{
    return std::string(mRegion->className)
           + (mChannelFullName != nullptr ? " of " + mChannelFullName->toStdString() : std::string());
}

bool NonVolatileBase::checkImage(char* image, bool& directoryRead)
{
    const quint32 size = mRegion->recordSize;
    Directory& d = directory();
    std::lock_guard<std::mutex> lock(d.mutex);
    directoryRead = d.loaded || loadDirectory(d);
    if (!directoryRead) {
        // Whether the image is whole, and whose, is not known: the read
        // counts as failed.
        std::memset(image, 0, size);
        return false;
    }
    if (!d.present) {
        // Written before records carried owners and check values: restored
        // as they are; the stop's flush writes the directory.
        if (!d.legacyReported) {
            d.legacyReported = true;
            TRACK_LOG_WARN(failureLogger(), "The FRAM has no record directory yet: its records are restored unchecked");
        }
        return true;
    }
    const quint32 owner = ownerHash();
    const quint32 place = nonvolatile::placeNumber(*mRegion, mOffset);
    std::vector<char> copy(size);
    const quint32 copyAt = nonvolatile::copyOffset(mOffset);
    const bool copyRead = d.copyChecks[place] != 0 && readData(copy.data(), copyAt, size);
    const Choice c = choose(d, place, owner, image, copyRead ? copy.data() : nullptr, size);
    if (c.copyRefused) {
        TRACK_LOG_WARN(failureLogger(), ownerText() << " at FRAM offset " << mOffset << ": its second copy at FRAM offset "
                                                    << copyAt << " does not match its check value (a write cut short)");
    }
    if (c.take == Take::Place) {
        return true;
    }
    if (c.take == Take::Copy) {
        std::memcpy(image, copy.data(), size);
        TRACK_LOG_WARN(failureLogger(), ownerText() << " at FRAM offset " << mOffset << ": "
                                                    << (c.placeRefused != nullptr
                                                            ? std::string("the image there ") + c.placeRefused
                                                            : std::string("its last write was cut short before its image"))
                                                    << "; restored from its second copy at FRAM offset " << copyAt
                                                    << ", which is written to its place again");
        settleOnCopy(d, place, mOffset, owner, image, size);
        return true;
    }
    // A channel added or removed before this one moved it: its own image at
    // its old place of the region. Records without an owner's name cannot
    // be told apart, so they are looked for at their place only.
    if (mChannelFullName != nullptr) {
        const quint32 first = nonvolatile::placeNumber(*mRegion, mRegion->start);
        std::vector<char> other(size);
        std::vector<char> otherCopy(size);
        for (quint32 k = 0; k < mRegion->capacity; ++k) {
            const quint32 candidate = first + k;
            if (candidate == place || d.owners[candidate] != owner) {
                continue;
            }
            const quint32 offset = mRegion->start + k * size;
            if (!readData(other.data(), offset, size)) {
                continue;
            }
            const bool otherCopyRead = d.copyChecks[candidate] != 0
                                       && readData(otherCopy.data(), nonvolatile::copyOffset(offset), size);
            const Choice there = choose(d, candidate, owner, other.data(), otherCopyRead ? otherCopy.data() : nullptr, size);
            if (there.take != Take::Neither) {
                std::memcpy(image, there.take == Take::Copy ? otherCopy.data() : other.data(), size);
                TRACK_LOG_WARN(failureLogger(), ownerText() << " restored from FRAM offset " << offset
                                                            << (there.take == Take::Copy ? " (its second copy)" : "")
                                                            << ", its place before the deployed channels changed; its "
                                                               "place now is offset "
                                                            << mOffset);
                return true;
            }
        }
    }
    const bool noEntry = d.owners[place] == 0 && d.checks[place] == 0;
    if (noEntry && allZero(image, size)) {
        // A place never written whole (a copy cut short is reported above).
        return true;
    }
    const QString kept = keepImage(d);
    TRACK_LOG_ERROR(failureLogger(), ownerText() << " at FRAM offset " << mOffset << ": the image there " << c.placeRefused
                                                 << "; not restored, the record starts anew; the FRAM image is kept in "
                                                 << kept);
    std::memset(image, 0, size);
    return false;
}

namespace {

// Writes an image at its place and its second copy, with their entries;
// the directory's mutex is held. The copy first, with the check value the
// place's entry has now, then the entry and the image at the place: a stop
// anywhere in between leaves one of the two whole and matching, the image
// before or the new one. The place is written also when the copy cannot
// be (its copy then does not match and is not taken). A failed write
// leaves the FRAM's bytes unknown: the directory is read again at its next
// use.
bool writeImages(Directory& d, quint32 place, quint32 offset, quint32 owner, const char* image, quint32 size)
{
    if (!d.loaded && !loadDirectory(d)) {
        // Without the entries the write could not keep one image whole.
        return false;
    }
    if (d.unsettled[place]) {
        // The write before failed somewhere: a start would now restore the
        // copy if it is the newest image; the place is made that copy
        // first, or the copy's overwrite below could leave no whole image.
        std::vector<char> atPlace(size);
        std::vector<char> copy(size);
        if (NonVolatileBase::readData(atPlace.data(), offset, size)
            && NonVolatileBase::readData(copy.data(), nonvolatile::copyOffset(offset), size)) {
            d.unsettled[place] = false;
            if (choose(d, place, owner, atPlace.data(), copy.data(), size).take == Take::Copy) {
                settleOnCopy(d, place, offset, owner, copy.data(), size);
            }
        }
    }
    const quint32 check = checkValue(owner, image, size);
    // The image in the FRAM now, as far as the entry knows it: the one a
    // stop before the image's write leaves.
    const quint32 before = d.owners[place] == owner ? d.checks[place] : 0;
    unsigned char copyEntry[nonvolatile::kCopyEntrySize];
    putU32(copyEntry, check);
    putU32(copyEntry + 4, d.checks[place]);
    unsigned char entry[nonvolatile::kDirectoryEntrySize];
    putU32(entry, owner);
    putU32(entry + 4, check);
    putU32(entry + 8, before);
    const bool copyWritten
        = NonVolatileBase::writeData(reinterpret_cast<const char*>(copyEntry), copyEntryAt(place), sizeof copyEntry, false)
          && NonVolatileBase::writeData(image, nonvolatile::copyOffset(offset), size, false);
    // The entry before the image: an image is never in the FRAM without it.
    const bool placeWritten
        = NonVolatileBase::writeData(reinterpret_cast<const char*>(entry), entryAt(place), sizeof entry, false)
          && NonVolatileBase::writeData(image, offset, size, false);
    if (!copyWritten || !placeWritten) {
        d.loaded = false;
        d.unsettled[place] = true;
        return false;
    }
    d.copyChecks[place] = check;
    d.copyBases[place] = d.checks[place];
    d.owners[place] = owner;
    d.checks[place] = check;
    d.previous[place] = before;
    return true;
}

} // namespace

bool NonVolatileBase::completeDirectory(const std::vector<NonVolatileBase*>& records)
{
    Directory& d = directory();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.loaded && !loadDirectory(d)) {
        return false;
    }
    if (d.present || getFramState() != FramStateOk) {
        return d.present;
    }
    // Every record of this run gets its entry, also one never read nor
    // written (its owner never started, or did not stop): its image is the
    // one the FRAM holds, restored unchecked in this run and kept so at the
    // next start.
    std::vector<char> image;
    for (const NonVolatileBase* record : records) {
        if (record == nullptr || !record->mHasPlace) {
            continue;
        }
        const quint32 place = nonvolatile::placeNumber(*record->mRegion, record->mOffset);
        if (d.owners[place] != 0 || d.checks[place] != 0) {
            continue;
        }
        const quint32 size = record->mRegion->recordSize;
        image.resize(size);
        // A record left without its entry would be refused once the
        // headers are there: they wait for a later try.
        if (!readData(image.data(), record->mOffset, size)
            || !writeImages(d, place, record->mOffset, record->ownerHash(), image.data(), size)) {
            return false;
        }
    }
    // The headers last: up to here an image of an earlier version is read
    // as one, whatever stop or power cut comes first.
    unsigned char header[nonvolatile::kDirectoryHeaderSize];
    makeHeader(header, kDirectoryMagic);
    if (!writeData(reinterpret_cast<const char*>(header), nonvolatile::kDirectoryOffset, sizeof header, false)) {
        return false;
    }
    makeHeader(header, kCopyMagic);
    writeData(reinterpret_cast<const char*>(header), nonvolatile::kCopyOffset, sizeof header, false);
    d.present = true;
    TRACK_LOG_INFO(failureLogger(), "The FRAM's record directory is written: from now on records are checked");
    return true;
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
    const quint32 owner = ownerHash();
    const quint32 place = nonvolatile::placeNumber(*mRegion, mOffset);
    Directory& d = directory();
    std::lock_guard<std::mutex> writing(d.mutex);
    if (writeImages(d, place, mOffset, owner, image, size)) {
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
