// The value, mean and harmonics loggers on a real logger database: what
// they log and when, read back with Python's sqlite3 and struct; their
// configuration, resets, stops, audit entries and error reports.

#include "LoggersTestSupport.h"

#include "ChannelLoggerHarmonics.h"
#include "ChannelLoggerMean.h"
#include "ChannelLoggerVtq.h"
#include "LoggerModules.h"

#include <MoCaFactory.h>
#include <QualityFlags.h>
#include <XtqTypes.h>

#include <QMetaType>

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <vector>

using loggerstest::LoggersTest;

namespace {

// The fixed 250000000 is the nanosecond part of the time; the test of the module reset record
// expects it back from the database.
VtqPointer values(int second, const std::vector<float>& v, Quality quality = QualityFlags::Ok)
{
    VtqPointer r = Vtq::create(static_cast<quint32>(v.size()), second, 250000000, quality);
    for (std::size_t i = 0; i < v.size(); ++i) {
        r->setValue(v[i], static_cast<quint32>(i));
    }
    return r;
}

// Unpacks the "values" array of one decoded record. A row without that array gives an empty
// vector, on which the at() calls in the logger descriptions below throw, so the test fails
// instead of reading past the end.
std::vector<double> numbers(const QJsonValue& row)
{
    std::vector<double> out;
    for (const QJsonValue& v : row.toObject().value("values").toArray()) {
        out.push_back(v.toDouble());
    }
    return out;
}

// What the three loggers differ in, for the cases they share: the record
// an input value arrives in and where the logged record keeps it.
struct VtqLogger
{
    using Channel = ChannelLoggerVtq;
    // The module name is the first part of both the configuration keys and the channel's full
    // name.
    static constexpr const char* kModule = "vtqlog";
    static constexpr bool kStopsOnce = true;
    static VtqPointer input(int second, float v, Quality q = QualityFlags::Ok) { return values(second, {v}, q); }
    static double logged(const QJsonValue& row) { return numbers(row).at(0); }
};
struct MeanLogger
{
    using Channel = ChannelLoggerMean;
    static constexpr const char* kModule = "meanlog";
    static constexpr bool kStopsOnce = false;
    // The input order is mean, minimum, maximum, while the record keeps minimum, mean, maximum.
    // For v = 3 the input is 3, 2, 4 and the logged record 2, 3, 4, so logged() finds v at
    // position 1.
    static VtqPointer input(int second, float v, Quality q = QualityFlags::Ok)
    {
        return values(second, {v, v - 1.0f, v + 1.0f}, q);
    }
    static double logged(const QJsonValue& row) { return numbers(row).at(1); }
};
struct HarmonicsLogger
{
    using Channel = ChannelLoggerHarmonics;
    static constexpr const char* kModule = "harmlog";
    static constexpr bool kStopsOnce = true;
    // The order is kept here, so v stays at position 0. The two further values differ from v so
    // that a shifted copy would show.
    static VtqPointer input(int second, float v, Quality q = QualityFlags::Ok)
    {
        return values(second, {v, v + 1.0f, v + 2.0f}, q);
    }
    static double logged(const QJsonValue& row) { return numbers(row).at(0); }
};

template <typename T>
class LoggerChannels : public LoggersTest
{
protected:
    using Channel = typename T::Channel;

    // The base class sets up first, then the keys are written, so that they are in place before a
    // test creates its logger. A test that needs other settings overwrites single keys ahead of
    // make() or announces the change afterwards.
    void SetUp() override
    {
        LoggersTest::SetUp();
        mModule = QByteArray(T::kModule);
        configure({{".measuredvalue.config", "rms.rms.out.U1N"}, {".Enabled", true}, {".maxFileSize", 160000u}});
    }

