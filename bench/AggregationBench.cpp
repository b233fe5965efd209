// Interval means and the input synchronisation, the per-record work of the
// aggregation modules. Reported as records per second.
#include "MeanBase.h"
#include "XtqSync.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// One-value float records in 200-ms steps through a one-minute mean.
void BM_MeanScalarRecord(benchmark::State& state)
{
    MeanBase mean(1);
    // The timestamps below advance by 200 ms per record, so 300 records fall into each 60-second
    // interval.
    mean.setMeanInterval(timespec {60, 0}, 0);
    mean.setKind(&FloatMeanArray::meanQuadratic, &FloatMeanArray::meanInverseQuadratic);
    // The ring spans 1024 x 0.2 s = 204.8 s, more than three intervals. Its records are allocated
    // here, so the loop just restamps them.
    constexpr int kRing = 1024;
    std::vector<VtqPointer> records;
    for (int i = 0; i < kRing; ++i) {
        records.push_back(Vtq::create(1, 0, 0));
        records.back()->setValue(230.0f + 0.001f * static_cast<float>(i), 0);
    }
    // 1700000000 lies 20 s past a full minute, so the first minute boundary comes after 40 s, or
    // 200 records.
    long long ns = 1700000000LL * 1000000000LL;
    int i = 0;
    for (auto _ : state) {
        VtqPointer& r = records[static_cast<size_t>(i)];
        // Splits the running count into whole seconds and a remainder: the fourth record gets
        // 1700000000 s and 600000000 ns, the sixth 1700000001 s and 0 ns.
        r->setTimestamp(static_cast<long>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL));
        mean.setInput(r);
        benchmark::DoNotOptimize(mean.calculate(MeanSyncTenMinuteTick));
        ns += 200000000LL;
        i = (i + 1) % kRing;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetLabel("records");
}
BENCHMARK(BM_MeanScalarRecord);

// The 51-value array mean.
void BM_MeanArray51Record(benchmark::State& state)
{
    MeanBase mean(51);
    mean.setMeanInterval(timespec {600, 0}, 0);
    // One record serves every iteration and just its timestamp moves, so a 600-second interval
    // takes 600 iterations.
    VtqPointer r = Vtq::create(51, 0, 0);
    long seconds = 1700000000L;
    for (auto _ : state) {
        r->setTimestamp(seconds, 0);
        mean.setInput(r);
        benchmark::DoNotOptimize(mean.calculate(MeanSyncClock));
        ++seconds;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetLabel("records");
}
BENCHMARK(BM_MeanArray51Record);

// Eight inputs of one value each joined into one record per timestamp.
void BM_SyncScalarRecord(benchmark::State& state)
{
    constexpr std::uint32_t kInputs = 8;
    XtqSync sync(kInputs, "bench");
    std::vector<VtqPointer> records;
    for (std::uint32_t i = 0; i < kInputs; ++i) {
        records.push_back(Vtq::create(1, 0, 0));
        records.back()->setValue(static_cast<float>(i), 0);
    }
    VtqPointer joined;
    long seconds = 1700000000L;
    std::uint32_t input = 0;
    for (auto _ : state) {
        VtqPointer& r = records[input];
        r->setTimestamp(seconds, 0);
        benchmark::DoNotOptimize(sync.sync(r, QualityFlags::Ok, input, 0, joined));
        // The second advances after input 7 has delivered, so all eight inputs carry the same
        // timestamp. The item count is input records, not joined ones.
        if (++input == kInputs) {
            input = 0;
            ++seconds;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetLabel("records");
}
BENCHMARK(BM_SyncScalarRecord);

} // namespace

BENCHMARK_MAIN();
