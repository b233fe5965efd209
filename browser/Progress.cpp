#include "Progress.h"

#include "OxRoot.h"

#include <QProcess>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens one splash FIFO for a command, or answers -1 (the command is then
// dropped without a word). Never blocks: without a reader the open fails
// with ENXIO instead of waiting for one. Never follows a link, creates or
// truncates anything: /tmp is writable by everyone and the browser runs as
// root, so a link or a file planted there must stay as it is. A FIFO in
// /tmp must belong to root or to this user; anybody could have made it.
int openFifo(const QString& path, bool ownerCheck)
{
    const QByteArray local = path.toLocal8Bit();
    const int fd = ::open(local.constData(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) ||
        (ownerCheck && st.st_uid != 0 && st.st_uid != ::geteuid())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

Progress::Progress(QNetworkAccessManager* manager, QObject* parent)
    : QObject(parent), TrackObject("progress"), mManager(manager)
{
}

QString Progress::splashFifo()
{
    return oxPath(QStringLiteral("/mnt/.psplash/psplash_fifo"));
}

QString Progress::tmpSplashFifo()
{
    return oxPath(QStringLiteral("/tmp/psplash_fifo"));
}

void Progress::writeCommand(const QByteArray& command)
{
    const QByteArray line = command + '\n';
    const struct
    {
        QString path;
        bool ownerCheck;
    } fifos[] = {{splashFifo(), false}, {tmpSplashFifo(), true}};
    for (const auto& fifo : fifos) {
        const int fd = openFifo(fifo.path, fifo.ownerCheck);
        if (fd < 0)
            continue;
        // One write of less than PIPE_BUF bytes: the line arrives whole or
        // not at all (a full pipe or a reader gone drops it).
        ssize_t written;
        do {
            written = ::write(fd, line.constData(), static_cast<size_t>(line.size()));
        } while (written < 0 && errno == EINTR);
        ::close(fd);
    }
}

void Progress::progress(int percent)
{
    writeCommand("PROGRESS " + QByteArray::number(percent));
}

void Progress::state(const QString& text)
{
    writeCommand("STATE " + text.toUtf8());
}

void Progress::loaded(bool ok)
{
    writeCommand("QUIT");
    if (ok) {
        emit show();
        return;
    }
    TRACK_ERROR("Loading Web side FAILED!");
    if (!checkListener())
        TRACK_ERROR("No HTTP server found!");
    emit finish();
}

// The notion of network accessibility is deprecated in Qt 5.15, but the
// manager still refuses requests while it thinks the network is away.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void Progress::networkAccessibleChanged(QNetworkAccessManager::NetworkAccessibility /*accessible*/)
{
    if (mManager != nullptr && mManager->networkAccessible() != QNetworkAccessManager::Accessible)
        mManager->setNetworkAccessible(QNetworkAccessManager::Accessible);
}
#pragma GCC diagnostic pop

bool Progress::checkListener()
{
    QProcess netstat;
    netstat.start(oxPath(QStringLiteral("/bin/netstat")), {QStringLiteral("-l")});
    if (!netstat.waitForFinished(mListenerTimeoutMs)) {
        TRACK_ERROR("Starting process timeout");
        if (netstat.state() != QProcess::NotRunning) {
            netstat.kill();
            netstat.waitForFinished(-1);
        }
        return false;
    }
    QByteArray out = netstat.readAllStandardOutput();
    const int nul = out.indexOf('\0');
    if (nul >= 0)
        out.truncate(nul);
    const QStringList lines = QString::fromLocal8Bit(out).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        if (line.contains(QLatin1String("tcp")) && line.contains(QLatin1String("*:http")))
            return true;
    }
    return false;
}