    // For the suffix ".Enabled" and the value logger this gives "vtqlog.u1n.Enabled".
    QByteArray key(const char* suffix) const { return mModule + ".u1n" + suffix; }
    void configure(std::initializer_list<std::pair<const char*, QVariant>> keys)
    {
        for (const auto& k : keys) {
            set(key(k.first), k.second);
        }
    }
    // The channel name is u1n for all three logger classes, which lets rows() look the records up
    // by one name; just the full name carries the module. initialize is left to the test.
    std::unique_ptr<Channel> make()
    {
        auto c = std::make_unique<Channel>();
        c->setName("u1n");
        c->setFullName(mModule + ".u1n");
        c->initInterface(nullptr);
        return c;
    }
    // A changed configuration, announced as the core system announces it.
    void announce(Channel& c) { c.setGlobalConfigChangedFlag(); }
    QJsonArray rows() const { return records(QStringLiteral("u1n")); }

    QByteArray mModule;
};

using Loggers = ::testing::Types<VtqLogger, MeanLogger, HarmonicsLogger>;
// Each test below runs once per description. A further logger needs a struct with Channel,
// kModule, kStopsOnce, input and logged to join the list.
TYPED_TEST_SUITE(LoggerChannels, Loggers);

} // namespace

// An announced change is taken when the next value arrives, and before the logger decides whether
// to write it. Hence a disabled logger still follows its configuration, and the record that
// arrives with the switch to enabled is itself logged.
TYPED_TEST(LoggerChannels, DisabledWritesNothingButTakesTheConfiguration)
{
    this->configure({{".Enabled", false}, {".maxFileSize", 4000u}});
    auto logger = this->make();
    ASSERT_TRUE(logger->initialize());
    ASSERT_TRUE(this->db.startStopLoggers(true));
    logger->slotMeasuredvalue(TypeParam::input(100, 1.0f));
    EXPECT_EQ(logger->mMaxFileSize.load(), 4000);
    this->configure({{".maxFileSize", 8000u}});
    this->announce(*logger);
    logger->slotMeasuredvalue(TypeParam::input(101, 2.0f));
    EXPECT_EQ(logger->mMaxFileSize.load(), 8000) << "taken while disabled";
    EXPECT_EQ(this->rows().size(), 0);

    this->configure({{".Enabled", true}});
    this->announce(*logger);
    // Of the three records only this one is expected in the database; the two received while
    // disabled are not written later.
    logger->slotMeasuredvalue(TypeParam::input(102, 3.0f));
    const QJsonArray rows = this->rows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(TypeParam::logged(rows[0]), 3.0);
}

// The ModuleReset bit is enough to skip a record, whatever other quality bits are set with it. The
// record that follows keeps its own quality, seconds and nanoseconds.
TYPED_TEST(LoggerChannels, AModuleResetRecordIsSkippedAndTheNextWritten)
{
    auto logger = this->make();
    ASSERT_TRUE(logger->initialize());
    ASSERT_TRUE(this->db.startStopLoggers(true));
    logger->slotMeasuredvalue(TypeParam::input(100, 1.0f, QualityFlags::ModuleReset | 0x40u));
    logger->slotMeasuredvalue(TypeParam::input(101, 2.0f, 0x40u));
    const QJsonArray rows = this->rows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(TypeParam::logged(rows[0]), 2.0);
    EXPECT_EQ(rows[0].toObject().value("quality").toInt(), 0x40);
    EXPECT_EQ(rows[0].toObject().value("time").toArray()[0].toInt(), 101);
    EXPECT_EQ(rows[0].toObject().value("time").toArray()[1].toInt(), 250000000);
}

// Before the library has started the logger, a value is dropped and the announced change stays
// pending. It is not lost: after the start the first value takes it without a second announcement.
TYPED_TEST(LoggerChannels, ALoggerNotStartedIgnoresValuesAndConfiguration)
{
    auto logger = this->make();
    ASSERT_TRUE(logger->initialize());
    // initialize has already read the size written by SetUp, so this is the value that must
    // survive until the start.
    EXPECT_EQ(logger->mMaxFileSize.load(), 160000);
    this->configure({{".maxFileSize", 4000u}});
    this->announce(*logger);
    logger->slotMeasuredvalue(TypeParam::input(100, 1.0f));
    EXPECT_EQ(logger->mMaxFileSize.load(), 160000);

    ASSERT_TRUE(this->db.startStopLoggers(true));
    logger->slotMeasuredvalue(TypeParam::input(101, 2.0f));
    EXPECT_EQ(logger->mMaxFileSize.load(), 4000);
    ASSERT_EQ(this->rows().size(), 1);
    EXPECT_EQ(TypeParam::logged(this->rows()[0]), 2.0);
}

