/*
 * Reads, checks and rewrites the JSON files of the configuration store and of the measured-value
 * table. Reading goes from the whole file through a JSON parse to a strict check of each member,
 * and a result reaches the caller only when the entire text is good. Changes go through
 * modifyConfigFile, which holds one lock per directory from the first read to the final rename, so
 * that two writers cannot lose each other's work. Beside a file lies a copy of its last content
 * that parsed, refreshed under the same lock. Failures come back as a status or false, with a
 * reason and, where one can be found, a line and column.
 */
#include "ConfigFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSaveFile>

#include <cmath>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace oxdata {
namespace detail {

namespace {

// Line and column (1-based) of a byte offset into text.
void locate(const QByteArray& text, int offset, ParseError* error)
{
    if (offset < 0) {
        offset = 0;
    }
    if (offset > text.size()) {
        offset = text.size();
    }
    int line = 1;
    int lineStart = 0;
    for (int i = 0; i < offset; ++i) {
        if (text.at(i) == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    error->line = line;
    error->column = offset - lineStart + 1;
}

// Where a member name first appears in the text, as the place of an error
// found after parsing (QJsonDocument keeps no positions).
void locateName(const QByteArray& text, const QByteArray& name, ParseError* error)
{
    // The quotes are part of the search, so that looking for rate does not stop inside "rate2".
    const int at = text.indexOf('"' + name + '"');
    if (at >= 0) {
        locate(text, at, error);
    } else {
        error->line = 0;
        error->column = 0;
    }
}

// Sets the reason only and leaves line and column as they are, so the place must be set
// separately. The constant false lets a caller record the reason and give up in one statement.
bool fail(ParseError* error, const QString& reason)
{
    if (error) {
        error->reason = reason;
    }
    return false;
}

// Plain ASCII ranges, independent of the locale: the bytes of a multi-byte UTF-8 character are
// refused. The dot is left out because isValidKey treats it as the separator of parts.
bool isKeyChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Writes *status only on failure, so callers start it at Ok. A missing file is kept apart from an
// unreadable one and sets no reason, because modifyConfigFile takes it as an empty start rather
// than an error.
bool readWholeFile(const QString& path, QByteArray* text, ReadStatus* status, ParseError* error)
{
    QFile file(path);
    if (!file.exists()) {
        *status = ReadStatus::Missing;
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *status = ReadStatus::Bad;
        fail(error, QStringLiteral("cannot be read: %1").arg(file.errorString()));
        return false;
    }
    *text = file.readAll();
    return true;
}

// Parses text as a JSON object; false with position and reason otherwise.
bool parseObject(const QByteArray& text, QJsonObject* object, ParseError* error)
{
    // Checked before the parser runs, so that an empty or blank file gets a plain reason of its
    // own.
    if (text.trimmed().isEmpty()) {
        error->line = 1;
        error->column = 1;
        return fail(error, QStringLiteral("the file is empty"));
    }
    QJsonParseError jsonError;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &jsonError);
    if (jsonError.error != QJsonParseError::NoError) {
        locate(text, jsonError.offset, error);
        return fail(error, jsonError.errorString());
    }
    // The parser also accepts a list at the top level: the text [1] gets past the syntax check and
    // is refused here.
    if (!doc.isObject()) {
        error->line = 1;
        error->column = 1;
        return fail(error, QStringLiteral("the top level must be an object"));
    }
    *object = doc.object();
    return true;
}

} // namespace

QString ParseError::where() const
{
    if (line <= 0) {
        return reason;
    }
    // The reason is filled in last: a percent sign with a digit inside it would otherwise be taken
    // as a placeholder by a following arg().
    return QStringLiteral("line %1, column %2: %3").arg(line).arg(column).arg(reason);
}

// Accepts 1 to 1024 bytes of non-empty parts joined by single dots. partStart is true while the
// current part has no character yet, which refuses ".a" and "a..b" at the offending dot and "a."
// at the final return.
bool isValidKey(const QByteArray& key)
{
    if (key.isEmpty() || key.size() > 1024) {
        return false;
    }
    bool partStart = true;
    for (char c : key) {
        if (c == '.') {
            if (partStart) {
                return false;
            }
            partStart = true;
        } else if (isKeyChar(c)) {
            partStart = false;
        } else {
            return false;
        }
    }
    return !partStart;
}

// The first element decides between a flat list and a list of rows, and its kind binds all the
// others. [1,2,3] gives 3 rows, 1 column and flat set; [[1,2],[3,4]] gives 2 rows and 2 columns;
// [1,[2]] and [[1],2] are refused. The shape may be null for a mere check and is written only on
// success.
bool arrayShape(const QJsonValue& value, ArrayShape* shape)
{
    if (!value.isArray()) {
        return false;
    }
    const QJsonArray array = value.toArray();
    if (array.isEmpty()) {
        return false;
    }
    ArrayShape s;
    const QJsonValue first = array.at(0);
    if (first.isArray()) {
        const QJsonArray firstRow = first.toArray();
        if (firstRow.isEmpty()) {
            return false;
        }
        s.rows = array.size();
        s.columns = firstRow.size();
        // When numbers is false the elements must be texts. A list of bools therefore fails on its
        // first element in the loop below, without a test of its own.
        s.numbers = firstRow.at(0).isDouble();
        for (const QJsonValue& row : array) {
            if (!row.isArray() || row.toArray().size() != s.columns) {
                return false;
            }
            for (const QJsonValue& element : row.toArray()) {
                if (s.numbers ? !element.isDouble() : !element.isString()) {
                    return false;
                }
            }
        }
    } else {
        s.flat = true;
        s.rows = array.size();
        s.columns = 1;
        s.numbers = first.isDouble();
        for (const QJsonValue& element : array) {
            if (s.numbers ? !element.isDouble() : !element.isString()) {
                return false;
            }
        }
    }
    if (shape) {
        *shape = s;
    }
    return true;
}

// An empty answer means the value may be stored; otherwise the text is the reason, which
// parseConfigDocument puts behind the key name.
QString checkValue(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::String:
    case QJsonValue::Bool:
        return QString();
    case QJsonValue::Double:
        // JSON has no notation for NaN or infinity, so such a number could not be read back from a
        // file.
        return std::isfinite(value.toDouble()) ? QString() : QStringLiteral("the number is not finite");
    case QJsonValue::Array:
        if (!arrayShape(value, nullptr)) {
            return QStringLiteral("an array must be a non-empty list of numbers or of texts, or a list of rows "
                                  "of equal length holding only numbers or only texts");
        }
        return QString();
    case QJsonValue::Null:
        return QStringLiteral("null is not a value");
    case QJsonValue::Object:
        return QStringLiteral("an object is not a value");
    default:
        return QStringLiteral("unsupported value");
    }
}

QString valueKind(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return QStringLiteral("text");
    case QJsonValue::Double:
        return QStringLiteral("number");
    case QJsonValue::Bool:
        return QStringLiteral("bool");
    case QJsonValue::Array:
        return QStringLiteral("array");
    default:
        return QStringLiteral("unsupported");
    }
}

