// The measurement engine's window calculations and spectrum walk, free
// running on a signal of the sampling simulator's generator (default
// scenario): seconds of signal per CPU second (one core), and the heap
// allocations per 5-ms block.
//
// Ten seconds of records are generated once, before any measurement; every
// iteration processes one second of them (200 blocks of 90 samples): the
// samples are written into the ring buffers as the acquisition does and
// then calculated.

#include "FftStateMachine.h"
#include "FrequencyCalculation.h"
#include "HarmonicCalculation.h"
#include "MeasIntervall.h"
#include "PeriodValues.h"
#include "RingbufferList.h"
#include "RmsCalculation.h"

#include "FftCalculator.h"
#include "HarmonicSubgroup.h"
#include "SignalGenerator.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

// Every heap allocation of the program is counted.
namespace {
// Atomic because allocations may come from any thread. It is initialised at compile time, so
// allocations made during static initialisation are counted too.
std::atomic<long long> gAllocations {0};
}

// malloc(0) may return null, which would look like a failure here, so an empty request asks for
// one byte. The count goes up even when the allocation then fails.
void* operator new(std::size_t size)
{
    ++gAllocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    // The array forms forward to the single forms, so each request is counted once.
    return operator new(size);
}
// Reports failure by returning null instead of throwing, as the nothrow form must.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    ++gAllocations;
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept
{
    return operator new(size, t);
}
// Memory from the operators above comes from malloc, so every form of delete has to end in free.
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

// 90 samples times 200 blocks make 18000 samples per second, so a block covers 5 ms. Ten seconds
// are 2000 blocks or 180000 records.
constexpr unsigned int kBlock = 90;
constexpr int kBlocksPerSecond = 200;
constexpr int kSeconds = 10;
// The order is relied on below. Indices 0 to 7 match the channels in a sample record, 8 is the sum
// current and 9 to 11 are the differences of the phase voltages. RmsChain also selects its inputs
// by these indices.
const char* const kNames[] = {"U1N", "U2N", "U3N", "UN", "I1", "I2", "I3", "IN", "IPE", "U12", "U23", "U31"};

// Generated on the first call and kept for the rest of the run. The benchmarks call it before they
// measure, so neither its time nor its allocations enter the result. Without a scenario there is
// nothing to measure, and the program aborts.
const std::vector<oxadc::SampleRecord>& records()
{
    static const std::vector<oxadc::SampleRecord> r = [] {
        oxsim::Scenario s;
        std::string error;
        if (!oxsim::Scenario::load(OX_DEFAULT_SCENARIO, 0, s, error)) {
            std::abort();
        }
        oxsim::SignalGenerator g(s);
        std::vector<oxadc::SampleRecord> out(static_cast<std::size_t>(kSeconds) * kBlocksPerSecond * kBlock);
        g.generate(out.data(), out.size());
        return out;
    }();
    return r;
}

// The sample ring buffers with their writer, written block by block.
class Rings
{
public:
    // The rings hold 21600 samples, 1.2 s of signal or 240 blocks. The chains below have lists of
    // their own and ask for their readers with the same names and sizes.
    Rings()
    {
        for (const char* n : kNames) {
            mWriters.push_back(mFloat.createWritePointer(QString::fromLatin1(n), 21600, 3600));
        }
        mQuality = mEqt.createWritePointer(QStringLiteral("SampleQuality"), 21600, 3600);
    }
    ~Rings()
    {
        for (auto*& w : mWriters) {
            mFloat.releaseWritePointer(w);
        }
        mEqt.releaseWritePointer(mQuality);
    }

