#pragma once
// The checks every network setting passes before it reaches a file that a
// root daemon or ifup reads: the files are line oriented, and ifup runs
// "up" and "pre-up" lines as root, so one line end smuggled into a value
// would become a command. A value is either taken in a canonical form or
// refused with a reason; nothing is written from a refused value.

#include <QByteArray>
#include <QString>

namespace netvalues {

// No byte below 0x20, no 0x7F and nothing outside Latin-1 (the files are
// written in Latin-1; a character without a byte there would change).
bool isPlainText(const QString& text);

// An IPv4 address in dotted decimal (canonical form into out). Empty is
// refused; callers that allow an empty value test for it first.
bool canonicalIpv4(const QString& text, QString& out);
// An IPv6 address without a scope (canonical, compressed form into out).
bool canonicalIpv6(const QString& text, QString& out);
// A network mask of 1 to 31 leading one bits, or 255.255.255.255.
bool isIpv4NetworkMask(quint32 mask);
// A host name after RFC 1123: labels of 1 to 63 letters, digits and '-'
// that neither begin nor end with '-', 253 characters at most.
bool isHostName(const QString& text);
// A WLAN network name: 1 to 32 bytes, written between double quotes, so
// neither '"' nor '\' and no control byte; not beginning with '#', ';' or a
// blank (the daemons' files would read the line as a comment).
bool isSsid(const QByteArray& ssid);
// A WPA passphrase: 8 to 63 printable ASCII characters.
bool isPassphrase(const QByteArray& passphrase);
// A radio channel: a decimal integer of 1 to 3 digits.
bool isChannelNumber(const QString& text);
// A server of a service (NTP, RADIUS): an IPv4 or IPv6 address (canonical
// form into out) or a host name. A text of digits and dots only must be an
// IPv4 address, so that no resolver reads it as a number.
bool canonicalServer(const QString& text, QString& out);
// An SNMPv3 user: 1 to 32 of A-Z, a-z, 0-9, '.', '_' and '-', not
// beginning with '-'.
bool isSnmpUser(const QString& text);
// An SNMP pass phrase, written between double quotes: at least 8
// printable ASCII characters without '"' or '\'.
bool isSnmpPassPhrase(const QString& text);
// An SNMP community, written as one word: 1 to 32 printable ASCII
// characters without blanks, quotes or '\', not beginning with '-'.
bool isSnmpCommunity(const QByteArray& text);
// A RADIUS shared secret: printable ASCII without quotes (it may be
// enclosed in single quotes) and without '\'.
bool isRadiusSecret(const QString& text);

// Collects what a set of values fails: the first refused key and its
// reason are kept, every refusal is counted.
class Check
{
public:
    // Each test returns whether the value was taken; a taken value is
    // replaced by its canonical form where it has one.
    bool ipv4(const char* key, QString& value, bool allowEmpty);
    bool ipv6(const char* key, QString& value, bool allowEmpty);
    bool hostName(const char* key, const QString& value, bool allowEmpty);
    bool ssid(const char* key, const QString& value, bool allowEmpty);
    bool passphrase(const char* key, const QString& value, bool allowEmpty);
    bool channel(const char* key, const QString& value);
    bool plain(const char* key, const QString& value);
    bool server(const char* key, QString& value, bool allowEmpty);
    bool snmpUser(const char* key, const QString& value);
    bool snmpPassPhrase(const char* key, const QString& value);
    bool radiusSecret(const char* key, const QString& value);
    // A number within [low, high].
    bool range(const char* key, qint64 value, qint64 low, qint64 high);
    void refuse(const char* key, const char* reason);

    bool ok() const { return mRefused == 0; }
    int refusedCount() const { return mRefused; }
    // "key: reason" of each refusal, one per line; never a value.
    const QString& report() const { return mReport; }

private:
    int mRefused = 0;
    QString mReport;
};

} // namespace netvalues
