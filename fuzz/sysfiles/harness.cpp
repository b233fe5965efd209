// The configuration values that reach system files: the network
// interfaces, the host name, the NTP servers, the SNMP agent's access file,
// the RADIUS client's files and the WLAN daemons' files. The values pass the
// validators in the order the network module applies them; what they
// accept goes through the same builders and editing rules into the text of
// each file.
//
// Property: a value the validators accept never makes a written file carry
// a line break, a control byte, a quote or a directive it does not stand
// for. Every line of every written text is checked against the forms the
// file may hold; a managed line holds exactly the accepted value; the DHCP
// range lies inside the WLAN network and leaves out the device's address.
//
// Input: a list of fields, each one length byte and that many bytes (the
// last field takes what is left); numbers are the first byte of a field.
#include "ConfigEditing.h"
#include "FuzzSupport.h"
#include "InterfacesConfig.h"
#include "NetworkValues.h"
#include "ServicesConfig.h"

#include <QHostAddress>
#include <QRegularExpression>

#include <cstdint>
#include <initializer_list>

namespace {

class Fields
{
public:
    Fields(const std::uint8_t* data, std::size_t size) : mData(data), mSize(size) {}
    QByteArray bytes()
    {
        if (mAt >= mSize)
            return QByteArray();
        std::size_t n = mData[mAt++];
        n = std::min(n, mSize - mAt);
        const QByteArray b(reinterpret_cast<const char*>(mData + mAt), static_cast<int>(n));
        mAt += n;
        return b;
    }
    // Config values reach the module as texts of the store (UTF-8 JSON).
    QString text() { return QString::fromUtf8(bytes()); }
    int number()
    {
        const QByteArray b = bytes();
        return b.isEmpty() ? 0 : static_cast<unsigned char>(b.at(0));
    }

private:
    const std::uint8_t* mData;
    std::size_t mSize;
    std::size_t mAt = 0;
};

bool matchesOne(const QByteArray& line, std::initializer_list<const QRegularExpression*> forms)
{
    const QString l = QString::fromLatin1(line);
    for (const QRegularExpression* f : forms) {
        if (f->match(l).hasMatch())
            return true;
    }
    return false;
}

// No byte below 0x20 but line feed and tab, no DEL; every line one of the forms.
void checkText(const QByteArray& text, std::initializer_list<const QRegularExpression*> forms)
{
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (!(u == '\n' || u == '\t' || (u >= 0x20 && u != 0x7F))) {
            std::fprintf(stderr, "control byte 0x%02x in:\n%s\n", u, text.toPercentEncoding(" \n\t=\"'#:/,").constData());
            OX_FUZZ_CHECK(!"a control byte in a written file");
        }
    }
    OX_FUZZ_CHECK(text.isEmpty() || text.endsWith('\n'));
    QList<QByteArray> lines = text.split('\n');
    lines.removeLast();
    for (const QByteArray& line : lines) {
        if (!matchesOne(line, forms)) {
            std::fprintf(stderr, "unexpected line: '%s'\n", line.constData());
            OX_FUZZ_CHECK(!"a line of no expected form");
        }
    }
}

const QRegularExpression kBlank(QStringLiteral("^$"));
const QRegularExpression kComment(QStringLiteral("^# [^\\n]*$"));
const QRegularExpression kWord(QStringLiteral("^[^\\s\"'#;\\\\]+$"));

QString re(const char* s) { return QString::fromLatin1(s); }

quint32 ipv4(const QString& s) { return QHostAddress(s).toIPv4Address(); }