// A series belongs to one measured item. The record that arrives with the change already goes into
// the new series, and the one after it stays there, so three records give two series.
TYPED_TEST(LoggerChannels, AChangedMeasuredValueOpensANewSeriesAtTheNextRecord)
{
    auto logger = this->make();
    ASSERT_TRUE(logger->initialize());
    ASSERT_TRUE(this->db.startStopLoggers(true));
    logger->slotMeasuredvalue(TypeParam::input(100, 1.0f));
    this->configure({{".measuredvalue.config", "rms.rms.out.U2N"}});
    this->announce(*logger);
    logger->slotMeasuredvalue(TypeParam::input(101, 2.0f));
    logger->slotMeasuredvalue(TypeParam::input(102, 3.0f));
    EXPECT_EQ(logger->getConfiguratedMeasuredTypeId(), QStringLiteral("rms.rms.out.U2N"));

    const QJsonArray rows = this->rows();
    ASSERT_EQ(rows.size(), 3);
    const QJsonObject first = rows[0].toObject();
    const QJsonObject second = rows[1].toObject();
    EXPECT_EQ(first.value("item").toString(), QStringLiteral("rms.rms.out.U1N"));
    EXPECT_EQ(first.value("reason").toString(), QStringLiteral("start"));
    EXPECT_NE(second.value("series").toInt(), first.value("series").toInt());
    EXPECT_EQ(second.value("item").toString(), QStringLiteral("rms.rms.out.U2N"));
    // The reason tells why a series was opened: "start" for the first one of a logger, "measured
    // item" after a change of the item.
    EXPECT_EQ(second.value("reason").toString(), QStringLiteral("measured item"));
    EXPECT_EQ(rows[2].toObject().value("series").toInt(), second.value("series").toInt());
}

// initialize succeeds even with such an item; the effect shows when a value arrives, as no row is
// written. The second half reaches the same state by an announced change in a running logger.
TYPED_TEST(LoggerChannels, AnItemTheStoreDoesNotDescribeAsValidIsNotLogged)
{
    this->configure({{".measuredvalue.config", "rms.rms.out.invalid"}});
    auto logger = this->make();
    ASSERT_TRUE(logger->initialize());
    ASSERT_TRUE(this->db.startStopLoggers(true));
    logger->slotMeasuredvalue(TypeParam::input(100, 1.0f));
    this->configure({{".measuredvalue.config", "rms.rms.out.nowhere"}});
    this->announce(*logger);
    logger->slotMeasuredvalue(TypeParam::input(101, 1.0f));
    EXPECT_EQ(this->rows().size(), 0);
}

// A negative index differs from one beyond the record: here a record is written with zeros in all
// its values, whereas an index past the end is reported and nothing is written. The input 7 makes
// sure that a zero does not come from the input.
TYPED_TEST(LoggerChannels, ANegativeIndexLogsZero)
{
    auto logger = this->make();
    ASSERT_TRUE(logger->initialize());
    ASSERT_TRUE(this->db.startStopLoggers(true));
    logger->mMeasuredvalue.mValueIndex = -1;
    logger->slotMeasuredvalue(TypeParam::input(100, 7.0f));
    const QJsonArray rows = this->rows();
    ASSERT_EQ(rows.size(), 1);
    for (double v : numbers(rows[0])) {
        EXPECT_EQ(v, 0.0);
    }
}

