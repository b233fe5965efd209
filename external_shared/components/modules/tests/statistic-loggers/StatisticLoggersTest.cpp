// The statistic loggers on a real logger database and a private FRAM: the
// limits by nominal source, the counting and missing values at the interval
// boundaries, clock changes, refused times, the harmonic limit lists, and
// the running record restored from its six FRAM words, read back with
// sqlite3, Python's struct and fram_decode.py.

#include "StatisticTestSupport.h"

#include "ChannelLoggerStatistic.h"
#include "ChannelLoggerStatisticArray.h"

#include <GlobalParameters.h>
#include <OxTestSupport.h>
#include <TrackObject.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using statistictest::StatisticFixture;
using statistictest::value;

namespace {

// 2026-06-10 10:15:00 UTC, and the boundaries of 600 s after it.
constexpr long Quarter = 1781086500;
// Quarter lies in the middle of a 600 s interval, so the next multiple of 600 is 300 s away.
constexpr long Boundary600 = Quarter + 300; // 10:20:00

class Statistics : public StatisticFixture
{
protected:
    // A restart of the program: the channels' FRAM places from the start,
    // the logger database closed and opened again.
    void restart()
    {
        // The offset is static and outlives the loggers. Set back, it gives the logger made next
        // the same FRAM words as before; otherwise that logger would take another place and not
        // find its record.
        NonVolatileLoggerStatistic::mChannelOffset = 3516;
        LoggerTestHook::clear();
        db.startStopLoggers(false);
        db.close();
        // An ASSERT here returns only from restart(), so the callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_TRUE(db.initialize(root.path("/etc/ox/database.xml")));
        ASSERT_TRUE(db.startStopLoggers(true));
    }
    // The intervals are in seconds. With an empty nominal source the limits are absolute values,
    // otherwise percent of the nominal value. The limits stand under a key group of their own, to
    // which limitSource points. The channel is the same at each call, so a later logger reads and
    // writes the same rows and settings as the one before.
    std::unique_ptr<ChannelLoggerStatistic> statistic(const char* nominal, float lower, float upper,
                                                      unsigned loggerInterval = 600, unsigned inputInterval = 3)
    {
        set("stat.f1.measuredvalue.config", "rms.rms.u1n");
        set("stat.f1.Enabled", true);
        set("stat.f1.modulExistence", 1);
        set("stat.f1.limitSource", "limits.f1");
        set("stat.f1.nominalSource", nominal);
        set("stat.f1.LoggerInterval", loggerInterval);
        set("stat.f1.InputInterval", inputInterval);
        set("limits.f1.lowerLimit", lower);
        set("limits.f1.upperLimit", upper);
        auto m = make<ChannelLoggerStatistic>("stat", "f1");
        EXPECT_TRUE(m->initialize());
        // Made while the loggers run: the library starts it now.
        EXPECT_TRUE(m->startLateLogger());
        return m;
    }
};

struct Value
{
    long seconds;
    long nanoseconds;
    float v;
    Quality quality;
};

struct StatisticCase
{
    const char* name;
    const char* nominal;
    float lower, upper;
    unsigned inputInterval;
    std::vector<Value> values;
    // The records written, then the running one.
    std::vector<std::vector<long>> written; // timeLast s, timeFirst s, inside, missing, outside
    // In the same order as a written record, so timeLast comes before timeFirst.
    std::vector<long> running;
};

class StatisticCases : public Statistics, public ::testing::WithParamInterface<StatisticCase>
{
};

const Quality Ok = QualityFlags::Ok;

TEST_P(StatisticCases, CountsAndRecords)
{
    const StatisticCase& c = GetParam();
    // The logger interval is 600 s for each case, which makes B a boundary; a case chooses the
    // limits and the input interval.
    auto m = statistic(c.nominal, c.lower, c.upper, 600, c.inputInterval);
    for (const Value& v : c.values) {
        m->slotMeasuredvalue(value(v.seconds, v.nanoseconds, v.v, v.quality));
    }
    const QJsonArray rows = stored("f1");
    // Stops the test on a wrong number of rows, since the loop below takes an index from the
    // expected records.
    ASSERT_EQ(rows.size(), static_cast<int>(c.written.size()));
    for (std::size_t i = 0; i < c.written.size(); ++i) {
        const QJsonObject r = rows.at(static_cast<int>(i)).toObject();
        const std::vector<long>& w = c.written[i];
        EXPECT_EQ(r.value("timeLast").toArray()[0].toInt(), w[0]) << i;
        EXPECT_EQ(r.value("timeFirst").toArray()[0].toInt(), w[1]) << i;
        EXPECT_EQ(r.value("inside").toInt(), w[2]) << i;
        EXPECT_EQ(r.value("missing").toInt(), w[3]) << i;
        EXPECT_EQ(r.value("outside").toInt(), w[4]) << i;
    }
    // The running record is read from the logger itself, as it is not in the database until its
    // interval closes.
    const DataStatisticBase<long> run = m->runningRecord();
    EXPECT_EQ(run.timeLast.tv_sec, c.running[0]);
    EXPECT_EQ(run.timeFirst.tv_sec, c.running[1]);
    EXPECT_EQ(run.countInside, c.running[2]);
    EXPECT_EQ(run.countMissing, c.running[3]);
    EXPECT_EQ(run.countOutside, c.running[4]);
}

const long B = Boundary600;

// The gap rule: values 9 s apart at an input interval of 3 s are 3 steps, of which 2 had no value.
// When a value comes after the boundary, the old record is filled up to it: after B - 12 those at
// B - 9, B - 6 and B - 3 are missing, 3 in all, and timeLast becomes B. A closed record leaves an
// empty running one with timeLast B and timeFirst 0 until a value is counted in it.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatisticCases,
    ::testing::Values(
        StatisticCase {"AbsoluteLimitsCountTheLimitInside", "", 45.0f, 55.0f, 3,
                       {{B - 9, 0, 55.0f, Ok}, {B - 6, 0, 55.1f, Ok}, {B - 3, 0, 44.9f, Ok}},
                       {}, {B - 3, B - 9, 1, 0, 2}},
        StatisticCase {"ANineSecondGapAddsTwoMissing", "", 45.0f, 55.0f, 3,
                       {{B - 30, 0, 50.0f, Ok}, {B - 21, 0, 50.0f, Ok}},
                       {}, {B - 21, B - 30, 2, 2, 0}},
        StatisticCase {"AValueAtTheBoundaryCountsInTheOldRecord", "", 45.0f, 55.0f, 3,
                       {{B - 3, 0, 50.0f, Ok}, {B, 0, 60.0f, Ok}},
                       {{B, B - 3, 1, 0, 1}}, {B, 0, 0, 0, 0}},
        StatisticCase {"TwoSecondsLateStartsTheNewRecord", "", 45.0f, 55.0f, 3,
                       {{B - 3, 0, 50.0f, Ok}, {B + 2, 0, 50.0f, Ok}},
                       {{B, B - 3, 1, 0, 0}}, {B + 2, B + 2, 1, 0, 0}},
        StatisticCase {"TwoAndAHalfSecondsLateIsNotCounted", "", 45.0f, 55.0f, 3,
                       {{B - 3, 0, 50.0f, Ok}, {B + 2, 500000000, 50.0f, Ok}},
                       {{B, B - 3, 1, 0, 0}}, {B, 0, 0, 0, 0}},
        StatisticCase {"MissingValuesUpToTheBoundaryOfAClosedRecord", "", 45.0f, 55.0f, 3,
                       {{B - 12, 0, 50.0f, Ok}, {B + 1, 0, 50.0f, Ok}},
                       {{B, B - 12, 1, 3, 0}}, {B + 1, B + 1, 1, 0, 0}},
        StatisticCase {"AClockChangeAheadAddsNoMissingValues", "", 45.0f, 55.0f, 3,
                       {{B - 300, 0, 50.0f, Ok}, {B - 300 + 3600, 0, 50.0f, QualityFlags::ClockChanged}},
                       {}, {B + 3300, B - 300, 2, 0, 0}},
        StatisticCase {"ATimeOfZeroSecondsIsIgnored", "", 45.0f, 55.0f, 3,
                       {{B - 3, 0, 50.0f, Ok}, {0, 7, 50.0f, Ok}},
                       {}, {B - 3, B - 3, 1, 0, 0}},
        StatisticCase {"AnInputIntervalOfZeroCountsNoMissingValues", "", 45.0f, 55.0f, 0,
                       {{B - 60, 0, 50.0f, Ok}, {B - 3, 0, 50.0f, Ok}},
                       {}, {B - 3, B - 60, 2, 0, 0}},
        StatisticCase {"AResetValueEmptiesTheRunningRecord", "", 45.0f, 55.0f, 3,
                       {{B - 6, 0, 50.0f, Ok}, {B - 3, 0, 50.0f, QualityFlags::ModuleReset}},
                       {}, {0, 0, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<StatisticCase>& info) { return std::string(info.param.name); });

TEST_F(Statistics, TheLimitsArePercentOfTheNominalValue)
{
    struct Case
    {
        const char* nominal;
        float lower, upper;
        float expectedLower, expectedUpper;
    };
    set("rms.SystemFrequency", 1);
    set("rms.nominal.custom", 230.0f);
    *GlobalParameters::getInstance()->registerFloat(QStringLiteral("rms.nominal.volt")) = 400.0f;
    // Code 1 of the system frequency stands for 60, so 99 % is 59.4. The source \"0\" takes the
    // 400 set above, which gives 360 and 440, and a key of its own gives 230 with 207 and 253.
    const Case cases[] = {
        {"", 45.0f, 55.0f, 45.0f, 55.0f},
        // Single precision: nominal x limit, then x 0.01.
        {"rms.SystemFrequency", 99.0f, 101.0f, 60.0f * 99.0f * 0.01f, 60.0f * 101.0f * 0.01f},
        {"0", 90.0f, 110.0f, 400.0f * 90.0f * 0.01f, 400.0f * 110.0f * 0.01f},
        {"rms.nominal.custom", 90.0f, 110.0f, 230.0f * 90.0f * 0.01f, 230.0f * 110.0f * 0.01f},
    };
    for (const Case& c : cases) {
        // A new logger for each case, so that the nominal value and the limits are worked out
        // afresh from the keys just written.
        auto m = statistic(c.nominal, c.lower, c.upper);
        // An exact comparison of floats. It holds because the expected values are formed in the
        // same order of single precision steps; another order of the factors could differ in the
        // last bit.
        EXPECT_EQ(m->lowerLimit(), c.expectedLower) << c.nominal;
        EXPECT_EQ(m->upperLimit(), c.expectedUpper) << c.nominal;
    }
    // Ties the formula used for the expected values to a number worked out by hand.
    EXPECT_NEAR(60.0f * 99.0f * 0.01f, 59.4f, 1e-5f);

    set("rms.SystemFrequency", 0);
    auto fifty = statistic("rms.SystemFrequency", 99.0f, 101.0f);
    EXPECT_EQ(fifty->nominalValue(), 50.0f);
    set("rms.SystemFrequency", 7);
    // The logger is new, so the value left as it was is its initial 0.
    auto unchanged = statistic("rms.SystemFrequency", 99.0f, 101.0f);
    EXPECT_EQ(unchanged->nominalValue(), 0.0f) << "another code leaves the nominal value as it was";
}

TEST_F(Statistics, ANewRecordAfterAnHourIntervalFromAQuarterPastTenClosesAtEleven)
{
    auto m = statistic("", 45.0f, 55.0f, 3600, 3);
    // The first record is shorter than the interval: boundaries are multiples of 3600 s, so it
    // runs for the 2700 s from 10:15 to 11:00.
    m->slotMeasuredvalue(value(Quarter, 0, 50.0f));
    EXPECT_EQ(m->nextLogTime().tv_sec, Quarter + 2700) << "11:00:00 UTC";
    m->slotMeasuredvalue(value(Quarter + 2697, 0, 50.0f));
    EXPECT_EQ(stored("f1").size(), 0);
    // The value exactly at the boundary closes the record and is still counted in it.
    m->slotMeasuredvalue(value(Quarter + 2700, 0, 50.0f));
    const QJsonArray rows = stored("f1");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].toObject().value("timeLast").toArray()[0].toInt(), Quarter + 2700);
    // From Quarter to Quarter + 2697 there are 2697 / 3 = 899 steps, so 898 values are missing.
    // The value at the boundary follows one step later and adds none.
    EXPECT_EQ(rows[0].toObject().value("missing").toInt(), 898);
    EXPECT_EQ(m->nextLogTime().tv_sec, Quarter + 2700 + 3600);
}

