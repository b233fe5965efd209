#include "LoggerMemoryInterface.h"

#include "LoggerSDCard.h"

#include "TrackObject.h"

#include <QFile>

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace {

const log4cxx::LoggerPtr& track()
{
    static const TrackObject t("LoggerMemoryInterface");
    return t.getLogger();
}

} // namespace

bool LoggerMemoryInterface::readDiskInfo()
{
    mValid = false;
    mTotal = mFree = mAvailable = 0;
    const QString dir = LoggerSDCard::storagePath();
    if (!LoggerSDCard::isMounted()) {
        mError = QStringLiteral("SD card is not mounted: the storage directory '%1' is missing").arg(dir);
        return false;
    }
    struct statvfs fs {};
    if (statvfs(QFile::encodeName(dir).constData(), &fs) != 0) {
        const int err = errno;
        mError = QStringLiteral("cannot read the file system figures of '%1': %2").arg(dir, QString::fromLocal8Bit(std::strerror(err)));
        return false;
    }
    const std::uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    mTotal = std::uint64_t(fs.f_blocks) * unit;
    mFree = std::uint64_t(fs.f_bfree) * unit;
    mAvailable = std::uint64_t(fs.f_bavail) * unit;
    mValid = true;
    mError.clear();
    TRACK_LOG_INFO(track(), "Logger storage " << dir << ": " << mTotal << " bytes, " << mFree << " free, " << mAvailable
                                              << " available");
    return true;
}
