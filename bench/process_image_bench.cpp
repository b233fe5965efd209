// The process image with its real shared objects and lock: a full refresh of
// all 2,232 items stored through their slots, the same refresh delivered from
// a module thread through queued connections, and binding every item. Then
// the delivered refresh as time per second of signal, beside its reference
// in the same run: each item's bytes copied into a segment of the same size
// under a System V semaphore taken and given back per item.
//
// The image uses fixed object names, so the program first moves itself into
// private IPC and mount namespaces with a /dev/shm of its own (as root); where
// that is not possible the image benchmarks are skipped.
#include "ProcessImage.h"

#include "ScopeBuffer.h"
#include "Xtq.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaMethod>
#include <QThread>

#include <sched.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

bool gPrivateIpc = false;

class Producer : public QObject
{
    Q_OBJECT

signals:
    void vtq(VtqPointer);
    void dtq(DtqPointer);
    void btq(BtqPointer);
    void itq(ItqPointer);
    void etq(EtqPointer);
    void stq(StqPointer);
    void ctq(CtqPointer);
    void scope(ScopePointer);
};

// The core system as far as the image needs it: connect by signature text
// to one producer per item (or, without producers, accept every item).
class BenchCore : public CoreSystemInterface
{
public:
    explicit BenchCore(std::vector<std::unique_ptr<Producer>>* producers = nullptr) : mProducers(producers) {}

    bool connect(const MeasurementType&, QObject* receiver, const QString& slotSignature, bool, bool) override
    {
        if (mProducers == nullptr) {
            return true;
        }
        Producer* p = (*mProducers)[mNext++].get();
        const QString type = slotSignature.section(QLatin1Char('('), 1).chopped(1);
        QByteArray signal = "2" + type.left(type.size() - 7).toLower().toLatin1() + "(" + type.toLatin1() + ")";
        if (type == QLatin1String("ScopePointer")) {
            signal = "2scope(ScopePointer)";
        }
        const QByteArray slot = "1" + slotSignature.toLatin1();
        if (!QObject::connect(p, signal.constData(), receiver, slot.constData())) {
            return false;
        }
        ++mConnections;
        return true;
    }
    int getConnectionCounter() override { return mConnections; }
    int getIgnoredSignalsCounter() override { return 0; }

    bool connect(QObject*, const QString&, QObject*, const QString&, bool) override { return false; }
    bool connectApplyConfiguration(QObject*, const QString&) override { return false; }
    bool connectAdjustmentApplied(QObject*, const QString&) override { return false; }
    bool connectConfigurationApplied(QObject*, const QString&) override { return false; }
    bool disconnect(const MeasurementType&, QObject*, const QString&) override { return false; }
    Channel* getChannelByName(const QString&) override { return nullptr; }
    Channel* getChannelByName(const QString&, const QString&) override { return nullptr; }
    int getSender(const MeasurementType&, Channel**, SignalInfo**) override { return 0; }
    int getIndex(const MeasurementType&) override { return 0; }
    bool setDeliveryState(const DBUSUserInfo&) override { return false; }
    BtqPointer readBtqFromProcessImage(const MeasurementType&) override { return {}; }
    DtqPointer readDtqFromProcessImage(const MeasurementType&) override { return {}; }
    EtqPointer readEtqFromProcessImage(const MeasurementType&) override { return {}; }
    ItqPointer readItqFromProcessImage(const MeasurementType&) override { return {}; }
    StqPointer readStqFromProcessImage(const MeasurementType&) override { return {}; }
    CtqPointer readCtqFromProcessImage(const MeasurementType&) override { return {}; }
    VtqPointer readVtqFromProcessImage(const MeasurementType&) override { return {}; }
    VtqExtPointer readVtqExtFromProcessImage(const MeasurementType&) override { return {}; }
    QString getMetaDatFilename() override { return {}; }
    QString getMetaXmlFilename() override { return {}; }
    void releaseMetaDoc() override {}
    bool getMetaChannel(const QByteArray&, MetaChannelData&) override { return false; }
    void getMetaTypes(std::vector<MetaTypeData>&) override {}
    QStringList getPiConditionNames() override { return {}; }
    void initTrackSystem() override {}
    bool start() override { return false; }
    void stop() override {}
    bool feedWatchdog() override { return false; }
    bool setWatchdogTimeout(int) override { return false; }
    bool getBootStatus(int&) override { return false; }
    int getSharedMemoryKey() override { return 0; }
    bool isPiInitialized() override { return false; }
    bool initializeModules() override { return false; }
    void setDatabaseWriterMode() override {}
    bool initializeDatabase() override { return false; }
    void setLoggerInitializedCompleted() override {}
    void userConfigurationApplied(int) override {}
    bool setFileNames(const QString&, const QString&, const QString&, const QString&) override { return false; }
    bool isSenderAvailable(const MeasurementType&) override { return true; }
    QStringList& getMissingSenders() override { return mMissing; }

private:
    std::vector<std::unique_ptr<Producer>>* mProducers;
    int mNext = 0;
    int mConnections = 0;
    QStringList mMissing;
};

