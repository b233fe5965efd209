// The energy, four-quadrant and pulse-input meters: their arithmetic through
// the slots, their FRAM records read back by an independent decoder, their
// audit entries and the ranges that are no range.

#include "MetersTestSupport.h"

#include "ChannelMeter.h"
#include "ChannelMeterPulseInput.h"
#include "ChannelQuadMeter3.h"

#include <OxTestSupport.h>
#include <QualityFlags.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace meterstest;

namespace {

// Feeds power records into one energy meter and watches its two registers, HT and LT, through a
// spy each. The spies belong to the meter started last.
class EnergyMeter : public MetersTest
{
protected:
    void SetUp() override
    {
        // The base class has to be set up first; the source key is then in place before a test
        // calls start().
        MetersTest::SetUp();
        key(".source.config", "rms.rms.out");
    }
    void key(const char* suffix, const QVariant& v) { set(QByteArray("meter_standard.meter_p_qdr14") + suffix, v); }
    std::unique_ptr<ChannelMeter> start()
    {
        auto m = make<ChannelMeter>("meter_standard", "meter_p_qdr14");
        // Attached before initialize() so that entry 0 of each spy is the record emitted at start.
        // Counts in the tests below therefore include that one.
        ht = std::make_unique<QSignalSpy>(m.get(), &ChannelMeter::signalHt);
        lt = std::make_unique<QSignalSpy>(m.get(), &ChannelMeter::signalLt);
        EXPECT_TRUE(m->initialize());
        return m;
    }
    double lastHt() const { return at(*ht, ht->count() - 1)->getValue(0); }
    double lastLt() const { return at(*lt, lt->count() - 1)->getValue(0); }

    std::unique_ptr<QSignalSpy> ht;
    std::unique_ptr<QSignalSpy> lt;
};

} // namespace

TEST_F(EnergyMeter, IntegratesThePowerByTrapezoidsOfPositiveMeans)
{
    struct Case
    {
        float first, second;
        double seconds, added;
    };
    // The step is (first + second) / 7200 * seconds, the mean power in watts turned into watt
    // hours. The third case tells clamping the mean from clamping each value: the mean of -3000
    // and 1000 is -1000 and adds 0, while clamping the values one by one would add 1000 / 7200 *
    // 10 = 1.39.
    const Case cases[] = {
        {1000.0f, 2000.0f, 10.0, 4.1666667},  // (1000 + 2000) / 7200 * 10
        {-1000.0f, -2000.0f, 10.0, 0.0},      // a negative mean adds nothing
        {-3000.0f, 1000.0f, 10.0, 0.0},
        {3600.0f, 3600.0f, 3600.0, 3600.0},   // an hour at 3.6 kW
    };
    for (const Case& c : cases) {
        // The offset is static and moves on with each meter constructed. Without setting it back,
        // the meter of the next case would take the following record. The FRAM is cleared as well,
        // or the energy of the case before would be loaded.
        NonVolatileMeter::mChannelOffset = 4756;
        setFram(QByteArray(32768, '\0'));
        auto m = start();
        ASSERT_EQ(ht->count(), 1);
        EXPECT_EQ(at(*ht, 0)->getQualityFlags(), QualityFlags::ModuleReset);
        m->slotSource(power(1000, {c.first}));
        ASSERT_EQ(ht->count(), 2);
        EXPECT_EQ(lastHt(), 0.0) << "the first value adds nothing";
        const auto whole = static_cast<std::int64_t>(c.seconds);
        m->slotSource(power(1000 + whole, {c.second}, QualityFlags::Ok, 0));
        ASSERT_EQ(ht->count(), 3);
        EXPECT_NEAR(lastHt(), c.added, 1e-6) << c.first << " then " << c.second;
        EXPECT_EQ(lastLt(), 0.0);
        const DtqPointer out = at(*ht, 2);
        // Value 0 is the register; values 1 and 2 are the upper and lower limit of the range, as
        // the wrap test below checks.
        EXPECT_EQ(out->getNumberOfValues(), 3u);
        EXPECT_EQ(out->getTimestamp().tv_sec, 1000 + whole);
    }
}