TEST_F(Statistics, ATimeOfZeroIsReportedWithItsNanoseconds)
{
    auto m = statistic("", 45.0f, 55.0f);
    oxtest::LogCapture log;
    // The count runs on through the test, so it is taken just before the value and compared by its
    // increase.
    const int before = errors();
    // The nanoseconds do not make the time valid: zero seconds are enough to refuse it.
    m->slotMeasuredvalue(value(0, 123, 50.0f));
    EXPECT_EQ(errors(), before + 1);
    EXPECT_TRUE(log.contains("illegal UTC: 0 , 123")) << log.dump();
}

TEST_F(Statistics, ALoggerIntervalOfZeroIsRefusedAndCountsNothing)
{
    // Taken before the logger is made, because the interval is refused during its configuration
    // and not at a value.
    const int before = errors();
    auto m = statistic("", 45.0f, 55.0f, 0, 3);
    EXPECT_EQ(errors(), before + 1) << "once per configuration";
    m->slotMeasuredvalue(value(B - 3, 0, 50.0f));
    // With an interval of 600 s this value would have closed a record; here nothing is stored.
    m->slotMeasuredvalue(value(B + 600, 0, 50.0f));
    EXPECT_EQ(errors(), before + 1);
    EXPECT_EQ(m->runningRecord().countInside, 0);
    EXPECT_EQ(stored("f1").size(), 0);
}

