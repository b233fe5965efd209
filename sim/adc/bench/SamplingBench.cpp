// Rates of the sampling simulator's generator and of one spectrum window,
// as seconds of signal per CPU second.

#include "FftCalculator.h"
#include "HarmonicSubgroup.h"
#include "NE10.h"
#include "SignalGenerator.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Without the scenario there is nothing to measure, so a failed load ends the program instead of
// timing an empty one.
oxsim::Scenario defaultScenario()
{
    oxsim::Scenario s;
    std::string error;
    if (!oxsim::Scenario::load(OX_DEFAULT_SCENARIO, 0, s, error)) {
        std::abort();
    }
    return s;
}

// One acquisition block (a quarter period, 90 records) per iteration.
void GenerateDefaultScenario(benchmark::State& state)
{
    // The generator is built outside the timed loop and carries on from block to block, so set-up
    // cost is not measured.
    oxsim::SignalGenerator g(defaultScenario());
    std::vector<oxadc::SampleRecord> block(90);
    for (auto _ : state) {
        g.generate(block.data(), block.size());
        benchmark::DoNotOptimize(block.data());
    }
    // One item is one block of 5 ms, so 200 items per second equal real time.
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("5-ms blocks");
}
BENCHMARK(GenerateDefaultScenario);

// One 10-period window of one channel: pair sums, FFT, scaling, subgroups.
void SpectrumWindow(benchmark::State& state)
{
    oxsim::SignalGenerator g(defaultScenario());
    // Ten periods of 360 records give 3600, and adding them in pairs leaves the 1800 points of the
    // FFT.
    std::vector<oxadc::SampleRecord> r(3600);
    g.generate(r.data(), r.size());
    std::vector<float> samples(3600), input(1800), re(1800), im(1800), h(90), ih(90);
    for (std::size_t i = 0; i < r.size(); ++i) {
        samples[i] = static_cast<float>(r[i].values[0] * 0.02365);
    }
    FftCalculator fft;
    fft.getFftMethod(1800, 0.5f);
    pq::HarmonicSubgroup sub(1800);
    sub.setParameters(10, 90);
    for (auto _ : state) {
        // The whole chain runs in each iteration, because rms_Scale() works on the FFT's output
        // arrays and would otherwise scale them again.
        for (std::size_t i = 0; i < 1800; ++i) {
            input[i] = samples[2 * i] + samples[2 * i + 1];
        }
        fft.fft_complete(input.data(), re.data(), im.data());
        fft.rms_Scale(re.data(), im.data());
        sub.calculateSquares(re.data(), im.data());
        sub.calculateSubGroup(h.data(), 0);
        sub.calculateCenteredInterharmonicGroup(ih.data());
        benchmark::DoNotOptimize(h.data());
    }
    // A window covers 200 ms of signal, so five per second keep up with one channel.
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("windows");
}
BENCHMARK(SpectrumWindow);

void MultiplyBlock(benchmark::State& state)
{
    // The inputs stay constant; writing to a separate output keeps the values from growing between
    // iterations.
    std::vector<float> a(90, 1.5f), b(90, 2.5f), c(90);
    for (auto _ : state) {
        ne10_mul_float(c.data(), a.data(), b.data(), 90);
        benchmark::DoNotOptimize(c.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("blocks");
}
BENCHMARK(MultiplyBlock);

} // namespace

BENCHMARK_MAIN();