TEST_F(EnergyMeter, CountsIntoHighTariffUntilTheTariffInputDelivers)
{
    key(".enableTariff", true);
    auto m = start();
    m->slotSource(power(100, {720.0f}));
    m->slotSource(power(110, {720.0f}));
    EXPECT_NEAR(lastHt(), 2.0, 1e-9);
    m->slotTariffinput(flag(111, true));
    // The tariff is looked up when a power record arrives, so the whole step from 110 to 120 goes
    // to LT, although the switch came at 111. Each step is 1440 / 7200 * 10 = 2 Wh. The last power
    // and time are shared by both registers, so no energy is lost at the switch.
    m->slotSource(power(120, {720.0f}));
    EXPECT_NEAR(lastLt(), 2.0, 1e-9) << "the step after the switch integrates into LT";
    EXPECT_NEAR(lastHt(), 2.0, 1e-9);

    // Tariff disabled: the input does not matter.
    key(".enableTariff", false);
    // A key changed after start is taken over only once this flag is set. The step from 120 to 130
    // then goes to HT, 2 + 2 = 4, despite the tariff flag being true.
    m->setGlobalConfigChangedFlag();
    m->slotTariffinput(flag(121, true));
    m->slotSource(power(130, {720.0f}));
    EXPECT_NEAR(lastHt(), 4.0, 1e-9);
}

TEST_F(EnergyMeter, ASetValueAboveTheUpperLimitZeroesBothRegisters)
{
    key(".maxValue", 1);
    key(".minValue", 0);
    auto m = start();
    m->slotSource(power(100, {720.0f}));
    m->slotSource(power(110, {720.0f}));
    // LT gets a value of its own first, so that its fall to 0 below can only come from the refused
    // HT value.
    m->slotSetlt(number(111, 55.0));
    ASSERT_NEAR(lastLt(), 55.0, 1e-12);
    const int htBefore = ht->count();
    const int ltBefore = lt->count();
    // 2000000 lies above the limit of 999999.999. The meter does not clamp it but zeroes HT and LT
    // and emits each register twice, with 0 in both records.
    m->slotSetht(number(112, 2000000.0));
    ASSERT_EQ(ht->count(), htBefore + 2);
    ASSERT_EQ(lt->count(), ltBefore + 2);
    for (int i = htBefore; i < ht->count(); ++i) {
        EXPECT_EQ(at(*ht, i)->getQualityFlags(), QualityFlags::ValueManipulated);
        EXPECT_EQ(at(*ht, i)->getValue(0), 0.0);
    }
    EXPECT_EQ(lastLt(), 0.0);
    const QStringList audit = auditTexts();
    ASSERT_EQ(audit.size(), 2);
    EXPECT_EQ(audit[0], "Set LT value to 55 of standard.meter_p_qdr14");
    // The audit entry names the value that took effect, 0, and not the 2000000 asked for. The
    // zeroed LT gets no entry of its own.
    EXPECT_EQ(audit[1], "Set HT value to 0 of standard.meter_p_qdr14");
    EXPECT_EQ(auditUsers(), QStringList({"user", "user"}));
}

TEST_F(EnergyMeter, ATotalBeyondTheRangeWrapsWithOverrange)
{
    key(".maxValue", 1); // 999999.999
    key(".minValue", 0);
    auto m = start();
    m->slotSetht(number(99, 999999.0));
    // The first power record after the set value only sets the start of the integration, so the
    // register is still 999999 here.
    m->slotSource(power(100, {540.0f}));
    // 540 W for 10 s add 1.5 Wh. 999999 + 1.5 = 1000000.5 is beyond the limit, and taking one
    // range of 999999.999 off leaves 0.501.
    m->slotSource(power(110, {540.0f})); // + 1.5
    EXPECT_NEAR(lastHt(), 0.501, 1e-6);
    EXPECT_EQ(at(*ht, ht->count() - 1)->getQualityFlags(), QualityFlags::Overrange);
    EXPECT_DOUBLE_EQ(at(*ht, ht->count() - 1)->getValue(1), 999999.999);
    EXPECT_EQ(at(*ht, ht->count() - 1)->getValue(2), 0.0);
    // This step still adds (540 + 0) / 7200 * 10 = 0.75, but stays inside the range, so the
    // Overrange flag is gone again.
    m->slotSource(power(120, {0.0f}));
    EXPECT_EQ(at(*ht, ht->count() - 1)->getQualityFlags(), QualityFlags::Ok) << "only the wrapping step";
}

TEST_F(EnergyMeter, TheRecordIsWrittenAtTheFirstSeventhAndThirteenthRequest)
{
    auto m = start();
    // Taken after start(), so that a write during start is not counted. The comparison is on the
    // raw 56 bytes of record 0; each request has its own time and, from the second on, 2 Wh more.
    QByteArray last = framBytes().mid(4756, 56);
    std::vector<int> written;
    for (int request = 1; request <= 14; ++request) {
        m->slotSource(power(100 + request * 10, {720.0f}));
        const QByteArray now = framBytes().mid(4756, 56);
        if (now != last) {
            written.push_back(request);
        }
        last = now;
    }
    EXPECT_EQ(written, std::vector<int>({1, 7, 13}));
    const QJsonObject r = framRecord("Meter", 0);
    // The 13th request stored the register of the 12 steps after the first.
    EXPECT_NEAR(r["register1"].toObject()["values"].toArray()[0].toDouble() + r["fraction1"].toDouble(), 24.0, 1e-9);
    // Request 13 has the time 100 + 13 * 10 = 230. Request 14 raised the register further, but is
    // not in the record yet.
    EXPECT_EQ(r["register1"].toObject()["sec"].toInt(), 230);
}

