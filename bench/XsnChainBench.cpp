// The external-sensor chain in one process: a synchronised cycle record of
// 100 sensors of 120 samples through the per-sensor channels, 33 three-phase
// systems with calculated neutral and one single-phase system, the neutral
// currents and the scope buffer, every link a queued connection as in the
// running program (the records travel as posted events). Reported as cycles
// per CPU second; the instrument needs one a second on a core 10 to 20 times
// slower than a desktop's. Beside it the synchronisation's scan of 3,600
// quality records, which runs five times a second, with the heap
// allocations it makes (it should make none).
#include "ChannelXsn.h"
#include "ChannelXsnConfigurator.h"
#include "ChannelXsnInCalculation.h"
#include "ChannelXsnScopeBuffer.h"
#include "ChannelXsnSync.h"
#include "ChannelXsnSystem.h"
#include "TestRing.h"
#include "XsnUtils.h"

#include <OxData.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Incremented by the replaced operator new below, from whichever thread allocates. It never goes
// down, so a user takes the difference of two readings, as BM_XsnSyncScan does around its loop.
std::atomic<long long> gAllocations {0};

} // namespace

// Replaces the global operator new for the whole program, so library code that allocates through
// it is counted as well. The default array form forwards here; direct calls of malloc do not pass
// through and are not counted.
void* operator new(std::size_t size)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be taken for a failure here, while operator new must
    // return a valid pointer even for size 0; hence at least one byte is requested.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

// Both forms must release with free, because the memory came from malloc above. The sized form is
// the one the compiler may call when it knows the object's size, so the two have to stay in step.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kSensors = 100;
constexpr int kThreePhase = 33;
// 33 systems take three sensors each and the last takes one: 33 * 3 + 1 = 100, which is kSensors.
// The three constants have to be changed together.
constexpr int kSystems = kThreePhase + 1;

// Builds the data store on the first call and returns the same one afterwards. OX_ROOT has to be
// set and the config directory made before getInstance runs, so that the store works in the
// temporary directory, which is removed at program exit.
oxdata::OxData* store()
{
    static QTemporaryDir root;
    static oxdata::OxData* instance = [] {
        setenv("OX_ROOT", root.path().toLocal8Bit().constData(), 1);
        QDir().mkpath(root.path() + QStringLiteral("/etc/ox/config"));
        return oxdata::OxData::getInstance(true);
    }();
    return instance;
}

// Makes one channel ready for use. Its settings go into the store before the object exists, so
// they are already there when initInterface runs. Each key is joined directly to the name and
// therefore brings its own dot: name "xsn1" with ".NomCurrent" gives "xsn.xsn1.NomCurrent".
template <typename C>
std::unique_ptr<C> channel(const QByteArray& name, std::initializer_list<std::pair<QByteArray, QVariant>> keys = {})
{
    oxdata::OxData* s = store();
    for (const auto& k : keys) {
        s->setValue("xsn." + name + k.first, k.second);
    }
    auto c = std::make_unique<C>();
    c->setName(name);
    c->setFullName("xsn." + name);
    c->initInterface(nullptr);
    return c;
}

// Runs a fixed eight passes of the event loop, so that events which handlers post in answer to
// others can still be delivered. It does not wait for new events.
void drain()
{
    for (int i = 0; i < 8; ++i) {
        QCoreApplication::processEvents();
    }
}

