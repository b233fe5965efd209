// Records per CPU second (the whole process: every thread's time counts)
// through function blocks joined by queued connections, each block in a
// thread of its own as the core system would place them:
//  - a limit switch on a float value, a logic function (OR, no delay) on it
//    and a sum alarm on that; the values alternate across the limits, so
//    every record switches all three and each emits;
//  - an eight-input concatenator of 116-value records into a cutter that
//    cuts three parts out of the joined record.
// items_per_second: records fed in per CPU second. The program's event
// dispatcher (Qt's own) is used.
#include "ChannelLimit.h"
#include "ChannelLogicFunction.h"
#include "ChannelSumAlarm.h"
#include "ChannelVtqConcatenator.h"
#include "ChannelVtqCutter.h"

#include <OxData.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kBatch = 2000;
constexpr quint32 kIntervalValues = 116;
constexpr int kConcatenatorInputs = 8;

// A root of its own with the measured-value descriptions the cutter reads.
struct BenchRoot
{
    BenchRoot()
    {
        qputenv("OX_ROOT", dir.path().toUtf8());
        QDir().mkpath(dir.path() + "/etc/ox/config");
        QFile table(dir.path() + "/etc/ox/config/measured-values.json");
        if (table.open(QIODevice::WriteOnly)) {
            table.write(R"({"format": 1, "items": {
                "concat.values.u1n": {"position": 1, "quantity": 1},
                "concat.values.i1": {"position": 126, "quantity": 8},
                "concat.values.s": {"position": 838}}})");
        }
        delete oxdata::OxData::getInstance(false);
    }
    ~BenchRoot() { delete oxdata::OxData::getInstance(false); }

    static bool set(const QByteArray& key, const QVariant& value)
    {
        return oxdata::OxData::getInstance(true)->setValue(key, value);
    }

    QTemporaryDir dir;
};

// Counts the records arriving at the end of a chain; the feeding thread
// waits until the batch it fed has arrived.
struct Arrivals
{
    void add()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (++count >= target) {
            done.notify_one();
        }
    }
    void expect(long n)
    {
        std::lock_guard<std::mutex> lock(mutex);
        target = count + n;
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [this] { return count >= target; });
    }

    std::mutex mutex;
    std::condition_variable done;
    long count = 0;
    long target = 0;
};

// Channels as the core system makes them, each in a started thread of its
// own; stopped and destroyed in their threads' order at the end.
class Threads
{
public:
    template <typename T>
    T* add(std::unique_ptr<T> channel)
    {
        auto thread = std::make_unique<QThread>();
        channel->moveToThread(thread.get());
        T* raw = channel.get();
        mChannels.push_back(std::move(channel));
        mThreads.push_back(std::move(thread));
        return raw;
    }
    void start()
    {
        for (auto& t : mThreads) {
            t->start();
        }
    }
    ~Threads()
    {
        for (auto& t : mThreads) {
            t->quit();
            t->wait();
        }
        mChannels.clear();
    }

private:
    std::vector<std::unique_ptr<QObject>> mChannels;
    std::vector<std::unique_ptr<QThread>> mThreads;
};

template <typename T>
std::unique_ptr<T> makeChannel(const QByteArray& fullName)
{
    auto channel = std::make_unique<T>();
    channel->setName(fullName.mid(fullName.indexOf('.') + 1));
    channel->setFullName(fullName);
    channel->initInterface(nullptr);
    return channel;
}

timespec at(long n)
{
    return timespec {static_cast<time_t>(1800000000 + n / 5), (n % 5) * 200000000L};
}

