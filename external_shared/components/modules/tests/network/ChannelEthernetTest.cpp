// The network module with stub programs below a private root (each records
// its arguments, its standard input and its PATH and exits with a set
// code, or overruns its time limit), in a network namespace of its own
// (in-net-namespace.sh: eth0 and wlan0 exist, usb0 does not), with the real
// passphrase tool behind its stub, dnsmasq's own check of its file and the
// kernel's link notifications.

#include "ChannelEthernet.h"

#include "NetworkModules.h"
#include "OxData.h"
#include "OxTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

// Readable failures of text comparisons.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

// Function-local statics make the first call build the application object and later calls return
// the same one, since Qt allows only one per process. QCoreApplication keeps references to argc
// and argv, so those must be static as well and live as long as it does. SetUp calls this before
// anything that starts processes or needs events delivered.
QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "ox_network_module_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Every program the module runs, as the instrument names it.
const char* const kPrograms[] = {"/sbin/ifup", "/sbin/ifdown", "/sbin/sysctl", "/usr/sbin/rfkill", "/usr/bin/sv",
                                 "/etc/init.d/hostapd", "/etc/init.d/dnsmasq", "/usr/bin/wpa_passphrase",
                                 "/opt/ox/bin/ox-reset-config-lan.sh", "/opt/ox/bin/ox-reset-config-wlan.sh"};