TEST_F(Statistics, AnIndexBeyondTheRecordIsReportedOncePerConfiguration)
{
    set("stat.f1.inputIndex", 2u);
    auto m = statistic("", 45.0f, 55.0f);
    // Taken after the configuration: the index can be judged only when a record comes and shows
    // its length.
    const int before = errors();
    m->slotMeasuredvalue(value(B - 6, 0, 50.0f));
    m->slotMeasuredvalue(value(B - 3, 0, 50.0f));
    EXPECT_EQ(errors(), before + 1);
    EXPECT_EQ(m->runningRecord().countInside, 0);
    // Three values make index 2 the last one present. Only that one is set, to 60.0 above the
    // upper limit of 55, so a count outside proves that it was the one read.
    VtqPointer three = Vtq::create(3u, B - 1, 0, QualityFlags::Ok);
    three->setValue(60.0f, 2);
    m->slotMeasuredvalue(three);
    EXPECT_EQ(m->runningRecord().countOutside, 1) << "value 0 + inputIndex 2";
}

TEST_F(Statistics, TheRunningRecordSurvivesARestartThroughItsSixFramWords)
{
    {
        auto m = statistic("", 45.0f, 55.0f);
        // The quality 0x2 has to stay in the record although the next value is Ok; it is the last
        // of the six words.
        m->slotMeasuredvalue(value(B - 9, 0, 50.0f, 0x2));
        m->slotMeasuredvalue(value(B - 3, 0, 60.0f));
        // timeFirst, timeLast, inside, outside, missing, quality
        const std::vector<unsigned> words = framWords("LoggerStatistic", 0);
        // 50.0 is inside and 60.0 outside the limits of 45 to 55, and the 6 s between them leave
        // one value missing, at B - 6.
        EXPECT_EQ(words, (std::vector<unsigned> {unsigned(B - 9), unsigned(B - 3), 1u, 1u, 1u, 2u}));
    }
    // The first logger is gone at the end of the block above, as at a real end of the program;
    // what comes back can only be from the FRAM.
    ASSERT_NO_FATAL_FAILURE(restart());
    auto again = statistic("", 45.0f, 55.0f);
    const DataStatisticBase<long> r = again->runningRecord();
    EXPECT_EQ(r.timeFirst.tv_sec, B - 9);
    EXPECT_EQ(r.timeLast.tv_sec, B - 3);
    EXPECT_EQ(r.countInside, 1);
    EXPECT_EQ(r.countOutside, 1);
    EXPECT_EQ(r.countMissing, 1);
    EXPECT_EQ(r.qualityFlags, 2u);
    // The next boundary comes again from the first value: B.
    again->slotMeasuredvalue(value(B - 1, 0, 50.0f));
    again->slotMeasuredvalue(value(B, 0, 50.0f));
    const QJsonArray rows = stored("f1");
    ASSERT_EQ(rows.size(), 1);
    // One from before the restart, and those at B - 1 and B. The value at B closes the record and
    // is counted in it.
    EXPECT_EQ(rows[0].toObject().value("inside").toInt(), 3);
    EXPECT_EQ(rows[0].toObject().value("outside").toInt(), 1);
    EXPECT_EQ(rows[0].toObject().value("timeFirst").toArray()[0].toInt(), B - 9);
}

