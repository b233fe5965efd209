// The histogram loggers on a real logger database, under TZ=Europe/Berlin:
// the day's record from the local midnight, rewritten at every interval
// end, new records at midnight and at a clock change, values not counted,
// the merge rules of the base, resets, the limit report and the library's
// flush from another thread, read back with sqlite3 and Python's struct.

#include "StatisticTestSupport.h"

#include "ChannelLoggerHistogram.h"
#include "StatisticLoggerModules.h"

#include <LoggerTestHook.h>
#include <MoCaFactory.h>
#include <OxTestSupport.h>
#include <TrackObject.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

using statistictest::StatisticFixture;
using statistictest::value;

namespace {

// 2026-06-10 00:00:00 in Berlin (CEST) and the midnight after it.
constexpr long Midnight = 1781042400;
// A plain day of 86400 s after Midnight with no clock shift in it, so a value every 10 s gives
// 86400 / 10 = 8640 values.
constexpr long NextMidnight = 1781128800;

// The base alone over four classes, with its protected state in reach.
class SmallHistogram : public logger::HistogramBase<4>
{
public:
    // Four classes over 0 to 4 are each 1.0 wide, so the 1.5 passed by the tests falls in class 1.
    // The period of 10 s is the spacing of their values. Both calculators are set up by hand here,
    // in place of a module's settings.
    SmallHistogram()
    {
        timespec period {};
        period.tv_sec = 10;
        mCalculator.setParameters(0.0f, 4.0f, period);
        mIntervalCalculator.setIntervalInfos(logger::ActionHour, 0, 0, 0);
    }
    // Unregistered in the most derived class: once this destructor has ended, a virtual call such
    // as getLoggerName() would no longer reach the overrides below.
    ~SmallHistogram() override { unregisterLogger(); }
    QString getLoggerName() override { return QStringLiteral("small"); }
    QString getConfiguratedMeasuredTypeId() override { return QStringLiteral("rms.rms.systemfrequency"); }
    // A reference to the live record, so that a test can preset percentages, counts and the start
    // time without passing values through the calculator.
    Record& cumulated() { return mCumulated; }
    void mergeRecord(const Record& r) { merge(r); }
};

class Histograms : public StatisticFixture
{
protected:
    // The keys are written before initialize(), so that the logger starts with them. With the
    // default limits the 2650 classes are (71.5 - 45) / 2650 = 0.01 wide: 50.0 falls in class (50
    // - 45) / 0.01 = 500 and 55.0 in class 1000. Tests that make several loggers in a row give
    // each its own channel, since stored() reads the rows by channel name.
    std::unique_ptr<ChannelLoggerHistogramFrequency> frequency(int logInterval = logger::ActionHour,
                                                              float lower = 45.0f, float upper = 71.5f,
                                                              const QByteArray& channel = "freq1")
    {
        const QByteArray key = "hist." + channel + ".";
        set(key + "measuredvalue.config", "rms.rms.systemfrequency");
        set(key + "lowerLimit", lower);
        set(key + "upperLimit", upper);
        set(key + "Enabled", true);
        set(key + "LogInterval", logInterval);
        auto m = make<ChannelLoggerHistogramFrequency>("hist", channel);
        EXPECT_TRUE(m->initialize());
        // Made while the loggers run: the library starts it now.
        EXPECT_TRUE(m->startLateLogger());
        return m;
    }
    // QJsonArray::at() gives an undefined value beyond the end and toObject() turns it into an
    // empty object, whose numbers read as 0. The tests therefore assert the number of rows before
    // they look into one.
    QJsonObject row(const QJsonArray& rows, int i) const { return rows.at(i).toObject(); }
};

} // namespace