// Each test gets its own fixture object, so the root, the log capture and the signal vectors start
// fresh. The usual path is: SetUp fills the root and the store, start() builds the channel, a test
// changes keys in the store, reconfigure() makes the module read them, and calls(), file() and the
// vectors show what came of it. A test that needs other first values or a failing program at the
// start must set them before start().
class ChannelEthernetTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        application();
        // The old store goes before a new one is taken further down, so that a test does not go on
        // with keys an earlier one set. Deleting a null pointer is allowed, so this also holds
        // when there is none.
        delete oxdata::OxData::getInstance(false);
        const QString stubDir = root.path(QStringLiteral("/stub"));
        QDir().mkpath(stubDir);
        for (const char* program : kPrograms) {
            const QString name = QFileInfo(QString::fromLatin1(program)).fileName();
            // Each run appends one line to calls.log, the program's name and then its arguments,
            // so the order of lines is the order of calls. The .path file is overwritten and keeps
            // only the latest run's PATH. With an .overrun file present, exec turns the shell
            // itself into the sleep: the process the module started is then the one that hangs,
            // and killing it leaves no child behind.
            QByteArray script = "#!/bin/sh\n"
                                "d='" + stubDir.toUtf8() + "'\n"
                                "n='" + name.toUtf8() + "'\n"
                                "{ printf '%s' \"$n\"; for a in \"$@\"; do printf ' %s' \"$a\"; done; echo; } >> \"$d/calls.log\"\n"
                                "printf '%s\\n' \"$PATH\" > \"$d/$n.path\"\n"
                                "[ -f \"$d/$n.overrun\" ] && exec sleep 59.0417\n";
            // Standard input is saved before the exit code is looked at, so a test can check what
            // was fed even when the tool is told to fail. Without an .exit file the real tool gets
            // the same arguments and the saved input, and its output goes straight to the module.
            if (name == QLatin1String("wpa_passphrase")) {
                // The real tool, fed what the module fed the stub.
                script += "cat > \"$d/$n.stdin\"\n"
                          "[ -f \"$d/$n.exit\" ] && exit \"$(cat \"$d/$n.exit\")\"\n"
                          "exec /usr/bin/wpa_passphrase \"$@\" < \"$d/$n.stdin\"\n";
            } else {
                // A test sets a failure by writing the wanted code into NAME.exit. Without that
                // file the stub ends with 0.
                script += "[ -f \"$d/$n.exit\" ] && exit \"$(cat \"$d/$n.exit\")\"\nexit 0\n";
            }
            // The mode is set after writing, because a script without the execute bit could not be
            // started at all.
            root.writeFile(QString::fromLatin1(program), script);
            ::chmod(QFile::encodeName(root.path(QString::fromLatin1(program))).constData(), 0755);
        }
        // The SSID and channel here, and the 10.0.0.x addresses below, differ from the keys set at
        // the end of SetUp. A first start in access-point mode therefore has something to change
        // in both files.
        root.writeFile(QStringLiteral("/etc/sysctl.conf"), "kernel.printk = 3 4 1 3\n");
        root.writeFile(QStringLiteral("/etc/hostapd.conf"), "interface=wlan0\nssid=old\nwpa_psk=00\nchannel=1\n");
        root.writeFile(QStringLiteral("/etc/dnsmasq.conf"),
                       "interface=wlan0\nbind-interfaces\nlisten-address=10.0.0.1\ndhcp-range=10.0.0.2,10.0.0.11,168h\n"
                       "address=/#/10.0.0.1\ndhcp-option=6,10.0.0.1\ndhcp-option-force=114,http://10.0.0.1\n");
        // The last three bytes matter: AccessPointFilesFromTheRealPassphraseTool expects them at
        // the end of the default network name, as 33:44:55.
        root.writeFile(QStringLiteral("/sys/class/net/eth0/address"), "00:11:22:33:44:55\n");
        for (const char* led : {"wlan", "record", "power"}) {
            // Only brightness has content. The reset test expects that text, line end included, to
            // turn up in the record LED's "final" file.
            for (const char* file : {"brightness", "trigger", "delay_on", "delay_off", "count", "final", "shot"}) {
                root.writeFile(QStringLiteral("/sys/class/leds/%1/%2").arg(QLatin1String(led), QLatin1String(file)),
                               QByteArray(file) == "brightness" ? "1\n" : "");
            }
        }
        root.writeFile(QStringLiteral("/dev/rfkill"), "");
        // Only the directory is made. The interfaces file is left out on purpose of the first
        // start, which must report it as not existing exactly once and then create it.
        root.makeDir(QStringLiteral("/etc/network"));
        store = oxdata::OxData::getInstance(true);
        // These are the good values every test starts from: static IPv4, WLAN as access point
        // (mode 0), Modbus TCP present but not activated. setAll puts "networking.lan" before each
        // key. Expected texts further down, such as "wpa_passphrase Lab" or the settings value
        // 502, come from here, so a change here must be followed there.
        setAll({{".IPv4Mode", 1}, {".IP_v4", "192.168.5.10"}, {".Subnet_v4", "255.255.255.0"},
                {".Gateway_v4", "192.168.5.1"}, {".DNS1", "192.168.5.2"}, {".IPv6Mode", 0},
                {".modulExistenceWLAN", 1}, {".WLAN_Mode", 0}, {".WLAN_IP_v4", "172.16.0.1"},
                {".WLAN_Subnet_v4", "255.255.0.0"}, {".WLAN_SSID", "Lab"}, {".WLAN_PSK", "lab-passphrase"},
                {".WLAN_CHANNEL", "6"}, {".modulExistenceUSB", 1}, {".USB_IP_v4", "169.254.10.1"},
                {".USB_Subnet_v4", "255.255.255.252"}, {".modulExistenceModbusTCP", 1}, {".MbTcpPort", 502u},
                {".MbTcpActivated", 0}, {".HostName", "HX7400xxxxx"}});
    }

    void TearDown() override
    {
        // The channel goes before the store it was configured from, and before the vectors its
        // signal handlers append to.
        channel.reset();
        // Waiting after the kill matters: a process still alive under the name hostapd or dnsmasq
        // could be taken for a running daemon by the next test.
        for (auto& p : daemons) {
            p->kill();
            p->waitForFinished(10000);
        }
        // The cap is set through a static function and so belongs to no channel. Left in place it
        // would also apply to the tests that follow.
        ChannelEthernet::setTimeLimitCapForTests(0);
        delete oxdata::OxData::getInstance(false);
    }

    void setAll(std::initializer_list<std::pair<const char*, QVariant>> values)
    {
        // A failed ASSERT returns from this function only: the remaining values are then not set,
        // the test is marked as failed, and its body still goes on. The channel learns of the new
        // values at the next configure().
        for (const auto& v : values) {
            ASSERT_TRUE(store->setValue(QByteArray("networking.lan") + v.first, v.second)) << v.first;
        }
    }

    // The framework's start: configure, then initialise.
    void start()
    {
        channel = std::make_unique<ChannelEthernet>();
        channel->setName("lan");
        channel->setFullName("networking.lan");
        channel->initInterface(nullptr);
        // The handlers are connected before configure() and initialize(), so that the records sent
        // during the start are caught as well. Each vector keeps its records in order of arrival;
        // tests look at back() for the latest state and at size() to prove that nothing more was
        // sent.
        QObject::connect(channel.get(), &ChannelEthernet::signalStatus, [this](ItqPointer p) { status.push_back(p); });
        QObject::connect(channel.get(), &ChannelEthernet::signalUsbstatus, [this](ItqPointer p) { usb.push_back(p); });
        QObject::connect(channel.get(), &ChannelEthernet::signalWlanstatus, [this](ItqPointer p) { wlan.push_back(p); });
        QObject::connect(channel.get(), &ChannelEthernet::signalSettings, [this](ItqPointer p) { settings.push_back(p); });
        channel->configure();
        // A configuration before the initialisation only records the values.
        if (!startedOnce) {
            // These checks hold only for the first start in a test. After one, the log of calls
            // and the interfaces file already exist in the root, so a second start() skips them by
            // way of startedOnce.
            EXPECT_TRUE(calls().isEmpty());
            EXPECT_FALSE(QFile::exists(root.path(QStringLiteral("/etc/network/interfaces"))));
            EXPECT_FALSE(channel->isInitialised());
        }
        EXPECT_TRUE(channel->initialize());
        EXPECT_TRUE(channel->isInitialised());
        startedOnce = true;
    }
    // Turns true at the end of the first start() and is never reset within a test.
    bool startedOnce = false;

    // A change notice of the store, as the core system passes it on.
    void reconfigure()
    {
        // Tests change the store first and call this afterwards. They then read files and calls at
        // once, without waiting, so the check relies on configure() having done its work when it
        // returns.
        channel->setGlobalConfigChangedFlag();
        channel->configure();
    }

    QStringList calls()
    {
        // A missing log means that no program ran and gives an empty list, the same as after
        // clearCalls(). Arguments are joined by blanks, so the boundaries between them are lost:
        // "wpa_passphrase Secret Net" is one argument with a blank in it, yet looks like two.
        QFile f(root.path(QStringLiteral("/stub/calls.log")));
        if (!f.open(QIODevice::ReadOnly)) {
            return {};
        }
        QStringList out = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return out;
    }
    // The stubs create the log again with their next append, so removing it is enough. Calls made
    // before this point are gone, which is why it stands right before the step under test.
    void clearCalls() { QFile::remove(root.path(QStringLiteral("/stub/calls.log"))); }

    QByteArray file(const char* instrumentPath)
    {
        // A file that cannot be opened gives a marker text instead of an empty array, so that a
        // missing file and an empty one fail a comparison differently.
        QFile f(root.path(QString::fromLatin1(instrumentPath)));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    ino_t inode(const char* instrumentPath)
    {
        // A file replaced by renaming a new one over it gets another inode, even with the same
        // content. Equal numbers before and after therefore show that it was not replaced. The
        // zeroed structure makes a failed stat return 0.
        struct stat s {};
        ::stat(QFile::encodeName(root.path(QString::fromLatin1(instrumentPath))).constData(), &s);
        return s.st_ino;
    }
    mode_t mode(const char* instrumentPath)
    {
        struct stat s {};
        ::stat(QFile::encodeName(root.path(QString::fromLatin1(instrumentPath))).constData(), &s);
        // The mask drops the file type and keeps the permission bits with setuid, setgid and
        // sticky: a regular file with st_mode 0100600 gives 0600.
        return s.st_mode & 07777;
    }

    // A process of that name (a sleeping program under the name), as the
    // module finds running daemons.
    void startDaemon(const char* name)
    {
        // The kernel names a process after the file it was started from, so sleep started through
        // a link called "hostapd" shows up as hostapd. A second call with the same name cannot
        // create the link again, but the existing one still works.
        const QString link = root.path(QStringLiteral("/stub/bin/") + QLatin1String(name));
        QDir().mkpath(QFileInfo(link).path());
        QFile::link(QStringLiteral("/bin/sleep"), link);
        auto p = std::make_unique<QProcess>();
        p->start(link, {QStringLiteral("600")});
        ASSERT_TRUE(p->waitForStarted(10000));
        // The fixture owns the process from here on and ends it in TearDown; a QProcess destroyed
        // at the end of this function would take its program down with it.
        daemons.push_back(std::move(p));
    }

    // Declared first and so destroyed last: the directory tree outlives the channel and the
    // processes that use it.
    oxtest::TestRoot root;
    oxtest::LogCapture log;
    // Not owned through this pointer. SetUp fetches it and TearDown deletes the object through
    // getInstance, after the channel is gone.
    oxdata::OxData* store = nullptr;
    std::unique_ptr<ChannelEthernet> channel;
    // Records of signalStatus (eth0), signalUsbstatus (usb0), signalWlanstatus (wlan0) and
    // signalSettings, filled by the handlers that start() connects.
    std::vector<ItqPointer> status, usb, wlan, settings;
    std::vector<std::unique_ptr<QProcess>> daemons;
};

