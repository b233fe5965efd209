// The hub's cycle in one process: 100 recorded sensor frames of 120 samples
// and the cycle end, as the central sends them (COBS-framed, 0-delimited),
// through the link's line splitter and decoder, the publisher (100 frame
// messages and the cycle message on an in-process endpoint) and the
// sampling-frequency frame. Reported as cycles per CPU second; the
// instrument needs one a second on a core 10 to 20 times slower than a
// desktop's, so the goal is at least 50.
#include "Cobs.h"
#include "DeviceInterface.h"
#include "Publisher.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::vector<char> wire(const std::vector<unsigned char>& frame)
{
    std::vector<unsigned char> out(frame.size() + frame.size() / 254 + 2, 0);
    const std::size_t n = cobsEncode(frame.data(), frame.size(), out.data());
    return std::vector<char>(out.begin(), out.begin() + static_cast<long>(n) + 1); // with the 0 delimiter
}

void BM_HubCycle(benchmark::State& state)
{
    static QTemporaryDir root;
    setenv("OX_ROOT", root.path().toLocal8Bit().constData(), 1);
    QDir().mkpath(root.path() + "/etc/ox/config");

    std::vector<char> cycle;
    std::vector<char> status = wire({0x08, 1, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0});
    for (int s = 0; s < 100; ++s) {
        std::vector<unsigned char> f(24 + 480, 0);
        const std::uint32_t id = 0x1000u + static_cast<std::uint32_t>(s);
        std::memcpy(f.data() + 4, &id, 4);
        f[8] = static_cast<unsigned char>(s);
        f[23] = 120;
        for (int k = 0; k < 120; ++k) {
            const float v = 0.5f * static_cast<float>(k - 60) + 0.01f * static_cast<float>(s);
            std::memcpy(f.data() + 24 + 4 * k, &v, 4);
        }
        const std::vector<char> w = wire(f);
        cycle.insert(cycle.end(), w.begin(), w.end());
    }
    const std::vector<char> end = wire({0x05});
    cycle.insert(cycle.end(), end.begin(), end.end());

    zmq::context_t context(1);
    DeviceInterface link(root.path() + "/dev/ttyXSN", root.path() + "/dev/ttyXSN_DFU");
    Publisher publisher(context, "inproc://bench");
    publisher.setFrequencySource([](float* v) {
        *v = 18000.0f;
        return true;
    });
    QObject::connect(&link, &DeviceInterface::dataReceived, &publisher, &Publisher::publishData, Qt::DirectConnection);
    long downlinks = 0;
    QObject::connect(&publisher, &Publisher::downlinkData, [&downlinks](const QByteArray&) { ++downlinks; });
    link.feed(status.data(), status.size());
    if (!link.firmwareApproved()) {
        state.SkipWithError("the status frame was not approved");
        return;
    }
    for (auto _ : state) {
        link.feed(cycle.data(), cycle.size());
    }
    state.counters["cycles_per_cpu_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
    state.counters["downlinks"] = static_cast<double>(downlinks);
}
BENCHMARK(BM_HubCycle)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
