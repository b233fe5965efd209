#include "ConfigRecordTypes.h"

#include <QStringList>

#include <cstring>

namespace oxgen {

const ConfigRecordType* findConfigRecordType(const QString& name)
{
    for (int i = 0; i < configRecordTypeCount(); ++i) {
        const ConfigRecordType& t = configRecordType(i);
        const QString typeName = QLatin1String(t.typeName);
        if (name == typeName || name == QLatin1String(t.paramsClassName) || name == QLatin1String(t.diffClassName)
            || name == QLatin1String("CaConfig") + typeName) {
            return &t;
        }
    }
    return nullptr;
}

namespace {

QString elementText(ConfigKeyKind kind, const void* element)
{
    switch (kind) {
    case ConfigKeyKind::Text:
    case ConfigKeyKind::Input: {
        const QString& s = *static_cast<const QString*>(element);
        return s.isNull() ? QStringLiteral("null") : QLatin1Char('"') + s + QLatin1Char('"');
    }
    case ConfigKeyKind::Float: {
        float f;
        std::memcpy(&f, element, sizeof f);
        quint32 bits;
        std::memcpy(&bits, element, sizeof bits);
        return QString::number(double(f), 'g', 9) + QStringLiteral(" (0x") + QString::number(bits, 16) + QLatin1Char(')');
    }
    case ConfigKeyKind::Unsigned:
        return QString::number(*static_cast<const quint32*>(element));
    case ConfigKeyKind::Bool:
        return *static_cast<const bool*>(element) ? QStringLiteral("true") : QStringLiteral("false");
    case ConfigKeyKind::Int:
        return QString::number(*static_cast<const qint32*>(element));
    }
    return QString();
}

} // namespace

size_t elementSize(ConfigKeyKind kind)
{
    switch (kind) {
    case ConfigKeyKind::Text:
    case ConfigKeyKind::Input:
        return sizeof(QString);
    case ConfigKeyKind::Float:
        return sizeof(float);
    case ConfigKeyKind::Unsigned:
        return sizeof(quint32);
    case ConfigKeyKind::Bool:
        return sizeof(bool);
    case ConfigKeyKind::Int:
        return sizeof(qint32);
    }
    return 0;
}

QString configValueText(const ConfigRecordType& type, const void* params, int i)
{
    if (i < 0 || i >= type.keyCount) {
        return QStringLiteral("<no such key>");
    }
    const ConfigKeyInfo& key = type.keys[i];
    const void* first = type.keyAddress(const_cast<void*>(params), i);
    if (key.secret) {
        // Credentials never leave the object: tell only whether one is set.
        const QString& s = *static_cast<const QString*>(first);
        return s.isEmpty() ? QStringLiteral("<secret, empty>") : QStringLiteral("<secret, set>");
    }
    if (key.rows == 0) {
        return elementText(key.kind, first);
    }
    QStringList rows;
    const char* p = static_cast<const char*>(first);
    const size_t size = elementSize(key.kind);
    for (int r = 0; r < key.rows; ++r) {
        QStringList cols;
        for (int c = 0; c < key.cols; ++c) {
            cols << elementText(key.kind, p + size * size_t(r * key.cols + c));
        }
        rows << QLatin1Char('[') + cols.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    return QLatin1Char('[') + rows.join(QStringLiteral(", ")) + QLatin1Char(']');
}

} // namespace oxgen