void interfaces(Fields& in)
{
    netifaces::Settings s;
    s.ipv4Mode = in.number() % 5;
    s.ipv4Address = in.text();
    s.ipv4Mask = in.text();
    s.ipv4Gateway = in.text();
    s.dns1 = in.text();
    s.dns2 = in.text();
    s.hostName = in.text();
    s.ipv6Mode = in.number() % 5;
    s.ipv6Address = in.text();
    s.ipv6PrefixLength = static_cast<quint32>(in.number());
    s.ipv6Gateway = in.text();
    s.ipv6Dns1 = in.text();
    s.ipv6Dns2 = in.text();
    const int flags = in.number();
    s.wlanFitted = flags & 1;
    s.wlanMode = (flags >> 1) & 3;
    s.usbFitted = flags & 8;
    s.wlanAddress = in.text();
    s.wlanMask = in.text();
    s.wlanGateway = in.text();
    s.usbAddress = in.text();
    s.usbMask = in.text();

    // /etc/hostname: its own step, which the module runs on its own check
    // of the host name in every mode (the interfaces' check holds it only in
    // IPv4 mode 3, whose stanza carries it).
    netvalues::Check hostCheck;
    if (hostCheck.hostName(".HostName", s.hostName, true)) {
        const QByteArray hostFile = s.hostName.toLocal8Bit() + '\n';
        const QRegularExpression hostLine(re("^([A-Za-z0-9-]{1,63}(\\.[A-Za-z0-9-]{1,63})*)?$"));
        checkText(hostFile, {&hostLine});
    } else {
        OX_FUZZ_CHECK(hostCheck.refusedCount() > 0 && !hostCheck.report().isEmpty());
    }

    netvalues::Check check;
    netifaces::checkSettings(s, check);
    if (!check.ok()) {
        OX_FUZZ_CHECK(check.refusedCount() > 0 && !check.report().isEmpty());
        return;
    }
    OX_FUZZ_CHECK(check.report().isEmpty());

    // /etc/network/interfaces
    const QByteArray text = netifaces::getInterfacesConfiguration(log4cxx::Logger::getRootLogger(), s);
    const QRegularExpression header(re("^# /etc/network/interfaces -- configuration file for ifup\\(8\\), ifdown\\(8\\)$"));
    const QRegularExpression heading(re("^# (The loopback interface|Wired or wireless interfaces|IPv4 configuration|"
                                        "IPv6 configuration|WLAN configuration|USB configuration)$"));
    const QRegularExpression autoLine(re("^(auto|allow-hotplug) (lo|eth0|wlan0|usb0)$"));
    const QRegularExpression iface(re("^iface (lo|eth0|wlan0|usb0) inet6? (loopback|static|dhcp|manual)$"));
    const QRegularExpression option(re("^\\t(address|netmask|gateway|hostname) [0-9A-Za-z.:-]+$"));
    const QRegularExpression servers(re("^\\tdns-nameservers [0-9A-Fa-f.:]+( [0-9A-Fa-f.:]+)?$"));
    const QRegularExpression wpa(re("^\\twpa-(driver nl80211,wext|conf /etc/wpa_supplicant.conf)$"));
    checkText(text, {&kBlank, &header, &heading, &autoLine, &iface, &option, &servers, &wpa});
    // Each address line holds one of the accepted values.
    for (const QByteArray& line : text.split('\n')) {
        if (line.startsWith("\taddress ") || line.startsWith("\tgateway ")) {
            const QString v = QString::fromLatin1(line.mid(9));
            OX_FUZZ_CHECK(v == s.ipv4Address || v == s.ipv4Gateway || v == s.ipv6Address || v == s.ipv6Gateway ||
                          v == s.wlanAddress || v == s.wlanGateway || v == s.usbAddress);
        }
    }
}

void ntp(Fields& in)
{
    QString server1 = in.text();
    QString server2 = in.text();
    netvalues::Check check;
    check.server(".NTP1", server1, true);
    check.server(".NTP2", server2, true);
    if (!check.ok())
        return;
    const QByteArray lines = netservices::ntpServerLines(server1.toLatin1(), server2.toLatin1());
    const QByteArray conf = "driftfile /var/lib/ntp/drift\n"
                            "# Begin of OX\n"
                            "# the device's servers\n"
                            "server old.example.org iburst\n"
                            "# End of OX\n"
                            "restrict default nomodify\n";
    int sections = 0;
    const QByteArray text = netservices::rewriteNtpSections(conf, lines, sections);
    OX_FUZZ_CHECK(sections == 1);
    const QRegularExpression marker(re("^# (Begin|End) of OX$"));
    const QRegularExpression fixed(re("^(driftfile /var/lib/ntp/drift|# the device's servers|restrict default nomodify)$"));
    const QRegularExpression server(re("^server [0-9A-Za-z.:-]+ iburst$"));
    checkText(text, {&marker, &fixed, &server});
    const int expected = (server1.isEmpty() ? 0 : 1) + (server2.isEmpty() ? 0 : 1);
    OX_FUZZ_CHECK(text.count("\nserver ") == expected);
}