    // Reserves n samples in all thirteen rings, fills them and flushes once at the end. Flushing
    // earlier would come before part of the block's data had been written.
    void write(const oxadc::SampleRecord* r, unsigned int n)
    {
        RB_WriteFlusher flusher;
        float* out[12];
        for (int b = 0; b < 12; ++b) {
            out[b] = mWriters[static_cast<std::size_t>(b)]->writeContinuousRbData(n, flusher);
        }
        strEQT* q = mQuality->writeContinuousRbData(n, flusher);
        for (int c = 0; c < 8; ++c) {
            // Channels 0 to 3 are voltages and 4 to 7 currents, each with its own scale: a raw
            // 10000 becomes 236.5 or about 3.64.
            const float factor = c < 4 ? 0.02365f : 0.0003637754f;
            for (unsigned int k = 0; k < n; ++k) {
                out[c][k] = factor * static_cast<float>(r[k].values[c]);
            }
        }
        // The derived channels read the scaled values, so the loop above must have finished for
        // all eight. Currents of 5, -2, -2 and -0.5 give -0.5 for IPE; U1N = 300 and U2N = -150
        // give 450 for U12.
        for (unsigned int k = 0; k < n; ++k) {
            out[8][k] = -(out[4][k] + out[5][k] + out[6][k] + out[7][k]);
            out[9][k] = out[0][k] - out[1][k];
            out[10][k] = out[1][k] - out[2][k];
            out[11][k] = out[2][k] - out[0][k];
            q[k].mEvent = r[k].event;
            q[k].mQuality = r[k].quality;
            q[k].mTime = Timespec32(r[k].seconds, r[k].nanoseconds);
        }
        flusher.flush();
    }

private:
    RingbufferList<float> mFloat {QStringLiteral("SampleBufferWriter")};
    RingbufferList<strEQT> mEqt {QStringLiteral("SampleBufferWriter")};
    std::vector<RB_WritePointer<float>*> mWriters;
    RB_WritePointer<strEQT>* mQuality = nullptr;
};

// The window calculations of the measurement module: 12 RMS values on two
// variants (10-period and half-period windows), 8 powers, 6 symmetrical
// components, 6 second harmonics, the frequency and 8 quality words.
class RmsChain
{
public:
    // The three intervals report into one event word, so their bits must not overlap: bits 0 and 1
    // start and stop the main window, bits 2 to 13 hold six half-period pairs, bits 14 and 15
    // belong to the ten-second window. Each calculation is then given the masks of the window it
    // follows.
    RmsChain()
    {
        const std::uint32_t mainStart[1] = {0x1};
        const std::uint32_t mainStop[1] = {0x2};
        mMain.config(mPv.mWindowSamples, mPv.mWindowSamples, 1, mainStart, mainStop, MeasIntervall::SyncAbsoluteOverlap);
        std::uint32_t halfStart[6], halfStop[6];
        for (int i = 0; i < 6; ++i) {
            // Pair i takes bits 2 + 2i and 3 + 2i: i = 0 gives 0x4 and 0x8, i = 5 gives 0x1000 and
            // 0x2000.
            halfStart[i] = 0x4u << (2 * i);
            halfStop[i] = 0x8u << (2 * i);
        }
        mHalf.config(mPv.mHalfPeriod, mPv.mSamplesPerPeriod, 6, halfStart, halfStop, MeasIntervall::SyncAbsoluteNearest);
        const std::uint32_t tenStart[1] = {0x4000};
        const std::uint32_t tenStop[1] = {0x8000};
        // 180000 samples are ten seconds at 18000 samples per second.
        mTen.config(180000, 180000, 1, tenStart, tenStop, MeasIntervall::SyncAbsoluteOverlap);

        // Maps each channel to its half-period pair. Phase voltages and phase currents share pairs
        // 0 to 2, the neutral and sum channels use pair 0, and the differences have pairs 3 to 5:
        // U12, channel 9, gets pair 3 with the masks 0x100 and 0x200.
        const int halfPoint[12] = {0, 1, 2, 0, 0, 1, 2, 0, 0, 3, 4, 5};
        for (int c = 0; c < 12; ++c) {
            mRms[c].setPointers(reader(kNames[c], 0));
            mRms[c].configRmsCalculationVariants(0x1, 0x2, BaseCalculation::Variant0);
            mRms[c].configRmsCalculationVariants(halfStart[halfPoint[c]], halfStop[halfPoint[c]], BaseCalculation::Variant1);
        }
        // Multiplies each voltage with the current of the same position, U1N with I1 up to UN with
        // IN. The last four repeat this with the voltage a quarter period late, which turns the
        // product from active into reactive power.
        for (int p = 0; p < 8; ++p) {
            const int delay = p < 4 ? 0 : static_cast<int>(mPv.mQuarterPeriod);
            mPower[p].setPointers(reader(kNames[p % 4], delay), reader(kNames[4 + p % 4], 0));
            mPower[p].configRmsCalculationVariants(0x1, 0x2, BaseCalculation::Variant0);
        }
        const int third = static_cast<int>(mPv.mThirdPeriod);
        // Three components each for the voltages (g below 3) and the currents. With no shift the
        // sum is the zero sequence. For g % 3 == 1 the second phase is delayed by two thirds of a
        // period and the third by one third, which brings phases in the order 1-2-3 into line, the
        // positive sequence. The remaining case swaps the delays and gives the negative sequence.
        for (int g = 0; g < 6; ++g) {
            const int base = g < 3 ? 0 : 4;
            const int shift2 = (g % 3) == 1 ? 2 * third : third;
            const int shift3 = (g % 3) == 1 ? third : 2 * third;
            mUnb[g].setPointers(reader(kNames[base], 0), reader(kNames[base + 1], (g % 3) == 0 ? 0 : shift2),
                                reader(kNames[base + 2], (g % 3) == 0 ? 0 : shift3));
            mUnb[g].configRmsCalculationVariants(0x1, 0x2, BaseCalculation::Variant0);
        }
        // Entry h runs on half-period pair h, the same pair halfPoint gives that channel above.
        const int h2Channel[6] = {0, 1, 2, 9, 10, 11};
        for (int h = 0; h < 6; ++h) {
            mH2[h].setSamplesPerPeriod(mPv.mHalfPeriod);
            mH2[h].setPointers(reader(kNames[h2Channel[h]], 0));
            mH2[h].configRmsCalculationVariants(halfStart[h], halfStop[h], BaseCalculation::Variant0);
        }
        mFrequency.setPointers(qualityReader());
        mFrequency.configRmsCalculationVariants(0x4000, 0x8000, BaseCalculation::Variant0);
        for (int q = 0; q < 8; ++q) {
            mQuality[q].setPointers(qualityReader());
            // Words 0 and 1 both follow the main window; words 2 to 7 follow half-period pairs 0
            // to 5, so q = 7 uses 0x1000 and 0x2000.
            const std::uint32_t start = q == 0 ? 0x1 : q == 1 ? 0x1 : halfStart[q - 2];
            const std::uint32_t stop = q == 0 ? 0x2 : q == 1 ? 0x2 : halfStop[q - 2];
            mQuality[q].configRmsCalculationVariants(start, stop, BaseCalculation::Variant0);
        }
    }
    // The readers go back to the lists that made them while those lists still exist.
    ~RmsChain()
    {
        for (auto*& r : mReaders) {
            mFloat.deleteReadPointer(r);
        }
        for (auto*& r : mQualityReaders) {
            mEqt.deleteReadPointer(r);
        }
    }

