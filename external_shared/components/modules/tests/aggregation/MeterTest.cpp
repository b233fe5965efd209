// Meters, minimum/maximum and the reset helper: integration, fraction,
// wrap-around, clock changes, tariffs, display limits and the audit entries.

#include "MeterBase.h"
#include "MinMaxBase.h"
#include "SelectiveResetHelper.h"

#include <OxTestSupport.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Runs the meter over a constant source value in 1-second steps.
void integrate(MeterFunction& f, MeterValues& v, float value, long from, long to, double minimum = 0,
               double maximum = 1e12)
{
    // The first sample of a fresh meter only gives a starting point, so a run from 0 to 3600 makes
    // 3600 steps out of 3601 samples. A following run on the same values has to start at the next
    // second, since a repeated time counts as a dropped step.
    for (long t = from; t <= to; ++t) {
        f.setSourceValue(timespec {t, 0}, QualityFlags::Ok, value, v);
        f.calculateNextMeter(&v, minimum, maximum);
    }
}

QJsonObject entry(const QString& line)
{
    // A line that is not valid JSON yields an empty object, and the comparisons on its fields then
    // fail instead of crashing.
    return QJsonDocument::fromJson(line.toUtf8()).object();
}

TEST(MeterFunction, ConstantPowerIntegratesToValueHoursAndNegativePowerAddsNothing)
{
    MeterFunction f;
    MeterValues v;
    // One step of 1 s at 3600 W adds 3600 * 1 / 3600 = 1 Wh, so an hour gives 3600.
    integrate(f, v, 3600.0f, 0, 3600);
    EXPECT_NEAR(f.getMeterValue(v), 3600.0, 1e-6);
    EXPECT_FLOAT_EQ(v.mLastIncrement, 1.0f);
    integrate(f, v, -3600.0f, 3601, 7200);
    // The step from +3600 to -3600 has area 0, every later one is negative.
    EXPECT_NEAR(f.getMeterValue(v), 3600.0, 1e-6);
    EXPECT_FALSE(v.mOverRange);
    EXPECT_EQ(v.mQuality, QualityFlags::Ok);
}

TEST(MeterFunction, SmallIncrementsCollectInTheFraction)
{
    MeterFunction f;
    MeterValues v;
    // The preset total of 1e9 is large against the 1 Wh steps that follow. This is what makes the
    // meter collect them apart from the total.
    f.setInputValue(timespec {0, 0}, QualityFlags::Ok, 1e9, 0.0, v);
    integrate(f, v, 3600.0f, 0, 100000); // 1 Wh per step
    EXPECT_DOUBLE_EQ(v.mMeter, 1e9);
    EXPECT_DOUBLE_EQ(v.mFraction, 1e5);
    // The readable value is the sum of both parts, so code that reads mMeter alone misses whatever
    // is still in the fraction.
    EXPECT_DOUBLE_EQ(f.getMeterValue(v), 1e9 + 1e5);
    // After 100000 steps the fraction of 1e5 is still held back. One more step moves all 100001 Wh
    // into the total and sets the fraction to exactly 0.
    integrate(f, v, 3600.0f, 100001, 100001);
    EXPECT_DOUBLE_EQ(v.mMeter, 1e9 + 1e5 + 1);
    EXPECT_DOUBLE_EQ(v.mFraction, 0.0);
}

TEST(MeterFunction, TotalBeyondTheRangeWrapsAndIsMarked)
{
    MeterFunction f;
    MeterValues v;
    f.setInputValue(timespec {0, 0}, QualityFlags::Ok, 999999.5, 0.0, v);
    integrate(f, v, 3600.0f, 0, 1, 0.0, 1e6); // + 1 Wh
    // 999999.5 + 1 = 1000000.5 passes the maximum of 1e6, and the surplus of 0.5 is kept as the
    // new total.
    EXPECT_NEAR(v.mMeter, 0.5, 1e-6);
    EXPECT_TRUE(v.mOverRange);
    EXPECT_EQ(v.mQuality, QualityFlags::Overrange);
    // The mark belongs to the step that wrapped; the next normal step clears it again.
    integrate(f, v, 3600.0f, 2, 2, 0.0, 1e6);
    EXPECT_FALSE(v.mOverRange);

    double set = 2e6;
    Quality q = QualityFlags::Ok;
    // A value to be set that lies above the maximum is changed through the reference to 0, and the
    // overrange flag is put into both the quality and the meter values.
    f.checkOverRange(set, q, v, 0.0, 1e6);
    EXPECT_EQ(set, 0.0);
    EXPECT_NE(q & QualityFlags::Overrange, 0u);
    EXPECT_TRUE(v.mOverRange);
}

