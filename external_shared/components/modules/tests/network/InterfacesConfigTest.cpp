// The interface definitions against hand-written golden files, each also
// accepted by ifupdown itself (ifup --no-act), the gateway check, the
// kernel switches applied by sysctl, the stanza comparison and the DHCP
// range of the access point. Runs in a network namespace of its own
// (in-net-namespace.sh), where eth0 and wlan0 exist.

#include "InterfacesConfig.h"

#include "OxTestSupport.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

// Most tests here are tables: each row feeds one netifaces function, and the returned text, flag
// or log lines are compared exactly. Two tests go further and hand the generated text to ifup or
// sysctl through files below an oxtest::TestRoot. The ifup check only parses, but the sysctl check
// writes real kernel switches, so the surrounding network namespace is what keeps the machine's
// own eth0 settings out of it. This logger goes into the calls that log, and an oxtest::LogCapture
// counts the messages afterwards.
log4cxx::LoggerPtr interfacesLogger() { return log4cxx::Logger::getLogger("InterfacesConfigTest"); }

// OX_NETWORK_FIXTURES must be a string literal, because it is joined to the "/" at compile time. A
// missing file records a failure but does not stop the test: the returned array is then empty and
// the caller's comparison goes on with it.
QByteArray fixture(const char* name)
{
    QFile f(QStringLiteral(OX_NETWORK_FIXTURES "/") + QLatin1String(name));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
    return f.readAll();
}

// ifup's own reading of a file for one interface, without acting.
void expectIfupAccepts(const QString& file, const char* iface)
{
    // The --force option lets ifup go on even if its state records the interface as already up, so
    // the outcome does not depend on what ran before.
    QProcess ifup;
    ifup.start(QStringLiteral("/sbin/ifup"), {QStringLiteral("--no-act"), QStringLiteral("--force"),
                                              QStringLiteral("-i"), file, QString::fromLatin1(iface)});
    // waitForFinished also returns false if ifup could not be started. The ASSERT leaves only this
    // helper, not the calling test, so the caller's loop goes on to the next interface.
    ASSERT_TRUE(ifup.waitForFinished(60000));
    // Reading the error channel empties it, so the text is kept for both checks below.
    const QByteArray err = ifup.readAllStandardError();
    EXPECT_EQ(ifup.exitCode(), 0) << iface << ": " << err.constData();
    // ifup names its own complaints ("ifup: ...": unknown options, misplaced lines).
    EXPECT_FALSE(err.contains("ifup:")) << err.constData();
}

