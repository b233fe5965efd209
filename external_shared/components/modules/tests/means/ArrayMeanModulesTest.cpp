// The array mean module and the min/mean/max array modules through their
// slots; means and extremes of the arrays reckoned by numpy.

#include "MeanTestSupport.h"

#include "ChannelMeanArray51.h"
#include "ChannelMeanMinMaxArray.h"

#include <QJsonArray>

#include <cmath>
#include <limits>

using namespace meanstest;

namespace {

// Feeds hand-made records to the array channels and checks the records they emit. SetUp() stores a
// default configuration, a test may change it, and start() then builds the channel and connects
// the collectors; slotSource() works synchronously, so results are checked right after the call.
// The first accepted record only restarts a channel and is not part of the following mean, which
// is why the tests send one before the values that count. MeanArray51 emits a record at that
// restart, the min/mean/max channels do not. Without a sample count the intervals end at multiples
// of 10 s, counted from T0.
std::vector<float> ramp(quint32 n, float start, float step)
{
    std::vector<float> v(n);
    for (quint32 i = 0; i < n; ++i) {
        v[i] = start + step * static_cast<float>(i);
    }
    return v;
}

// Makes one row per record and one column per position, so axis=0 in the numpy expressions
// aggregates over the records. Widening float to double is exact, so numpy works on the values the
// channel received.
QJsonArray toJson(const std::vector<std::vector<float>>& rows)
{
    QJsonArray a;
    for (const auto& row : rows) {
        QJsonArray r;
        for (float v : row) {
            r.append(static_cast<double>(v));
        }
        a.append(r);
    }
    return a;
}

// ---- MeanArray51 ----

class MeanArray51Test : public MeanModuleTest
{
protected:
    void SetUp() override
    {
        // The base set-up has to come first, then the defaults: intervals by time of 10 s, since
        // .numSamples is 0. Tests override single keys before start().
        MeanModuleTest::SetUp();
        configure("harm.a", {{".modulExistence", 1}, {".interval", 10}, {".meanType", 0}, {".numSamples", 0u},
                             {".synchSource", 0}});
    }
    void start()
    {
        channel = make<ChannelMeanArray51>("harm", "a");
        ASSERT_TRUE(channel->initialize());
        collect(channel.get(), &ChannelMeanArray51::signalOut, out);
        collect(channel.get(), &ChannelMeanArray51::signalInterval_count, counter);
    }
    std::unique_ptr<ChannelMeanArray51> channel;
    Collected out, counter;
};

TEST_F(MeanArray51Test, ShortRecordsAreRefusedLongerOnesCut)
{
    start();
    oxtest::LogCapture log;
    const int before = errors();
    // 50 values are one too few for the 51 positions. The record is refused with one error and
    // emits nothing, not even the record of a restart.
    channel->slotSource(record(T0, ramp(50, 1, 1)));
    EXPECT_EQ(errors(), before + 1);
    EXPECT_TRUE(log.contains("Arraygroesse des Eingangs ist zu klein: 50")) << log.dump();
    EXPECT_EQ(out.size(), 0u);

    configure("harm.a", {{".numSamples", 1u}});
    // Lets the running channel take up the changed configuration; the next record then acts as a
    // restart. With one sample per interval, the restart and the record after it emit one record
    // each.
    channel->setGlobalConfigChangedFlag();
    channel->slotSource(record(T0 + 1, ramp(60, 0, 1))); // restart
    channel->slotSource(record(T0 + 2, ramp(60, 100, 1)));
    ASSERT_EQ(out.size(), 2u);
    ASSERT_EQ(out.last()->getNumberOfValues(), 51u);
    for (quint32 i = 0; i < 51; ++i) {
        EXPECT_EQ(out.last()->getValue(i), 100.0f + static_cast<float>(i)) << i;
    }
}

TEST_F(MeanArray51Test, QuadraticMeansArePerPosition)
{
    configure("harm.a", {{".meanType", 2}, {".numSamples", 4u}});
    start();
    std::vector<std::vector<float>> inputs;
    // The zeros of the restart would lower every mean if they were counted; the four records that
    // follow make up the whole interval.
    channel->slotSource(record(T0, ramp(51, 0, 0))); // restart
    for (int k = 0; k < 4; ++k) {
        std::vector<float> v(51);
        for (int i = 0; i < 51; ++i) {
            v[i] = static_cast<float>(std::sin(0.3 * i + k) * (i + 1) + k);
        }
        inputs.push_back(v);
        channel->slotSource(record(T0 + 1 + k, v));
    }
    ASSERT_EQ(out.size(), 2u);
    const QJsonArray expected = numpy(QJsonDocument(toJson(inputs)), "np.sqrt(np.mean(x ** 2, axis=0))");
    ASSERT_EQ(expected.size(), 51);
    for (int i = 0; i < 51; ++i) {
        EXPECT_NEAR(out.last()->getValue(static_cast<quint32>(i)), expected[i].toDouble(), 1e-4) << i;
    }
}

TEST_F(MeanArray51Test, TheRecordsAfterARestartCarryItsFlags)
{
    // One value per interval: the restart and the next record both say so.
    configure("harm.a", {{".numSamples", 1u}});
    start();
    channel->slotSource(record(T0, ramp(51, 1, 0)));
    channel->slotSource(record(T0 + 1, ramp(51, 2, 0)));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NE(out.at(0)->getQualityFlags() & QualityFlags::ModuleReset, 0u);
    EXPECT_NE(out.at(1)->getQualityFlags() & QualityFlags::ModuleReset, 0u);

    // By time the first interval is incomplete instead.
    configure("harm.a", {{".numSamples", 0u}});
    // Back to intervals by time. The restart at T0 + 2 emits the first record; the interval that
    // ends at T0 + 10 has seen just the seconds 3 to 10 and is therefore marked incomplete.
    channel->setGlobalConfigChangedFlag();
    out.clear();
    for (long s = 2; s <= 20; ++s) {
        channel->slotSource(record(T0 + s, ramp(51, 1, 0)));
    }
    ASSERT_GE(out.size(), 2u);
    EXPECT_NE(out.at(0)->getQualityFlags() & QualityFlags::ModuleReset, 0u) << "the restart";
    EXPECT_NE(out.at(1)->getQualityFlags() & QualityFlags::ModuleInterval_Incomplete, 0u);
    EXPECT_EQ(out.at(1)->getQualityFlags() & QualityFlags::ModuleReset, 0u);
    EXPECT_EQ(out.at(1)->getTimestamp().tv_sec, T0 + 10);
}

TEST_F(MeanArray51Test, AnInvalidRecordKeepsTheKind)
{
    configure("harm.a", {{".meanType", 2}, {".numSamples", 2u}});
    start();
    channel->slotSource(record(T0, ramp(51, 3, 0)));
    // The invalid record must neither enter the mean nor change its kind.
    channel->slotSource(record(T0 + 1, ramp(51, 3, 0), QualityFlags::PrusTimeout));
    out.clear();
    channel->slotSource(record(T0 + 2, ramp(51, 3, 0)));
    channel->slotSource(record(T0 + 3, ramp(51, 4, 0)));
    ASSERT_EQ(out.size(), 1u);
    // The quadratic mean of 3 and 4 is sqrt((9 + 16) / 2) = 3.5355339. An arithmetic mean would
    // give 3.5, far outside the tolerance.
    EXPECT_NEAR(out.at(0)->getValue(50), 3.5355339, 1e-5);
}

// ---- MeanMinMaxArray12 and MeanMinMaxArray24 ----

template <typename C>
struct ArrayOf;
// The primary template has no definition, so a channel type without a specialisation giving its
// size does not compile.
template <>
struct ArrayOf<ChannelMeanMinMaxArray12>
{
    static constexpr quint32 N = 12;
};
template <>
struct ArrayOf<ChannelMeanMinMaxArray24>
{
    static constexpr quint32 N = 24;
};

// One fixture for both array sizes: each typed test runs once with 12 and once with 24 positions.
// An emitted record holds 3 * N values, first the means, then the minima, then the maxima.
template <typename C>
class MinMeanMaxArrayTest : public MeanModuleTest
{
protected:
    static constexpr quint32 N = ArrayOf<C>::N;