// All or nothing: members are gathered in a local document, and *doc is assigned only after the
// last one passed, so one bad key rejects the whole text and leaves *doc alone. The three members
// are all optional, so {} gives an empty document. The error may be null.
bool parseConfigDocument(const QByteArray& text, ConfigDocument* doc, ParseError* error)
{
    ParseError local;
    ParseError* e = error ? error : &local;
    QJsonObject object;
    if (!parseObject(text, &object, e)) {
        return false;
    }
    ConfigDocument result;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QString member = it.key();
        if (member == QLatin1String("format")) {
            // Only the number 1 will do, also when written as 1.0; the text "1" is refused.
            if (!it.value().isDouble() || it.value().toDouble() != 1.0) {
                locateName(text, "format", e);
                return fail(e, QStringLiteral("\"format\" must be 1"));
            }
        } else if (member == QLatin1String("values")) {
            if (!it.value().isObject()) {
                locateName(text, "values", e);
                return fail(e, QStringLiteral("\"values\" must be an object of keys"));
            }
            const QJsonObject values = it.value().toObject();
            for (auto v = values.constBegin(); v != values.constEnd(); ++v) {
                const QByteArray key = v.key().toUtf8();
                if (!isValidKey(key)) {
                    locateName(text, key, e);
                    return fail(e, QStringLiteral("\"%1\" is not a valid key").arg(v.key()));
                }
                const QString problem = checkValue(v.value());
                if (!problem.isEmpty()) {
                    locateName(text, key, e);
                    return fail(e, QStringLiteral("key \"%1\": %2").arg(v.key(), problem));
                }
                result.values.insert(key, v.value());
            }
        } else if (member == QLatin1String("channels")) {
            if (!it.value().isArray()) {
                locateName(text, "channels", e);
                return fail(e, QStringLiteral("\"channels\" must be a list of channel names"));
            }
            for (const QJsonValue& c : it.value().toArray()) {
                const QByteArray name = c.toString().toUtf8();
                if (!c.isString() || !isValidKey(name)) {
                    locateName(text, "channels", e);
                    return fail(e, QStringLiteral("\"channels\" holds an entry that is not a channel name"));
                }
                // The map serves as a set, so a channel listed twice is kept once.
                result.channels.insert(name, true);
            }
        } else {
            // Unknown members are an error rather than ignored: a misspelt "value" would otherwise
            // silently drop all the keys below it.
            locateName(text, member.toUtf8(), e);
            return fail(e, QStringLiteral("unknown member \"%1\" (expected \"values\", \"channels\" or \"format\")")
                               .arg(member));
        }
    }
    *doc = result;
    return true;
}