TEST_F(EnergyMeter, TheStopFlushWritesTheStepsNotYetWritten)
{
    auto m = start();
    for (int i = 0; i < 4; ++i) {
        m->slotSource(power(100 + i * 10, {720.0f}));
    }
    const double emitted = lastHt();
    ASSERT_NEAR(emitted, 6.0, 1e-9);
    // Of the four requests only the first was written by itself; the three steps after it, 3 * 2 =
    // 6 Wh, are held back until writeAll(). The total is split in the record, so register and
    // fraction have to be added.
    NonVolatileList::getInstance()->writeAll();
    const QJsonObject r = framRecord("Meter", 0);
    EXPECT_NEAR(r["register1"].toObject()["values"].toArray()[0].toDouble() + r["fraction1"].toDouble(), emitted,
                1e-12);
}

TEST_F(EnergyMeter, ARangeOfZeroIsNoRange)
{
    // The defaults: ".minValue" and ".maxValue" 0.
    auto m = start();
    // With both limits 0 no upper limit applies. Were 0 taken as the limit, this value would be
    // refused and both registers zeroed.
    m->slotSetht(number(99, 5.0e12));
    EXPECT_EQ(lastHt(), 5.0e12) << "no refusal";
    m->slotSource(power(100, {3600.0f}));
    m->slotSource(power(3700, {3600.0f}));
    // Doubles near 5e12 are about 0.00098 apart, so the tolerance of 1e-3 allows for one such
    // step.
    EXPECT_NEAR(lastHt(), 5.0e12 + 3600.0, 1e-3);
    EXPECT_EQ(at(*ht, ht->count() - 1)->getQualityFlags(), QualityFlags::Ok);
    // The flush has to come before the meter is destroyed, since the latest steps may not have
    // been written yet.
    NonVolatileList::getInstance()->writeAll();
    m.reset();

    // Points the next meter at the same record, which makes it a restart of the first one and not
    // a second meter.
    NonVolatileMeter::mChannelOffset = 4756;
    auto again = start();
    EXPECT_NEAR(at(*ht, 0)->getValue(0), 5.0e12 + 3600.0, 1e-3) << "kept across the restart";
}

TEST_F(EnergyMeter, AStoredRegisterOutsideTheRangeIsClearedAtStart)
{
    {
        // This meter runs without a range, which is the way to get 7000000 into the record. It
        // ends with the block, before the range is configured.
        auto m = start();
        m->slotSetht(number(99, 7.0e6));
        m->slotSetlt(number(99, 12.0));
        NonVolatileList::getInstance()->writeAll();
    }
    NonVolatileMeter::mChannelOffset = 4756;
    key(".maxValue", 1);
    key(".minValue", 0);
    // Each register is checked by itself at start: 7000000 is above 999999.999 and becomes 0,
    // while 12 is inside and stays. This differs from a refused set value, which zeroes both.
    auto m = start();
    EXPECT_EQ(at(*ht, 0)->getValue(0), 0.0);
    EXPECT_EQ(at(*lt, 0)->getValue(0), 12.0);
    const QJsonObject r = framRecord("Meter", 0);
    EXPECT_EQ(r["register1"].toObject()["values"].toArray()[0].toDouble(), 0.0) << "written at once";
    EXPECT_EQ(r["register2"].toObject()["values"].toArray()[0].toDouble(), 12.0);
}

TEST_F(EnergyMeter, RecordsOfInvalidQualityOrTimeZeroAddNothing)
{
    auto m = start();
    m->slotSource(power(100, {720.0f}));
    const int before = errors();
    m->slotSource(power(110, {720.0f}, QualityFlags::AdcDevReadError));
    m->slotSource(power(0, {720.0f}));
    // One record from start and one from the first power value; the two ignored records emit
    // nothing.
    EXPECT_EQ(ht->count(), 2);
    EXPECT_EQ(errors(), before + 1) << "Xtq Time is 0";
    m->slotSource(power(120, {720.0f}));
    // The last accepted record is the one at 100, so the step is 20 s long: 1440 / 7200 * 20 = 4
    // Wh.
    EXPECT_NEAR(lastHt(), 4.0, 1e-9) << "the step spans the ignored records";
}

