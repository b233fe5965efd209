// Values per second through one value logger into the SQLite logger
// database: the records handed over as queued slot calls into the logger's
// own thread, as a producer's signal delivers them, each written alone
// (the loggers' cache has capacity 0, so the disk's sync bounds the rate).
// Beside it, the library's own single-record write of a bare logger of the
// same record kind, the rate the value logger is measured against (goal:
// at least 80 % of it), and the module's path alone (database not
// initialised, so the library writes nothing), with its heap allocations
// per record.

#include "ChannelLoggerVtq.h"

#include <DataXtq.h>
#include <DatabaseInterface.h>
#include <LoggerTemplate.h>
#include <LoggerTestHook.h>
#include <OxData.h>
#include <XtqTypes.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace {
std::atomic<long long> gAllocations {0};
}

void* operator new(std::size_t size)
{
    ++gAllocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    ++gAllocations;
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kRecordsPerIteration = 500;
constexpr const char* kItem = "rms.rms.out.U1N";

// The rate of the library's single-record write, taken by the first
// benchmark, for the value logger's goal.
double gLibraryRate = 0.0;

// A private root: the logger's card, the database description, the
// measured-value table and the value logger's keys; the database open for
// writing with the loggers started.
class LoggerRoot
{
public:
    LoggerRoot()
    {
        const QString root = mDir.path();
        qputenv("OX_ROOT", root.toLocal8Bit());
        for (const char* d : {"/mnt/sdcard", "/proc", "/tmp", "/etc/ox/config"}) {
            QDir().mkpath(root + QLatin1String(d));
        }
        write("/etc/ox/database.xml", "<?xml version=\"1.0\"?>\n<database schema=\"1\">\n"
                                      "  <file name=\"ox-logger.db\"/>\n</database>\n");
        write("/etc/ox/config/measured-values.json",
              "{\"format\": 1, \"items\": {\"rms.rms.out.U1N\": {\"interval\": 0.2, \"position\": 1, \"valid\": true}}}");
        write("/etc/ox/config/user.json", "{\"format\": 1, \"values\": {\"logger.vtq_u1n.measuredvalue.config\": "
                                          "\"rms.rms.out.U1N\", \"logger.vtq_u1n.Enabled\": true, "
                                          "\"logger.vtq_u1n.maxFileSize\": 0}}");
        delete oxdata::OxData::getInstance(false);
        mDb.setWriterMode(true);
        mReady = mDb.initializeSDCard() && mDb.initialize(root + QStringLiteral("/etc/ox/database.xml"));
    }
    ~LoggerRoot()
    {
        LoggerTestHook::clear();
        mDb.startStopLoggers(false);
        mDb.close();
        delete oxdata::OxData::getInstance(false);
    }
    bool ready() const { return mReady; }
    bool start() { return mDb.startStopLoggers(true); }

private:
    void write(const char* path, const QByteArray& text)
    {
        QFile file(mDir.path() + QLatin1String(path));
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) {
            mReady = false;
        }
    }

    QTemporaryDir mDir;
    DatabaseInterface mDb;
    bool mReady = true;
};

// A logger of the value logger's record kind that only the library writes.
class BareLogger : public LoggerTemplate<DataXtq<float>>
{
public:
    BareLogger() : LoggerTemplate<DataXtq<float>>(LoggerTypeData, LoggerDataXtqFloat) {}
    QString getLoggerName() override { return QStringLiteral("bare_u1n"); }
    QString getConfiguratedMeasuredTypeId() override { return QString::fromLatin1(kItem); }
};

std::unique_ptr<ChannelLoggerVtq> makeValueLogger()
{
    auto logger = std::make_unique<ChannelLoggerVtq>();
    logger->setName("vtq_u1n");
    logger->setFullName("logger.vtq_u1n");
    logger->initInterface(nullptr);
    logger->initialize();
    return logger;
}

VtqPointer valueRecord(long long n)
{
    VtqPointer r = Vtq::create(1, static_cast<quint32>(1000 + n / 5), static_cast<quint32>(n % 5) * 200000000u, 0);
    r->setValue(230.0f + static_cast<float>(n % 7), 0);
    return r;
}

QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "ox_bench_loggers";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// The library alone: one writeDatas call per record.
void LibrarySingleRecordWrites(benchmark::State& state)
{
    LoggerRoot root;
    BareLogger logger;
    if (!root.ready() || !root.start()) {
        state.SkipWithError("logger database did not open");
        return;
    }
    long long n = 0;
    long long written = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int i = 0; i < kRecordsPerIteration; ++i, ++n) {
            DataXtq<float> record {};
            record.mTime = Timespec32(static_cast<std::int32_t>(1000 + n / 5), static_cast<std::int32_t>(n % 5) * 200000000);
            record.mValue = 230.0f;
            written += logger.writeDatas(reinterpret_cast<const char*>(&record), 1, true, false) ? 1 : 0;
        }
    }
    if (written != n) {
        state.SkipWithError("a record was not written");
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    state.SetItemsProcessed(n);
    state.SetLabel("records");
    gLibraryRate = took.count() > 0.0 ? static_cast<double>(n) / took.count() : 0.0;
}
BENCHMARK(LibrarySingleRecordWrites)->Unit(benchmark::kMillisecond)->UseRealTime();

// The value logger in its own thread, fed by queued slot calls; a blocking
// call after each batch waits until the thread has handled all of it.
void ValueLoggerRecordsIntoSqlite(benchmark::State& state)
{
    application();
    LoggerRoot root;
    if (!root.ready()) {
        state.SkipWithError("logger database did not open");
        return;
    }
    std::unique_ptr<ChannelLoggerVtq> logger = makeValueLogger();
    if (!root.start() || !logger->isStarted()) {
        state.SkipWithError("the loggers did not start");
        return;
    }
    QThread thread;
    logger->moveToThread(&thread);
    thread.start();
    long long n = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRecordsPerIteration; ++i, ++n) {
            QMetaObject::invokeMethod(logger.get(), "slotMeasuredvalue", Qt::QueuedConnection,
                                      Q_ARG(VtqPointer, valueRecord(n)));
        }
        QMetaObject::invokeMethod(
            logger.get(), [] {}, Qt::BlockingQueuedConnection);
    }
    thread.quit();
    thread.wait();
    logger->moveToThread(QThread::currentThread());
    if (logger->mLastLogTime.tv_sec != static_cast<time_t>(1000 + (n - 1) / 5)) {
        state.SkipWithError("the last record was not logged");
    }
    state.SetItemsProcessed(n);
    state.SetLabel("records");
    state.counters["goal"] = 0.8 * gLibraryRate;
    logger.reset();
}
BENCHMARK(ValueLoggerRecordsIntoSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The module's path alone, in the calling thread: configuration check,
// record, measured-type check, order check and the cache, up to the point
// where the library would write (the database counts as not initialised).
// The records are made beforehand (a producer's record is its own) and
// restamped in time order before each call.
void ValueLoggerModulePath(benchmark::State& state)
{
    application();
    LoggerRoot root;
    if (!root.ready()) {
        state.SkipWithError("logger database did not open");
        return;
    }
    std::unique_ptr<ChannelLoggerVtq> logger = makeValueLogger();
    if (!root.start() || !logger->isStarted()) {
        state.SkipWithError("the loggers did not start");
        return;
    }
    constexpr int kRecords = 4096;
    std::vector<VtqPointer> records;
    records.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) {
        records.push_back(valueRecord(i));
    }
    LoggerTestHook::set(LoggerTestHook::DatabaseNotInitialized);
    // One record first: whatever the path sets up once is not counted.
    logger->slotMeasuredvalue(records[0]);
    long long calls = 0;
    const long long before = gAllocations.load();
    for (auto _ : state) {
        const VtqPointer& r = records[static_cast<std::size_t>(1 + calls % (kRecords - 1))];
        r->setTimestamp(static_cast<long>(2000 + calls / 5), static_cast<long>(calls % 5) * 200000000L);
        logger->slotMeasuredvalue(r);
        ++calls;
    }
    const long long allocations = gAllocations.load() - before;
    LoggerTestHook::clear();
    state.SetItemsProcessed(calls);
    state.SetLabel("records");
    state.counters["allocations_per_block"] =
        calls > 0 ? static_cast<double>(allocations) / static_cast<double>(calls) : 0.0;
    logger.reset();
}
BENCHMARK(ValueLoggerModulePath);

} // namespace

BENCHMARK_MAIN();