TEST_F(ChannelEthernetTest, TheClassIsCreatedByItsName)
{
    // The return value is the number of classes registered; the name must then be known to Qt's
    // meta-type system, which is what lets an object be made from the text alone.
    EXPECT_EQ(networkmodule::registerNetworkModuleClasses(), 1);
    EXPECT_NE(QMetaType::type("ChannelEthernet"), QMetaType::UnknownType);
}

TEST_F(ChannelEthernetTest, StartWritesTheFilesAndRestartsWhatExists)
{
    start();
    const QByteArray interfaces = file("/etc/network/interfaces");
    EXPECT_TRUE(interfaces.contains("iface eth0 inet static\n\taddress 192.168.5.10\n\tnetmask 255.255.255.0\n"
                                    "\tgateway 192.168.5.1\n\tdns-nameservers 192.168.5.2\n"));
    EXPECT_TRUE(interfaces.contains("iface usb0 inet static\n"));
    // The backup must match the new file byte for byte, so it is compared with what was just
    // written, not with a text of its own.
    EXPECT_EQ(file("/etc/ox/interfaces-backup"), interfaces);
    EXPECT_EQ(log.count("File '" + root.path(QStringLiteral("/etc/network/interfaces")).toStdString() +
                        "' does not exist."),
              1);
    // usb0 does not exist here: never taken down or up. The daemons do not
    // run, so in access-point mode they are started.
    EXPECT_EQ(calls(), (QStringList {"wpa_passphrase Lab", "ifdown eth0", "ifdown wlan0", "sysctl -p", "ifup eth0",
                                     "rfkill unblock all", "ifup wlan0", "hostapd start", "dnsmasq start"}));
    // IPv6Mode is 0 in the base settings, and the seeded file had no such line, so it can only
    // come from this start.
    EXPECT_TRUE(file("/etc/sysctl.conf").contains("net.ipv6.conf.lo.disable_ipv6 = 1\n"));
    EXPECT_TRUE(file("/stub/ifup.path").startsWith("/usr/sbin:"));
    EXPECT_TRUE(file("/stub/ifdown.path").startsWith("/usr/sbin:"));
    // Initial states: eth0 (down here) and wlan0 (never 0); none for usb0.
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0]->getValue(0), 0u);
    ASSERT_EQ(wlan.size(), 1u);
    EXPECT_EQ(wlan[0]->getValue(0), 1u);
    EXPECT_TRUE(usb.empty());
    // The settings word: the port.
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0]->getValue(0), 502u);
    EXPECT_EQ(settings[0]->getQuality(), 0u);

    // The same configuration again: nothing written, nothing run.
    clearCalls();
    // Inodes are taken as well as calls, because a file rewritten with equal content would not
    // show in a comparison of its text.
    const ino_t before = inode("/etc/network/interfaces");
    const ino_t hostapdBefore = inode("/etc/hostapd.conf");
    // The store does change here, so the module goes through a real reconfiguration. NTP1 has no
    // influence on the files or the settings record, and the run must end without any work.
    ASSERT_TRUE(store->setValue("networking.lan.NTP1", "pool.example"));
    reconfigure();
    EXPECT_EQ(calls(), QStringList {});
    EXPECT_EQ(inode("/etc/network/interfaces"), before);
    EXPECT_EQ(inode("/etc/hostapd.conf"), hostapdBefore);
    EXPECT_EQ(settings.size(), 1u);
}

TEST_F(ChannelEthernetTest, OnlyTheChangedInterfaceIsRestarted)
{
    start();
    clearCalls();
    ASSERT_TRUE(store->setValue("networking.lan.DNS1", "192.168.5.3"));
    reconfigure();
    // The list is compared as a whole, so it also proves what is absent: no wlan0, no sysctl, and
    // no daemon call for a change that concerns eth0 alone.
    EXPECT_EQ(calls(), (QStringList {"ifdown eth0", "ifup eth0"}));
    EXPECT_EQ(file("/etc/ox/interfaces-backup"), file("/etc/network/interfaces"));
    EXPECT_TRUE(log.contains("Successfully reconfigured eth0 network interface"));

    // Client mode: only wlan0; hostapd runs and is stopped, dnsmasq does
    // not run and is left alone. The client file gets the key, mode 0600;
    // the access point's file is not touched.
    startDaemon("hostapd");
    clearCalls();
    const QByteArray hostapd = file("/etc/hostapd.conf");
    ASSERT_TRUE(store->setValue("networking.lan.WLAN_Mode", 1));
    reconfigure();
    EXPECT_EQ(calls(), (QStringList {"ifdown wlan0", "rfkill unblock all", "ifup wlan0", "hostapd stop"}));
    EXPECT_TRUE(file("/etc/wpa_supplicant.conf").startsWith("network={\n\tssid=\"Lab\"\n\tpsk="));
    EXPECT_EQ(mode("/etc/wpa_supplicant.conf"), mode_t(0600));
    EXPECT_EQ(file("/etc/hostapd.conf"), hostapd);

    // Back to the access point: hostapd runs (the sleeping one), so it is
    // only reloaded for its changed file... it did not change, and dnsmasq
    // is started.
    clearCalls();
    ASSERT_TRUE(store->setValue("networking.lan.WLAN_Mode", 0));
    reconfigure();
    // The earlier "hostapd stop" reached only a stub that logs it, so the process started above is
    // still alive. That is why no "hostapd start" is expected here, while dnsmasq, which has no
    // process, gets one.
    EXPECT_EQ(calls(), (QStringList {"ifdown wlan0", "rfkill unblock all", "ifup wlan0", "dnsmasq start"}));
}