// The counterpart of parseConfigDocument: it writes the one format number that the parser accepts,
// and "channels" only when there are some. Values are not checked again here.
QByteArray serializeConfigDocument(const ConfigDocument& doc)
{
    QJsonObject values;
    for (auto it = doc.values.constBegin(); it != doc.values.constEnd(); ++it) {
        values.insert(QString::fromUtf8(it.key()), it.value());
    }
    QJsonObject top;
    top.insert(QStringLiteral("format"), 1);
    top.insert(QStringLiteral("values"), values);
    if (!doc.channels.isEmpty()) {
        QJsonArray channels;
        for (auto it = doc.channels.constBegin(); it != doc.channels.constEnd(); ++it) {
            channels.append(QString::fromUtf8(it.key()));
        }
        top.insert(QStringLiteral("channels"), channels);
    }
    return QJsonDocument(top).toJson(QJsonDocument::Indented);
}

// Clears *doc first, so it is empty for both Missing and Bad. The status tells them apart: callers
// that write must not take a Bad file for an empty one.
ReadStatus readConfigFile(const QString& path, ConfigDocument* doc, ParseError* error)
{
    *doc = ConfigDocument();
    QByteArray text;
    ReadStatus status = ReadStatus::Ok;
    if (!readWholeFile(path, &text, &status, error)) {
        return status;
    }
    ConfigDocument parsed;
    if (!parseConfigDocument(text, &parsed, error)) {
        return ReadStatus::Bad;
    }
    *doc = parsed;
    return ReadStatus::Ok;
}

