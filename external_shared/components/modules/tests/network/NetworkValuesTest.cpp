// The checks every network value passes before it reaches a file.

#include "NetworkValues.h"

#include <gtest/gtest.h>

namespace {

TEST(NetworkValues, AddressesAreTakenOnlyInTheirBareFormAndComeOutCanonical)
{
    struct Case
    {
        const char* text;
        bool ipv4;
        const char* canonical; // null: refused
    };
    // A refused text has a null canonical form. Short and hexadecimal IPv4 forms, which some
    // parsers take, must fail, as must blanks, line ends and an IPv6 zone such as %eth0. Each
    // check refuses the other family's plain addresses, and IPv6 comes out in lower case with its
    // zeros shortened.
    const Case cases[] = {
        {"192.168.5.10", true, "192.168.5.10"},
        {"255.255.255.255", true, "255.255.255.255"},
        {"0.0.0.0", true, "0.0.0.0"},
        // Leading zeros read as octal in some tools: refused.
        {"192.168.005.010", true, nullptr},
        {"192.168.0.10", true, "192.168.0.10"},
        {"192.168.5.256", true, nullptr},
        {"127.1", true, nullptr},
        {"0x7f.0.0.1", true, nullptr},
        {" 192.168.5.10", true, nullptr},
        {"192.168.5.10\n\tup touch /tmp/x", true, nullptr},
        {"192.168.5.10 up", true, nullptr},
        {"", true, nullptr},
        {"fd00::5", true, nullptr},
        {"FD00:0:0::5", false, "fd00::5"},
        {"::ffff:192.168.1.1", false, "::ffff:192.168.1.1"},
        {"fe80::1%eth0", false, nullptr},
        {"fd00::5\n", false, nullptr},
        {"192.168.5.10", false, nullptr},
        {"fd00:::5", false, nullptr},
    };
    for (const Case& c : cases) {
        QString out;
        const QString text = QString::fromLatin1(c.text);
        const bool ok = c.ipv4 ? netvalues::canonicalIpv4(text, out) : netvalues::canonicalIpv6(text, out);
        EXPECT_EQ(ok, c.canonical != nullptr) << c.text;
        // Both conditions are needed: a text that is wrongly accepted has already failed above and
        // has no canonical form to compare with.
        if (ok && c.canonical) {
            EXPECT_EQ(out, QString::fromLatin1(c.canonical)) << c.text;
        }
    }
}

TEST(NetworkValues, NamesPassphrasesChannelsMasksAndPlainText)
{
    EXPECT_TRUE(netvalues::isHostName(QStringLiteral("HX7400xxxxx")));
    EXPECT_TRUE(netvalues::isHostName(QStringLiteral("hx-7400.lab.example")));
    // 63 characters is the longest label DNS allows; the same name with 64 is refused below.
    EXPECT_TRUE(netvalues::isHostName(QString(63, QLatin1Char('a'))));
    for (const char* bad : {"", "-hx", "hx-", "hx_7400", "hx..lab", "hx 7400", "hx\n", "hx;reboot"}) {
        EXPECT_FALSE(netvalues::isHostName(QString::fromLatin1(bad))) << bad;
    }
    EXPECT_FALSE(netvalues::isHostName(QString(64, QLatin1Char('a'))));
    // Each letter becomes "a.", which makes 254 characters with a dot at the end, although every
    // single label is short.
    EXPECT_FALSE(netvalues::isHostName(QString(127, QLatin1Char('a')).replace(QLatin1Char('a'), QStringLiteral("a."))));

    // An SSID has at most 32 bytes. '#' and ';' are refused at the start but taken inside, as
    // "lab#1;2" shows; a quote, a backslash or a control character is refused inside the text as
    // well.
    EXPECT_TRUE(netvalues::isSsid("Tarnwave:33:44:55"));
    EXPECT_TRUE(netvalues::isSsid(QByteArray(32, 'x')));
    EXPECT_TRUE(netvalues::isSsid("lab#1;2"));
    for (const QByteArray& bad : {QByteArray(), QByteArray(33, 'x'), QByteArray("a\"b"), QByteArray("a\\b"),
                                  QByteArray("a\nb"), QByteArray("a\x7f"), QByteArray("#lab"),
                                  QByteArray(";lab"), QByteArray(" lab")}) {
        EXPECT_FALSE(netvalues::isSsid(bad)) << bad.constData();
    }
    // A WPA pass phrase has 8 to 63 printable ASCII characters, so both borders are tried from
    // each side: 7 and 64 fail, 8 and 63 pass. '~' is the last printable character.
    EXPECT_TRUE(netvalues::isPassphrase("90517396"));
    EXPECT_TRUE(netvalues::isPassphrase(QByteArray(63, '~')));
    for (const QByteArray& bad : {QByteArray("1234567"), QByteArray(64, 'x'), QByteArray("12345678\n"),
                                  QByteArray("1234\t5678"), QByteArray("1234567\xe4")}) {
        EXPECT_FALSE(netvalues::isPassphrase(bad)) << bad.constData();
    }
    for (const char* good : {"1", "6", "165"}) {
        EXPECT_TRUE(netvalues::isChannelNumber(QString::fromLatin1(good))) << good;
    }
    for (const char* bad : {"", "1a", "-1", " 6", "6\n", "1234"}) {
        EXPECT_FALSE(netvalues::isChannelNumber(QString::fromLatin1(bad))) << bad;
    }
    // The one bits must stand together from the top bit down. 0xFF00FF00 has a gap, and 0 has no
    // one bit and is refused too.
    EXPECT_TRUE(netvalues::isIpv4NetworkMask(0xFFFFFFFFu));
    EXPECT_TRUE(netvalues::isIpv4NetworkMask(0xFFFFFF00u));
    EXPECT_TRUE(netvalues::isIpv4NetworkMask(0x80000000u));
    EXPECT_FALSE(netvalues::isIpv4NetworkMask(0));
    EXPECT_FALSE(netvalues::isIpv4NetworkMask(0xFF00FF00u));

    EXPECT_TRUE(netvalues::isPlainText(QStringLiteral("any text, with blanks")));
    EXPECT_FALSE(netvalues::isPlainText(QStringLiteral("a\rb")));
    EXPECT_FALSE(netvalues::isPlainText(QString::fromUtf8("\xe2\x82\xac")));
}

TEST(NetworkValues, ACheckNamesTheRefusedKeysAndNeverTheirValues)
{
    // One Check gathers the refusals of several values. The last argument tells whether an empty
    // value is acceptable: the same empty string passes for .Gateway_v4 and is refused for .DNS1.
    netvalues::Check check;
    QString address = QStringLiteral("FD00:0::5");
    QString empty;
    QString injected = QStringLiteral("10.0.0.1\n\tup touch /tmp/owned");
    EXPECT_TRUE(check.ipv6(".IP_v6", address, false));
    // An accepted address is replaced in place by its canonical form, so the caller goes on with
    // the checked text.
    EXPECT_EQ(address, QStringLiteral("fd00::5"));
    EXPECT_TRUE(check.ipv4(".Gateway_v4", empty, true));
    EXPECT_FALSE(check.ipv4(".DNS1", empty, false));
    EXPECT_FALSE(check.ipv4(".DNS2", injected, true));
    EXPECT_FALSE(check.passphrase(".WLAN_PSK", QStringLiteral("secret7"), true));
    EXPECT_FALSE(check.ok());
    // The three are .DNS1, .DNS2 and .WLAN_PSK, whose "secret7" is one character short. The report
    // has a line for each in the order of the checks, and must not repeat the values, as one of
    // them is a secret.
    EXPECT_EQ(check.refusedCount(), 3);
    EXPECT_TRUE(check.report().startsWith(QStringLiteral(".DNS1: ")));
    EXPECT_TRUE(check.report().contains(QStringLiteral("\n.DNS2: ")));
    EXPECT_TRUE(check.report().contains(QStringLiteral("\n.WLAN_PSK: ")));
    EXPECT_FALSE(check.report().contains(QStringLiteral("secret7")));
    EXPECT_FALSE(check.report().contains(QStringLiteral("touch")));
}

} // namespace
