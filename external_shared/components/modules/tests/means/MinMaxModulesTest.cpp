// The minimum and maximum modules through their slots on a private FRAM:
// extremes by magnitude, the ignored qualities, resets with their audit
// entry, and the held records in the FRAM (decoded with Python's struct at
// the places of the documented layout) across a restart.

#include "MeanTestSupport.h"

#include "ChannelMinMax.h"

#include <FramTestSupport.h>
#include <NonVolatileRecords.h>

#include <QJsonObject>

#include <cmath>
#include <limits>

using namespace meanstest;

namespace {

// Byte offsets of the first Max, Min and MinMax places in the FRAM. SetUp hands them to the
// channel classes and fram() reads from them, so both sides have to use the same numbers.
constexpr quint32 kMaxStart = 4020;
constexpr quint32 kMinStart = 6324;
constexpr quint32 kMinMaxStart = 6452;

// One held record as fram() decodes it, its fields in stored order: seconds at byte 0, nanoseconds
// at 4, quality at 8, value at 12. The MinMax write test pokes byte 12 and so depends on this
// order.
struct Held
{
    qint32 sec = 0;
    qint32 nsec = 0;
    quint32 quality = 0;
    float value = 0;
};

class MinMaxModulesTest : public FramTest
{
protected:
    void SetUp() override
    {
        FramTest::SetUp();
        // The offsets are static and move on as channels are made, so they outlast a test. Without
        // setting them back here, a channel would land behind the places used by the test before
        // it.
        NonVolatileMax::mChannelOffset = kMaxStart;
        NonVolatileMin::mChannelOffset = kMinStart;
        NonVolatileMinMax::mChannelOffset = kMinMaxStart;
        // The old store has to go before getInstance(true) is asked for one, otherwise this test
        // would carry on with the settings of an earlier one.
        delete oxdata::OxData::getInstance(false);
        oxdata::OxData::getInstance(true);
    }
    void TearDown() override { delete oxdata::OxData::getInstance(false); }

    // Making a channel also claims the next free place of its kind, so the order of the make calls
    // decides which FRAM bytes a channel owns. The full name built here reappears in the audit
    // text, as in minmax.u_mm.
    template <typename C>
    std::unique_ptr<C> make(const QByteArray& name)
    {
        auto c = std::make_unique<C>();
        c->setName(name);
        c->setFullName("minmax." + name);
        c->initInterface(nullptr);
        return c;
    }

    // The 16-byte held records at offset, read by Python's struct.
    std::vector<Held> fram(quint32 offset, int count) const
    {
        QProcess p;
        // The format reads two signed ints, one unsigned int and a float, little-endian without
        // padding, which makes 16 bytes. With offset 6484 and count 2 it unpacks at 6484 and 6500.
        const QString script = QStringLiteral(
            "import json,struct,sys\n"
            "d = open(sys.argv[1], 'rb').read()\n"
            "o = int(sys.argv[2])\n"
            "print(json.dumps([struct.unpack_from('<iiIf', d, o + 16 * k) for k in range(int(sys.argv[3]))]))\n");
        p.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-c"), script, framPath(), QString::number(offset), QString::number(count)});
        std::vector<Held> out;
        // A failed or hanging Python run marks the test as failed and yields an empty vector, so
        // the size should be asserted before indexing.
        if (!p.waitForFinished(60000) || p.exitCode() != 0) {
            ADD_FAILURE() << p.readAllStandardError().toStdString();
            return out;
        }
        for (const QJsonValue& v : QJsonDocument::fromJson(p.readAllStandardOutput()).array()) {
            const QJsonArray a = v.toArray();
            // The quality goes through double because an unsigned 32-bit value can exceed the
            // range of toInt(), which would then give 0.
            out.push_back({a[0].toInt(), a[1].toInt(), static_cast<quint32>(a[2].toDouble()),
                           static_cast<float>(a[3].toDouble())});
        }
        return out;
    }