// A reset removes the records but leaves the logger running. The next value opens a new series,
// and its reason "deleted" tells it apart from a first start.
TYPED_TEST(LoggerChannels, AResetDeletesTheSeries)
{
    auto logger = this->make();
    ASSERT_TRUE(logger->initialize());
    ASSERT_TRUE(this->db.startStopLoggers(true));
    logger->slotMeasuredvalue(TypeParam::input(100, 1.0f));
    logger->slotMeasuredvalue(TypeParam::input(101, 2.0f));
    ASSERT_EQ(this->rows().size(), 2);
    logger->slotReset(Etq::create(0, 102, 0));
    EXPECT_EQ(this->rows().size(), 0);
    logger->slotMeasuredvalue(TypeParam::input(103, 3.0f));
    const QJsonArray rows = this->rows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].toObject().value("reason").toString(), QStringLiteral("deleted"));
}

// stop may be called more than once. The close count of the cache timer shows whether the second
// call did the work again.
TYPED_TEST(LoggerChannels, StopClosesTheCacheTimer)
{
    auto logger = this->make();
    ASSERT_TRUE(logger->initialize());
    logger->stop();
    EXPECT_TRUE(logger->mCache.mCacheTimer.isClosed());
    logger->stop();
    // The value and harmonics loggers act on the first call only; the mean
    // logger at every call.
    EXPECT_EQ(logger->mCache.mCacheTimer.getCloseCount(), TypeParam::kStopsOnce ? 1u : 2u);
}

// Without the limit a wrong index would raise an error at every record. Taking a configuration
// allows the report once more, so a fault that persists shows up again after a change.
TYPED_TEST(LoggerChannels, ARecordWithoutAValueAtTheIndexIsReportedOncePerConfiguration)
{
    auto logger = this->make();
    ASSERT_TRUE(logger->initialize());
    ASSERT_TRUE(this->db.startStopLoggers(true));
    // Index 3 lies beyond the input of all three loggers, which hold one or three values. The
    // index set here outlasts the new configuration below, as the third record is refused with the
    // same number.
    logger->mMeasuredvalue.mValueIndex = 3;
    oxtest::LogCapture log;
    const int before = this->errors();
    logger->slotMeasuredvalue(TypeParam::input(100, 1.0f));
    logger->slotMeasuredvalue(TypeParam::input(101, 1.0f));
    EXPECT_EQ(log.count("none at the connection's index 3", log4cxx::Level::getError()), 1) << log.dump();
    EXPECT_EQ(this->errors(), before + 1);
    this->configure({{".maxFileSize", 4000u}});
    this->announce(*logger);
    logger->slotMeasuredvalue(TypeParam::input(102, 1.0f));
    EXPECT_EQ(log.count("none at the connection's index 3"), 2);
    EXPECT_EQ(this->rows().size(), 0);
}

// These are the calls by which the library asks a channel about itself. getDataMeasType answers
// for the item it is given, not just for the configured one: U2N is described although the channel
// logs U1N.
TYPED_TEST(LoggerChannels, TheLibrarysCallsAnswerWithTheChannelAndItsItem)
{
    auto logger = this->make();
    ASSERT_TRUE(logger->initialize());
    EXPECT_EQ(logger->getLoggerName(), QStringLiteral("u1n"));
    EXPECT_EQ(logger->getConfiguratedMeasuredTypeId(), QStringLiteral("rms.rms.out.U1N"));
    EXPECT_DOUBLE_EQ(logger->getInterval(), 0.2);
    EXPECT_TRUE(logger->getDataMeasType(QStringLiteral("rms.rms.out.U2N")).isValid());
    EXPECT_EQ(logger->getDataMeasType(QStringLiteral("rms.rms.out.U2N")).position(), 2);
    EXPECT_EQ(logger->mLoggerSetting, 30);
    EXPECT_FALSE(logger->isMobile());
}

// ---- the value logger ----

TEST_F(LoggersTest, EveryLoggerClassIsCreatedByItsName)
{
    // Registration must come first, since QMetaType::type knows a class by name only after it has
    // been registered and returns UnknownType otherwise.
    EXPECT_EQ(loggermodules::registerLoggerModuleClasses(), 6);
    for (const char* name : {"ChannelLoggerVtq", "ChannelLoggerMean", "ChannelLoggerHarmonics",
                             "ChannelLoggersControl"}) {
        const int id = QMetaType::type(name);
        ASSERT_NE(id, QMetaType::UnknownType) << name;
        // The caller owns the created item. The class name is read from its meta object, so an id
        // that leads to a different class would be noticed.
        std::unique_ptr<MoCaItem> item(mocafactory::createMoCaItem(id));
        ASSERT_NE(item, nullptr) << name;
        EXPECT_STREQ(item->metaObject()->className(), name);
    }
}