TEST_F(Statistics, ARestoredRecordIsClosedAtItsOwnBoundaryAfterAnOutage)
{
    {
        auto m = statistic("", 45.0f, 55.0f);
        m->slotMeasuredvalue(value(B - 9, 0, 50.0f));
        m->slotMeasuredvalue(value(B - 3, 0, 60.0f));
    }
    ASSERT_NO_FATAL_FAILURE(restart());
    auto again = statistic("", 45.0f, 55.0f);
    // Four hours later: the record of B - 600 to B is written as it was,
    // ending at B; the new value starts a record of its own interval.
    const long later = B + 4 * 3600 + 15;
    // Comes 15 s after a boundary, long past the one at B that the restored record was due to
    // close at.
    again->slotMeasuredvalue(value(later, 0, 50.0f));
    const QJsonArray rows = stored("f1");
    ASSERT_EQ(rows.size(), 1);
    const QJsonObject r = rows[0].toObject();
    EXPECT_EQ(r.value("timeFirst").toArray()[0].toInt(), B - 9);
    EXPECT_EQ(r.value("timeLast").toArray()[0].toInt(), B);
    EXPECT_EQ(r.value("inside").toInt(), 1);
    EXPECT_EQ(r.value("outside").toInt(), 1);
    // The one missing value is B - 6, from before the restart. The four hours would otherwise have
    // added 4 * 3600 / 3 = 4800 more.
    EXPECT_EQ(r.value("missing").toInt(), 1);
    const DataStatisticBase<long> running = again->runningRecord();
    EXPECT_EQ(running.timeFirst.tv_sec, later);
    EXPECT_EQ(running.countInside, 1);
    EXPECT_EQ(running.countMissing, 0) << "the outage is counted in neither record";
    // The new record's boundary is worked out from its own first value: B + 4 h is itself a
    // multiple of 600 s, so the next one is 600 s later.
    EXPECT_EQ(again->nextLogTime().tv_sec, B + 4 * 3600 + 600);
}

