/*
 * Turns network settings into the text of the interfaces file and the IPv6 kernel switches, and
 * works out addresses for the access point's clients and the USB link. checkSettings is meant to
 * run first, since getInterfacesConfiguration writes the strings as they are and judges little
 * more than gateways and the IPv6 prefix. The generated stanzas are read back by
 * getInterfaceConfigSnippet, so their layout, a head line followed by indented lines, is shared by
 * both. Address arithmetic runs on 32-bit numbers from parseIpv4. Nothing here reads or writes a
 * file; results go back as return values or output parameters.
 */
#include "InterfacesConfig.h"

#include "ConfigEditing.h"
#include "NetworkValues.h"
#include "TrackObject.h"

#include <QAbstractSocket>
#include <QHostAddress>

namespace netifaces {

namespace {

bool parseIpv4(const QString& text, quint32& value)
{
    QString canonical;
    if (!netvalues::canonicalIpv4(text, canonical)) {
        return false;
    }
    value = QHostAddress(canonical).toIPv4Address();
    return true;
}

bool isLoopbackOrMulticast(quint32 address)
{
    return (address >> 24) == 127 || (address >> 28) == 0xE;
}

// Both servers share one option line. Each brings its own leading blank, so a missing first server
// leaves no gap, and with neither the line is left out.
void appendNameServers(QByteArray& out, const QString& first, const QString& second)
{
    if (first.isEmpty() && second.isEmpty()) {
        return;
    }
    out += "\tdns-nameservers";
    for (const QString* server : {&first, &second}) {
        if (!server->isEmpty()) {
            out += ' ' + server->toLatin1();
        }
    }
    out += '\n';
}

} // namespace

// Address and mask are judged first because the subnet comparison needs both. The first failing
// test logs its reason and ends the check.
bool checkIp(const log4cxx::LoggerPtr& logger, const QString& address, const QString& mask, const QString& gateway)
{
    quint32 a = 0;
    quint32 m = 0;
    quint32 g = 0;
    if (!parseIpv4(address, a) || isLoopbackOrMulticast(a)) {
        TRACK_LOG_ERROR(logger, "Invalid network address");
        return false;
    }
    if (!parseIpv4(mask, m) || !netvalues::isIpv4NetworkMask(m)) {
        TRACK_LOG_ERROR(logger, "Invalid network mask");
        return false;
    }
    // Without a gateway that parses there is nothing to compare, so the result rests on address
    // and mask alone. getInterfacesConfiguration therefore tests for an empty gateway itself.
    if (!parseIpv4(gateway, g)) {
        return true;
    }
    if (isLoopbackOrMulticast(g)) {
        TRACK_LOG_ERROR(logger, "Invalid network gateway address");
        return false;
    }
    if ((a & m) != (g & m)) {
        TRACK_LOG_ERROR(logger, "Gateway address is not in subnet");
        return false;
    }
    return true;
}

// The conditions follow the branches of getInterfacesConfiguration: a value is checked in the
// modes that write it, so a leftover value of another mode cannot hold the settings back. A new
// branch there needs its counterpart here.
void checkSettings(Settings& s, netvalues::Check& check)
{
    // Only the DHCP client's stanza of mode 3 carries the host name: in the
    // other modes a refused one does not hold the interfaces back.
    if (s.ipv4Mode == 3) {
        check.hostName(".HostName", s.hostName, true);
    }
    if (s.ipv4Mode == 1) {
        check.ipv4(".IP_v4", s.ipv4Address, false);
        check.ipv4(".Subnet_v4", s.ipv4Mask, false);
        check.ipv4(".Gateway_v4", s.ipv4Gateway, true);
    }
    if (s.ipv4Mode == 1 || s.ipv4Mode == 3) {
        check.ipv4(".DNS1", s.dns1, true);
        check.ipv4(".DNS2", s.dns2, true);
    }
    if (s.ipv6Mode == 1) {
        check.ipv6(".IP_v6", s.ipv6Address, true);
        check.ipv6(".Gateway_v6", s.ipv6Gateway, true);
        check.ipv6(".DNS1_IPv6", s.ipv6Dns1, true);
        check.ipv6(".DNS2_IPv6", s.ipv6Dns2, true);
    }
    if (s.wlanFitted && s.wlanMode != 1) {
        // The access point's network must leave room for its clients: the
        // WLAN step refuses it otherwise, and its stanza is not written
        // either.
        const bool address = check.ipv4(".WLAN_IP_v4", s.wlanAddress, false);
        const bool mask = check.ipv4(".WLAN_Subnet_v4", s.wlanMask, false);
        // The range test needs both values, so it waits until each has passed on its own. The
        // range text is thrown away; only whether one exists counts.
        if (address && mask) {
            QByteArray range;
            if (!dhcpRange(s.wlanAddress, s.wlanMask, range)) {
                check.refuse(".WLAN_Subnet_v4", "not a network mask with room for clients");
            }
        }
        check.ipv4(".WLAN_Gateway_v4", s.wlanGateway, true);
    }
    if (s.usbFitted) {
        check.ipv4(".USB_IP_v4", s.usbAddress, false);
        check.ipv4(".USB_Subnet_v4", s.usbMask, false);
    }
}

// Each option line must begin with a tab and no empty line may stand inside a stanza, because
// getInterfaceConfigSnippet ends a stanza at the first line that is not indented. A mode without a
// case leaves its heading with no stanza below it.
QByteArray getInterfacesConfiguration(const log4cxx::LoggerPtr& logger, const Settings& s)
{
    QByteArray out;
    out += "# /etc/network/interfaces -- configuration file for ifup(8), ifdown(8)\n"
           "\n"
           "# The loopback interface\n"
           "auto lo\n"
           "iface lo inet loopback\n"
           "\n"
           "# Wired or wireless interfaces\n"
           "auto eth0\n"
           "\n"
           "# IPv4 configuration\n";
    switch (s.ipv4Mode) {
    case 1:
        out += "iface eth0 inet static\n";
        out += "\taddress " + s.ipv4Address.toLatin1() + '\n';
        out += "\tnetmask " + s.ipv4Mask.toLatin1() + '\n';
        // A gateway that fails the check costs only its own line: checkIp logs the reason, and the
        // interface still gets its address and mask.
        if (!s.ipv4Gateway.isEmpty() && checkIp(logger, s.ipv4Address, s.ipv4Mask, s.ipv4Gateway)) {
            out += "\tgateway " + s.ipv4Gateway.toLatin1() + '\n';
        }
        appendNameServers(out, s.dns1, s.dns2);
        break;
    case 2:
        out += "iface eth0 inet dhcp\n";
        break;
    // Differs from mode 2 by the host name sent to the DHCP server and by name servers set by
    // hand.
    case 3:
        out += "iface eth0 inet dhcp\n";
        if (!s.hostName.isEmpty()) {
            out += "\thostname " + s.hostName.toLatin1() + '\n';
        }
        appendNameServers(out, s.dns1, s.dns2);
        break;
    default:
        break;
    }
    out += "\n# IPv6 configuration\n";
    switch (s.ipv6Mode) {
    case 2:
        out += "iface eth0 inet6 manual\n";
        break;
    case 3:
        out += "iface eth0 inet6 dhcp\n";
        break;
    case 1:
        // The prefix length is not among the values of checkSettings, so its range is tested here.
        // Without an address or with a length outside 1 to 128 the whole stanza is left out.
        if (!s.ipv6Address.isEmpty() && s.ipv6PrefixLength >= 1 && s.ipv6PrefixLength <= 128) {
            out += "iface eth0 inet6 static\n";
            out += "\taddress " + s.ipv6Address.toLatin1() + '\n';
            // For inet6 the netmask option takes the prefix length as a number, such as 64.
            out += "\tnetmask " + QByteArray::number(s.ipv6PrefixLength) + '\n';
            if (!s.ipv6Gateway.isEmpty()) {
                out += "\tgateway " + s.ipv6Gateway.toLatin1() + '\n';
            }
            appendNameServers(out, s.ipv6Dns1, s.ipv6Dns2);
        }
        break;
    default:
        break;
    }
    if (s.wlanFitted) {
        out += "\n# WLAN configuration\nallow-hotplug wlan0\n";
        // Mode 1 makes the device a client that gets its address by DHCP. Any other value gives
        // wlan0 the fixed address of an access point.
        if (s.wlanMode == 1) {
            out += "iface wlan0 inet dhcp\n"
                   "\twpa-driver nl80211,wext\n"
                   "\twpa-conf /etc/wpa_supplicant.conf\n";
        } else {
            out += "iface wlan0 inet static\n";
            out += "\taddress " + s.wlanAddress.toLatin1() + '\n';
            out += "\tnetmask " + s.wlanMask.toLatin1() + '\n';
            if (!s.wlanGateway.isEmpty() && checkIp(logger, s.wlanAddress, s.wlanMask, s.wlanGateway)) {
                out += "\tgateway " + s.wlanGateway.toLatin1() + '\n';
            }
        }
    }
    if (s.usbFitted) {
        out += "\n# USB configuration\nauto usb0\niface usb0 inet static\n";
        out += "\taddress " + s.usbAddress.toLatin1() + '\n';
        out += "\tnetmask " + s.usbMask.toLatin1() + '\n';
    }
    return out;
}

// Mode 0 gives 1, 1, 0, 0 for the four switches in the order below, mode 2 gives 0, 0, 1, 1, and
// other modes give 0, 0, 1, 0. The output is filled in either case, also when the result is false.
bool getSysctlConfig(qint32 ipv6Mode, const QByteArray& current, QByteArray& output)
{
    const bool off = ipv6Mode == 0;
    const bool autoconf = ipv6Mode == 2;
    QByteArray content = current;
    content = netedit::setConfigValue(content, "net.ipv6.conf.lo.disable_ipv6", off ? "1" : "0");
    content = netedit::setConfigValue(content, "net.ipv6.conf.eth0.disable_ipv6", off ? "1" : "0");
    content = netedit::setConfigValue(content, "net.ipv6.conf.eth0.accept_ra", off ? "0" : "1");
    content = netedit::setConfigValue(content, "net.ipv6.conf.eth0.autoconf", autoconf ? "1" : "0");
    output = content;
    return output != current;
}

QByteArray getInterfaceConfigSnippet(const QByteArray& name, const QByteArray& family, const QByteArray& content)
{
    // The blank at the end belongs to the search: without it "iface eth0 inet" would also find
    // "iface eth0 inet6".
    const QByteArray head = "iface " + name + ' ' + family + ' ';
    int at = 0;
    // The stanza's head begins a line.
    for (;;) {
        at = content.indexOf(head, at);
        if (at < 0) {
            return QByteArray();
        }
        if (at == 0 || content.at(at - 1) == '\n') {
            break;
        }
        // Steps past a match in the middle of a line, such as one in a remark; without it the same
        // place would be found again without end.
        ++at;
    }
    // Goes on from line to line as long as the next one is indented. From "iface eth0 inet
    // dhcp\n\thostname x\n\n# IPv6" it returns the first two lines, since the empty line ends the
    // stanza.
    int end = at;
    for (;;) {
        const int lineFeed = content.indexOf('\n', end);
        if (lineFeed < 0) {
            // A stanza at the end of content without a final line feed gives the same text as one
            // with it, so that difference does not count as a change.
            return content.mid(at);
        }
        const int next = lineFeed + 1;
        if (next >= content.size() || (content.at(next) != ' ' && content.at(next) != '\t')) {
            return content.mid(at, lineFeed - at);
        }
        end = next;
    }
}

bool hasInterfaceSettingsChanged(const QByteArray& name, const QByteArray& family, const QByteArray& oldContent,
                                 const QByteArray& newContent)
{
    // Compared byte by byte, so a different order or spacing counts as a change. A stanza missing
    // from both contents is equal; one missing from only one of them is a change.
    return getInterfaceConfigSnippet(name, family, oldContent) != getInterfaceConfigSnippet(name, family, newContent);
}

bool dhcpRange(const QString& address, const QString& mask, QByteArray& range)
{
    quint32 a = 0;
    quint32 m = 0;
    // A network of at least four addresses: the device, one client, the
    // network and the broadcast address.
    if (!parseIpv4(address, a) || !parseIpv4(mask, m) || !netvalues::isIpv4NetworkMask(m) || ~m < 3u) {
        return false;
    }
    const quint32 lastHost = (a & m) + (~m + 1u) - 2u;
    // The clients get addresses above the device's: at the last host or the
    // broadcast address there is none (and the count of them would wrap
    // into a range of the next network).
    if (a >= lastHost) {
        return false;
    }
    const quint32 first = a + 1;
    const quint32 last = (lastHost - first) > 9u ? a + 10u : lastHost;
    range = QHostAddress(first).toString().toLatin1() + ',' + QHostAddress(last).toString().toLatin1() + ",168h";
    return true;
}

bool getUsbInterfaceAddress(const log4cxx::LoggerPtr& logger, const QString& eth0Address, const QString& eth0Mask,
                            const QString& other1, const QString& other2, quint32 host, QString& address,
                            QString& mask)
{
    quint32 eth0 = 0;
    quint32 eth0NetMask = 0;
    if (!parseIpv4(eth0Address, eth0)) {
        TRACK_LOG_WARN(logger, "Can't parse eth0 IP address '" << eth0Address << "'");
        return false;
    }
    if (!parseIpv4(eth0Mask, eth0NetMask)) {
        TRACK_LOG_WARN(logger, "Can't parse eth0 IP network mask '" << eth0Mask << "'");
        return false;
    }
    // Of a block of four (mask 255.255.255.252) only 1 and 2 are hosts: 0 is
    // its network, 3 its broadcast address, and a larger number would give
    // an address of another block.
    if (host != 1 && host != 2) {
        TRACK_LOG_WARN(logger, "USB host number " << host << " is not a host of a block of four (1 or 2)");
        return false;
    }
    // The block of four must not share eth0's network, even where eth0's
    // mask is narrower than the block.
    const quint32 compare = eth0NetMask & ~quint32(3);
    quint32 taken[2] = {};
    int takenCount = 0;
    for (const QString* other : {&other1, &other2}) {
        quint32 value = 0;
        if (!other->isEmpty() && parseIpv4(*other, value)) {
            taken[takenCount++] = value & ~quint32(3);
        }
    }
    struct Range
    {
        quint32 first, last;
    };
    const Range ranges[] = {{0x0A000000u, 0x0AFFFFFCu}, {0xAC100000u, 0xAC1FFFFCu}, {0xC0A80000u, 0xC0A8FFFCu}};
    for (const Range& r : ranges) {
        for (quint64 block = r.first; block <= r.last; block += 4) {
            const auto b = static_cast<quint32>(block);
            if ((b & compare) == (eth0 & compare)) {
                continue;
            }
            bool free = true;
            for (int i = 0; i < takenCount; ++i) {
                free = free && taken[i] != b;
            }
            if (!free) {
                continue;
            }
            address = QHostAddress(b + host).toString();
            mask = QStringLiteral("255.255.255.252");
            return true;
        }
    }
    return false;
}

} // namespace netifaces