TEST_F(Histograms, OneDayOfTenSecondValuesGivesOneRecordRewrittenEachHourAndANewOneAtMidnight)
{
    auto m = frequency();
    // The first value opens the day's record and its row is stored at once, without waiting for
    // the hour's end.
    m->slotMeasuredvalue(value(Midnight, 0, 50.0f));
    EXPECT_EQ(m->nextRecordTime().tv_sec, NextMidnight) << "the next local midnight";
    QJsonArray rows = stored("freq1");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(row(rows, 0).value("timeStart").toArray()[0].toInt(), Midnight);
    EXPECT_EQ(row(rows, 0).value("subType").toInt(), 0);
    EXPECT_EQ(row(rows, 0).value("classes").toInt(), 2650);

    long t = Midnight + 10;
    // The value at Midnight + 3600 is included because it is the one that ends the hour and causes
    // the rewrite.
    for (; t <= Midnight + 3600; t += 10) {
        m->slotMeasuredvalue(value(t, 0, 50.0f));
    }
    rows = stored("freq1");
    ASSERT_EQ(rows.size(), 1) << "the hour's end rewrites the record";
    // 361 values have come by now, from Midnight to Midnight + 3600. The last one ends the hour
    // and belongs to the next, so the row holds 3600 / 10 = 360.
    EXPECT_EQ(row(rows, 0).value("total").toInt(), 360);
    EXPECT_EQ(row(rows, 0).value("maxDataElements").toInt(), 360);

    for (; t < NextMidnight; t += 10) {
        m->slotMeasuredvalue(value(t, 0, 50.0f));
    }
    // The later hours' rewrites change the same row in place; none of them appends.
    EXPECT_EQ(stored("freq1").size(), 1);
    // This value does two things: it closes the old day with its last hour, and it is the first
    // value counted in the new day.
    m->slotMeasuredvalue(value(NextMidnight, 0, 50.0f)); // exactly at the boundary
    rows = stored("freq1");
    ASSERT_EQ(rows.size(), 2);
    const QJsonObject day = row(rows, 0);
    EXPECT_EQ(day.value("timeStart").toArray()[0].toInt(), Midnight);
    // The end is the time of the last counted value, not the boundary itself.
    EXPECT_EQ(day.value("timeEnd").toArray()[0].toInt(), NextMidnight - 10);
    EXPECT_EQ(day.value("total").toInt(), 8640);
    EXPECT_EQ(day.value("missing").toInt(), 0);
    EXPECT_EQ(day.value("maxDataElements").toInt(), 8640);
    EXPECT_DOUBLE_EQ(day.value("lowerLimit").toDouble(), 45.0);
    EXPECT_DOUBLE_EQ(day.value("upperLimit").toDouble(), 71.5);
    // Classes without a count are left out of the object, so a day of nothing but 50.0 has the
    // single key of class 500.
    EXPECT_EQ(day.value("percent").toObject().keys(), QStringList {"500"});
    EXPECT_NEAR(day.value("percent").toObject().value("500").toDouble(), 100.0, 1e-4);
    const QJsonObject next = row(rows, 1);
    EXPECT_EQ(next.value("timeStart").toArray()[0].toInt(), NextMidnight);
    EXPECT_EQ(next.value("total").toInt(), 1);
    EXPECT_EQ(m->nextRecordTime().tv_sec, NextMidnight + 86400);
}

// The closed day's last hour and the new day's first row fail together. What is owed has to go to
// two different rows later, the first as a rewrite and the second as an append.
TEST_F(Histograms, WritesThatFailAtMidnightAreMadeGoodAndNeverOverwriteTheDayBefore)
{
    auto m = frequency();
    long t = Midnight;
    for (; t < NextMidnight; t += 10) {
        m->slotMeasuredvalue(value(t, 0, 50.0f));
    }
    // The card refuses the closed day's last rewrite and the new day's
    // record, and the first hour's rewrite after it.
    LoggerTestHook::set(LoggerTestHook::WriteFails);
    // Runs through NextMidnight + 3600, so that the rewrite at the end of the new day's first hour
    // fails as well.
    for (; t <= NextMidnight + 3600; t += 10) {
        m->slotMeasuredvalue(value(t, 0, 50.0f));
    }
    LoggerTestHook::clear();
    QJsonArray rows = stored("freq1");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(row(rows, 0).value("timeStart").toArray()[0].toInt(), Midnight);
    // The hour's end at NextMidnight + 7200 is the next occasion to write, and it brings both the
    // owed state and the new day's row.
    for (; t <= NextMidnight + 7200; t += 10) {
        m->slotMeasuredvalue(value(t, 0, 50.0f));
    }
    rows = stored("freq1");
    ASSERT_EQ(rows.size(), 2) << "the new day's record is appended, not written over the day before";
    const QJsonObject day = row(rows, 0);
    EXPECT_EQ(day.value("timeStart").toArray()[0].toInt(), Midnight);
    EXPECT_EQ(day.value("timeEnd").toArray()[0].toInt(), NextMidnight - 10);
    // The row stored at 23:00 held 23 * 360 = 8280 values; 8640 shows that the last 360 were kept
    // in memory while the writes failed.
    EXPECT_EQ(day.value("total").toInt(), 8640) << "the closed day got its last rewrite";
    const QJsonObject next = row(rows, 1);
    EXPECT_EQ(next.value("timeStart").toArray()[0].toInt(), NextMidnight);
    // 7200 s / 10 s = 720: the first hour, whose rewrite failed, is in the count with the second.
    EXPECT_EQ(next.value("total").toInt(), 720);
    EXPECT_EQ(next.value("missing").toInt(), 0);
}

