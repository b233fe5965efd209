// The disturbance recorders on a real logger database: which records of an
// excerpt they write (the skip step), the last-logged time, what the
// library refuses, the reset, the stop, the sample recorder's header
// parameters; the stored rows read back with sqlite3.

#include "RecordersTestSupport.h"

#include "PqRecorderModules.h"

#include <GlobalParameters.h>
#include <MoCaFactory.h>

#include <QJsonDocument>
#include <QMetaType>
#include <QThread>

#include <chrono>
#include <thread>

using rectest::at;
using rectest::RecorderDb;
using rectest::rmsExcerpt;

namespace {

// Steps of 10 ms counted from kSecond: kSecond + 1 s and 20,000,000 ns give 1 * 100 + 2 = 102.
// Times before kSecond come out negative, which the clock-set-back cases need, and anything finer
// than 10 ms is cut off.
long long hundredths(timespec t)
{
    return static_cast<long long>(t.tv_sec - rectest::kSecond) * 100 + t.tv_nsec / 10000000;
}

// One record for each entry of times, in the given order and without sorting or removing repeats.
// An empty vector gives a container of length zero, which the sample recorder's empty step relies
// on.
SampleXtqPointer sampleExcerpt(const std::vector<long long>& times)
{
    auto r = std::make_shared<SampleXtq>(static_cast<quint32>(times.size()), timespec {}, QualityFlags::Ok);
    for (std::size_t i = 0; i < times.size(); ++i) {
        DataSamplesBase<float, int> e;
        e.mTime = at(times[i]);
        for (int k = 0; k < 11; ++k) {
            // The value names both its channel and its position in the excerpt: channel 10 of
            // record 3 holds 10 + 1.5 = 11.5. A row read back can so be traced to the record it
            // came from.
            e.mValues[k] = static_cast<float>(k) + 0.5f * static_cast<float>(i);
        }
        r->setValue(e, static_cast<quint32>(i));
    }
    return r;
}

} // namespace

TEST_F(RecorderDb, EveryRecorderClassIsCreatedByItsName)
{
    // QMetaType::type finds a class only by a name that has been registered, so the registration
    // has to come before the lookups.
    EXPECT_EQ(pqrecorders::registerPqRecorderClasses(), 5);
    for (const char* name :
         {"ChannelLoggerRms1_2", "ChannelLoggerSamples", "ChannelLoggerSignalVoltages", "ChannelLoggerQualityEvent"}) {
        const int id = QMetaType::type(name);
        ASSERT_NE(id, QMetaType::UnknownType) << name;
        // The factory's raw pointer is owned here, so each item is deleted at the end of its pass.
        std::unique_ptr<MoCaItem> item(mocafactory::createMoCaItem(id));
        ASSERT_NE(item, nullptr) << name;
        // metaObject() is virtual and answers for the object's real class, so a factory that made
        // a base class or another recorder would fail here.
        EXPECT_STREQ(item->metaObject()->className(), name);
    }
}