TEST_F(ChannelEthernetTest, ModbusTcpServiceAndSettingsWord)
{
    start();
    clearCalls();
    ASSERT_TRUE(store->setValue("networking.lan.MbTcpActivated", 1));
    reconfigure();
    // The blank in the filter text belongs to the match: it picks the calls of sv with arguments
    // from the complete list.
    EXPECT_EQ(calls().filter(QStringLiteral("sv ")), QStringList {"sv start ox-modbus-server-tcp"});
    EXPECT_EQ(settings.size(), 1u);

    clearCalls();
    ASSERT_TRUE(store->setValue("networking.lan.MbTcpPort", 1502u));
    reconfigure();
    // A new port leads to no service call, only to a second settings record with the new value.
    // The activation before it was the reverse: a service call and no new record.
    EXPECT_TRUE(calls().filter(QStringLiteral("sv ")).isEmpty());
    ASSERT_EQ(settings.size(), 2u);
    EXPECT_EQ(settings[1]->getValue(0), 1502u);

    // Without the option nothing of it happens, whatever the keys hold.
    ASSERT_TRUE(store->setValue("networking.lan.modulExistenceModbusTCP", 0));
    // With the option now off, both other keys change too, and one reconfigure() sees all three at
    // once. Had the option not counted, a "sv stop" and a record with 2502 would appear.
    ASSERT_TRUE(store->setValue("networking.lan.MbTcpActivated", 0));
    ASSERT_TRUE(store->setValue("networking.lan.MbTcpPort", 2502u));
    clearCalls();
    reconfigure();
    EXPECT_TRUE(calls().filter(QStringLiteral("sv ")).isEmpty());
    EXPECT_EQ(settings.size(), 2u);

    // The module's arguments ("start"/"stop" and the service) work with
    // runit's own sv on a test service that runsv supervises.
    const QString service = root.path(QStringLiteral("/service/ox-modbus-server-tcp"));
    root.writeFile(QStringLiteral("/service/ox-modbus-server-tcp/run"), "#!/bin/sh\nexec sleep 600\n");
    ::chmod(QFile::encodeName(service + "/run").constData(), 0755);
    // A file called "down" tells runsv not to start the service by itself, so the later "ok: run:"
    // is the result of the start command.
    root.writeFile(QStringLiteral("/service/ox-modbus-server-tcp/down"), "");
    QProcess runsv;
    runsv.start(QStringLiteral("/usr/bin/runsv"), {service});
    ASSERT_TRUE(runsv.waitForStarted(10000));
    auto sv = [&](const char* action) {
        QProcess p;
        p.start(QStringLiteral("/usr/bin/sv"), {QString::fromLatin1(action), service});
        EXPECT_TRUE(p.waitForFinished(30000));
        return QString::fromUtf8(p.readAllStandardOutput());
    };
    // runsv answers once its control pipe exists.
    ASSERT_TRUE([&] {
        // At most 200 rounds of 20 ms, about 4 seconds. The file is looked for once more after the
        // loop, so the result is right whichever way the loop ended.
        for (int i = 0; i < 200 && !QFile::exists(service + "/supervise/control"); ++i) {
            QThread::msleep(20);
        }
        return QFile::exists(service + "/supervise/control");
    }());
    EXPECT_TRUE(sv("start").startsWith(QStringLiteral("ok: run:"))) << sv("status").toStdString();
    EXPECT_TRUE(sv("stop").startsWith(QStringLiteral("ok: down:")));
    // Tells runsv to stop the service and end itself. Without it the wait on the next line would
    // run into its limit.
    sv("exit");
    EXPECT_TRUE(runsv.waitForFinished(30000));
}

TEST_F(ChannelEthernetTest, RefusedValuesWriteNothingAndRunNothing)
{
    start();
    // The first case carries a line that would create this file if it ever became an "up" command
    // of the interfaces file. The check at the end of the test looks for it.
    const QString owned = root.path(QStringLiteral("/tmp/owned"));
    struct Case
    {
        const char* key;
        QVariant value;
    };
    const std::vector<Case> cases = {
        {".IP_v4", QStringLiteral("192.168.5.10\n\tup touch %1").arg(owned)},
        {".DNS1", QStringLiteral("192.168.5.2 9.9.9.9")},
        {".Gateway_v4", QStringLiteral("192.168.5.1\tx")},
        {".HostName", QStringLiteral("hx;reboot")},
        {".WLAN_SSID", QStringLiteral("La\"b")},
        {".WLAN_PSK", QStringLiteral("short")},
        {".WLAN_CHANNEL", QStringLiteral("6\nwpa_psk=00")},
        {".WLAN_Subnet_v4", QStringLiteral("255.255.255.254")},
        {".WLAN_IP_v4", QStringLiteral("not-an-address")},
        {".USB_IP_v4", QStringLiteral("169.254.10.1\n")},
    };
    // Taken after the start, so the comparison is with the good configuration in force, not with
    // the files SetUp wrote.
    const QByteArray interfaces = file("/etc/network/interfaces");
    const QByteArray hostapd = file("/etc/hostapd.conf");
    const QByteArray dnsmasq = file("/etc/dnsmasq.conf");
    for (const Case& c : cases) {
        QVariant old;
        QJsonValue json;
        // The good value is kept and put back at the end of the round. No reconfigure() follows
        // that; the next case's run sees it restored together with its own bad value, so each case
        // still has exactly one refused key.
        ASSERT_TRUE(store->getJsonValue(QByteArray("networking.lan") + c.key, &json)) << c.key;
        clearCalls();
        log.clear();
        ASSERT_TRUE(store->setValue(QByteArray("networking.lan") + c.key, c.value));
        reconfigure();
        EXPECT_TRUE(calls().isEmpty()) << c.key << ": " << calls().join(QLatin1Char('|')).toStdString();
        EXPECT_EQ(file("/etc/network/interfaces"), interfaces) << c.key;
        EXPECT_EQ(file("/etc/hostapd.conf"), hostapd) << c.key;
        EXPECT_EQ(file("/etc/dnsmasq.conf"), dnsmasq) << c.key;
        // Exactly one error must name the key. The check after it makes sure that the refused
        // value itself appears nowhere in the log.
        EXPECT_EQ(log.count("Refused network setting networking.lan" + std::string(c.key) + ":",
                            log4cxx::Level::getError()),
                  1)
            << log.dump();
        EXPECT_FALSE(log.contains(c.value.toString().toStdString())) << c.key;
        ASSERT_TRUE(store->setValue(QByteArray("networking.lan") + c.key, json.toVariant()));
    }
    EXPECT_FALSE(QFile::exists(owned));
}

