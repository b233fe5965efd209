// The meter logger and the system meter logger on a real logger database:
// the records at the interval boundaries, read back with Python's sqlite3
// and struct; the library's interval timer on its manual clock and the
// module clock set by the test; resets, selective resets, audit entries.

#include "FollowedZone.h"
#include "LoggersTestSupport.h"

#include "ChannelLoggerMeter.h"
#include "ChannelLoggerSystemMeter.h"
#include "MeterLoggerModules.h"

#include <LoggerTimer.h>
#include <ModuleClock.h>
#include <OxTestSupport.h>
#include <QualityFlags.h>
#include <XtqTypes.h>

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <gtest/gtest.h>

#include <vector>


namespace {

const QByteArray MeterItems = R"({"format": 1, "items": {
  "meter_standard.meter_p_qdr14.ht": {"interval": 1.0, "position": 0, "valid": true},
  "meter_quad.sys1.hightariff": {"interval": 1.0, "position": 0, "valid": true}
}})";

std::int64_t h11()
{
    return QDateTime(QDate(2026, 6, 9), QTime(11, 0), Qt::UTC).toSecsSinceEpoch();
}

DtqPointer reading(std::int64_t second, std::initializer_list<double> v, Quality q = QualityFlags::Ok, long ns = 0)
{
    DtqPointer r = Dtq::create(static_cast<quint32>(v.size()), static_cast<long>(second), ns, q);
    quint32 i = 0;
    for (double x : v) {
        r->setValue(x, i++);
    }
    return r;
}

class MeterLoggers : public loggerstest::LoggersTest
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(qgetenv("TZ"), QByteArray(OX_TEST_ZONE));
        LoggersTest::SetUp();
        delete oxdata::OxData::getInstance(false);
        root.writeFile("/etc/ox/config/measured-values.json", MeterItems);
        store = oxdata::OxData::getInstance(true);
        LoggerTimerService::setManualClock(true);
        clock.set(h11() - 3600);
        ModuleClock::setSource(&clock);
    }
    void TearDown() override
    {
        ModuleClock::setSource(nullptr);
        LoggersTest::TearDown();
        LoggerTimerService::setManualClock(false);
    }

    QJsonArray rows(const QString& logger) const
    {
        QProcess p;
        p.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-B"), QStringLiteral(METER_RECORDS_SCRIPT), databaseFile(), logger});
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            ADD_FAILURE() << "meter_records.py failed: " << p.readAllStandardError().toStdString();
            return QJsonArray();
        }
        return QJsonDocument::fromJson(p.readAllStandardOutput()).array();
    }
    static std::int64_t second(const QJsonValue& row) { return row.toObject()["time"].toArray()[0].toInt(); }
    static double value(const QJsonValue& row, int i = 0) { return row.toObject()["values"].toArray()[i].toDouble(); }
    static int quality(const QJsonValue& row) { return row.toObject()["quality"].toInt(); }

    // The meter logger "meter_p_ht" of the module "meterlog".
    std::unique_ptr<ChannelLoggerMeter> meterLogger(int interval = 3, bool enabled = true)
    {
        set("meterlog.meter_p_ht.measuredvalue.config", "meter_standard.meter_p_qdr14.ht");
        set("meterlog.meter_p_ht.Enabled", enabled);
        set("meterlog.meter_p_ht.LogInterval", interval);
        auto c = std::make_unique<ChannelLoggerMeter>();
        c->setName("meter_p_ht");
        c->setFullName("meterlog.meter_p_ht");
        c->initInterface(nullptr);
        EXPECT_TRUE(c->initialize());
        return c;
    }
    std::unique_ptr<ChannelLoggerSystemMeter> systemLogger(const QByteArray& name)
    {
        set("sysmeterlog." + name + ".sys.config", "meter_quad.sys1.hightariff");
        set("sysmeterlog." + name + ".Enabled", true);
        set("sysmeterlog." + name + ".LogInterval", 3);
        auto c = std::make_unique<ChannelLoggerSystemMeter>();
        c->setName(name);
        c->setFullName("sysmeterlog." + name);
        c->initInterface(nullptr);
        EXPECT_TRUE(c->initialize());
        return c;
    }
    // The interval timer runs out (after the time-out, 10 s) at the given
    // module time.
    void timerRunsOutAt(std::int64_t t)
    {
        clock.set(t);
        LoggerTimerService::advance(10000);
    }

    ManualModuleClock clock;
};

} // namespace