    // One block, cut at every event.
    void block(unsigned int n)
    {
        // Each interval may shorten step to its own next event, so after the three calls it is the
        // distance to the nearest one. All intervals then advance by that same step. An event 30
        // samples into a block of 90 gives steps of 30 and 60.
        unsigned int remaining = n;
        while (remaining > 0) {
            unsigned int step = remaining;
            mMain.getNumSamplesToNextEvent(step);
            mHalf.getNumSamplesToNextEvent(step);
            mTen.getNumSamplesToNextEvent(step);
            // Starts from zero for each piece, so an event is seen by the calculations of one
            // piece and not again by the next.
            unsigned int events = 0;
            mMain.updateEvent(events, step, mPos, &mMainStart);
            mHalf.updateEvent(events, step, mPos, nullptr);
            mTen.updateEvent(events, step, mPos, nullptr);
            calculate(events, step);
            remaining -= step;
            // Wraps at the ring length: 21570 plus a step of 30 gives 0.
            mPos = (mPos + step) % 21600;
        }
    }

    float checksum() const { return mChecksum; }

private:
    // Runs every calculation over the same n samples with the same event word. The valid flags are
    // cleared before each call so that one left over from the previous calculation is not taken
    // for a result. The checksum takes the RMS values of variant 0 alone; the other results are
    // dropped.
    void calculate(unsigned int events, unsigned int n)
    {
        bool v0, v1, r0 = false, r1 = false;
        float x0 = 0.0f, x1 = 0.0f;
        for (RmsCalculation& c : mRms) {
            v0 = v1 = false;
            c.calcSingleRms(events, n, v0, x0, r0, v1, x1, r1);
            mChecksum += v0 ? x0 : 0.0f;
        }
        for (PowerCalculation& c : mPower) {
            v0 = false;
            c.calcSingleRms(events, n, v0, x0, r0);
        }
        for (UnsymetryCalculation& c : mUnb) {
            v0 = false;
            c.calcSingleRms(events, n, v0, x0, r0);
        }
        for (H_AmplCalculation& c : mH2) {
            v0 = false;
            c.calcSingleRms(events, n, v0, x0, r0);
        }
        Quality q = QualityFlags::Ok;
        unsigned int e = 0;
        v0 = false;
        mFrequency.calcSingleRms(events, n, v0, x0, q, r0);
        for (QualityCalculation& c : mQuality) {
            v0 = false;
            c.calcSingleRms(events, n, v0, q, e, r0);
        }
    }