    void SetUp() override
    {
        MeanModuleTest::SetUp();
        // The interval key here is .meaninterval, not .interval as for MeanArray51. Manipulated
        // values are ignored by default, which several tests below rely on.
        configure("mmm.a", {{".modulExistence", 1}, {".meaninterval", 10}, {".meanType", 0}, {".numSamples", 0u},
                            {".synchSource", 0}, {".ignoreManipulatedValues", true}});
    }
    void start()
    {
        channel = this->template make<C>("mmm", "a");
        ASSERT_TRUE(channel->initialize());
        collect(channel.get(), &C::signalOut, out);
        collect(channel.get(), &C::signalInterval_count, counter);
    }
    // A record of N + extra values at second s; v(i) = f(i).
    template <typename F>
    void send(long s, F f, Quality q = QualityFlags::Ok, quint32 extra = 0)
    {
        std::vector<float> v(N + extra);
        for (quint32 i = 0; i < v.size(); ++i) {
            v[i] = f(i);
        }
        channel->slotSource(record(s, v, q));
    }
    // Copies one block of N values out of an emitted record: group 0 the means, 1 the minima, 2
    // the maxima. With N = 12, group 2 starts at value 24.
    std::vector<float> part(const VtqPointer& r, quint32 group) const
    {
        std::vector<float> v(N);
        r->getValues(v.data(), group * N, N);
        return v;
    }