    // Turns the security log lines, one JSON object each, into "user: text" strings, so that a
    // test can compare the whole log at once.
    QStringList audit() const
    {
        QStringList texts;
        for (const QString& line : mRoot.seclogLines()) {
            const QJsonObject e = QJsonDocument::fromJson(line.toUtf8()).object();
            texts << e.value("user").toString() + ": " + e.value("text").toString();
        }
        return texts;
    }
};

VtqPointer value(long s, float v, Quality q = QualityFlags::Ok) { return record(s, {v}, q); }

struct Step
{
    float value;
    // Whether this value has to replace the held one, and therefore be sent.
    bool taken;
};
struct MagnitudeCase
{
    const char* name;
    bool maximum;
    std::vector<Step> steps;
};

} // namespace

TEST_F(MinMaxModulesTest, ExtremesAreTakenByMagnitudeAndKeepTheirSign)
{
    // For the maximum, -10 beats 5 because 10 > 5, the following 10 is only equal in magnitude and
    // is refused, and 10.5 wins. For the minimum, 1.5 beats -2, -1.5 ties and is refused, and -0.5
    // wins.
    const MagnitudeCase cases[] = {
        {"max", true, {{5, true}, {-10, true}, {10, false}, {-9.5f, false}, {10.5f, true}}},
        {"min", false, {{-2, true}, {1.5f, true}, {-1.5f, false}, {3, false}, {-0.5f, true}}},
    };
    // Time runs on across both cases, so a sent record can be matched to the step that caused it.
    long t = T0;
    for (const MagnitudeCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto max = make<ChannelMax>("u_max");
        auto min = make<ChannelMin>("u_min");
        Collected out;
        collect(max.get(), &ChannelMax::signalMax, out);
        collect(min.get(), &ChannelMin::signalMin, out);
        ASSERT_TRUE(max->initialize());
        ASSERT_TRUE(min->initialize());
        out.clear(); // the restored records
        float held = 0;
        for (const Step& s : c.steps) {
            ++t;
            if (c.maximum) {
                max->slotMeasuredvalue(value(t, s.value));
            } else {
                min->slotMeasuredvalue(value(t, s.value));
            }
            if (s.taken) {
                held = s.value;
                ASSERT_FALSE(out.records.empty()) << s.value;
                EXPECT_EQ(out.last()->getValue(0), held);
                EXPECT_EQ(out.last()->getTimestamp().tv_sec, t);
                // Emptied after a taken step, so that a refused step can be recognised by an empty
                // collection.
                out.clear();
            } else {
                EXPECT_TRUE(out.records.empty()) << s.value;
            }
        }
        // The FRAM must hold the last value taken, 10.5 for the maximum and -0.5 for the minimum,
        // sign included.
        const std::vector<Held> f = fram(c.maximum ? kMaxStart : kMinStart, 1);
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].value, held);
        // The next pass makes new channels. Without this they would claim the following places,
        // while fram() would still read the first ones.
        NonVolatileMax::mChannelOffset = kMaxStart;
        NonVolatileMin::mChannelOffset = kMinStart;
    }
}

TEST_F(MinMaxModulesTest, MeasurementErrorsAreIgnoredEvenWhenNothingIsHeld)
{
    auto max = make<ChannelMax>("u_max");
    ASSERT_TRUE(max->initialize());
    Collected out;
    collect(max.get(), &ChannelMax::signalMax, out);
    // Had this 7 been held, the 0.5 below would be too small to replace it.
    max->slotMeasuredvalue(value(T0, 7.0f, QualityFlags::PrusTimeout));
    EXPECT_EQ(out.size(), 0u);
    // The first value taken after nothing was held has the received quality.
    max->slotMeasuredvalue(value(T0 + 1, 0.5f, QualityFlags::_10MinTick));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.at(0)->getValue(0), 0.5f);
    EXPECT_EQ(out.at(0)->getQualityFlags(), QualityFlags::_10MinTick) << "without ValueManipulated";
    const std::vector<Held> f = fram(kMaxStart, 1);
    EXPECT_EQ(f[0].quality, QualityFlags::_10MinTick);
    EXPECT_EQ(f[0].sec, T0 + 1);
}