// Builds the table aside like parseConfigDocument, so one wrong field rejects all items and leaves
// *items alone. Fields absent from an item keep the defaults of MeasuredItem.
bool parseMeasuredValues(const QByteArray& text, QMap<QByteArray, MeasuredItem>* items, ParseError* error)
{
    ParseError local;
    ParseError* e = error ? error : &local;
    QJsonObject object;
    if (!parseObject(text, &object, e)) {
        return false;
    }
    QMap<QByteArray, MeasuredItem> result;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (it.key() == QLatin1String("format")) {
            continue;
        }
        if (it.key() != QLatin1String("items") || !it.value().isObject()) {
            locateName(text, it.key().toUtf8(), e);
            return fail(e, QStringLiteral("expected the member \"items\" holding an object of item names"));
        }
        const QJsonObject table = it.value().toObject();
        for (auto row = table.constBegin(); row != table.constEnd(); ++row) {
            // Characters outside Latin-1 become "?" in this conversion, which isValidKey then
            // refuses, so two different names cannot merge into one through the replacement.
            const QByteArray name = row.key().toLatin1();
            if (!isValidKey(name) || !row.value().isObject()) {
                locateName(text, row.key().toUtf8(), e);
                return fail(e, QStringLiteral("item \"%1\": expected a valid item name with an object").arg(row.key()));
            }
            MeasuredItem item;
            const QJsonObject fields = row.value().toObject();
            for (auto f = fields.constBegin(); f != fields.constEnd(); ++f) {
                const QString field = f.key();
                const QJsonValue v = f.value();
                // Accepts whole numbers from low up to the largest int and writes *out only then.
                // With low 0, 3.0 passes, while 3.5, -1 and 2147483648 are refused.
                auto wholeNumber = [&v](int low, int* out) {
                    if (!v.isDouble()) {
                        return false;
                    }
                    const double d = v.toDouble();
                    // The range must be tested before the cast, since converting a double that
                    // does not fit into an int is undefined behaviour.
                    if (d != std::floor(d) || d < low || d > 2147483647.0) {
                        return false;
                    }
                    *out = static_cast<int>(d);
                    return true;
                };
                bool ok = true;
                if (field == QLatin1String("interval")) {
                    ok = v.isDouble() && std::isfinite(v.toDouble()) && v.toDouble() >= 0.0;
                    // Assigned even when the check above failed; this does no harm, because a
                    // false ok returns below before the item enters the table.
                    item.interval = v.toDouble();
                } else if (field == QLatin1String("position")) {
                    // -1 is the lowest position taken; anything below it is a wrong value.
                    ok = wholeNumber(-1, &item.position);
                } else if (field == QLatin1String("valid")) {
                    ok = v.isBool();
                    item.valid = v.toBool();
                } else if (field == QLatin1String("quantity")) {
                    ok = wholeNumber(-2147483647, &item.quantity);
                } else if (field == QLatin1String("offset")) {
                    ok = wholeNumber(0, &item.offset);
                } else if (field == QLatin1String("width")) {
                    ok = wholeNumber(1, &item.width);
                } else {
                    locateName(text, row.key().toUtf8(), e);
                    return fail(e, QStringLiteral("item \"%1\": unknown field \"%2\"").arg(row.key(), field));
                }
                if (!ok) {
                    locateName(text, row.key().toUtf8(), e);
                    return fail(e, QStringLiteral("item \"%1\": field \"%2\" has a wrong value").arg(row.key(), field));
                }
            }
            result.insert(name, item);
        }
    }
    *items = result;
    return true;
}

// Empties *items first, so that Missing and Bad both leave an empty table instead of the caller's
// old one.
ReadStatus readMeasuredValuesFile(const QString& path, QMap<QByteArray, MeasuredItem>* items, ParseError* error)
{
    items->clear();
    QByteArray text;
    ReadStatus status = ReadStatus::Ok;
    if (!readWholeFile(path, &text, &status, error)) {
        return status;
    }
    return parseMeasuredValues(text, items, error) ? ReadStatus::Ok : ReadStatus::Bad;
}

