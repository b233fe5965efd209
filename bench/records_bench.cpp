// Building a 116-value float record and writing its buffer image, as every
// published output does once per interval before it reaches the process
// image. Reported as records per second.
#include "XtqTypes.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr quint32 kValues = 116;

void BM_BuildAndSerialiseVtq116(benchmark::State& state)
{
    std::vector<float> values(kValues);
    for (quint32 i = 0; i < kValues; ++i) {
        values[i] = 230.0f + 0.01f * static_cast<float>(i);
    }
    Vtq probe(kValues, timespec{0, 0});
    std::vector<unsigned char> image(probe.getBufferSize());
    long seconds = 1700000000L;
    for (auto _ : state) {
        VtqPointer record = Vtq::create(kValues, seconds, 0L, QualityFlags::Ok);
        record->setValues(values.data(), 0, kValues);
        record->enableWriteProtection();
        benchmark::DoNotOptimize(record->toBuffer(image.data()));
        benchmark::ClobberMemory();
        ++seconds;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetLabel("records");
}
BENCHMARK(BM_BuildAndSerialiseVtq116);

} // namespace

BENCHMARK_MAIN();