TEST_F(MeterLoggers, TheFirstValueAtOrAfterTheBoundaryIsWrittenStampedWithIt)
{
    auto log = meterLogger();
    ASSERT_TRUE(db.startStopLoggers(true));
    log->slotMeasuredvalue(reading(h11() - 1, {10.0}, QualityFlags::Ok, 500000000));
    EXPECT_EQ(rows("meter_p_ht").size(), 0) << "the first value fixes the first boundary";
    EXPECT_EQ(log->nextLogTime().tv_sec, h11());
    log->slotMeasuredvalue(reading(h11() + 1, {20.0}, 0x40));
    const QJsonArray r = rows("meter_p_ht");
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(second(r[0]), h11());
    EXPECT_EQ(r[0].toObject()["time"].toArray()[1].toInt(), 0);
    EXPECT_EQ(value(r[0]), 20.0);
    EXPECT_EQ(quality(r[0]), 0x40);
    EXPECT_EQ(log->nextLogTime().tv_sec, h11() + 3600);
    EXPECT_EQ(log->getInterval(), 3600.0);
}

TEST_F(MeterLoggers, TheTimerWritesTheLastValueAtTheBoundary)
{
    auto log = meterLogger();
    ASSERT_TRUE(db.startStopLoggers(true));
    log->slotMeasuredvalue(reading(h11() - 5, {7.5}));
    EXPECT_EQ(log->getTimeout(), 10000);
    timerRunsOutAt(h11() + 5);
    const QJsonArray r = rows("meter_p_ht");
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(second(r[0]), h11());
    EXPECT_EQ(value(r[0]), 7.5);
    EXPECT_EQ(quality(r[0]), 0);
}

TEST_F(MeterLoggers, AQuietSourceGetsARecordAtEveryBoundaryWithTheValueHeldBeforeIt)
{
    // 7.5 at 10:30, then nothing until 12:30: the timer, which runs every
    // time-out while the clock moves on, writes 11:00 and 12:00 with 7.5;
    // 99 at 12:30 is the value of 13:00, written by the timer as well.
    auto log = meterLogger();
    ASSERT_TRUE(db.startStopLoggers(true));
    clock.set(h11() - 1800);
    log->slotMeasuredvalue(reading(h11() - 1800, {7.5}));
    auto quietUntil = [&](std::int64_t end) {
        for (std::int64_t t = clock.realtime().tv_sec + 10; t <= end; t += 10) {
            timerRunsOutAt(t);
        }
    };
    quietUntil(h11() + 5400);
    log->slotMeasuredvalue(reading(h11() + 5400, {99.0}));
    quietUntil(h11() + 7300);
    const QJsonArray r = rows("meter_p_ht");
    ASSERT_EQ(r.size(), 3);
    const std::int64_t times[] = {h11(), h11() + 3600, h11() + 7200};
    const double values[] = {7.5, 7.5, 99.0};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(second(r[i]), times[i]) << i;
        EXPECT_EQ(value(r[i]), values[i]) << i;
        EXPECT_EQ(quality(r[i]), 0) << i;
    }
}

TEST_F(MeterLoggers, AFlaggedValueRestartsTheInterval)
{
    for (const Quality flag : {QualityFlags::ModuleReset, QualityFlags::ClockChanged}) {
        db.startStopLoggers(false);
        auto log = meterLogger();
        ASSERT_TRUE(db.startStopLoggers(true));
        const int before = rows("meter_p_ht").size();
        log->slotMeasuredvalue(reading(h11() - 1800, {1.0}));
        log->slotMeasuredvalue(reading(h11() + 1800, {2.0}, flag));
        EXPECT_EQ(rows("meter_p_ht").size(), before) << "nothing written for the boundary before it";
        EXPECT_EQ(log->nextLogTime().tv_sec, h11() + 3600);
        EXPECT_EQ(log->lastValue(), 2.0);
        log->slotMeasuredvalue(reading(h11() + 3601, {3.0}));
        const QJsonArray r = rows("meter_p_ht");
        ASSERT_EQ(r.size(), before + 1);
        EXPECT_EQ(second(r[before]), h11() + 3600);
        EXPECT_EQ(value(r[before]), 3.0);
    }
}