// Together the four settings cover IPv4 modes 1 to 3, IPv6 modes 0 to 3, both WLAN modes used here
// and a fitted USB interface. A change to the generated text needs the golden files changed with
// it, since they are compared byte for byte.
TEST(InterfacesConfig, EveryModeMatchesItsGoldenFileAndIfupAcceptsIt)
{
    struct Case
    {
        const char* golden;
        netifaces::Settings settings;
        // The interfaces to ask ifup about. The list has to match what the settings produce,
        // because ifup complains about an interface that the file does not define.
        std::vector<const char*> interfaces;
    };
    netifaces::Settings staticApUsb;
    staticApUsb.ipv4Mode = 1;
    staticApUsb.ipv4Address = QStringLiteral("192.168.5.10");
    staticApUsb.ipv4Mask = QStringLiteral("255.255.255.0");
    staticApUsb.ipv4Gateway = QStringLiteral("192.168.5.1");
    staticApUsb.dns1 = QStringLiteral("192.168.5.2");
    staticApUsb.dns2 = QStringLiteral("9.9.9.9");
    staticApUsb.ipv6Mode = 1;
    staticApUsb.ipv6Address = QStringLiteral("fd00::5");
    staticApUsb.ipv6PrefixLength = 64;
    staticApUsb.ipv6Gateway = QStringLiteral("fd00::1");
    // The second IPv6 name server is set without a first one, so the golden file also fixes the
    // output for a gap in the list.
    staticApUsb.ipv6Dns2 = QStringLiteral("fd00::53");
    staticApUsb.wlanFitted = true;
    staticApUsb.wlanMode = 0;
    staticApUsb.wlanAddress = QStringLiteral("172.16.0.1");
    staticApUsb.wlanMask = QStringLiteral("255.255.0.0");
    staticApUsb.usbFitted = true;
    staticApUsb.usbAddress = QStringLiteral("169.254.10.1");
    staticApUsb.usbMask = QStringLiteral("255.255.255.252");

    netifaces::Settings dhcpClient;
    dhcpClient.ipv4Mode = 2;
    dhcpClient.dns1 = QStringLiteral("10.1.1.53"); // not written in mode 2
    dhcpClient.ipv6Mode = 2;
    dhcpClient.wlanFitted = true;
    dhcpClient.wlanMode = 1;
    dhcpClient.wlanAddress = QStringLiteral("172.16.0.1");

    netifaces::Settings dhcpHostname;
    dhcpHostname.ipv4Mode = 3;
    dhcpHostname.hostName = QStringLiteral("HX7400-lab");
    dhcpHostname.dns2 = QStringLiteral("10.1.1.53");
    dhcpHostname.ipv6Mode = 3;

    netifaces::Settings staticNoIpv6;
    staticNoIpv6.ipv4Mode = 1;
    staticNoIpv6.ipv4Address = QStringLiteral("192.168.5.10");
    staticNoIpv6.ipv4Mask = QStringLiteral("255.255.255.0");
    staticNoIpv6.ipv6Mode = 0;
    // The address and prefix are usable on purpose although the mode is 0, so the golden file
    // shows what the mode alone decides.
    staticNoIpv6.ipv6Address = QStringLiteral("fd00::5");
    staticNoIpv6.ipv6PrefixLength = 64;

    const std::vector<Case> cases = {
        {"static-ap-usb.interfaces", staticApUsb, {"eth0", "wlan0", "usb0"}},
        {"dhcp-client.interfaces", dhcpClient, {"eth0", "wlan0"}},
        {"dhcp-hostname.interfaces", dhcpHostname, {"eth0"}},
        {"static-no-ipv6.interfaces", staticNoIpv6, {"eth0"}},
    };
    oxtest::TestRoot root;
    for (const Case& c : cases) {
        const QByteArray built = netifaces::getInterfacesConfiguration(interfacesLogger(), c.settings);
        EXPECT_EQ(built, fixture(c.golden)) << c.golden;
        const QString file = root.path(QStringLiteral("/etc/network/") + QLatin1String(c.golden));
        // ifup gets the text just built, not the golden file, so its verdict still concerns the
        // code's output when the comparison above has failed.
        root.writeFile(QStringLiteral("/etc/network/") + QLatin1String(c.golden), built);
        for (const char* iface : c.interfaces) {
            expectIfupAccepts(file, iface);
        }
    }
}

// The prefixes 0 and 129 lie just outside the accepted range, and the third pair has a good prefix
// but no address. In each case the output must end with the IPv6 heading, so no stanza follows it.
TEST(InterfacesConfig, IPv6StaticNeedsAnAddressAndAPrefixOfOneTo128)
{
    for (const auto& c : std::vector<std::pair<QString, quint32>> {
             {QStringLiteral("fd00::5"), 0}, {QStringLiteral("fd00::5"), 129}, {QString(), 64}}) {
        netifaces::Settings s;
        s.ipv6Mode = 1;
        s.ipv6Address = c.first;
        s.ipv6PrefixLength = c.second;
        const QByteArray built = netifaces::getInterfacesConfiguration(interfacesLogger(), s);
        EXPECT_TRUE(built.endsWith("# IPv6 configuration\n")) << built.constData();
    }
    // DHCP with and without a host name, without name servers: one stanza.
    netifaces::Settings two;
    two.ipv4Mode = 2;
    netifaces::Settings three;
    three.ipv4Mode = 3;
    // Modes 2 and 3 must give identical text once host name and name servers are empty; only those
    // values may set them apart.
    EXPECT_EQ(netifaces::getInterfacesConfiguration(interfacesLogger(), two),
              netifaces::getInterfacesConfiguration(interfacesLogger(), three));
}

