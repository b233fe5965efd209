/*
 * Decides in two stages whether a configured path may be opened. The first stage judges the text
 * alone: its form, then its place below the allowed directories after oxPath. The second asks the
 * file system: the location with links followed must pass the same directory tests, and the file
 * type must fit the kind. A refusal returns at once with its reason, and the resolved path is
 * filled in as soon as the form is in order, so a refused result can carry one too.
 */
#include "DriverPaths.h"

#include "OxRoot.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <sys/stat.h>

namespace acquisition {

namespace {

// The slash added to the directory makes the match end at a whole component: "/dev" covers
// "/dev/spi0" but not "/device/x". The directory itself does not count as below.
bool below(const QString& path, const QString& directory)
{
    const QString prefix = directory.endsWith(QLatin1Char('/')) ? directory : directory + QLatin1Char('/');
    return path.startsWith(prefix) && path.size() > prefix.size();
}

// The directory as it really lies (symbolic links of the root followed);
// the directory itself when it does not exist.
QString realDirectory(const QString& instrumentPath)
{
    const QString resolved = oxPath(instrumentPath);
    const QString canonical = QFileInfo(resolved).canonicalFilePath();
    return canonical.isEmpty() ? resolved : canonical;
}

// The flag must match the form of the path: a link-free path is compared with link-free
// directories, a merely mapped one with mapped directories. The last test also catches the literal
// directories when oxPath moves them elsewhere.
bool inWorldWritable(const QString& path, bool real)
{
    for (const char* dir : {"/dev/shm", "/dev/mqueue"}) {
        const QString d = real ? realDirectory(QString::fromLatin1(dir)) : oxPath(QString::fromLatin1(dir));
        if (below(path, d) || path == d || below(path, QString::fromLatin1(dir))) {
            return true;
        }
    }
    return false;
}

bool inAllowed(const QString& path, bool real, DriverPathKind kind)
{
    QStringList dirs {QStringLiteral("/dev"), QStringLiteral("/opt/ox/oxdev")};
    // Added for the real location only: "/sys/x" as configured is refused, while a link below
    // /opt/ox/oxdev that leads there passes for these two kinds.
    if (real && (kind == DriverPathKind::DriverFile || kind == DriverPathKind::AttributeFile)) {
        dirs << QStringLiteral("/sys");
    }
    for (const QString& dir : dirs) {
        if (below(path, real ? realDirectory(dir) : oxPath(dir))) {
            return true;
        }
    }
    return false;
}

} // namespace

DriverPathCheck checkDriverPath(const QString& configured, DriverPathKind kind)
{
    DriverPathCheck check;
    if (configured.isEmpty() || !configured.startsWith(QLatin1Char('/'))) {
        check.reason = QStringLiteral("not an absolute path");
        return check;
    }
    // A zero character would cut the name short in the C calls below. cleanPath folds doubled
    // slashes, so "/dev//spi0" differs from its result and is refused.
    if (configured.contains(QChar(0)) || QDir::cleanPath(configured) != configured ||
        configured.split(QLatin1Char('/')).contains(QStringLiteral(".."))) {
        check.reason = QStringLiteral("not a plain path");
        return check;
    }
    check.resolved = oxPath(configured);
    if (!inAllowed(check.resolved, false, kind) || inWorldWritable(check.resolved, false)) {
        check.reason = QStringLiteral("not below /dev/ or /opt/ox/oxdev/");
        return check;
    }
    struct stat st {};
    // lstat does not follow a final link, so a dangling link counts as present and is refused
    // below instead of passing as a sampling device that has yet to appear.
    if (::lstat(check.resolved.toLocal8Bit().constData(), &st) != 0) {
        if (kind == DriverPathKind::SamplingDevice) {
            check.accepted = true;
        } else {
            check.reason = QStringLiteral("does not exist");
        }
        return check;
    }
    const QString real = QFileInfo(check.resolved).canonicalFilePath();
    // This overwrites the link's own data with the target's, whose mode the type test needs.
    if (real.isEmpty() || ::stat(real.toLocal8Bit().constData(), &st) != 0) {
        check.reason = QStringLiteral("is a dangling link");
        return check;
    }
    if (!inAllowed(real, true, kind) || inWorldWritable(real, true)) {
        check.reason = QStringLiteral("leads outside /dev/ and /opt/ox/oxdev/ (to ") + real + QLatin1Char(')');
        return check;
    }
    bool ok = false;
    // Each case sets its refusal text in advance; it is cleared once the type fits.
    switch (kind) {
    case DriverPathKind::SamplingDevice:
    case DriverPathKind::SpiDevice:
        ok = S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode);
        check.reason = QStringLiteral("is neither a character device nor a socket");
        break;
    case DriverPathKind::DriverFile:
        ok = S_ISCHR(st.st_mode) || S_ISREG(st.st_mode);
        check.reason = QStringLiteral("is neither a character device nor a driver file");
        break;
    case DriverPathKind::AttributeFile:
        ok = S_ISCHR(st.st_mode) || S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode);
        check.reason = QStringLiteral("is neither a character device, a driver file nor a FIFO");
        break;
    case DriverPathKind::ChangeDevice:
        ok = S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode);
        check.reason = QStringLiteral("is neither a character device nor a FIFO");
        break;
    }
    if (!ok) {
        return check;
    }
    check.reason.clear();
    check.accepted = true;
    return check;
}

} // namespace acquisition
