/*
 * Reads the XML description of the logger database and checks it from the outside in: the path and
 * size first, then the XML itself, the root with its schema version, the database file and last
 * the logbooks. The first thing that does not fit ends the reading with a reason in error and the
 * answer false. Values are gathered in a local object and copied to the caller's only after the
 * last check, so a refused description leaves that object as it was.
 */
#include "DatabaseDescription.h"

#include <QDomDocument>
#include <QDomElement>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

namespace {

// A description is a few hundred bytes; anything far larger is not one.
constexpr qint64 MaxDescriptionSize = 64 * 1024;

bool fail(QString& error, const QString& path, const QString& reason)
{
    // Both texts go in with one arg() call, which replaces the markers in a single pass: a '%2'
    // that happens to stand in the path stays as it is.
    error = QStringLiteral("database description '%1' %2").arg(path, reason);
    return false;
}

// Both limits count as allowed, and white space around the number is ignored. value is written
// only on success, so a refused text leaves the caller's default in place.
bool parseInt(const QString& text, int minimum, int maximum, int& value)
{
    bool ok = false;
    const int v = text.trimmed().toInt(&ok, 10);
    if (!ok || v < minimum || v > maximum) {
        return false;
    }
    value = v;
    return true;
}

} // namespace

bool DatabaseDescription::read(const QString& path, DatabaseDescription& out, QString& error)
{
    if (path.isEmpty()) {
        error = QStringLiteral("no database description given");
        return false;
    }
    const QFileInfo info(path);
    if (!info.exists()) {
        return fail(error, path, QStringLiteral("not found"));
    }
    if (!info.isFile()) {
        return fail(error, path, QStringLiteral("is not a file"));
    }
    // Tested before readAll(), so an oversized file is refused without being loaded. 65536 bytes
    // still pass, 65537 do not.
    if (info.size() > MaxDescriptionSize) {
        return fail(error, path, QStringLiteral("is too large (%1 bytes)").arg(info.size()));
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return fail(error, path, QStringLiteral("cannot be read: %1").arg(file.errorString()));
    }
    const QByteArray content = file.readAll();

    QDomDocument doc;
    QString message;
    int line = 0;
    int column = 0;
    // The false turns namespace processing off, so the tag names compared below are the names as
    // written, prefix included.
    if (!doc.setContent(content, false, &message, &line, &column)) {
        return fail(error, path, QStringLiteral("is malformed: %1 at line %2, column %3").arg(message).arg(line).arg(column));
    }
    const QDomElement root = doc.documentElement();
    if (root.tagName() != QLatin1String("database")) {
        return fail(error, path, QStringLiteral("has the root element <%1>, expected <database>").arg(root.tagName()));
    }

    DatabaseDescription d;
    const QString schema = root.attribute(QStringLiteral("schema"));
    // parseInt must stand first: it fills d.schemaVersion, which the second test reads. A missing
    // attribute or "abc" fails the first test, "2" passes it and fails the second.
    if (!parseInt(schema, 1, 1000000, d.schemaVersion) || d.schemaVersion != SchemaVersion) {
        return fail(error, path,
                    QStringLiteral("has the schema version '%1'; this library keeps schema version %2")
                        .arg(schema)
                        .arg(SchemaVersion));
    }

    const QDomElement fileElement = root.firstChildElement(QStringLiteral("file"));
    if (fileElement.isNull() || !fileElement.nextSiblingElement(QStringLiteral("file")).isNull()) {
        return fail(error, path, QStringLiteral("must have exactly one <file> element"));
    }
    // A missing name attribute gives an empty string, which the pattern below refuses because it
    // needs at least one character.
    d.fileName = fileElement.attribute(QStringLiteral("name"));
    // The name is joined to the storage directory: it must stay a plain
    // file name there.
    static const QRegularExpression plainName(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.-]{0,99}$"));
    // The pattern already keeps out slashes and a leading dot; the second test also refuses two
    // dots in a row, as in "a..db".
    if (!plainName.match(d.fileName).hasMatch() || d.fileName.contains(QLatin1String(".."))) {
        return fail(error, path, QStringLiteral("names the database file '%1', which is no plain file name").arg(d.fileName));
    }
    // Without the attribute the default of 5000 ms stays. One that is present but wrong refuses
    // the whole description instead of falling back to the default.
    if (fileElement.hasAttribute(QStringLiteral("busyTimeoutMs"))) {
        const QString t = fileElement.attribute(QStringLiteral("busyTimeoutMs"));
        if (!parseInt(t, 0, 600000, d.busyTimeoutMs)) {
            return fail(error, path, QStringLiteral("has the busy timeout '%1'; expected 0 to 600000 ms").arg(t));
        }
    }

    static const QRegularExpression logbookName(QStringLiteral("^[a-z][a-z0-9_]{0,31}$"));
    QSet<QString> seen;
    const QDomElement logbooks = root.firstChildElement(QStringLiteral("logbooks"));
    // Without a <logbooks> element this starts from a null element, whose first child is null too:
    // the loop does not run, and an empty list is accepted.
    for (QDomElement e = logbooks.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        if (e.tagName() != QLatin1String("logbook")) {
            return fail(error, path, QStringLiteral("has <%1> among the logbooks").arg(e.tagName()));
        }
        const QString name = e.attribute(QStringLiteral("name"));
        if (!logbookName.match(name).hasMatch()) {
            return fail(error, path, QStringLiteral("has the logbook name '%1'; expected lower-case letters, digits and '_'").arg(name));
        }
        if (seen.contains(name)) {
            return fail(error, path, QStringLiteral("names the logbook '%1' twice").arg(name));
        }
        // The set only serves to find duplicates; the list keeps the names in the order of the
        // file.
        seen.insert(name);
        d.logbooks.append(name);
    }

    out = d;
    return true;
}