// The host name goes into the interfaces file only in IPv4 mode 3 (DHCP
// with the name): in the other modes a refused name holds its own step
// alone, and a valid address of the same reading is applied.
TEST_F(ChannelEthernetTest, ARefusedHostNameHoldsOnlyTheModeThatUsesIt)
{
    start();
    const QByteArray hostname = file("/etc/hostname");
    struct Case
    {
        int mode;
        const char* stanza; // null: the interfaces step refused
    };
    // The order matters, since each round starts from the file the one before left: mode 1 brings
    // the new address, mode 2 turns the stanza into DHCP, and mode 3 must leave that DHCP stanza
    // untouched. The empty line after "inet dhcp" shows that the stanza has no further line, hence
    // no host name.
    for (const Case& c : {Case {1, "iface eth0 inet static\n\taddress 192.168.5.20\n"},
                          Case {2, "iface eth0 inet dhcp\n\n"}, Case {3, nullptr}}) {
        SCOPED_TRACE(c.mode);
        // Read again in every round, because the rounds before have changed the file.
        const QByteArray interfaces = file("/etc/network/interfaces");
        clearCalls();
        log.clear();
        setAll({{".HostName", "hx;reboot"}, {".IPv4Mode", c.mode}, {".IP_v4", "192.168.5.20"}});
        reconfigure();
        if (c.stanza != nullptr) {
            EXPECT_TRUE(file("/etc/network/interfaces").contains(c.stanza)) << file("/etc/network/interfaces").data();
            EXPECT_EQ(calls(), (QStringList {"ifdown eth0", "ifup eth0"}));
        } else {
            EXPECT_EQ(file("/etc/network/interfaces"), interfaces);
            EXPECT_EQ(calls(), QStringList {});
        }
        EXPECT_EQ(file("/etc/hostname"), hostname);
        EXPECT_EQ(log.count("Refused network setting networking.lan.HostName:", log4cxx::Level::getError()), 1)
            << log.dump();
        // What the core system's answer reads: the latest run's refusals.
        EXPECT_EQ(channel->configurationRefusals(),
                  QStringList {QStringLiteral("networking.lan.HostName: not a host name")});
    }
    // One more reconfigure() must raise the counter by exactly one. With a valid name the list of
    // refusals is empty again: it describes the latest run and does not add up.
    const quint64 asked = channel->configurationRunsAsked();
    setAll({{".HostName", "HX7400xxxxx"}, {".IPv4Mode", 1}});
    reconfigure();
    EXPECT_EQ(channel->configurationRunsAsked(), asked + 1);
    EXPECT_EQ(channel->configurationRefusals(), QStringList {});
}

// A managed file that is a link to a place outside /etc, /mnt and /run is
// found before the interfaces go down: nothing is taken down, written or
// run, with one error naming the file.
TEST_F(ChannelEthernetTest, ALinkOutsideTheConfigurationPlacesTouchesNothing)
{
    start();
    struct Case
    {
        const char* file;
        const char* key;
        QVariant value;
    };
    for (const Case& c : {Case {"/etc/network/interfaces", ".DNS1", QStringLiteral("192.168.5.3")},
                          Case {"/etc/sysctl.conf", ".IPv6Mode", 2}}) {
        SCOPED_TRACE(c.file);
        const QString link = root.path(QString::fromLatin1(c.file));
        const QString target = root.path(QStringLiteral("/var/elsewhere/") + QFileInfo(link).fileName());
        // The content is copied to the target before the original is removed, so that the module
        // finds the same text through the link as before and only the place differs.
        root.writeFile(QStringLiteral("/var/elsewhere/") + QFileInfo(link).fileName(), file(c.file));
        ASSERT_TRUE(QFile::remove(link));
        ASSERT_TRUE(QFile::link(target, link));
        // file() follows the link, so these are the target's bytes. A write through the link would
        // show in the comparison below, and a replacement of the link by a plain file in the
        // isSymLink() check.
        const QByteArray interfaces = file("/etc/network/interfaces");
        const QByteArray sysctl = file("/etc/sysctl.conf");
        clearCalls();
        log.clear();
        QJsonValue old;
        ASSERT_TRUE(store->getJsonValue(QByteArray("networking.lan") + c.key, &old));
        ASSERT_TRUE(store->setValue(QByteArray("networking.lan") + c.key, c.value));
        reconfigure();
        EXPECT_EQ(calls(), QStringList {});
        EXPECT_EQ(file("/etc/network/interfaces"), interfaces);
        EXPECT_EQ(file("/etc/sysctl.conf"), sysctl);
        EXPECT_TRUE(QFileInfo(link).isSymLink());
        EXPECT_EQ(log.count("Cannot write file: " + link.toStdString()), 1) << log.dump();
        int errors = 0;
        for (const auto& line : log.lines()) {
            // The comparison gives 0 or 1, so the sum counts the lines of level error or above.
            // The message about the file must be the only one.
            errors += line.level->isGreaterOrEqual(log4cxx::Level::getError());
        }
        EXPECT_EQ(errors, 1) << log.dump();
        // Back to a plain file and the old value for the next case.
        QFile saved(target);
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        const QByteArray content = saved.readAll();
        // The link is removed before writing, so that the content lands in a plain file at this
        // path again. The final reconfigure() then runs with the old value; its calls and messages
        // are cleared at the start of the next case.
        ASSERT_TRUE(QFile::remove(link));
        root.writeFile(QString::fromLatin1(c.file), content);
        ASSERT_TRUE(store->setValue(QByteArray("networking.lan") + c.key, old.toVariant()));
        reconfigure();
    }
}

// The merge of a default configuration: the platform's script with the
// named file of the defaults, which it reads; a failing script is reported,
// a name that leaves the defaults directory is refused unrun.
TEST_F(ChannelEthernetTest, MergeNetworkConfigRunsTheScriptOnTheNamedDefaults)
{
    start();
    const QString merged = root.path(QStringLiteral("/etc/ox/merged"));
    // The script ends with 4 if the named file does not exist. Otherwise it appends the file to
    // "merged" first and only then looks for a .fail file, so a run that ends with 3 has left its
    // text there too.
    root.writeFile(QStringLiteral("/opt/ox/bin/ox-configmerge.sh"),
                   "[ -f \"$1\" ] || exit 4\ncat \"$1\" >> '" + merged.toUtf8() + "'\n"
                   "[ -f \"$1.fail\" ] && { echo 'merge refused' >&2; exit 3; }\nexit 0\n");
    root.writeFile(QStringLiteral("/opt/ox/share/ox-core/defaults/network.json"), "{\"a\": 1}\n");
    log.clear();
    EXPECT_TRUE(channel->mergeNetworkConfig(QStringLiteral("network.json")));
    EXPECT_EQ(file("/etc/ox/merged"), QByteArray("{\"a\": 1}\n"));
    root.writeFile(QStringLiteral("/opt/ox/share/ox-core/defaults/network.json.fail"), "");
    EXPECT_FALSE(channel->mergeNetworkConfig(QStringLiteral("network.json")));
    EXPECT_EQ(log.count("merge refused", log4cxx::Level::getError()), 1) << log.dump();
    EXPECT_EQ(log.count("failed with exit code 3", log4cxx::Level::getError()), 1) << log.dump();
    EXPECT_FALSE(channel->mergeNetworkConfig(QStringLiteral("missing.json")));
    // These names climb out of the directory, are hidden or contain a slash. Each must give one
    // refusal message.
    for (const char* bad : {"../../../../etc/shadow", "", ".hidden", "a/b"}) {
        log.clear();
        EXPECT_FALSE(channel->mergeNetworkConfig(QString::fromLatin1(bad))) << bad;
        EXPECT_EQ(log.count("Refused configuration merge", log4cxx::Level::getError()), 1) << bad;
    }
    // Two copies: one from the successful run, one from the run that ended with 3 after appending.
    // The missing file and the refused names added nothing, which shows that the script did not
    // get as far as the append for them.
    EXPECT_EQ(file("/etc/ox/merged"), QByteArray("{\"a\": 1}\n{\"a\": 1}\n"));
}

