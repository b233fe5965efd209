#include "FileUtil.h"

#include "TrackObject.h"

#include <QFile>
#include <QFileInfo>

namespace {
// One logger for every message, looked up once: the tracing system is set up
// by main and never configured again from here (input threads log meanwhile).
const TrackObject& tracker()
{
    static const TrackObject t("FileUtil");
    return t;
}
} // namespace

namespace FileUtil {

bool read(const QString& path, std::uint32_t& value)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        TRACK_LOG_ERROR(tracker().getLogger(), "readU32: could not open " << path);
        return false;
    }
    const QString line = QString::fromUtf8(file.readLine()).trimmed();
    bool ok = false;
    const uint number = line.toUInt(&ok, 10);
    value = ok ? number : 0;
    return ok;
}

bool write(const QString& path, std::uint32_t value)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        TRACK_LOG_ERROR(tracker().getLogger(), "write: could not open " << path);
        return false;
    }
    const QByteArray text = QByteArray::number(value);
    if (file.write(text) != text.size())
        return false;
    return file.flush();
}

bool exists(const QString& path)
{
    return QFileInfo::exists(path);
}

} // namespace FileUtil
