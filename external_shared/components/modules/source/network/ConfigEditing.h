#pragma once
// The editing rules for the configuration files of outside services: the
// managed keys' values are replaced, every other line, comment and the
// order stay, missing keys are appended; a file is written only when its
// content changes. Files are replaced whole: a temporary file beside the
// old one is written, synced and renamed over it, so a crash leaves either
// the old or the new file, never a truncated one.

#include <log4cxx/logger.h>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <sys/types.h>

namespace netedit {

using Pairs = QList<QPair<QByteArray, QByteArray>>;

// Mode of a file that holds a network key.
constexpr mode_t kSecretFileMode = 0600;
// Mode of a new file that holds no secret.
constexpr mode_t kPlainFileMode = 0644;

// Kernel-parameter rule ("key = value" lines): the first qualifying line
// gets the new value, else "key = value" is appended.
QByteArray setConfigValue(QByteArray content, const QByteArray& key, const QByteArray& value);

// Blank-separated rule ("key value" lines). Consumes the pairs.
bool modifyConfStr(const log4cxx::LoggerPtr& logger, const QByteArray& content, QByteArray& output, Pairs& pairs);

// The daemon rule on a content in memory ("key=value" lines, the last line
// of a key is the one changed). Consumes the pairs; warnings name path.
QByteArray modifyDaemonContent(const log4cxx::LoggerPtr& logger, const QString& path, const QByteArray& content,
                               Pairs& pairs);

// The daemon rule on a file that must exist. mode is the file's mode after
// a write (-1 keeps the old one).
bool modifyConfFile(const log4cxx::LoggerPtr& logger, const QString& path, Pairs& pairs, bool& changed,
                    int mode = -1);

// The WLAN client file, written whole (mode 0600).
bool modifWpaSupplicantConfFile(const log4cxx::LoggerPtr& logger, const QString& path, const QByteArray& ssid,
                                const QByteArray& psk, bool& changed);

enum class ReadResult { Read, Missing, Failed };
// Reads a whole file; errorText holds the system's reason on failure.
ReadResult readFile(const QString& path, QByteArray& content, QString& errorText);

// Replaces the file at path by content: a temporary file in the same
// directory, written whole, synced, given the old file's owner and mode
// (mode when not -1, else the old file's, else 0644) and renamed over the
// old one; the directory is synced last. False with errorText when any of
// it failed; the old file is then untouched. A path that is a symbolic link
// keeps the link: the file it names is replaced in its own directory, when
// that lies below /etc, /mnt or /run of the device; any other link is
// refused with errorText naming its target.
bool replaceFile(const QString& path, const QByteArray& content, int mode, QString& errorText);

// Reports an open failure to error management in the form the network
// module uses: "Cannot open file '<path>': <reason>.".
void reportOpenError(const QString& path, const QString& errorText);
// The file that path names, through its symbolic links (path itself when it
// is none); false with errorText for a link that leaves the places above.
bool resolveLinkedFile(const QString& path, QString& target, QString& errorText);

} // namespace netedit
