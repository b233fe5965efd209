/*
 * Finds configuration files in an ordered list of directories, formats the build's version, and
 * creates Qt meta-type objects by name. A file named on the command line is final: if it is
 * missing, the lookup fails and does not fall back to the directories. Both file lookups write the
 * reason to the caller's stream and return an empty string on failure.
 */
#include "ConfigFiles.h"

#include "OxRoot.h"

#include <QFileInfo>
#include <QMetaType>
#include <QStandardPaths>

#include <climits>
#include <unistd.h>

namespace {

// Directory of the running executable, "" when the link cannot be read.
QString executableDirectory()
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer));
    // readlink adds no terminator and cuts a long path silently, so a result that fills the buffer
    // counts as a failure.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(buffer)) {
        return QString();
    }
    return QFileInfo(QString::fromLocal8Bit(buffer, static_cast<int>(n))).absolutePath();
}

} // namespace

QStringList configDirectories()
{
    QStringList directories;
    directories << oxPath(QStringLiteral("/etc/ox")) << oxPath(QStringLiteral("/opt/ox/share/ox-core/defaults"));
    const QString exeDir = executableDirectory();
    if (!exeDir.isEmpty()) {
        directories << exeDir;
    }
    directories << QStandardPaths::standardLocations(QStandardPaths::ConfigLocation);
    // Keeps the first of equal entries, so the search order, in which earlier directories win, is
    // unchanged.
    directories.removeDuplicates();
    return directories;
}

QString findConfigFile(const QString& name, QTextStream& out)
{
    for (const QString& directory : configDirectories()) {
        const QString candidate = directory + QLatin1Char('/') + name;
        if (QFileInfo::exists(candidate)) {
            return candidate;
        }
    }
    out << "Configuration file not found: " << name << Qt::endl;
    out << "Add it to one of these directories:" << Qt::endl;
    for (const QString& directory : configDirectories()) {
        out << "  " << directory << Qt::endl;
    }
    return QString();
}

QString getConfigFileName(const QString& defaultName, const QCommandLineParser& parser,
                          const QCommandLineOption& option, QTextStream& out)
{
    if (parser.isSet(option)) {
        const QString value = parser.value(option);
        const QFileInfo info(value);
        // A directory is refused with the same message as a missing file.
        if (info.exists() && !info.isDir()) {
            return value;
        }
        out << "Specified configuration file not found: " << value << Qt::endl;
        return QString();
    }
    const QString found = findConfigFile(defaultName, out);
    if (!found.isEmpty()) {
        return found;
    }
    // Completes the directory list that findConfigFile has just written.
    out << "or specify file with command line argument: " << option.names().join(QStringLiteral(", ")) << Qt::endl;
    return QString();
}

VersionInfo applicationVersionInfo()
{
    VersionInfo version;
    version.version = QVersionNumber(3, 25, 7735);
    version.builder = QStringLiteral("yocto");
    version.modified = false;
    version.externalRevision = 19328;
    return version;
}

QString versionString(const VersionInfo& info)
{
    // The values of applicationVersionInfo give "3.25.7735 (external:19328) by yocto"; a zero
    // revision or empty builder drops its part.
    QString text = info.version.toString();
    if (info.externalRevision != 0) {
        text += QStringLiteral(" (external:") + QString::number(info.externalRevision) + QLatin1Char(')');
    }
    if (!info.builder.isEmpty()) {
        text += QStringLiteral(" by ") + info.builder;
    }
    if (info.modified) {
        text += QStringLiteral(" modified");
    }
    return text;
}

// Works only for types registered with QMetaType under this name; others give nullptr. The caller
// owns the default-constructed object and must destroy it as its real type.
void* createInstance(const QString& typeName)
{
    const int id = QMetaType::type(typeName.toUtf8().constData());
    if (id == QMetaType::UnknownType) {
        return nullptr;
    }
    return QMetaType::create(id);
}
