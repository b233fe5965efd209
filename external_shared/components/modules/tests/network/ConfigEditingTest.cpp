// The three editing rules, the WLAN client file and the whole-file
// replacement under them.

#include "ConfigEditing.h"

#include "OxTestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

log4cxx::LoggerPtr testLogger() { return log4cxx::Logger::getLogger("ConfigEditingTest"); }

TEST(ConfigEditing, KernelParameterRule)
{
    struct Case
    {
        const char* content;
        const char* key;
        const char* value;
        const char* expected;
    };
    const char* k = "net.ipv6.conf.lo.disable_ipv6";
    const Case cases[] = {
        {"net.ipv6.conf.lo.disable_ipv6 = 0\n", k, "1", "net.ipv6.conf.lo.disable_ipv6 = 1\n"},
        // Only the value is replaced: the blanks stay.
        {"a = 1\nnet.ipv6.conf.lo.disable_ipv6\t=   0 \nb = 2\n", k, "1", "a = 1\nnet.ipv6.conf.lo.disable_ipv6\t=   1\nb = 2\n"},
        // A commented line is not changed; the key is appended.
        {"#net.ipv6.conf.lo.disable_ipv6 = 0\n", k, "1",
         "#net.ipv6.conf.lo.disable_ipv6 = 0\nnet.ipv6.conf.lo.disable_ipv6 = 1\n"},
        // Written directly before '=' it is not recognised.
        {"net.ipv6.conf.lo.disable_ipv6=0\n", k, "1", "net.ipv6.conf.lo.disable_ipv6=0\nnet.ipv6.conf.lo.disable_ipv6 = 1\n"},
        // A longer key is another key.
        {"net.ipv6.conf.lo.disable_ipv6_x = 0\n", k, "1",
         "net.ipv6.conf.lo.disable_ipv6_x = 0\nnet.ipv6.conf.lo.disable_ipv6 = 1\n"},
        // No final line feed: the line is appended right after the last byte.
        {"x = 1", k, "1", "x = 1net.ipv6.conf.lo.disable_ipv6 = 1\n"},
        // An empty value before another line: the next line keeps its value.
        {"net.ipv6.conf.lo.disable_ipv6 =\nnet.ipv6.conf.eth0.autoconf = 1\n", k, "1",
         "net.ipv6.conf.lo.disable_ipv6 =1\nnet.ipv6.conf.eth0.autoconf = 1\n"},
        {"net.ipv6.conf.lo.disable_ipv6 =   \nother = 5\n", k, "0", "net.ipv6.conf.lo.disable_ipv6 =   0\nother = 5\n"},
        // A key without '=' is no line of the key.
        {"net.ipv6.conf.lo.disable_ipv6\nz = 2\n", k, "1",
         "net.ipv6.conf.lo.disable_ipv6\nz = 2\nnet.ipv6.conf.lo.disable_ipv6 = 1\n"},
        {"", k, "1", "net.ipv6.conf.lo.disable_ipv6 = 1\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(netedit::setConfigValue(c.content, c.key, c.value), QByteArray(c.expected)) << c.content;
    }
}

TEST(ConfigEditing, BlankSeparatedRule)
{
    struct Case
    {
        const char* content;
        netedit::Pairs pairs;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"authserver old:1812\n", {{"authserver", "10.0.0.5"}}, "authserver 10.0.0.5\n"},
        {"authserver\told trailing\n", {{"authserver", "10.0.0.5"}}, "authserver\t10.0.0.5\n"},
        {"#authserver old\n", {{"authserver", "10.0.0.5"}}, "#authserver old\nauthserver\t10.0.0.5\n"},
        {"servers x\n\n\n", {{"serv-type", "udp"}, {"authserver", "h"}}, "servers x\nserv-type\tudp\nauthserver\th\n"},
        {"serv-type tcp\nauthserver a\n", {{"serv-type", "tls"}, {"authserver", "b"}}, "serv-type tls\nauthserver b\n"},
    };
    oxtest::LogCapture log;
    for (Case c : cases) {
        QByteArray out;
        EXPECT_TRUE(netedit::modifyConfStr(testLogger(), c.content, out, c.pairs));
        EXPECT_EQ(out, QByteArray(c.expected)) << c.content;
        EXPECT_TRUE(c.pairs.isEmpty());
    }
    EXPECT_EQ(log.count("'serv-type' not found on configuration"), 1);
}