void LimitLogicFunctionSumAlarm(benchmark::State& state)
{
    BenchRoot root;
    const bool configured = BenchRoot::set("limit.limit1.measuredvalue.config", QByteArray("rms.rms.out.U1N"))
        && BenchRoot::set("limit.limit1.onlimit", 207.0f) && BenchRoot::set("limit.limit1.offlimit", 211.6f)
        && BenchRoot::set("logic.logic1.logicinput1.config", QByteArray("limit.limit1.out"))
        && BenchRoot::set("logic.logic1.logicFunktion", 4)
        && BenchRoot::set("alarm.alarm1.logicinput1.config", QByteArray("logic.logic1.digitaloutputvalue"))
        && BenchRoot::set("alarm.alarm1.input_enable1", 1);
    if (!configured) {
        state.SkipWithError("the store refused a key");
        return;
    }
    Arrivals arrivals;
    {
        Threads threads;
        auto limit = makeChannel<ChannelLimit>("limit.limit1");
        auto logic = makeChannel<ChannelLogicFunction>("logic.logic1");
        auto alarm = makeChannel<ChannelSumAlarm>("alarm.alarm1");
        if (!limit->initialize() || !logic->initialize() || !alarm->initialize()) {
            state.SkipWithError("a channel did not initialise");
            return;
        }
        QObject::connect(limit.get(), &ChannelLimit::signalOut, logic.get(), &ChannelLogicFunction::slotLogicinput1,
                         Qt::QueuedConnection);
        QObject::connect(logic.get(), &ChannelLogicFunction::signalDigitaloutputvalue, alarm.get(),
                         &ChannelSumAlarm::slotLogicinput1, Qt::QueuedConnection);
        QObject::connect(alarm.get(), &ChannelSumAlarm::signalAlarmstate, [&arrivals](BtqPointer) { arrivals.add(); });
        ChannelLimit* first = threads.add(std::move(limit));
        threads.add(std::move(logic));
        threads.add(std::move(alarm));
        threads.start();

        // The first records after the start are marked ModuleReset and
        // may be taken up without an output: warmed up before timing.
        long n = 0;
        auto feed = [&](int count) {
            for (int i = 0; i < count; ++i, ++n) {
                VtqPointer value = Vtq::create(1u, at(n), QualityFlags::Ok);
                value->setValue(n % 2 == 0 ? 150.0f : 230.0f, 0);
                QMetaObject::invokeMethod(first, "slotMeasuredvalue", Qt::QueuedConnection, Q_ARG(VtqPointer, value));
            }
        };
        arrivals.expect(8);
        feed(10);
        arrivals.wait();
        for (auto _ : state) {
            arrivals.expect(kBatch);
            feed(kBatch);
            arrivals.wait();
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetLabel("records");
    state.counters["goal"] = 100000;
}
BENCHMARK(LimitLogicFunctionSumAlarm)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void ConcatenatorIntoCutter(benchmark::State& state)
{
    BenchRoot root;
    bool configured = BenchRoot::set("concat.values.enable.config", QByteArray("limit.limit1.out"))
        && BenchRoot::set("cutter.parts.data.config", QByteArray("concat.values.concatenated"))
        && BenchRoot::set("cutter.parts.mapping", QByteArray("u1n:3,i1:3,s:5"));
    for (int k = 1; k <= kConcatenatorInputs; ++k) {
        configured = configured
            && BenchRoot::set("concat.values.input" + QByteArray::number(k) + ".config", QByteArray("rms.rms.out"));
    }
    if (!configured) {
        state.SkipWithError("the store refused a key");
        return;
    }
    Arrivals arrivals;
    {
        Threads threads;
        auto concatenator = makeChannel<ChannelVtqConcatenator>("concat.values");
        auto cutter = makeChannel<ChannelVtqCutter>("cutter.parts");
        if (!concatenator->initialize() || !cutter->initialize() || cutter->getPackedNumberOfValues() != 11) {
            state.SkipWithError("a channel did not initialise");
            return;
        }
        BtqPointer on = Btq::create(1u, at(0), QualityFlags::Ok);
        on->setValue(true, 0);
        concatenator->slotEnable(on);
        QObject::connect(concatenator.get(), &ChannelVtqConcatenator::signalConcatenated, cutter.get(),
                         &ChannelVtqCutter::slotData, Qt::QueuedConnection);
        QObject::connect(cutter.get(), &ChannelVtqCutter::signalPacked, [&arrivals](VtqPointer) { arrivals.add(); });
        ChannelVtqConcatenator* first = threads.add(std::move(concatenator));
        threads.add(std::move(cutter));
        threads.start();

        std::vector<std::string> inputSlots;
        for (int k = 1; k <= kConcatenatorInputs; ++k) {
            inputSlots.push_back("slotInput" + std::to_string(k));
        }
        long n = 1;
        for (auto _ : state) {
            const int sets = kBatch / kConcatenatorInputs;
            arrivals.expect(sets);
            for (int s = 0; s < sets; ++s, ++n) {
                for (int k = 0; k < kConcatenatorInputs; ++k) {
                    VtqPointer record = Vtq::create(kIntervalValues, at(n), QualityFlags::Ok);
                    for (quint32 i = 0; i < kIntervalValues; ++i) {
                        record->setValue(static_cast<float>(i), i);
                    }
                    QMetaObject::invokeMethod(first, inputSlots[static_cast<size_t>(k)].c_str(), Qt::QueuedConnection,
                                              Q_ARG(VtqPointer, record));
                }
            }
            arrivals.wait();
        }
    }
    state.SetItemsProcessed(state.iterations() * (kBatch / kConcatenatorInputs) * kConcatenatorInputs);
    state.SetLabel("records");
    state.counters["goal"] = 100000;
}
BENCHMARK(ConcatenatorIntoCutter)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

} // namespace

int main(int argc, char** argv)
{
    // Qt's own event dispatcher, as in the program: a thread's wake-up is
    // written once until it runs, not once per posted record.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) {
        qputenv("QT_NO_GLIB", "1");
    }
    // The store's watcher and the channels' threads want a Qt application.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
