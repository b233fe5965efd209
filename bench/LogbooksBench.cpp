// The logbooks and the histograms on the SQLite logger database:
//   - histogram merges per second for N = 2650, each one written to the
//     database as the in-place update of the day's record (goal: over
//     1,000 per second);
//   - logbook entries per second through the temperature logbook's cache of
//     100 entries (goal: at least 25,000 per second on the 2-core machine);
//   - beside it, entries written one by one (the event, alarm and state
//     logbooks, capacity 0), each waiting for the disk's sync.

#include "HistogramBase.h"

#include <DataEvent.h>
#include <DatabaseInterface.h>
#include <LoggerEventAlarm.h>
#include <LoggerTestHook.h>
#include <OxData.h>

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

namespace {

// Gives a benchmark its own root directory with a started logger database, and takes both down at
// scope end. OX_ROOT belongs to the whole process, so only one of these may be alive at a time.
class LogbookRoot
{
public:
    LogbookRoot()
    {
        const QString root = mDir.path();
        // Set before the database and OxData are touched, so that they find this root.
        qputenv("OX_ROOT", root.toLocal8Bit());
        for (const char* d : {"/mnt/sdcard", "/proc", "/tmp", "/etc/ox/config"}) {
            QDir().mkpath(root + QLatin1String(d));
        }
        write("/etc/ox/database.xml", "<?xml version=\"1.0\"?>\n<database schema=\"1\">\n"
                                      "  <file name=\"ox-logger.db\"/>\n  <logbooks><logbook name=\"event\"/>"
                                      "<logbook name=\"temp\"/></logbooks>\n</database>\n");
        write("/etc/ox/config/measured-values.json",
              "{\"format\": 1, \"items\": {\"rms.rms.systemfrequency\": {\"interval\": 10.0, \"valid\": true}}}");
        // An OxData instance left from an earlier benchmark would carry that benchmark's root over
        // into this one; deleting null does nothing.
        delete oxdata::OxData::getInstance(false);
        mDb.setWriterMode(true);
        // The chain stops at the first failure, so the loggers are started only on a database that
        // has opened.
        mReady = mDb.initializeSDCard() && mDb.initialize(root + QStringLiteral("/etc/ox/database.xml")) &&
                 mDb.startStopLoggers(true);
    }
    ~LogbookRoot()
    {
        // Reverse of the set-up: the loggers stop while the database is still open, then it is
        // closed.
        LoggerTestHook::clear();
        mDb.startStopLoggers(false);
        mDb.close();
        delete oxdata::OxData::getInstance(false);
    }
    bool ready() const { return mReady; }

private:
    void write(const char* path, const QByteArray& text)
    {
        QFile file(mDir.path() + QLatin1String(path));
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) {
            mReady = false;
        }
    }

    // Declared before mDb and therefore destroyed after it: the directory is removed only once the
    // database object is gone.
    QTemporaryDir mDir;
    DatabaseInterface mDb;
    bool mReady = true;
};

class FrequencyHistogram : public logger::HistogramBase<2650>
{
public:
    FrequencyHistogram()
    {
        // Ten seconds, the same as the interval in measured-values.json and the step between the
        // benchmark's values.
        timespec period {};
        period.tv_sec = 10;
        // The span 71.5 - 45.0 = 26.5 divided by 2650 gives 0.01, the step by which the benchmark
        // varies its values.
        mCalculator.setParameters(45.0f, 71.5f, period);
    }
    // Called here rather than left to the base, because the overrides below can no longer be
    // reached once this destructor has finished.
    ~FrequencyHistogram() override { unregisterLogger(); }
    QString getLoggerName() override { return QStringLiteral("frequency"); }
    QString getConfiguratedMeasuredTypeId() override { return QStringLiteral("rms.rms.systemfrequency"); }
    void addValue(float v, long seconds) { mCalculator.add(v, timespec {seconds, 0}, false, true); }
};

