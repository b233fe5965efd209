#pragma once
// The contents the network module writes for the NTP daemon, the SNMP agent
// and the RADIUS client, built from values that have passed the checks of
// NetworkValues.h (a line end or a quote in them would add directives to
// files that root daemons read).

#include <QByteArray>
#include <QString>

namespace netservices {

constexpr const char* kNtpBeginMarker = "# Begin of OX";
constexpr const char* kNtpEndMarker = "# End of OX";

// "server <s> iburst\n" for each non-empty server, in order.
QByteArray ntpServerLines(const QByteArray& server1, const QByteArray& server2);

// ntp.conf with the servers in place: inside each section between a line
// that begins with the begin marker and one that begins with the end
// marker, the leading comment lines stay and everything from the first
// other line on is replaced by the server lines. A section left open at the
// end of the file loses its rest and gets no servers. closedSections counts
// the sections that were closed; without one the caller must not write.
QByteArray rewriteNtpSections(const QByteArray& content, const QByteArray& serverLines, int& closedSections);

// The SNMP agent's access part.
struct SnmpSettings
{
    int mode = 0; // 0 off, 1 SNMPv1/v2c, 2 SNMPv3
    quint32 port = 161;
    bool ipv6 = false;
    QByteArray community;
    QByteArray user;
    int authProtocol = 0;
    QByteArray authPassPhrase;
    bool privacy = false;
    bool privacyUsesAuthPassPhrase = false;
    QByteArray privPassPhrase;
};

// The text of an authentication protocol ("SHA-3", "SHA-512", "SHA-384",
// "SHA-256", "SHA-224" for 0 to 4), empty for any other value.
QByteArray snmpAuthProtocolText(int protocol);

// The include file for modes 1 and 2; for any other mode only its address
// lines (the caller reports the mode).
QByteArray snmpInclude(const SnmpSettings& settings);

// The "authserver" value: "localhost" without a server, else the server,
// with ":port" for a port other than 0 and 1812 (an IPv6 address then in
// brackets).
QByteArray radiusServerText(const QString& server, quint32 port);

// The server list: "<server>\t<secret>\n" (the secret in single quotes when
// it holds a blank), empty when either is empty.
QByteArray radiusServerList(const QString& server, const QString& secret);

} // namespace netservices