// A synchronised cycle record: the seven voltages of a 230/400 V system,
// decimated, with their fundamentals; every sensor a 5 A sine 30 degrees
// behind its phase voltage.
VtqPointer cycleRecord()
{
    VtqPointer r = Vtq::create(static_cast<quint32>(struct_xsn_samples::kValues), 1, 0, 0);
    auto* b = reinterpret_cast<unsigned char*>(r->data());
    // Everything not written below stays zero, so the record's contents are the same in every run.
    std::memset(b, 0, struct_xsn_samples::kSize);
    const double phases[7] = {0.0, -120.0, 120.0, 0.0, 30.0, -90.0, 150.0};
    const double rms[7] = {230.0, 230.0, 230.0, 0.0, 398.4, 398.4, 398.4};
    for (int c = 0; c < 7; ++c) {
        const double phi = phases[c] * M_PI / 180.0;
        const std::size_t base = struct_xsn_samples::voltageChannelOffset(c);
        // The same single period is stored at four resolutions; the angle is 2 pi k / count, so
        // each array spans exactly one cycle. For the first voltage, sample 30 of 120 lies at 90
        // degrees and holds the peak, 230 * sqrt(2) = 325.3.
        const int counts[4] = {120, 90, 60, 30};
        const std::size_t offsets[4] = {0, struct_xsn_samples::kVoltage90Offset, struct_xsn_samples::kVoltage60Offset,
                                        struct_xsn_samples::kVoltage30Offset};
        for (int a = 0; a < 4; ++a) {
            for (int k = 0; k < counts[a]; ++k) {
                xsn::writeFloat(b, base + offsets[a] + 4 * static_cast<std::size_t>(k),
                                static_cast<float>(rms[c] * std::sqrt(2.0) *
                                                   std::sin(2.0 * M_PI * k / counts[a] + phi)));
            }
        }
        // The fundamental is stored as a cosine part followed by a sine part, scaled to RMS and
        // not to peak. The second voltage, 230 at -120 degrees, gives -115.0 and -199.2.
        xsn::writeFloat(b, struct_xsn_samples::voltageH1Offset(c), static_cast<float>(rms[c] * std::cos(phi)));
        xsn::writeFloat(b, struct_xsn_samples::voltageH1Offset(c) + 4, static_cast<float>(rms[c] * std::sin(phi)));
    }
    b[struct_xsn_samples::kMessageOffset] = struct_xsn_samples::kMessageType;
    for (int s = 0; s < kSensors; ++s) {
        // Sensors take the three phases in turn: s = 0, 1, 2 give -30, -150 and 90 degrees. Sensor
        // 99, the one of the single-phase system, falls on the first phase again.
        const double phi = (phases[s % 3] - 30.0) * M_PI / 180.0;
        for (int k = 0; k < 120; ++k) {
            xsn::writeFloat(b, struct_xsn_samples::sensorOffset(s) + 4 * static_cast<std::size_t>(k),
                            static_cast<float>(5.0 * std::sqrt(2.0) * std::sin(2.0 * M_PI * k / 120 + phi)));
        }
        b[struct_xsn_samples::flagsOffset(s)] = 0x3;
        b[struct_xsn_samples::numValuesOffset(s)] = 120;
    }
    return r;
}

// Owns all channels and wires them with queued connections, so that each step runs from the event
// loop; only the two counting lambdas are called directly within the emit. Those lambdas capture
// this, so a Chain must stay where it was constructed.
struct Chain
{
    std::unique_ptr<ChannelXsnConfigurator> configurator;
    std::vector<std::unique_ptr<ChannelXsn>> sensors;
    std::vector<std::unique_ptr<ChannelXsnSystem>> systems;
    std::unique_ptr<ChannelXsnInCalculation> neutral;
    std::unique_ptr<ChannelXsnScopeBuffer> scope;
    long long systemRecords = 0;
    long long scopeRecords = 0;