// The RMS recorder's skip step: what is written of an excerpt from a start
// index, and where the last-logged time goes.
TEST_F(RecorderDb, TheRmsRecorderWritesWhatItHasNotLoggedFromTheStartIndex)
{
    struct Case
    {
        const char* what;
        long long lastLogged; // hundredths; -1: none (0)
        std::vector<long long> times;
        unsigned start;
        bool notStarted;
        bool resetFirst;
        std::vector<long long> written;
        long long lastAfter; // -1: unchanged
    };
    // The skip goes by position, not by comparing each record alone. With 102 logged and {101,
    // 103, 102, 104}, the last record already logged is at index 2, so writing begins at index 3
    // and 103 is left out although it is newer. The last-logged time then takes the time of the
    // excerpt's last record, even if nothing was written and it moves back (105 to 103). A start
    // index at or beyond the end leaves it alone.
    const std::vector<Case> cases = {
        {"newer first record: all from the start index", 100, {101, 102, 103}, 0, false, false, {101, 102, 103}, 103},
        {"from a start index", 100, {101, 102, 103, 104}, 2, false, false, {103, 104}, 104},
        {"all at or before the last-logged time: nothing, time moves back", 105, {101, 102, 103}, 0, false, false,
         {}, 103},
        {"start index at the end", 100, {101, 102, 103}, 3, false, false, {}, -1},
        {"start index beyond the end", 100, {101, 102}, 7, false, false, {}, -1},
        {"a record at the last-logged time counts as logged", 101, {101, 102}, 0, false, false, {102}, 102},
        {"an older record inside the run moves the skip behind it", 102, {101, 103, 102, 104}, 0, false, false,
         {104}, 104},
        // (The RMS module sends a half period again, with its time, when the
        // frequency drifts.)
        {"a record with the time of the one before it is written once", 100, {101, 102, 102, 103, 103}, 0, false,
         false, {101, 102, 103}, 103},
        {"a repeat at the end of the run", 101, {101, 102, 103, 103}, 0, false, false, {102, 103}, 103},
        // (Stamped after the clock was set back an hour: new, however much
        // earlier than what was logged.)
        {"a run after the clock was set back", 105, {-360000, -359900}, 0, false, false, {-360000, -359900},
         -359900},
        {"the clock set back inside the run: its logged part skipped, the rest written", 102,
         {101, 102, 103, -359900, -359800}, 0, false, false, {103, -359900, -359800}, -359800},
        {"a repeat after the clock was set back is written once", 100, {-360000, -360000, -359900}, 0, false, false,
         {-360000, -359900}, -359900},
        {"logger not started: nothing, time unchanged", 100, {101, 102}, 0, true, false, {}, -1},
        {"after a reset from the start index", 200, {101, 102, 103}, 1, false, true, {102, 103}, 103},
    };
    // The cases share one database, so each gets a logger name of its own (rms0, rms1 and so on)
    // and reads back no rows of the case before.
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "rms" + std::to_string(k++);
        auto r = makeRecorder<ChannelLoggerRms1_2>("rec", name);
        const timespec before = c.lastLogged < 0 ? timespec {} : at(c.lastLogged);
        r->setLastLoggedUtc(before);
        // The seeded time 200 is later than the whole excerpt, so without the reset nothing would
        // be written. With the time back at 0, the records from index 1 on are new: 102 and 103.
        if (c.resetFirst) {
            r->slotReset(std::make_shared<Etq>(0u, timespec {}, QualityFlags::Ok));
            EXPECT_EQ(r->getLastLoggedUtc().tv_sec, 0);
        }
        if (c.notStarted) {
            LoggerTestHook::set(LoggerTestHook::LoggerNotStarted);
        }
        r->logRmsData(rmsExcerpt(c.times), c.start);
        // The hook is set by a static call and not on the recorder, so it has to be cleared before
        // the flush and the next case.
        LoggerTestHook::clear();
        // Accepted records wait in the recorder's cache; the flush brings them into the database,
        // where rmsTimes looks for them.
        ASSERT_TRUE(r->flushLogger());
        EXPECT_EQ(rmsTimes(QString::fromStdString(name)), c.written);
        const timespec after = r->getLastLoggedUtc();
        // For -1 the time must equal the seeded one to the nanosecond, or zero if the case had a
        // reset.
        if (c.lastAfter == -1) {
            EXPECT_EQ(after.tv_sec, c.resetFirst ? 0 : before.tv_sec);
            EXPECT_EQ(after.tv_nsec, c.resetFirst ? 0 : before.tv_nsec);
        } else {
            EXPECT_EQ(hundredths(after), c.lastAfter);
        }
        EXPECT_FALSE(r->isLoggerStarted()) << "the RMS recorder never answers started";
    }
}