// Builds the n-th entry with a time that rises strictly with n, by one nanosecond or into the next
// second. For n = 2345 the time is 1000002 s and 345 ns, the event number 26, the value 1 and the
// text index 25.
DataEvent entry(long long n)
{
    DataEvent e;
    e.time.tv_sec = static_cast<std::int32_t>(1000000 + n / 1000);
    e.time.tv_nsec = static_cast<std::int32_t>(n % 1000);
    e.eventNumber = 1 + static_cast<std::int32_t>(n % 40);
    e.value = static_cast<std::int32_t>(n % 2);
    e.textIndex = e.eventNumber - 1;
    return e;
}

void HistogramMergesWrittenToSqlite(benchmark::State& state)
{
    LogbookRoot root;
    if (!root.ready()) {
        state.SkipWithError("no logger database");
        return;
    }
    FrequencyHistogram h;
    long seconds = 1781042400;
    h.addValue(50.0f, seconds);
    // Writes the record that the loop then updates in place; without it the updates would have
    // nothing to start from.
    if (!h.logNewValue(50.0f, timespec {seconds, 0}, false, true)) {
        state.SkipWithError("the first record was not written");
        return;
    }
    long long merges = 0;
    for (auto _ : state) {
        seconds += 10;
        // Cycles through 50.00 to 50.49 so that the merges do not all hit one value: merge 73 adds
        // 50.23.
        h.addValue(50.0f + static_cast<float>(merges % 50) * 0.01f, seconds);
        if (!h.updateCumulatedHistogram()) {
            state.SkipWithError("an update failed");
            return;
        }
        ++merges;
    }
    state.counters["merges_per_s"] = benchmark::Counter(static_cast<double>(merges), benchmark::Counter::kIsRate);
    state.counters["goal_1000_met"] = state.counters["merges_per_s"] > 1000.0 ? 1 : 0;
}
// Wall-clock time, because waiting for the disk uses no CPU time and would otherwise be missing
// from the rate.
BENCHMARK(HistogramMergesWrittenToSqlite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void TemperatureLogbookEntriesThroughItsCache(benchmark::State& state)
{
    LogbookRoot root;
    if (!root.ready()) {
        state.SkipWithError("no logger database");
        return;
    }
    // Declared after root, so the logbook is destroyed while the database is still open.
    LoggerEventAlarm book;
    book.setLoggerName("temp");
    book.getCache().setSize(100);
    book.getCache().getCacheTimer().setTimeout(1000);
    const QString text = QStringLiteral("Temperature 1: alarm 1");
    long long n = 0;
    for (auto _ : state) {
        // A thousand entries fill the cache of 100 ten times, so each iteration carries its share
        // of the block writes.
        for (int i = 0; i < 1000; ++i) {
            // n runs on across iterations, which keeps the entry times rising for the whole run.
            if (!book.logEventItem(entry(n++), text)) {
                state.SkipWithError("an entry was dropped");
                return;
            }
        }
    }
    // Outside the timed loop, but before root closes the database.
    book.flush();
    state.counters["entries_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
    state.counters["goal_25000_met"] = state.counters["entries_per_s"] >= 25000.0 ? 1 : 0;
}
BENCHMARK(TemperatureLogbookEntriesThroughItsCache)->Unit(benchmark::kMillisecond)->UseRealTime();

void EventLogbookEntriesOneByOne(benchmark::State& state)
{
    LogbookRoot root;
    if (!root.ready()) {
        state.SkipWithError("no logger database");
        return;
    }
    LoggerEventAlarm book;
    book.setLoggerName("event");
    const QString text = QStringLiteral("Digital output 1");
    long long n = 0;
    // One entry per iteration, so the time reported is that of a single write.
    for (auto _ : state) {
        if (!book.logEventItem(entry(n++), text)) {
            state.SkipWithError("an entry was not written");
            return;
        }
    }
    state.counters["entries_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(EventLogbookEntriesOneByOne)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
