// The acquisition's share of the measurement chain: the sampling-driver
// reader and the sample-buffer writer, fed by the simulator's generator
// without a socket. Each iteration is one block as the acquisition handles
// it (read, calibrate into the ring buffers, DC offset, square sums,
// peripheral block). Reported: seconds of signal per CPU second
// ("realtime_factor") and heap allocations per block.

#include "ADC_Reader.h"
#include "AdcTransport.h"
#include "SampleBufferWriter.h"
#include "SignalGenerator.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Every heap allocation of the program passes here: operator new and Qt's
// containers end in malloc.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* p, std::size_t size);

namespace {
std::atomic<unsigned long long> gAllocations{0};
}

extern "C" void* malloc(std::size_t size)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, std::size_t size)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}

namespace {

constexpr std::size_t kBlock = 90; // a quarter period at 50 Hz
constexpr double kBlockSeconds = 0.005;

oxsim::Scenario defaultScenario()
{
    oxsim::Scenario s;
    std::string error;
    if (!oxsim::Scenario::load(OX_DEFAULT_SCENARIO, 0, s, error)) {
        std::abort();
    }
    return s;
}

// The driver seam served by the generator: either live, or replaying a
// stretch generated beforehand (then only the reader and writer are timed).
class GeneratorTransport final : public oxadc::AdcTransport
{
public:
    GeneratorTransport(const oxsim::Scenario& scenario, bool live)
        : AdcTransport("generator")
        , mGenerator(scenario)
        , mLive(live)
        , mRecords(live ? kBlock : 200 * kBlock)
    {
        if (!mLive) {
            mGenerator.generate(mRecords.data(), mRecords.size());
        }
    }

    Kind kind() const override { return Kind::CharDevice; }
    int waitReadable(int) override { return terminated() ? EINTR : 0; }
    ssize_t readSome(void* buffer, std::size_t bytes) override
    {
        const std::size_t n = std::min(bytes / oxadc::kRecordSize, kBlock);
        if (mLive) {
            mGenerator.generate(mRecords.data(), n);
            std::memcpy(buffer, mRecords.data(), n * oxadc::kRecordSize);
        } else {
            if (mNext + n > mRecords.size()) {
                mNext = 0;
            }
            std::memcpy(buffer, mRecords.data() + mNext, n * oxadc::kRecordSize);
            mNext += n;
        }
        return static_cast<ssize_t>(n * oxadc::kRecordSize);
    }
    int request(std::uint32_t number, void* argument) override
    {
        unsigned char* a = static_cast<unsigned char*>(argument);
        switch (number) {
        case oxadc::kReqPeripheral: {
            std::uint32_t w[4];
            mGenerator.peripheralBlock(w);
            for (int i = 0; i < 4; ++i) {
                oxadc::putWord(a, i, w[i]);
            }
            return 0;
        }
        case oxadc::kReqSquareSums:
            oxadc::encodeRecord(mGenerator.squareSums(), a);
            return 0;
        default:
            if (oxadc::requestDirection(number) == oxadc::Direction::Read && a != nullptr) {
                std::memset(a, 0, oxadc::requestSize(number));
            }
            return 0;
        }
    }

private:
    oxsim::SignalGenerator mGenerator;
    bool mLive;
    std::vector<oxadc::SampleRecord> mRecords;
    std::size_t mNext = 0;
};

void runChain(benchmark::State& state, bool live)
{
    ADC_Reader reader;
    reader.attachDevice(std::make_unique<GeneratorTransport>(defaultScenario(), live));
    reader.configPruFreq(SysFreq50Hz);
    reader.sendPruConfig();
    SampleBufferWriter writer;
    writer.initialize(true);
    writer.config(static_cast<EnumSystemType>(10), SystemDirectionNormal, false, false, 360);
    const float limits[8] = {10, 10, 10, 10, 0.5f, 0.5f, 0.5f, 0.5f};
    float offsets[8];
    std::vector<struct_pru_sample> block(kBlock);
    struct_pru_sample sums;
    float frequency = 0.0f;
    unsigned int seconds = 0;
    unsigned int nanoseconds = 0;

    // One pass first, so that whatever is made once is made.
    reader.getAdcSamples(block.data(), static_cast<unsigned int>(kBlock));
    writer.adjustAndCopySamplesToRingbuffer(block.data(), static_cast<unsigned int>(kBlock));

    // The count must see an allocation, or a 0 below would mean nothing.
    const unsigned long long probe = gAllocations.load();
    int* p = new int(1);
    benchmark::DoNotOptimize(p);
    delete p;
    if (gAllocations.load() == probe) {
        state.SkipWithError("heap allocations cannot be counted");
        return;
    }

    const unsigned long long before = gAllocations.load();
    for (auto _ : state) {
        if (reader.getAdcSamples(block.data(), static_cast<unsigned int>(kBlock)) != 0) {
            state.SkipWithError("read failed");
            break;
        }
        reader.readAdjustSquareSum(sums);
        benchmark::DoNotOptimize(writer.adjustAndCopySamplesToRingbuffer(block.data(), static_cast<unsigned int>(kBlock)));
        benchmark::DoNotOptimize(writer.dcOffset(offsets, limits, 1.0f));
        if (reader.readPeri2Host()) {
            reader.getPruFreq(frequency);
            reader.get10sFreq(frequency, seconds, nanoseconds);
        }
        benchmark::ClobberMemory();
    }
    const double allocations = static_cast<double>(gAllocations.load() - before);
    state.counters["realtime_factor"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBlockSeconds, benchmark::Counter::kIsRate);
    state.counters["allocs_per_block"] =
        benchmark::Counter(state.iterations() > 0 ? allocations / static_cast<double>(state.iterations()) : 0.0);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("5-ms blocks");
}

// Reader and writer on a stretch of the default scenario generated beforehand.
void ReaderWriterBlock(benchmark::State& state)
{
    runChain(state, false);
}
BENCHMARK(ReaderWriterBlock);

// The same with the generator making every block (the simulator's cost included).
void ReaderWriterBlockWithGenerator(benchmark::State& state)
{
    runChain(state, true);
}
BENCHMARK(ReaderWriterBlockWithGenerator);

} // namespace