// The clock lies before the running record: after a restart whose clock
// lost its time in the outage (a day back), and a ClockChanged value an
// hour back while running. The record is written as it is, flagged
// ClockChanged, never continued with the other day's values; a new record
// begins with the value, in its own interval.
struct SetBackCase
{
    const char* name;
    bool restart;
    long back;
    // The quality of the value that comes after the step back. In the restart case it is Ok, so
    // the logger has to notice from the times alone that its record lies ahead.
    Quality quality;
};

class SetBackCases : public Statistics, public ::testing::WithParamInterface<SetBackCase>
{
};

TEST_P(SetBackCases, ARecordAheadOfTheClockIsClosedAsItIsAndANewOneBegins)
{
    const SetBackCase& c = GetParam();
    std::unique_ptr<ChannelLoggerStatistic> m = statistic("", 45.0f, 55.0f);
    m->slotMeasuredvalue(value(B - 9, 0, 50.0f));
    m->slotMeasuredvalue(value(B - 3, 0, 60.0f));
    if (c.restart) {
        // Destroyed before restart(), which sets the FRAM offset back and closes the database
        // under it.
        m.reset();
        ASSERT_NO_FATAL_FAILURE(restart());
        m = statistic("", 45.0f, 55.0f);
    }
    // Both steps back, 86400 s and 3600 s, are multiples of 600 s, so the value keeps its place in
    // the interval, 6 s before a boundary.
    const long at = B - 6 - c.back;
    m->slotMeasuredvalue(value(at, 0, 50.0f, c.quality));
    const QJsonArray rows = stored("f1");
    ASSERT_EQ(rows.size(), 1);
    const QJsonObject r = rows[0].toObject();
    EXPECT_EQ(r.value("timeFirst").toArray()[0].toInt(), B - 9);
    // The end stays at the last counted value. A record closed at its boundary would end at B
    // instead.
    EXPECT_EQ(r.value("timeLast").toArray()[0].toInt(), B - 3);
    EXPECT_EQ(r.value("inside").toInt(), 1);
    EXPECT_EQ(r.value("outside").toInt(), 1);
    EXPECT_EQ(r.value("missing").toInt(), 1);
    // Masked, so that other quality bits in the record do not matter.
    EXPECT_EQ(r.value("qualityFlags").toInt() & int(QualityFlags::ClockChanged), int(QualityFlags::ClockChanged));
    const DataStatisticBase<long> running = m->runningRecord();
    EXPECT_EQ(running.timeFirst.tv_sec, at);
    EXPECT_EQ(running.timeLast.tv_sec, at);
    EXPECT_EQ(running.countInside, 1);
    EXPECT_EQ(running.countOutside, 0);
    EXPECT_EQ(running.countMissing, 0);
    // The boundary moves back with the clock. Had the old one at B stayed, the new record would
    // have run on for a day or an hour.
    EXPECT_EQ(m->nextLogTime().tv_sec, B - c.back);
}

