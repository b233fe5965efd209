// Steps per second through the meters' slots on one core, with a
// file-backed FRAM: energy-meter and four-quadrant source steps with their
// counted FRAM writes (goal: at least 10^5 a second), pulse-input pulses with
// a FRAM write each (at least 2 x 10^4). The instrument's ARM core is 10 to
// 20 times slower and sees a few hundred steps a second.

#include <ChannelMeter.h>
#include <ChannelMeterPulseInput.h>
#include <ChannelQuadMeter3.h>
#include <NonVolatileBase.h>
#include <OxData.h>
#include <QualityFlags.h>
#include <XtqTypes.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// A root of its own: a 32 KB FRAM file and a store with the meters' keys.
struct BenchRoot
{
    BenchRoot()
    {
        qputenv("OX_ROOT", dir.path().toUtf8());
        QDir().mkpath(dir.path() + "/etc/ox/config");
        QDir().mkpath(dir.path() + "/proc");
        QFile fram(dir.path() + "/proc/spi-fram");
        if (fram.open(QIODevice::WriteOnly)) {
            fram.write(QByteArray(32768, '\0'));
        }
        fram.close();
        NonVolatileBase::openFile();
        QFile file(dir.path() + "/etc/ox/config/user.json");
        if (file.open(QIODevice::WriteOnly)) {
            file.write(R"({"format": 1, "values": {
              "bench.meter.maxValue": 5, "bench.meter.minValue": 0,
              "bench.quad1.maxValue": 5, "bench.quad1.minValue": 0,
              "bench.pulse.maxValue": 5, "bench.pulse.minValue": 0, "bench.pulse.impulseConstant": 1000.0}})");
        }
    }
    QTemporaryDir dir;
};

BenchRoot& root()
{
    static BenchRoot r;
    return r;
}

// The benchmark counts only when the record really reached the FRAM file
// (the counted writes store the 7th request's image at the latest; the
// first step's image may be all zeros).
void checkWritten(benchmark::State& state, int offset, int size)
{
    if (state.iterations() < 7) {
        return;
    }
    QFile fram(root().dir.path() + "/proc/spi-fram");
    if (!fram.open(QIODevice::ReadOnly) || fram.readAll().mid(offset, size) == QByteArray(size, '\0')) {
        state.SkipWithError("the record was not written to the FRAM file");
    }
}

template <typename C>
std::unique_ptr<C> make(const char* channel)
{
    root();
    auto c = std::make_unique<C>();
    c->setName(channel);
    c->setFullName(QByteArray("bench.") + channel);
    c->initInterface(nullptr);
    c->initialize();
    return c;
}

void MeterSourceSteps(benchmark::State& state)
{
    // One channel for every run of the benchmark: it owns the first record of its region.
    static auto meter = make<ChannelMeter>("meter");
    static long t = 1700000000;
    static long ns = 0;
    for (auto _ : state) {
        ns += 200000000;
        if (ns >= 1000000000) {
            ns -= 1000000000;
            ++t;
        }
        VtqPointer r = Vtq::create(1, t, ns, QualityFlags::Ok);
        r->setValue(3450.0f, 0);
        meter->slotSource(r);
    }
    checkWritten(state, 4756, 56);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("steps");
}
BENCHMARK(MeterSourceSteps);

void QuadMeter3SourceSteps(benchmark::State& state)
{
    // One channel for every run of the benchmark: it owns the first record of its region.
    static auto meter = make<ChannelQuadMeter3>("quad1");
    static long t = 1700000000;
    static long ns = 0;
    for (auto _ : state) {
        ns += 200000000;
        if (ns >= 1000000000) {
            ns -= 1000000000;
            ++t;
        }
        VtqPointer r = Vtq::create(4, t, ns, QualityFlags::Ok);
        r->setValue(3450.0f, 0);
        r->setValue(0.0f, 1);
        r->setValue(120.0f, 2);
        r->setValue(0.0f, 3);
        meter->slotSource(r);
    }
    checkWritten(state, 7268, 64);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("steps");
}
BENCHMARK(QuadMeter3SourceSteps);

void MeterPulseInputPulses(benchmark::State& state)
{
    // One channel for every run of the benchmark: it owns the first record of its region.
    static auto meter = make<ChannelMeterPulseInput>("pulse");
    static long t = 1700000000;
    for (auto _ : state) {
        meter->slotSource(Etq::create(0, ++t, 0, QualityFlags::Ok));
    }
    checkWritten(state, 5652, 56);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("pulses");
}
BENCHMARK(MeterPulseInputPulses);

} // namespace

int main(int argc, char** argv)
{
    // The store's watcher wants a Qt application.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