TEST_F(MinMaxModulesTest, MinMaxWritesItsRecordOnlyWhenAnExtremeChanges)
{
    // Never fed; it is here to occupy the first place, so that mm gets the second.
    auto first = make<ChannelMinMax>("u_mm");
    auto mm = make<ChannelMinMax>("u2_mm"); // the second MinMax: 32 bytes further
    ASSERT_TRUE(mm->initialize());
    Collected mins, maxs;
    collect(mm.get(), &ChannelMinMax::signalMin, mins);
    collect(mm.get(), &ChannelMinMax::signalMax, maxs);
    // The first value becomes both extremes at once. The minimum lies in the first 16 bytes of the
    // place, the maximum in the second.
    mm->slotMeasuredvalue(value(T0, -4.0f));
    ASSERT_EQ(mins.size(), 1u);
    ASSERT_EQ(maxs.size(), 1u);
    std::vector<Held> f = fram(kMinMaxStart + 32, 2);
    EXPECT_EQ(f[0].value, -4.0f);
    EXPECT_EQ(f[1].value, -4.0f);
    EXPECT_EQ(f[0].sec, T0);
    EXPECT_EQ(fram(kMinMaxStart, 2)[0].value, 0.0f) << "the first MinMax was not touched";

    // A value that replaces neither (equal magnitude, other sign): nothing
    // sent, nothing written (a byte changed behind the module's back stays).
    poke(kMinMaxStart + 32 + 12, le<float>(99.0f));
    mm->slotMeasuredvalue(value(T0 + 1, 4.0f));
    EXPECT_EQ(mins.size(), 1u);
    EXPECT_EQ(maxs.size(), 1u);
    EXPECT_EQ(fram(kMinMaxStart + 32, 1)[0].value, 99.0f);
    // In magnitude 2 is below 4, so the minimum changes and the maximum stays. The write also
    // replaces the poked 99.
    mm->slotMeasuredvalue(value(T0 + 2, 2.0f));
    EXPECT_EQ(mins.size(), 2u);
    EXPECT_EQ(maxs.size(), 1u);
    f = fram(kMinMaxStart + 32, 2);
    EXPECT_EQ(f[0].value, 2.0f);
    EXPECT_EQ(f[0].sec, T0 + 2);
    EXPECT_EQ(f[1].value, -4.0f);
}

TEST_F(MinMaxModulesTest, AResetTakesTheLastValueAndIsAudited)
{
    auto mm = make<ChannelMinMax>("u_mm");
    ASSERT_TRUE(mm->initialize());
    Collected mins, maxs;
    collect(mm.get(), &ChannelMinMax::signalMin, mins);
    collect(mm.get(), &ChannelMinMax::signalMax, maxs);
    mm->slotMeasuredvalue(value(T0, 10.0f));
    mm->slotMeasuredvalue(value(T0 + 1, 1.0f));
    mm->slotMeasuredvalue(value(T0 + 2, 20.0f, QualityFlags::PrusTimeout)); // ignored, but the last measured
    mins.clear();
    maxs.clear();
    // The event's own time, T0 + 100, must not show up: the sent records carry the time of the
    // last measured value, T0 + 2.
    mm->slotReset(Etq::create(0, T0 + 100, 0, QualityFlags::Ok));
    ASSERT_EQ(mins.size(), 1u);
    ASSERT_EQ(maxs.size(), 1u);
    for (const Collected* c : {&mins, &maxs}) {
        EXPECT_EQ(c->at(0)->getValue(0), 20.0f);
        EXPECT_EQ(c->at(0)->getTimestamp().tv_sec, T0 + 2);
    }
    EXPECT_EQ(mins.at(0)->getQualityFlags(), QualityFlags::ValueManipulated) << "the old quality Ok plus manipulated";
    EXPECT_EQ(maxs.at(0)->getQualityFlags(), QualityFlags::ValueManipulated);
    const std::vector<Held> f = fram(kMinMaxStart, 2);
    EXPECT_EQ(f[0].value, 20.0f);
    EXPECT_EQ(f[1].value, 20.0f);
    EXPECT_EQ(f[1].quality, QualityFlags::ValueManipulated);
    EXPECT_EQ(audit(), QStringList {"user: Reset value of minmax.u_mm"});

    // A reset before any value holds nothing: the next value is taken.
    auto max = make<ChannelMax>("u_max");
    ASSERT_TRUE(max->initialize());
    Collected out;
    collect(max.get(), &ChannelMax::signalMax, out);
    // Connected after initialize(), out sees no restored record, so the one counted here comes
    // from the reset. Its time of 0 marks it as empty, which is why even 0.25 is accepted next as
    // a maximum.
    max->slotReset(Etq::create(0, T0, 0, QualityFlags::Ok));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.at(0)->getTimestamp().tv_sec, 0);
    max->slotMeasuredvalue(value(T0 + 5, 0.25f));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.at(1)->getValue(0), 0.25f);
}

