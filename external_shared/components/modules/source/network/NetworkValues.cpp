/*
 * Decides whether a setting's text may be written to a configuration file, and brings addresses to
 * one spelling. The free functions judge a single value and keep no state. Check wraps many of
 * them for a whole set of values: a refusal adds to its count and report but does not stop later
 * tests, so ok() has its full meaning only after the last one. A refused value is left as it was.
 */
#include "NetworkValues.h"

#include <QAbstractSocket>
#include <QHostAddress>

#include <cstring>

namespace netvalues {

// Line ends and tabs fall under the 0x20 limit. An empty text passes, and so do blanks, so a
// caller that minds them has to test for them itself.
bool isPlainText(const QString& text)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u < 0x20 || u == 0x7F || u > 0xFF) {
            return false;
        }
    }
    return true;
}

namespace {

bool plainAddressText(const QString& text)
{
    // QHostAddress forgives blanks around the text; a file line must not
    // receive them, so only the bare form of an address is taken.
    if (text.isEmpty() || !isPlainText(text) || text.trimmed() != text) {
        return false;
    }
    return true;
}

} // namespace

bool canonicalIpv4(const QString& text, QString& out)
{
    if (!plainAddressText(text)) {
        return false;
    }
    // Dotted decimal of four parts only: the short and octal forms that
    // inet_aton takes would read differently in other tools.
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4) {
        return false;
    }
    for (const QString& part : parts) {
        // No leading zeros: tools differ on whether they mean octal.
        if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part.at(0) == QLatin1Char('0'))) {
            return false;
        }
        for (const QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
                return false;
            }
        }
        // At most three digits are left here, so toInt cannot overflow; this refuses 256 to 999.
        if (part.toInt() > 255) {
            return false;
        }
    }
    QHostAddress address;
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv4Protocol) {
        return false;
    }
    // out is written only on success, here and in canonicalIpv6, so a refused text leaves the
    // caller's variable alone.
    out = address.toString();
    return true;
}

bool canonicalIpv6(const QString& text, QString& out)
{
    // A '%' begins a scope, as in fe80::1%eth0. QHostAddress would take it and give it back in
    // toString, so it is refused beforehand.
    if (!plainAddressText(text) || !text.contains(QLatin1Char(':')) || text.contains(QLatin1Char('%'))) {
        return false;
    }
    QHostAddress address;
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv6Protocol) {
        return false;
    }
    // For example, 2001:DB8:0:0:0:0:0:1 becomes 2001:db8::1.
    out = address.toString();
    return true;
}

bool isIpv4NetworkMask(quint32 mask)
{
    if (mask == 0xFFFFFFFFu) {
        return true;
    }
    // Zero must be refused here: its inverse plus one wraps to 0, and the test below would take
    // it.
    if (mask == 0) {
        return false;
    }
    // Leading ones then only zeros: the inverted mask plus one is a power of two.
    const quint32 inverted = ~mask;
    return (inverted & (inverted + 1)) == 0;
}

bool isHostName(const QString& text)
{
    if (text.isEmpty() || text.size() > 253) {
        return false;
    }
    const QStringList labels = text.split(QLatin1Char('.'));
    for (const QString& label : labels) {
        // A leading, trailing or doubled dot gives an empty label, so "host." is refused just like
        // "a..b".
        if (label.isEmpty() || label.size() > 63 || label.startsWith(QLatin1Char('-')) ||
            label.endsWith(QLatin1Char('-'))) {
            return false;
        }
        for (const QChar c : label) {
            const ushort u = c.unicode();
            // The ranges are spelled out because QChar's own letter and digit tests would also
            // take characters outside ASCII.
            const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-';
            if (!ok) {
                return false;
            }
        }
    }
    return true;
}

bool isSsid(const QByteArray& ssid)
{
    if (ssid.isEmpty() || ssid.size() > 32) {
        return false;
    }
    // The daemons' files carry it as "ssid=" and the value: one that begins
    // like a comment (or with a blank, which the editing skips) could never
    // be found there again, and each change would append another line.
    if (ssid.front() == '#' || ssid.front() == ';' || ssid.front() == ' ') {
        return false;
    }
    for (const char c : ssid) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // refused as control bytes; here they pass.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '"' || c == '\\') {
            return false;
        }
    }
    return true;
}

bool isPassphrase(const QByteArray& passphrase)
{
    if (passphrase.size() < 8 || passphrase.size() > 63) {
        return false;
    }
    for (const char c : passphrase) {
        // Bytes from 0x80 up are refused on every platform: they are negative where char is signed
        // and above 0x7E where it is not.
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

bool isChannelNumber(const QString& text)
{
    if (text.isEmpty() || text.size() > 3) {
        return false;
    }
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return false;
        }
    }
    return true;
}

bool canonicalServer(const QString& text, QString& out)
{
    if (text.contains(QLatin1Char(':'))) {
        return canonicalIpv6(text, out);
    }
    // A text of digits and dots has no way back to the host name test: "10.0.0" would pass
    // isHostName but is refused as an address of three parts. An empty text does not count as
    // numeric and is refused by isHostName.
    bool numeric = !text.isEmpty();
    for (const QChar c : text) {
        if (c != QLatin1Char('.') && (c < QLatin1Char('0') || c > QLatin1Char('9'))) {
            numeric = false;
            break;
        }
    }
    if (numeric) {
        return canonicalIpv4(text, out);
    }
    if (!isHostName(text)) {
        return false;
    }
    out = text;
    return true;
}