TEST(ConfigEditing, DaemonRule)
{
    struct Case
    {
        const char* content;
        netedit::Pairs pairs;
        const char* expected;
    };
    const std::vector<Case> cases = {
        // The key begins the line or follows a blank.
        {"wpa_ssid=x\nssid=old\n", {{"ssid", "new"}}, "wpa_ssid=x\nssid=new\n"},
        {"my_ssid=old\n", {{"ssid", "new"}}, "my_ssid=old\nssid=new\n"},
        // Blanks around '=' stay; a comment after the value goes with it.
        {"ssid = old # comment\n", {{"ssid", "new"}}, "ssid = new\n"},
        // '#' or ';' before the value: the line is left alone.
        {"#ssid=old\n", {{"ssid", "new"}}, "#ssid=old\nssid=new\n"},
        {"; ssid=old\n", {{"ssid", "new"}}, "; ssid=old\nssid=new\n"},
        // Of two lines of a key, the last one changes.
        {"channel=1\nchannel=2\n", {{"channel", "6"}}, "channel=1\nchannel=6\n"},
        // A key that holds '=' keeps itself and takes the value after it.
        {"dhcp-option=6,10.0.0.1\n", {{"dhcp-option=6,", "172.16.0.1"}}, "dhcp-option=6,172.16.0.1\n"},
        {"x=1\n", {{"dhcp-option=6,", "172.16.0.1"}}, "x=1\ndhcp-option=6,172.16.0.1\n"},
        // Missing keys are appended; several empty lines at the end become one line feed.
        {"ssid=a\n\n\n\n", {{"ssid", "a"}, {"wpa_psk", "00ff"}}, "ssid=a\nwpa_psk=00ff\n"},
        {"", {{"ssid", "a"}}, "ssid=a\n"},
    };
    oxtest::LogCapture log;
    for (Case c : cases) {
        EXPECT_EQ(netedit::modifyDaemonContent(testLogger(), QStringLiteral("/etc/hostapd.conf"), c.content, c.pairs),
                  QByteArray(c.expected))
            << c.content;
        EXPECT_TRUE(c.pairs.isEmpty());
    }
    // The warning names the key as passed in (without the '=' the line adds).
    EXPECT_EQ(log.count("'wpa_psk' not found on '/etc/hostapd.conf' config file"), 1);
    EXPECT_EQ(log.count("'dhcp-option=6,' not found on '/etc/hostapd.conf' config file"), 1);
}

struct FileState
{
    ino_t inode;
    mode_t mode;
    uid_t uid;
    QByteArray content;
};

FileState stateOf(const QString& path)
{
    struct stat s {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &s), 0) << path.toStdString();
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return {s.st_ino, mode_t(s.st_mode & 07777), s.st_uid, f.readAll()};
}

