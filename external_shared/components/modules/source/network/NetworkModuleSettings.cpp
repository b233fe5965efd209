/*
 * Starts from the built-in values and lets the lines of a key=value file override them, so a key
 * that the file lacks keeps its built-in value. Failures to read or create the file are logged,
 * not returned. When the file can be read, its mode is put right before its lines are parsed.
 */
#include "NetworkModuleSettings.h"

#include "ConfigEditing.h"
#include "OxRoot.h"
#include "TrackObject.h"

#include <QFile>
#include <QList>

#include <sys/stat.h>

namespace netsettings {

namespace {

// The factory values.
constexpr const char* kFactoryWlanPassphrase = "90517396";
constexpr const char* kFactorySnmpCommunity = "wvwcsz";

} // namespace

ModuleSettings readModuleSettings(const log4cxx::LoggerPtr& logger)
{
    ModuleSettings settings {kFactoryWlanPassphrase, kFactorySnmpCommunity};
    const QString path = oxPath(QString::fromLatin1(kFile));
    QByteArray content;
    QString error;
    switch (netedit::readFile(path, content, error)) {
    case netedit::ReadResult::Missing: {
        const QByteArray fresh = QByteArray(kWlanPassphraseKey) + '=' + settings.wlanPassphrase + '\n' +
                                 kSnmpCommunityKey + '=' + settings.snmpCommunity + '\n';
        if (!netedit::replaceFile(path, fresh, netedit::kSecretFileMode, error)) {
            TRACK_LOG_WARN(logger, "Cannot create '" << path << "': " << error);
        }
        return settings;
    }
    case netedit::ReadResult::Failed:
        TRACK_LOG_WARN(logger, "Cannot read '" << path << "': " << error << "; factory values used");
        return settings;
    case netedit::ReadResult::Read:
        break;
    }
    struct stat info {};
    // Mode 0644 & 077 gives 044, so the file is cut to 0644 & 07700 = 0600; the owner's bits stay
    // as they were.
    if (::stat(QFile::encodeName(path).constData(), &info) == 0 && (info.st_mode & 077) != 0) {
        TRACK_LOG_WARN(logger, "'" << path << "' was readable by others; made private");
        ::chmod(QFile::encodeName(path).constData(), info.st_mode & 07700);
    }
    for (QByteArray line : content.split('\n')) {
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        const int equals = line.indexOf('=');
        // indexOf answers -1 for a line without '=' and 0 for one with nothing before it; both are
        // skipped.
        if (line.startsWith('#') || equals <= 0) {
            continue;
        }
        const QByteArray key = line.left(equals).trimmed();
        // Only the key is trimmed: blanks and further '=' signs belong to the value. When a key
        // appears twice, the later line wins.
        const QByteArray value = line.mid(equals + 1);
        if (key == kWlanPassphraseKey) {
            settings.wlanPassphrase = value;
        } else if (key == kSnmpCommunityKey) {
            settings.snmpCommunity = value;
        }
    }
    return settings;
}

} // namespace netsettings