TEST_F(ChannelEthernetTest, AccessPointFilesFromTheRealPassphraseTool)
{
    setAll({{".WLAN_SSID", ""}, {".WLAN_PSK", ""}});
    start();
    // The default name from the hardware address, the default passphrase
    // from the root-only settings file, never logged.
    EXPECT_EQ(log.count("Use default WLAN SSID: 'Tarnwave:33:44:55'"), 1);
    EXPECT_EQ(log.count("Use default WLAN passphrase"), 1);
    // The passphrase may be in the settings file and on the tool's standard input, both checked
    // next, but not in the log.
    EXPECT_FALSE(log.contains("90517396"));
    EXPECT_EQ(mode("/etc/ox/network-module.conf"), mode_t(0600));
    EXPECT_EQ(file("/stub/wpa_passphrase.stdin"), QByteArray("90517396\n"));
    EXPECT_EQ(calls().filter(QStringLiteral("wpa_passphrase")), QStringList {"wpa_passphrase Tarnwave:33:44:55"});

    const QByteArray hostapd = file("/etc/hostapd.conf");
    EXPECT_EQ(mode("/etc/hostapd.conf"), mode_t(0600));
    EXPECT_TRUE(hostapd.startsWith("interface=wlan0\nssid=Tarnwave:33:44:55\nwpa_psk="));
    EXPECT_TRUE(hostapd.endsWith("\nchannel=6\n"));
    // 8 is the length of "wpa_psk=", so "at" is the first character of the key, and the length
    // runs up to the line end.
    const int at = hostapd.indexOf("wpa_psk=") + 8;
    const QByteArray psk = hostapd.mid(at, hostapd.indexOf('\n', at) - at);
    // The key is PBKDF2-HMAC-SHA1 of passphrase and name, 4096 rounds.
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"), QStringLiteral("import hashlib;print(hashlib.pbkdf2_hmac('sha1',b'90517396',"
                                                       "b'Tarnwave:33:44:55',4096,32).hex())")});
    ASSERT_TRUE(python.waitForFinished(30000));
    // Python computes the key independently: 32 bytes, so 64 hexadecimal digits. Only its line end
    // has to be trimmed before comparing.
    EXPECT_EQ(psk, python.readAllStandardOutput().trimmed());

    const QByteArray dnsmasq = file("/etc/dnsmasq.conf");
    EXPECT_TRUE(dnsmasq.contains("\nlisten-address=172.16.0.1\ndhcp-range=172.16.0.2,172.16.0.11,168h\n"
                                 "address=/#/172.16.0.1\ndhcp-option=6,172.16.0.1\n"
                                 "dhcp-option-force=114,http://172.16.0.1\n"))
        << dnsmasq.constData();
    QProcess check;
    // With --test dnsmasq only checks the syntax of the file given with -C and ends, so no server
    // is started here.
    check.start(QStringLiteral("/usr/sbin/dnsmasq"),
                {QStringLiteral("--test"), QStringLiteral("-C"), root.path(QStringLiteral("/etc/dnsmasq.conf"))});
    ASSERT_TRUE(check.waitForFinished(30000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardError().constData();

    // A smaller network: the range ends at its last host. The daemons run,
    // so each changed file reloads its daemon, once.
    startDaemon("hostapd");
    startDaemon("dnsmasq");
    clearCalls();
    setAll({{".WLAN_IP_v4", "192.168.4.1"}, {".WLAN_Subnet_v4", "255.255.255.248"}, {".WLAN_CHANNEL", "11"}});
    reconfigure();
    EXPECT_TRUE(file("/etc/dnsmasq.conf").contains("\ndhcp-range=192.168.4.2,192.168.4.6,168h\n"));
    EXPECT_EQ(calls().filter(QStringLiteral("reload")), (QStringList {"hostapd reload", "dnsmasq reload"}));
    clearCalls();
    ASSERT_TRUE(store->setValue("networking.lan.NTP2", "x"));
    reconfigure();
    EXPECT_TRUE(calls().filter(QStringLiteral("reload")).isEmpty());
}

TEST_F(ChannelEthernetTest, AFailedPassphraseToolChangesNoFileAndLogsNoSecret)
{
    // Both texts are distinctive, so finding them in the log could not be a coincidence. They are
    // set before start(), as is the tool's exit code, because the first configuration already runs
    // the tool.
    setAll({{".WLAN_SSID", "Secret Net"}, {".WLAN_PSK", "a-refused-passphrase"}});
    root.writeFile(QStringLiteral("/stub/wpa_passphrase.exit"), "1");
    // Read before the start, so these are the files from SetUp. The dnsmasq file holds no key, yet
    // it must stay as it is too when the key cannot be made.
    const QByteArray hostapd = file("/etc/hostapd.conf");
    const QByteArray dnsmasq = file("/etc/dnsmasq.conf");
    start();
    EXPECT_EQ(log.count("Can't generate preshared secret key", log4cxx::Level::getError()), 1);
    // The quote directly after the path belongs to the check: the message names the program
    // without its argument, which is the network name.
    EXPECT_EQ(log.count("Process '" + root.path(QStringLiteral("/usr/bin/wpa_passphrase")).toStdString() +
                        "' failed with exit code 1"),
              1)
        << log.dump();
    EXPECT_FALSE(log.contains("Secret Net"));
    EXPECT_FALSE(log.contains("a-refused-passphrase"));
    EXPECT_EQ(file("/etc/hostapd.conf"), hostapd);
    EXPECT_EQ(file("/etc/dnsmasq.conf"), dnsmasq);
    // The passphrase went on standard input, never on the command line.
    EXPECT_EQ(calls().filter(QStringLiteral("wpa_passphrase")), QStringList {"wpa_passphrase Secret Net"});
    EXPECT_EQ(file("/stub/wpa_passphrase.stdin"), QByteArray("a-refused-passphrase\n"));
}

TEST_F(ChannelEthernetTest, AProgramPastItsTimeLimitIsKilledAndReported)
{
    start();
    // Set only after start(), so that the programs of the start are not held to the short limit.
    ChannelEthernet::setTimeLimitCapForTests(300);
    root.writeFile(QStringLiteral("/stub/sv.overrun"), "");
    clearCalls();
    ASSERT_TRUE(store->setValue("networking.lan.MbTcpActivated", 1));
    reconfigure();
    EXPECT_EQ(log.count("Cannot start process '" + root.path(QStringLiteral("/usr/bin/sv")).toStdString() +
                        " start ox-modbus-server-tcp': "),
              1)
        << log.dump();
    // Killed: no sleeping stub is left (the stub became the sleep).
    QProcess pgrep;
    // The pattern is anchored at both ends, so neither the shell nor grep, whose own command lines
    // contain the same text, is counted. When nothing matches, grep prints 0 and exits with 1, so
    // the output is checked and not the exit code.
    pgrep.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("ps -eo args | grep -c '^sleep 59.0417$'")});
    ASSERT_TRUE(pgrep.waitForFinished(10000));
    EXPECT_EQ(pgrep.readAllStandardOutput().trimmed(), QByteArray("0"));
}