TEST_F(EnergyMeter, NonFiniteSourceValuesAreSkippedAndTheRegisterKept)
{
    // 1000 W, 1000 W, then +inf, NaN or -inf, then 1000 W: the register
    // neither turns NaN nor loses its energy; the step after the run spans
    // the skipped records. The FRAM record holds the kept register.
    for (const float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                            -std::numeric_limits<float>::infinity()}) {
        // Offset and image are put back for each bad value, so every round starts from an empty
        // record 0.
        NonVolatileMeter::mChannelOffset = 4756;
        setFram(QByteArray(32768, '\0'));
        auto m = start();
        m->slotSource(power(1000, {1000.0f}));
        m->slotSource(power(1001, {1000.0f}));
        const double before = lastHt();
        EXPECT_NEAR(before, 1000.0 / 3600.0, 1e-9);
        m->slotSource(power(1002, {bad}));
        m->slotSource(power(1003, {bad}));
        EXPECT_TRUE(std::isfinite(lastHt())) << bad;
        EXPECT_EQ(lastHt(), before) << bad;
        // The step runs from 1001 to 1004, 3 s at 1000 W. This also proves that a bad value does
        // not replace the last power: after +inf or NaN the mean would not be finite, and after
        // -inf it would be negative and add nothing.
        m->slotSource(power(1004, {1000.0f}));
        EXPECT_NEAR(lastHt(), before + 3.0 * 1000.0 / 3600.0, 1e-9) << bad;
        NonVolatileList::getInstance()->writeAll();
        const QJsonObject r = framRecord("Meter", 0);
        const double stored =
            r["register1"].toObject()["values"].toArray()[0].toDouble() + r["fraction1"].toDouble();
        EXPECT_NEAR(stored, before + 3.0 * 1000.0 / 3600.0, 1e-9) << bad;
    }
}

TEST_F(EnergyMeter, EachMeterHasItsRecordInConstructionOrder)
{
    auto first = start();
    // Made without start(), which would move the spies over to this meter. Its source key only has
    // to be set before initialize().
    auto second = make<ChannelMeter>("meter_standard", "meter_p_qdr23");
    set("meter_standard.meter_p_qdr23.source.config", "rms.rms.out");
    ASSERT_TRUE(second->initialize());
    // The later meter is set first, to show that the place of a record follows the order of
    // construction and not the order of writing.
    second->slotSetht(number(50, 321.5));
    first->slotSetht(number(50, 1.25));
    EXPECT_EQ(second->mNonVolatile.getOffset(), 4756u + 56u);
    const QJsonArray meters = fram().value("Meter").toArray();
    EXPECT_EQ(meters[0].toObject()["register1"].toObject()["values"].toArray()[0].toDouble(), 1.25);
    EXPECT_EQ(meters[1].toObject()["register1"].toObject()["values"].toArray()[0].toDouble(), 321.5);
    EXPECT_EQ(meters[1].toObject()["register1"].toObject()["sec"].toInt(), 50);
}

// ---- four-quadrant meter ----

namespace {

// Starts four-quadrant meters named sys1, sys2 and so on; a selective reset addresses them by that
// number. Each test attaches its own spy after start(), so emissions during start are not counted.
class QuadMeter : public MetersTest
{
protected:
    std::unique_ptr<ChannelQuadMeter3> start(int n)
    {
        const QByteArray name = "sys" + QByteArray::number(n);
        set("meter_quad." + name + ".source.config", "rms.rms.out");
        auto m = make<ChannelQuadMeter3>("meter_quad", name);
        EXPECT_TRUE(m->initialize());
        return m;
    }
};

// Copies as many values as the record holds, so that a test can check the size before it reads the
// four quadrants.
std::vector<double> values4(const DtqPointer& r)
{
    std::vector<double> v;
    for (quint32 i = 0; i < r->getNumberOfValues(); ++i) {
        v.push_back(r->getValue(i));
    }
    return v;
}

} // namespace

TEST_F(QuadMeter, EachQuadrantIntegratesOnlyPositiveMeans)
{
    auto m = start(1);
    QSignalSpy out(m.get(), &ChannelQuadMeter3::signalHightariff);
    m->slotSource(power(100, {720.0f, 360.0f, -720.0f, 72.0f}));
    // Ten seconds at constant power P add P / 360: 720 gives 2, 360 gives 1 and 72 gives 0.2. The
    // negative third quadrant stays at exactly 0 and does not lower the others.
    m->slotSource(power(110, {720.0f, 360.0f, -720.0f, 72.0f}));
    ASSERT_EQ(out.count(), 2);
    const std::vector<double> v = values4(at(out, 1));
    ASSERT_EQ(v.size(), 4u);
    EXPECT_NEAR(v[0], 2.0, 1e-9);
    EXPECT_NEAR(v[1], 1.0, 1e-9);
    EXPECT_EQ(v[2], 0.0);
    EXPECT_NEAR(v[3], 0.2, 1e-7);
    EXPECT_EQ(at(out, 1)->getTimestamp().tv_sec, 110);
    // The first store request wrote, the seventh writes again.
    for (int i = 2; i < 7; ++i) {
        // These are requests 3 to 7. Six steps of 2 Wh follow the first request, so the seventh
        // stores 12.
        m->slotSource(power(100 + 10 * i, {720.0f, 360.0f, -720.0f, 72.0f}));
    }
    const QJsonObject r = framRecord("QuadMeter3", 0);
    EXPECT_NEAR(r["values"].toArray()[0].toDouble() + r["fractions"].toArray()[0].toDouble(), 12.0, 1e-9);
}