TEST_F(Histograms, ACardFullAcrossTwoMidnightsLosesNeitherClosedDay)
{
    // The card fills after the first day's 23:00 rewrite (its last hour is
    // owed) or before its first write (the whole day is owed), and has
    // space again only in the first hour of the third day.
    struct Case
    {
        const char* name;
        QByteArray channel;
        // The time of the first value that meets a full card. Midnight also stands for a day that
        // has no row yet, which decides the number of rows expected below.
        long fullFrom;
    };
    // The 10 s after 23:00 matter in the first case: the value at 23:00 itself still causes a
    // rewrite that succeeds, and the failures start with the next value.
    const Case cases[] = {
        {"after the closed day's last stored rewrite", "freq1", Midnight + 23 * 3600 + 10},
        {"before the first day's first write", "freq2", Midnight},
    };
    const long thirdMidnight = NextMidnight + 86400;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromLatin1(c.channel);
        auto m = frequency(logger::ActionHour, 45.0f, 71.5f, c.channel);
        long t = Midnight;
        for (; t < c.fullFrom; t += 10) {
            m->slotMeasuredvalue(value(t, 0, 50.0f));
        }
        LoggerTestHook::set(LoggerTestHook::WriteFails);
        // Two midnights pass with failing writes, so two closed records wait at the same time,
        // beside the running one of the third day.
        for (; t <= thirdMidnight + 3600; t += 10) {
            m->slotMeasuredvalue(value(t, 0, 50.0f));
        }
        LoggerTestHook::clear();
        // Before there is space again, the first day's row exists only if it was stored ahead of
        // the failure; the second day has none in either case.
        ASSERT_EQ(stored(name).size(), c.fullFrom == Midnight ? 0 : 1);
        for (; t <= thirdMidnight + 7200; t += 10) {
            m->slotMeasuredvalue(value(t, 0, 50.0f));
        }
        const QJsonArray rows = stored(name);
        ASSERT_EQ(rows.size(), 3) << "one record per day, each once";
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            const QJsonObject day = row(rows, i);
            EXPECT_EQ(day.value("timeStart").toArray()[0].toInt(), Midnight + 86400 * i);
            EXPECT_EQ(day.value("timeEnd").toArray()[0].toInt(), Midnight + 86400 * (i + 1) - 10);
            // Each closed day must come from its own kept copy. If the second midnight replaced
            // the first day's owed state, one of these two totals would be wrong or its row
            // absent.
            EXPECT_EQ(day.value("total").toInt(), 8640) << "the closed day's whole state";
            EXPECT_EQ(day.value("missing").toInt(), 0);
        }
        const QJsonObject third = row(rows, 2);
        EXPECT_EQ(third.value("timeStart").toArray()[0].toInt(), thirdMidnight);
        EXPECT_EQ(third.value("total").toInt(), 720);
    }
}