void snmp(Fields& in)
{
    netservices::SnmpSettings s;
    s.mode = in.number() % 4;
    s.port = static_cast<quint32>(in.number()) * 257u;
    const int flags = in.number();
    s.ipv6 = flags & 1;
    s.privacy = flags & 2;
    s.privacyUsesAuthPassPhrase = flags & 4;
    s.community = in.bytes();
    const QString user = in.text();
    s.authProtocol = in.number() % 6;
    const QString auth = in.text();
    const QString priv = in.text();

    netvalues::Check check;
    if (s.mode != 0)
        check.range(".SNMP_Port", s.port, 1, 65535);
    if (s.mode == 1 && !netvalues::isSnmpCommunity(s.community))
        check.refuse(".Community", "not an SNMP community");
    if (s.mode == 2) {
        check.snmpUser(".SNMP_usmUserName", user);
        check.range(".SNMP_AuthProt", s.authProtocol, 0, 4);
        check.snmpPassPhrase(".SNMP_AuthPwd", auth);
        if (s.privacy && !s.privacyUsesAuthPassPhrase)
            check.snmpPassPhrase(".SNMP_PrivPwd", priv);
    }
    if (!check.ok() || s.mode == 0)
        return;
    s.user = user.toLatin1();
    s.authPassPhrase = auth.toLatin1();
    s.privPassPhrase = priv.toLatin1();
    const QByteArray text = netservices::snmpInclude(s);
    const QRegularExpression agent(re("^agentaddress udp:[0-9]+(,udp6:[0-9]+)?$"));
    const QRegularExpression heads(re("^#  SNMPv1,SNMPv2c Zugriffskontrolle$|^# Nur-Lesezugriff f\xc3\xbcr alle$|"
                                      "^#  SNMPv3 Authentifizierung und Datenschutz$"));
    // A word that begins with '-' would be read by the agent as an option
    // of the directive, not as the community or user it stands for.
    const QRegularExpression community(re("^rocommunity6? [^\\s\"'\\\\-][^\\s\"'\\\\]* default -V interfaces$"));
    const QRegularExpression create(re("^createUser [A-Za-z0-9._][A-Za-z0-9._-]* SHA-(3|512|384|256|224) \"[^\"\\\\]*\""
                                       "( AES( \"[^\"\\\\]*\")?)?$"));
    const QRegularExpression rouser(re("^rouser [A-Za-z0-9._][A-Za-z0-9._-]* (priv|auth) -V interfaces$"));
    checkText(text, {&kBlank, &agent, &heads, &community, &create, &rouser});
    if (s.mode == 1)
        OX_FUZZ_CHECK(text.contains("rocommunity " + s.community + " default"));
    if (s.mode == 2)
        OX_FUZZ_CHECK(text.contains("\"" + s.authPassPhrase + "\""));
}

void radius(Fields& in)
{
    QString server = in.text();
    const QString secret = in.text();
    const quint32 port = static_cast<quint32>(in.number()) * 263u;
    netvalues::Check check;
    check.server(".RadiusAuthServerAddr", server, true);
    check.radiusSecret(".RadiusSecret", secret);
    check.range(".RadiusAuthServerPort", port, 0, 65535);
    if (!check.ok())
        return;

    const QByteArray conf = "# radcli\nauthserver \tlocalhost\nserv-type udp\nradius_timeout 10\n";
    netedit::Pairs pairs;
    pairs.append(qMakePair(QByteArray("serv-type"), QByteArray("tcp")));
    pairs.append(qMakePair(QByteArray("authserver"), netservices::radiusServerText(server, port)));
    QByteArray updated;
    OX_FUZZ_CHECK(netedit::modifyConfStr(log4cxx::Logger::getRootLogger(), conf, updated, pairs));
    const QRegularExpression fixed(re("^(# radcli|serv-type tcp|radius_timeout 10)$"));
    const QRegularExpression auth(re("^authserver \\t(localhost|[0-9A-Za-z.-]+(:[0-9]+)?|\\[[0-9A-Fa-f.:]+\\]:[0-9]+|"
                                     "[0-9A-Fa-f.:]+)$"));
    checkText(updated, {&fixed, &auth});
    OX_FUZZ_CHECK(updated.count('\n') == conf.count('\n'));

    const QByteArray list = netservices::radiusServerList(server, secret);
    const QRegularExpression entry(re("^[0-9A-Za-z.:-]+\\t('[^'\"\\\\]*'|[^\\s'\"\\\\]+)$"));
    checkText(list, {&entry});
    OX_FUZZ_CHECK(list.count('\n') == (server.isEmpty() || secret.isEmpty() ? 0 : 1));
}