namespace {

// An exclusive advisory lock on a file beside the configuration files,
// held by every writer for its read-modify-write.
class DirectoryLock
{
public:
    // Waits until the lock is free; held() must be asked afterwards, since opening or locking can
    // fail. A separate file is locked because a commit renames a new file over the configuration
    // file, and a lock on the replaced one would no longer keep others out. Each object opens the
    // file anew, so a second lock on the same directory within one thread would wait for ever.
    explicit DirectoryLock(const QString& directory)
    {
        const QByteArray path = QFile::encodeName(directory + QStringLiteral("/.lock"));
        mFd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
        if (mFd >= 0) {
            while (::flock(mFd, LOCK_EX) != 0) {
                // A signal may interrupt the wait, which is then taken up again; any other failure
                // closes the descriptor, so that held() answers false.
                if (errno != EINTR) {
                    ::close(mFd);
                    mFd = -1;
                    break;
                }
            }
        }
    }
    // The lock file itself stays in place: if it were removed, one writer could hold the old file
    // and another a newly created one at the same time.
    ~DirectoryLock()
    {
        if (mFd >= 0) {
            ::flock(mFd, LOCK_UN);
            ::close(mFd);
        }
    }
    bool held() const { return mFd >= 0; }

private:
    int mFd = -1;
};

} // namespace

namespace {

// The copy replaced by text unless it holds text already; the caller holds
// the directory lock.
bool writeLastGood(const QString& path, const QByteArray& text, QString* error)
{
    const QString copy = lastGoodPath(path);
    QFile existing(copy);
    // A copy that already matches is not written again, which spares the disk when the same
    // content is read repeatedly.
    if (existing.open(QIODevice::ReadOnly) && existing.readAll() == text) {
        return true;
    }
    existing.close();
    QSaveFile file(copy);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write %1: %2").arg(copy, file.errorString());
        return false;
    }
    // A copy of a file that may hold secrets: owner and group only.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                        QFileDevice::WriteUser | QFileDevice::ReadGroup);
    // The new content replaces the copy only in commit(). After a short write or a failed commit
    // the previous copy is still there.
    if (file.write(text) != text.size() || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(copy, file.errorString());
        return false;
    }
    return true;
}

} // namespace

QString lastGoodPath(const QString& path)
{
    return path + QStringLiteral(".last-good");
}

// Has the form that keepLastGood wants for its parses argument and drops both document and reason;
// measuredValuesParse does the same for the table of items.
bool configParses(const QByteArray& text)
{
    ConfigDocument doc;
    ParseError error;
    return parseConfigDocument(text, &doc, &error);
}

bool measuredValuesParse(const QByteArray& text)
{
    QMap<QByteArray, MeasuredItem> items;
    ParseError error;
    return parseMeasuredValues(text, &items, &error);
}

// Refreshes the copy from the file's present content. True also covers having nothing to copy: no
// directory, a file that cannot be opened, or one that does not parse. False means that the lock
// or the writing of the copy failed, with the reason in *error.
bool keepLastGood(const QString& path, const std::function<bool(const QByteArray&)>& parses, QString* error)
{
    const QString directory = QFileInfo(path).absolutePath();
    if (!QFileInfo(directory).isDir()) {
        return true;
    }
    DirectoryLock lock(directory);
    if (!lock.held()) {
        *error = QStringLiteral("cannot lock the directory %1").arg(directory);
        return false;
    }
    // Read again under the lock: a writer may have replaced the file since
    // the caller read it, and the copy is to be the file's present content.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return true;
    }
    const QByteArray text = file.readAll();
    // A broken file must not overwrite the copy, which then still holds the earlier good content.
    if (!parses(text)) {
        return true;
    }
    return writeLastGood(path, text, error);
}

