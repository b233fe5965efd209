// configure() of one configuration object of every module type against an
// in-memory store that serves each type's values (items_per_second: objects
// configured per second), and the longest time any object holds its mutex
// while it takes over freshly read values that all differ from the held ones.
#include "ConfigReaderTypes.h"
#include "ConfigReaders.h"
#include "ReadersTestSupport.h"

#include <ConfigBase.h>
#include <OxData.h>

#include <QCoreApplication>
#include <QDir>
#include <QMutex>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

using namespace readerstest;

const QByteArray kChannel("bench.channel");

// A root of its own: the stores create their directory below it.
struct BenchRoot
{
    BenchRoot()
    {
        qputenv("OX_ROOT", dir.path().toUtf8());
        QDir().mkpath(dir.path() + "/etc/ox/config");
    }
    QTemporaryDir dir;
};

struct Served
{
    const ConfigReaderType* type;
    std::unique_ptr<ParamsHolder> values;
    std::unique_ptr<ServingStore> store;
    std::unique_ptr<ConfigBase> object;
};

std::vector<Served> serveEveryType(int seed)
{
    std::vector<Served> all;
    for (int i = 0; i < oxgen::configReaderTypeCount(); ++i) {
        Served s;
        s.type = &oxgen::configReaderType(i);
        s.values = std::make_unique<ParamsHolder>(*s.type->record);
        changeAll(*s.type->record, s.values->params, seed);
        s.store = std::make_unique<ServingStore>();
        s.store->recordCalls = false;
        s.store->serve(*s.type->record, s.values->params, kChannel);
        s.object.reset(s.type->create());
        s.object->setChannelFullName(&kChannel);
        s.object->setStore(s.store.get());
        all.push_back(std::move(s));
    }
    return all;
}

void BM_ConfigureEveryType(benchmark::State& state)
{
    BenchRoot root;
    {
        std::vector<Served> all = serveEveryType(1);
        for (auto _ : state) {
            for (Served& s : all) {
                if (!s.type->configure(s.object.get())) {
                    state.SkipWithError("a read failed");
                    return;
                }
            }
        }
        state.SetItemsProcessed(state.iterations() * int64_t(all.size()));
    }
    delete oxdata::OxData::getInstance(false);
}
BENCHMARK(BM_ConfigureEveryType)->Unit(benchmark::kMicrosecond);

// The locked part of configure(): clear the changed flags, compare, take
// over. Two value sets that differ in every key alternate, so every key is
// marked and every value copied.
void BM_LongestMutexHold(benchmark::State& state)
{
    BenchRoot root;
    {
        std::vector<Served> a = serveEveryType(1);
        std::vector<Served> b = serveEveryType(2);
        double longest = 0.0;
        const char* longestType = "";
        bool flip = false;
        for (auto _ : state) {
            flip = !flip;
            for (size_t i = 0; i < a.size(); ++i) {
                const ConfigReaderType& t = *a[i].type;
                ConfigBase* object = a[i].object.get();
                void* fresh = (flip ? b[i] : a[i]).values->params;
                QMutex* mutex = t.mutex(object);
                const auto start = std::chrono::steady_clock::now();
                mutex->lock();
                object->clearChangedFlags();
                t.record->checkConfiguration(fresh, t.params(object), t.changed(object), t.initialized(object));
                t.record->copyParams(t.params(object), fresh);
                mutex->unlock();
                const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                                      .count();
                if (us > longest) {
                    longest = us;
                    longestType = t.className;
                }
            }
        }
        state.counters["longest_hold_us"] = longest;
        state.SetLabel(longestType);
    }
    delete oxdata::OxData::getInstance(false);
}
BENCHMARK(BM_LongestMutexHold)->Unit(benchmark::kMicrosecond);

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