TEST_F(Histograms, ClosedRecordsBeyondTheBoundAreDroppedNewestFirstCountedAndLoggedOnce)
{
    constexpr int Bound = SmallHistogram::MaxOwedRecords;
    // The log text expected at the end of this test has this number written out as \"3 dropped\",
    // so the two must be changed together.
    constexpr int Beyond = 3;
    SmallHistogram h;
    oxtest::LogCapture logs;
    LoggerTestHook::set(LoggerTestHook::WriteFails);
    // Opens the first record, at Midnight. It has no row, since the writes already fail.
    h.calculateInputValue(timespec {Midnight, 0}, QualityFlags::Ok, 1.5f);
    // Each value with ClockChanged closes the running record.
    for (int i = 1; i <= Bound + Beyond; ++i) {
        // Value i closes the record that began at Midnight + 10 * (i - 1) and opens one at its own
        // time. Bound + 3 records are closed in all, of which the first Bound find a place.
        h.calculateInputValue(timespec {Midnight + 10 * i, 0}, QualityFlags::ClockChanged, 1.5f);
    }
    EXPECT_EQ(h.owedCount(), Bound);
    EXPECT_EQ(h.owedDroppedCount(), unsigned(Beyond));
    // Three records are dropped but the message comes once, so a card that stays full does not
    // fill the log.
    EXPECT_EQ(logs.count("closed records wait in memory", log4cxx::Level::getError()), 1) << logs.dump();

    LoggerTestHook::clear();
    // One flush writes the whole backlog and then the running record, hence Bound + 1 rows.
    ASSERT_TRUE(h.flush());
    EXPECT_EQ(h.owedCount(), 0);
    const QJsonArray rows = stored("small");
    ASSERT_EQ(rows.size(), Bound + 1);
    for (int i = 0; i < Bound; ++i) {
        EXPECT_EQ(row(rows, i).value("timeStart").toArray()[0].toInt(), Midnight + 10 * i) << "the oldest, in order";
    }
    // The start times jump here: the kept records end at Midnight + 10 * (Bound - 1), and the
    // three dropped ones lie between that and the running record.
    EXPECT_EQ(row(rows, Bound).value("timeStart").toArray()[0].toInt(), Midnight + 10 * (Bound + Beyond))
        << "then the running one";
    EXPECT_EQ(logs.count(std::to_string(Bound) + " closed records kept in memory written, 3 dropped",
                         log4cxx::Level::getInfo()),
              1)
        << logs.dump();
}