TEST(InterfacesConfig, GatewayCheck)
{
    struct Case
    {
        const char* address;
        const char* mask;
        const char* gateway;
        // What checkIp returns. The same value decides further down whether a gateway line is
        // expected in the stanza.
        bool accepted;
        const char* message; // null: none
    };
    const Case cases[] = {
        {"192.168.5.10", "255.255.255.0", "192.168.6.1", false, "Gateway address is not in subnet"},
        {"192.168.5.10", "255.255.255.0", "192.168.5.1", true, nullptr},
        {"192.168.5.10", "255.255.255.255", "192.168.5.10", true, nullptr},
        {"192.168.5.10", "0.0.0.0", "192.168.5.1", false, "Invalid network mask"},
        {"192.168.5.10", "255.0.255.0", "192.168.5.1", false, "Invalid network mask"},
        {"127.0.0.1", "255.0.0.0", "127.0.0.2", false, "Invalid network address"},
        {"224.0.0.1", "255.255.255.0", "224.0.0.2", false, "Invalid network address"},
        {"192.168.5.10", "255.255.255.0", "", true, nullptr},
        {"10.0.0.5", "255.0.0.0", "127.0.0.1", false, "Invalid network gateway address"},
    };
    for (const Case& c : cases) {
        // A new capture for each row starts the counts at zero. They are taken before
        // getInterfacesConfiguration runs below, so lines logged by that call cannot disturb them.
        oxtest::LogCapture log;
        EXPECT_EQ(netifaces::checkIp(interfacesLogger(), QString::fromLatin1(c.address), QString::fromLatin1(c.mask),
                                     QString::fromLatin1(c.gateway)),
                  c.accepted)
            << c.address << " " << c.mask << " " << c.gateway;
        if (c.message) {
            EXPECT_EQ(log.count(c.message), 1) << log.dump();
        } else {
            // An accepted row must log nothing at all, at whatever level is captured.
            EXPECT_EQ(log.lines().size(), 0u) << log.dump();
        }
        // In the file: address and mask always, the gateway only when accepted.
        netifaces::Settings s;
        s.ipv4Mode = 1;
        s.ipv4Address = QString::fromLatin1(c.address);
        s.ipv4Mask = QString::fromLatin1(c.mask);
        s.ipv4Gateway = QString::fromLatin1(c.gateway);
        // Cutting out the eth0 inet stanza first keeps the search for "gateway" away from other
        // parts of the file.
        const QByteArray stanza =
            netifaces::getInterfaceConfigSnippet("eth0", "inet", netifaces::getInterfacesConfiguration(interfacesLogger(), s));
        EXPECT_TRUE(stanza.contains(QByteArray("\taddress ") + c.address + "\n\tnetmask " + c.mask)) << stanza.constData();
        // An empty gateway is accepted by checkIp but still gives no gateway line, hence the
        // second condition.
        EXPECT_EQ(stanza.contains("gateway"), c.accepted && c.gateway[0] != '\0') << stanza.constData();
    }
}

TEST(InterfacesConfig, KernelSwitchesPerModeAreAppliedBySysctl)
{
    struct Case
    {
        qint32 mode;
        // One character per switch, in the order in which the lines are appended to the file; the
        // indexes 0 to 3 below rely on it.
        const char* values; // lo.disable, eth0.disable, accept_ra, autoconf
    };
    // Mode 0 disables IPv6 on both interfaces. Modes 1 to 3 enable it and accept router
    // advertisements, and only mode 2 turns autoconf on.
    const Case cases[] = {{0, "1100"}, {1, "0010"}, {2, "0011"}, {3, "0010"}};
    oxtest::TestRoot root;
    // The rows are applied one after another to the same kernel switches. Autoconf goes 0, 0, 1,
    // 0, so the reading at the end sees it move both up and down.
    for (const Case& c : cases) {
        QByteArray content;
        // From a file of other lines, once fresh and once over the other
        // modes' result: only the four values change.
        ASSERT_TRUE(netifaces::getSysctlConfig(c.mode, "kernel.printk = 3 4 1 3\n", content));
        const QByteArray expected = QByteArray("kernel.printk = 3 4 1 3\n") +
                                    "net.ipv6.conf.lo.disable_ipv6 = " + c.values[0] + "\n" +
                                    "net.ipv6.conf.eth0.disable_ipv6 = " + c.values[1] + "\n" +
                                    "net.ipv6.conf.eth0.accept_ra = " + c.values[2] + "\n" +
                                    "net.ipv6.conf.eth0.autoconf = " + c.values[3] + "\n";
        EXPECT_EQ(content, expected);
        QByteArray again;
        // The return value tells whether anything changed. A second pass over the function's own
        // result must return false and still fill the output with the complete content.
        EXPECT_FALSE(netifaces::getSysctlConfig(c.mode, content, again));
        EXPECT_EQ(again, content);

        // sysctl itself reads the four switches (without the foreign line).
        const QByteArray own = content.mid(content.indexOf('\n') + 1);
        // The text written starts after the first line feed, which drops kernel.printk. That
        // setting belongs to the whole kernel rather than to a network namespace, so applying it
        // would reach beyond the test.
        root.writeFile(QStringLiteral("/etc/sysctl.conf"), own);
        QProcess sysctl;
        sysctl.start(QStringLiteral("/sbin/sysctl"), {QStringLiteral("-p"), root.path(QStringLiteral("/etc/sysctl.conf"))});
        ASSERT_TRUE(sysctl.waitForFinished(30000));
        EXPECT_EQ(sysctl.exitCode(), 0) << sysctl.readAllStandardError().constData();
        QFile autoconf(QStringLiteral("/proc/sys/net/ipv6/conf/eth0/autoconf"));
        ASSERT_TRUE(autoconf.open(QIODevice::ReadOnly));
        // Only autoconf is read back from the kernel; for the other three switches sysctl's exit
        // code has to do. The kernel ends the value with a line feed, which trimmed() removes.
        EXPECT_EQ(autoconf.readAll().trimmed(), QByteArray(1, c.values[3]));
    }
}