TEST_F(QuadMeter, ARecordWithANonFinitePowerIsSkippedAndTheRegistersKept)
{
    auto m = start(1);
    QSignalSpy out(m.get(), &ChannelQuadMeter3::signalHightariff);
    m->slotSource(power(100, {720.0f, 360.0f, 0.0f, 72.0f}));
    m->slotSource(power(110, {720.0f, 360.0f, 0.0f, 72.0f}));
    // One infinite value discards the whole record, including the three good quadrants. All four
    // then span 110 to 130 in the next step: quadrant 1 gets 2 + 4 = 6 and quadrant 2 gets 1 + 2 =
    // 3.
    m->slotSource(power(120, {720.0f, std::numeric_limits<float>::infinity(), 0.0f, 72.0f}));
    m->slotSource(power(130, {720.0f, 360.0f, 0.0f, 72.0f}));
    const std::vector<double> v = values4(at(out, out.count() - 1));
    ASSERT_EQ(v.size(), 4u);
    EXPECT_NEAR(v[0], 6.0, 1e-9) << "the step after the skipped record spans it";
    EXPECT_NEAR(v[1], 3.0, 1e-9);
    EXPECT_EQ(v[2], 0.0);
    EXPECT_NEAR(v[3], 0.6, 1e-7);
}

TEST_F(QuadMeter, ASelectiveResetReachesTheNamedMeterOrAll)
{
    std::vector<std::unique_ptr<ChannelQuadMeter3>> meters;
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    for (int n = 1; n <= 6; ++n) {
        meters.push_back(start(n));
        // Register 3 gets a value from 101 to 106, so a reset has something to clear. The spy
        // comes after it, which lets the meters not addressed be checked for exactly 0 emissions.
        meters.back()->slotSetht3(number(10, 100.0 + n));
        spies.push_back(std::make_unique<QSignalSpy>(meters.back().get(), &ChannelQuadMeter3::signalHightariff));
    }
    for (auto& m : meters) {
        // Every meter receives the same word and compares it with its own number, so 5 changes
        // sys5 alone.
        m->slotSelective_reset(word(20, 5));
    }
    for (int n = 1; n <= 6; ++n) {
        const QSignalSpy& s = *spies[static_cast<std::size_t>(n - 1)];
        if (n != 5) {
            EXPECT_EQ(s.count(), 0) << n;
            continue;
        }
        ASSERT_EQ(s.count(), 4);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(at(s, i)->getQualityFlags(), QualityFlags::ValueManipulated);
            EXPECT_EQ(at(s, i)->getTimestamp().tv_sec, 20);
        }
        // Only the last of the four records is checked for its values; by then all registers must
        // be 0.
        EXPECT_EQ(values4(at(s, 3)), std::vector<double>({0.0, 0.0, 0.0, 0.0}));
    }
    // The set value of meter 5 and its reset: one audit entry each.
    QStringList audit = auditTexts();
    ASSERT_FALSE(audit.isEmpty());
    EXPECT_EQ(audit.last(), "Reset values of meter_quad.sys5");

    const int entries = audit.size();
    for (auto& m : meters) {
        // With all 32 bits set the word means every meter. All six reset themselves, but together
        // they leave one audit entry and not six.
        m->slotSelective_reset(word(30, 0xFFFFFFFFu));
    }
    for (auto& s : spies) {
        EXPECT_EQ(values4(at(*s, s->count() - 1)), std::vector<double>({0.0, 0.0, 0.0, 0.0}));
    }
    audit = auditTexts();
    ASSERT_EQ(audit.size(), entries + 1) << audit.join(" | ").toStdString();
    EXPECT_EQ(audit.last(), "Reset values of all meter_quad.sys[*]");
}