TEST_F(ChannelEthernetTest, TestModeTakesOnlyTrustworthyFilesAndRestoresTheValues)
{
    start();
    const EtqPointer event = std::make_shared<Etq>(0);
    struct Case
    {
        const char* what;
        QByteArray ssid;
        QByteArray psk;
        int pskMode;
        bool link;
        const char* error; // null: the test mode runs
    };
    // The passphrase needs eight characters without its line end: "1234567\n" has eight bytes but
    // still counts as seven, while "12345678\r\n" loses both end characters and is accepted. The
    // other two rows hold a good passphrase and fail only because of the file's mode or kind.
    const std::vector<Case> cases = {
        {"seven characters", "Test", "1234567", 0600, false, "Undefined WLAN settings for test mode"},
        {"seven characters and a line end", "Test", "1234567\n", 0600, false, "Undefined WLAN settings for test mode"},
        {"group-writable", "Test", "12345678", 0620, false, "is writable by others"},
        {"a symbolic link", "Test", "12345678", 0600, true, "is a symbolic link"},
        {"eight characters and CR LF", "Test Net\n", "12345678\r\n", 0600, false, nullptr},
    };
    for (const Case& c : cases) {
        root.writeFile(QStringLiteral("/tmp/wlan_ssid"), c.ssid);
        const QString psk = root.path(QStringLiteral("/tmp/wlan_psk"));
        // Removed in every round, because the symbolic link of one case would otherwise still be
        // there when the next one writes its plain file.
        QFile::remove(psk);
        if (c.link) {
            root.writeFile(QStringLiteral("/tmp/real_psk"), c.psk);
            QFile::link(root.path(QStringLiteral("/tmp/real_psk")), psk);
        } else {
            // The mode is set explicitly after writing, so that it is exactly the one in the
            // table, whatever the umask is.
            root.writeFile(QStringLiteral("/tmp/wlan_psk"), c.psk);
            ::chmod(QFile::encodeName(psk).constData(), mode_t(c.pskMode));
        }
        log.clear();
        clearCalls();
        channel->slotTestmode(event);
        if (c.error) {
            EXPECT_EQ(log.count(c.error, log4cxx::Level::getError()), 1) << c.what << log.dump();
            EXPECT_TRUE(calls().isEmpty()) << c.what;
            continue;
        }
        EXPECT_EQ(log.count("ENABLE TEST MODE"), 1) << log.dump();
        EXPECT_TRUE(file("/etc/hostapd.conf").contains("\nssid=Test Net\n"));
        EXPECT_EQ(file("/stub/wpa_passphrase.stdin"), QByteArray("12345678\n"));
        // The test mode's own address is in the files, not the configured 172.16.0.1.
        EXPECT_TRUE(file("/etc/network/interfaces").contains("iface wlan0 inet static\n\taddress 10.0.0.1\n"
                                                             "\tnetmask 255.0.0.0\n"));
        EXPECT_TRUE(file("/etc/dnsmasq.conf").contains("\ndhcp-range=10.0.0.2,10.0.0.11,168h\n"));
        EXPECT_EQ(file("/sys/class/leds/power/count"), QByteArray("2147483647"));
        // The configured values are back.
        EXPECT_EQ(channel->mReceivingConfig.mParams.WLAN_SSID, QStringLiteral("Lab"));
        EXPECT_EQ(channel->mReceivingConfig.mParams.WLAN_IP_v4, QStringLiteral("172.16.0.1"));
        EXPECT_EQ(channel->mReceivingConfig.mParams.WLAN_PSK, QStringLiteral("lab-passphrase"));
    }

    // Without the WLAN option nothing at all happens.
    ASSERT_TRUE(store->setValue("networking.lan.modulExistenceWLAN", 0));
    // Runs before the clearing, so that whatever this change itself causes is not counted against
    // the test mode.
    reconfigure();
    log.clear();
    clearCalls();
    channel->slotTestmode(event);
    EXPECT_TRUE(calls().isEmpty());
    EXPECT_FALSE(log.contains("TEST MODE"));
}