// Counts the records that reached the image and ends the waiting event
// loop when a refresh is complete.
class CountingImage : public ProcessImage
{
public:
    bool storeXtq(std::shared_ptr<XtqBase> xtq, quint32 byteOffset, quint32 areaSize) override
    {
        const bool ok = ProcessImage::storeXtq(std::move(xtq), byteOffset, areaSize);
        if (++stored == target && loop != nullptr) {
            loop->quit();
        }
        return ok;
    }
    int stored = 0;
    int target = 0;
    QEventLoop* loop = nullptr;
};

// One record per item, of its kind and value count.
struct Refresh
{
    std::vector<std::shared_ptr<XtqBase>> records;

    Refresh()
    {
        for (int k = 0; k < ProcessImageSlots::ItemCount; ++k) {
            const ProcessImageRow& r = ProcessImageSlots::rows()[k];
            switch (r.kind) {
            case ProcessImageItemKind::Vtq: records.push_back(Vtq::create(r.valueCount, 1, 2)); break;
            case ProcessImageItemKind::Dtq: records.push_back(Dtq::create(r.valueCount, 1, 2)); break;
            case ProcessImageItemKind::Btq: records.push_back(Btq::create(r.valueCount, 1, 2)); break;
            case ProcessImageItemKind::Itq: records.push_back(Itq::create(r.valueCount, 1, 2)); break;
            case ProcessImageItemKind::Etq: records.push_back(Etq::create(r.valueCount, 1, 2)); break;
            case ProcessImageItemKind::Stq: records.push_back(Stq::create(r.valueCount, 1, 2)); break;
            case ProcessImageItemKind::Ctq: records.push_back(Ctq::create(r.valueCount, 1, 2)); break;
            case ProcessImageItemKind::Scope: records.push_back(ScopeBuffer::create(1, 2, 0)); break;
            }
        }
    }

    void emitAll(const std::vector<std::unique_ptr<Producer>>& producers) const
    {
        for (int k = 0; k < ProcessImageSlots::ItemCount; ++k) {
            Producer* p = producers[k].get();
            const std::shared_ptr<XtqBase>& x = records[k];
            switch (ProcessImageSlots::rows()[k].kind) {
            case ProcessImageItemKind::Vtq: emit p->vtq(std::static_pointer_cast<Vtq>(x)); break;
            case ProcessImageItemKind::Dtq: emit p->dtq(std::static_pointer_cast<Dtq>(x)); break;
            case ProcessImageItemKind::Btq: emit p->btq(std::static_pointer_cast<Btq>(x)); break;
            case ProcessImageItemKind::Itq: emit p->itq(std::static_pointer_cast<Itq>(x)); break;
            case ProcessImageItemKind::Etq: emit p->etq(std::static_pointer_cast<Etq>(x)); break;
            case ProcessImageItemKind::Stq: emit p->stq(std::static_pointer_cast<Stq>(x)); break;
            case ProcessImageItemKind::Ctq: emit p->ctq(std::static_pointer_cast<Ctq>(x)); break;
            case ProcessImageItemKind::Scope: emit p->scope(std::static_pointer_cast<ScopeBuffer>(x)); break;
            }
        }
    }
};

