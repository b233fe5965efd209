/*
 * Takes a reading of the file system below the logger storage directory and keeps it as a snapshot
 * behind a mutex. readDiskInfo() makes the reading and replaces the snapshot as a whole. The
 * getters only hand out fields of the last one, so before the first reading they answer invalid
 * and zero.
 */
#include "LoggerMemoryInterface.h"

#include "LoggerSDCard.h"
#include "TrackObject.h"

#include <QFile>

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

const log4cxx::LoggerPtr& track()
{
    static const TrackObject t("LoggerMemoryInterface");
    return t.getLogger();
}

struct DiskInfo
{
    bool valid = false;
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    std::uint64_t available = 0;
    QString error;
};

std::mutex sMutex;
DiskInfo sInfo;

DiskInfo current()
{
    std::lock_guard<std::mutex> lock(sMutex);
    return sInfo;
}

} // namespace

bool LoggerMemoryInterface::readDiskInfo()
{
    DiskInfo info;
    const QString dir = LoggerSDCard::storagePath();
    struct statvfs fs {};
    if (!LoggerSDCard::isMounted()) {
        info.error = QStringLiteral("SD card is not mounted: the storage directory '%1' is missing").arg(dir);
    } else if (statvfs(QFile::encodeName(dir).constData(), &fs) != 0) {
        // Saved at once, since the calls that build the message may change errno.
        const int err = errno;
        info.error = QStringLiteral("cannot read the file system figures of '%1': %2")
                         .arg(dir, QString::fromLocal8Bit(std::strerror(err)));
    } else {
        // The block counts are in units of f_frsize, with f_bsize as the fallback when that is
        // zero: 1000 blocks of 4096 give 4096000 bytes.
        const std::uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
        info.total = std::uint64_t(fs.f_blocks) * unit;
        info.free = std::uint64_t(fs.f_bfree) * unit;
        info.available = std::uint64_t(fs.f_bavail) * unit;
        info.valid = true;
        TRACK_LOG_INFO(track(), "Logger storage " << dir << ": " << info.total << " bytes, " << info.free << " free, "
                                                  << info.available << " available");
    }
    // Locked only for the copy, so a slow statvfs() never holds up a getter. A failed reading is
    // stored too and puts the figures back to zero.
    std::lock_guard<std::mutex> lock(sMutex);
    sInfo = info;
    return info.valid;
}

bool LoggerMemoryInterface::isValid() { return current().valid; }
std::uint64_t LoggerMemoryInterface::getTotalBytes() { return current().total; }
std::uint64_t LoggerMemoryInterface::getFreeBytes() { return current().free; }
std::uint64_t LoggerMemoryInterface::getAvailableBytes() { return current().available; }
QString LoggerMemoryInterface::getLastError() { return current().error; }