    // A delay places the reader that many samples behind the start, hence the negative position.
    // The pointer is remembered for the destructor.
    RB_ReadPointer<float>* reader(const char* name, int delay)
    {
        RB_ReadPointer<float>* r = mFloat.createReadPointer(QString::fromLatin1(name), 21600, 3600);
        r->setPos(-delay);
        mReaders.push_back(r);
        return r;
    }
    RB_ReadPointer<strEQT>* qualityReader()
    {
        RB_ReadPointer<strEQT>* r = mEqt.createReadPointer(QStringLiteral("SampleQuality"), 21600, 3600);
        mQualityReaders.push_back(r);
        return r;
    }

    PeriodValues mPv;
    MeasIntervall mMain, mHalf, mTen;
    RingbufferList<float> mFloat;
    RingbufferList<strEQT> mEqt;
    std::vector<RB_ReadPointer<float>*> mReaders;
    std::vector<RB_ReadPointer<strEQT>*> mQualityReaders;
    RmsCalculation mRms[12];
    PowerCalculation mPower[8];
    UnsymetryCalculation mUnb[6];
    H_AmplCalculation mH2[6];
    FrequencyCalculation mFrequency;
    QualityCalculation mQuality[8];
    unsigned int mPos = 0;
    unsigned int mMainStart = 0;
    float mChecksum = 0.0f;
};

// The spectrum of seven channels (three voltages, four currents) for every
// 10-period window: pair sums, transform, scaling, the subgroup calls of the
// spectrum module and the state-machine walk.
class SpectrumChain
{
public:
    SpectrumChain() : mTable(static_cast<int>(mPv.mPeriodsPerWindow)), mSubgroup(mPv.mReducedWindowSamples)
    {
        mFft.getFftMethod(mPv.mReducedWindowSamples, 0.5f);
        mSubgroup.setParameters(mPv.mPeriodsPerWindow, mPv.mReducedWindowShare);
        const char* channels[7] = {"U1N", "U2N", "U3N", "I1", "I2", "I3", "IN"};
        for (int k = 0; k < 7; ++k) {
            mReaders[k] = mFloat.createReadPointer(QString::fromLatin1(channels[k]), 21600, 3600);
            mBlocks[k] = std::make_unique<FftCalcGrpParam>();
            // Set for the currents, indices 3 to 6, and clear for the three voltages.
            mConfigs[k].absolute = k >= 3;
            mConfigs[k].fundamentalLine = mPv.mPeriodsPerWindow;
            mConfigs[k].orderLimit = mPv.mReducedWindowShare;
        }
        mInput.resize(mPv.mReducedWindowSamples);
    }
    ~SpectrumChain()
    {
        for (auto*& r : mReaders) {
            mFloat.deleteReadPointer(r);
        }
    }

    // Called after each block; a window is complete every window-samples.
    void block(unsigned int n)
    {
        mSinceWindow += n;
        if (mSinceWindow < mPv.mWindowSamples) {
            return;
        }
        // Subtracting instead of clearing keeps the samples that already belong to the next
        // window.
        mSinceWindow -= mPv.mWindowSamples;
        for (int k = 0; k < 7; ++k) {
            channel(k);
        }
    }

