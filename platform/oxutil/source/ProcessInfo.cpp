/*
 * Reads process and thread names from the comm entries below /proc through one helper, which gives
 * an empty string when the entry cannot be opened.
 */
#include "ProcessInfo.h"

#include <QDir>
#include <QFile>

namespace {

QString readComm(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QString();
    }
    // The kernel ends the name with a newline, which would defeat the exact comparison in
    // getPidListByName.
    return QString::fromLocal8Bit(file.readAll()).trimmed();
}

} // namespace

QString ProcessInfo::getProcessName(pid_t pid)
{
    if (pid <= 0) {
        return QString();
    }
    return readComm(QStringLiteral("/proc/%1/comm").arg(pid));
}

QString ProcessInfo::getThreadName(pid_t pid, pid_t tid)
{
    if (pid <= 0 || tid <= 0) {
        return QString();
    }
    return readComm(QStringLiteral("/proc/%1/task/%2/comm").arg(pid).arg(tid));
}

QList<pid_t> ProcessInfo::getPidListByName(const QString& name)
{
    QList<pid_t> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool ok = false;
        const int pid = entry.toInt(&ok);
        // Entries such as "self" are not numbers and drop out here. A process that ended since the
        // listing reads as an empty name.
        if (ok && pid > 0 && readComm(QStringLiteral("/proc/%1/comm").arg(pid)) == name) {
            pids.append(pid);
        }
    }
    return pids;
}
