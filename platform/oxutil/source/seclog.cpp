/*
 * Sends each audit entry to syslog and, if OX_SECLOG_FILE names a file, appends it there as one
 * line of compact JSON. The result tells only whether the arguments were accepted: a file that
 * cannot be opened still gives 0.
 */
#include "seclog.h"

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <syslog.h>

int seclog(int level, const char* host, std::size_t hostLength, const char* user, std::size_t userLength,
           const char* text, std::size_t textLength)
{
    // Null with length 0 counts as an empty text; null with any other length is refused before
    // anything is logged.
    if ((host == nullptr && hostLength != 0) || (user == nullptr && userLength != 0) ||
        (text == nullptr && textLength != 0)) {
        return -1;
    }
    const QByteArray h(host ? host : "", static_cast<int>(hostLength));
    const QByteArray u(user ? user : "", static_cast<int>(userLength));
    const QByteArray t(text ? text : "", static_cast<int>(textLength));

    // %s with explicit precision: the texts are not NUL-terminated and never a format.
    syslog(LOG_AUTH | (level & LOG_PRIMASK), "host=%.*s user=%.*s %.*s", h.size(), h.constData(), u.size(),
           u.constData(), t.size(), t.constData());

    const QByteArray file = qgetenv("OX_SECLOG_FILE");
    if (!file.isEmpty()) {
        // Held until the QFile below is closed and flushed, so that entries from two threads of
        // this process do not mix.
        static std::mutex mutex;
        std::lock_guard<std::mutex> lock(mutex);
        QJsonObject entry;
        // The level is stored as passed, while syslog gets only its priority bits: 13 is stored as
        // 13 but logged with priority 5.
        entry.insert("level", level);
        entry.insert("host", QString::fromUtf8(h));
        entry.insert("user", QString::fromUtf8(u));
        entry.insert("text", QString::fromUtf8(t));
        // An audit log: readable by owner and group only, whatever the
        // process's file-creation mask.
        const int fd = ::open(file.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (fd >= 0) {
            QFile out;
            // On success the QFile owns the descriptor and closes it; otherwise it is closed by
            // hand.
            if (out.open(fd, QIODevice::Append | QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
                out.write(QJsonDocument(entry).toJson(QJsonDocument::Compact));
                out.write("\n");
            } else {
                ::close(fd);
            }
        }
    }
    return 0;
}