TEST_F(ChannelEthernetTest, ResetEventsRunPatternAndScriptEachTime)
{
    start();
    clearCalls();
    const EtqPointer event = std::make_shared<Etq>(0);
    channel->slotResetlan(event);
    // The first event found no .exit file and succeeded; from here on the same script ends with 3.
    // The second event must still run it, and the two outcomes give the two different audit lines
    // checked below.
    root.writeFile(QStringLiteral("/stub/ox-reset-config-lan.sh.exit"), "3");
    channel->slotResetlan(event);
    EXPECT_EQ(calls(), (QStringList {"ox-reset-config-lan.sh", "ox-reset-config-lan.sh"}));
    for (const char* led : {"wlan", "record"}) {
        // The second event has written the same files again, so these are the values after both
        // runs.
        const QString dir = QStringLiteral("/sys/class/leds/") + QLatin1String(led) + QLatin1Char('/');
        EXPECT_EQ(file((dir + "trigger").toLatin1().constData()), QByteArray("oneshot")) << led;
        EXPECT_EQ(file((dir + "delay_on").toLatin1().constData()), QByteArray("100"));
        EXPECT_EQ(file((dir + "delay_off").toLatin1().constData()), QByteArray("100"));
        EXPECT_EQ(file((dir + "count").toLatin1().constData()), QByteArray("10"));
        EXPECT_EQ(file((dir + "shot").toLatin1().constData()), QByteArray("1"));
    }
    // The former brightness of the record LED; the WLAN LED was switched
    // off by its status at the start.
    EXPECT_EQ(file("/sys/class/leds/record/final"), QByteArray("1\n"));
    EXPECT_EQ(file("/sys/class/leds/wlan/final"), QByteArray("0"));
    // One audit line for each event, in order: the success with level 5, the failure with level 3.
    // Only the failure also appears as an error in the ordinary log.
    const QStringList audit = root.seclogLines();
    ASSERT_EQ(audit.size(), 2);
    EXPECT_TRUE(audit[0].contains(QStringLiteral("\"level\":5")));
    EXPECT_TRUE(audit[0].contains(QStringLiteral("\"user\":\"localuser\"")));
    EXPECT_TRUE(audit[0].contains(QStringLiteral("LAN interface settings successfully reset to default values")));
    EXPECT_TRUE(audit[1].contains(QStringLiteral("\"level\":3")));
    EXPECT_TRUE(audit[1].contains(QStringLiteral("Cannot reset LAN interface settings to default values")));
    EXPECT_EQ(log.count("Cannot reset LAN interface settings to default values", log4cxx::Level::getError()), 1);
}

// ---- link states from the kernel ----

bool waitFor(const std::function<bool()>& condition)
{
    // Bounded: a state that never arrives fails the case instead of hanging it.
    QElapsedTimer timer;
    // The condition is tested before the time, so one that comes true in the last round still
    // counts.
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > 20000) {
            return false;
        }
        // No event loop runs in these tests, and Qt reports activity on sockets only from one.
        // Without this call the channel would never read the kernel's messages and the condition
        // could not change.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

void ip(const QStringList& arguments)
{
    // Unlike the files below the root, links belong to the network namespace, so a change made
    // here outlasts the test. A failed ASSERT ends only this function, not the calling test.
    QProcess p;
    p.start(QStringLiteral("/sbin/ip"), arguments);
    ASSERT_TRUE(p.waitForFinished(10000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
}

TEST_F(ChannelEthernetTest, LinkStatesFollowTheKernelsNotificationsOnly)
{
    // These two are brought up before the start, so that afterwards setting eth0 or wlan0 up is
    // the only step left before their state changes.
    ip({"link", "set", "eth0p", "up"});
    ip({"link", "set", "wlan0p", "up"});
    start();
    // 0 is the kernel's own netlink address. The message below is sent to this port, so it has to
    // be the channel's real one to reach it.
    ASSERT_NE(channel->netlinkPort(), 0u);
    // Drops the initial states, so that the waits below see only what the notifications bring.
    status.clear();
    wlan.clear();

    ip({"link", "set", "eth0", "up"});
    // State 2 is what a link that is up reports. Down is 0 for eth0 but 1 for wlan0, as the waits
    // at the end show.
    ASSERT_TRUE(waitFor([&] { return !status.empty() && status.back()->getValue(0) == 2u; }));

    // A message from a user's socket that claims eth0 went down is dropped.
    {
        const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        ASSERT_GE(fd, 0);
        // A link message built by hand: 16 bytes of netlink header, 16 bytes of interface data,
        // then the attributes from offset 32. Type 16 is RTM_NEWLINK. The attribute has type 3,
        // the interface name, and length 9: 4 bytes of its own header and 5 for "eth0" with its
        // zero byte. The interface flags stay 0, which means not up.
        unsigned char forged[48] = {};
        const std::uint32_t length = sizeof forged;
        const std::uint16_t type = 16;
        std::memcpy(forged, &length, 4);
        std::memcpy(forged + 4, &type, 2);
        const std::uint16_t attrLength = 9;
        const std::uint16_t attrType = 3;
        std::memcpy(forged + 32, &attrLength, 2);
        std::memcpy(forged + 34, &attrType, 2);
        std::memcpy(forged + 36, "eth0", 5);
        sockaddr_nl to {};
        to.nl_family = AF_NETLINK;
        to.nl_pid = channel->netlinkPort();
        // The full length must have been accepted; otherwise the missing eth0 record below would
        // prove nothing.
        ASSERT_EQ(::sendto(fd, forged, sizeof forged, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  ssize_t(sizeof forged));
        ::close(fd);
    }
    // No events are processed between sending and this line, so a record caused by the message
    // would still raise the count later.
    const std::size_t ethBefore = status.size();
    ip({"link", "set", "lo", "down"});
    ip({"link", "set", "lo", "up"});
    ip({"link", "set", "wlan0", "up"});
    // This wait is also a barrier. The wlan0 notification comes after the hand-made message and
    // those about lo, so once its record is there, the channel has already read the earlier ones
    // and the count of eth0 records is final.
    ASSERT_TRUE(waitFor([&] { return !wlan.empty() && wlan.back()->getValue(0) == 2u; }));
    EXPECT_EQ(file("/sys/class/leds/wlan/brightness"), QByteArray("1"));
    EXPECT_EQ(file("/sys/class/leds/wlan/trigger"), QByteArray("none"));
    // Neither the forged message nor lo gave an eth0 record.
    EXPECT_EQ(status.size(), ethBefore);

    ip({"link", "set", "wlan0", "down"});
    // The vector was cleared before, so a size of at least 2 asks for both records, up and then
    // down, and not just a single one with state 1.
    ASSERT_TRUE(waitFor([&] { return wlan.back()->getValue(0) == 1u && wlan.size() >= 2; }));
    EXPECT_EQ(file("/sys/class/leds/wlan/brightness"), QByteArray("0"));
    // Sets the link back to where the test found it: StartWritesTheFilesAndRestartsWhatExists
    // expects eth0 to report 0 at its start.
    ip({"link", "set", "eth0", "down"});
    ASSERT_TRUE(waitFor([&] { return status.back()->getValue(0) == 0u; }));
    EXPECT_TRUE(usb.empty());
}

} // namespace