INSTANTIATE_TEST_SUITE_P(
    ClockBehindTheRecord, SetBackCases,
    ::testing::Values(SetBackCase {"RestoredAfterARestartADayBack", true, 86400, QualityFlags::Ok},
                      SetBackCase {"AnHourBackWhileRunning", false, 3600, QualityFlags::ClockChanged}),
    [](const ::testing::TestParamInfo<SetBackCase>& info) { return std::string(info.param.name); });

TEST_F(Statistics, AResetWritesTheEmptyRecordEvenAfterAFailedFramRead)
{
    auto m = statistic("", 45.0f, 55.0f);
    m->slotMeasuredvalue(value(B - 3, 0, 50.0f));
    m->slotMeasuredvalue(value(B, 0, 50.0f));
    ASSERT_EQ(stored("f1").size(), 1);
    // Begins a new record after the one stored at B, so that there are words other than zero for
    // the reset to clear.
    m->slotMeasuredvalue(value(B + 3, 0, 50.0f));
    // Word 2 is the count inside. If it were 0 already, the check at the end would prove nothing.
    ASSERT_NE(framWords("LoggerStatistic", 0).at(2), 0u);
    // The device goes away: the next read fails and blocks the writes.
    QFile::remove(root.path("/proc/spi-fram"));
    NonVolatileBase::openFile();
    m->readDataFromFram();
    // The file comes back filled with 0x55, so zeros found afterwards must have been written by
    // the reset and cannot be left over.
    root.writeFile("/proc/spi-fram", QByteArray(32768, '\x55'));
    ASSERT_GE(NonVolatileBase::openFile(), 0);
    m->slotReset(Etq::create(0u, B + 4, 0));
    EXPECT_EQ(stored("f1").size(), 0) << "the logger's data is deleted";
    EXPECT_EQ(framWords("LoggerStatistic", 0), (std::vector<unsigned>(6, 0u))) << "the cleared record is saved";
}

// ---- the harmonic statistic array logger ----

class StatisticArrays : public StatisticFixture
{
protected:
    // The limits come as one comma separated list that begins with order 2. The records passed
    // have 51 values, orders 0 to 50, so a full list has 49 entries.
    std::unique_ptr<ChannelLoggerStatisticArray> arrays(const QString& list)
    {
        set("stat.h1.measuredvalue.config", "fft.harmonics.u1");
        set("stat.h1.Enabled", true);
        set("stat.h1.modulExistence", 1);
        set("stat.h1.limitSource", "limits.h1");
        set("stat.h1.LoggerInterval", 600u);
        set("stat.h1.InputInterval", 3u);
        set("limits.h1.harmLimit", list);
        auto m = make<ChannelLoggerStatisticArray>("stat", "h1");
        EXPECT_TRUE(m->initialize());
        EXPECT_TRUE(m->startLateLogger());
        return m;
    }
    static QString limitList(int n, float v)
    {
        QStringList l;
        for (int i = 0; i < n; ++i) {
            l << QString::number(double(v));
        }
        return l.join(',');
    }
    // An array of n equal values at whole seconds. The value at index over is raised to 100, above
    // the limit of 2 used here; the default of -1 matches no index and raises none.
    static VtqPointer spectrum(long seconds, int n, float v, int over = -1)
    {
        VtqPointer r = Vtq::create(static_cast<quint32>(n), seconds, 0, QualityFlags::Ok);
        for (int i = 0; i < n; ++i) {
            r->setValue(i == over ? 100.0f : v, static_cast<quint32>(i));
        }
        return r;
    }
};

