#pragma once
// The interface definitions ("/etc/network/interfaces") and the IPv6
// kernel switches ("/etc/sysctl.conf") built from the network settings,
// and the comparison of one interface's stanza between two files. Pure
// functions: the values reach them checked and in canonical form.

#include <log4cxx/logger.h>

#include <QByteArray>
#include <QString>

namespace netvalues {
class Check;
}

namespace netifaces {

struct Settings
{
    qint32 ipv4Mode = 0;
    QString ipv4Address, ipv4Mask, ipv4Gateway, dns1, dns2, hostName;
    qint32 ipv6Mode = 0;
    QString ipv6Address;
    quint32 ipv6PrefixLength = 0;
    QString ipv6Gateway, ipv6Dns1, ipv6Dns2;
    bool wlanFitted = false;
    qint32 wlanMode = 0;
    QString wlanAddress, wlanMask, wlanGateway;
    bool usbFitted = false;
    QString usbAddress, usbMask;
};

// Checks the values that go into the file (the host name always, since it
// also names the device); each taken value is replaced by its canonical
// form.
void checkSettings(Settings& s, netvalues::Check& check);

QByteArray getInterfacesConfiguration(const log4cxx::LoggerPtr& logger, const Settings& settings);

// Whether an IPv4 gateway line may be written for address, mask and
// gateway; logs the reason when not.
bool checkIp(const log4cxx::LoggerPtr& logger, const QString& address, const QString& mask, const QString& gateway);

// The four IPv6 switches for the mode placed into the current content;
// true when the result differs from it.
bool getSysctlConfig(qint32 ipv6Mode, const QByteArray& current, QByteArray& output);

// The stanza of "iface <name> <family> " up to the line feed before the
// next line that begins with neither a space nor a tab; empty when absent.
QByteArray getInterfaceConfigSnippet(const QByteArray& name, const QByteArray& family, const QByteArray& content);
bool hasInterfaceSettingsChanged(const QByteArray& name, const QByteArray& family, const QByteArray& oldContent,
                                 const QByteArray& newContent);

// The DHCP range of the access point: first address, last address and
// ",168h"; false when the address or mask is not a usable IPv4 network.
bool dhcpRange(const QString& address, const QString& mask, QByteArray& range);

// An address for the USB network interface: the first block of four
// addresses in 10/8, then 172.16/12, then 192.168/16, in steps of four, that
// lies outside eth0's network (compared under eth0's mask without its two
// lowest bits) and holds neither of the two further addresses (each when
// given and parsable); address is the block's first address plus host,
// mask "255.255.255.252". False (logged) when eth0's address or mask cannot
// be parsed or host is not 1 or 2 (the block's two hosts), false too when
// no block qualifies.
bool getUsbInterfaceAddress(const log4cxx::LoggerPtr& logger, const QString& eth0Address, const QString& eth0Mask,
                            const QString& other1, const QString& other2, quint32 host, QString& address,
                            QString& mask);

} // namespace netifaces
