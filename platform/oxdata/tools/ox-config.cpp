// ox-config: reads and changes the configuration store's files while the
// programs run; every running program takes the change up by itself.
//
//   ox-config get KEY
//   ox-config set [--file global|user|adjust] KEY VALUE
//   ox-config list [PREFIX]
//   ox-config import [--file global|user|adjust] FILE.json
//
// Exit codes: 0 done, 1 usage, 2 not found, 3 bad value or file.

#include "ConfigFiles.h"
#include "OxData.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>

using namespace oxdata;
using namespace oxdata::detail;

namespace {

// main returns these as the process's exit status, so a script can tell a missing key (2) from a
// refused value or file (3).
enum Exit { kOk = 0, kUsage = 1, kNotFound = 2, kBad = 3 };

// The mask has one fixed length, so a listing does not give away how long a secret is.
const char* const kMask = "********";

void say(FILE* stream, const QString& text)
{
    // Messages go out in the terminal's own encoding. Values printed by doGet and doList skip this
    // function and leave as UTF-8 bytes.
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fputc('\n', stream);
}

void error(const QString& text)
{
    say(stderr, QStringLiteral("ox-config: ") + text);
}

// Returns the exit code as well, so a command can end with "return usage()". The text goes to
// stderr and leaves stdout to results.
int usage()
{
    say(stderr, QStringLiteral("usage: ox-config get KEY\n"
                               "       ox-config set [--file global|user|adjust] KEY VALUE\n"
                               "       ox-config list [PREFIX]\n"
                               "       ox-config import [--file global|user|adjust] FILE.json\n"
                               "VALUE is read as JSON (number, true/false, \"text\", [[rows]]), else taken as text."));
    return kUsage;
}

// loadAll fills both maps with the same keys, so a key found in values has an entry in source: the
// number of the file its value came from.
struct Merged
{
    QMap<QByteArray, QJsonValue> values;
    QMap<QByteArray, int> source;
};

// Indexed by the numeric value of ConfigFile, which loadAll and parseFileOption cast to and from.
// The order is also the precedence, lowest first, so reordering the names would change both.
const char* const kFileNames[] = {"global", "user", "adjust"};

// The three files merged by precedence; a file that does not parse is
// reported and left out.
Merged loadAll()
{
    Merged merged;
    // Files are read in rising precedence and each insert replaces the earlier one. A key held by
    // global (0) and adjust (2) ends with adjust's value and source 2.
    for (int f = 0; f < 3; ++f) {
        const QString path = OxData::filePath(static_cast<ConfigFile>(f));
        ConfigDocument doc;
        ParseError parseError;
        // Only Bad leaves a file out; after any other status the merge goes on with whatever doc
        // holds.
        if (readConfigFile(path, &doc, &parseError) == ReadStatus::Bad) {
            // The programs do not see the file as this listing does: say
            // which copy they use.
            const QString copy = lastGoodPath(path);
            // The warning goes to stderr and the command carries on, so the output of get and list
            // stays usable. All three texts are filled in by one arg call, so a percent sign in
            // the path is not taken for a marker.
            error(QStringLiteral("warning: %1: %2; its values are left out here, while the running programs keep "
                                 "its last good content and a program that starts now uses %3")
                      .arg(path, parseError.where(),
                           QFileInfo::exists(copy) ? copy : QStringLiteral("none (no last good copy: the file counts as empty)")));
            continue;
        }
        for (auto it = doc.values.constBegin(); it != doc.values.constEnd(); ++it) {
            merged.values.insert(it.key(), it.value());
            merged.source.insert(it.key(), f);
        }
    }
    return merged;
}

// Takes the option and its value out of args, so that the callers can then count the remaining
// arguments: "--file adjust a.b 5" leaves "a.b 5". Without the option *file is untouched and the
// caller's default stands.
bool parseFileOption(QStringList* args, ConfigFile* file, bool* bad)
{
    *bad = false;
    // The option may stand anywhere among the arguments. Only the first one is taken out; a second
    // stays behind and makes the caller's count wrong, which ends in the usage text.
    const int at = args->indexOf(QStringLiteral("--file"));
    if (at < 0) {
        return true;
    }
    if (at + 1 >= args->size()) {
        *bad = true;
        return false;
    }
    const QString name = args->at(at + 1);
    bool found = false;
    for (int f = 0; f < 3; ++f) {
        if (name == QLatin1String(kFileNames[f])) {
            *file = static_cast<ConfigFile>(f);
            found = true;
        }
    }
    if (!found) {
        *bad = true;
        return false;
    }
    // The name goes first: removing the option before it would move the name down to position at.
    args->removeAt(at + 1);
    args->removeAt(at);
    return true;
}

// Text comes out bare, without JSON quotes, so that a script can use the result of get directly;
// other kinds come out as JSON.
QByteArray printable(const QJsonValue& value)
{
    return value.isString() ? value.toString().toUtf8() : compactJson(value);
}

int doGet(const QStringList& args)
{
    if (args.size() != 1) {
        return usage();
    }
    const QByteArray key = args.at(0).toUtf8();
    const Merged merged = loadAll();
    auto it = merged.values.constFind(key);
    if (it == merged.values.constEnd()) {
        error(QStringLiteral("no key '%1'").arg(args.at(0)));
        return kNotFound;
    }
    // Asked for by name: a secret is shown too.
    const QByteArray text = printable(it.value());
    // Written by length as UTF-8, not through say, so the bytes do not depend on the terminal's
    // encoding.
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
    std::fputc('\n', stdout);
    return kOk;
}

int doList(const QStringList& args)
{
    if (args.size() > 1) {
        return usage();
    }
    // The prefix as a user types it: whole parts ("rms.rms") or the start
    // of the last one ("rms.rms.Nom", "networking.lan.MbTcp").
    const QByteArray prefix = args.isEmpty() ? QByteArray() : args.at(0).toUtf8();
    const Merged merged = loadAll();
    int shown = 0;
    // A QMap is walked in key order, so the listing is sorted. An empty prefix matches each key.
    for (auto it = merged.values.constBegin(); it != merged.values.constEnd(); ++it) {
        const QByteArray& key = it.key();
        if (!key.startsWith(prefix)) {
            continue;
        }
        // Unlike get, the listing keeps the quotes around text, so the text "5" and the number 5
        // can be told apart.
        const QByteArray value = OxData::isSecretKey(key) ? QByteArray(kMask) : compactJson(it.value());
        const QByteArray line = key + " = " + value + "  (" + kFileNames[merged.source.value(key)] + ")\n";
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
        ++shown;
    }
    // Nothing to show counts as not found and gives exit code 2, also for an empty store without a
    // prefix.
    if (shown == 0) {
        error(prefix.isEmpty() ? QStringLiteral("no keys") : QStringLiteral("no keys beginning with '%1'").arg(args.at(0)));
        return kNotFound;
    }
    return kOk;
}

// The value of "set": JSON when it parses as such, else the text itself. A
// key that holds text keeps text; a key of another kind keeps its kind.
bool interpretValue(const QByteArray& key, const QByteArray& text, const Merged& merged, QJsonValue* value,
                    QString* problem)
{
    QJsonValue parsed;
    const bool isJson = parseJsonValue(text, &parsed);
    auto existing = merged.values.constFind(key);
    // For a key that holds text, 123 is stored as the text "123", and only a quoted JSON string is
    // unwrapped. For a new key the same 123 becomes a number.
    if (existing != merged.values.constEnd() && existing.value().isString()) {
        *value = isJson && parsed.isString() ? parsed : QJsonValue(QString::fromUtf8(text));
    } else if (isJson) {
        *value = parsed;
    } else {
        *value = QString::fromUtf8(text);
    }
    const QString check = checkValue(*value);
    if (!check.isEmpty()) {
        *problem = check;
        return false;
    }
    // The kind is compared with the merged value, which may come from another file than the one
    // being written. A new key has nothing to match and may take any kind that checkValue accepts.
    if (existing != merged.values.constEnd() && valueKind(existing.value()) != valueKind(*value)) {
        *problem = QStringLiteral("the key holds %1, the new value is %2")
                       .arg(valueKind(existing.value()), valueKind(*value));
        return false;
    }
    return true;
}

// args is a copy because parseFileOption removes the option from it. Key and value are both
// checked before the file is touched.
int doSet(QStringList args)
{
    ConfigFile file = ConfigFile::User;
    bool bad = false;
    if (!parseFileOption(&args, &file, &bad) || args.size() != 2) {
        return usage();
    }
    const QByteArray key = args.at(0).toUtf8();
    if (!isValidKey(key)) {
        error(QStringLiteral("'%1' is not a valid key").arg(args.at(0)));
        return kBad;
    }
    const Merged merged = loadAll();
    QJsonValue value;
    QString problem;
    // The value itself is never echoed: it may be a secret.
    if (!interpretValue(key, args.at(1).toUtf8(), merged, &value, &problem)) {
        error(QStringLiteral("bad value for '%1': %2").arg(args.at(0), problem));
        return kBad;
    }
    ConfigDocument written;
    QString writeError;
    // The callback puts one key into the document it is given, so the file's other keys stay as
    // they are in that document.
    const bool ok = modifyConfigFile(
        OxData::filePath(file),
        [&key, &value](ConfigDocument& doc, QString*) {
            doc.values.insert(key, value);
            return true;
        },
        &written, &writeError);
    if (!ok) {
        error(writeError);
        return kBad;
    }
    // merged dates from before the write, but the write touched only the chosen file, so a higher
    // file's claim still holds. Setting a key in global (0) that adjust (2) holds gives the note;
    // the exit code is still 0.
    auto holder = merged.source.constFind(key);
    if (holder != merged.source.constEnd() && holder.value() > static_cast<int>(file)) {
        error(QStringLiteral("note: %1.json holds this key too and takes precedence")
                  .arg(QLatin1String(kFileNames[holder.value()])));
    }
    return kOk;
}

// Both counters are filled by importConfigFile and are reported only after it succeeds.
int doImport(QStringList args)
{
    ConfigFile file = ConfigFile::User;
    bool bad = false;
    if (!parseFileOption(&args, &file, &bad) || args.size() != 1) {
        return usage();
    }
    int keys = 0;
    int channels = 0;
    QString importError;
    if (!importConfigFile(args.at(0), OxData::filePath(file), &keys, &channels, &importError)) {
        error(importError);
        return kBad;
    }
    say(stdout, QStringLiteral("imported %1 keys and %2 channels into %3")
                    .arg(keys)
                    .arg(channels)
                    .arg(QFileInfo(OxData::filePath(file)).fileName()));
    return kOk;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) {
        return usage();
    }
    // Removing the command leaves just its own arguments, which is what the do functions count.
    const QString command = args.takeFirst();
    if (command == QLatin1String("get")) {
        return doGet(args);
    }
    if (command == QLatin1String("set")) {
        return doSet(args);
    }
    if (command == QLatin1String("list")) {
        return doList(args);
    }
    if (command == QLatin1String("import")) {
        return doImport(args);
    }
    // Help that was asked for is no error, so the code from usage is dropped and 0 is returned.
    if (command == QLatin1String("--help") || command == QLatin1String("-h") || command == QLatin1String("help")) {
        usage();
        return kOk;
    }
    error(QStringLiteral("unknown command '%1'").arg(command));
    return usage();
}