std::vector<std::unique_ptr<Producer>> makeProducers()
{
    std::vector<std::unique_ptr<Producer>> producers;
    for (int k = 0; k < ProcessImageSlots::ItemCount; ++k) {
        producers.push_back(std::make_unique<Producer>());
    }
    return producers;
}

// Stores every item once per iteration through the image's store, in the
// image's own thread (what the slots do after a queued call arrives).
void BM_StoreFullRefresh(benchmark::State& state)
{
    if (!gPrivateIpc) {
        state.SkipWithError("needs private IPC and mount namespaces (run as root)");
        return;
    }
    ProcessImage image;
    BenchCore core;
    if (!image.initialize(core)) {
        state.SkipWithError("process image not initialised");
        return;
    }
    const Refresh refresh;
    for (auto _ : state) {
        for (int k = 0; k < ProcessImageSlots::ItemCount; ++k) {
            const ProcessImageRow& r = ProcessImageSlots::rows()[k];
            image.storeXtq(refresh.records[k], r.byteOffset, r.areaSize);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ProcessImageSlots::ItemCount);
    state.SetLabel("records");
}
BENCHMARK(BM_StoreFullRefresh)->Unit(benchmark::kMillisecond);

// Every item's producer emits in a module thread; the records cross to the
// image's thread as queued calls and are stored there. One iteration is one
// full refresh, from the first emit to the last store.
void BM_DeliverFullRefreshAcrossThreads(benchmark::State& state)
{
    if (!gPrivateIpc) {
        state.SkipWithError("needs private IPC and mount namespaces (run as root)");
        return;
    }
    auto producers = makeProducers();
    CountingImage image;
    BenchCore core(&producers);
    if (!image.initialize(core) || !image.isConnected()) {
        state.SkipWithError("process image not initialised or not bound");
        return;
    }
    QThread module;
    QObject worker;
    for (auto& p : producers) {
        p->moveToThread(&module);
    }
    worker.moveToThread(&module);
    module.start();
    const Refresh refresh;
    QEventLoop loop;
    image.loop = &loop;
    for (auto _ : state) {
        image.target = image.stored + ProcessImageSlots::ItemCount;
        QMetaObject::invokeMethod(&worker, [&] { refresh.emitAll(producers); });
        loop.exec();
    }
    image.loop = nullptr;
    module.quit();
    module.wait();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ProcessImageSlots::ItemCount);
    state.SetLabel("records");
}
BENCHMARK(BM_DeliverFullRefreshAcrossThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

// Binding all 2,232 items by signature text, as at start-up.
void BM_BindAllItems(benchmark::State& state)
{
    auto producers = makeProducers();
    for (auto _ : state) {
        state.PauseTiming();
        auto image = std::make_unique<ProcessImage>();
        BenchCore core(&producers);
        state.ResumeTiming();
        benchmark::DoNotOptimize(image->connectSlots(core));
        state.PauseTiming();
        image.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ProcessImageSlots::ItemCount);
    state.SetLabel("bindings");
}
BENCHMARK(BM_BindAllItems)->Unit(benchmark::kMillisecond);

// The floor of a full refresh: the items' byte images, made beforehand,
// copied into a private segment of the image's size, each under the
// semaphore (taken and given back with SEM_UNDO, as the image's lock is).
class BareImage
{
public:
    explicit BareImage(const Refresh& refresh)
    {
        quint32 size = 0;
        for (int k = 0; k < ProcessImageSlots::ItemCount; ++k) {
            const ProcessImageRow& r = ProcessImageSlots::rows()[k];
            size = std::max(size, r.byteOffset + r.areaSize);
            std::vector<unsigned char> bytes(refresh.records[k]->getBufferSize());
            refresh.records[k]->toBuffer(bytes.data());
            bytes.resize(std::min<size_t>(bytes.size(), r.areaSize));
            mBytes.push_back(std::move(bytes));
        }
        mShm = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        mSem = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
        if (mShm >= 0) {
            mBase = static_cast<unsigned char*>(shmat(mShm, nullptr, 0));
        }
        if (mSem >= 0) {
            semctl(mSem, 0, SETVAL, 1);
        }
    }
    ~BareImage()
    {
        if (mBase != nullptr && mBase != reinterpret_cast<unsigned char*>(-1)) {
            shmdt(mBase);
        }
        if (mShm >= 0) {
            shmctl(mShm, IPC_RMID, nullptr);
        }
        if (mSem >= 0) {
            semctl(mSem, 0, IPC_RMID);
        }
    }
    bool ok() const { return mShm >= 0 && mSem >= 0 && mBase != reinterpret_cast<unsigned char*>(-1); }

    void refresh()
    {
        sembuf take {0, -1, SEM_UNDO};
        sembuf give {0, 1, SEM_UNDO};
        for (int k = 0; k < ProcessImageSlots::ItemCount; ++k) {
            semop(mSem, &take, 1);
            std::memcpy(mBase + ProcessImageSlots::rows()[k].byteOffset, mBytes[k].data(), mBytes[k].size());
            semop(mSem, &give, 1);
        }
        benchmark::ClobberMemory();
    }

private:
    std::vector<std::vector<unsigned char>> mBytes;
    int mShm = -1;
    int mSem = -1;
    unsigned char* mBase = nullptr;
};

// The refreshes of a second of signal: every item once per 10/12-period
// interval (200 ms), the fastest any module refreshes an item, so an upper
// bound of what the module network asks of the image.
constexpr double kRefreshesPerSignalSecond = 5.0;

// A full refresh delivered through the slots from a module thread (as
// above) and the bare refresh, alternately in every iteration: milliseconds
// of CPU per second of signal of each, and their ratio.
void BM_FullRefreshPerSignalSecond(benchmark::State& state)
{
    if (!gPrivateIpc) {
        state.SkipWithError("needs private IPC and mount namespaces (run as root)");
        return;
    }
    auto producers = makeProducers();
    CountingImage image;
    BenchCore core(&producers);
    if (!image.initialize(core) || !image.isConnected()) {
        state.SkipWithError("process image not initialised or not bound");
        return;
    }
    const Refresh refresh;
    BareImage bare(refresh);
    if (!bare.ok()) {
        state.SkipWithError("no private segment or semaphore for the reference");
        return;
    }
    QThread module;
    QObject worker;
    for (auto& p : producers) {
        p->moveToThread(&module);
    }
    worker.moveToThread(&module);
    module.start();
    QEventLoop loop;
    image.loop = &loop;
    // CPU time of the process (both threads), so that a busy machine
    // does not count.
    const auto cpuNow = [] {
        timespec t {};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return t.tv_sec * 1e3 + t.tv_nsec * 1e-6;
    };
    double deliveredMs = 0, referenceMs = 0;
    for (auto _ : state) {
        const double t0 = cpuNow();
        image.target = image.stored + ProcessImageSlots::ItemCount;
        QMetaObject::invokeMethod(&worker, [&] { refresh.emitAll(producers); });
        loop.exec();
        const double t1 = cpuNow();
        bare.refresh();
        const double t2 = cpuNow();
        deliveredMs += t1 - t0;
        referenceMs += t2 - t1;
    }
    image.loop = nullptr;
    module.quit();
    module.wait();
    const double n = static_cast<double>(state.iterations());
    state.counters["ms_per_signal_second"] = deliveredMs / n * kRefreshesPerSignalSecond;
    state.counters["reference_ms_per_signal_second"] = referenceMs / n * kRefreshesPerSignalSecond;
    state.counters["ratio"] = deliveredMs / referenceMs;
}
BENCHMARK(BM_FullRefreshPerSignalSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

bool enterPrivateIpc()
{
    if (unshare(CLONE_NEWIPC | CLONE_NEWNS) != 0) {
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    return mount("ox-bench-shm", "/dev/shm", "tmpfs", 0, "size=16m,mode=1777") == 0;
}

} // namespace

int main(int argc, char** argv)
{
    gPrivateIpc = enterPrivateIpc();
    if (!gPrivateIpc) {
        std::fprintf(stderr, "process image benchmarks skipped: no private IPC namespace\n");
    }
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#include "process_image_bench.moc"
