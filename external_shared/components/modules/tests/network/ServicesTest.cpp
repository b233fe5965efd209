// The host name, NTP, SNMP and RADIUS steps of the network module: the file
// contents on their own (golden SNMP files, NTP sections, RADIUS values),
// the checks of the values, and the channel with stub programs below a
// private root. The SNMP agent's init script stub runs Debian's real snmpd
// on a high loopback port of the test's network namespace, and Debian's
// snmpget asks it over SNMPv2c and SNMPv3.

#include "ChannelEthernet.h"

#include "NetworkValues.h"
#include "OxData.h"
#include "OxTestSupport.h"
#include "ServicesConfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

// Qt allows one application object per process, so one that another test has made is used again.
// argc and argv are static because QCoreApplication keeps referring to them for as long as it
// lives.
QCoreApplication& servicesApplication()
{
    if (QCoreApplication::instance() == nullptr) {
        static int argc = 1;
        static char name[] = "ox_network_module_tests";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
    }
    return *QCoreApplication::instance();
}

// A fixture that cannot be opened is reported by name and then read as empty, since EXPECT does
// not leave the function.
QByteArray servicesFixture(const char* name)
{
    QFile f(QStringLiteral(OX_NETWORK_FIXTURES "/") + QLatin1String(name));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
    return f.readAll();
}

// ---- NTP sections ----

struct NtpCase
{
    const char* name;
    QByteArray input;
    QByteArray server1, server2;
    QByteArray expected;
    // The number of sections that have both markers, which are the ones that get rewritten.
    int closed;
};

TEST(NtpSections, ServersReplaceTheSectionBodyAndNothingElse)
{
    // The tail ends without a line end, so the rewrite must not add one to the last line of the
    // file.
    const QByteArray head = "driftfile /var/lib/ntp/drift\n# keep me\nrestrict default nomodify\n";
    const QByteArray tail = "\nrestrict 127.0.0.1\n#last";
    // Comments directly after the begin marker stay. From the first other line up to the end
    // marker everything is replaced by the server lines, which is why "# old note" behind a server
    // disappears. An empty server gives no line. Without an end marker nothing may be replaced, as
    // the rest of the file would count as section body.
    const std::vector<NtpCase> cases = {
        {"comment and two servers", head + "# Begin of OX\n# servers of the device\nserver old1 iburst\nserver old2\n"
                                           "# End of OX\n" + tail,
         "pool.example", "10.0.0.7",
         head + "# Begin of OX\n# servers of the device\nserver pool.example iburst\nserver 10.0.0.7 iburst\n"
                "# End of OX\n" + tail,
         1},
        {"a comment after a server goes with it",
         "# Begin of OX\nserver old iburst\n# old note\n# End of OX\n", "a.example", "",
         "# Begin of OX\nserver a.example iburst\n# End of OX\n", 1},
        {"second server empty", "# Begin of OX\n# c\n# End of OX\n", "", "b.example",
         "# Begin of OX\n# c\nserver b.example iburst\n# End of OX\n", 1},
        {"both empty keeps the leading comments", "# Begin of OX\n# c1\n# c2\nserver x\n# End of OX\n", "", "",
         "# Begin of OX\n# c1\n# c2\n# End of OX\n", 1},
        {"markers with text after them", "# Begin of OX servers\nserver x\n# End of OX servers\n", "y", "",
         "# Begin of OX servers\nserver y iburst\n# End of OX servers\n", 1},
        {"no end marker", head + "# Begin of OX\n# c\nserver old\n" + tail, "a", "b",
         head + "# Begin of OX\n# c\nserver old\n" + tail, 0},
        {"no markers", head, "a", "", head, 0},
        {"two sections", "# Begin of OX\nserver 1\n# End of OX\nx\n# Begin of OX\n# End of OX\n", "s", "",
         "# Begin of OX\nserver s iburst\n# End of OX\nx\n# Begin of OX\nserver s iburst\n# End of OX\n", 2},
        // A section that is never closed keeps its lines, whatever came before.
        {"open section after a closed one", "# Begin of OX\n# End of OX\n# Begin of OX\n# c\nserver keep\nend\n",
         "s", "", "# Begin of OX\nserver s iburst\n# End of OX\n# Begin of OX\n# c\nserver keep\nend\n", 1},
    };
    for (const NtpCase& c : cases) {
        // It starts at -1, so that a call which leaves it unset also fails in the cases that
        // expect 0.
        int closed = -1;
        const QByteArray out = netservices::rewriteNtpSections(
            c.input, netservices::ntpServerLines(c.server1, c.server2), closed);
        EXPECT_EQ(out.toStdString(), c.expected.toStdString()) << c.name;
        EXPECT_EQ(closed, c.closed) << c.name;
    }
}

// ---- SNMP include ----