// EnabledStartStop makes the logger a mobile one. The flag is fixed before the start; changing it
// in a started logger has no effect, even when the change is announced and initialize is called
// again.
TEST_F(LoggersTest, TheValueLoggerTakesTheMobileFlagAtInitialisationOnly)
{
    set("vtqlog.u1n.measuredvalue.config", "rms.rms.out.U1N");
    set("vtqlog.u1n.EnabledStartStop", true);
    ChannelLoggerVtq logger;
    logger.setName("u1n");
    logger.setFullName("vtqlog.u1n");
    logger.initInterface(nullptr);
    ASSERT_TRUE(logger.initialize());
    EXPECT_TRUE(logger.isMobile());
    // In mobile operation the cache has no capacity.
    EXPECT_EQ(logger.getCache().getCapacity(), 0);

    // Once the library has started it, initialize does nothing more.
    ASSERT_TRUE(db.startStopLoggers(true));
    set("vtqlog.u1n.EnabledStartStop", false);
    logger.setGlobalConfigChangedFlag();
    // The call still returns true although it does nothing, so the return value alone does not say
    // that the configuration was read again.
    EXPECT_TRUE(logger.initialize());
    EXPECT_TRUE(logger.isMobile());
}

// With index 1 the middle one of three values is logged and the other two are ignored. The raw row
// is checked as well as the decoded one, because the value is also stored in a column of its own.
TEST_F(LoggersTest, TheValueLoggerWritesTheValueAtTheConnectionsIndex)
{
    set("vtqlog.u1n.measuredvalue.config", "rms.rms.out.U1N");
    set("vtqlog.u1n.Enabled", true);
    ChannelLoggerVtq logger;
    logger.setName("u1n");
    logger.setFullName("vtqlog.u1n");
    logger.initInterface(nullptr);
    ASSERT_TRUE(logger.initialize());
    ASSERT_TRUE(db.startStopLoggers(true));
    logger.mMeasuredvalue.mValueIndex = 1;
    logger.slotMeasuredvalue(values(100, {230.0f, 231.5f, 229.0f}, 0x40u));
    const QJsonArray rows = records(QStringLiteral("u1n"));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(numbers(rows[0]), (std::vector<double> {231.5}));
    const QJsonArray raw = query("SELECT length(data) AS n, value FROM records");
    ASSERT_EQ(raw.size(), 1);
    // 16 bytes for one value. The mean logger's 24 bytes for three and the harmonics logger's 216
    // for 51 fit this at four bytes a value.
    EXPECT_EQ(raw[0].toObject().value("n").toInt(), 16);
    EXPECT_EQ(raw[0].toObject().value("value").toDouble(), 231.5);
    logger.slotReset(Etq::create(0, 101, 0));
    EXPECT_EQ(records(QStringLiteral("u1n")).size(), 0);
    EXPECT_TRUE(auditTexts().isEmpty()) << "a value logger's reset writes no audit entry";
}

