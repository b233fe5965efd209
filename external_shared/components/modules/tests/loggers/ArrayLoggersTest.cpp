// The mean/min/max array loggers on a real logger database: the groups of
// means, minima and maxima for inputs of 3N, fewer and more values (records
// decoded with Python's struct), refused records, the logbook deleted by a
// reset and a selective reset with its audit entry, the channel index.

#include "LoggersTestSupport.h"

#include "ChannelLoggerMeanMinMaxArray.h"

#include <QualityFlags.h>
#include <XtqTypes.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using loggerstest::LoggersTest;

namespace {

// Ties a logger class to its N, the number of values in one group. The primary template is
// declared without a body, so a class listed in Families without its own specialization fails to
// compile instead of running with a wrong size.
template <typename C>
struct Family;
template <>
struct Family<ChannelLoggerMeanMinMax12>
{
    static constexpr int N = 12;
};
template <>
struct Family<ChannelLoggerMeanMinMax24>
{
    static constexpr int N = 24;
};

template <typename C>
class ArrayLoggers : public LoggersTest
{
protected:
    static constexpr int N = Family<C>::N;

    // Writes the configuration keys under "mmmlog." plus the name before the logger exists,
    // because initialize reads them there. The full name must therefore match the key prefix. The
    // logger is returned uninitialized so that a test can count the errors initialize raises.
    std::unique_ptr<C> make(const QByteArray& name)
    {
        for (const auto& k : std::initializer_list<std::pair<const char*, QVariant>> {
                 {".measuredvalue.config", "rms.rms.out.U1N"}, {".Enabled", true}, {".maxFileSize", 160000u}}) {
            set("mmmlog." + name + k.first, k.second);
        }
        auto c = std::make_unique<C>();
        c->setName(name);
        c->setFullName("mmmlog." + name);
        c->initInterface(nullptr);
        return c;
    }
    // n values 1000 + k at second s.
    static VtqPointer input(int s, int n, Quality q = QualityFlags::Ok)
    {
        VtqPointer r = Vtq::create(static_cast<quint32>(n), s, 0, q);
        for (int k = 0; k < n; ++k) {
            r->setValue(1000.0f + float(k), static_cast<quint32>(k));
        }
        return r;
    }
    // A one-value integer record as slotSelective_reset takes it: a channel number, or 0xFFFFFFFF
    // for all channels.
    static ItqPointer selector(quint32 v)
    {
        ItqPointer r = Itq::create(1, 200, 0);
        r->setValue(v, 0);
        return r;
    }
    // The decoded values of each logged record of a logger.
    std::vector<std::vector<double>> logged(const QString& logger) const
    {
        std::vector<std::vector<double>> out;
        for (const QJsonValue& row : records(logger)) {
            std::vector<double> v;
            for (const QJsonValue& x : row.toObject().value("values").toArray()) {
                v.push_back(x.toDouble());
            }
            out.push_back(v);
        }
        return out;
    }
};

using Families = ::testing::Types<ChannelLoggerMeanMinMax12, ChannelLoggerMeanMinMax24>;
TYPED_TEST_SUITE(ArrayLoggers, Families);

} // namespace

// The three groups lie one after another in the input, spaced by a third of the value count but at
// most N. The logged record has a fixed layout instead: means from 0, minima from N, maxima from
// 2N, with zeros where the input groups were shorter.
TYPED_TEST(ArrayLoggers, TheGroupsFollowTheValueCount)
{
    constexpr int N = TestFixture::N;
    struct Case
    {
        int values;
        int index;
        int c;  // the spacing of the groups
    };
    // For N = 12 these are 36 values (spacing 12), 30 values (30 / 3 = 10), 40 values (13, capped
    // to 12) and 38 values read from index 2, where the groups end exactly at 2 + 36 = 38.
    const Case cases[] = {{3 * N, 0, N}, {3 * N - 6, 0, N - 2}, {3 * N + 4, 0, N}, {3 * N + 2, 2, N}};
    auto logger = this->make("a1");
    ASSERT_TRUE(logger->initialize());
    ASSERT_TRUE(this->db.startStopLoggers(true));
    int s = 100;
    for (const Case& k : cases) {
        logger->mMeasuredvalue.mValueIndex = k.index;
        logger->slotMeasuredvalue(this->input(s++, k.values, 0x40u));
    }
    const auto rows = this->logged(QStringLiteral("a1"));
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE(testing::Message() << cases[r].values << " values from " << cases[r].index);
        ASSERT_EQ(rows[r].size(), std::size_t(3 * N));
        const int c = cases[r].c, i = cases[r].index;
        // With N = 12 and 30 values, means 0 to 9 are 1000 to 1009, minima 1010 to 1019 and maxima
        // 1020 to 1029; places 10 and 11 of each group stay 0. From index 2 with 38 values the
        // groups start at 1002, 1014 and 1026.
        for (int j = 0; j < N; ++j) {
            const bool used = j < c;
            EXPECT_EQ(rows[r][j], used ? 1000.0 + i + j : 0.0) << "mean " << j;
            EXPECT_EQ(rows[r][N + j], used ? 1000.0 + i + c + j : 0.0) << "minimum " << j;
            EXPECT_EQ(rows[r][2 * N + j], used ? 1000.0 + i + 2 * c + j : 0.0) << "maximum " << j;
        }
    }
    EXPECT_EQ(this->records(QStringLiteral("a1"))[0].toObject().value("quality").toInt(), 0x40);
}

