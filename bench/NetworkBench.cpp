// The network module's configuration run on settings that did not change
// (the files are read and compared, nothing is written and no program
// runs; goal: at least 1,000 runs per CPU second), and the walk over
// received link notifications (messages per CPU second). The instrument's
// ARM core is 10 to 20 times slower and sees a run per configuration change.

#include <ChannelEthernet.h>
#include <NetlinkLinks.h>
#include <OxData.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace {

struct BenchRoot
{
    BenchRoot()
    {
        qputenv("OX_ROOT", dir.path().toUtf8());
        for (const char* d : {"/etc/ox/config", "/etc/network", "/sbin", "/usr/bin", "/usr/sbin", "/etc/init.d",
                              "/etc/radcli"}) {
            QDir().mkpath(dir.path() + d);
        }
        // Every program answers at once (they run only at the first run).
        for (const char* program : {"/sbin/ifup", "/sbin/ifdown", "/sbin/sysctl", "/usr/sbin/rfkill", "/usr/bin/sv",
                                    "/etc/init.d/hostapd", "/etc/init.d/dnsmasq"}) {
            write(program, "#!/bin/sh\nexit 0\n");
            ::chmod(QFile::encodeName(dir.path() + program).constData(), 0755);
        }
        write("/usr/bin/wpa_passphrase", "#!/bin/sh\nexec /usr/bin/wpa_passphrase \"$@\"\n");
        ::chmod(QFile::encodeName(dir.path() + "/usr/bin/wpa_passphrase").constData(), 0755);
        write("/etc/sysctl.conf", "kernel.printk = 3 4 1 3\n");
        write("/etc/hostapd.conf", "interface=wlan0\nssid=x\nwpa_psk=0\nchannel=1\n");
        write("/etc/dnsmasq.conf", "interface=wlan0\n");
        write("/etc/ox/config/user.json", R"({"format": 1, "values": {
          "bench.lan.IPv4Mode": 1, "bench.lan.IP_v4": "192.168.5.10", "bench.lan.Subnet_v4": "255.255.255.0",
          "bench.lan.Gateway_v4": "192.168.5.1", "bench.lan.DNS1": "192.168.5.2", "bench.lan.IPv6Mode": 1,
          "bench.lan.IP_v6": "fd00::5", "bench.lan.PrefixLength_v6": 64,
          "bench.lan.modulExistenceWLAN": 1, "bench.lan.WLAN_Mode": 0, "bench.lan.WLAN_SSID": "Bench",
          "bench.lan.WLAN_PSK": "bench-passphrase", "bench.lan.WLAN_CHANNEL": "6",
          "bench.lan.WLAN_IP_v4": "172.16.0.1", "bench.lan.WLAN_Subnet_v4": "255.255.0.0",
          "bench.lan.modulExistenceModbusTCP": 1, "bench.lan.MbTcpPort": 502}})");
    }
    void write(const char* path, const char* content)
    {
        QFile f(dir.path() + path);
        if (f.open(QIODevice::WriteOnly)) {
            f.write(content);
        }
    }
    QTemporaryDir dir;
};

void BM_ConfigureChannelUnchanged(benchmark::State& state)
{
    // The link listener's notifier needs the application's event loop.
    static int argc = 1;
    static char name[] = "ox_bench_network";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    BenchRoot root;
    ChannelEthernet channel;
    channel.setName("lan");
    channel.setFullName("bench.lan");
    channel.initInterface(nullptr);
    channel.configure();
    channel.initialize();
    const QString interfaces = root.dir.path() + "/etc/network/interfaces";
    struct stat before {};
    ::stat(QFile::encodeName(interfaces).constData(), &before);
    for (auto _ : state) {
        benchmark::DoNotOptimize(channel.configureChannel());
    }
    struct stat after {};
    ::stat(QFile::encodeName(interfaces).constData(), &after);
    if (after.st_ino != before.st_ino) {
        state.SkipWithError("an unchanged configuration rewrote the interfaces file");
    }
    state.SetItemsProcessed(state.iterations());
    delete oxdata::OxData::getInstance(false);
}
BENCHMARK(BM_ConfigureChannelUnchanged)->Unit(benchmark::kMicrosecond);

void BM_NetlinkWalk(benchmark::State& state)
{
    // 64 new-link messages as the kernel sends them: header, interface
    // header, a few attributes and the name.
    std::vector<unsigned char> buffer;
    for (int i = 0; i < 64; ++i) {
        std::vector<unsigned char> m(32 + 8 + 12 + 8, 0);
        const std::uint32_t length = std::uint32_t(m.size());
        const std::uint16_t type = 16;
        const std::uint32_t flags = (i % 2) ? 0x41u : 0x1u;
        std::memcpy(m.data(), &length, 4);
        std::memcpy(m.data() + 4, &type, 2);
        std::memcpy(m.data() + 24, &flags, 4);
        const std::uint16_t mtu[2] = {8, 4};
        std::memcpy(m.data() + 32, mtu, 4);
        const std::uint16_t name[2] = {9, 3};
        std::memcpy(m.data() + 40, name, 4);
        std::memcpy(m.data() + 44, i % 3 ? "eth0" : "wlan0", 5);
        const std::uint16_t other[2] = {8, 13};
        std::memcpy(m.data() + 52, other, 4);
        buffer.insert(buffer.end(), m.begin(), m.end());
    }
    std::uint32_t seen = 0;
    for (auto _ : state) {
        netlinklinks::walkMessages(buffer.data(), buffer.size(),
                                   [&](const QByteArray&, std::uint32_t f) { seen += f; });
    }
    benchmark::DoNotOptimize(seen);
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_NetlinkWalk);

} // namespace

BENCHMARK_MAIN();
