// What a configuration object does under its mutex: clear the changed flags,
// compare a freshly read parameter set with the held one and take it over.
// One iteration does that for one object of every module type; the second
// benchmark times the largest type alone, the longest hold of any object.

#include "ConfigRecordTypes.h"
#include "ConfigRecords.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

struct Object {
    const oxgen::ConfigRecordType* type;
    void* held;
    void* read;
    void* changed;
    void* initialized;
};

std::vector<Object> makeObjects()
{
    std::vector<Object> out;
    for (int i = 0; i < oxgen::configRecordTypeCount(); ++i) {
        const oxgen::ConfigRecordType& t = oxgen::configRecordType(i);
        out.push_back({&t, t.newParams(), t.newParams(), t.newDiff(), t.newDiff()});
    }
    return out;
}

void freeObjects(std::vector<Object>& objects)
{
    for (Object& o : objects) {
        o.type->deleteParams(o.held);
        o.type->deleteParams(o.read);
        o.type->deleteDiff(o.changed);
        o.type->deleteDiff(o.initialized);
    }
}

void BM_ApplyEveryType(benchmark::State& state)
{
    std::vector<Object> objects = makeObjects();
    for (auto _ : state) {
        for (Object& o : objects) {
            o.type->clearChangedFlags(o.changed, false);
            o.type->checkConfiguration(o.read, o.held, o.changed, o.initialized);
            o.type->copyParams(o.held, o.read);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(objects.size()));
    state.SetLabel("objects");
    freeObjects(objects);
}
BENCHMARK(BM_ApplyEveryType);

void BM_ApplyLargestType(benchmark::State& state)
{
    CaConfigParamsFft held;
    CaConfigParamsFft read;
    CaConfigDiffFft changed;
    CaConfigDiffFft initialized;
    read.adjustImag[9][50] = 1.0f; // differs in the last byte compared
    for (auto _ : state) {
        changed.clearChangedFlags(false);
        CaConfigDiffFft::checkConfiguration(read, held, changed, initialized);
        held.copyConfiguration(read);
        benchmark::DoNotOptimize(changed.mSummary);
        held.adjustImag[9][50] = 0.0f;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("holds");
}
BENCHMARK(BM_ApplyLargestType);

} // namespace

BENCHMARK_MAIN();
