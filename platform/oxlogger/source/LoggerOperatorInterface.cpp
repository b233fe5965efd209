/*
 * Fills operator event records and hands them to the logger database. A record from
 * createDefault() gets its user and address through setUser() and setIp() and then goes to
 * logEvent(). The record holds the address only as a 32-bit word, so setIp() also keeps the text
 * in this object, and logEvent() brings the two together again.
 */
#include "LoggerOperatorInterface.h"

#include "LoggerDatabase.h"
#include "TrackObject.h"

#include <QObject>
#include <QStringList>

#include <algorithm>
#include <cstring>

namespace {

// Longest address text kept beside an event (an IPv6 address with a zone
// fits many times over).
constexpr int MaxAddressLength = 255;

const log4cxx::LoggerPtr& track()
{
    static const TrackObject t("LoggerOperatorInterface");
    return t.getLogger();
}

QString dottedQuad(std::uint32_t a)
{
    return QStringLiteral("%1.%2.%3.%4").arg(a >> 24).arg((a >> 16) & 0xFF).arg((a >> 8) & 0xFF).arg(a & 0xFF);
}

// Strict dotted quad: four decimal parts 0..255, nothing else.
bool parseIPv4(const QString& text, std::uint32_t& word)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4) {
        return false;
    }
    std::uint32_t w = 0;
    for (const QString& part : parts) {
        // An empty part comes from text such as "1..2.3". The limit of three digits also keeps
        // toInt() far from overflow.
        if (part.isEmpty() || part.size() > 3) {
            return false;
        }
        for (const QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
                return false;
            }
        }
        const int v = part.toInt();
        if (v > 255) {
            return false;
        }
        w = (w << 8) | static_cast<std::uint32_t>(v);
    }
    word = w;
    return true;
}

} // namespace

LoggerOperatorInterface::LoggerOperatorInterface(QObject* owner)
{
    if (owner != nullptr) {
        // The name is taken once, here; a later change of the object name does not show in the
        // log.
        mOwnerName = owner->objectName().isEmpty() ? QString::fromLatin1(owner->metaObject()->className())
                                                   : owner->objectName();
    }
}

LoggerOperatorInterface::~LoggerOperatorInterface() = default;

DataOperator LoggerOperatorInterface::createDefault()
{
    return DataOperator();
}

bool LoggerOperatorInterface::initialize()
{
    LoggerDatabase& db = LoggerDatabase::instance();
    return db.isOpen() && db.isWriterMode();
}

void LoggerOperatorInterface::setUser(const QString& user, DataOperator& record) const
{
    const QByteArray utf8 = user.toUtf8();
    int n = std::min<int>(utf8.size(), DataOperator::UserNameSize);
    // Never end inside a character: drop continuation bytes (10xxxxxx) and
    // the lead byte they belong to when the cut falls in between.
    if (n < utf8.size()) {
        // With room for 4 bytes, "abc" and a two-byte character need 5: byte 4 is a continuation
        // byte, so n drops to 3, where the lead byte stands, and only "abc" is copied.
        while (n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) {
            --n;
        }
    }
    std::memset(record.userName, 0, sizeof(record.userName));
    std::memcpy(record.userName, utf8.constData(), static_cast<size_t>(n));
}

void LoggerOperatorInterface::setIp(const QString& address, DataOperator& record)
{
    const QString text = address.trimmed().left(MaxAddressLength);
    std::uint32_t word = 0;
    // Text that is no IPv4 address, such as an IPv6 one, gives the word 0 and survives only as
    // mAddressText.
    if (!parseIPv4(text, word)) {
        word = 0;
    }
    record.address = word;
    mAddressText = text;
    mAddressWord = word;
    mAddressTextValid = true;
}

void LoggerOperatorInterface::setEnabled(bool enabled)
{
    mEnabled = enabled;
}

bool LoggerOperatorInterface::isEnabled() const
{
    return mEnabled;
}

bool LoggerOperatorInterface::logEvent(DataOperator record)
{
    if (!mEnabled) {
        TRACK_LOG_DEBUG(track(), (mOwnerName.isEmpty() ? QStringLiteral("operator log") : mOwnerName)
                                     << ": operator logging disabled, event " << record.action << "/" << record.object
                                     << " not written");
        return false;
    }
    // The kept text counts only if the record still carries the word it was parsed to. A record
    // with another address gets the dotted form of its own word.
    const QString address =
        (mAddressTextValid && record.address == mAddressWord) ? mAddressText : dottedQuad(record.address);
    return LoggerDatabase::instance().logOperatorEvent(record, address);
}

void LoggerOperatorInterface::closeTimer()
{
    LoggerDatabase::instance().flushOperatorEvents();
}

int LoggerOperatorInterface::pendingEvents()
{
    return LoggerDatabase::instance().pendingOperatorEvents();
}