    Chain()
    {
        const auto q = Qt::QueuedConnection;
        configurator = channel<ChannelXsnConfigurator>("xsn_configurator");
        neutral = channel<ChannelXsnInCalculation>("xsn_in_calculation");
        scope = channel<ChannelXsnScopeBuffer>("xsn_scope_buffer");
        for (int n = 1; n <= kSensors; ++n) {
            sensors.push_back(channel<ChannelXsn>("xsn" + QByteArray::number(n),
                                                  {{".NomCurrent", 5.0}, {".scale_factor", 0.001}}));
        }
        for (int n = 1; n <= kSystems; ++n) {
            // Sensor names count from 1: system 1 uses xsn1 to xsn3, system 33 uses xsn97 to
            // xsn99, and system 34 uses xsn100 by itself.
            const int first = 3 * (n - 1) + 1;
            auto source = [](int s) { return QVariant(QByteArray("xsn.xsn" + QByteArray::number(s) + ".out")); };
            if (n <= kThreePhase) {
                // Unbalanced with the neutral calculated from the phases.
                systems.push_back(channel<ChannelXsnSystem>(
                    "xsn_system" + QByteArray::number(n),
                    {{".load_type", 15}, {".i1.config", source(first)}, {".i2.config", source(first + 1)},
                     {".i3.config", source(first + 2)}}));
            } else {
                systems.push_back(channel<ChannelXsnSystem>("xsn_system" + QByteArray::number(n),
                                                            {{".load_type", 1}, {".i1.config", source(100)}}));
            }
        }
        for (int n = 0; n < kSystems; ++n) {
            ChannelXsnSystem* system = systems[static_cast<std::size_t>(n)].get();
            // Here n counts from 0 and indexes the vector, where xsn1 is at 0. For n = 1 the
            // sensors are at 3, 4 and 5, which are xsn4 to xsn6, the same ones the second system
            // was configured with. The connections and the configured sources must agree.
            const int first = 3 * n;
            QObject::connect(sensors[static_cast<std::size_t>(n < kThreePhase ? first : 99)].get(),
                             &ChannelBaseXsn::signalOut, system, &ChannelBaseXsnSystem::slotI1, q);
            if (n < kThreePhase) {
                QObject::connect(sensors[static_cast<std::size_t>(first + 1)].get(), &ChannelBaseXsn::signalOut,
                                 system, &ChannelBaseXsnSystem::slotI2, q);
                QObject::connect(sensors[static_cast<std::size_t>(first + 2)].get(), &ChannelBaseXsn::signalOut,
                                 system, &ChannelBaseXsnSystem::slotI3, q);
            }
            QObject::connect(neutral.get(), &ChannelBaseXsnInCalculation::signalOut, system,
                             &ChannelBaseXsnSystem::slotCalcualted_in, q);
            QObject::connect(system, &ChannelBaseXsnSystem::signalOut, system, [this](VtqPointer) { ++systemRecords; },
                             Qt::DirectConnection);
            // The slot's number is only known at run time, so the connection is made by name. The
            // leading "1" is the code that Qt's SLOT macro puts before a signature. A misspelt
            // name is not caught by the compiler; the connect fails at run time.
            const QByteArray input = "slotSystemConfig" + QByteArray::number(n + 1) + "(ItqPointer)";
            QObject::connect(system, SIGNAL(signalConfig(ItqPointer)), configurator.get(),
                             ("1" + input).constData(), q);
        }
        for (auto& s : sensors) {
            QObject::connect(configurator.get(), &ChannelBaseXsnConfigurator::signalVoltage_channel_xsn, s.get(),
                             &ChannelBaseXsn::slotVoltageChannel, q);
        }
        QObject::connect(configurator.get(), &ChannelBaseXsnConfigurator::signalIn_calculation_config, neutral.get(),
                         &ChannelBaseXsnInCalculation::slotConfig, q);
        QObject::connect(configurator.get(), &ChannelBaseXsnConfigurator::signalScope_buffer_xsn_channels,
                         scope.get(), &ChannelBaseXsnScopeBuffer::slotXsn_system_channels, q);
        QObject::connect(scope.get(), &ChannelBaseXsnScopeBuffer::signalScopebuffer, scope.get(),
                         [this](ScopePointer) { ++scopeRecords; }, Qt::DirectConnection);
        // Initialisation comes after all the connections, because a signal emitted before its
        // connection exists is lost. The systems come last, when the receivers of their
        // announcements are initialised.
        configurator->initialize();
        neutral->initialize();
        scope->initialize();
        for (auto& s : sensors) {
            s->initialize();
        }
        // The systems announce themselves; the configurator answers.
        for (auto& s : systems) {
            s->initialize();
        }
        drain();
        // The selection is posted only after the first drain has given the systems' configurations
        // time to arrive. The second drain lets its effects settle before the first cycle is
        // measured.
        QMetaObject::invokeMethod(configurator.get(), "slotSelect_scopebuffer_system", q,
                                  Q_ARG(ItqPointer, Itq::create(1, 1, 0, 0)));
        drain();
    }

