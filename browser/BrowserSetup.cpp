/*
 * Looks up what the browser needs from paths resolved through oxPath(): the keyboard's input
 * device, the background shade and the address of the local web server. Each lookup has a
 * fallback, so a missing file yields an empty path, a dark background or the address without a
 * port. waitForStore() polls a check supplied by the caller and gives up after a fixed number of
 * tries.
 */
#include "BrowserSetup.h"

#include "InputFile.h"
#include "OxRoot.h"
#include "TrackObject.h"

#include <QFile>

#include <fcntl.h>
#include <linux/input.h>

namespace browser {

QString findVirtualKeyboard()
{
    for (int n = 0; n <= 9; ++n) {
        const QString path = oxPath(QStringLiteral("/dev/input/event%1").arg(n));
        auto file = oxinput::InputFile::open(path.toStdString(), O_RDONLY);
        if (!file)
            continue;
        char name[128] = {};
        if (file->requestBuffer(EVIOCGNAME(sizeof(name)), name) < 0)
            continue;
        // EVIOCGNAME cuts a long name to the buffer size, possibly without the terminator that
        // qstrcmp() needs.
        name[sizeof(name) - 1] = '\0';
        if (qstrcmp(name, "ox-event0") == 0)
            return path;
    }
    return QString();
}

bool darkBackground()
{
    QFile node(oxPath(QStringLiteral("/proc/device-tree/chosen/ox-tkv")));
    if (!node.open(QIODevice::ReadOnly))
        return true;
    // A device-tree node is small; more than a page is not one of ours.
    const QByteArray content = node.read(4096);
    return !(content.contains("2600") || content.contains("2601"));
}

QString defaultUrl()
{
    QString url = QStringLiteral("http://127.0.0.1");
    QFile file(oxPath(QStringLiteral("/etc/ox/server_http_port")));
    if (!file.open(QIODevice::ReadOnly))
        return url;
    QByteArray content = file.read(256);
    const int nul = content.indexOf('\0');
    if (nul >= 0)
        content.truncate(nul);
    bool ok = false;
    // A file holding 8080 and a newline appends :8080; 0, 70000 or 80a leaves the address without
    // a port.
    const int port = QString::fromLatin1(content).trimmed().toInt(&ok, 10);
    if (ok && port >= 1 && port <= 65535)
        url += QLatin1Char(':') + QString::number(port);
    return url;
}

bool waitForStore(const log4cxx::LoggerPtr& logger, const std::function<bool()>& isLoaded,
                  const std::function<void()>& pause)
{
    constexpr int kTries = 30;
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        if (isLoaded()) {
            TRACK_LOG_INFO(logger, "Liboxdata is ready");
            return true;
        }
        // No pause follows the last try, so 30 checks make at most 29 pauses.
        if (attempt < kTries)
            pause();
    }
    TRACK_LOG_WARN(logger, "Liboxdata is still not ready, continue anyway");
    return false;
}

} // namespace browser
