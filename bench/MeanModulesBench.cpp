// The mean modules' source steps through their slots, as the module thread
// runs them (configuration check, mean step, outputs), beside the bare
// aggregation bases of AggregationBench. Reported as records per second.
#include "ChannelMeanArray51.h"
#include "ChannelMeanMinMax.h"
#include "ChannelMeanMinMaxArray.h"

#include <OxData.h>

#include <benchmark/benchmark.h>

#include <QDir>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// A configuration store of its own below a private root.
oxdata::OxData* store()
{
    // Removed at exit with everything below it.
    static QTemporaryDir root;
    static oxdata::OxData* instance = [] {
        setenv("OX_ROOT", root.path().toLocal8Bit().constData(), 1);
        QDir().mkpath(root.path() + QStringLiteral("/etc/ox/config"));
        return oxdata::OxData::getInstance(true);
    }();
    return instance;
}

template <typename C>
std::unique_ptr<C> channel(const QByteArray& module, const QByteArray& name,
                           std::initializer_list<std::pair<const char*, QVariant>> keys)
{
    oxdata::OxData* s = store();
    for (const auto& k : keys) {
        s->setValue(module + "." + name + k.first, k.second);
    }
    auto c = std::make_unique<C>();
    c->setName(name);
    c->setFullName(module + "." + name);
    c->initInterface(nullptr);
    c->initialize();
    return c;
}

template <typename C>
void run(benchmark::State& state, C& c, quint32 values, long long stepNs)
{
    constexpr int kRing = 256;
    std::vector<VtqPointer> records;
    for (int i = 0; i < kRing; ++i) {
        records.push_back(Vtq::create(values, 0, 0));
        for (quint32 k = 0; k < values; ++k) {
            records.back()->setValue(230.0f + 0.01f * static_cast<float>((i + k) % 97), k);
        }
    }
    long long ns = 1700000000LL * 1000000000LL;
    int i = 0;
    for (auto _ : state) {
        VtqPointer r = records[static_cast<size_t>(i)];
        r->setTimestamp(static_cast<long>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL));
        c.slotSource(std::move(r));
        ns += stepNs;
        i = (i + 1) % kRing;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetLabel("records");
}

// U1N every 200 ms into a quadratic 3-second mean with extremes and trend.
void BM_MeanMinMaxSource(benchmark::State& state)
{
    auto c = channel<ChannelMeanMinMax>("bench", "mmm", {{".modulExistence", 1}, {".interval", 3}, {".meanType", 2}});
    run(state, *c, 1, 200000000LL);
}
BENCHMARK(BM_MeanMinMaxSource);

// A 51-value spectrum every 200 ms into its 10-minute means.
void BM_MeanArray51Source(benchmark::State& state)
{
    auto c = channel<ChannelMeanArray51>("bench", "a51",
                                         {{".modulExistence", 1}, {".interval", 600}, {".numSamples", 0u}});
    run(state, *c, 51, 200000000LL);
}
BENCHMARK(BM_MeanArray51Source);

// 24 values every second into 10-minute means, minima and maxima.
void BM_MeanMinMaxArray24Source(benchmark::State& state)
{
    auto c = channel<ChannelMeanMinMaxArray24>("bench", "a24", {{".modulExistence", 1}, {".meaninterval", 600}});
    run(state, *c, 24, 1000000000LL);
}
BENCHMARK(BM_MeanMinMaxArray24Source);

} // namespace
BENCHMARK_MAIN();