TEST(SnmpInclude, GoldenFiles)
{
    // One settings object is changed step by step and compared with a whole fixture file each
    // time, so every field keeps its value until it is set again. The comparison uses std::string
    // to make gtest print readable text on a mismatch.
    netservices::SnmpSettings v2;
    v2.mode = 1;
    v2.port = 161;
    v2.community = "wvwcsz";
    v2.ipv6 = true;
    EXPECT_EQ(netservices::snmpInclude(v2).toStdString(), servicesFixture("snmp-v2c-ipv6.conf").toStdString());
    v2.ipv6 = false;
    EXPECT_EQ(netservices::snmpInclude(v2).toStdString(), servicesFixture("snmp-v2c.conf").toStdString());

    netservices::SnmpSettings v3;
    v3.mode = 2;
    v3.port = 16161;
    v3.community = "unused";
    v3.user = "meter";
    v3.authProtocol = 3;
    v3.authPassPhrase = "auth-pass-1";
    v3.privacy = true;
    v3.privacyUsesAuthPassPhrase = true;
    // This differs from the authentication pass phrase, so that taking the wrong one of the two
    // changes the text.
    v3.privPassPhrase = "never-written";
    EXPECT_EQ(netservices::snmpInclude(v3).toStdString(), servicesFixture("snmp-v3-priv-authpass.conf").toStdString());
    v3.authProtocol = 1;
    v3.privacyUsesAuthPassPhrase = false;
    v3.privPassPhrase = "priv-pass-2";
    v3.ipv6 = true;
    EXPECT_EQ(netservices::snmpInclude(v3).toStdString(), servicesFixture("snmp-v3-priv-own.conf").toStdString());
    // 0 is a real protocol here, SHA-3, and does not switch authentication off.
    v3.authProtocol = 0;
    v3.privacy = false;
    v3.ipv6 = false;
    EXPECT_EQ(netservices::snmpInclude(v3).toStdString(), servicesFixture("snmp-v3-auth-sha3.conf").toStdString());

    // The two arrays belong together by index, and the 7 of the loop is their length. 5 and -1 lie
    // on either side of the valid range and give an empty text.
    const char* const texts[] = {"SHA-3", "SHA-512", "SHA-384", "SHA-256", "SHA-224", "", ""};
    const int values[] = {0, 1, 2, 3, 4, 5, -1};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(netservices::snmpAuthProtocolText(values[i]).toStdString(), texts[i]) << values[i];
    }
    // Another mode: the address lines only.
    v2.mode = 7;
    // ipv6 was set back to false above, so there is no udp6 part, and the community that is still
    // set must not appear.
    EXPECT_EQ(netservices::snmpInclude(v2).toStdString(), "\nagentaddress udp:161\n\n");
}

// ---- RADIUS ----

TEST(RadiusValues, ServerTextAndList)
{
    struct Case
    {
        const char* server;
        quint32 port;
        const char* text;
    };
    // 1812 is the standard RADIUS port and is left out, as is 0. An IPv6 address gets brackets
    // just when a port follows, because its own colons would otherwise run into the port. An empty
    // server becomes localhost and drops the port.
    const Case cases[] = {{"10.0.0.5", 1812, "10.0.0.5"},       {"10.0.0.5", 1645, "10.0.0.5:1645"},
                          {"10.0.0.5", 0, "10.0.0.5"},          {"fd00::5", 1645, "[fd00::5]:1645"},
                          {"fd00::5", 1812, "fd00::5"},         {"radius.example", 1813, "radius.example:1813"},
                          {"", 1645, "localhost"}};
    for (const Case& c : cases) {
        EXPECT_EQ(netservices::radiusServerText(QString::fromLatin1(c.server), c.port).toStdString(), c.text)
            << c.server << " " << c.port;
    }
    // A line is the server, a tab and the secret. A secret with a blank is put in single quotes,
    // and if either part is empty there is no line at all.
    EXPECT_EQ(netservices::radiusServerList("10.0.0.5", "s3cret").toStdString(), "10.0.0.5\ts3cret\n");
    EXPECT_EQ(netservices::radiusServerList("10.0.0.5", "two words").toStdString(), "10.0.0.5\t'two words'\n");
    EXPECT_EQ(netservices::radiusServerList("10.0.0.5", "").toStdString(), "");
    EXPECT_EQ(netservices::radiusServerList("", "s3cret").toStdString(), "");
}

// ---- checks ----

TEST(ServiceValueChecks, WhatReachesAFile)
{
    struct ServerCase
    {
        const char* text;
        bool taken;
        const char* canonical;
    };
    const ServerCase servers[] = {{"pool.ntp.org", true, "pool.ntp.org"},
                                  {"0.de.pool.ntp.org", true, "0.de.pool.ntp.org"},
                                  {"192.168.1.10", true, "192.168.1.10"},
                                  {"fd00:0::5", true, "fd00::5"},
                                  {"192.168.01.10", false, ""},
                                  {"1.2.3", false, ""},
                                  {"pool.example\nlogfile /x", false, ""},
                                  {"pool.example logfile", false, ""},
                                  {" pool.example", false, ""},
                                  {"fe80::1%eth0", false, ""},
                                  {"", false, ""}};
    for (const ServerCase& c : servers) {
        QString out;
        EXPECT_EQ(netvalues::canonicalServer(QString::fromLatin1(c.text), out), c.taken) << c.text;
        if (c.taken) {
            EXPECT_EQ(out.toStdString(), c.canonical);
        }
    }
    struct TextCase
    {
        // Pointing at the check lets one table cover several functions with the same signature.
        bool (*check)(const QString&);
        const char* text;
        bool taken;
    };
    // The user name may have 32 characters, and the 33 of the next entry are refused; a pass
    // phrase needs at least 8. A RADIUS secret may be empty, but it may hold no single quote,
    // since radiusServerList() uses that to enclose a secret with blanks, and no tab, which
    // separates the two fields of the line.
    const TextCase texts[] = {
        {netvalues::isSnmpUser, "meter_1.a-b", true},
        {netvalues::isSnmpUser, "", false},
        {netvalues::isSnmpUser, "a b", false},
        {netvalues::isSnmpUser, "abcdefghijabcdefghijabcdefghijab", true},
        {netvalues::isSnmpUser, "abcdefghijabcdefghijabcdefghijabc", false},
        {netvalues::isSnmpUser, "u\nextend", false},
        // The agent would read a leading '-' as an option of the directive.
        {netvalues::isSnmpUser, "-e", false},
        {netvalues::isSnmpUser, "-Cn.user", false},
        {netvalues::isSnmpUser, "user-", true},
        {netvalues::isSnmpPassPhrase, "12345678", true},
        {netvalues::isSnmpPassPhrase, "with blanks ok", true},
        {netvalues::isSnmpPassPhrase, "1234567", false},
        {netvalues::isSnmpPassPhrase, "good-pass\nextend x /bin/sh", false},
        {netvalues::isSnmpPassPhrase, "quote\"inside", false},
        {netvalues::isSnmpPassPhrase, "back\\slash1", false},
        {netvalues::isRadiusSecret, "", true},
        {netvalues::isRadiusSecret, "two words", true},
        {netvalues::isRadiusSecret, "it's", false},
        {netvalues::isRadiusSecret, "tab\there", false},
        {netvalues::isRadiusSecret, "line\nfeed", false},
    };
    for (const TextCase& c : texts) {
        EXPECT_EQ(c.check(QString::fromLatin1(c.text)), c.taken) << c.text;
    }
    EXPECT_TRUE(netvalues::isSnmpCommunity("wvwcsz"));
    EXPECT_FALSE(netvalues::isSnmpCommunity("a b"));
    EXPECT_FALSE(netvalues::isSnmpCommunity(""));
    // The length is given because the constructor would otherwise stop at the NUL and test just
    // "public": 6 characters, the NUL, the line end and 13 more make 21.
    EXPECT_FALSE(netvalues::isSnmpCommunity(QByteArray("public\0\nrwcommunity x", 21)));
    EXPECT_FALSE(netvalues::isSnmpCommunity("-V"));
    EXPECT_FALSE(netvalues::isSnmpCommunity("-Cnpublic"));
    // A '-' counts as an option at the start of the word; inside or at the end it is an ordinary
    // character.
    EXPECT_TRUE(netvalues::isSnmpCommunity("pub-lic-"));
}

