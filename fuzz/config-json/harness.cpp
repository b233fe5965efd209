// The configuration store's JSON files: the configuration documents
// (global, user and adjustment file) and the measured-value table, through
// the parsers the store and ox-config read them with.
//
// Properties: a refusal has a reason and leaves the target untouched; an
// accepted document holds only valid keys and supported values, and what
// the store writes back of it reads as the same document (and is written
// again byte for byte).
#include "ConfigFiles.h"
#include "FuzzSupport.h"

#include <QJsonArray>

#include <cstdint>

using namespace oxdata::detail;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    oxfuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<int>(size));

    ConfigDocument sentinel;
    sentinel.values.insert("untouched.key", QJsonValue(1.5));
    ConfigDocument doc = sentinel;
    ParseError error;
    if (!parseConfigDocument(text, &doc, &error)) {
        OX_FUZZ_CHECK(!error.reason.isEmpty() && !error.where().isEmpty());
        OX_FUZZ_CHECK(doc == sentinel);
    } else {
        for (auto it = doc.values.constBegin(); it != doc.values.constEnd(); ++it) {
            OX_FUZZ_CHECK(isValidKey(it.key()));
            OX_FUZZ_CHECK(checkValue(it.value()).isEmpty());
            OX_FUZZ_CHECK(valueKind(it.value()) != QLatin1String("unsupported"));
            if (it.value().isArray()) {
                ArrayShape shape;
                OX_FUZZ_CHECK(arrayShape(it.value(), &shape));
                OX_FUZZ_CHECK(shape.rows > 0 && shape.columns > 0);
            }
            // A value as ox-config prints and reads it.
            QJsonValue back;
            OX_FUZZ_CHECK(parseJsonValue(compactJson(it.value()), &back));
            OX_FUZZ_CHECK(back == it.value());
        }
        for (auto it = doc.channels.constBegin(); it != doc.channels.constEnd(); ++it)
            OX_FUZZ_CHECK(isValidKey(it.key()));
        const QByteArray written = serializeConfigDocument(doc);
        ConfigDocument reread;
        ParseError rereadError;
        OX_FUZZ_CHECK(parseConfigDocument(written, &reread, &rereadError));
        OX_FUZZ_CHECK(reread == doc);
        OX_FUZZ_CHECK(serializeConfigDocument(reread) == written);
    }

    QMap<QByteArray, MeasuredItem> items;
    items.insert("untouched", MeasuredItem());
    const QMap<QByteArray, MeasuredItem> before = items;
    ParseError itemError;
    if (!parseMeasuredValues(text, &items, &itemError)) {
        OX_FUZZ_CHECK(!itemError.reason.isEmpty());
        OX_FUZZ_CHECK(items == before);
    } else {
        for (auto it = items.constBegin(); it != items.constEnd(); ++it) {
            OX_FUZZ_CHECK(isValidKey(it.key()));
            OX_FUZZ_CHECK(it.value().interval >= 0.0 && it.value().position >= -1 && it.value().width >= 1);
        }
    }
    return 0;
}
