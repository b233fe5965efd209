#pragma once
// Names and identifiers of the machine's running processes, from /proc.

#include <QList>
#include <QString>

#include <sys/types.h>

class ProcessInfo
{
public:
    // Name of the process (its "comm"), empty when it does not exist.
    static QString getProcessName(pid_t pid);
    // Name of one thread of a process, empty when it does not exist.
    static QString getThreadName(pid_t pid, pid_t tid);
    // Identifiers of the running processes with exactly this name.
    static QList<pid_t> getPidListByName(const QString& name);
};