    // One cycle: the record posted to its consumers, then the events run
    // until every system has emitted.
    bool cycle(const VtqPointer& record)
    {
        // The target builds on the running total, so the counter needs no reset: after two full
        // cycles it stands at 68 and the next target is 102.
        const long long target = systemRecords + kSystems;
        // Posted events of equal priority are delivered in the order they were posted, so the
        // sensors get the record before the neutral calculation, and the scope buffer gets it
        // last.
        for (auto& s : sensors) {
            QMetaObject::invokeMethod(s.get(), "slotTriggerI", Qt::QueuedConnection, Q_ARG(VtqPointer, record));
        }
        QMetaObject::invokeMethod(neutral.get(), "slotTriggerI", Qt::QueuedConnection, Q_ARG(VtqPointer, record));
        QMetaObject::invokeMethod(scope.get(), "slotXsn_samples", Qt::QueuedConnection, Q_ARG(VtqPointer, record));
        // The limit of 100 passes makes a cycle that never completes return false instead of
        // hanging the benchmark. The scope buffer's output is not waited for.
        for (int i = 0; i < 100 && systemRecords < target; ++i) {
            QCoreApplication::processEvents();
        }
        return systemRecords >= target;
    }
};

void BM_XsnChainCycle(benchmark::State& state)
{
    Chain chain;
    std::vector<VtqPointer> records;
    // Every cycle its own time stamp: the systems pair their inputs by it.
    VtqPointer base = cycleRecord();
    std::int32_t second = 1000;
    for (auto _ : state) {
        state.PauseTiming();
        // The first record is stamped 1001 s, as the second is incremented before use. A new
        // record is made each time, since the channels may still hold the previous one; creating
        // and copying it is kept out of the measured time.
        VtqPointer r = Vtq::create(base->getNumberOfValues(), ++second, 20000000, 0);
        std::memcpy(r->data(), base->data(), struct_xsn_samples::kSize);
        state.ResumeTiming();
        if (!chain.cycle(r)) {
            state.SkipWithError("a cycle did not reach every system");
            break;
        }
    }
    // kIsRate divides by the measured CPU time: 500 iterations in 2 s are reported as 250 per
    // second. The scope count below is a plain total over the run.
    state.counters["cycles_per_cpu_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
    state.counters["scope_records"] = static_cast<double>(chain.scopeRecords);
}
// CPU time of this thread: the queued events run in it.
BENCHMARK(BM_XsnChainCycle)->Unit(benchmark::kMillisecond);

void BM_XsnSyncScan(benchmark::State& state)
{
    // The rings are filled before the sync object is constructed, and as earlier locals they also
    // outlive it.
    TestRing<strEQT> quality(QStringLiteral("SampleQuality"));
    std::vector<std::unique_ptr<TestRing<float>>> voltages;
    for (const char* name : {"U1N", "U2N", "U3N", "UN", "U12", "U23", "U31"}) {
        voltages.push_back(std::make_unique<TestRing<float>>(QString::fromLatin1(name)));
    }
    // One mark run a second (18,000 samples) in a full ring.
    std::vector<strEQT> records(ChannelXsnSync::kRingSize);
    for (int k = 0; k < ChannelXsnSync::kRingSize; ++k) {
        records[static_cast<std::size_t>(k)].mEvent = (k % 18000) < 3 ? ChannelXsnSync::kSyncMark : 0u;
        // Sample k = 18000 starts second 1001 at 0 ns. The step of 55555 ns is 1/18000 s rounded
        // down, so the last sample of a second is at 999,934,445 ns and the nanoseconds stay below
        // one second.
        records[static_cast<std::size_t>(k)].mTime = Timespec32(1000 + k / 18000, (k % 18000) * 55555);
    }
    quality.write(records, 900);
    ChannelXsnSync sync;
    unsigned int position = 0;
    // Read after all the set-up, so that the allocations for the rings and records are left out.
    const long long before = gAllocations.load();
    for (auto _ : state) {
        sync.searchVoltageBufferPosition(position);
        // Each scan starts one scan length further on and wraps at the ring's end, so the scans
        // cover stretches with marks and stretches without.
        position = (position + ChannelXsnSync::kScanLength) % ChannelXsnSync::kRingSize;
    }
    // Taken before the counters are filled in, because adding those allocates too. The figure is
    // the total for all iterations, not per scan.
    const long long allocations = gAllocations.load() - before;
    state.SetItemsProcessed(state.iterations() * ChannelXsnSync::kScanLength);
    state.counters["scans_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
    state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(BM_XsnSyncScan);

} // namespace

int main(int argc, char** argv)
{
    // The application object must exist before any benchmark runs, because the chain lives on its
    // event loop. For that reason main is written out here.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