TEST(ConfigEditing, DaemonFilesAreWrittenOnlyOnChangeAndReplacedWhole)
{
    oxtest::TestRoot root;
    oxtest::LogCapture log;
    const QString hostapd = root.path(QStringLiteral("/etc/hostapd.conf"));
    root.writeFile(QStringLiteral("/etc/hostapd.conf"), "interface=wlan0\nssid=old\n");
    ASSERT_EQ(::chmod(QFile::encodeName(hostapd).constData(), 0644), 0);
    // Another owner (this test runs as root) is kept.
    ASSERT_EQ(::chown(QFile::encodeName(hostapd).constData(), 4321, 4321), 0);

    netedit::Pairs pairs {{"ssid", "new"}, {"wpa_psk", "ab"}};
    bool changed = false;
    ASSERT_TRUE(netedit::modifyConfFile(testLogger(), hostapd, pairs, changed, netedit::kSecretFileMode));
    EXPECT_TRUE(changed);
    const FileState written = stateOf(hostapd);
    EXPECT_EQ(written.content, QByteArray("interface=wlan0\nssid=new\nwpa_psk=ab\n"));
    EXPECT_EQ(written.mode, mode_t(0600));
    EXPECT_EQ(written.uid, uid_t(4321));

    // The same values again: no write at all (same file object).
    pairs = {{"ssid", "new"}, {"wpa_psk", "ab"}};
    ASSERT_TRUE(netedit::modifyConfFile(testLogger(), hostapd, pairs, changed, netedit::kSecretFileMode));
    EXPECT_FALSE(changed);
    EXPECT_EQ(stateOf(hostapd).inode, written.inode);

    // A daemon file that does not exist is an error and is not created.
    const QString missing = root.path(QStringLiteral("/etc/dnsmasq.conf"));
    pairs = {{"listen-address", "10.0.0.1"}};
    EXPECT_FALSE(netedit::modifyConfFile(testLogger(), missing, pairs, changed));
    EXPECT_FALSE(QFile::exists(missing));
    EXPECT_EQ(log.count("File '" + missing.toStdString() + "' does not exist."), 1);

    // The client file always holds exactly its four lines, mode 0600.
    const QString wpa = root.path(QStringLiteral("/etc/wpa_supplicant.conf"));
    root.writeFile(QStringLiteral("/etc/wpa_supplicant.conf"), "ctrl_interface=/run/x\nnetwork={\n}\n");
    ASSERT_TRUE(netedit::modifWpaSupplicantConfFile(testLogger(), wpa, "Net", "00aa", changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(stateOf(wpa).content, QByteArray("network={\n\tssid=\"Net\"\n\tpsk=00aa\n}\n"));
    EXPECT_EQ(stateOf(wpa).mode, mode_t(0600));
}

TEST(ConfigEditing, AFailedWriteLeavesTheOldFileWhole)
{
    oxtest::TestRoot root;
    const QString path = root.path(QStringLiteral("/etc/network/interfaces"));
    const QByteArray old = "auto lo\niface lo inet loopback\n";
    root.writeFile(QStringLiteral("/etc/network/interfaces"), old);

    // The file-size limit makes the write stop short, as a full disk would.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    QString error;
    const bool ok = netedit::replaceFile(path, QByteArray(4096, 'x'), -1, error);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_FALSE(ok);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(stateOf(path).content, old);
    // No temporary file is left beside it.
    EXPECT_EQ(QDir(root.path(QStringLiteral("/etc/network"))).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

} // namespace

namespace {

// A managed file that is a link into the persistent partition keeps the
// link, and the file it names gets the content; a link out of the places of
// configuration files is refused, and both files stay as they were.
TEST(ConfigEditing, ALinkedFileIsReplacedWhereItPointsOrRefused)
{
    oxtest::TestRoot root;
    root.writeFile(QStringLiteral("/mnt/data/etc/hostname"), "old\n");
    root.writeFile(QStringLiteral("/opt/other/hostname"), "other\n");
    root.makeDir(QStringLiteral("/etc"));
    const QString link = root.path(QStringLiteral("/etc/hostname"));
    struct Case
    {
        const char* name;
        QString target; // what the link holds
        QString named;  // the file it names
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"absolute into /mnt", root.path(QStringLiteral("/mnt/data/etc/hostname")),
         root.path(QStringLiteral("/mnt/data/etc/hostname")), true},
        {"relative into /mnt", QStringLiteral("../mnt/data/etc/hostname"),
         root.path(QStringLiteral("/mnt/data/etc/hostname")), true},
        {"out of the places", root.path(QStringLiteral("/opt/other/hostname")),
         root.path(QStringLiteral("/opt/other/hostname")), false},
        {"climbing out", QStringLiteral("../mnt/../opt/other/hostname"), root.path(QStringLiteral("/opt/other/hostname")),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(link);
        ASSERT_TRUE(QFile::link(c.target, link));
        const QByteArray before = stateOf(c.named).content;
        QString error;
        const bool ok = netedit::replaceFile(link, "hx-7\n", -1, error);
        EXPECT_EQ(ok, c.replaced) << error.toStdString();
        EXPECT_TRUE(QFileInfo(link).isSymLink()) << "the link stays a link";
        EXPECT_EQ(stateOf(c.named).content, c.replaced ? QByteArray("hx-7\n") : before);
        if (!c.replaced) {
            EXPECT_TRUE(error.contains(QStringLiteral("symbolic link to '"))) << error.toStdString();
            EXPECT_TRUE(error.contains(QStringLiteral("/opt/other/hostname"))) << error.toStdString();
        }
        root.writeFile(QStringLiteral("/mnt/data/etc/hostname"), "old\n");
    }
}

} // namespace
