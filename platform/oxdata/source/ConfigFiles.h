#pragma once
// The file layer of the configuration store, shared by the library and the
// ox-config command: parsing and checking the JSON files, merging them, and
// rewriting one of them atomically under an inter-process lock.

#include <QByteArray>
#include <QJsonValue>
#include <QMap>
#include <QString>

#include <functional>

namespace oxdata {
namespace detail {

// Why a file was not taken up: where (1-based line and column; 0 when not
// known) and what.
struct ParseError
{
    int line = 0;
    int column = 0;
    QString reason;
    // "line 3, column 7: reason"
    QString where() const;
};

// The content of one configuration file.
struct ConfigDocument
{
    QMap<QByteArray, QJsonValue> values;
    // Channels that exist without keys of their own.
    QMap<QByteArray, bool> channels;

    bool operator==(const ConfigDocument& other) const
    {
        return values == other.values && channels == other.channels;
    }
    bool operator!=(const ConfigDocument& other) const { return !(*this == other); }
};

// One row of the measured-value table.
struct MeasuredItem
{
    double interval = 0.0;
    int position = 0;
    bool valid = true;
    int quantity = 0;
    int offset = -1;
    int width = 4;

    bool operator==(const MeasuredItem& o) const
    {
        return interval == o.interval && position == o.position && valid == o.valid && quantity == o.quantity &&
               offset == o.offset && width == o.width;
    }
    bool operator!=(const MeasuredItem& o) const { return !(*this == o); }
};

// Shape of an array value: rows x columns; a flat list of n is n x 1.
struct ArrayShape
{
    int rows = 0;
    int columns = 0;
    bool flat = false;
    bool numbers = false; // else texts
};

enum class ReadStatus { Missing, Ok, Bad };

// A key: parts of letters, digits, "_" and "-", joined by single dots.
bool isValidKey(const QByteArray& key);
// Empty when the value has a supported form, else the reason.
QString checkValue(const QJsonValue& value);
// Shape of a (checked) array value; false for anything else.
bool arrayShape(const QJsonValue& value, ArrayShape* shape);
// The kind of a value for messages and comparisons: "text", "number",
// "bool", "array", or "unsupported".
QString valueKind(const QJsonValue& value);

bool parseConfigDocument(const QByteArray& text, ConfigDocument* doc, ParseError* error);
QByteArray serializeConfigDocument(const ConfigDocument& doc);
// A missing file gives Missing and an empty document.
ReadStatus readConfigFile(const QString& path, ConfigDocument* doc, ParseError* error);

bool parseMeasuredValues(const QByteArray& text, QMap<QByteArray, MeasuredItem>* items, ParseError* error);
ReadStatus readMeasuredValuesFile(const QString& path, QMap<QByteArray, MeasuredItem>* items, ParseError* error);

// Reads the file under an exclusive lock shared by all processes, lets
// change() alter the document, and when it answers true writes the result
// atomically. Refuses (false, *error set) when the present file does not
// parse, so that nothing written by hand is lost. *written receives the
// document as it is now on disk.
bool modifyConfigFile(const QString& path, const std::function<bool(ConfigDocument&, QString*)>& change,
                      ConfigDocument* written, QString* error);

// The copy of a file's last content that parsed, kept beside it
// ("user.json.last-good"): a file broken outside the store (a hand edit, a
// writer that is not atomic, a card that lost the end of a write) then does
// not cost the configuration at the next start.
QString lastGoodPath(const QString& path);
// Under the directory lock: when the file's content passes parses() and
// differs from the copy, the copy is replaced atomically (mode 0640). True
// when the copy is up to date (or the file is missing or does not parse, so
// that there is nothing to keep); false with *error when it could not be
// written.
bool keepLastGood(const QString& path, const std::function<bool(const QByteArray&)>& parses, QString* error);
// Whether text is a configuration file that parses.
bool configParses(const QByteArray& text);
// Whether text is a measured-value table that parses.
bool measuredValuesParse(const QByteArray& text);

// "ox-config import": merges the keys and channels of the file at
// importPath into the file at targetPath (its other keys stay). Refuses,
// with the reason in *error and the target unchanged, an import file that
// is missing or does not parse, and a target that does not parse. *keys and
// *channels receive the counts imported.
bool importConfigFile(const QString& importPath, const QString& targetPath, int* keys, int* channels,
                      QString* error);

// A value as one line of compact JSON.
QByteArray compactJson(const QJsonValue& value);
// Parses text as one JSON value of any kind (scalars included).
bool parseJsonValue(const QByteArray& text, QJsonValue* value);

} // namespace detail
} // namespace oxdata