// Runs change on the document read under the lock and puts the result in place atomically. The
// callback may cancel by returning false and should then set the reason itself. It must not call
// back into a function here that locks the same directory, or it would wait for itself. *written
// is set only on success.
bool modifyConfigFile(const QString& path, const std::function<bool(ConfigDocument&, QString*)>& change,
                      ConfigDocument* written, QString* error)
{
    const QFileInfo info(path);
    const QString directory = info.absolutePath();
    if (!QDir().mkpath(directory)) {
        *error = QStringLiteral("cannot create the directory %1").arg(directory);
        return false;
    }
    DirectoryLock lock(directory);
    if (!lock.held()) {
        *error = QStringLiteral("cannot lock the directory %1").arg(directory);
        return false;
    }
    ConfigDocument doc;
    ParseError parseError;
    const ReadStatus status = readConfigFile(path, &doc, &parseError);
    // Going on with the empty document that a Bad read leaves would replace the user's broken but
    // repairable file and lose all its keys.
    if (status == ReadStatus::Bad) {
        *error = QStringLiteral("%1 does not parse (%2); not changed").arg(path, parseError.where());
        return false;
    }
    const ConfigDocument before = doc;
    if (!change(doc, error)) {
        return false;
    }
    // An unchanged file is not rewritten. A missing one is written even when the document stayed
    // empty, so importing {} into a new path creates the file.
    if (status == ReadStatus::Ok && doc == before) {
        *written = doc;
        return true;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    // The files may hold secrets: readable by owner and group only.
    const QFileDevice::Permissions permissions =
        status == ReadStatus::Ok ? (QFile(path).permissions() & ~(QFileDevice::ReadOther | QFileDevice::WriteOther |
                                                                  QFileDevice::ExeOther))
                                 : (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                                    QFileDevice::WriteUser | QFileDevice::ReadGroup);
    // An existing file keeps its owner and group bits and loses those for others: 0644 becomes
    // 0640. A new file starts at 0640.
    file.setPermissions(permissions);
    const QByteArray text = serializeConfigDocument(doc);
    if (file.write(text) != text.size() || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    // The new content is the last good one; a copy that cannot be written
    // does not undo the change (the next reading keeps it again).
    QString copyError;
    writeLastGood(path, text, &copyError);
    *written = doc;
    return true;
}

// Reads and checks the import file completely before the target is touched, so a bad import
// changes nothing. The two counts tell what the import file holds, not how many entries differed
// from the target; they are set only on success.
bool importConfigFile(const QString& importPath, const QString& targetPath, int* keys, int* channels,
                      QString* error)
{
    ConfigDocument incoming;
    ParseError parseError;
    const ReadStatus status = readConfigFile(importPath, &incoming, &parseError);
    if (status == ReadStatus::Missing) {
        *error = QStringLiteral("%1: no such file").arg(importPath);
        return false;
    }
    if (status == ReadStatus::Bad) {
        *error = QStringLiteral("%1: %2; nothing imported").arg(importPath, parseError.where());
        return false;
    }
    ConfigDocument written;
    QString writeError;
    const bool ok = modifyConfigFile(
        targetPath,
        [&incoming](ConfigDocument& doc, QString*) {
            // Merges key by key, with the incoming value winning and other keys staying. A target
            // of a=1, b=2 and an import of b=3, c=4 give a=1, b=3, c=4, and *keys is 2.
            for (auto it = incoming.values.constBegin(); it != incoming.values.constEnd(); ++it) {
                doc.values.insert(it.key(), it.value());
            }
            for (auto it = incoming.channels.constBegin(); it != incoming.channels.constEnd(); ++it) {
                doc.channels.insert(it.key(), true);
            }
            return true;
        },
        &written, &writeError);
    if (!ok) {
        *error = writeError + QStringLiteral("; nothing imported");
        return false;
    }
    *keys = incoming.values.size();
    *channels = incoming.channels.size();
    return true;
}

QByteArray compactJson(const QJsonValue& value)
{
    // QJsonDocument takes only an object or a list at the top, so a single value travels inside a
    // list. The number 3.5 becomes [3.5], 5 bytes, of which mid(1, 3) keeps 3.5.
    QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // Strip the enclosing brackets of the one-element list.
    return text.mid(1, text.size() - 2);
}

// The reverse of compactJson, with the same wrapping in a list. The size test refuses empty text,
// which gives no element, and "1,2", which gives two. Only the syntax is checked: null and objects
// pass here, though checkValue refuses them.
bool parseJsonValue(const QByteArray& text, QJsonValue* value)
{
    QJsonParseError jsonError;
    const QJsonDocument doc = QJsonDocument::fromJson('[' + text + ']', &jsonError);
    if (jsonError.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1) {
        return false;
    }
    *value = doc.array().at(0);
    return true;
}

} // namespace detail
} // namespace oxdata
