#pragma once
// The database description (database.xml): which file on the SD card holds
// the logger database, which schema version it has and which logbooks it
// keeps. The file is read once per initialize(); anything unexpected in it
// refuses the description with a readable reason.

#include <QString>
#include <QStringList>

struct DatabaseDescription
{
    static constexpr int SchemaVersion = 1;
    static constexpr int DefaultBusyTimeoutMs = 5000;

    QString fileName;
    int schemaVersion = 0;
    int busyTimeoutMs = DefaultBusyTimeoutMs;
    QStringList logbooks;

    // False with the reason in error when the file is missing, unreadable,
    // no well-formed description, or names something this library cannot
    // take (another schema version, a file name with a path in it).
    static bool read(const QString& path, DatabaseDescription& out, QString& error);
};