TEST_F(LoggersTest, AClockSetBackAnHourUnderRunningValueAndMeanLoggersLosesNoRecord)
{
    // Both loggers wrote with the clock an hour ahead (an RTC that booted in
    // the future), then the clock is set back: the later records go into a
    // new series of each logger, none is refused.
    set("vtqlog.u1n.measuredvalue.config", "rms.rms.out.U1N");
    set("vtqlog.u1n.Enabled", true);
    set("meanlog.u1n_mean.measuredvalue.config", "rms.rms.out.U1N");
    set("meanlog.u1n_mean.Enabled", true);
    ChannelLoggerVtq value;
    value.setName("u1n");
    value.setFullName("vtqlog.u1n");
    value.initInterface(nullptr);
    ChannelLoggerMean mean;
    mean.setName("u1n_mean");
    mean.setFullName("meanlog.u1n_mean");
    mean.initInterface(nullptr);
    ASSERT_TRUE(value.initialize());
    ASSERT_TRUE(mean.initialize());
    ASSERT_TRUE(db.startStopLoggers(true));
    const int now = static_cast<int>(std::time(nullptr));
    // The third time is about an hour before the second, which closes the first series; the fourth
    // is later than the third and joins it. That gives two series with two records each per
    // logger.
    for (const int t : {now + 3600, now + 3603, now - 2, now + 1}) {
        value.slotMeasuredvalue(values(t, {230.0f}));
        mean.slotMeasuredvalue(values(t, {230.0f, 229.0f, 231.0f}));
    }
    // Both are flushed ahead of the counts, so that the result does not depend on what a cache
    // still holds.
    value.flush();
    mean.flush();
    EXPECT_EQ(records(QStringLiteral("u1n")).size(), 4);
    EXPECT_EQ(records(QStringLiteral("u1n_mean")).size(), 4);
    // One row per logger with the reasons of its series joined by commas. The inner join leaves
    // out a logger without a series, so the row count of 2 also shows that both have written.
    const QJsonArray reasons = query("SELECT l.name AS name, group_concat(s.reason, ',') AS reasons FROM "
                                     "logger_series s JOIN loggers l ON l.id = s.logger_id GROUP BY l.name "
                                     "ORDER BY l.name");
    ASSERT_EQ(reasons.size(), 2);
    for (const QJsonValue& r : reasons) {
        EXPECT_EQ(r.toObject().value("reasons").toString(), QStringLiteral("start,clock changed"))
            << r.toObject().value("name").toString().toStdString();
    }
}

// ---- the mean logger ----

class MeanLoggerTest : public LoggersTest
{
protected:
    void SetUp() override
    {
        LoggersTest::SetUp();
        set("meanlog.u1n.measuredvalue.config", "rms.rms.out.U1N");
        set("meanlog.u1n.Enabled", true);
    }
    // The full name repeats the key prefix used in SetUp; with another name the channel would not
    // find its item.
    std::unique_ptr<ChannelLoggerMean> make()
    {
        auto c = std::make_unique<ChannelLoggerMean>();
        c->setName("u1n");
        c->setFullName("meanlog.u1n");
        c->initInterface(nullptr);
        return c;
    }
};

TEST_F(MeanLoggerTest, TheTripleAtTheIndexGivesMinimumMeanAndMaximum)
{
    struct Case
    {
        std::vector<float> input;
        std::vector<double> logged; // minimum, mean, maximum
    };
    // The input is mean, minimum, maximum. With one or two values there is no complete triple: the
    // mean is logged and both limits are 0, so the 7 of the third case is dropped. Values after
    // the triple are ignored.
    const Case cases[] = {
        {{5.0f, 2.0f, 9.0f}, {2.0, 5.0, 9.0}},
        {{5.0f}, {0.0, 5.0, 0.0}},
        {{5.0f, 7.0f}, {0.0, 5.0, 0.0}},
        {{5.0f, 2.0f, 9.0f, 11.0f}, {2.0, 5.0, 9.0}},
    };
    auto logger = make();
    ASSERT_TRUE(logger->initialize());
    ASSERT_TRUE(db.startStopLoggers(true));
    int second = 100;
    for (const Case& c : cases) {
        logger->slotMeasuredvalue(values(second++, c.input));
    }
    const QJsonArray rows = records(QStringLiteral("u1n"));
    ASSERT_EQ(rows.size(), int(std::size(cases)));
    for (int i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(numbers(rows[i]), cases[i].logged) << "case " << i;
    }
    EXPECT_EQ(query("SELECT DISTINCT length(data) AS n FROM records")[0].toObject().value("n").toInt(), 24);
}

