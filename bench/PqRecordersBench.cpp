// Records per second through the disturbance recorders into the SQLite
// logger database: event-sized excerpts (2,300 half-period RMS values,
// 5,400 samples) handed to a recorder as the quality-event recorder hands
// them, cached and written in blocks by the recorder's cache; the stop at
// the end writes what is left, inside the timing. Goal: at least 25,000
// records per second on the 2-core machine.

#include "ChannelLoggerRms1_2.h"
#include "ChannelLoggerSamples.h"

#include <DatabaseInterface.h>
#include <OxData.h>
#include <XtqTypes.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

namespace {

// Builds a private instrument root in a temporary directory and opens the logger database in it.
// The database member is declared after the directory, so it is destroyed first and its files are
// not removed under it. Recorders must be destroyed before this object.
class RecorderRoot
{
public:
    RecorderRoot()
    {
        const QString root = mDir.path();
        qputenv("OX_ROOT", root.toLocal8Bit());
        // QFile creates no directories, so the paths must exist before the writes below; making
        // /etc/ox/config also makes /etc/ox for database.xml.
        for (const char* d : {"/mnt/sdcard", "/proc", "/tmp", "/etc/ox/config"}) {
            QDir().mkpath(root + QLatin1String(d));
        }
        write("/etc/ox/database.xml", "<?xml version=\"1.0\"?>\n<database schema=\"1\">\n"
                                      "  <file name=\"ox-logger.db\"/>\n</database>\n");
        write("/etc/ox/config/user.json",
              "{\"format\": 1, \"values\": {\"disturb.u1n_rmslogger.Enabled\": true, "
              "\"disturb.u1n_rmslogger.maxFileSize\": 0, \"disturb.samplelogger.Enabled\": true, "
              "\"disturb.samplelogger.maxFileSize\": 0}}");
        // Drops an OxData instance left by an earlier run, which could still hold values from that
        // run's root.
        delete oxdata::OxData::getInstance(false);
        mDb.setWriterMode(true);
        mReady = mDb.initializeSDCard() && mDb.initialize(root + QStringLiteral("/etc/ox/database.xml"));
    }
    ~RecorderRoot()
    {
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

// The application is built at the first call and shared by both benchmarks, since Qt allows one at
// a time. It keeps a reference to argc, hence the statics.
QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "ox_bench_pq_recorders";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// The name must match the keys in user.json: "samplelogger" becomes "disturb.samplelogger", the
// prefix of its Enabled entry. Both names are set before initialize().
template <typename R>
std::unique_ptr<R> makeRecorder(const char* name)
{
    auto r = std::make_unique<R>();
    r->setName(name);
    r->setFullName(QByteArray("disturb.") + name);
    r->initInterface(nullptr);
    r->initialize();
    return r;
}

// Record 250 at 100 per second gives 2 s and 50 * 10,000,000 = 500,000,000 ns. At 18,000 per
// second the step is cut to 55,555 ns, but the error restarts each second: the last record lies at
// 999,934,445 ns, still below a full second.
timespec timeOf(long long n, long long perSecond)
{
    timespec t {};
    t.tv_sec = 1798761600 + static_cast<long>(n / perSecond);
    t.tv_nsec = static_cast<long>((n % perSecond) * (1000000000LL / perSecond));
    return t;
}

// The record number n runs on across the iterations, so timestamps keep rising and none repeats;
// one excerpt spans 23 s.
void RmsRecorderRecordsIntoSqlite(benchmark::State& state)
{
    application();
    // The library may call this function several times to find its iteration count; each call
    // starts with an empty database.
    RecorderRoot root;
    if (!root.ready() || !root.start()) {
        state.SkipWithError("logger database did not open");
        return;
    }
    auto recorder = makeRecorder<ChannelLoggerRms1_2>("u1n_rmslogger");
    constexpr unsigned kExcerpt = 2300;
    long long n = 0;
    for (auto _ : state) {
        auto excerpt = std::make_shared<RmsXtq>(kExcerpt, timespec {}, QualityFlags::Ok);
        for (unsigned i = 0; i < kExcerpt; ++i, ++n) {
            DataXtq<float> e;
            e.mTime = timeOf(n, 100);
            e.mValue = 230.0f;
            excerpt->setValue(e, i);
        }
        recorder->logRmsData(excerpt, 0);
    }
    // Stopped before the count is read, so refusals in the last write are included.
    recorder->stop();
    if (recorder->getRefusedCount() != 0) {
        state.SkipWithError("records were refused");
    }
    state.SetItemsProcessed(n);
    state.SetLabel("records");
}
// Rates use wall-clock time, so waiting for the disk counts as well.
BENCHMARK(RmsRecorderRecordsIntoSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();

void SampleRecorderRecordsIntoSqlite(benchmark::State& state)
{
    application();
    RecorderRoot root;
    if (!root.ready() || !root.start()) {
        state.SkipWithError("logger database did not open");
        return;
    }
    auto recorder = makeRecorder<ChannelLoggerSamples>("samplelogger");
    // At 18,000 samples per second one excerpt spans 0.3 s.
    constexpr unsigned kExcerpt = 5400;
    long long n = 0;
    for (auto _ : state) {
        auto excerpt = std::make_shared<SampleXtq>(kExcerpt, timespec {}, QualityFlags::Ok);
        DataSamplesBase<float, int>* e = excerpt->data();
        for (unsigned i = 0; i < kExcerpt; ++i, ++n) {
            e[i].mTime = timeOf(n, 18000);
            e[i].mValues[0] = 325.0f;
        }
        // A plain call; no event loop runs here to deliver a queued signal.
        recorder->slotMeasuredvalue(excerpt);
    }
    recorder->stop();
    if (recorder->getRefusedCount() != 0) {
        state.SkipWithError("records were refused");
    }
    state.SetItemsProcessed(n);
    state.SetLabel("records");
}
BENCHMARK(SampleRecorderRecordsIntoSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