TEST_F(MeterLoggers, SecondAndMinuteRulesRunNoTimer)
{
    for (const int interval : {1, 2}) {
        db.startStopLoggers(false);
        auto log = meterLogger(interval);
        ASSERT_TRUE(db.startStopLoggers(true));
        EXPECT_EQ(log->getTimeout(), 0) << interval;
        const std::int64_t t = h11() + 30;
        log->slotMeasuredvalue(reading(t, {1.0}, QualityFlags::Ok, 200000000));
        log->slotMeasuredvalue(reading(t + 40, {2.0}, QualityFlags::Ok, 200000000));
        clock.set(t + 100);
        LoggerTimerService::advance(600000);
        EXPECT_EQ(log->intervalCalculator().timer().getExpiryCount(), 0u) << interval;
        const QJsonArray r = rows("meter_p_ht");
        ASSERT_FALSE(r.isEmpty());
        const QJsonObject last = r.last().toObject();
        if (interval == 2) {
            EXPECT_EQ(last["time"].toArray()[0].toInt(), h11() + 60);
            EXPECT_EQ(last["time"].toArray()[1].toInt(), 0);
        } else {
            // Second rule: one second after the first value, to the nanosecond.
            EXPECT_EQ(last["time"].toArray()[0].toInt(), t + 1);
            EXPECT_EQ(last["time"].toArray()[1].toInt(), 200000000);
        }
        EXPECT_EQ(value(r.last()), 2.0);
    }
    // Back to an hourly rule: the timer runs again.
    set("meterlog.meter_p_ht.LogInterval", 3);
    auto log = meterLogger(3);
    EXPECT_EQ(log->getTimeout(), 10000);
}

TEST_F(MeterLoggers, AGapIsCaughtUpOneBoundaryPerValue)
{
    auto log = meterLogger();
    ASSERT_TRUE(db.startStopLoggers(true));
    log->slotMeasuredvalue(reading(h11() - 1, {1.0}));
    for (int i = 0; i < 3; ++i) {
        log->slotMeasuredvalue(reading(h11() + 3 * 3600 + 10 + i, {10.0 + i}));
    }
    const QJsonArray r = rows("meter_p_ht");
    ASSERT_EQ(r.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(second(r[i]), h11() + i * 3600);
        EXPECT_EQ(value(r[i]), 10.0 + i);
    }
}

TEST_F(MeterLoggers, ATimerRunBeyondTheClockChangeLimitStartsAnew)
{
    auto log = meterLogger();
    ASSERT_TRUE(db.startStopLoggers(true));
    log->slotMeasuredvalue(reading(h11() - 5, {7.0}));
    timerRunsOutAt(h11() + 16); // 21 s after the value: more than twice the time-out
    EXPECT_EQ(rows("meter_p_ht").size(), 0);
    EXPECT_EQ(log->nextLogTime().tv_sec, h11() + 3600) << "the interval starts at the timer run";
    log->slotMeasuredvalue(reading(h11() + 3601, {8.0}));
    const QJsonArray r = rows("meter_p_ht");
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(second(r[0]), h11() + 3600);
}

// The clock set back an hour at 11:30, after the record of 11:00: the
// boundary comes again, and its second record says why: ClockChanged, kept
// from the timer run (a quiet source) or the flagged value (a source that
// goes on) that saw the step until the record is written; the record after
// it is plain again.
TEST_F(MeterLoggers, TheRecordAfterTheClockWasSetBackCarriesClockChanged)
{
    for (const bool quiet : {true, false}) {
        SCOPED_TRACE(quiet ? "a quiet source" : "a source that goes on");
        db.startStopLoggers(false);
        ASSERT_TRUE(db.deleteAllLoggers());
        auto log = meterLogger();
        ASSERT_TRUE(db.startStopLoggers(true));
        clock.set(h11() - 1800);
        log->slotMeasuredvalue(reading(h11() - 1800, {7.5}));
        // Every 10 s of the clock: a timer run, or a value (flagged at the step).
        auto run = [&](std::int64_t from, std::int64_t to, std::int64_t stepAt) {
            for (std::int64_t t = from; t <= to; t += 10) {
                if (quiet) {
                    timerRunsOutAt(t);
                } else {
                    clock.set(t);
                    log->slotMeasuredvalue(
                        reading(t, {7.5}, t == stepAt ? QualityFlags::ClockChanged : QualityFlags::Ok));
                }
            }
        };
        run(h11() - 1790, h11() + 1800, 0);
        ASSERT_EQ(rows("meter_p_ht").size(), 1);
        run(h11() - 1790, h11() + 1800, h11() - 1790); // back at 10:30:10
        run(h11() + 1810, h11() + 3610, 0);
        const QJsonArray r = rows("meter_p_ht");
        ASSERT_EQ(r.size(), 3);
        const std::int64_t times[] = {h11(), h11(), h11() + 3600};
        const int qualities[] = {0, int(QualityFlags::ClockChanged), 0};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(second(r[i]), times[i]) << i;
            EXPECT_EQ(quality(r[i]), qualities[i]) << i;
        }
    }
}

