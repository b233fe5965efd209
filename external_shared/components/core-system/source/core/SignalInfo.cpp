#include "SignalInfo.h"

namespace {

// Stored names become texts as Latin-1, up to their first zero byte.
QString toText(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.constData());
}

} // namespace

SignalInfo::SignalInfo(const QByteArray& signature, const QByteArray& contentType)
    : mSignature(signature), mContentType(contentType)
{
}

SignalInfo::~SignalInfo() = default;

void SignalInfo::createXtqValueNames(const std::vector<MetaXtqValueName>& names)
{
    mValueNames.clear();
    for (const MetaXtqValueName& n : names) {
        mValueNames[n.index] = n.name;
    }
}

QString SignalInfo::getName(int index) const
{
    const auto it = mValueNames.find(index);
    return it == mValueNames.end() ? QString() : toText(it->second);
}

int SignalInfo::getIndex(const QString& name) const
{
    const QByteArray bytes = name.toLatin1();
    int32_t index = 0;
    for (const auto& entry : mValueNames) {
        if (entry.second == bytes) {
            index = entry.first;
            break;
        }
    }
    // The byte match is confirmed as text: a name that Latin-1 cannot carry
    // (turned into '?') and an absent name both end here with -1.
    const auto it = mValueNames.find(index);
    const QString stored = it == mValueNames.end() ? QString() : toText(it->second);
    return stored == name ? index : -1;
}