// Three grounds for refusal: a time of 0, the ModuleReset quality and groups that run past the end
// of the record. The final record shows that a refusal does not block the logger.
TYPED_TEST(ArrayLoggers, RefusedRecords)
{
    constexpr int N = TestFixture::N;
    auto logger = this->make("a1");
    ASSERT_TRUE(logger->initialize());
    ASSERT_TRUE(this->db.startStopLoggers(true));
    oxtest::LogCapture log;
    int before = this->errors();
    logger->slotMeasuredvalue(this->input(0, 3 * N));
    EXPECT_EQ(this->errors(), before + 1);
    EXPECT_TRUE(log.contains("a1: UTC = 0")) << log.dump();
    logger->slotMeasuredvalue(this->input(100, 3 * N, QualityFlags::ModuleReset));
    // Groups beyond the record: not logged, reported once.
    logger->mMeasuredvalue.mValueIndex = 1;
    // The baseline is taken again because the UTC error above has already been counted. From index
    // 1 the groups of 3N values would end at 3N + 1, one past the record; the spacing is not
    // reduced to make them fit.
    before = this->errors();
    logger->slotMeasuredvalue(this->input(101, 3 * N));
    logger->slotMeasuredvalue(this->input(102, 3 * N));
    EXPECT_EQ(this->errors(), before + 1);
    EXPECT_TRUE(this->logged(QStringLiteral("a1")).empty());
    // One value more and the groups fit exactly, so this record is the only one of the five that
    // is logged.
    logger->slotMeasuredvalue(this->input(103, 3 * N + 1));
    EXPECT_EQ(this->logged(QStringLiteral("a1")).size(), 1u);
}

// The channel number is the one at the end of the name, so the selector 2 addresses mmm_2. The
// record counts of all three loggers are compared after each step to show that a reset touches no
// neighbour.
TYPED_TEST(ArrayLoggers, ResetsDeleteTheLogbookAndAreAudited)
{
    constexpr int N = TestFixture::N;
    std::vector<std::unique_ptr<TypeParam>> loggers;
    for (const char* name : {"mmm_1", "mmm_2", "mmm_3"}) {
        loggers.push_back(this->make(name));
        ASSERT_TRUE(loggers.back()->initialize());
    }
    ASSERT_TRUE(this->db.startStopLoggers(true));
    const auto fill = [&](int s) {
        for (auto& l : loggers) {
            l->slotMeasuredvalue(this->input(s, 3 * N));
        }
    };
    const auto counts = [&] {
        std::vector<std::size_t> n;
        for (const char* name : {"mmm_1", "mmm_2", "mmm_3"}) {
            n.push_back(this->logged(QString::fromLatin1(name)).size());
        }
        return n;
    };
    fill(100);
    fill(101);

    loggers[1]->slotSelective_reset(this->selector(7)); // no channel 7
    EXPECT_EQ(counts(), (std::vector<std::size_t> {2, 2, 2}));
    EXPECT_TRUE(this->auditTexts().isEmpty());

    // The selector matches the channel of mmm_2, so its two records go and one audit entry with
    // its full name is written.
    loggers[1]->slotSelective_reset(this->selector(2));
    EXPECT_EQ(counts(), (std::vector<std::size_t> {2, 0, 2}));
    EXPECT_EQ(this->auditTexts(QStringLiteral("user")), QStringList {"Reset values of mmmlog.mmm_2"});

    // The counts are 3, 1 and 3 before the reset of all channels. Each logger receives the
    // selector, yet the audit trail gains a single entry for the whole group, not three.
    fill(102);
    for (auto& l : loggers) {
        l->slotSelective_reset(this->selector(0xFFFFFFFFu));
    }
    EXPECT_EQ(counts(), (std::vector<std::size_t> {0, 0, 0}));
    EXPECT_EQ(this->auditTexts(QStringLiteral("user")),
              (QStringList {"Reset values of mmmlog.mmm_2", "Reset values of all mmmlog.mmm_[*]"}));

    fill(103);
    // The plain reset needs no selector: it clears the logger it is sent to and names it in the
    // audit entry, as a selective reset of one channel does.
    loggers[2]->slotReset(Etq::create(0, 104, 0));
    EXPECT_EQ(counts(), (std::vector<std::size_t> {1, 1, 0}));
    EXPECT_EQ(this->auditTexts(QStringLiteral("user")).last(), QStringLiteral("Reset values of mmmlog.mmm_3"));
}

// The index is taken during initialize. 0 and 101 lie just outside 1 to 100: they are reported but
// kept as they are, and initialize still succeeds. A name without a number gives channel 1 with no
// report.
TYPED_TEST(ArrayLoggers, TheChannelIndexComesFromTheName)
{
    struct Case
    {
        const char* name;
        int index;
        bool reported;
    };
    const Case cases[] = {{"mmm_0", 0, true}, {"mmm_101", 101, true}, {"mmm_100", 100, false}, {"mmm", 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture in each round keeps the message of one name from being found for the next.
        oxtest::LogCapture log;
        const int before = this->errors();
        auto logger = this->make(c.name);
        ASSERT_TRUE(logger->initialize());
        EXPECT_EQ(logger->getChannelIndex(), c.index);
        EXPECT_EQ(this->errors(), before + (c.reported ? 1 : 0));
        EXPECT_EQ(log.contains("Channel Index must be from 1...100 current index:" + std::to_string(c.index)
                               + " reset will not work properly"),
                  c.reported)
            << log.dump();
    }
}
