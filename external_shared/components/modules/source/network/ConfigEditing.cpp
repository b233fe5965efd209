/*
 * Edits configuration text held as byte strings and puts the result on disk. modifyConfFile and
 * modifWpaSupplicantConfFile take the same path: readFile, build the new text, compare it with the
 * old, and call replaceFile when the two differ; a failed read or write ends in reportOpenError.
 * The three in-memory editors touch no file. modifyConfStr and modifyDaemonContent use the pairs
 * as a work list: a pair leaves it when a line takes its value, what remains is appended, and the
 * list is empty on return. No state is kept between calls.
 */
#include "ConfigEditing.h"

#include "ErrorManagement.h"
#include "OxRoot.h"
#include "TrackObject.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace netedit {

namespace {

// The cast keeps bytes from 0x80 up, such as those of UTF-8 text, from being negative and so
// counting as blanks. Control characters count, line feed and carriage return included, so a
// caller that must stay on one line tests for '\n' itself.
inline bool isBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Content that ends in a line feed gives an empty last element: "a\n" becomes "a" and "".
// joinLines removes it again.
QList<QByteArray> splitLines(const QByteArray& content) { return content.split('\n'); }

// The result ends in one line feed, or is empty when no line holds anything. Content without a
// final line feed, or with empty lines at its end, therefore comes back different even when no
// value was edited.
QByteArray joinLines(QList<QByteArray> lines)
{
    while (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    QByteArray out;
    for (const QByteArray& line : lines) {
        out += line;
        out += '\n';
    }
    return out;
}

// Missing keys follow the last line that holds anything.
void dropEmptyTail(QList<QByteArray>& lines)
{
    while (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
}

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

} // namespace

// Works on the whole content rather than on split lines, so the bytes outside the replaced value
// stay as they are. With key "net.x" and "net.x = 0\n", the blank is at 5, '=' at 6 and the value
// at 8; the bytes from 8 up to the line feed at 9 are replaced.
QByteArray setConfigValue(QByteArray content, const QByteArray& key, const QByteArray& value)
{
    const int size = content.size();
    int from = 0;
    while (!key.isEmpty()) {
        const int at = content.indexOf(key, from);
        if (at < 0) {
            break;
        }
        // Set before the checks, so that each "continue" below moves the search on and the loop
        // comes to an end.
        from = at + 1;
        if (at > 0 && content.at(at - 1) == '#') {
            continue;
        }
        int pos = at + key.size();
        // A blank must follow the key directly; this keeps a longer name that merely starts with
        // the key from being taken for it.
        if (pos >= size || !isBlank(content.at(pos))) {
            continue;
        }
        // Blanks between key and '=' on the same line only.
        while (pos < size && isBlank(content.at(pos)) && content.at(pos) != '\n') {
            ++pos;
        }
        if (pos >= size || content.at(pos) != '=' || pos == size - 1) {
            from = pos > at ? pos : at + 1;
            continue;
        }
        ++pos;
        // The value begins after the blanks behind '=', but never on the
        // next line: "key =" with nothing after it has an empty value, and
        // the next line's value is not taken for it.
        while (pos < size && isBlank(content.at(pos)) && content.at(pos) != '\n') {
            ++pos;
        }
        int end = content.indexOf('\n', pos);
        if (end < 0) {
            end = size;
        }
        // The old value reaches to the line feed, so a remark behind it on the same line goes too.
        // The line feed itself stays. The size taken at the top no longer fits after this, which
        // is why the function returns at once.
        content.replace(pos, end - pos, value);
        return content;
    }
    content += key + " = " + value + '\n';
    return content;
}

// Lines are walked from the top and each one takes at most one pair, so the first fitting line of
// a key gets the value and later ones stay as they are. The result is true in all cases; what was
// not found shows only in the log.
bool modifyConfStr(const log4cxx::LoggerPtr& logger, const QByteArray& content, QByteArray& output, Pairs& pairs)
{
    QList<QByteArray> lines = splitLines(content);
    for (QByteArray& line : lines) {
        for (int i = 0; i < pairs.size(); ++i) {
            const QByteArray& key = pairs.at(i).first;
            const int at = line.indexOf(key);
            if (key.isEmpty() || at < 0) {
                continue;
            }
            int pos = at + key.size();
            // The blank is what separates key and value here, and it also keeps "key2 x" from
            // matching "key".
            if (pos >= line.size() || !isBlank(line.at(pos))) {
                continue;
            }
            while (pos < line.size() && isBlank(line.at(pos))) {
                ++pos;
            }
            const int hash = line.indexOf('#');
            // Refuses a line whose '#' comes before the value or stands where the value would
            // begin: "#key 1" and "key #1" are both left alone. A '#' further right does not
            // matter, and that remark is dropped with the old value.
            if (hash >= 0 && hash <= pos) {
                continue;
            }
            line = line.left(pos) + pairs.at(i).second;
            // The reference key points into the removed pair, and the indexes behind i shift down,
            // so the inner loop has to be left here.
            pairs.removeAt(i);
            break;
        }
    }
    // Only done when something will be appended, so that the new lines join the last filled line
    // without a gap.
    if (!pairs.isEmpty()) {
        dropEmptyTail(lines);
    }
    for (const auto& pair : pairs) {
        TRACK_LOG_WARN(logger, "'" << pair.first.constData() << "' not found on configuration");
        lines.append(pair.first + '\t' + pair.second);
    }
    pairs.clear();
    output = joinLines(lines);
    return true;
}

// Walks the lines from the last to the first, so with "a=1" above "a=2" the second is edited and
// the first stays. The path serves the warnings alone; no file is opened.
QByteArray modifyDaemonContent(const log4cxx::LoggerPtr& logger, const QString& path, const QByteArray& content,
                               Pairs& pairs)
{
    QList<QByteArray> lines = splitLines(content);
    for (int n = lines.size() - 1; n >= 0 && !pairs.isEmpty(); --n) {
        QByteArray& line = lines[n];
        if (line.isEmpty()) {
            continue;
        }
        for (int i = 0; i < pairs.size(); ++i) {
            const QByteArray& key = pairs.at(i).first;
            const int at = line.indexOf(key);
            // The key must begin the line or follow a blank, so "xkey=1" and "#key=1" do not match
            // "key". "# key=1" passes here and is refused by the comment check further down.
            if (key.isEmpty() || at < 0 || (at > 0 && !isBlank(line.at(at - 1)))) {
                continue;
            }
            int pos = at + key.size();
            while (pos < line.size() && isBlank(line.at(pos))) {
                ++pos;
            }
            // A key may bring its own '=', for options such as "a=b". A key without one needs an
            // '=' behind it on the line, or the line does not qualify.
            if (!key.contains('=')) {
                if (pos >= line.size() || line.at(pos) != '=') {
                    continue;
                }
                ++pos;
                while (pos < line.size() && isBlank(line.at(pos))) {
                    ++pos;
                }
            }
            // Takes an '=' that follows a key with its own '='. For key "a=b" and the line "a=b =
            // 3", pos moves from 3 over the blank to '=' at 4 and on to the value at 6, and "a=b =
            // " is kept.
            if (pos < line.size() && line.at(pos) == '=') {
                ++pos;
                while (pos < line.size() && isBlank(line.at(pos))) {
                    ++pos;
                }
            }
            const int hash = line.indexOf('#');
            const int semicolon = line.indexOf(';');
            // Both '#' and ';' start a remark here. A line is passed over when either stands
            // before the value or at its first byte.
            if ((hash >= 0 && pos >= hash) || (semicolon >= 0 && pos >= semicolon)) {
                continue;
            }
            // Everything up to the value keeps its spelling, indentation and blanks around '='
            // included; the rest of the line, with a remark at its end, is replaced.
            line = line.left(pos) + pairs.at(i).second;
            pairs.removeAt(i);
            break;
        }
    }
    if (!pairs.isEmpty()) {
        dropEmptyTail(lines);
    }
    for (const auto& pair : pairs) {
        TRACK_LOG_WARN(logger, "'" << pair.first.constData() << "' not found on '" << path << "' config file");
        // The '=' is added only if the key has none: key "a" and key "a=" both give "a=3" for the
        // value 3.
        lines.append(pair.first + (pair.first.contains('=') ? QByteArray() : QByteArray("=")) + pair.second);
    }
    pairs.clear();
    return joinLines(lines);
}

// The pairs are empty after each way out, failures included, so a caller that wants to try again
// has to build them anew. The mode takes effect only with a write; when the content is equal, the
// file keeps the mode it has.
bool modifyConfFile(const log4cxx::LoggerPtr& logger, const QString& path, Pairs& pairs, bool& changed, int mode)
{
    changed = false;
    QByteArray content;
    QString error;
    switch (readFile(path, content, error)) {
    case ReadResult::Missing:
        pairs.clear();
        TRACK_LOG_ERROR(logger, "File '" << path << "' does not exist.");
        return false;
    case ReadResult::Failed:
        pairs.clear();
        reportOpenError(path, error);
        return false;
    case ReadResult::Read:
        break;
    }
    const QByteArray edited = modifyDaemonContent(logger, path, content, pairs);
    // Set before the write, so changed can be true together with a false result when replaceFile
    // fails.
    changed = edited != content;
    if (!changed) {
        return true;
    }
    if (!replaceFile(path, edited, mode, error)) {
        reportOpenError(path, error);
        return false;
    }
    return true;
}

// Nothing of the old file is merged; it is read for the comparison only. A missing file is no
// failure: it counts as empty, and since the new content never is, the file gets created.
bool modifWpaSupplicantConfFile(const log4cxx::LoggerPtr& logger, const QString& path, const QByteArray& ssid,
                                const QByteArray& psk, bool& changed)
{
    changed = false;
    QByteArray old;
    QString error;
    switch (readFile(path, old, error)) {
    case ReadResult::Missing:
        TRACK_LOG_WARN(logger, "File '" << path << "' does not exist.");
        old.clear();
        break;
    case ReadResult::Failed:
        reportOpenError(path, error);
        return false;
    case ReadResult::Read:
        break;
    }
    // The SSID is put in quotes and the key is not. wpa_supplicant reads an unquoted psk as 64
    // hexadecimal digits, so a passphrase would have to arrive with its quotes.
    const QByteArray content = "network={\n\tssid=\"" + ssid + "\"\n\tpsk=" + psk + "\n}\n";
    changed = content != old;
    if (!changed) {
        return true;
    }
    if (!replaceFile(path, content, kSecretFileMode, error)) {
        reportOpenError(path, error);
        return false;
    }
    return true;
}

// Content is filled only for Read and empty otherwise; errorText is set only for Failed. A link
// whose target does not exist counts as Missing, because the existence test follows links.
ReadResult readFile(const QString& path, QByteArray& content, QString& errorText)
{
    content.clear();
    QFile file(path);
    if (!file.exists()) {
        return ReadResult::Missing;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        errorText = file.errorString();
        return ReadResult::Failed;
    }
    content = file.readAll();
    // readAll has no failure result of its own, so the error state is asked for. A partly read
    // file is dropped; otherwise an editor would write the shortened text back.
    if (file.error() != QFileDevice::NoError) {
        errorText = file.errorString();
        content.clear();
        return ReadResult::Failed;
    }
    return ReadResult::Read;
}

bool resolveLinkedFile(const QString& path, QString& target, QString& errorText)
{
    // A managed file may be a link into the persistent partition (the host
    // name, for one): the link stays, and what it names is replaced, when
    // that lies where the device keeps configuration files.
    target = path;
    // Follows up to eight links one by one; a ninth, or a circle, ends in the error. symLinkTarget
    // gives an absolute path, so relative links need no further care.
    for (int depth = 0; QFileInfo(target).isSymLink(); ++depth) {
        if (depth == 8) {
            errorText = QStringLiteral("too many levels of symbolic links");
            return false;
        }
        target = QFileInfo(target).symLinkTarget();
    }
    if (target == path) {
        return true;
    }
    // The canonical form resolves links and ".." in the directory part, so the comparison below
    // sees where the file really lies. It is empty for a directory that does not exist, and the
    // link is then refused.
    const QString directory = QFileInfo(QFileInfo(target).absolutePath()).canonicalFilePath();
    if (!directory.isEmpty()) {
        for (const char* place : {"/etc", "/mnt", "/run"}) {
            const QString root = QFileInfo(oxPath(QString::fromLatin1(place))).canonicalFilePath();
            // An empty root must be skipped: with the '/' added it would be a prefix of any
            // absolute path. The '/' also keeps "/etcetera" from passing as below "/etc".
            if (!root.isEmpty() && (directory == root || directory.startsWith(root + QLatin1Char('/')))) {
                target = directory + QLatin1Char('/') + QFileInfo(target).fileName();
                return true;
            }
        }
    }
    errorText = QStringLiteral("a symbolic link to '%1', outside the places of configuration files; not replaced")
                    .arg(target);
    return false;
}

bool replaceFile(const QString& linkPath, const QByteArray& content, int mode, QString& errorText)
{
    QString path;
    if (!resolveLinkedFile(linkPath, path, errorText)) {
        return false;
    }
    const QByteArray target = QFile::encodeName(path);
    const QFileInfo info(path);
    const QByteArray directory = QFile::encodeName(info.absolutePath());
    struct stat old {};
    const bool hasOld = ::stat(target.constData(), &old) == 0;
    // The mask 07777 removes the file type from st_mode and leaves the permission bits, with
    // set-id and sticky.
    const mode_t newMode = mode >= 0 ? mode_t(mode) : (hasOld ? (old.st_mode & 07777) : kPlainFileMode);

    if (!QDir().mkpath(info.absolutePath())) {
        errorText = QStringLiteral("cannot create the directory");
        return false;
    }
    // The temporary file lies in the target's directory because rename cannot cross file systems.
    QByteArray temporary = directory + "/." + QFile::encodeName(info.fileName()) + ".XXXXXX";
    // mkstemp writes the chosen name over the X's in this buffer, so temporary holds the real name
    // for the later unlink and rename.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        errorText = systemError(errno);
        return false;
    }
    // The error comes in by value: close and unlink may change errno before the text is made.
    // Valid only while fd is open.
    auto fail = [&](int error) {
        errorText = systemError(error);
        ::close(fd);
        ::unlink(temporary.constData());
        return false;
    };
    // The mode first: a secret never lies in a file that others may read.
    if (::fchmod(fd, newMode) != 0) {
        return fail(errno);
    }
    if (hasOld && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
            return fail(errno);
        }
    }
    const char* data = content.constData();
    qint64 left = content.size();
    // write may take fewer bytes than offered, so data and left advance by what was really
    // written. An interrupted call is repeated.
    while (left > 0) {
        const ssize_t n = ::write(fd, data, std::size_t(left));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno);
        }
        if (n == 0) {
            return fail(EIO);
        }
        data += n;
        left -= n;
    }
    // Must come before the rename. Otherwise a power loss could leave the new name on a file whose
    // data never reached the disk.
    if (::fsync(fd) != 0) {
        return fail(errno);
    }
    // Does not go through fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        errorText = systemError(error);
        return false;
    }
    if (::rename(temporary.constData(), target.constData()) != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        errorText = systemError(error);
        return false;
    }
    // Makes the rename itself durable. The new file is already in place by now, so a failure here
    // does not change the result.
    const int dir = ::open(directory.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// Write failures of both file functions are reported in this wording too. The source position
// passed on is the one here, not the caller's.
void reportOpenError(const QString& path, const QString& errorText)
{
    ErrorManagement::Error(ErrorTypeStop, ErrorCodeOpenFailed, QStringLiteral(__FILE__), __LINE__,
                           ("Cannot open file '" + path + "': " + errorText + ".").toStdString());
}

} // namespace netedit