// Unlike the value logger, the mean logger writes an audit entry at a reset. It names the channel
// without its module, while the array loggers give the full name.
TEST_F(MeanLoggerTest, EveryResetActsAndWritesItsAuditEntryUntilTheStop)
{
    auto logger = make();
    ASSERT_TRUE(logger->initialize());
    ASSERT_TRUE(db.startStopLoggers(true));
    const auto input = [](int s) { return values(s, {5.0f, 2.0f, 9.0f}); };
    logger->slotMeasuredvalue(input(100));
    logger->slotReset(Etq::create(0, 101, 0));
    EXPECT_EQ(records(QStringLiteral("u1n")).size(), 0);
    logger->slotMeasuredvalue(input(102));
    logger->slotReset(Etq::create(0, 103, 0));
    EXPECT_EQ(records(QStringLiteral("u1n")).size(), 0) << "the second reset acts again";
    logger->slotMeasuredvalue(input(104));
    logger->stop();
    // After stop the reset neither deletes the record of second 104 nor writes an entry, so three
    // calls leave two entries.
    logger->slotReset(Etq::create(0, 105, 0));
    EXPECT_EQ(records(QStringLiteral("u1n")).size(), 1) << "a reset after the stop does nothing";
    EXPECT_EQ(auditTexts(QStringLiteral("user")),
              (QStringList {QStringLiteral("Reset values of u1n"), QStringLiteral("Reset values of u1n")}));
    // value(0) gives an empty string when there is no line. That parses to an empty object and the
    // checks below fail without an access outside the list.
    const QJsonObject entry = QJsonDocument::fromJson(root.seclogLines().value(0).toUtf8()).object();
    EXPECT_EQ(entry.value("level").toInt(), 5);
    EXPECT_EQ(entry.value("host").toString(), QStringLiteral("localhost"));
}

// An interval of 0 is an error in the log, not a reason to refuse: initialize returns true and
// both records are written.
TEST_F(MeanLoggerTest, AnItemWithoutIntervalIsReportedAtEachInitialisationAndLoggedAllTheSame)
{
    set("meanlog.u1n.measuredvalue.config", "mean.u1n.out");
    oxtest::LogCapture log;
    const int before = errors();
    auto logger = make();
    ASSERT_TRUE(logger->initialize());
    // Checked before the library starts the loggers, which shows that the report comes from
    // initialize.
    EXPECT_EQ(log.count("Interval is 0", log4cxx::Level::getError()), 1);
    EXPECT_EQ(errors(), before + 1);
    ASSERT_TRUE(db.startStopLoggers(true));
    logger->slotMeasuredvalue(values(100, {5.0f, 2.0f, 9.0f}));
    logger->slotMeasuredvalue(values(101, {6.0f, 2.0f, 9.0f}));
    EXPECT_EQ(records(QStringLiteral("u1n")).size(), 2);
    EXPECT_EQ(log.count("Interval is 0"), 1) << "once per initialisation, not per record";

    // A logger of U1N (0.2 s) says nothing.
    log.clear();
    set("meanlog.u2n.measuredvalue.config", "rms.rms.out.U1N");
    // The channel is named u2n but its item is U1N, so it is the item that decides the interval.
    // Initializing is enough for this check; the logger receives no values.
    ChannelLoggerMean other;
    other.setName("u2n");
    other.setFullName("meanlog.u2n");
    other.initInterface(nullptr);
    ASSERT_TRUE(other.initialize());
    EXPECT_EQ(log.count("Interval is 0"), 0);
}

// ---- the harmonics logger ----

class HarmonicsLoggerTest : public LoggersTest
{
protected:
    void SetUp() override
    {
        LoggersTest::SetUp();
        set("harmlog.h1.measuredvalue.config", "rms.rms.out.U1N");
        set("harmlog.h1.Enabled", true);
    }
    std::unique_ptr<ChannelLoggerHarmonics> make()
    {
        auto c = std::make_unique<ChannelLoggerHarmonics>();
        c->setName("h1");
        c->setFullName("harmlog.h1");
        c->initInterface(nullptr);
        return c;
    }
};