// ---- the channel ----

const char* const kServicePrograms[] = {
    "/sbin/ifup", "/sbin/ifdown", "/sbin/sysctl", "/usr/sbin/rfkill", "/usr/bin/sv", "/bin/hostname",
    "/etc/init.d/ntpd", "/etc/init.d/snmpd", "/opt/ox/bin/ox-snmp-update-sysname.sh",
    "/opt/ox/bin/ox-snmp-update-syslocation.sh"};

// The port is above 1023, so the agent can bind it without root rights. The settings in SetUp()
// and the address snmpget() asks both use it.
constexpr int kAgentPort = 16161;

// Runs a real ChannelEthernet against a private directory tree. A case puts settings into the
// store with setAll(), lets the channel read them with start() or reconfigure(), and then looks at
// what came out: the files below the root, the program calls the stubs logged, the log lines and
// the NTP messages.
class ServicesChannelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        servicesApplication();
        // A store left over from an earlier case would carry its values into this one. It goes
        // first, and the new one is made once the files are in place.
        delete oxdata::OxData::getInstance(false);
        const QString stubDir = root.path(QStringLiteral("/stub"));
        QDir().mkpath(stubDir);
        QDir().mkpath(root.path(QStringLiteral("/snmp-persist")));
        for (const char* program : kServicePrograms) {
            const QString name = QFileInfo(QString::fromLatin1(program)).fileName();
            // Each stub appends its name and arguments as one line to calls.log, for example "ntpd
            // restart". If a file NAME.exit exists, the stub then ends with the code in it. That
            // comes before the part added for snmpd below, so snmpd.exit with "0" gives a start
            // that succeeds without an agent.
            QByteArray script = "#!/bin/sh\n"
                                "d='" + stubDir.toUtf8() + "'\n"
                                "n='" + name.toUtf8() + "'\n"
                                "{ printf '%s' \"$n\"; for a in \"$@\"; do printf ' %s' \"$a\"; done; echo; } >> \"$d/calls.log\"\n"
                                "[ -f \"$d/$n.exit\" ] && exit \"$(cat \"$d/$n.exit\")\"\n";
            // stop waits until the old process is gone, because a restart needs the same port
            // again. The private configuration, persistent directory and log keep the agent away
            // from the system's own files. The wait after a start is at most 300 times 0.05 s,
            // about 15 seconds, and then the script fails.
            if (name == QLatin1String("snmpd")) {
                // The platform's init script in small: Debian's agent with
                // a main file that defines the view and includes ours.
                script += "r='" + root.root().toUtf8() + "'\n"
                          "pid=\"$r/var/run/snmpd.pid\"\n"
                          "stop() { if [ -f \"$pid\" ]; then p=$(cat \"$pid\"); kill \"$p\" 2>/dev/null; "
                          "while kill -0 \"$p\" 2>/dev/null; do sleep 0.05; done; rm -f \"$pid\"; fi; }\n"
                          "case \"$1\" in\n"
                          "  stop) stop ;;\n"
                          "  start|restart) stop; SNMP_PERSISTENT_DIR=\"$r/snmp-persist\" MIBS= "
                          "/usr/sbin/snmpd -C -c \"$r/etc/snmp/snmpd.conf\" -p \"$pid\" -Lf \"$r/snmpd.log\" || exit 1\n"
                          // The agent's parent returns at the fork; the daemon binds its
                          // port and writes the pid file after that. A start ends only
                          // once the file names the running daemon, so that the next stop
                          // and the fixture's tear-down find it: one they missed kept the
                          // port, and the next case's agent could not bind it.
                          "    i=0; until [ -s \"$pid\" ] && kill -0 \"$(cat \"$pid\")\" 2>/dev/null; do\n"
                          "      i=$((i + 1)); [ $i -le 300 ] || exit 1; sleep 0.05; done ;;\n"
                          "esac\n";
            }
            script += "exit 0\n";
            // The stub lies at the program's own path below the root. It needs the execute bits
            // set afterwards, as it is run like the real program.
            root.writeFile(QString::fromLatin1(program), script);
            ::chmod(QFile::encodeName(root.path(QString::fromLatin1(program))).constData(), 0755);
        }
        // The view named interfaces is the one the generated community lines refer to. It covers
        // .1.3.6.1.2.1.2 and with it ifNumber.0, the value snmpget() asks for.
        root.writeFile(QStringLiteral("/etc/snmp/snmpd.conf"),
                       "view interfaces included .1.3.6.1.2.1.2\nincludeFile " +
                           root.path(QString::fromLatin1(ChannelEthernet::kFilePathOxDataRelatedSnmpConfig)).toUtf8() +
                           "\n");
        root.writeFile(QStringLiteral("/etc/sysctl.conf"), "kernel.printk = 3 4 1 3\n");
        root.writeFile(QStringLiteral("/sys/class/net/eth0/address"), "00:11:22:33:44:55\n");
        root.makeDir(QStringLiteral("/etc/network"));
        root.makeDir(QStringLiteral("/etc/radcli"));
        root.makeDir(QStringLiteral("/var/run"));
        root.writeFile(QStringLiteral("/etc/ntp.conf"), kNtpConf);
        root.writeFile(QStringLiteral("/etc/hostname"), "HX7400xxxxx\n");
        store = oxdata::OxData::getInstance(true);
        // NTP and SNMP start switched off, and the host name equals the one in /etc/hostname. A
        // case that wants something else at the first configuration must set it before start().
        setAll({{".IPv4Mode", 0}, {".IPv6Mode", 0}, {".modulExistenceWLAN", 0}, {".modulExistenceUSB", 0},
                {".modulExistenceModbusTCP", 0}, {".HostName", "HX7400xxxxx"}, {".ClockSync", 0},
                {".NTP1", "pool.example"}, {".NTP2", ""}, {".SNMP", 0}, {".SNMP_Port", quint32(kAgentPort)},
                {".RadiusProtocol", 1}, {".RadiusAuthServerAddr", "10.0.0.5"}, {".RadiusAuthServerPort", 1812u},
                {".RadiusSecret", "s3cret"}});
    }

    void TearDown() override
    {
        // The channel goes before the store it was working with, which is deleted at the end.
        channel.reset();
        // The agent the init script stub started, by its process number.
        QFile pid(root.path(QStringLiteral("/var/run/snmpd.pid")));
        if (pid.open(QIODevice::ReadOnly)) {
            // Text that is no number becomes 0, and kill() with 0 would signal the whole process
            // group of the test; hence the check for a positive value.
            const pid_t p = pid.readAll().trimmed().toInt();
            if (p > 0) {
                ::kill(p, SIGTERM);
                // Signal 0 sends nothing and just tells whether the process still exists. The loop
                // gives the agent up to 4 seconds to leave, so that the port is free for the next
                // case.
                for (int i = 0; i < 400 && ::kill(p, 0) == 0; ++i) {
                    QThread::msleep(10);
                }
            }
        }
        delete oxdata::OxData::getInstance(false);
    }

    static constexpr const char* kNtpConf = "driftfile /var/lib/ntp/drift\n"
                                            "# Begin of OX\n# servers of the device\nserver old.example iburst\n"
                                            "server a-much-longer-old-server-name.example iburst\n# End of OX\n"
                                            "restrict default nomodify notrap\n";

    // Keys are given without the channel's full name, so ".NTP1" becomes "networking.lan.NTP1".
    // The channel does not see the new values until reconfigure(). A failed ASSERT leaves this
    // helper but not the case that called it.
    void setAll(std::initializer_list<std::pair<const char*, QVariant>> values)
    {
        for (const auto& v : values) {
            ASSERT_TRUE(store->setValue(QByteArray("networking.lan") + v.first, v.second)) << v.first;
        }
    }

    // The names come first, since the full name is the prefix of the keys that setAll() writes.
    // The signal is connected before configure(), so that a message sent during the first
    // configuration would be caught as well.
    void start()
    {
        channel = std::make_unique<ChannelEthernet>();
        channel->setName("lan");
        channel->setFullName("networking.lan");
        channel->initInterface(nullptr);
        QObject::connect(channel.get(), &ChannelEthernet::signalNtpd, [this](BtqPointer p) { ntpd.push_back(p); });
        channel->configure();
        EXPECT_TRUE(channel->initialize());
    }

    // Stands for one reading of changed settings. The flag tells the channel that something has
    // changed and has to be set before each configure().
    void reconfigure()
    {
        channel->setGlobalConfigChangedFlag();
        channel->configure();
    }

    QStringList calls()
    {
        QFile f(root.path(QStringLiteral("/stub/calls.log")));
        // Without a log file no stub has run since the last clearCalls(), which is an empty list
        // and not an error.
        if (!f.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The calls of the service programs only (the interface step runs its own).
    QStringList serviceCalls()
    {
        // The prefix "if" drops both ifup and ifdown. Other programs, such as rfkill and sv, stay
        // in the list and would make an exact comparison fail.
        QStringList out;
        for (const QString& c : calls()) {
            if (!c.startsWith(QLatin1String("if")) && !c.startsWith(QLatin1String("sysctl"))) {
                out << c;
            }
        }
        return out;
    }
    void clearCalls() { QFile::remove(root.path(QStringLiteral("/stub/calls.log"))); }

    QByteArray file(const char* instrumentPath)
    {
        QFile f(root.path(QString::fromLatin1(instrumentPath)));
        // The placeholder keeps a file that does not exist apart from one that is empty, which
        // some cases expect.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    struct stat status(const char* instrumentPath)
    {
        // The structure is zeroed, so a path that does not exist gives mode 0 and inode 0. The
        // cases read the permissions from it, and use an equal inode as the sign that no new file
        // has taken the old one's place.
        struct stat s {};
        ::stat(QFile::encodeName(root.path(QString::fromLatin1(instrumentPath))).constData(), &s);
        return s;
    }

    // snmpget against the agent; true when it answered ifNumber.0.
    bool snmpget(const QStringList& access, QString* output = nullptr)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The client gets a persistent directory below the test root and loads no MIB files. With
        // -On the answer then starts with the numeric name that is compared below.
        env.insert(QStringLiteral("SNMP_PERSISTENT_DIR"), root.path(QStringLiteral("/snmp-persist")));
        env.insert(QStringLiteral("MIBS"), QString());
        p.setProcessEnvironment(env);
        // One attempt with a timeout of one second and no repeat, so a request that must stay
        // unanswered does not hold up the case; agentAnswers() does the repeating where an answer
        // is expected.
        p.start(QStringLiteral("/usr/bin/snmpget"),
                access + QStringList {QStringLiteral("-On"), QStringLiteral("-t"), QStringLiteral("1"),
                                      QStringLiteral("-r"), QStringLiteral("0"),
                                      QStringLiteral("127.0.0.1:%1").arg(kAgentPort),
                                      QStringLiteral("1.3.6.1.2.1.2.1.0")});
        EXPECT_TRUE(p.waitForFinished(30000));
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        if (output != nullptr) {
            *output = out + QString::fromUtf8(p.readAllStandardError());
        }
        // The exit code alone would not do: under SNMPv2c the program also ends with 0 when the
        // agent reports that there is no such object. The text must show an integer.
        return p.exitCode() == 0 && out.startsWith(QLatin1String(".1.3.6.1.2.1.2.1.0 = INTEGER: "));
    }
    // The agent needs a moment after its start before it answers.
    bool agentAnswers(const QStringList& access, QString* output)
    {
        // At most 20 tries, so an agent that stays silent fails the case after a bounded time.
        // output holds the text of the last try for the failure message.
        for (int i = 0; i < 20; ++i) {
            if (snmpget(access, output)) {
                return true;
            }
        }
        return false;
    }

    // Declared first and therefore destroyed last, after the members that may still work with
    // files below it.
    oxtest::TestRoot root;
    oxtest::LogCapture log;
    oxdata::OxData* store = nullptr;
    std::unique_ptr<ChannelEthernet> channel;
    // The messages of signalNtpd in the order they came. Cases clear it before a step, so that its
    // size shows what that step alone sent.
    std::vector<BtqPointer> ntpd;
};

TEST_F(ServicesChannelTest, NtpSectionAndDaemonState)
{
    start();
    // The first configuration: the section gets the server (shorter than
    // the old ones: no old bytes stay at the end); NTP stays off, as the
    // platform started it.
    const QByteArray expected = "driftfile /var/lib/ntp/drift\n# Begin of OX\n# servers of the device\n"
                                "server pool.example iburst\n# End of OX\nrestrict default nomodify notrap\n";
    EXPECT_EQ(file("/etc/ntp.conf").toStdString(), expected.toStdString());
    // The start value of .ClockSync is 0, yet no stop is run and no message is sent: the first
    // configuration rewrites the file without touching a daemon that is already off.
    EXPECT_TRUE(serviceCalls().filter(QStringLiteral("ntpd")).isEmpty());
    EXPECT_TRUE(ntpd.empty());

    struct Step
    {
        const char* name;
        std::initializer_list<std::pair<const char*, QVariant>> values;
        QStringList calls;
        int emitted; // -1 none, else the value
    };
    // The steps build on each other, as the channel compares with what it applied last. A new
    // server restarts the daemon while NTP is on; while NTP is off it just changes the file. The
    // value 2 is no known state: it runs nothing and sends nothing, but leaves the log line
    // checked below.
    const Step steps[] = {
        {"on", {{".ClockSync", 1}}, {"ntpd restart"}, 1},
        {"a server under NTP on", {{".NTP2", "10.0.0.9"}}, {"ntpd restart"}, 1},
        {"off", {{".ClockSync", 0}}, {"ntpd stop"}, 0},
        {"a server under NTP off", {{".NTP1", "ntp.example"}}, {}, -1},
        {"an unknown state", {{".ClockSync", 2}}, {}, -1},
    };
    for (const Step& s : steps) {
        clearCalls();
        ntpd.clear();
        setAll(s.values);
        reconfigure();
        EXPECT_EQ(serviceCalls(), s.calls) << s.name;
        if (s.emitted < 0) {
            EXPECT_TRUE(ntpd.empty()) << s.name;
        } else {
            // ASSERT stops here, because the lines below read the first element.
            ASSERT_EQ(ntpd.size(), 1u) << s.name;
            EXPECT_EQ(ntpd[0]->getValue(0), s.emitted == 1) << s.name;
            EXPECT_EQ(ntpd[0]->getQuality(), 0u);
        }
    }
    EXPECT_TRUE(log.contains("Unhandled 'EnumClockSyncSource' state."));
    // ntp.example was set while NTP was off, so this also shows that the file follows the settings
    // without a restart.
    EXPECT_EQ(file("/etc/ntp.conf").toStdString(),
              "driftfile /var/lib/ntp/drift\n# Begin of OX\n# servers of the device\n"
              "server ntp.example iburst\nserver 10.0.0.9 iburst\n# End of OX\nrestrict default nomodify notrap\n");

    // A line end in a server would add a directive (logfile runs as root):
    // refused, nothing written, nothing run, the key named.
    setAll({{".ClockSync", 1}});
    // NTP is switched on again with valid values first. The snapshot and the clearing come after
    // that, so whatever changes later is due to the refused server.
    reconfigure();
    const QByteArray before = file("/etc/ntp.conf");
    clearCalls();
    ntpd.clear();
    log.clear();
    setAll({{".NTP1", "pool.example\nlogfile /x"}});
    reconfigure();
    EXPECT_EQ(file("/etc/ntp.conf"), before);
    EXPECT_TRUE(calls().isEmpty());
    EXPECT_TRUE(ntpd.empty());
    EXPECT_EQ(log.count("Refused network setting networking.lan.NTP1: not a host name or address",
                        log4cxx::Level::getError()),
              1);
    // The log names the key but must not repeat the refused value.
    EXPECT_FALSE(log.contains("logfile"));
}

// One reading with a refused value: that value's step writes nothing and
// runs nothing, every other step of the reading runs, and the refused
// step's changes stay pending until a reading makes its values valid.
TEST_F(ServicesChannelTest, ARefusedValueHoldsOnlyItsOwnStep)
{
    start();
    // Taken after the first configuration, which has written the file with the first secret; the
    // end of the case compares with it.
    const QByteArray servers = file("/etc/radcli/servers");
    struct Step
    {
        const char* name;
        std::initializer_list<std::pair<const char*, QVariant>> values;
        QStringList calls;
        int emitted; // -1 none, else the value
        // Whether the content of the RADIUS server list differs before and after the step.
        bool radiusWritten;
    };
    // The order matters, since a refused step leaves work for the next one. In the third step
    // .ClockSync goes to 0 together with a bad .NTP1, so there is no "ntpd stop" yet; it comes in
    // the fourth step, which sets nothing but a valid server. The last step changes an unrelated
    // key to show that no held work is left to run again.
    const Step steps[] = {
        // NTP on with a refused secret: the daemon restarts, RADIUS stays.
        {"NTP on, secret refused", {{".ClockSync", 1}, {".RadiusSecret", "it's"}}, {"ntpd restart"}, 1, false},
        {"secret fixed", {{".RadiusSecret", "n3w-secret"}}, {}, -1, true},
        // A refused server holds NTP, SNMP goes on beside it.
        {"NTP off and SNMP on, server refused",
         {{".ClockSync", 0}, {".NTP1", "pool.example\nlogfile /x"}, {".SNMP", 1}},
         {"snmpd start"},
         -1,
         false},
        // The pending change of the state is applied with the valid server.
        {"server fixed", {{".NTP1", "ntp.example"}}, {"ntpd stop"}, 0, false},
        // SNMPv3 refused: pending, applied when the pass phrase is valid.
        {"SNMPv3 refused", {{".SNMP", 2}, {".SNMP_usmUserName", "op"}, {".SNMP_AuthPwd", "short"}}, {}, -1, false},
        {"pass phrase fixed", {{".SNMP_AuthPwd", "auth-pass-1"}}, {"snmpd restart"}, -1, false},
        {"nothing left pending", {{".Client01", "x"}}, {}, -1, false},
    };
    for (const Step& s : steps) {
        clearCalls();
        ntpd.clear();
        // Read before the values change, so each step is compared with its own start and not with
        // the start of the case.
        const QByteArray before = file("/etc/radcli/servers");
        setAll(s.values);
        reconfigure();
        EXPECT_EQ(serviceCalls(), s.calls) << s.name;
        if (s.emitted < 0) {
            EXPECT_TRUE(ntpd.empty()) << s.name;
        } else {
            ASSERT_EQ(ntpd.size(), 1u) << s.name;
            EXPECT_EQ(ntpd[0]->getValue(0), s.emitted == 1) << s.name;
        }
        EXPECT_EQ(file("/etc/radcli/servers") != before, s.radiusWritten) << s.name;
    }
    EXPECT_NE(file("/etc/radcli/servers"), servers);
    EXPECT_TRUE(file("/etc/radcli/servers").contains("n3w-secret"));
}

TEST_F(ServicesChannelTest, NtpFileWithoutSectionStaysAndTheDaemonIsLeftAlone)
{
    // The section is opened but not closed, so there is nothing that may be rewritten. NTP is set
    // to on, and still the daemon is not restarted, as the servers could not be put into its file.
    root.writeFile(QStringLiteral("/etc/ntp.conf"), "# Begin of OX\nserver keep iburst\n");
    setAll({{".ClockSync", 1}});
    start();
    EXPECT_EQ(file("/etc/ntp.conf"), QByteArray("# Begin of OX\nserver keep iburst\n"));
    EXPECT_TRUE(log.contains("No OX specific configuration section in file"));
    EXPECT_FALSE(serviceCalls().filter(QStringLiteral("ntpd")).size() > 0);
    EXPECT_TRUE(ntpd.empty());
}

TEST_F(ServicesChannelTest, HostName)
{
    // The first configuration brings a name other than the factory one:
    // written and applied.
    setAll({{".HostName", "meter-1"}});
    root.writeFile(QStringLiteral("/stub/snmpd.exit"), "0"); // no agent runs here
    start();
    const QString path = root.path(QStringLiteral("/etc/hostname"));
    // With -F the program reads the name from the file, so the file has to be written before the
    // call. The path is the one below the private root.
    EXPECT_TRUE(serviceCalls().contains("hostname -F " + path));
    EXPECT_TRUE(log.contains("Successfully changed hostname to 'meter-1'"));
    EXPECT_EQ(file("/etc/hostname"), QByteArray("meter-1\n"));

    // Another key changes: the name is compared with the file; nothing.
    clearCalls();
    // An equal inode afterwards shows that the file was left in place and not written anew with
    // the same name.
    const ino_t inode = status("/etc/hostname").st_ino;
    setAll({{".NTP1", "other.example"}});
    reconfigure();
    EXPECT_TRUE(serviceCalls().filter(QStringLiteral("hostname")).isEmpty());
    EXPECT_EQ(status("/etc/hostname").st_ino, inode);

    // A new name: written and applied; SNMP off, so no SNMP script.
    clearCalls();
    setAll({{".HostName", "meter-7"}});
    reconfigure();
    EXPECT_EQ(file("/etc/hostname"), QByteArray("meter-7\n"));
    EXPECT_EQ(serviceCalls(), QStringList {"hostname -F " + path});

    // SNMP on but the agent not running: still no script; running: the script.
    setAll({{".SNMP", 1}});
    reconfigure();
    // Switching SNMP on ran just the stub, which ended early because of snmpd.exit. Removing the
    // pid file makes certain that no agent appears to run.
    QFile::remove(root.path(QStringLiteral("/var/run/snmpd.pid")));
    clearCalls();
    setAll({{".HostName", "meter-8"}});
    reconfigure();
    EXPECT_EQ(serviceCalls(), QStringList {"hostname -F " + path});
    // The channel takes the agent as running because of this file; no agent was started. The new
    // host name then has to be passed on by the script, after hostname has run.
    root.writeFile(QStringLiteral("/var/run/snmpd.pid"), "999999\n");
    clearCalls();
    setAll({{".HostName", "meter-9"}});
    reconfigure();
    EXPECT_EQ(serviceCalls(), (QStringList {"hostname -F " + path, "ox-snmp-update-sysname.sh"}));
    // The file must be gone before the tear-down, which would otherwise send a signal to process
    // 999999.
    QFile::remove(root.path(QStringLiteral("/var/run/snmpd.pid")));

    // A failing hostname program is a warning; the file is written.
    root.writeFile(QStringLiteral("/stub/hostname.exit"), "1");
    setAll({{".HostName", "meter-10"}});
    reconfigure();
    EXPECT_EQ(file("/etc/hostname"), QByteArray("meter-10\n"));
    EXPECT_TRUE(log.contains("Can't change hostname."));

    // A name that is no host name is refused.
    clearCalls();
    setAll({{".HostName", "meter\nevil"}});
    reconfigure();
    EXPECT_EQ(file("/etc/hostname"), QByteArray("meter-10\n"));
    // Neither hostname nor the script runs for a refused name, and the file above keeps the last
    // accepted one.
    EXPECT_TRUE(calls().isEmpty());
}

TEST_F(ServicesChannelTest, SnmpAgentFollowsTheSettings)
{
    const QStringList v2c {QStringLiteral("-v2c"), QStringLiteral("-c"), QStringLiteral("wvwcsz")};
    // These options match the settings made further down: .SNMP_AuthProt 3 is SHA-256, and the
    // privacy pass phrase is a separate one, so a mix-up of the two phrases would leave the
    // request unanswered.
    const QStringList v3 {QStringLiteral("-v3"),         QStringLiteral("-l"), QStringLiteral("authPriv"),
                          QStringLiteral("-u"),          QStringLiteral("meter"), QStringLiteral("-a"),
                          QStringLiteral("SHA-256"),     QStringLiteral("-A"), QStringLiteral("auth-pass-1"),
                          QStringLiteral("-x"),          QStringLiteral("AES"), QStringLiteral("-X"),
                          QStringLiteral("priv-pass-2")};
    const char* include = ChannelEthernet::kFilePathOxDataRelatedSnmpConfig;
    setAll({{".SNMP", 1}});
    start();
    // The last applied mode was 0: "start".
    EXPECT_EQ(serviceCalls().filter(QStringLiteral("snmpd")), QStringList {"snmpd start"});
    // The file holds the community and the pass phrases in plain text, so only its owner may read
    // it. The mask removes the file type from the mode.
    EXPECT_EQ(status(include).st_mode & 07777, mode_t(0600));
    QString output;
    EXPECT_TRUE(agentAnswers(v2c, &output)) << output.toStdString() << file("/snmpd.log").toStdString();
    // The agent has just answered the right community, so silence here means that this one is
    // refused and not that the agent is still starting.
    EXPECT_FALSE(snmpget({QStringLiteral("-v2c"), QStringLiteral("-c"), QStringLiteral("public")}));

    // SNMPv3 with privacy and its own pass phrase: a restart.
    clearCalls();
    setAll({{".SNMP", 2}, {".SNMP_usmUserName", "meter"}, {".SNMP_AuthProt", 3}, {".SNMP_AuthPwd", "auth-pass-1"},
            {".SNMP_PrivEnabled", 1}, {".SNMP_PrivUseAuthPwd", 0}, {".SNMP_PrivPwd", "priv-pass-2"}});
    reconfigure();
    EXPECT_EQ(serviceCalls(), QStringList {"snmpd restart"});
    EXPECT_TRUE(agentAnswers(v3, &output)) << output.toStdString() << file("/snmpd.log").toStdString();
    // After the change to SNMPv3 the community that worked before must get no answer.
    EXPECT_FALSE(snmpget(v2c));

    // A pass phrase with a line end would add a line that runs a program:
    // refused, the file unchanged, the agent left alone.
    const QByteArray accepted = file(include);
    clearCalls();
    log.clear();
    setAll({{".SNMP_AuthPwd", "good-pass\nextend x /bin/sh"}});
    reconfigure();
    EXPECT_EQ(file(include), accepted);
    EXPECT_TRUE(calls().isEmpty());
    EXPECT_EQ(log.count("Refused network setting networking.lan.SNMP_AuthPwd"), 1);
    EXPECT_FALSE(log.contains("extend"));
    // A refused value holds the whole SNMP step, so the valid pass phrase is set back before the
    // table below expects its calls.
    setAll({{".SNMP_AuthPwd", "auth-pass-1"}});
    reconfigure();

    struct Step
    {
        const char* name;
        std::initializer_list<std::pair<const char*, QVariant>> values;
        QStringList calls;
        bool rewritten;
    };
    // Off stops the agent and leaves the file alone, and a new port under off has no effect yet.
    // Switching on again is a "start", because the last applied mode was 0, and it brings back the
    // usual port. With SNMP on, a changed port or IPv6 mode rewrites the file and needs a restart.
    const Step steps[] = {
        {"off", {{".SNMP", 0}}, {"snmpd stop"}, false},
        {"port under off", {{".SNMP_Port", 16162u}}, {}, false},
        {"on again", {{".SNMP", 1}, {".SNMP_Port", quint32(kAgentPort)}}, {"snmpd start"}, true},
        {"port under on", {{".SNMP_Port", 16163u}}, {"snmpd restart"}, true},
        {"IPv6 mode under on", {{".IPv6Mode", 2}}, {"snmpd restart"}, true},
    };
    for (const Step& s : steps) {
        clearCalls();
        // A marker in the file shows whether it was written again.
        root.writeFile(QString::fromLatin1(include), "marker\n");
        setAll(s.values);
        reconfigure();
        EXPECT_EQ(serviceCalls(), s.calls) << s.name;
        EXPECT_EQ(file(include) != "marker\n", s.rewritten) << s.name;
    }
    // The port comes from the step before and the udp6 part from the IPv6 mode, so the settings of
    // earlier steps must still be in force.
    EXPECT_TRUE(file(include).contains("agentaddress udp:16163,udp6:16163\n"));
    EXPECT_TRUE(file(include).contains("rocommunity6 wvwcsz default -V interfaces\n"));
}

TEST_F(ServicesChannelTest, LocationIsPassedOnceTheAgentRuns)
{
    setAll({{".SNMP", 1}});
    root.writeFile(QStringLiteral("/stub/snmpd.exit"), "0"); // the stub agent does not run
    start();
    // The location lies outside the channel's own keys, so it is set directly and not through
    // setAll(), which would put the channel's name in front.
    ASSERT_TRUE(store->setValue("sys.config.location", "Hall 1"));
    clearCalls();
    channel->additionalConfigChangesDetection();
    // Without a running agent the script is not run, but the change is kept for a later notice.
    EXPECT_TRUE(calls().isEmpty());
    // Now the agent runs: the first notice passes the location, once.
    root.writeFile(QStringLiteral("/var/run/snmpd.pid"), "999999\n");
    channel->additionalConfigChangesDetection();
    EXPECT_EQ(calls(), QStringList {"ox-snmp-update-syslocation.sh"});
    EXPECT_TRUE(log.contains("Successfully passed location to SNMP daemon"));
    channel->additionalConfigChangesDetection();
    // The log was not cleared after the first notice, so the size of 1 counts both notices
    // together.
    EXPECT_EQ(calls().size(), 1);
    // A change made before a restart of the agent is not passed again.
    ASSERT_TRUE(store->setValue("sys.config.location", "Hall 2"));
    setAll({{".SNMP_Port", 16170u}});
    // The new port restarts the agent, and with that the changed location counts as passed. The
    // pid file is still there, so it is the restart and not a missing agent that keeps the script
    // from running below.
    reconfigure();
    clearCalls();
    channel->additionalConfigChangesDetection();
    EXPECT_TRUE(calls().isEmpty());
    // As in the host name case, the made-up process number must not reach the tear-down.
    QFile::remove(root.path(QStringLiteral("/var/run/snmpd.pid")));
}

TEST_F(ServicesChannelTest, RadiusClientFiles)
{
    // A file with entries of its own: the comment and nas-identifier must stay, authserver is
    // replaced where it stands, and serv-type, which is missing, is added at the end.
    root.writeFile(QStringLiteral("/etc/radcli/radiusclient.conf"),
                   "# radcli\nnas-identifier meter\nauthserver old\nservers /etc/radcli/servers\n");
    start();
    EXPECT_EQ(file("/etc/radcli/radiusclient.conf").toStdString(),
              "# radcli\nnas-identifier meter\nauthserver 10.0.0.5\nservers /etc/radcli/servers\nserv-type\tudp\n");
    EXPECT_EQ(file("/etc/radcli/servers"), QByteArray("10.0.0.5\ts3cret\n"));
    // The server list holds the shared secret in plain text, so it is readable for its owner
    // alone.
    EXPECT_EQ(status("/etc/radcli/servers").st_mode & 07777, mode_t(0600));

    struct Step
    {
        const char* name;
        std::initializer_list<std::pair<const char*, QVariant>> values;
        const char* authserver;
        const char* servers;
    };
    // Each step sets just what changes, so port 1645 stays in force from the first one on. An
    // empty secret empties the list but leaves authserver as it is. Without a server, authserver
    // becomes localhost with no port, and the list stays empty although a secret is set again.
    const Step steps[] = {
        {"port 1645", {{".RadiusAuthServerPort", 1645u}}, "10.0.0.5:1645", "10.0.0.5\ts3cret\n"},
        {"IPv6 with 1645", {{".RadiusAuthServerAddr", "fd00:0::5"}}, "[fd00::5]:1645", "fd00::5\ts3cret\n"},
        {"a blank in the secret", {{".RadiusSecret", "two words"}}, "[fd00::5]:1645", "fd00::5\t'two words'\n"},
        {"no secret", {{".RadiusSecret", ""}}, "[fd00::5]:1645", ""},
        {"no server", {{".RadiusAuthServerAddr", ""}, {".RadiusSecret", "s3cret"}}, "localhost", ""},
    };
    for (const Step& s : steps) {
        setAll(s.values);
        reconfigure();
        EXPECT_TRUE(file("/etc/radcli/radiusclient.conf").contains(QByteArray("\nauthserver ") + s.authserver + "\n"))
            << s.name << ": " << file("/etc/radcli/radiusclient.conf").toStdString();
        EXPECT_EQ(file("/etc/radcli/servers").toStdString(), s.servers) << s.name;
    }

    // Unchanged settings write neither file.
    const ino_t conf = status("/etc/radcli/radiusclient.conf").st_ino;
    // The two inodes are taken after the last step and compared once an unrelated key has been
    // read.
    const ino_t servers = status("/etc/radcli/servers").st_ino;
    setAll({{".NTP1", "unrelated.example"}});
    reconfigure();
    EXPECT_EQ(status("/etc/radcli/radiusclient.conf").st_ino, conf);
    EXPECT_EQ(status("/etc/radcli/servers").st_ino, servers);

    // A quote in the secret, a line end in the server: refused, unchanged.
    setAll({{".RadiusAuthServerAddr", "10.0.0.5"}});
    reconfigure();
    const QByteArray before = file("/etc/radcli/servers");
    // One bad value for each of the three settings: a quote, a line end that would add a second
    // authserver line, and a port above 65535. Any of them holds the step, so the list must stay
    // as it was.
    for (const auto& bad : {std::make_pair(".RadiusSecret", QVariant("it's")),
                            std::make_pair(".RadiusAuthServerAddr", QVariant("10.0.0.6\nauthserver evil")),
                            std::make_pair(".RadiusAuthServerPort", QVariant(70000u))}) {
        log.clear();
        setAll({bad});
        reconfigure();
        EXPECT_EQ(file("/etc/radcli/servers"), before) << bad.first;
        EXPECT_EQ(log.count(std::string("Refused network setting networking.lan") + bad.first), 1) << bad.first;
        // All three are set back to valid values, so that the next round has a single refused
        // value and its log count of 1 means something.
        setAll({{".RadiusSecret", "s3cret"}, {".RadiusAuthServerAddr", "10.0.0.5"}, {".RadiusAuthServerPort", 1645u}});
        reconfigure();
    }
}

} // namespace