TEST_F(Histograms, ASeriesChangeWhileAClosedDaysWriteIsOwedLeavesOneRowPerDay)
{
    // The card is full from the closed day's last hour, or from its first
    // value, until after the series changed in the new day's first hour. A
    // closed day that was stored keeps its stored state in its own series
    // (its last rewrite would be a second row for it in the new one); one
    // never stored is appended in the new series.
    struct Case
    {
        const char* name;
        QByteArray channel;
        long fullFrom;
        // Ends the series the rows were stored in. It is called while the writes still fail,
        // between the closed day and the first successful write of the new one.
        std::function<void(ChannelLoggerHistogramFrequency&)> change;
    };
    // Stopping and starting the loggers begins a new series. An ASSERT in a lambda leaves only the
    // lambda: the failure is recorded, but the test's loop goes on.
    const auto restart = [this](ChannelLoggerHistogramFrequency&) {
        ASSERT_TRUE(db.startStopLoggers(false));
        ASSERT_TRUE(db.startStopLoggers(true));
    };
    const Case cases[] = {
        {"stored before, the loggers restarted", "freq1", Midnight + 23 * 3600 + 10, restart},
        {"never stored, the loggers restarted", "freq2", Midnight, restart},
        {"stored before, the measured item changed", "freq3", Midnight + 23 * 3600 + 10,
         [this](ChannelLoggerHistogramFrequency& m) {
             set("hist.freq3.measuredvalue.config", "rms.rms.u1n");
             // The changed key alone does nothing to a running logger; with the flag set it takes
             // the new configuration at its next value.
             m.setGlobalConfigChangedFlag();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromLatin1(c.channel);
        const bool storedBefore = c.fullFrom != Midnight;
        auto m = frequency(logger::ActionHour, 45.0f, 71.5f, c.channel);
        // A new capture for each case, so that the warning counted at the end is this case's own.
        oxtest::LogCapture logs;
        long t = Midnight;
        for (; t < c.fullFrom; t += 10) {
            m->slotMeasuredvalue(value(t, 0, 50.0f));
        }
        LoggerTestHook::set(LoggerTestHook::WriteFails);
        // Going 600 s past midnight closes the first day and opens the second while neither can be
        // stored.
        for (; t <= NextMidnight + 600; t += 10) {
            m->slotMeasuredvalue(value(t, 0, 50.0f));
        }
        // Before the hook is cleared: otherwise a write could still succeed in the old series, and
        // the case would not be the one meant.
        c.change(*m);
        LoggerTestHook::clear();
        for (; t <= NextMidnight + 3600; t += 10) {
            m->slotMeasuredvalue(value(t, 0, 50.0f));
        }
        const QJsonArray rows = stored(name);
        ASSERT_EQ(rows.size(), 2) << "one row per day";
        const QJsonObject day = row(rows, 0);
        const QJsonObject next = row(rows, 1);
        EXPECT_EQ(day.value("timeStart").toArray()[0].toInt(), Midnight);
        EXPECT_EQ(next.value("timeStart").toArray()[0].toInt(), NextMidnight);
        // 61 of these values, from NextMidnight to NextMidnight + 600, came before the change, so
        // the running record must survive it.
        EXPECT_EQ(next.value("total").toInt(), 360);
        if (storedBefore) {
            // 23 hours of 360 values. The last hour of the day is given up here in favour of a
            // single row for the day.
            EXPECT_EQ(day.value("total").toInt(), 8280) << "the state of its last stored rewrite";
            EXPECT_NE(day.value("series").toInt(), next.value("series").toInt());
            EXPECT_EQ(logs.count("the series it is stored in has ended", log4cxx::Level::getWarn()), 1)
                << logs.dump();
        } else {
            EXPECT_EQ(day.value("total").toInt(), 8640) << "the whole day, appended";
            EXPECT_EQ(day.value("timeEnd").toArray()[0].toInt(), NextMidnight - 10);
            // With no row in the old series to rewrite, the closed day is appended like a new
            // record, and both days share the new series.
            EXPECT_EQ(day.value("series").toInt(), next.value("series").toInt());
        }
    }
}

TEST_F(Histograms, AClockChangeStartsANewRecordTheSameDayAndBadValuesAreNotCounted)
{
    auto m = frequency();
    m->slotMeasuredvalue(value(Midnight, 0, 50.0f));
    m->slotMeasuredvalue(value(Midnight + 10, 0, 60.0f, QualityFlags::AdcOor));
    m->slotMeasuredvalue(value(Midnight + 20, 0, 50.0f));
    m->slotMeasuredvalue(value(Midnight + 30, 0, 50.0f, QualityFlags::ModuleReset));
    m->slotMeasuredvalue(value(Midnight + 3600, 0, 50.0f));
    QJsonArray rows = stored("freq1");
    ASSERT_EQ(rows.size(), 1);
    // The values at 0 and 20 s are counted, the one at 10 s is missing, and the one at 30 s is
    // passed over. The value at 3600 s ends the hour and is not in this state yet. The gap before
    // it adds nothing to missing: 2 + 1 = 3 elements.
    EXPECT_EQ(row(rows, 0).value("total").toInt(), 2);
    EXPECT_EQ(row(rows, 0).value("missing").toInt(), 1) << "the value with AdcOor counts as missing";
    EXPECT_EQ(row(rows, 0).value("maxDataElements").toInt(), 3) << "a ModuleReset value is not even missing";

    m->slotMeasuredvalue(value(Midnight + 3700, 0, 55.0f, QualityFlags::ClockChanged));
    rows = stored("freq1");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(row(rows, 1).value("timeStart").toArray()[0].toInt(), Midnight + 3700);
    // (55 - 45) / 0.01 = 1000. The value with ClockChanged counts in the record it opens, and the
    // 50.0 of Midnight + 3600 has stayed in the old one.
    EXPECT_EQ(row(rows, 1).value("percent").toObject().keys(), QStringList {"1000"});
    EXPECT_EQ(m->nextRecordTime().tv_sec, NextMidnight) << "the record boundary stays";
}

TEST_F(Histograms, TheTenMinuteTickReachesOnlyTheMainsSignallingCalculator)
{
    auto f = frequency();
    set("hist.ms1.measuredvalue.config", "rms.rms.mainssign");
    set("hist.ms1.lowerLimit", 0.0f);
    set("hist.ms1.upperLimit", 10.0f);
    set("hist.ms1.Enabled", true);
    // No LogInterval is set for this channel, so it runs with 0, unlike the frequency logger above
    // with its hour. That is why the two pending counts below differ.
    auto s = make<ChannelLoggerHistogramMainsSign>("hist", "ms1");
    ASSERT_TRUE(s->initialize());
    ASSERT_TRUE(s->startLateLogger());
    EXPECT_EQ(s->getSubType(), 1);
    for (long t : {Midnight, Midnight + 3}) {
        f->slotMeasuredvalue(value(t, 0, 50.0f, QualityFlags::_10MinTick));
        s->slotMeasuredvalue(value(t, 0, 5.0f, QualityFlags::_10MinTick));
    }
    EXPECT_FALSE(f->lastTick());
    EXPECT_TRUE(s->lastTick());
    EXPECT_EQ(f->pendingCount(), 2) << "both values in the running hour";
    EXPECT_EQ(s->pendingCount(), 1) << "every value ends a millisecond interval (LogInterval 0)";
}

TEST_F(Histograms, TheValuePeriodFollowsTheItemsIntervalSoNothingCountsAsNegativelyMissing)
{
    // The deployed mains-signalling histogram: a value every 0.2 s. A
    // minute's record expects 300 values and misses none.
    set("hist.ms2.measuredvalue.config", "rms.fft.mains_signalling");
    set("hist.ms2.lowerLimit", 0.0f);
    set("hist.ms2.upperLimit", 10.0f);
    set("hist.ms2.Enabled", true);
    set("hist.ms2.LogInterval", int(logger::ActionMinute));
    auto s = make<ChannelLoggerHistogramMainsSign>("hist", "ms2");
    ASSERT_TRUE(s->initialize());
    ASSERT_TRUE(s->startLateLogger());
    // Five values a second: i = 7 gives Midnight + 1 s and 400000000 ns. The last, i = 300, falls
    // on Midnight + 60 s and ends the minute, so 0 to 299 are the 300 counted. Were a longer
    // period assumed, fewer values would be expected than came.
    for (int i = 0; i <= 300; ++i) {
        s->slotMeasuredvalue(value(Midnight + i / 5, (i % 5) * 200000000L, 5.0f));
    }
    const QJsonArray rows = stored("ms2");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(row(rows, 0).value("total").toInt(), 300);
    EXPECT_EQ(row(rows, 0).value("missing").toInt(), 0);
    EXPECT_EQ(row(rows, 0).value("maxDataElements").toInt(), 300);
}

TEST_F(Histograms, TheDayRecordOfTheSpringDayEndsAtTheNextLocalMidnight)
{
    // 29 March 2026, 08:00 CEST: the next record boundary is 30 March 00:00
    // CEST (22:00 UTC), not 23:00, which left a one-hour day record.
    auto m = frequency();
    const long morning = 1774764000; // 2026-03-29T06:00:00Z
    m->slotMeasuredvalue(value(morning, 0, 50.0f));
    // 57600 s, or 16 hours, after the morning value. This day has 23 hours: 86400 s added to its
    // own midnight, 23:00 UTC the day before, would lead to 01:00 local time on the 30th.
    EXPECT_EQ(m->nextRecordTime().tv_sec, 1774821600) << "2026-03-29T22:00:00Z";
}

TEST_F(Histograms, EqualLimitsOfTheFrequencyLoggerAreReportedAfterEveryValue)
{
    auto m = frequency(logger::ActionHour, 0.0f, 0.0f);
    // The counter is static and shared by the whole test program, so only its increase is
    // compared.
    const int before = TrackObject::sFatalCounter.load();
    for (int i = 0; i < 3; ++i) {
        m->slotMeasuredvalue(value(Midnight + 10 * i, 0, 50.0f));
    }
    EXPECT_EQ(TrackObject::sFatalCounter.load(), before + 3);
    EXPECT_EQ(m->pendingCount(), 3) << "the values are counted all the same";
}

TEST_F(Histograms, AResetDeletesTheRecordsAndRestartsFromTheNextValue)
{
    auto m = frequency();
    for (long t = Midnight; t <= Midnight + 3600; t += 10) {
        m->slotMeasuredvalue(value(t, 0, 50.0f));
    }
    ASSERT_EQ(stored("freq1").size(), 1);
    // The reset deletes the stored rows and also empties the state in memory; a next record time
    // of 0 means that no record is open.
    m->slotReset(Etq::create(0u, Midnight + 3605, 0));
    EXPECT_EQ(stored("freq1").size(), 0);
    EXPECT_EQ(m->nextRecordTime().tv_sec, 0);
    EXPECT_EQ(m->pendingCount(), 0);
    m->slotMeasuredvalue(value(Midnight + 7205, 0, 50.0f));
    const QJsonArray rows = stored("freq1");
    ASSERT_EQ(rows.size(), 1);
    // The record begins at the value's own time, not at the midnight or the full hour before it.
    EXPECT_EQ(row(rows, 0).value("timeStart").toArray()[0].toInt(), Midnight + 7205);
    // The row is stored as the record opens, while its first value is still pending in the running
    // hour, so the total is 0.
    EXPECT_EQ(row(rows, 0).value("total").toInt(), 0);
    EXPECT_EQ(m->nextRecordTime().tv_sec, NextMidnight);
}

TEST_F(Histograms, DisabledValuesAreIgnoredButTheConfigurationIsTaken)
{
    auto m = frequency();
    set("hist.freq1.Enabled", false);
    set("hist.freq1.lowerLimit", 40.0f);
    // Needed for the new limit to be seen: the configuration is taken at the next value, even
    // though that value is then ignored.
    m->setGlobalConfigChangedFlag();
    m->slotMeasuredvalue(value(Midnight, 0, 50.0f));
    EXPECT_EQ(stored("freq1").size(), 0);
    EXPECT_FLOAT_EQ(m->lastIntervalRecord().lowerLimit, 40.0f);
}

TEST_F(Histograms, TheLibrarysFlushFromAnotherThreadLosesNoCount)
{
    // With a day's interval none ends during the test, whose last value is at Midnight + 29990 s.
    // The values therefore get into the record through flush(), which is what the two threads
    // compete for.
    auto m = frequency(logger::ActionDay);
    std::atomic<bool> done {false};
    std::atomic<int> flushes {0};
    // The thread uses m, done and flushes by reference and must be joined before they go. No
    // ASSERT may stand between here and join(): it would return early, and destroying a joinable
    // std::thread ends the program.
    std::thread library([&] {
        while (!done.load()) {
            m->flush();
            ++flushes;
        }
    });
    for (int i = 0; i < 3000; ++i) {
        // On a busy machine the library's thread may not run at all while
        // the values come: half-way, the values wait for its first flush,
        // so that the second half always races with it.
        if (i == 1500) {
            while (flushes.load() == 0) {
                std::this_thread::yield();
            }
        }
        m->slotMeasuredvalue(value(Midnight + 10 * i, 0, i % 2 == 0 ? 50.0f : 60.0f));
    }
    done = true;
    library.join();
    // Takes the values that came after the other thread's last flush; without it the total could
    // fall short of 3000.
    ASSERT_TRUE(m->flush());
    const QJsonArray rows = stored("freq1");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(row(rows, 0).value("total").toInt(), 3000);
    EXPECT_EQ(row(rows, 0).value("missing").toInt(), 0);
    EXPECT_NEAR(row(rows, 0).value("percent").toObject().value("500").toDouble(), 50.0, 1e-3);
    EXPECT_GT(flushes.load(), 0);
}

// ---- the base's merge rules ----

TEST_F(Histograms, MergingTwoRecordsWithoutExpectedValuesKeepsThePercentagesAndAddsTheCounts)
{
    SmallHistogram h;
    h.cumulated().percent[0] = 25.0f;
    h.cumulated().percent[3] = 75.0f;
    h.cumulated().total = 4;
    h.cumulated().missing = 1;
    SmallHistogram::Record other;
    other.percent[1] = 100.0f;
    other.total = 3;
    other.missing = 2;
    // Neither record expects a value, so the weights are 0 + 0 and no weighted mean can be formed.
    // The percentages stay as they are, while the counts add up to 4 + 3 and 1 + 2.
    h.mergeRecord(other);
    EXPECT_EQ(h.cumulated().percent[0], 25.0f);
    EXPECT_EQ(h.cumulated().percent[1], 0.0f);
    EXPECT_EQ(h.cumulated().percent[3], 75.0f);
    EXPECT_EQ(h.cumulated().total, 7);
    EXPECT_EQ(h.cumulated().missing, 3);

    other.maxDataElements = 4; // now weighted: 4 expected here, none there
    h.mergeRecord(other);
    // (0 * 0 + 4 * 100) / 4 = 100 for class 1. Class 0 loses its 25 % because its record has
    // weight 0.
    EXPECT_EQ(h.cumulated().percent[1], 100.0f);
    EXPECT_EQ(h.cumulated().percent[0], 0.0f);
}

TEST_F(Histograms, ReadDataToUpdateMergesOnlyARecordThatBeganEarlier)
{
    SmallHistogram h;
    h.calculateInputValue(timespec {Midnight, 0}, QualityFlags::Ok, 1.5f);
    h.calculateInputValue(timespec {Midnight + 10, 0}, QualityFlags::Ok, 1.5f);
    // Ends the hour and so stores the row with the two values before it, both in class 1; this
    // third one stays pending.
    h.calculateInputValue(timespec {Midnight + 3600, 0}, QualityFlags::Ok, 1.5f);
    ASSERT_EQ(stored("small").size(), 1);
    const SmallHistogram::Record before = h.cumulatedRecord();
    EXPECT_EQ(before.total, 2);
    EXPECT_TRUE(h.readDataToUpdate());
    EXPECT_EQ(h.cumulatedRecord().total, before.total) << "the same start: nothing changes";

    // Clears the state in memory but leaves the stored row, which the next readDataToUpdate() is
    // to find.
    h.resetHistogramState();
    // Later than the stored record's start at Midnight; with an equal start the merge would be
    // skipped, as just shown.
    h.cumulated().timeStart = Timespec32(Midnight + 5000, 0);
    h.cumulated().total = 1;
    h.cumulated().maxDataElements = 1;
    h.cumulated().percent[0] = 100.0f;
    EXPECT_TRUE(h.readDataToUpdate());
    const SmallHistogram::Record merged = h.cumulatedRecord();
    EXPECT_EQ(merged.total, 3);
    EXPECT_EQ(merged.maxDataElements, 3);
    // The stored record has 2 values, all in class 1, and the preset one has 1 in class 0: (2 *
    // 100 + 1 * 0) / 3 = 66.7 %.
    EXPECT_FLOAT_EQ(merged.percent[1], 200.0f / 3.0f);
    EXPECT_FLOAT_EQ(merged.lowerLimit, 0.0f);
    EXPECT_FLOAT_EQ(merged.upperLimit, 4.0f) << "the stored limits in place of equal ones";
    EXPECT_EQ(merged.timeStart.tv_sec, Midnight + 5000) << "timeStart stays";
}

TEST_F(Histograms, AnIntervalEndingWithTimeZeroNeitherWritesNorUpdates)
{
    SmallHistogram h;
    EXPECT_FALSE(h.logNewValue(1.0f, timespec {}, false, false));
    EXPECT_FALSE(h.logNewValue(1.0f, timespec {}, false, true));
    EXPECT_EQ(stored("small").size(), 0);
    EXPECT_EQ(h.cumulatedRecord().timeStart.tv_sec, 0);
    EXPECT_TRUE(h.histogramToString().startsWith(" utc:0 ...0 lo:   0 hi:   0tot:   0miss:   0"))
        << h.histogramToString().toStdString();
}

TEST_F(Histograms, TheClassesAreRegisteredByName)
{
    EXPECT_EQ(statisticloggermodules::registerStatisticLoggerModuleClasses(), 4);
    for (const char* name : {"ChannelLoggerHistogramFrequency", "ChannelLoggerHistogramMainsSign",
                             "ChannelLoggerStatistic", "ChannelLoggerStatisticArray"}) {
        const int id = QMetaType::type(name);
        ASSERT_NE(id, QMetaType::UnknownType) << name;
        // The factory hands over a new object, and the unique_ptr deletes it at the end of each
        // pass.
        std::unique_ptr<MoCaItem> item(mocafactory::createMoCaItem(id));
        EXPECT_NE(item, nullptr) << name;
    }
}