// A harmonics record has a fixed 51 places. They are filled from the index on until either the
// input or the places run out, and what remains is 0.
TEST_F(HarmonicsLoggerTest, UpTo51ValuesFromTheIndexOnAreLoggedAndTheRestIsZero)
{
    std::vector<float> three {0.5f, 1.5f, 2.5f};
    std::vector<float> many;
    for (int i = 0; i < 64; ++i) {
        many.push_back(float(i));
    }
    struct Case
    {
        std::vector<float> input;
        int index;
        int firstCopied; // input value of the first logged value, -1: none
        int copied;
    };
    // The 64 values hold their own position. From 0 the first 51 are logged and 13 dropped; from
    // 20 the values 20 to 63 are logged, 64 - 20 = 44, followed by 7 zeros; from -1 nothing is
    // copied and all 51 are 0.
    const Case cases[] = {
        {three, 0, 0, 3},
        {many, 0, 0, 51},
        {many, 20, 20, 44},
        {many, -1, -1, 0},
    };
    auto logger = make();
    ASSERT_TRUE(logger->initialize());
    ASSERT_TRUE(db.startStopLoggers(true));
    int second = 100;
    for (const Case& c : cases) {
        logger->mMeasuredvalue.mValueIndex = c.index;
        logger->slotMeasuredvalue(values(second++, c.input));
    }
    const QJsonArray rows = records(QStringLiteral("h1"));
    ASSERT_EQ(rows.size(), int(std::size(cases)));
    for (int i = 0; i < rows.size(); ++i) {
        const std::vector<double> logged = numbers(rows[i]);
        ASSERT_EQ(logged.size(), 51u);
        for (int k = 0; k < 51; ++k) {
            // The comparison with the copied count comes first, so the start of -1 in the last
            // case is not used as a position.
            const double expected = k < cases[i].copied ? cases[i].input[std::size_t(cases[i].firstCopied + k)] : 0.0;
            EXPECT_EQ(logged[std::size_t(k)], expected) << "case " << i << ", value " << k;
        }
    }
    // 216 bytes are 192 more than the mean logger's 24, which is four bytes for each of the 48
    // further values.
    EXPECT_EQ(query("SELECT DISTINCT length(data) AS n FROM records")[0].toObject().value("n").toInt(), 216);
    EXPECT_EQ(query("SELECT sub_type FROM loggers WHERE name = 'h1'")[0].toObject().value("sub_type").toInt(), 0);
}

// The header value comes from a key of another module, but it is read when the logger takes its
// own configuration. A changed load current thus reaches the header only together with a change
// under the logger's own keys.
TEST_F(HarmonicsLoggerTest, EachConfigurationTakenSetsTheMaximumLoadCurrentAsHeader)
{
    auto logger = make();
    ASSERT_TRUE(logger->initialize());
    // The start value -1 shows that readHeaderParameters has really written the zeros expected
    // below.
    float first = -1.0f;
    float second = -1.0f;
    ASSERT_TRUE(logger->readHeaderParameters(first, second));
    EXPECT_EQ(first, 0.0f) << "no maximum load current in the store";
    EXPECT_EQ(second, 0.0f);

    set("rms.MaxLoadCurrent", 12.5);
    // A change of the rms module is no change of this logger's configuration.
    logger->setGlobalConfigChangedFlag();
    ASSERT_TRUE(db.startStopLoggers(true));
    logger->slotMeasuredvalue(values(100, {1.0f}));
    ASSERT_TRUE(logger->readHeaderParameters(first, second));
    // The change was announced and a value has arrived, yet the header is still 0, because nothing
    // under harmlog.h1 had changed.
    EXPECT_EQ(first, 0.0f);

    set("harmlog.h1.modulExistence", 1);
    // Now a key of this logger differs, so the next value makes it take the configuration and read
    // the 12.5 that has been in the store since the step before.
    logger->setGlobalConfigChangedFlag();
    logger->slotMeasuredvalue(values(101, {1.0f}));
    ASSERT_TRUE(logger->readHeaderParameters(first, second));
    EXPECT_EQ(first, 12.5f);
    EXPECT_TRUE(logger->mHeaderChanged);
    const QJsonArray rows = records(QStringLiteral("h1"));
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[1].toObject().value("header1").toDouble(), 12.5) << "the open series takes the new header";
}