// A daily logger in a zone set anew (the clock channel's link replaced and
// read again, as in a root whose TZ names the link): the boundary that
// waits moves to the next midnight of the new zone, 15:00 UTC for Tokyo,
// and its record is written there.
TEST_F(MeterLoggers, ADailyBoundaryMovesWithTheZone)
{
    FollowedZone zone;
    ASSERT_TRUE(zone.set("UTC"));
    auto log = meterLogger(4);
    ASSERT_TRUE(db.startStopLoggers(true));
    log->slotMeasuredvalue(reading(h11(), {1.0}));
    EXPECT_EQ(log->nextLogTime().tv_sec, h11() + 13 * 3600);
    log->slotMeasuredvalue(reading(h11() + 60, {2.0}, QualityFlags::ClockChanged));
    ASSERT_TRUE(zone.set("Asia/Tokyo"));
    for (std::int64_t t = h11() + 3600; t <= h11() + 4 * 3600 + 60; t += 600) {
        log->slotMeasuredvalue(reading(t, {3.0}));
    }
    EXPECT_EQ(log->nextLogTime().tv_sec, h11() + 4 * 3600 + 86400);
    const QJsonArray r = rows("meter_p_ht");
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(second(r[0]), h11() + 4 * 3600);
    EXPECT_EQ(quality(r[0]), int(QualityFlags::ClockChanged));
}

TEST_F(MeterLoggers, AResetDeletesTheDataAndKeepsTheInterval)
{
    auto log = meterLogger();
    ASSERT_TRUE(db.startStopLoggers(true));
    log->slotMeasuredvalue(reading(h11() - 3601, {1.0}));
    log->slotMeasuredvalue(reading(h11() - 3599, {2.0}));
    ASSERT_EQ(rows("meter_p_ht").size(), 1);
    log->slotMeasuredvalue(reading(h11() - 100, {3.0}));
    log->slotReset(EtqPointer(Etq::create(0, static_cast<long>(h11() - 50), 0, QualityFlags::Ok)));
    EXPECT_EQ(rows("meter_p_ht").size(), 0) << "the logger's current data is deleted";
    EXPECT_EQ(log->nextLogTime().tv_sec, h11()) << "the interval continues";
    EXPECT_EQ(auditTexts(), QStringList({"Reset values of meter_p_ht"}));
    EXPECT_EQ(auditTexts("user").size(), 1);
    log->slotMeasuredvalue(reading(h11() + 1, {4.0}));
    const QJsonArray r = rows("meter_p_ht");
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(second(r[0]), h11());
    EXPECT_EQ(value(r[0]), 4.0);
}

TEST_F(MeterLoggers, DisabledWritesNothingByValueOrTimer)
{
    auto log = meterLogger(3, false);
    ASSERT_TRUE(db.startStopLoggers(true));
    log->slotMeasuredvalue(reading(h11() - 5, {1.0}));
    log->slotMeasuredvalue(reading(h11() + 1, {2.0}));
    EXPECT_EQ(rows("meter_p_ht").size(), 0);

    // Enabled: a value starts the interval; disabled again, the timer
    // closes the interval without writing and the boundary moves on.
    set("meterlog.meter_p_ht.Enabled", true);
    log->setGlobalConfigChangedFlag();
    log->slotMeasuredvalue(reading(h11() + 3595, {3.0}));
    set("meterlog.meter_p_ht.Enabled", false);
    log->setGlobalConfigChangedFlag();
    timerRunsOutAt(h11() + 3605);
    EXPECT_EQ(rows("meter_p_ht").size(), 0);
    EXPECT_EQ(log->nextLogTime().tv_sec, h11() + 7200);
}