    std::unique_ptr<C> channel;
    Collected out, counter;
};

using ArrayChannels = ::testing::Types<ChannelMeanMinMaxArray12, ChannelMeanMinMaxArray24>;
TYPED_TEST_SUITE(MinMeanMaxArrayTest, ArrayChannels);

} // namespace

TYPED_TEST(MinMeanMaxArrayTest, TheSliceStartsAtTheIndexAndIsAggregatedByPosition)
{
    constexpr quint32 N = TestFixture::N;
    this->configure("mmm.a", {{".numSamples", 3u}});
    this->start();
    // The slice covers the values 3 to N + 2 of a record. The records carry N + 5 values, so the
    // last two must be left out as well as the first three.
    this->channel->mSource.mValueIndex = 3;
    this->send(T0, [](quint32 i) { return float(i); }, QualityFlags::Ok, 5); // restart: nothing
    EXPECT_EQ(this->out.size(), 0u) << "the first accepted record emits nothing";
    std::vector<std::vector<float>> slices;
    for (int k = 1; k <= 3; ++k) {
        std::vector<float> all(N + 5);
        for (quint32 i = 0; i < all.size(); ++i) {
            all[i] = static_cast<float>(std::cos(0.7 * i * k) * 10 + i);
        }
        slices.emplace_back(all.begin() + 3, all.begin() + 3 + N);
        this->channel->slotSource(record(T0 + k, all));
    }
    ASSERT_EQ(this->out.size(), 1u);
    const VtqPointer& r = this->out.at(0);
    ASSERT_EQ(r->getNumberOfValues(), 3 * N);
    const QJsonDocument x(toJson(slices));
    const QJsonArray mean = this->numpy(x, "x.mean(axis=0)");
    // The restart record's slice (values 3 to N + 2) joins the extremes.
    std::vector<float> first(N);
    for (quint32 i = 0; i < N; ++i) {
        first[i] = float(i + 3);
    }
    // Mean and extremes have different inputs: the mean covers the three records after the
    // restart, the extremes those three and the restart's slice. For position 0 that adds the
    // value 3 to the minimum and maximum.
    auto withFirst = slices;
    withFirst.push_back(first);
    const QJsonDocument y(toJson(withFirst));
    const QJsonArray lo = this->numpy(y, "x.min(axis=0)");
    const QJsonArray hi = this->numpy(y, "x.max(axis=0)");
    for (quint32 i = 0; i < N; ++i) {
        EXPECT_NEAR(r->getValue(i), mean[int(i)].toDouble(), 1e-4) << i;
        EXPECT_FLOAT_EQ(r->getValue(N + i), float(lo[int(i)].toDouble())) << i;
        EXPECT_FLOAT_EQ(r->getValue(2 * N + i), float(hi[int(i)].toDouble())) << i;
    }
    EXPECT_EQ(r->getTimestamp().tv_sec, T0 + 3);
}

TYPED_TEST(MinMeanMaxArrayTest, AManipulatedRecordChangesNothingAndMarksTheInterval)
{
    constexpr quint32 N = TestFixture::N;
    this->start();
    this->send(T0 - 3, [](quint32) { return 1.0f; }); // restart
    for (long s = -2; s <= 0; ++s) {
        this->send(T0 + s, [](quint32) { return 1.0f; }); // the first interval ends at T0
    }
    ASSERT_EQ(this->out.size(), 1u);
    for (long s = 1; s <= 10; ++s) {
        if (s == 5) {
            this->send(T0 + s, [](quint32) { return 100.0f; }, QualityFlags::ValueManipulated);
        } else {
            // The record that closes the interval at second 10 belongs to it: its 4 is part of the
            // mean and is the maximum.
            this->send(T0 + s, [s](quint32) { return s == 10 ? 4.0f : 2.0f; });
        }
    }
    ASSERT_EQ(this->out.size(), 2u);
    const VtqPointer& r = this->out.at(1);
    for (quint32 i = 0; i < N; ++i) {
        // Nine records are summed, eight with 2 and one with 4, which gives 20 / 9 = 2.222. With
        // the 100 included it would be 120 / 10 = 12.
        EXPECT_NEAR(r->getValue(i), (8 * 2.0 + 4.0) / 9, 1e-5) << "100 is not summed";
    }
    EXPECT_EQ(this->part(r, 1), std::vector<float>(N, 1.0f)) << "the closing record of T0 starts the extremes";
    EXPECT_EQ(this->part(r, 2), std::vector<float>(N, 4.0f)) << "100 was left out";
    EXPECT_NE(r->getQualityFlags() & QualityFlags::ModuleInterval_Incomplete, 0u);
    EXPECT_EQ(r->getTimestamp().tv_sec, T0 + 10);
}

