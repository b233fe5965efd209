/*
 * Opens the driver files and change devices of the channels and writes short texts to them. Both
 * open functions hand the configured path to acquisition::checkDriverPath and open only the
 * resolved path it answers. A refused check and a failed open both end in an error report and
 * false, so a caller has one answer to test before it reads or writes.
 */
#include "DriverIo.h"

#include "ErrorManagement.h"
#include "FileUtils.h"
#include "OxDevice.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace physio {

namespace {

void reportRefused(const char* refusal, const QString& path, const QString& why)
{
    ErrorManagement::Error(ErrorTypeStop, ErrorCodeOpenFailed, QStringLiteral(__FILE__), __LINE__,
                           (QString::fromLatin1(refusal) + path).toStdString());
    if (!why.isEmpty()) {
        TRACK_LOG_INFO(log4cxx::Logger::getLogger("physio.DriverIo"), "refused '" << path << "': " << why);
    }
}

} // namespace

bool openDriverFile(QFile** file, const QString& path, acquisition::DriverPathKind kind, QIODevice::OpenMode mode,
                    const char* refusal)
{
    const acquisition::DriverPathCheck check = acquisition::checkDriverPath(path, kind);
    if (!check.accepted) {
        reportRefused(refusal, path, check.reason);
        return false;
    }
    if (!FileUtils::openDriverFile(file, check.resolved, mode)) {
        reportRefused(refusal, path, QString());
        return false;
    }
    return true;
}

bool openChangeDevice(OxDevice** device, const QString& path)
{
    const acquisition::DriverPathCheck check =
        acquisition::checkDriverPath(path, acquisition::DriverPathKind::ChangeDevice);
    if (!check.accepted) {
        reportRefused("Could not open IO-Device", path, check.reason);
        return false;
    }
    struct stat st {};
    const QByteArray local = check.resolved.toLocal8Bit();
    if (::stat(local.constData(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        const int fd = ::open(local.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            // The flag belongs to the open file description, so it is cleared on this same
            // descriptor; a second, blocking open would wait for a writer.
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags >= 0) {
                ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            }
            if (*device == nullptr) {
                *device = new OxDevice(check.resolved);
            } else {
                // The caller's object is reused, so its pointer stays valid. Qt does not change
                // the name of an open file, hence the close first.
                if ((*device)->isOpen()) {
                    (*device)->close();
                }
                (*device)->setFileName(check.resolved);
            }
            // AutoCloseHandle hands the descriptor to the device; when this open fails, it still
            // has to be closed by hand below.
            if ((*device)->open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
                return true;
            }
            ::close(fd);
        }
        reportRefused("Could not open IO-Device", path, QString());
        return false;
    }
    if (!FileUtils::openDriverFile(device, check.resolved, QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        reportRefused("Could not open IO-Device", path, QString());
        return false;
    }
    return true;
}

bool writeDriverText(QFile* file, const QByteArray& text)
{
    if (file == nullptr || !file->isOpen()) {
        return false;
    }
    // QFile::write answers -1 on an error and may take fewer bytes than given; both differ from
    // the size, so a partial text counts as failed.
    return file->write(text) == text.size();
}

qint64 monotonicSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec);
}

} // namespace physio