TEST_F(QuadMeter, ASetValueChangesItsRegisterAndRestartsEveryQuadrantAtItsTime)
{
    auto m = start(2);
    QSignalSpy out(m.get(), &ChannelQuadMeter3::signalHightariff);
    m->slotSource(power(100, {720.0f, 720.0f, 720.0f, 720.0f}));
    m->slotSource(power(110, {720.0f, 720.0f, 720.0f, 720.0f}));
    // The set value arrives 90 s after the last power record. The registers of the other quadrants
    // keep their 2.0, but their integration restarts at 200 too.
    m->slotSetht2(number(200, 50.0));
    EXPECT_EQ(values4(at(out, out.count() - 1)), std::vector<double>({2.0, 50.0, 2.0, 2.0}));
    EXPECT_EQ(at(out, out.count() - 1)->getQualityFlags(), QualityFlags::ValueManipulated);
    m->slotSource(power(210, {720.0f, 720.0f, 720.0f, 720.0f}));
    // From the set time on: (720 + 720) / 7200 * 10 for every quadrant.
    const std::vector<double> v = values4(at(out, out.count() - 1));
    // 2 + 2 = 4 shows two things: the step starts at 200, since one from 110 would have added 20,
    // and the last power is kept, since starting from 0 W would have added only 1.
    EXPECT_NEAR(v[0], 4.0, 1e-9);
    EXPECT_NEAR(v[1], 52.0, 1e-9);
    NonVolatileList::getInstance()->writeAll();
    const QJsonObject r = framRecord("QuadMeter3", 0);
    EXPECT_NEAR(r["values"].toArray()[1].toDouble() + r["fractions"].toArray()[1].toDouble(), 52.0, 1e-9);
}

TEST_F(QuadMeter, RejectedSourceRecords)
{
    auto m = start(3);
    QSignalSpy out(m.get(), &ChannelQuadMeter3::signalHightariff);
    oxtest::LogCapture log;
    const int before = errors();
    // Four records are refused, each for its own reason: bad quality, two values, three values and
    // time 0. Each counts as one error, also the one with bad quality, which the plain energy
    // meter ignores without an error.
    m->slotSource(power(100, {1.0f, 2.0f, 3.0f, 4.0f}, QualityFlags::AdcDevReadError));
    EXPECT_EQ(log.count("Invalid Input Value, Quality = 128"), 1) << log.dump();
    m->slotSource(power(101, {1.0f, 2.0f}));
    m->slotSource(power(102, {1.0f, 2.0f, 3.0f}));
    m->slotSource(power(0, {1.0f, 2.0f, 3.0f, 4.0f}));
    EXPECT_EQ(out.count(), 0);
    EXPECT_EQ(errors(), before + 4);
}

TEST_F(QuadMeter, TheRecordsLieAt7268PlusSixtyFourPerMeter)
{
    auto a = start(1);
    auto b = start(2);
    // Different quadrants and values are used for the two meters, so a mix-up of record or of
    // position within it would show.
    b->slotSetht4(number(10, 44.5));
    a->slotSetht1(number(10, 11.5));
    const QJsonArray q = fram().value("QuadMeter3").toArray();
    EXPECT_EQ(q[0].toObject()["values"].toArray()[0].toDouble(), 11.5);
    EXPECT_EQ(q[1].toObject()["values"].toArray()[3].toDouble(), 44.5);
    EXPECT_EQ(b->mNonVolatile.getOffset(), 7268u + 64u);
}

// ---- pulse-input meter ----

namespace {

// Feeds pulse events into the meter and watches HT and LT. store() prepares a record that the next
// start() will load.
class PulseMeter : public MetersTest
{
protected:
    void key(const char* suffix, const QVariant& v) { set(QByteArray("meter_pulse.pulse1") + suffix, v); }
    std::unique_ptr<ChannelMeterPulseInput> start()
    {
        key(".source.config", "digital.in1.pulse");
        auto m = make<ChannelMeterPulseInput>("meter_pulse", "pulse1");
        ht = std::make_unique<QSignalSpy>(m.get(), &ChannelMeterPulseInput::signalHt);
        lt = std::make_unique<QSignalSpy>(m.get(), &ChannelMeterPulseInput::signalLt);
        EXPECT_TRUE(m->initialize());
        return m;
    }
    // An image of the pulse meter's record n as the FRAM keeps it.
    void store(int n, double high, double highFraction, double low = 0.0, double lowFraction = 0.0)
    {
        // The image is built new, so everything apart from record n is zero. Within the 56 bytes
        // the registers lie at 12 and 32 and their fractions at 40 and 48, each as a double in the
        // byte order of the host.
        QByteArray image(32768, '\0');
        char* p = image.data() + 5652 + 56 * n;
        std::memcpy(p + 12, &high, 8);
        std::memcpy(p + 32, &low, 8);
        std::memcpy(p + 40, &highFraction, 8);
        std::memcpy(p + 48, &lowFraction, 8);
        setFram(image);
    }
    double lastHt() const { return at(*ht, ht->count() - 1)->getValue(0); }

