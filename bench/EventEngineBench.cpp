// The half-period dispatch of the event engine: 25 triggers, each reading
// three phases out of the RMS rings and advancing its phase and poly-phase
// states, for one simulated hour (360,000 half periods) per iteration; and
// the RMS reader's step, whose only allocations are the value records it
// hands on; and the whole RMS trigger step (25 event triggers, 3 of them
// rapid-voltage-change triggers, 3 dip triggers with classification) over
// one simulated hour with events, with its worst step; and the records
// written per second through the event cache into the SQLite logger
// database, directly and when a running dip held them back.

#include "EventCache.h"
#include "LoggerDataPqEvent.h"
#include "PqEventLoggerBase.h"
#include "SinglePqEvent.h"
#include "RmsTriggerDriver.h"
#include "RmsReader.h"
#include "TriggerBase.h"
#include "TriggerList.h"

#include <DataXtq.h>
#include <DatabaseInterface.h>
#include <OxData.h>
#include <RingbufferList.h>

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace {
// Raised by the replaced allocation functions below, so it counts allocations from the whole
// process, not just one benchmark. A reader has to take the difference of two loads around its own
// code. It is atomic because any thread may allocate.
std::atomic<long long> gAllocations {0};
}

// Replaces the global operator new for the program. The array form forwards here and so counts
// once. Memory comes from malloc, which is why every replaced delete below ends in free; the two
// sides must be changed together.
void* operator new(std::size_t size)
{
    ++gAllocations;
    // malloc may return null for zero bytes, and that would be mistaken for exhausted memory and
    // throw. Asking for one byte keeps a zero-size new valid.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
// Counts like the throwing form, but reports failure by returning null, as its noexcept signature
// demands.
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

constexpr int kRing = 150;
// 100 half periods per second over 3600 seconds.
constexpr long long kStepsPerHour = 360000;
constexpr int kTriggers = 25;

// The three phase-voltage rings, written one value per half period.
class PhaseRings
{
public:
    // The rings are opened under the same names and length as the read pointers of BenchTrigger,
    // which is how the triggers come to read what write() stores.
    PhaseRings() : mList(QStringLiteral("BenchWriter"))
    {
        for (unsigned k = 0; k < 3; ++k) {
            mWriters[k] = mList.createWritePointer(RmsLoggerNames::getRmsRingbufferName(k, false), kRing, 0);
            mBuffers[k] = static_cast<Ringbuffer<DataXtq<float>>*>(mWriters[k]->getInterface());
            // write() stores straight into the ring's memory and moves no write pointer, so the
            // fill state is set once here instead of growing with the values.
            mBuffers[k]->setFull();
        }
    }
    ~PhaseRings()
    {
        for (auto& w : mWriters) {
            mList.releaseWritePointer(w);
        }
    }

    // A 230 V network with a swell, a dip and an interruption every few
    // seconds, shifted per phase.
    int write(long long step)
    {
        // The slot is also the return value, which the caller passes on as the index to read. With
        // 150 slots, step 310 lands in slot 10.
        const int index = static_cast<int>(step % kRing);
        for (unsigned k = 0; k < 3; ++k) {
            // The pattern repeats every 1000 half periods, or 10 s, and phase k runs 37 steps
            // ahead per k. The swell covers steps 26 to 85 on phase 2, 63 to 122 on phase 1 and
            // 100 to 159 on phase 0, so the phases overlap. The interruption lasts only 20 steps,
            // less than the shift, so it is on one phase at a time.
            const long long t = (step + 37 * k) % 1000;
            // 0.0628 is about 2 pi / 100, which gives one ripple per second between 228 and 232 V.
            // The values below replace it during an event.
            float v = 230.0f + 2.0f * std::sin(static_cast<float>(step % 100) * 0.0628f);
            if (t >= 100 && t < 160) {
                v = 260.0f;
            } else if (t >= 400 && t < 450) {
                v = 180.0f;
            } else if (t >= 700 && t < 720) {
                v = 5.0f;
            }
            DataXtq<float>& e = mBuffers[k]->memory()[index];
            // 100 steps make a second and each step adds 10,000,000 ns. Step 250 becomes 2 s and
            // 500,000,000 ns; the largest nanosecond part, 990,000,000, still fits 32 bits.
            e.mTime = Timespec32(static_cast<std::int32_t>(step / 100), static_cast<std::int32_t>(step % 100) * 10000000);
            e.mQuality = QualityFlags::Ok;
            e.mValue = v;
        }
        return index;
    }

private:
    RingbufferList<DataXtq<float>> mList;
    RB_WritePointer<DataXtq<float>>* mWriters[3] = {};
    Ringbuffer<DataXtq<float>>* mBuffers[3] = {};
};

// A three-phase trigger on the phase-voltage rings.
class BenchTrigger : public TriggerBase
{
public:
    // The type, threshold and hysteresis are set before the loop because the loop hands the
    // configuration to each phase. A setting made afterwards would not go through
    // setTriggerConfiguration.
    BenchTrigger(EnumTriggerType type, float threshold, float hysteresis) : mList(QStringLiteral("BenchTrigger"))
    {
        configuration.enabled = true;
        configuration.triggerType = type;
        setThreasholdHysteresis(threshold, 0.0f, hysteresis);
        for (unsigned k = 0; k < 3; ++k) {
            mPhases[k].setTriggerConfiguration(configuration);
            mReaders[k] = mList.createReadPointer(RmsLoggerNames::getRmsRingbufferName(k, false), kRing, 0);
            mPhases[k].firstReadPointer = mReaders[k];
        }
    }
    // The phases only borrow the read pointers; they go back to the list that created them while
    // that list is still alive.
    ~BenchTrigger() override
    {
        for (auto& r : mReaders) {
            mList.deleteReadPointer(r);
        }
    }

    // Steps each phase on its own, then combines the three. Only the ring index and the references
    // are used; the other arguments are ignored.
    Quality triggerEvent(unsigned rmsIndex, unsigned, unsigned, ReferenceValues& references, unsigned) override
    {
        for (int k = 0; k < 3; ++k) {
            TriggerBase& phase = mPhases[k];
            phase.getRmsBufferValue(rmsIndex, phase.parameters, true, false);
            const float reference = phase.getReferenceValue(references, configuration.triggerType, k);
            // The state is written back into the phase's parameters, so it carries over to the
            // next half period and feeds the poly-phase decision below.
            phase.parameters.state = phase.checkPhaseLimit(reference, phase.parameters, k);
        }
        // The previous poly-phase state goes in as the last argument and is overwritten by the
        // result, so the steps must run in time order.
        polyPhaseState = getPolyPhaseState(references.systemType, mPhases[0].parameters, mPhases[1].parameters,
                                           mPhases[2].parameters, polyPhaseState);
        currentQuality = getQuality(polyPhaseState);
        // Adds one for each step that ends in Start, so this equals the number of events as long
        // as Start lasts a single step.
        if (polyPhaseState == TriggerStates::Start) {
            ++mStarts;
        }
        return currentQuality;
    }

    long long starts() const { return mStarts; }

private:
    RingbufferList<DataXtq<float>> mList;
    TriggerBase mPhases[3];
    RB_ReadPointer<DataXtq<float>>* mReaders[3] = {};
    long long mStarts = 0;
};

void TriggerDispatchOfOneHour(benchmark::State& state)
{
    PhaseRings rings;
    std::vector<std::unique_ptr<BenchTrigger>> triggers;
    const EnumTriggerType types[] = {TriggerType::Swell, TriggerType::Dip, TriggerType::Interruption};
    for (int i = 0; i < kTriggers; ++i) {
        const EnumTriggerType type = types[i % 3];
        // The index spreads the limits so that triggers of one type do not all switch together:
        // trigger 6 is a swell at 106, trigger 7 a dip at 88. Interruptions all use 5. The 25
        // triggers split into 9 swells, 8 dips and 8 interruptions.
        const float threshold = type == TriggerType::Swell ? 105.0f + i % 5 : (type == TriggerType::Dip ? 90.0f - i % 5 : 5.0f);
        triggers.emplace_back(new BenchTrigger(type, threshold, 2.0f));
        logger::TriggerList::getInstance()->addRmsTrigger(triggers.back().get());
    }
    ReferenceValues references;
    references.voltageReference = 230.0f;
    // Runs on across iterations, so time stamps and trigger states continue instead of jumping
    // back at each simulated hour.
    long long step = 0;
    for (auto _ : state) {
        for (long long s = 0; s < kStepsPerHour; ++s, ++step) {
            // Writing the rings is part of the measured time.
            const int index = rings.write(step);
            benchmark::DoNotOptimize(logger::TriggerList::getInstance()->triggerEvent(
                static_cast<unsigned>(index), 0, 0, references, 0));
        }
    }
    long long starts = 0;
    for (auto& t : triggers) {
        starts += t->starts();
        // The list is a singleton and was given plain pointers, so each trigger has to be taken
        // out before the vector destroys it.
        logger::TriggerList::getInstance()->removeRmsTrigger(t.get());
    }
    benchmark::DoNotOptimize(starts);
    // Simulated seconds divided by measured seconds: two iterations in half a second give 14,400.
    state.counters["realtime_factor"] =
        benchmark::Counter(3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["events"] = static_cast<double>(starts);
}
BENCHMARK(TriggerDispatchOfOneHour)->Unit(benchmark::kMillisecond);

// Receives what the RMS reader hands on.
class SinkLogger : public PqEventLoggerBase
{
public:
    void logRmsValues(RmsXtqPointer values, unsigned, unsigned) override { mValues += values->getNumberOfValues(); }
    long long mValues = 0;
};

// One running RMS recording over the eleven channels, one new value per
// half period: the allocations per step are those of the 11 records.
void RmsReaderRunningStep(benchmark::State& state)
{
    QTemporaryDir root;
    qputenv("OX_ROOT", root.path().toUtf8());
    std::vector<std::unique_ptr<RingbufferList<DataXtq<float>>>> writers;
    std::vector<RB_WritePointer<DataXtq<float>>*> writePointers;
    for (unsigned j = 0; j < 11; ++j) {
        writers.emplace_back(new RingbufferList<DataXtq<float>>(QStringLiteral("BenchWriter")));
        writePointers.push_back(writers.back()->createWritePointer(RmsLoggerNames::getRmsRingbufferName(j, false), kRing, 0));
    }
    {
        // Declared before the reader, which is given its address, so it is destroyed after the
        // reader. The enclosing block ends both before the write pointers are released.
        SinkLogger sink;
        logger::RmsReader reader;
        reader.setMultiPQ(false);
        reader.createReadPointers();
        reader.setEventLogger(&sink);
        logger::TriggerRmsOutput output;
        logger::PhaseData phases[47];
        DisturbanceInfos infos;
        infos.state = TriggerStates::Running;
        int index = 0;
        long long steps = 0;
        // Taken after the setup, so the rings, the reader and its read pointers are left out of
        // the count.
        const long long before = gAllocations.load();
        for (auto _ : state) {
            // Announces exactly one new value by moving the indices, wrapping from 149 to 0.
            // Nothing is written into the rings, as the values do not matter here.
            infos.previousWriteIndex = index;
            index = (index + 1) % kRing;
            infos.writeIndex = index;
            infos.valueCount = 1;
            benchmark::DoNotOptimize(reader.getRmsBufferValues(phases, output, infos));
            ++steps;
        }
        const long long allocations = gAllocations.load() - before;
        state.SetItemsProcessed(state.iterations());
        state.SetLabel("steps");
        state.counters["allocations_per_block"] =
            steps > 0 ? static_cast<double>(allocations) / static_cast<double>(steps) : 0.0;
        benchmark::DoNotOptimize(sink.mValues);
    }
    for (std::size_t j = 0; j < writers.size(); ++j) {
        writers[j]->releaseWritePointer(writePointers[j]);
    }
    delete oxdata::OxData::getInstance(false);
}
BENCHMARK(RmsReaderRunningStep);

// A 230 V network with events shifted per phase: swells, dips, an
// interruption, rapid voltage changes and second-harmonic bursts.
eventtest::Voltages networkWithEvents(long long n)
{
    eventtest::Voltages v;
    for (int k = 0; k < 3; ++k) {
        // One cycle is 3000 half periods, or 30 s, again with 37 steps between phases.
        const long long t = (n + 37 * k) % 3000;
        float u = 230.0f + 1.5f * std::sin(static_cast<float>(n % 100) * 0.0628f);
        float h2 = 1.0f;
        if (t >= 100 && t < 160) {
            u = 260.0f;
        } else if (t >= 700 && t < 760) {
            u = 180.0f;
            // The burst covers only the first three half periods of the dip, t = 700 to 702; the
            // rest of the dip has the normal level.
            h2 = t < 703 ? 9.0f : 1.0f;
        } else if (t >= 1200 && t < 1220) {
            u = 5.0f;
        } else if (t >= 1800 && t < 2400) {
            // A steady 221 V for 600 half periods, or 6 s, which is 9 V or 3.9 % below 230 V.
            u = 221.0f; // a rapid change down and back up
        }
        v.u[k] = u;
        v.h2[k] = h2;
    }
    return v;
}

void WholeTriggerStepOfOneHour(benchmark::State& state)
{
    using eventtest::DriverConfig;
    std::vector<std::unique_ptr<eventtest::RmsTriggerDriver>> triggers;
    auto rings = std::make_unique<eventtest::ContainerRings>();
    for (int i = 0; i < kTriggers; ++i) {
        DriverConfig c;
        c.enabledRms = true;
        c.enabledSamples = true;
        // Triggers 0 to 2 take rapid voltage changes at 3, 4 and 5, and triggers 3 to 5 take dips
        // at 87, 86 and 85 with enabledRse. The other 19 follow the same type and threshold
        // pattern as the dispatch benchmark.
        if (i < 3) {
            c.type = TriggerType::RapidVoltageChange;
            c.threshold = 3.0f + static_cast<float>(i);
            c.hysteresis = 20.0f;
        } else if (i < 6) {
            c.type = TriggerType::Dip;
            c.threshold = 90.0f - static_cast<float>(i);
            c.enabledRse = true;
            c.rseLimit = 5.0f;
        } else {
            const EnumTriggerType types[] = {TriggerType::Swell, TriggerType::Dip, TriggerType::Interruption};
            c.type = types[i % 3];
            c.threshold = c.type == TriggerType::Swell ? 105.0f + static_cast<float>(i % 5)
                                                       : (c.type == TriggerType::Dip ? 90.0f - static_cast<float>(i % 5) : 5.0f);
        }
        triggers.emplace_back(new eventtest::RmsTriggerDriver(c));
        // Only sentCount is read at the end, so the records themselves need not pile up over the
        // hour.
        triggers.back()->keepRecords(false);
        triggers.back()->initialize();
    }
    ReferenceValues references;
    references.voltageReference = 230.0f;
    long long step = 0;
    double worst = 0.0;
    for (auto _ : state) {
        for (long long s = 0; s < kStepsPerHour; ++s, ++step) {
            const eventtest::Voltages v = networkWithEvents(step);
            // Started after the voltages are computed, so the worst step covers the trigger work
            // alone, while the benchmark's own time includes both. It is wall-clock time, so being
            // preempted counts too.
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(rings->step(step, v.u, v.h2, references));
            const std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - t0;
            worst = std::max(worst, d.count());
        }
    }
    long long records = 0;
    for (auto& t : triggers) {
        records += t->sentCount;
    }
    // Clears the triggers before the rings; leaving it to scope exit would destroy the rings
    // first, since they were declared later. The record counts must be summed before this.
    triggers.clear();
    rings.reset();
    state.counters["realtime_factor"] =
        benchmark::Counter(3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["worst_step_ms"] = worst;
    state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(WholeTriggerStepOfOneHour)->Unit(benchmark::kMillisecond);

// A private root with an SD card and the logger database open and started;
// the PQ event logger and a cache in front of it, with the recorder's 25
// events armed.
class EventDatabase
{
public:
    EventDatabase()
    {
        const QString root = mDir.path();
        // Must come before the database calls below, and names the same root under which the
        // directories and the description are created.
        qputenv("OX_ROOT", root.toLocal8Bit());
        for (const char* d : {"/mnt/sdcard", "/proc", "/tmp", "/etc/ox"}) {
            QDir().mkpath(root + QLatin1String(d));
        }
        QFile description(root + QStringLiteral("/etc/ox/database.xml"));
        description.open(QIODevice::WriteOnly);
        description.write("<?xml version=\"1.0\"?>\n<database schema=\"1\">\n  <file name=\"ox-logger.db\"/>\n"
                          "  <logbooks><logbook name=\"event\"/></logbooks>\n</database>\n");
        description.close();
        mDb.setWriterMode(true);
        // Each stage runs only if the one before succeeded. A failure leaves ready() false, and
        // the benchmarks then skip with an error.
        mReady = mDb.initializeSDCard() && mDb.initialize(description.fileName()) && mDb.startStopLoggers(true);
        logger::DisturbInfoGlobal global {};
        for (unsigned i = 0; i < 25; ++i) {
            mEvents.emplace_back(11, 1, global);
            mEvents.back().mEventIndex = i;
            mEvents.back().setTriggerState(TriggerStates::Armed);
        }
        mLogger.setLoggerName(QStringLiteral("LoggerQualityEvent1"));
        // Built once all 25 events are in place. The held-records benchmark changes an event
        // through event() and relies on the cache noticing, so the vector should not grow, and
        // thereby move its elements, after this.
        mCache = std::make_unique<logger::EventCache>(mEvents);
        mCache->setLogger(&mLogger);
    }
    ~EventDatabase()
    {
        // The cache goes first, while its logger and the running database still exist.
        mCache.reset();
        mDb.startStopLoggers(false);
    }

    bool ready() const { return mReady; }
    logger::EventCache& cache() { return *mCache; }
    logger::SinglePqEvent& event(unsigned i) { return mEvents[i]; }

    static DataPqEvent record(EnumTriggerType type, long long n)
    {
        DataPqEvent r;
        PqEventLoggerBase::clearRecord(r);
        // Consecutive n are 10 ms apart: n = 250 starts at 1002 s and 500,000,000 ns. A larger n
        // therefore means a later start, which the held-records benchmark depends on.
        r.utcStart = Timespec32(static_cast<std::int32_t>(1000 + n / 100), static_cast<std::int32_t>(n % 100) * 10000000);
        r.duration = Timespec32(0, 60000000);
        r.triggerType = type;
        return r;
    }

private:
    // Declared first so that it is destroyed last, and the directory is removed only after the
    // database object is gone.
    QTemporaryDir mDir;
    DatabaseInterface mDb;
    std::vector<logger::SinglePqEvent> mEvents;
    logger::LoggerDataPqEvent mLogger {QStringLiteral("channel.LoggerQualityEvent1"), nullptr};
    std::unique_ptr<logger::EventCache> mCache;
    bool mReady = false;
};

constexpr int kRecordsPerIteration = 1000;

// Finished swells with nothing running: each record goes straight through.
void EventCacheRecordsIntoSqlite(benchmark::State& state)
{
    EventDatabase db;
    if (!db.ready()) {
        state.SkipWithError("logger database did not open");
        return;
    }
    long long n = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRecordsPerIteration; ++i, ++n) {
            db.cache().logEvent(EventDatabase::record(TriggerType::Swell, n));
        }
    }
    // A record still in the cache would mean the direct path was not what was measured, so the
    // result is rejected.
    if (db.cache().getCacheSize() != 0) {
        state.SkipWithError("records were held back");
    }
    state.counters["records_per_second"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
    state.counters["goal"] = 25000;
}
// Real time is used so that waiting for the disk counts, which CPU time would leave out.
BENCHMARK(EventCacheRecordsIntoSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();

// A dip running since before the records holds them all back; when it
// finishes, the owner's check writes the held records in start order.
void EventCacheHeldRecordsIntoSqlite(benchmark::State& state)
{
    EventDatabase db;
    if (!db.ready()) {
        state.SkipWithError("logger database did not open");
        return;
    }
    // One below the cache's limit, so the held records alone do not fill it.
    constexpr int kHeld = logger::EventCache::MaxCachedRecords - 1;
    long long n = 0;
    long long written = 0;
    for (auto _ : state) {
        logger::SinglePqEvent& dip = db.event(0);
        dip.setTriggerType(TriggerType::Dip);
        dip.setTriggerState(TriggerStates::Running);
        // The dip starts at n and the swells at n + 1 onwards, so the dip is older than every
        // record logged while it runs.
        dip.setStartTime(static_cast<timespec>(EventDatabase::record(TriggerType::Dip, n).utcStart));
        for (int i = 0; i < kHeld; ++i) {
            db.cache().logEvent(EventDatabase::record(TriggerType::Swell, ++n));
        }
        // The event's own state and those of its RMS and sample infos are all set back to Armed
        // before the check, so that no part of the dip still reads as running.
        dip.setTriggerState(TriggerStates::Armed);
        dip.mRmsInfos.mInfos.state = TriggerStates::Armed;
        dip.mSampleInfos.mInfos.state = TriggerStates::Armed;
        db.cache().checkUnloggedEvents();
        // Only the swells count as written; the dip is ended by its states and no record is logged
        // for it here.
        written += kHeld;
        // Moves past the last swell, so the next iteration's dip starts 10 ms after it and start
        // times keep rising.
        ++n;
    }
    if (db.cache().getCacheSize() != 0) {
        state.SkipWithError("held records were not written");
    }
    state.counters["records_per_second"] =
        benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate);
    state.counters["goal"] = 25000;
}
BENCHMARK(EventCacheHeldRecordsIntoSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