namespace {

bool printableAscii(const QString& text, const char* refused)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // The range tests have to come before strchr. It also finds the zero that ends the refused
        // list, and the cast would turn a character such as U+0122 into '"'.
        if (u < 0x20 || u > 0x7E || std::strchr(refused, static_cast<char>(u)) != nullptr) {
            return false;
        }
    }
    return true;
}

} // namespace

bool isSnmpUser(const QString& text)
{
    // A leading '-' would make the agent read the user as an option of
    // "createUser" or "rouser".
    if (text.isEmpty() || text.size() > 32 || text.startsWith(QLatin1Char('-'))) {
        return false;
    }
    for (const QChar c : text) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
                        u == '_' || u == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The length is tested here because printableAscii passes an empty text. Only ASCII gets through,
// so characters and bytes count the same.
bool isSnmpPassPhrase(const QString& text) { return text.size() >= 8 && printableAscii(text, "\"\\"); }

bool isSnmpCommunity(const QByteArray& text)
{
    // Byte by byte: a conversion to a text would end at a zero byte and
    // pass what follows it. A leading '-' would be read as an option of
    // "rocommunity".
    if (text.isEmpty() || text.size() > 32 || text.startsWith('-')) {
        return false;
    }
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        // The blank itself is refused here, unlike in isSsid: the community is written without
        // quotes, and a blank would end the word.
        if (u <= 0x20 || u > 0x7E || c == '"' || c == '\'' || c == '\\') {
            return false;
        }
    }
    return true;
}

// An empty secret passes, and so does one with blanks; radiusServerList writes no line for the
// first and puts quotes around the second.
bool isRadiusSecret(const QString& text) { return printableAscii(text, "\"'\\"); }

// Each call adds a line, even for a key that was refused before. The value is not handed in, so a
// passphrase or secret cannot reach the report from here.
void Check::refuse(const char* key, const char* reason)
{
    ++mRefused;
    if (!mReport.isEmpty()) {
        mReport += QLatin1Char('\n');
    }
    mReport += QLatin1String(key) + QLatin1String(": ") + QLatin1String(reason);
}

// The canonical form goes to a local first, so value changes only when it is taken. An allowed
// empty value returns early because canonicalIpv4 would refuse it. The tests ipv6 and server work
// the same way.
bool Check::ipv4(const char* key, QString& value, bool allowEmpty)
{
    if (value.isEmpty() && allowEmpty) {
        return true;
    }
    QString canonical;
    if (!canonicalIpv4(value, canonical)) {
        refuse(key, "not an IPv4 address");
        return false;
    }
    value = canonical;
    return true;
}

bool Check::ipv6(const char* key, QString& value, bool allowEmpty)
{
    if (value.isEmpty() && allowEmpty) {
        return true;
    }
    QString canonical;
    if (!canonicalIpv6(value, canonical)) {
        refuse(key, "not an IPv6 address");
        return false;
    }
    value = canonical;
    return true;
}

bool Check::hostName(const char* key, const QString& value, bool allowEmpty)
{
    if ((value.isEmpty() && allowEmpty) || isHostName(value)) {
        return true;
    }
    refuse(key, "not a host name");
    return false;
}

bool Check::ssid(const char* key, const QString& value, bool allowEmpty)
{
    // isPlainText has to come first: toLatin1 cannot keep a character outside Latin-1, and the
    // changed bytes could then pass isSsid. The passphrase test depends on the same order.
    if ((value.isEmpty() && allowEmpty) || (isPlainText(value) && isSsid(value.toLatin1()))) {
        return true;
    }
    refuse(key, "not a WLAN network name (1 to 32 bytes, no '\"' or '\\', not beginning with '#', ';' or a blank)");
    return false;
}

bool Check::passphrase(const char* key, const QString& value, bool allowEmpty)
{
    if ((value.isEmpty() && allowEmpty) || (isPlainText(value) && isPassphrase(value.toLatin1()))) {
        return true;
    }
    refuse(key, "not a WLAN passphrase (8 to 63 printable characters)");
    return false;
}

bool Check::channel(const char* key, const QString& value)
{
    if (isChannelNumber(value)) {
        return true;
    }
    refuse(key, "not a channel number");
    return false;
}

bool Check::plain(const char* key, const QString& value)
{
    if (isPlainText(value)) {
        return true;
    }
    refuse(key, "holds a control character");
    return false;
}

bool Check::server(const char* key, QString& value, bool allowEmpty)
{
    if (value.isEmpty() && allowEmpty) {
        return true;
    }
    QString canonical;
    if (!canonicalServer(value, canonical)) {
        refuse(key, "not a host name or address");
        return false;
    }
    value = canonical;
    return true;
}

bool Check::snmpUser(const char* key, const QString& value)
{
    if (isSnmpUser(value)) {
        return true;
    }
    refuse(key, "not an SNMP user name (1 to 32 of A-Z, a-z, 0-9, '.', '_', '-')");
    return false;
}

bool Check::snmpPassPhrase(const char* key, const QString& value)
{
    if (isSnmpPassPhrase(value)) {
        return true;
    }
    refuse(key, "not an SNMP pass phrase (at least 8 printable characters, no '\"' or '\\')");
    return false;
}

bool Check::radiusSecret(const char* key, const QString& value)
{
    if (isRadiusSecret(value)) {
        return true;
    }
    refuse(key, "not a RADIUS secret (printable characters, no quotes or '\\')");
    return false;
}

// Both ends belong to the range. qint64 holds every int and every quint32, so negative numbers and
// large unsigned ones compare correctly.
bool Check::range(const char* key, qint64 value, qint64 low, qint64 high)
{
    if (value >= low && value <= high) {
        return true;
    }
    refuse(key, "out of range");
    return false;
}

} // namespace netvalues