TYPED_TEST(MinMeanMaxArrayTest, AfterAnIgnoredClosingRecordTheMaximaRestartAtTheLowestFloat)
{
    constexpr quint32 N = TestFixture::N;
    this->configure("mmm.a", {{".numSamples", 2u}});
    this->start();
    this->send(T0, [](quint32) { return 5.0f; }); // restart
    this->send(T0 + 1, [](quint32) { return 5.0f; });
    // The ignored record still counts as the second sample and closes the interval, but it leaves
    // no value for the extremes of the next one to start from.
    this->send(T0 + 2, [](quint32) { return 9.0f; }, QualityFlags::ValueManipulated); // closes, ignored
    ASSERT_EQ(this->out.size(), 1u);
    // The inputs are all negative. Maxima that restarted at 0, or kept the 5 of the interval
    // before, would stay above them and never show -1 - i.
    this->send(T0 + 3, [](quint32 i) { return -1.0f - float(i); });
    this->send(T0 + 4, [](quint32 i) { return -3.0f - float(i); });
    ASSERT_EQ(this->out.size(), 2u);
    const VtqPointer& r = this->out.at(1);
    for (quint32 i = 0; i < N; ++i) {
        EXPECT_EQ(r->getValue(2 * N + i), -1.0f - float(i)) << i;
        EXPECT_EQ(r->getValue(N + i), -3.0f - float(i)) << i;
    }
}

TYPED_TEST(MinMeanMaxArrayTest, AnIntervalWithoutASummedValueHasZeroExtremesAndModuleReset)
{
    constexpr quint32 N = TestFixture::N;
    this->start();
    this->send(T0 - 3, [](quint32) { return 5.0f; }); // restart
    for (long s = -2; s <= 0; ++s) {
        // None of the three records is summed, and the 5 of the restart does not count as a summed
        // value. The extremes must then be 0, not 5, 6 or the limits the search starts from.
        this->send(T0 + s, [](quint32) { return 6.0f; }, QualityFlags::ValueManipulated);
    }
    ASSERT_EQ(this->out.size(), 1u);
    const VtqPointer& r = this->out.at(0);
    EXPECT_EQ(this->part(r, 1), std::vector<float>(N, 0.0f));
    EXPECT_EQ(this->part(r, 2), std::vector<float>(N, 0.0f));
    EXPECT_NE(r->getQualityFlags() & QualityFlags::ModuleReset, 0u);
}

TYPED_TEST(MinMeanMaxArrayTest, NoIntervalMeansNoOutputAtAll)
{
    // The interval of 0 s wins over the sample count: with two samples per interval, 12 records
    // would otherwise close several intervals. The message and the error come once per started
    // channel, not once per record.
    for (quint32 samples : {0u, 2u}) {
        SCOPED_TRACE(samples);
        this->configure("mmm.a", {{".meaninterval", 0}, {".numSamples", samples}});
        this->start();
        oxtest::LogCapture log;
        const int before = this->errors();
        for (long s = 0; s < 12; ++s) {
            this->send(T0 + s, [](quint32) { return 1.0f; });
        }
        EXPECT_EQ(this->out.size() + this->counter.size(), 0u);
        EXPECT_EQ(log.count("a: Intervall ist 0s"), 1) << log.dump();
        EXPECT_EQ(this->errors(), before + 1);
        this->out.clear();
        this->counter.clear();
    }
}

TYPED_TEST(MinMeanMaxArrayTest, ASliceBeyondTheRecordIsDroppedAndReportedOnce)
{
    this->start();
    // The slice needs N + 2 values. The first three records have N + 1 and are dropped with a
    // single error among them; with two extra values the slice just fits.
    this->channel->mSource.mValueIndex = 2;
    oxtest::LogCapture log;
    const int before = this->errors();
    for (long s = 0; s < 3; ++s) {
        this->send(T0 + s, [](quint32) { return 1.0f; }, QualityFlags::Ok, 1);
    }
    EXPECT_EQ(this->errors(), before + 1) << log.dump();
    // The dropped records did not count as a restart, so the first one that fits takes that role
    // and emits nothing.
    this->send(T0 + 3, [](quint32) { return 1.0f; }, QualityFlags::Ok, 2); // restart
    for (long s = 4; s <= 21; ++s) {
        this->send(T0 + s, [](quint32) { return 1.0f; }, QualityFlags::Ok, 2);
    }
    EXPECT_EQ(this->out.size(), 2u) << "the intervals ending at T0 + 10 and T0 + 20";
    EXPECT_EQ(this->errors(), before + 1);
}