TEST_F(MinMaxModulesTest, TheRestoredExtremesArePublishedAtStart)
{
    {
        auto mm = make<ChannelMinMax>("u_mm");
        ASSERT_TRUE(mm->initialize());
        mm->slotMeasuredvalue(value(T0, 3.0f, QualityFlags::_10MinTick));
        mm->slotMeasuredvalue(value(T0 + 1, -7.0f));
    }
    // The block above destroyed the first channel, which stands for the shutdown. With the offset
    // set back, the new channel claims the same place and finds the old records there.
    NonVolatileMinMax::mChannelOffset = kMinMaxStart;
    auto again = make<ChannelMinMax>("u_mm");
    // The collectors must be connected before initialize(), since the restored records are sent
    // during that call.
    Collected mins, maxs;
    collect(again.get(), &ChannelMinMax::signalMin, mins);
    collect(again.get(), &ChannelMinMax::signalMax, maxs);
    ASSERT_TRUE(again->initialize());
    ASSERT_EQ(mins.size(), 1u);
    ASSERT_EQ(maxs.size(), 1u);
    EXPECT_EQ(mins.at(0)->getValue(0), 3.0f);
    EXPECT_EQ(mins.at(0)->getTimestamp().tv_sec, T0);
    EXPECT_EQ(mins.at(0)->getQualityFlags(), QualityFlags::_10MinTick);
    EXPECT_EQ(maxs.at(0)->getValue(0), -7.0f);
    EXPECT_EQ(maxs.at(0)->getTimestamp().tv_sec, T0 + 1);
    // The restored minimum is compared by magnitude at once.
    again->slotMeasuredvalue(value(T0 + 2, -2.5f));
    ASSERT_EQ(mins.size(), 2u);
    EXPECT_EQ(mins.at(1)->getValue(0), -2.5f);
}

TEST_F(MinMaxModulesTest, NaNAndMissingValuesAreNeverHeld)
{
    auto mm = make<ChannelMinMax>("u_mm");
    ASSERT_TRUE(mm->initialize());
    Collected mins, maxs;
    collect(mm.get(), &ChannelMinMax::signalMin, mins);
    collect(mm.get(), &ChannelMinMax::signalMax, maxs);
    // Comparisons with NaN are false, so a NaN once held could never be replaced by an ordinary
    // comparison. It is tried both before anything is held and, further down, while 4 is held.
    mm->slotMeasuredvalue(value(T0, std::numeric_limits<float>::quiet_NaN()));
    EXPECT_EQ(mins.size() + maxs.size(), 0u);
    mm->slotMeasuredvalue(value(T0 + 1, 4.0f));
    ASSERT_EQ(mins.size(), 1u);
    EXPECT_EQ(mins.at(0)->getValue(0), 4.0f);
    mm->slotMeasuredvalue(value(T0 + 2, std::numeric_limits<float>::quiet_NaN()));
    mm->slotMeasuredvalue(value(T0 + 3, 9.0f));
    ASSERT_EQ(maxs.size(), 2u);
    EXPECT_EQ(maxs.at(1)->getValue(0), 9.0f);
    EXPECT_FALSE(std::isnan(fram(kMinMaxStart, 2)[0].value));

    // An index beyond the record: dropped, reported once.
    mm->mMeasuredvalue.mValueIndex = 1;
    const int before = TrackObject::sErrorCounter.load();
    mm->slotMeasuredvalue(value(T0 + 4, 0.0f));
    mm->slotMeasuredvalue(value(T0 + 5, 100.0f));
    EXPECT_EQ(TrackObject::sErrorCounter.load(), before + 1);
    EXPECT_EQ(mins.size(), 1u) << "0 is not taken as the minimum";
    EXPECT_EQ(maxs.size(), 2u);
}