TEST(InterfacesConfig, StanzasAreComparedPerInterfaceAndFamily)
{
    // The two texts differ in a leading comment, in the eth0 inet6 method and in the wpa-conf
    // value. The second also lacks a final line feed, so its last stanza ends with the content.
    const QByteArray a = "auto eth0\niface eth0 inet static\n\taddress 10.0.0.1\n\tnetmask 255.0.0.0\n"
                         "iface eth0 inet6 manual\n# c\niface wlan0 inet dhcp\n\twpa-conf x\n";
    const QByteArray b = "# other comment\nauto eth0\niface eth0 inet static\n\taddress 10.0.0.1\n\tnetmask 255.0.0.0\n"
                         "iface eth0 inet6 dhcp\n# c\niface wlan0 inet dhcp\n\twpa-conf y";
    EXPECT_EQ(netifaces::getInterfaceConfigSnippet("eth0", "inet", a),
              QByteArray("iface eth0 inet static\n\taddress 10.0.0.1\n\tnetmask 255.0.0.0"));
    EXPECT_EQ(netifaces::getInterfaceConfigSnippet("wlan0", "inet", b), QByteArray("iface wlan0 inet dhcp\n\twpa-conf y"));
    // An interface without a stanza gives an empty snippet. Two empty snippets are equal, which is
    // why usb0 counts as unchanged below.
    EXPECT_EQ(netifaces::getInterfaceConfigSnippet("usb0", "inet", a), QByteArray());
    EXPECT_FALSE(netifaces::hasInterfaceSettingsChanged("eth0", "inet", a, b));
    // The inet stanza of eth0 is the same in both texts while inet6 goes from manual to dhcp, so
    // the family must be part of the lookup.
    EXPECT_TRUE(netifaces::hasInterfaceSettingsChanged("eth0", "inet6", a, b));
    EXPECT_TRUE(netifaces::hasInterfaceSettingsChanged("wlan0", "inet", a, b));
    EXPECT_FALSE(netifaces::hasInterfaceSettingsChanged("usb0", "inet", a, b));
}

TEST(InterfacesConfig, DhcpRangeOfTheAccessPoint)
{
    struct Case
    {
        const char* address;
        const char* mask;
        const char* range; // null: refused
    };
    const Case cases[] = {
        {"172.16.0.1", "255.255.0.0", "172.16.0.2,172.16.0.11,168h"},
        {"192.168.4.1", "255.255.255.248", "192.168.4.2,192.168.4.6,168h"},
        {"10.0.0.1", "255.0.0.0", "10.0.0.2,10.0.0.11,168h"},
        {"192.168.4.1", "255.255.255.252", "192.168.4.2,192.168.4.2,168h"},
        {"192.168.4.1", "255.255.255.254", nullptr},
        // Near the top of the network: up to the last host, never beyond it.
        {"192.168.4.250", "255.255.255.0", "192.168.4.251,192.168.4.254,168h"},
        {"192.168.4.253", "255.255.255.0", "192.168.4.254,192.168.4.254,168h"},
        {"192.168.4.254", "255.255.255.0", nullptr},
        {"192.168.4.255", "255.255.255.0", nullptr},
        {"192.168.4.2", "255.255.255.252", nullptr},
        {"192.168.4.1", "255.255.255.255", nullptr},
        {"192.168.4.1", "0.0.0.0", nullptr},
        {"192.168.4.1", "255.0.255.0", nullptr},
        {"not-an-address", "255.255.255.0", nullptr},
        {"192.168.4.1", "", nullptr},
    };
    for (const Case& c : cases) {
        QByteArray range;
        EXPECT_EQ(netifaces::dhcpRange(QString::fromLatin1(c.address), QString::fromLatin1(c.mask), range),
                  c.range != nullptr)
            << c.address << "/" << c.mask;
        // On refusal only the return value is checked; what the output then holds is left open.
        if (c.range) {
            EXPECT_EQ(range, QByteArray(c.range));
        }
    }
}

} // namespace