// A clock step is no energy: at 3600 W in 0.2-second records, every step
// across a clock change or a jump of the times is left out and counted,
// however close the steps come; the steps after it integrate again.
TEST(MeterFunction, StepsAcrossClockChangesAndJumpsAreNotIntegrated)
{
    struct Step
    {
        double at;       // seconds of the record's time
        Quality quality;
        double added;    // Wh the step adds
    };
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
        // Number of steps left out over the whole case, compared once at its end.
        std::uint32_t dropped;
    };
    const double w = 3600.0 * 0.2 / 3600.0; // one record's 0.2 s at 3600 W
    const Quality C = QualityFlags::ClockChanged;
    const Quality Ok = QualityFlags::Ok;
    // In the jump case 0.2 s is the spacing learnt first. Gaps of 0.4 s and 0.8 s are still
    // integrated, as 2 and 4 times w, but 104.9 - 101.6 = 3.3 s is too long and adds nothing. The
    // next step of 1.0 s is then accepted as the new spacing and adds 5 * w = 1 Wh.
    const std::vector<Case> cases = {
        {"two forward steps of an hour, two records apart",
         {{0.0, Ok, 0}, {0.2, Ok, w}, {3600.4, C, 0}, {3600.6, Ok, w}, {3600.8, Ok, w}, {7201.0, C, 0},
          {7201.2, Ok, w}},
         2},
        {"a step back of an hour",
         {{0.0, Ok, 0}, {0.2, Ok, w}, {-3599.6, C, 0}, {-3599.4, Ok, w}},
         1},
        {"the clock set back without a flag, and an equal time",
         {{0.0, Ok, 0}, {0.2, Ok, w}, {-10.0, Ok, 0}, {-9.8, Ok, w}, {-9.8, Ok, 0}, {-9.6, Ok, w}},
         2},
        // A gap beyond four spacings is dropped and the spacing learnt anew
        // from the next step (the source may have changed its interval).
        {"a jump forward without a flag; a record or three missing are bridged",
         {{0.0, Ok, 0}, {0.2, Ok, w}, {100.2, Ok, 0}, {100.4, Ok, w}, {100.8, Ok, 2 * w}, {101.6, Ok, 4 * w},
          {104.9, Ok, 0}, {105.9, Ok, 5 * w}, {106.9, Ok, 5 * w}},
         2},
        {"the first step has no spacing to go by",
         {{0.0, Ok, 0}, {600.0, Ok, 600.0}, {1200.0, Ok, 600.0}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh meter, since the spacing and the count of dropped steps carry on
        // from step to step.
        MeterFunction f;
        MeterValues v;
        double expected = 0.0;
        for (const Step& s : c.steps) {
            timespec t {};
            // Rounding down, and not towards zero, keeps the nanoseconds positive for times before
            // 0: -3599.6 becomes -3600 s plus 400000000 ns.
            const double whole = std::floor(s.at);
            t.tv_sec = static_cast<time_t>(whole);
            // 0.2 has no exact binary form, so the nanoseconds are rounded; cutting them off could
            // give 199999999.
            t.tv_nsec = static_cast<long>(std::llround((s.at - whole) * 1e9));
            f.setSourceValue(t, s.quality, 3600.0f, v);
            f.calculateNextMeter(&v, 0, 1e12);
            expected += s.added;
            // The sum is checked after each step, so a wrongly added step shows up at its own
            // time.
            EXPECT_NEAR(f.getMeterValue(v), expected, 1e-6) << "at " << s.at;
        }
        EXPECT_EQ(v.mDroppedSteps, c.dropped);
    }
}

TEST(MeterFunction, TheTextOfARefusedStep)
{
    MeterFunction f;
    MeterValues v;
    f.setSourceValue(timespec {100, 0}, QualityFlags::Ok, 10.0f, v);
    f.calculateNextMeter(&v, 0, 1e12);
    f.setSourceValue(timespec {3700, 200000000}, QualityFlags::ClockChanged, 10.0f, v);
    // A refused step is reported by the return value false, and the text is then taken from the
    // meter values.
    EXPECT_FALSE(f.calculateNextMeter(&v, 0, 1e12));
    EXPECT_EQ(MeterFunction::droppedStepText(v).toStdString(),
              "the step of 3600.200 s to 3700.200000000 is not integrated (the clock changed); 1 steps not "
              "integrated so far");
    // The step is measured from the refused record: 3000 - 3700.2 = -700.2 s. A refused record
    // thus still becomes the previous one. Without the clock flag the text names the order of the
    // times as the reason, and the count goes on to 2.
    f.setSourceValue(timespec {3000, 0}, QualityFlags::Ok, 10.0f, v);
    f.calculateNextMeter(&v, 0, 1e12);
    EXPECT_EQ(MeterFunction::droppedStepText(v).toStdString(),
              "the step of -700.200 s to 3000.000000000 is not integrated (not after the previous value); 2 steps "
              "not integrated so far");
}

TEST(MeterFunction, QualityTariffAndDisplayLimits)
{
    EXPECT_TRUE(MeterFunction::isQualityValid(QualityFlags::Ok | QualityFlags::ClockChanged));
    // Each of these bits has to make the quality invalid by itself, so they are tried one at a
    // time.
    for (Quality bad : {0x01u, 0x02u, 0x20u, 0x40u, 0x80u}) {
        EXPECT_FALSE(MeterFunction::isQualityValid(bad)) << bad;
    }
    // Preset to true so that the next call proves that it writes false.
    bool out = true;
    EXPECT_FALSE(MeterFunction::getTariffInformation(true, &out, false));
    EXPECT_FALSE(out);
    EXPECT_TRUE(MeterFunction::getTariffInformation(true, &out, true));
    EXPECT_TRUE(out);

    const struct { int range; double limit; } limits[] = {
        {0, 0}, {1, 999999.999}, {4, 999999999}, {5, 9999999990}, {13, 9.99999999e17}, {14, 0},
    };
    for (const auto& c : limits) {
        // The tolerance is relative to the limit. For the codes with limit 0 it is 0 too, so the
        // result there must be exact.
        EXPECT_NEAR(MeterFunction::GetDisplayLimitValue(static_cast<EnumDisplayMinMaxValues>(c.range)), c.limit,
                    c.limit * 1e-12)
            << c.range;
    }

    MeterBase base;
    XtqInput<bool, Quality> tariff;
    bool low = true;
    // Without the tariff in use the call succeeds even though there is no tariff record yet, and
    // low is set to false.
    EXPECT_TRUE(base.getTariffInfos(false, tariff, low));
    EXPECT_FALSE(low);
    // With the tariff in use a record is required: the call fails until createTariffBtq() has made
    // one, and afterwards it returns the record's value.
    EXPECT_FALSE(base.getTariffInfos(true, tariff, low));
    base.createTariffBtq(tariff);
    ASSERT_TRUE(tariff.mXtq);
    tariff.mXtq->setValue(true, 0);
    EXPECT_TRUE(base.getTariffInfos(true, tariff, low));
    EXPECT_TRUE(low);
}

TEST(MeterFunction, PersistentValuesOutsideTheRangeAreZeroed)
{
    MeterFunction f;
    Dtq record(1, 5, 0);
    record.setValue(5e6, 0);
    double fraction = 0.25;
    // A stored total outside the range takes its fraction with it: both become 0, and true reports
    // the change.
    EXPECT_TRUE(f.checkNonvolatileLimits(0.0, 1e6, record, fraction));
    EXPECT_EQ(record.getValue(0), 0.0);
    EXPECT_EQ(fraction, 0.0);
    // NaN compares false with every bound, so a plain range check would let it through. The total
    // of 10 is in range, and the fraction alone has to trigger the correction.
    fraction = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(f.checkNonvolatileLimits(0.0, 1e6, 10.0, fraction));
    EXPECT_EQ(fraction, 0.0);

    MeterValues v;
    Dtq high(1, 0, 0), low(1, 0, 0);
    high.setValue(11.0, 0);
    low.setValue(22.0, 0);
    // With both flags set, the total and the fraction come from the low tariff: 22 and 0.2, not 11
    // and 0.1.
    EXPECT_TRUE(f.getMeterParameters(true, true, high, low, 0.1, 0.2, v));
    EXPECT_EQ(v.mMeter, 22.0);
    EXPECT_EQ(v.mFraction, 0.2);
    v.mMeter = 33.0;
    double hf = 0, lf = 0;
    // Writing back with the tariff flag false touches only the high pair. The low record keeps its
    // 22.
    f.setNonvolatileValues(false, v, high, low, hf, lf, false);
    EXPECT_EQ(high.getValue(0), 33.0);
    EXPECT_EQ(hf, 0.2);
    EXPECT_EQ(low.getValue(0), 22.0);

    auto three = MeterFunction::getOutputDtq(timespec {7, 0}, QualityFlags::Ok, 1.0, 2.0, 3.0, true);
    ASSERT_EQ(three->getNumberOfValues(), 3u);
    // The output order is the reverse of the arguments at both ends: the third value comes first
    // and the first one last.
    EXPECT_EQ(three->getValue(0), 3.0);
    EXPECT_EQ(three->getValue(2), 1.0);
}

TEST(MeterAudit, SetValueAndResetsAreWrittenThroughSeclog)
{
    oxtest::TestRoot root;
    MeterFunction f;
    // The flag true is written as LT and false as HT. The prefix "meter_" is cut from the name,
    // while a name without it stays as it is.
    f.logSetMeterValue("meter_energy1.ht", true, 1234.5);
    f.logSetMeterValue("energy2", false, 1.5e9);
    MinMaxBase minmax;
    minmax.logReset("max_u1");
    const QStringList lines = root.seclogLines();
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(entry(lines[0]).value("text").toString(), "Set LT value to 1234.5 of energy1.ht");
    EXPECT_EQ(entry(lines[0]).value("level").toInt(), 5);
    EXPECT_EQ(entry(lines[0]).value("user").toString(), "user");
    EXPECT_EQ(entry(lines[0]).value("host").toString(), "localhost");
    EXPECT_EQ(entry(lines[1]).value("text").toString(), "Set HT value to 1.5e+09 of energy2");
    EXPECT_EQ(entry(lines[2]).value("text").toString(), "Reset value of max_u1");
}

TEST(SelectiveResetHelper, ResetTextsByInputSourceTypeAndCount)
{
    oxtest::TestRoot root;
    SelectiveResetHelper helper;
    // Addresses are compared because the getter must return the member itself; later changes have
    // to reach the helper. Index -1 stands for the reset of everything, and other indexes share
    // the selective one.
    EXPECT_EQ(&helper.getSelectiveResetEtq(-1), &helper.mResetAll);
    EXPECT_EQ(&helper.getSelectiveResetEtq(3), &helper.mSelectiveReset);
    // A reset of everything yields a text for count 1 and an empty one for count 2, so the log
    // gets one line and not one for each item. The selective reset yields its text even at 7 and
    // keeps the item's name without wildcards.
    const struct {
        SelectiveResetHelper::ResetSourceType type;
        bool all;
        int n;
        const char* item;
        const char* text;
    } cases[] = {
        {SelectiveResetHelper::ResetSourceIndexed, true, 1, "meter1.u1.max", "Reset values of all meter[*].u[*].max"},
        {SelectiveResetHelper::ResetSourceDefault, true, 1, "log1.u11", "Reset values of all log[*].u[*][*]"},
        {SelectiveResetHelper::ResetSourceDefault, true, 2, "log1.u1", ""},
        {SelectiveResetHelper::ResetSourceDefault, false, 7, "log1.u1", "Reset values of log1.u1"},
    };
    int written = 0;
    for (const auto& c : cases) {
        const QByteArray text = helper.logReset(c.type, c.all ? helper.mResetAll : helper.mSelectiveReset, c.n, c.item);
        EXPECT_EQ(text, QByteArray(c.text)) << c.item;
        // An empty text must not leave a line in the log, so only the others are counted.
        written += text.isEmpty() ? 0 : 1;
    }
    const QStringList lines = root.seclogLines();
    ASSERT_EQ(lines.size(), written);
    EXPECT_EQ(entry(lines[0]).value("text").toString(), "Reset values of all meter[*].u[*].max");
}

TEST(MinMaxBase, ExtremesByMagnitude)
{
    MinMaxBase minmax;
    auto held = Vtq::create(1, 0, 0);
    XtqInput<float, Quality> input;
    input.mXtq = Vtq::create(1, 10, 0);
    input.mXtq->setValue(3.0f, 0);
    // The first value is taken and marked as not measured over a whole span.
    EXPECT_TRUE(minmax.calcMax(input, held));
    EXPECT_EQ(held->getValue(0), 3.0f);
    EXPECT_EQ(held->getQuality(), QualityFlags::ValueManipulated);
    EXPECT_EQ(held->getTimestamp().tv_sec, 10);

    input.mXtq = Vtq::create(1, 11, 0);
    input.mXtq->setValue(-5.0f, 0);
    // The comparison goes by magnitude: |-5| is above |3|, and the value is stored with its sign.
    EXPECT_TRUE(minmax.calcMax(input, held));
    EXPECT_EQ(held->getValue(0), -5.0f);
    EXPECT_EQ(held->getQuality(), QualityFlags::Ok);

    // -50 would win by magnitude, but its quality rules it out.
    input.mXtq = Vtq::create(1, 12, 0, QualityFlags::AdcOor);
    input.mXtq->setValue(-50.0f, 0);
    EXPECT_FALSE(minmax.calcMax(input, held));

    auto low = Vtq::create(1, 0, 0);
    auto high = Vtq::create(1, 0, 0);
    input.mXtq = Vtq::create(1, 13, 0);
    input.mXtq->setValue(2.0f, 0);
    // Bit 0 reports a new minimum and bit 8 a new maximum; the first value is both.
    EXPECT_EQ(minmax.calcMinMax(input, low, high), 0x101u);
    input.mXtq->setValue(1.0f, 0);
    EXPECT_EQ(minmax.calcMinMax(input, low, high), 0x001u);
    input.mXtq->setValue(-4.0f, 0);
    // -4 is the new maximum since |-4| exceeds 2. It is not a new minimum, although it is less
    // than 1 by sign.
    EXPECT_EQ(minmax.calcMinMax(input, low, high), 0x100u);
}

} // namespace