TEST_F(StatisticArrays, TheHarmonicLimitListFillsTheOrdersFromTwo)
{
    set("limits.x.harmLimit", "1.5,2,text");
    logger::LoggerStatisticBase base;
    // Filled with -1, which the function does not give back, so that each element left untouched
    // would show.
    float five[5] = {-1, -1, -1, -1, -1};
    EXPECT_TRUE(base.getLimitHarmonicValues(QStringLiteral("limits.x"), five, 5));
    // Orders 0 and 1 have no entry in the list and get 1e29, a limit no real value reaches. An
    // entry that is not a number becomes 0.
    EXPECT_EQ(std::vector<float>(five, five + 5), (std::vector<float> {1e29f, 1e29f, 1.5f, 2.0f, 0.0f}));
    float six[6] = {-1, -1, -1, -1, -1, -1};
    // Six values need four entries for the orders 2 to 5 and the list has three: the result is
    // false and the last limit is 0.
    EXPECT_FALSE(base.getLimitHarmonicValues(QStringLiteral("limits.x"), six, 6));
    EXPECT_EQ(six[5], 0.0f);
}

TEST_F(StatisticArrays, ListsOfFortyNineAndFortyEightLimits)
{
    int before = errors();
    auto full = arrays(limitList(49, 2.0f));
    EXPECT_EQ(errors(), before);
    EXPECT_EQ(full->limits()[50], 2.0f);
    // Destroyed first, as the next logger uses the same channel h1.
    full.reset();

    before = errors();
    auto shorter = arrays(limitList(48, 2.0f));
    EXPECT_EQ(errors(), before + 1);
    EXPECT_EQ(shorter->limits()[49], 2.0f);
    EXPECT_EQ(shorter->limits()[50], 0.0f);
    shorter->slotMeasuredvalue(spectrum(B - 3, 51, 1.0f));
    EXPECT_EQ(errors(), before + 1) << "once per configuration, not per record";
    // The array counts as a whole: the other orders are at 1.0 below their limit of 2, but the one
    // above its limit puts it outside.
    EXPECT_EQ(shorter->runningRecord().countOutside, 1) << "order 50 above its missing limit 0";
    set("limits.h1.harmLimit", limitList(47, 2.0f));
    set("stat.h1.maxFileSize", 2000u); // a key of the module: a new configuration
    shorter->setGlobalConfigChangedFlag();
    shorter->slotMeasuredvalue(spectrum(B - 2, 51, 1.0f));
    EXPECT_EQ(errors(), before + 2) << "again for the new configuration";
}

TEST_F(StatisticArrays, ArraysAtAndAfterTheBoundary)
{
    auto m = arrays(limitList(49, 2.0f));
    m->slotMeasuredvalue(spectrum(B - 6, 51, 1.0f));
    // Order 7 at 100 exceeds its limit, so this is the one array counted outside in the first
    // record.
    m->slotMeasuredvalue(spectrum(B - 3, 51, 1.0f, 7));
    m->slotMeasuredvalue(spectrum(B, 51, 1.0f));
    QJsonArray rows = stored("h1");
    ASSERT_EQ(rows.size(), 1) << "the array at the boundary counts in the old record";
    EXPECT_EQ(rows[0].toObject().value("inside").toInt(), 2);
    EXPECT_EQ(rows[0].toObject().value("outside").toInt(), 1);

    m->slotMeasuredvalue(spectrum(B + 597, 51, 1.0f));
    // The array after the boundary closes the record at B + 600 but opens none. Here the array
    // logger differs from the single value logger, where a value 2 s late begins the new record.
    m->slotMeasuredvalue(spectrum(B + 601, 51, 1.0f, 3));
    rows = stored("h1");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[1].toObject().value("inside").toInt(), 1);
    EXPECT_EQ(rows[1].toObject().value("outside").toInt(), 0) << "the array 1 s late is not counted";
    EXPECT_EQ(rows[1].toObject().value("timeLast").toArray()[0].toInt(), B + 600);
    EXPECT_EQ(m->runningRecord().countInside + m->runningRecord().countOutside, 0);

    const int before = errors();
    // The raised value has index 55, beyond the 51 that are compared, so the array must count as
    // inside.
    m->slotMeasuredvalue(spectrum(B + 603, 60, 1.0f, 55));
    m->slotMeasuredvalue(spectrum(B + 606, 60, 1.0f, 55));
    EXPECT_EQ(errors(), before + 1) << "a longer record is reported once";
    EXPECT_EQ(m->runningRecord().countInside, 2) << "its first 51 values are counted";
    // Word 2 is the count inside: the running record is in the FRAM with its latest state, not
    // just in memory.
    EXPECT_EQ(framWords("LoggerStatisticArray", 0).at(2), 2u);
}

} // namespace