    std::unique_ptr<QSignalSpy> ht;
    std::unique_ptr<QSignalSpy> lt;
};

} // namespace

TEST_F(PulseMeter, EnergyPerPulseByConstantAndUnit)
{
    struct Case
    {
        float constant;
        int praefix;
        int pulses;
        double expected, tolerance;
    };
    // A pulse adds 10^praefix / constant. With 1000 and 3 that is 1, so 5 pulses give 5; with 1000
    // and -3 it is 0.000001, so 1000 pulses give 0.001. A constant of 0 or below adds 0 instead of
    // dividing by it or counting backwards.
    const Case cases[] = {
        {1000.0f, 0, 1000, 1.0, 1e-6}, // 1/1000 in single precision, a thousand times
        {1000.0f, 3, 5, 5.0, 1e-9},
        {1000.0f, -3, 1000, 0.001, 1e-9},
        {0.0f, 0, 3, 0.0, 0.0}, // no constant: a pulse adds 0 but still stores and emits
        {-5.0f, 0, 3, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        // Each case starts again at record 0 with an empty image; otherwise the sum of the case
        // before would be added.
        NonVolatileMeterPulseInput::mChannelOffset = 5652;
        setFram(QByteArray(32768, '\0'));
        key(".impulseConstant", c.constant);
        key(".unitPraefix", c.praefix);
        auto m = start();
        ASSERT_EQ(ht->count(), 1);
        for (int i = 0; i < c.pulses; ++i) {
            m->slotSource(event(100 + i));
        }
        ASSERT_EQ(ht->count(), 1 + c.pulses);
        EXPECT_EQ(lt->count(), 1) << "only the changed register is emitted";
        EXPECT_NEAR(lastHt(), c.expected, c.tolerance) << c.constant << " " << c.praefix;
        const QJsonObject r = framRecord("MeterPulseInput", 0);
        // Nothing is flushed here: this meter writes at each pulse, not at every sixth request
        // like the energy meter.
        EXPECT_NEAR(r["register1"].toObject()["values"].toArray()[0].toDouble() + r["fraction1"].toDouble(), lastHt(),
                    1e-12) << "written at every pulse";
        EXPECT_EQ(r["register1"].toObject()["sec"].toInt(), 100 + c.pulses - 1);
    }
}

TEST_F(PulseMeter, TheFirstPulseCountsOnTheStoredRegister)
{
    store(0, 500.0, 0.0);
    key(".impulseConstant", 1.0f);
    auto m = start();
    EXPECT_EQ(at(*ht, 0)->getValue(0), 500.0);
    EXPECT_EQ(at(*ht, 0)->getQualityFlags(), QualityFlags::ModuleReset);
    // A pulse is a whole amount by itself and needs no earlier record, so the first one already
    // counts, unlike the first power value of the energy meter.
    m->slotSource(event(100));
    EXPECT_EQ(lastHt(), 501.0);
}

TEST_F(PulseMeter, TheTariffInputSelectsTheLowTariffOnlyWhenEnabled)
{
    key(".impulseConstant", 1.0f);
    key(".enableTariff", true);
    auto m = start();
    m->slotSource(event(100));
    EXPECT_EQ(ht->count(), 2) << "HT until the tariff input delivers";
    m->slotTariffinput(flag(101, true));
    m->slotSource(event(102));
    m->slotSource(event(103));
    // HT still has its record from start and that of the first pulse, while LT has its record from
    // start and two pulses.
    EXPECT_EQ(ht->count(), 2);
    ASSERT_EQ(lt->count(), 3);
    EXPECT_EQ(at(*lt, 2)->getValue(0), 2.0);
    EXPECT_EQ(at(*lt, 2)->getTimestamp().tv_sec, 103);
}

TEST_F(PulseMeter, ARegisterBeyondTheUpperLimitWrapsByWholeRanges)
{
    key(".impulseConstant", 1000.0f);
    key(".maxValue", 1);
    key(".minValue", 0);
    auto m = start();
    // A register above the range cannot be stored or set; the step itself
    // wraps it by whole ranges.
    MeterValues v;
    v.mMeter = 999999.9995;
    v.mValue = 1.0f / 1000.0f;
    // 999999.9995 + 0.001 = 1000000.0005, and one range of 999999.999 less leaves 0.0015. The step
    // may leave a part in mFraction, so both are added for the check.
    m->calculateNextMeter(&v, 0.0, MeterFunction::GetDisplayLimitValue(DisplayMinMax1));
    EXPECT_NEAR(v.mMeter + v.mFraction, 0.0015, 1e-7);
    EXPECT_TRUE(v.mOverRange);
    EXPECT_EQ(v.mQuality, QualityFlags::Overrange);
    // mValue is still 0.001, so the result is -0.25 + 0.001 + 999999.999 = 999999.75.
    v.mMeter = -0.25; // below the lower limit: up by one range
    m->calculateNextMeter(&v, 0.0, 999999.999);
    EXPECT_NEAR(v.mMeter, 999999.999 - 0.25 + 0.001, 1e-6);
    // Through the slots: a set value at the top of the range, then pulses.
    m->slotSetht(number(90, 999999.998));
    // This pulse brings the register to the upper limit itself, which is still in range. The next
    // one goes past it and wraps to 0.001 with Overrange.
    m->slotSource(event(100));
    EXPECT_NEAR(lastHt(), 999999.999, 1e-6);
    EXPECT_EQ(at(*ht, ht->count() - 1)->getQualityFlags(), QualityFlags::Ok);
    m->slotSource(event(101));
    EXPECT_NEAR(lastHt(), 0.001, 1e-6);
    EXPECT_EQ(at(*ht, ht->count() - 1)->getQualityFlags(), QualityFlags::Overrange);
}

TEST_F(PulseMeter, StartFoldsPositiveFractionsAndKeepsNegativeOnes)
{
    // HT gets a positive fraction and LT a negative one. At start 10 + 0.25 is folded into the
    // register and the fraction cleared, while -0.5 stays in its own field and the register shows
    // 20 unchanged.
    store(0, 10.0, 0.25, 20.0, -0.5);
    key(".impulseConstant", 1.0f);
    auto m = start();
    EXPECT_EQ(at(*ht, 0)->getValue(0), 10.25);
    EXPECT_EQ(at(*lt, 0)->getValue(0), 20.0) << "the fraction is not shown at start";
    const QJsonObject r = framRecord("MeterPulseInput", 0);
    EXPECT_EQ(r["register1"].toObject()["values"].toArray()[0].toDouble(), 10.25);
    EXPECT_EQ(r["fraction1"].toDouble(), 0.0);
    EXPECT_EQ(r["fraction2"].toDouble(), -0.5);
}

TEST_F(PulseMeter, StoredRegistersOutsideTheRangeAreClearedUnlessThereIsNoRange)
{
    struct Case
    {
        int minValue, maxValue;
        double expected;
    };
    // Limits 0 and 1 form a range, and 5e9 lies above it. Equal limits, whether 0 and 0 or 3 and
    // 3, mean no range, so the register is kept.
    const Case cases[] = {{0, 1, 0.0}, {0, 0, 5.0e9}, {3, 3, 5.0e9}};
    for (const Case& c : cases) {
        NonVolatileMeterPulseInput::mChannelOffset = 5652;
        store(0, 5.0e9, 0.0);
        key(".minValue", c.minValue);
        key(".maxValue", c.maxValue);
        auto m = start();
        EXPECT_EQ(at(*ht, 0)->getValue(0), c.expected) << c.minValue << " " << c.maxValue;
        m->slotSetlt(number(10, 7.0e9));
        // A positive expected value marks the cases without a range; there the set value is
        // accepted as well, otherwise it is refused and LT is 0.
        EXPECT_EQ(at(*lt, lt->count() - 1)->getValue(0), c.expected > 0.0 ? 7.0e9 : 0.0);
    }
}

TEST_F(EnergyMeter, StepsBeforeTheRegisterWasLoadedStoreNothing)
{
    QByteArray image(32768, '\0');
    const double stored = 500.0;
    // Puts 500 into the HT register of record 0, at byte 12 of the record.
    std::memcpy(image.data() + 4756 + 12, &stored, 8);
    setFram(image);
    key(".enableTariff", true);
    auto m = start();
    ASSERT_EQ(at(*ht, 0)->getValue(0), 500.0);
    // The tariff input loses its record: the tariff cannot be evaluated and
    // the register has not been loaded since start.
    m->slotTariffinput(BtqPointer());
    m->slotSource(power(100, {720.0f}));
    m->slotSource(power(110, {720.0f}));
    // The two records must neither add their 2 Wh nor replace the stored 500 by a register counted
    // up from 0. The flush that follows checks the same for the FRAM.
    EXPECT_EQ(lastHt(), 500.0);
    NonVolatileList::getInstance()->writeAll();
    EXPECT_EQ(framRecord("Meter", 0)["register1"].toObject()["values"].toArray()[0].toDouble(), 500.0);
    // Once the tariff input delivers, the register is loaded and counts.
    m->slotTariffinput(flag(111, false));
    // The first power record after the load only sets the start of the integration; the time
    // before it is not made up for. The step from 120 to 130 then gives 500 + 2 = 502.
    m->slotSource(power(120, {720.0f}));
    m->slotSource(power(130, {720.0f}));
    EXPECT_NEAR(lastHt(), 502.0, 1e-9);
}