    float checksum() const { return mChecksum; }

private:
    // The steps build on each other: transform and scaling work on b.re and b.im, and the squares
    // taken from them stay in mSubgroup for the groups and the distortion. mSubgroup, mFft and
    // mInput are shared by the seven channels, so one channel has to be finished before the next
    // begins.
    void channel(int k)
    {
        FftCalcGrpParam& b = *mBlocks[k];
        const float* s = mReaders[k]->getContinuousRbData(mPv.mWindowSamples);
        // Without a full window of data the channel is left out this time and its previous results
        // stay.
        if (s == nullptr) {
            return;
        }
        for (unsigned int i = 0; i < mPv.mReducedWindowSamples; ++i) {
            // Adding neighbours halves the sample count: 3 and 5 become one value of 8. The
            // reduced length may be at most half the window, or the index would run past the data.
            mInput[i] = s[2 * i] + s[2 * i + 1];
        }
        mFft.fft_complete(mInput.data(), b.re, b.im);
        mFft.rms_Scale(b.re, b.im);
        mSubgroup.calculateSquares(b.re, b.im);
        mSubgroup.calculateSubGroup(b.groupValues, 0);
        mSubgroup.calculateCenteredInterharmonicGroup(b.interharmonicValues);
        mSubgroup.calculateComplexValues(b.re, b.im, b.groupValues, b.complexValues);
        b.harmonicDistortion = mSubgroup.calculateThd();
        // The walk reads the values stored in b above, so it is prepared after the last of them is
        // set.
        b.prepareWalk(mConfigs[k], 2.0f);
        mTable.machine().execute(b, mTable.stepsFor(static_cast<int>(mPv.mReducedWindowShare)));
        mChecksum += b.harmonicDistortion;
    }

    // Must stay ahead of mTable and mSubgroup: members are initialised in the order of
    // declaration, and both take their sizes from it.
    PeriodValues mPv;
    FftStateTable mTable;
    FftCalculator mFft;
    pq::HarmonicSubgroup mSubgroup;
    RingbufferList<float> mFloat;
    RB_ReadPointer<float>* mReaders[7] = {};
    std::unique_ptr<FftCalcGrpParam> mBlocks[7];
    FftCalcGrpParam::FftCalcConfig mConfigs[7];
    std::vector<float> mInput;
    unsigned int mSinceWindow = 0;
    float mChecksum = 0.0f;
};

// One second of signal per iteration; allocations are counted over the
// measured iterations only.
template <typename Step>
void measure(benchmark::State& state, Rings& rings, Step step)
{
    const std::vector<oxadc::SampleRecord>& r = records();
    // 180000 records make 2000 blocks, so the signal starts over after ten iterations.
    const std::size_t blocks = r.size() / kBlock;
    std::size_t next = 0;
    long long blocksDone = 0;
    // Read after the chains are built, which keeps their allocations out of the count. The counter
    // covers the whole process, so allocations by any other thread in the loop are included.
    const long long before = gAllocations.load();
    for (auto _ : state) {
        for (int b = 0; b < kBlocksPerSecond; ++b) {
            rings.write(&r[next * kBlock], kBlock);
            step(kBlock);
            next = (next + 1) % blocks;
            ++blocksDone;
        }
    }
    const long long allocations = gAllocations.load() - before;
    // One item is one second of signal, so the item rate reads as signal seconds per CPU second.
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("signal seconds");
    state.counters["allocations_per_block"] =
        blocksDone > 0 ? static_cast<double>(allocations) / static_cast<double>(blocksDone) : 0.0;
}

void RmsWindowCalculations(benchmark::State& state)
{
    records();
    // Declared before the chain, so the writers exist before its readers are made and are released
    // after them.
    Rings rings;
    RmsChain rms;
    measure(state, rings, [&rms](unsigned int n) { rms.block(n); });
    benchmark::DoNotOptimize(rms.checksum());
}
BENCHMARK(RmsWindowCalculations)->Unit(benchmark::kMillisecond);

void SpectrumOfSevenChannels(benchmark::State& state)
{
    records();
    Rings rings;
    SpectrumChain spectrum;
    measure(state, rings, [&spectrum](unsigned int n) { spectrum.block(n); });
    benchmark::DoNotOptimize(spectrum.checksum());
}
BENCHMARK(SpectrumOfSevenChannels)->Unit(benchmark::kMillisecond);

void RmsAndSpectrum(benchmark::State& state)
{
    records();
    Rings rings;
    RmsChain rms;
    SpectrumChain spectrum;
    // Both chains have read pointers of their own, so each sees the whole block although the RMS
    // chain goes first.
    measure(state, rings, [&rms, &spectrum](unsigned int n) {
        rms.block(n);
        spectrum.block(n);
    });
    benchmark::DoNotOptimize(rms.checksum() + spectrum.checksum());
}
BENCHMARK(RmsAndSpectrum)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