void wlan(Fields& in, const QString& dir)
{
    const QString ssidText = in.text();
    const QString passphrase = in.text();
    const int mode = in.number() % 3;
    const QString channel = in.text();
    QString address = in.text();
    QString mask = in.text();

    netvalues::Check check;
    check.ssid(".WLAN_SSID", ssidText, true);
    check.passphrase(".WLAN_PSK", passphrase, true);
    QByteArray range;
    if (mode != 1) {
        check.channel(".WLAN_CHANNEL", channel);
        if (check.ipv4(".WLAN_IP_v4", address, false) && check.ipv4(".WLAN_Subnet_v4", mask, false)) {
            if (!netifaces::dhcpRange(address, mask, range))
                check.refuse(".WLAN_Subnet_v4", "not a network mask with room for clients");
        }
    }
    if (!check.ok())
        return;
    const QByteArray ssid = ssidText.isEmpty() ? QByteArray("Tarnwave") : ssidText.toLatin1();
    OX_FUZZ_CHECK(netvalues::isSsid(ssid));
    // The key as the passphrase tool gives it: 64 hexadecimal digits.
    const QByteArray psk(64, 'a');

    const QRegularExpression anything(re("^[^\\n]*$"));
    if (mode == 1) {
        bool changed = false;
        const QString path = dir + "/wpa_supplicant.conf";
        QFile::remove(path);
        OX_FUZZ_CHECK(netedit::modifWpaSupplicantConfFile(log4cxx::Logger::getRootLogger(), path, ssid, psk, changed));
        const QByteArray text = oxfuzz::readFile(path);
        const QRegularExpression fixed(re("^(network=\\{|\\}|\\tpsk=a{64})$"));
        const QRegularExpression ssidLine(re("^\\tssid=\"[^\"\\\\]{1,32}\"$"));
        checkText(text, {&fixed, &ssidLine});
        OX_FUZZ_CHECK(text.contains("\tssid=\"" + ssid + "\"\n"));
        return;
    }

    // The DHCP range: inside the network, not the device's address.
    const QList<QByteArray> parts = range.split(',');
    OX_FUZZ_CHECK(parts.size() == 3 && parts[2] == "168h");
    const quint32 a = ipv4(address), m = ipv4(mask);
    const quint32 first = ipv4(QString::fromLatin1(parts[0])), last = ipv4(QString::fromLatin1(parts[1]));
    const quint32 network = a & m, broadcast = network | ~m;
    OX_FUZZ_CHECK(first <= last);
    OX_FUZZ_CHECK(first > network && last < broadcast);
    OX_FUZZ_CHECK((first & m) == network && (last & m) == network);
    OX_FUZZ_CHECK(a < first || a > last);

    const QByteArray hostapd = "interface=wlan0\n# the network\nssid=old\nwpa_psk=0123\nchannel=6\nhw_mode=g\n";
    netedit::Pairs ap {{"ssid", ssid}, {"wpa_psk", psk}, {"channel", channel.toLatin1()}};
    const netedit::Pairs apWanted = ap;
    const QByteArray apText = netedit::modifyDaemonContent(log4cxx::Logger::getRootLogger(), dir, hostapd, ap);
    checkText(apText, {&anything});
    OX_FUZZ_CHECK(apText.count('\n') == hostapd.count('\n'));
    for (const auto& p : apWanted)
        OX_FUZZ_CHECK(apText.contains('\n' + p.first + '=' + p.second + '\n'));

    const QByteArray addr = address.toLatin1();
    const QByteArray dnsmasq = "interface=wlan0\nlisten-address=10.0.0.1\ndhcp-range=10.0.0.2,10.0.0.11,168h\n"
                               "address=/#/10.0.0.1\ndhcp-option=6,10.0.0.1\ndhcp-option-force=114,http://10.0.0.1\n";
    netedit::Pairs dns {{"listen-address", addr},
                        {"dhcp-range", range},
                        {"address", "/#/" + addr},
                        {"dhcp-option=6,", addr},
                        {"dhcp-option-force=114,", "http://" + addr}};
    const QByteArray dnsText = netedit::modifyDaemonContent(log4cxx::Logger::getRootLogger(), dir, dnsmasq, dns);
    const QRegularExpression dnsLine(re("^(interface=wlan0|listen-address=[0-9.]+|dhcp-range=[0-9.]+,[0-9.]+,168h|"
                                        "address=/#/[0-9.]+|dhcp-option=6,[0-9.]+|"
                                        "dhcp-option-force=114,http://[0-9.]+)$"));
    checkText(dnsText, {&dnsLine});
    OX_FUZZ_CHECK(dnsText.count('\n') == dnsmasq.count('\n'));
    OX_FUZZ_CHECK(dnsText.contains("\nlisten-address=" + addr + '\n'));
    OX_FUZZ_CHECK(dnsText.contains("\ndhcp-range=" + range + '\n'));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    oxfuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the group, so that each group sees its own
    // fields from the start of the input.
    Fields in(data + 1, size - 1);
    switch (data[0] % 5) {
    case 0:
        interfaces(in);
        break;
    case 1:
        ntp(in);
        break;
    case 2:
        snmp(in);
        break;
    case 3:
        radius(in);
        break;
    default:
        wlan(in, oxfuzz::workDir());
        break;
    }
    return 0;
}
