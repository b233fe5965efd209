/*
 * Builds configuration text for three services in memory; reading and writing the files is left to
 * the caller. Values go in without escaping, so they must have been checked before. For NTP,
 * ntpServerLines makes the lines that rewriteNtpSections then sets into the marked sections of an
 * existing text. The SNMP and RADIUS functions build theirs from their arguments alone.
 */
#include "ServicesConfig.h"

#include <QList>

namespace netservices {

// Two empty servers give an empty text, with which rewriteNtpSections clears each closed section
// down to its leading comments.
QByteArray ntpServerLines(const QByteArray& server1, const QByteArray& server2)
{
    QByteArray out;
    for (const QByteArray* server : {&server1, &server2}) {
        if (!server->isEmpty()) {
            out += "server " + *server + " iburst\n";
        }
    }
    return out;
}

QByteArray rewriteNtpSections(const QByteArray& content, const QByteArray& serverLines, int& closedSections)
{
    closedSections = 0;
    QByteArray out;
    out.reserve(content.size() + serverLines.size());
    bool inSection = false;
    bool commentsOnly = true;
    // The section's lines as they were: a section that is never closed
    // keeps them, so that no line of the platform's is lost.
    QByteArray sectionAsItWas;
    int position = 0;
    while (position < content.size()) {
        int end = content.indexOf('\n', position);
        // The line keeps its '\n', so lines outside a section are copied byte for byte; a last
        // line without one runs to the end of the content.
        end = end < 0 ? content.size() : end + 1;
        const QByteArray line = content.mid(position, end - position);
        position = end;
        if (!inSection) {
            out += line;
            if (line.startsWith(kNtpBeginMarker)) {
                inSection = true;
                commentsOnly = true;
                sectionAsItWas.clear();
            }
            continue;
        }
        if (line.startsWith(kNtpEndMarker)) {
            out += serverLines;
            out += line;
            inSection = false;
            ++closedSections;
            continue;
        }
        // Of "# a", "server x", "# b" only "# a" stays: the first line not beginning with '#',
        // even an empty one, ends the run, and later comments are dropped too.
        if (commentsOnly && line.startsWith('#')) {
            out += line;
        } else {
            commentsOnly = false;
        }
        sectionAsItWas += line;
    }
    if (inSection) {
        // Undo what was taken of the open section, then restore it whole.
        int kept = 0;
        // Measures the leading '#' lines that the loop above already wrote, so that they do not
        // stand twice. For "# a\nserver x\n", 4 bytes are chopped from out and all 13 are
        // appended.
        for (int p = 0; p < sectionAsItWas.size();) {
            int e = sectionAsItWas.indexOf('\n', p);
            e = e < 0 ? sectionAsItWas.size() : e + 1;
            if (!sectionAsItWas.mid(p, e - p).startsWith('#')) {
                break;
            }
            kept += e - p;
            p = e;
        }
        out.chop(kept);
        out += sectionAsItWas;
    }
    return out;
}

QByteArray snmpAuthProtocolText(int protocol)
{
    switch (protocol) {
    case 0:
        return "SHA-3";
    case 1:
        return "SHA-512";
    case 2:
        return "SHA-384";
    case 3:
        return "SHA-256";
    case 4:
        return "SHA-224";
    default:
        return QByteArray();
    }
}

QByteArray snmpInclude(const SnmpSettings& s)
{
    const QByteArray port = QByteArray::number(s.port);
    QByteArray out = "\nagentaddress udp:" + port;
    if (s.ipv6) {
        out += ",udp6:" + port;
    }
    out += "\n\n";
    if (s.mode == 1) {
        out += "#  SNMPv1,SNMPv2c Zugriffskontrolle\n\n"
               "# Nur-Lesezugriff f\xc3\xbcr alle\n";
        out += "rocommunity " + s.community + " default -V interfaces\n";
        if (s.ipv6) {
            out += "rocommunity6 " + s.community + " default -V interfaces\n";
        }
        out += "\n";
    } else if (s.mode == 2) {
        out += "#  SNMPv3 Authentifizierung und Datenschutz\n\n";
        out += "createUser " + s.user + " " + snmpAuthProtocolText(s.authProtocol) + " \"" + s.authPassPhrase + "\"";
        if (s.privacy) {
            out += " AES";
            // Without a second pass phrase the agent uses the authentication one for privacy too,
            // so the line may end after "AES".
            if (!s.privacyUsesAuthPassPhrase) {
                out += " \"" + s.privPassPhrase + "\"";
            }
        }
        out += "\n\n";
        // This is the lowest level the agent accepts from the user: with "priv", unencrypted
        // requests are turned away.
        out += "rouser " + s.user + " " + (s.privacy ? "priv" : "auth") + " -V interfaces\n\n";
    }
    return out;
}

QByteArray radiusServerText(const QString& server, quint32 port)
{
    if (server.isEmpty()) {
        return "localhost";
    }
    QByteArray text = server.toLatin1();
    // Port 0 counts as not set, and 1812 is the standard RADIUS port, so neither is written.
    // 2001:db8::1 with port 1645 becomes [2001:db8::1]:1645; without brackets the port would read
    // as part of the address.
    if (port > 0 && port != 1812) {
        if (text.contains(':')) {
            text = "[" + text + "]";
        }
        text += ":" + QByteArray::number(port);
    }
    return text;
}

QByteArray radiusServerList(const QString& server, const QString& secret)
{
    if (server.isEmpty() || secret.isEmpty()) {
        return QByteArray();
    }
    QByteArray s = secret.toLatin1();
    // The single quotes hold only because the secret contains none itself, which isRadiusSecret
    // ensures.
    if (s.contains(' ')) {
        s = "'" + s + "'";
    }
    return server.toLatin1() + "\t" + s + "\n";
}

} // namespace netservices