namespace {

TEST(InterfacesConfig, UsbAddressAwayFromEth0AndTheOtherAddresses)
{
    oxtest::LogCapture log;
    struct Case
    {
        const char *eth0, *mask, *other1, *other2;
        // Position within the chosen block of four; only 1 and 2 are hosts.
        quint32 host;
        const char* address; // null: none
        // Null means that warnings are not checked for the row, not that none may appear.
        const char* warning;
    };
    const Case cases[] = {
        {"192.168.5.10", "255.255.255.0", "", "", 1, "10.0.0.1", nullptr},
        // eth0 holds all of 10/8: the first block of 172.16/12.
        {"10.1.2.3", "255.0.0.0", "", "", 1, "172.16.0.1", nullptr},
        // A host route still keeps eth0's own block of four.
        {"10.0.0.2", "255.255.255.255", "", "", 2, "10.0.0.6", nullptr},
        // The blocks of the two further addresses are passed over; one that
        // cannot be parsed counts for nothing.
        {"192.168.5.10", "255.255.255.0", "10.0.0.1", "10.0.0.5", 1, "10.0.0.9", nullptr},
        {"192.168.5.10", "255.255.255.0", "not-an-address", "", 1, "10.0.0.1", nullptr},
        // 10/8 taken by eth0, the first block of 172.16/12 by another.
        {"10.1.2.3", "255.0.0.0", "172.16.0.2", "", 1, "172.16.0.5", nullptr},
        // No block outside a network that covers everything.
        {"10.0.0.1", "0.0.0.0", "", "", 1, nullptr, nullptr},
        {"10.0.0.300", "255.0.0.0", "", "", 1, nullptr, "Can't parse eth0 IP address '10.0.0.300'"},
        {"10.0.0.3", "mask", "", "", 1, nullptr, "Can't parse eth0 IP network mask 'mask'"},
        // Only the block's two hosts: not its network or broadcast address,
        // nor a number that reaches into the next block.
        {"192.168.5.10", "255.255.255.0", "", "", 2, "10.0.0.2", nullptr},
        {"192.168.5.10", "255.255.255.0", "", "", 0, nullptr, "USB host number 0 is not a host of a block of four"},
        {"192.168.5.10", "255.255.255.0", "", "", 3, nullptr, "USB host number 3 is not a host of a block of four"},
        {"192.168.5.10", "255.255.255.0", "", "", 5, nullptr, "USB host number 5 is not a host of a block of four"},
        {"192.168.5.10", "255.255.255.0", "", "", 4294967295u, nullptr,
         "USB host number 4294967295 is not a host of a block of four"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.eth0) + "/" + c.mask);
        // One capture serves all rows, so it is emptied here to keep an earlier row's warnings out
        // of the count.
        log.clear();
        QString address;
        QString mask;
        const bool ok =
            netifaces::getUsbInterfaceAddress(interfacesLogger(), QString::fromLatin1(c.eth0), QString::fromLatin1(c.mask),
                                              QString::fromLatin1(c.other1), QString::fromLatin1(c.other2), c.host,
                                              address, mask);
        EXPECT_EQ(ok, c.address != nullptr);
        // Address and mask are looked at only on success, and the mask is the block-of-four mask
        // whatever mask eth0 has.
        if (c.address != nullptr) {
            EXPECT_EQ(address.toStdString(), c.address);
            EXPECT_EQ(mask.toStdString(), "255.255.255.252");
        }
        if (c.warning != nullptr) {
            // Only lines at warning level count, so the same text logged at another level would
            // fail the row.
            EXPECT_EQ(log.count(c.warning, log4cxx::Level::getWarn()), 1) << log.dump();
        }
    }
}

} // namespace