TEST_F(RecorderDb, ConsecutiveExcerptsAreWrittenOnceAndInOrder)
{
    auto r = makeRecorder<ChannelLoggerRms1_2>("rec", "u1n_rmslogger");
    // Overlapping excerpts as the reader hands them, each from its start index.
    r->logRmsData(rmsExcerpt({1, 2, 3, 4}), 0);
    // Start index and skip work together: index 1 passes over 3, and 4 is already logged, so 5 and
    // 6 are added. The next excerpt repeats 6 and adds only 7.
    r->logRmsData(rmsExcerpt({3, 4, 5, 6}), 1);
    r->logRmsData(rmsExcerpt({6, 7}), 0);
    r->stop();
    EXPECT_EQ(rmsTimes("u1n_rmslogger"), (std::vector<long long> {1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(RecorderDb, TheSampleRecorderSkipsWhatItLoggedAndKeepsTheFactorsWithItsSeries)
{
    // registerFloat hands out a pointer to the shared parameter, so writing through it sets the
    // factor. Both are set before the recorder exists and are expected again as header1 and
    // header2 of its series.
    float* volt = GlobalParameters::getInstance()->registerFloat(QStringLiteral("rms.nominal.volt.factor"));
    float* curr = GlobalParameters::getInstance()->registerFloat(QStringLiteral("rms.nominal.curr.factor"));
    ASSERT_NE(volt, nullptr);
    ASSERT_NE(curr, nullptr);
    *volt = 327.25f;
    *curr = 7.5f;
    auto r = makeRecorder<ChannelLoggerSamples>("rec", "samples");
    EXPECT_EQ(r->getDisturbCacheTimeout(), 10000);
    EXPECT_TRUE(r->isLoggerStarted());

    struct Step
    {
        const char* what;
        std::vector<long long> times;
        long long lastAfter;
    };
    const std::vector<Step> steps = {
        {"first container whole", {10, 11, 12}, 12},
        {"overlap: only the newer ones", {11, 12, 13, 14}, 14},
        {"empty: nothing, time unchanged", {}, 14},
    };
    // The steps run on one recorder and build on each other, so their order matters: the overlap
    // step writes only 13 and 14 because the first step left the time at 12.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        r->slotMeasuredvalue(sampleExcerpt(s.times));
        EXPECT_EQ(hundredths(r->getLastLoggedUtc()), s.lastAfter);
    }
    // An excerpt offered while the logger is not started must not count as logged, so the time has
    // to stay at 14 and neither 20 nor 21 may appear among the rows.
    LoggerTestHook::set(LoggerTestHook::LoggerNotStarted);
    EXPECT_FALSE(r->isLoggerStarted());
    r->slotMeasuredvalue(sampleExcerpt({20, 21}));
    EXPECT_EQ(hundredths(r->getLastLoggedUtc()), 14) << "not started: nothing moves";
    LoggerTestHook::clear();
    r->stop();

    const std::vector<QByteArray> rows = blobs("samples");
    ASSERT_EQ(rows.size(), 5u);
    const long long expected[] = {10, 11, 12, 13, 14};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // A row is three 32-bit words, the first two being seconds and nanoseconds, then eleven
        // floats: 12 + 44 = 56 bytes. The parts are copied out with memcpy because the blob's
        // bytes need not be aligned for these types.
        ASSERT_EQ(rows[i].size(), 56);
        std::int32_t w[3];
        float v[11];
        std::memcpy(w, rows[i].constData(), 12);
        std::memcpy(v, rows[i].constData() + 12, 44);
        EXPECT_EQ(static_cast<long long>(w[0] - rectest::kSecond) * 100 + w[1] / 10000000, expected[i]);
        // Rows 0 to 2 are records 0 to 2 of the first container. Rows 3 and 4 are records 2 and 3
        // of the second, whose first two were skipped, hence i - 1: row 3 holds 10 + 0.5 * 2 = 11.
        EXPECT_EQ(v[10], 10.0f + 0.5f * static_cast<float>(i < 3 ? i : i - 1)) << "the record unchanged";
    }
    const QJsonArray series = query(QStringLiteral(
        "SELECT s.header1 AS h1, s.header2 AS h2 FROM logger_series s JOIN loggers l ON l.id = s.logger_id "
        "WHERE l.name = 'samples'"));
    ASSERT_GE(series.size(), 1);
    // 327.25 and 7.5 are exact in binary, so the way from float to a stored number and back to
    // double loses nothing.
    EXPECT_DOUBLE_EQ(series[0].toObject().value("h1").toDouble(), 327.25);
    EXPECT_DOUBLE_EQ(series[0].toObject().value("h2").toDouble(), 7.5);
}

// What stays in a recorder's cache at its stop is written, for all three.
TEST_F(RecorderDb, EveryRecorderWritesItsCacheAtItsStop)
{
    auto rms = makeRecorder<ChannelLoggerRms1_2>("rec", "i1_rmslogger");
    auto samples = makeRecorder<ChannelLoggerSamples>("rec", "samples");
    auto signal = makeRecorder<ChannelLoggerSignalVoltages>("rec", "signals");
    rms->logRmsData(rmsExcerpt({1, 2}), 0);
    samples->slotMeasuredvalue(sampleExcerpt({1, 2, 3}));
    DataSignalVoltages v;
    v.mTime = at(5);
    v.mValues[0] = 3.25f;
    ASSERT_TRUE(signal->writeLoggerDatas(&v, 1));
    EXPECT_TRUE(blobs("i1_rmslogger").empty());
    EXPECT_TRUE(blobs("samples").empty());
    EXPECT_TRUE(blobs("signals").empty()) << "cached until the stop";
    rms->stop();
    samples->stop();
    signal->stop();
    // A second stop must be harmless: the single signal row expected below would be doubled if the
    // cache were written again.
    signal->stop();
    EXPECT_EQ(blobs("i1_rmslogger").size(), 2u);
    EXPECT_EQ(blobs("samples").size(), 3u);
    const std::vector<QByteArray> s = blobs("signals");
    ASSERT_EQ(s.size(), 1u);
    ASSERT_EQ(s[0].size(), 36);
    float u1 = 0.0f;
    // The first value stands behind 12 bytes, as in the sample rows.
    std::memcpy(&u1, s[0].constData() + 12, 4);
    EXPECT_EQ(u1, 3.25f);
    EXPECT_EQ(signal->cacheRecords(), 610);
    EXPECT_EQ(signal->getCache().getCapacity(), 610);
}

// The program stops the recorders from its main thread while a recorder's
// own thread still has excerpts queued (the event recorder's last ones,
// sent before its own stop): the stop runs in that thread behind them, so
// they are written in the series it closes; what comes after it is not
// taken.
TEST_F(RecorderDb, TheStopRunsInTheRecordersThreadBehindWhatIsQueuedToIt)
{
    auto r = makeRecorder<ChannelLoggerSamples>("rec", "samples");
    QThread thread;
    thread.start();
    QThread* const here = QThread::currentThread();
    // From here on the recorder belongs to the other thread, and Qt lets only that thread push it
    // on to another one.
    r->moveToThread(&thread);
    ChannelLoggerSamples* const recorder = r.get();
    // A busy recorder: it takes its excerpt a moment later.
    QMetaObject::invokeMethod(recorder, [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); },
                              Qt::QueuedConnection);
    const SampleXtqPointer last = sampleExcerpt({10, 11, 12});
    // The lambda holds its own copy of the shared pointer, so the excerpt lives until the
    // recorder's thread gets to it.
    QMetaObject::invokeMethod(recorder, [recorder, last] { recorder->slotMeasuredvalue(last); }, Qt::QueuedConnection);
    oxtest::LogCapture log;
    // Called from the test's thread while the sleep and the excerpt are still queued: a stop that
    // did not wait its turn would close the series without the three records.
    recorder->stop();
    const SampleXtqPointer late = sampleExcerpt({20});
    // Blocking, so the late excerpt has been dealt with before the database is read; a queued call
    // could still be waiting then and the check would prove nothing.
    QMetaObject::invokeMethod(recorder, [recorder, late] { recorder->slotMeasuredvalue(late); },
                              Qt::BlockingQueuedConnection);
    // The move back runs in the recorder's own thread, and before quit, while that thread still
    // has an event loop to run it. The recorder is then destroyed in the test's thread.
    QMetaObject::invokeMethod(recorder, [recorder, here] { recorder->moveToThread(here); },
                              Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
    // The LEFT JOIN keeps a series without records, with n = 0. A second series opened by the late
    // excerpt would therefore show up as another row, even if it were empty.
    const QJsonArray series = query(QStringLiteral(
        "SELECT s.ended_s IS NOT NULL AS closed, count(r.id) AS n FROM logger_series s "
        "JOIN loggers l ON l.id = s.logger_id LEFT JOIN records r ON r.logger_series_id = s.id "
        "WHERE l.name = 'samples' GROUP BY s.id ORDER BY s.id"));
    ASSERT_EQ(series.size(), 1) << QJsonDocument(series).toJson().toStdString();
    EXPECT_EQ(series[0].toObject().value("n").toInt(), 3) << "the queued excerpt, in the series";
    EXPECT_EQ(series[0].toObject().value("closed").toInt(), 1) << "closed by the stop";
    EXPECT_EQ(log.count("did not take its stop in time"), 0) << log.dump();
}

// Records the library refuses cannot come back: counted, and each run of
// refusals reported once.
TEST_F(RecorderDb, RefusedRecordsAreCountedAndReportedOncePerRun)
{
    auto r = makeRecorder<ChannelLoggerRms1_2>("rec", "u2n_rmslogger");
    oxtest::LogCapture log;
    LoggerTestHook::set(LoggerTestHook::DatabaseNotInitialized);
    // The cache takes 10,000 while the database is closed.
    std::vector<long long> times;
    // 10,004 records against room for 10,000 leave 4 refused. The cache is then full, so both
    // records of the next excerpt are refused too, which makes 6.
    for (long long i = 1; i <= 10004; ++i) {
        times.push_back(i);
    }
    r->logRmsData(rmsExcerpt(times), 0);
    EXPECT_EQ(r->getRefusedCount(), 4u);
    r->logRmsData(rmsExcerpt({20000, 20001}), 0);
    EXPECT_EQ(r->getRefusedCount(), 6u);
    EXPECT_EQ(log.count("refused", log4cxx::Level::getWarn()), 1) << log.dump();
    EXPECT_EQ(hundredths(r->getLastLoggedUtc()), 20001) << "the refused are not offered again";
    LoggerTestHook::clear();
    // The first record taken after a run of refusals ends that run and reports its total. Only
    // then can a later refusal count as a new run with a warning of its own.
    r->logRmsData(rmsExcerpt({20002}), 0);
    EXPECT_EQ(log.count("takes records again, 6 were lost"), 1) << log.dump();
    // The cache holds 20002; of the next 10,000 one finds no room.
    LoggerTestHook::set(LoggerTestHook::DatabaseNotInitialized);
    std::vector<long long> more;
    // 30000 to 39999 are 10,000 records for 9,999 free places, so 39999 is the one refused and the
    // count goes from 6 to 7.
    for (long long i = 30000; i < 40000; ++i) {
        more.push_back(i);
    }
    r->logRmsData(rmsExcerpt(more), 0);
    EXPECT_EQ(r->getRefusedCount(), 7u);
    EXPECT_EQ(log.count("refused", log4cxx::Level::getWarn()), 2) << "a new run, a new report";
    LoggerTestHook::clear();
    r->stop();
    const std::vector<long long> rows = rmsTimes("u2n_rmslogger");
    // 10,000 from the first excerpt, then 20002, then 9,999 of the last: 20,000 rows, ending with
    // 39998.
    EXPECT_EQ(rows.size(), 20000u);
    EXPECT_EQ(rows.back(), 39998);
}

TEST_F(RecorderDb, AResetDropsTheCacheAndTheLastLoggedTime)
{
    auto r = makeRecorder<ChannelLoggerRms1_2>("rec", "u3n_rmslogger");
    r->logRmsData(rmsExcerpt({1, 2, 3}), 0);
    EXPECT_EQ(r->getCache().getItemCount(), 3);
    r->slotReset(std::make_shared<Etq>(0u, timespec {}, QualityFlags::Ok));
    EXPECT_EQ(r->getCache().getItemCount(), 0);
    EXPECT_EQ(r->getLastLoggedUtc().tv_sec, 0);
    // These would be newer than 3 even without the reset. What shows that the cache was dropped is
    // that 1 to 3 are absent from the rows.
    r->logRmsData(rmsExcerpt({4, 5}), 0);
    r->stop();
    EXPECT_EQ(rmsTimes("u3n_rmslogger"), (std::vector<long long> {4, 5}));
}

TEST_F(RecorderDb, ConfigurationRefreshTakesEnabledAndTheSizeLimit)
{
    auto r = makeRecorder<ChannelLoggerRms1_2>("rec", "une_rmslogger");
    EXPECT_TRUE(r->isEnabledFlag());
    EXPECT_EQ(r->mMaxFileSize.load(), 1000000);
    EXPECT_EQ(r->measuredTypeId(), QStringLiteral("une_rmslogger"));
    set("rec.une_rmslogger.Enabled", false);
    set("rec.une_rmslogger.maxFileSize", 4096u);
    // Raised after both values are in the store, so a refresh finds the two changes together.
    r->setGlobalConfigChangedFlag();
    EXPECT_FALSE(r->isLoggerEnabled());
    EXPECT_EQ(r->mMaxFileSize.load(), 4096);
    // A second initialize once the library has initialised the logger.
    r->logRmsData(rmsExcerpt({1}), 0);
    ASSERT_TRUE(r->isInitialized());
    // Initializing again must succeed and leave the cache at its full size.
    EXPECT_TRUE(r->initialize());
    EXPECT_EQ(r->getCache().getCapacity(), ChannelLoggerRms1_2::CacheRecords);
}