TEST_F(MeterLoggers, TheLockedResetRacesTheTimer)
{
    // A reset in the module's thread while the library runs the interval
    // timer: both take the logger's mutex, so neither sees the other half
    // done.
    auto log = meterLogger();
    ASSERT_TRUE(db.startStopLoggers(true));
    log->slotMeasuredvalue(reading(h11() - 5, {1.0}));
    clock.set(h11() + 5);
    std::atomic<bool> done {false};
    QThread* resetter = QThread::create([&] {
        for (int i = 0; i < 200; ++i) {
            log->slotReset(EtqPointer(Etq::create(0, static_cast<long>(h11()), 0, QualityFlags::Ok)));
        }
        done = true;
    });
    resetter->start();
    while (!done) {
        log->slotMeasuredvalue(reading(h11() - 4, {1.0}));
        LoggerTimerService::advance(10000);
    }
    resetter->wait();
    delete resetter;
    EXPECT_EQ(auditTexts().size(), 200);
}

// ---- system meter logger ----

TEST_F(MeterLoggers, TheSystemMeterLoggerWritesTheFourValues)
{
    auto log = systemLogger("sysmeter1");
    ASSERT_TRUE(db.startStopLoggers(true));
    log->slotSys(reading(h11() - 10, {1.0, 2.0, 3.0, 4.0}));
    log->slotSys(reading(h11() + 1, {5.5, 6.5, 7.5, 8.5}, 0x40));
    const QJsonArray r = rows("sysmeter1");
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(second(r[0]), h11());
    EXPECT_EQ(quality(r[0]), 0x40);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(value(r[0], i), 5.5 + i);
    }
    const int before = errors();
    log->slotSys(reading(h11() + 2, {1.0, 2.0, 3.0}));
    log->slotSys(DtqPointer());
    EXPECT_EQ(errors(), before + 2) << "a short record and an empty input";
}

TEST_F(MeterLoggers, ATimerRunBeforeAnyValueWritesFourZeros)
{
    auto log = systemLogger("sysmeter1");
    ASSERT_TRUE(db.startStopLoggers(true));
    // The resets arm the interval timer; the first run fixes the boundary.
    log->slotReset(EtqPointer(Etq::create(0, static_cast<long>(h11() - 15), 0, QualityFlags::Ok)));
    timerRunsOutAt(h11() - 5);
    EXPECT_EQ(log->nextLogTime().tv_sec, h11());
    log->slotReset(EtqPointer(Etq::create(0, static_cast<long>(h11() - 4), 0, QualityFlags::Ok)));
    timerRunsOutAt(h11() + 5);
    const QJsonArray r = rows("sysmeter1");
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(second(r[0]), h11());
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(value(r[0], i), 0.0);
    }
}

TEST_F(MeterLoggers, SelectiveResetsReachAllOrTheNamedLogger)
{
    oxtest::LogCapture capture;
    const int before = errors();
    auto one = systemLogger("sysmeter1");
    auto three = systemLogger("sysmeter3");
    auto big = systemLogger("sysmeter101");
    EXPECT_EQ(errors(), before + 1);
    EXPECT_EQ(capture.count("Channel Index must be from 1...100 current index:101 reset will not work properly"), 1)
        << capture.dump();
    EXPECT_EQ(big->channelIndex(), 101);
    ASSERT_TRUE(db.startStopLoggers(true));

    struct Case
    {
        ItqPointer command;
        QStringList audit; // the entries it adds
    };
    const auto word = [](quint32 v) {
        ItqPointer r = Itq::create(1, static_cast<long>(h11()), 0, QualityFlags::Ok);
        r->setValue(v, 0);
        return r;
    };
    const Case cases[] = {
        {word(0xFFFFFFFFu), {"Reset values of all sysmeter[*]"}},
        {word(3), {"Reset values of sysmeter3"}},
        {ItqPointer(), {}}, // counts as 0
        {word(101), {"Reset values of sysmeter101"}},
        {word(7), {}},
    };
    for (const Case& c : cases) {
        const int entries = auditTexts().size();
        for (auto* l : {static_cast<ChannelLoggerSystemMeter*>(one.get()), three.get(), big.get()}) {
            l->slotSelective_reset(c.command);
        }
        EXPECT_EQ(auditTexts().mid(entries), c.audit);
    }
    one->slotReset(EtqPointer(Etq::create(0, static_cast<long>(h11()), 0, QualityFlags::Ok)));
    EXPECT_EQ(auditTexts().last(), "Reset values of sysmeter1");
}
