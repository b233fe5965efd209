// The flickermeter of one voltage, window by window: the sampling
// simulator's generator fills the sample rings at full speed (or the test
// writes a ring itself) and the test hands the channel the 10/12-period
// trigger of every window, as the RMS module does. Against the tables of
// IEC 61000-4-15 ed. 2 (Pinst and Pst of 1.00 for the listed modulations),
// the closed forms of the statistics, the trigger's timing rules and the
// configuration rules.

#include "ChannelFlicker.h"
#include "DroppedDeliveries.h"
#include "EngineTestSupport.h"
#include "FlickerModule.h"
#include "LogarithmicHistogram.h"
#include "MoCaFactory.h"
#include "OxData.h"
#include "OxTestSupport.h"
#include "QualityFlags.h"
#include "TestRing.h"

#include <QMetaType>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kSecondNs = 1000000000LL;
constexpr std::int64_t kWindowNs = 200000000LL;
// A 10-minute boundary of UTC.
constexpr std::int64_t kBoundary = 1800000000LL * kSecondNs;
constexpr const char* kChannel = "rms.flicker_u1n";

struct Received
{
    std::int64_t timeNs = 0;
    long nanoseconds = 0;
    float value = 0.0f;
    Quality quality = QualityFlags::Ok;
};

ItqPointer triggerRecord(std::int64_t timeNs, unsigned int start, Quality quality)
{
    ItqPointer r = Itq::create(15, static_cast<long>(timeNs / kSecondNs), static_cast<long>(timeNs % kSecondNs),
                               quality);
    r->setValue(start, 0);
    return r;
}

class FlickerModuleTest : public ::testing::Test
{
protected:
    void SetUp() override { delete oxdata::OxData::getInstance(false); }
    void TearDown() override
    {
        channel.reset();
        delete oxdata::OxData::getInstance(false);
    }

    int errors() const { return TrackObject::sErrorCounter.load() - mErrorsAtStart; }

    void setKey(const char* key, const QVariant& value, const char* channelName = kChannel)
    {
        ASSERT_TRUE(oxdata::OxData::getInstance(true)->setValue(QByteArray(channelName) + key, value));
    }

    void configure(int systemFrequencyKey, int systemType = 10, const char* ring = "U1N")
    {
        setKey(".rbdevice", QString::fromLatin1(ring));
        setKey(".SystemType", systemType);
        setKey(".SystemFrequency", systemFrequencyKey);
    }

    ChannelFlicker& makeChannel()
    {
        channel = std::make_unique<ChannelFlicker>();
        const QByteArray full(kChannel);
        channel->setName(full.mid(full.indexOf('.') + 1));
        channel->setFullName(full);
        channel->initInterface(nullptr);
        QObject::connect(channel.get(), &ChannelBaseFlicker::signalPinst,
                         [this](VtqPointer p) { pinst.push_back(take(p)); });
        QObject::connect(channel.get(), &ChannelBaseFlicker::signalPst,
                         [this](VtqPointer p) { pst.push_back(take(p)); });
        EXPECT_TRUE(channel->initialize());
        return *channel;
    }

    static Received take(const VtqPointer& p)
    {
        Received r;
        r.timeNs = p->getTimestampNanoseconds();
        r.nanoseconds = p->getTimestamp().tv_nsec;
        r.value = p->getValue(0);
        r.quality = p->getQualityFlags();
        return r;
    }

    // One window: the trigger carries the window's end time and, when that
    // is a 10-minute boundary, the tick.
    void trigger(std::int64_t endNs, unsigned int start, Quality quality = QualityFlags::Ok)
    {
        if (endNs % (600 * kSecondNs) == 0) {
            quality |= QualityFlags::_10MinTick;
        }
        channel->slotTrigger(triggerRecord(endNs, start, quality));
    }

    // The Pinst from `fromNs` on of the 1.00 signal: those flagged
    // ModuleInterval_Incomplete lie in the 22 s after `gapNs` (the filters
    // settling), every other one is 1.00. Answers how many were flagged.
    int flaggedAfterGap(std::int64_t fromNs, std::int64_t gapNs) const
    {
        int flagged = 0;
        for (const Received& r : pinst) {
            if (r.timeNs < fromNs) {
                continue;
            }
            if ((r.quality & QualityFlags::ModuleInterval_Incomplete) != 0) {
                ++flagged;
                EXPECT_GE(r.timeNs, gapNs) << r.timeNs - gapNs;
                EXPECT_LE(r.timeNs, gapNs + 22 * kSecondNs) << r.timeNs - gapNs;
            } else {
                EXPECT_NEAR(r.value, 1.0, 0.08) << (r.timeNs - gapNs) / 1e9;
            }
        }
        return flagged;
    }

    // Largest Pinst of the seconds that end after `fromNs`.
    float largestPinst(std::int64_t fromNs) const
    {
        float m = 0.0f;
        for (const Received& r : pinst) {
            if (r.timeNs > fromNs) {
                m = std::max(m, r.value);
            }
        }
        return m;
    }

    oxtest::TestRoot root;
    std::unique_ptr<ChannelFlicker> channel;
    std::vector<Received> pinst;
    std::vector<Received> pst;
    int mErrorsAtStart = TrackObject::sErrorCounter.load();
};

// A voltage on U1 only, modulated as given; its samples start at startNs.
oxsim::Scenario flickerScenario(int frequency, double voltage, bool rectangular, double modulationHz,
                                double depthPercent, std::int64_t startNs)
{
    oxsim::Scenario s = enginetest::emptyScenario(frequency);
    s.startNs = startNs;
    s.channels[oxsim::U1].rms = voltage;
    if (depthPercent > 0.0) {
        oxsim::Modulation m;
        m.rectangular = rectangular;
        m.frequency = modulationHz;
        m.depthPercent = depthPercent;
        m.channels = 1u << oxsim::U1;
        s.modulations.push_back(m);
    }
    return s;
}

// Feeds `windows` windows of the scenario to the channel, the first one
// ending 200 ms after the scenario's start.
class WindowFeeder
{
public:
    explicit WindowFeeder(const oxsim::Scenario& s) : mFeeder(s, true), mEndNs(s.startNs)
    {
    }
    template <typename Trigger>
    void run(int windows, Trigger&& trigger)
    {
        for (int k = 0; k < windows; ++k) {
            const unsigned int start = mFeeder.feed(ChannelFlicker::kWindow);
            mEndNs += kWindowNs;
            trigger(mEndNs, start);
        }
    }
    std::int64_t endNs() const { return mEndNs; }

private:
    enginetest::SignalFeeder mFeeder;
    std::int64_t mEndNs;
};

TEST_F(FlickerModuleTest, TheClassIsCreatedByItsName)
{
    EXPECT_EQ(flickermodule::registerFlickerModuleClasses(), 1);
    const int id = QMetaType::type("ChannelFlicker");
    ASSERT_NE(id, QMetaType::UnknownType);
    std::unique_ptr<MoCaItem> item(mocafactory::createMoCaItem(id));
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->metaObject()->className(), "ChannelFlicker");
}

// ---- IEC 61000-4-15 ----

struct PinstCase
{
    const char* name;
    int frequency;
    double voltage;
    bool rectangular;
    double depth; // dU/U in percent, peak to peak
};

class FlickerPinstTest : public FlickerModuleTest, public ::testing::WithParamInterface<PinstCase>
{
};

// The modulations of the standard's table for Pinst = 1 at 8.8 Hz.
TEST_P(FlickerPinstTest, LargestPinstAfterTheFirstMinuteIsOne)
{
    const PinstCase& c = GetParam();
    configure(c.frequency == 60 ? 1 : 0);
    makeChannel();
    const std::int64_t start = kBoundary + 7 * kSecondNs;
    WindowFeeder feeder(flickerScenario(c.frequency, c.voltage, c.rectangular, 8.8, c.depth, start));
    feeder.run(5 * 80, [this](std::int64_t end, unsigned int pos) { trigger(end, pos); });
    EXPECT_EQ(channel->systemFrequency(), static_cast<unsigned int>(c.frequency));
    ASSERT_GE(pinst.size(), 75u);
    EXPECT_NEAR(largestPinst(start + 60 * kSecondNs), 1.0, 0.08) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Iec61000_4_15, FlickerPinstTest,
                         ::testing::Values(PinstCase {"Sine230V50Hz", 50, 230.0, false, 0.250},
                                           PinstCase {"Rectangular230V50Hz", 50, 230.0, true, 0.196},
                                           PinstCase {"Sine120V60Hz", 60, 120.0, false, 0.321},
                                           PinstCase {"Rectangular120V60Hz", 60, 120.0, true, 0.252}),
                         [](const ::testing::TestParamInfo<PinstCase>& i) { return std::string(i.param.name); });

// Filters started from rest are not yet the flickermeter: the Pinst of
// the first 20 s after a start say so, every later one is the signal's 1.00.
TEST_F(FlickerModuleTest, PinstWhileTheFiltersSettleAfterAStartIsFlagged)
{
    configure(0);
    makeChannel();
    const std::int64_t start = kBoundary + 7 * kSecondNs;
    WindowFeeder feeder(flickerScenario(50, 230.0, false, 8.8, 0.25, start));
    feeder.run(5 * 60, [this](std::int64_t end, unsigned int pos) { trigger(end, pos); });
    ASSERT_GE(pinst.size(), 59u);
    int flagged = 0;
    for (const Received& r : pinst) {
        const double second = (r.timeNs - start) / 1e9;
        if (r.timeNs <= start + 20 * kSecondNs) {
            ++flagged;
            EXPECT_NE(r.quality & QualityFlags::ModuleInterval_Incomplete, 0u) << second;
        } else {
            EXPECT_EQ(r.quality, QualityFlags::Ok) << second;
            EXPECT_NEAR(r.value, 1.0, 0.02) << second;
        }
    }
    EXPECT_GE(flagged, 19);
}

struct PstCase
{
    const char* name;
    int frequency;
    double voltage;
    double changesPerMinute;
    double depth;
};

class FlickerPstTest : public FlickerModuleTest, public ::testing::WithParamInterface<PstCase>
{
};

// Rectangular changes of the standard's table for Pst = 1, over the first
// full 10-minute interval (the signal starts a minute before a boundary).
TEST_P(FlickerPstTest, PstOfTheFirstFullIntervalIsOne)
{
    const PstCase& c = GetParam();
    configure(c.frequency == 60 ? 1 : 0);
    makeChannel();
    const std::int64_t start = kBoundary - 60 * kSecondNs;
    // Two changes per period of the modulation.
    WindowFeeder feeder(flickerScenario(c.frequency, c.voltage, true, c.changesPerMinute / 120.0, c.depth, start));
    feeder.run(5 * 660, [this](std::int64_t end, unsigned int pos) { trigger(end, pos); });
    ASSERT_EQ(pst.size(), 2u);
    EXPECT_EQ(pst[1].timeNs, kBoundary + 600 * kSecondNs);
    EXPECT_NEAR(pst[1].value, 1.0, 0.05) << c.name;
    EXPECT_EQ(pst[1].quality, QualityFlags::Ok);
}

INSTANTIATE_TEST_SUITE_P(Iec61000_4_15, FlickerPstTest,
                         ::testing::Values(PstCase {"Cpm1_230V", 50, 230.0, 1, 2.715},
                                           PstCase {"Cpm2_230V", 50, 230.0, 2, 2.191},
                                           PstCase {"Cpm7_230V", 50, 230.0, 7, 1.450},
                                           PstCase {"Cpm39_230V", 50, 230.0, 39, 0.894},
                                           PstCase {"Cpm110_230V", 50, 230.0, 110, 0.722},
                                           PstCase {"Cpm1620_230V", 50, 230.0, 1620, 0.407},
                                           PstCase {"Cpm1_120V", 60, 120.0, 1, 3.181},
                                           PstCase {"Cpm2_120V", 60, 120.0, 2, 2.564},
                                           PstCase {"Cpm7_120V", 60, 120.0, 7, 1.694},
                                           PstCase {"Cpm39_120V", 60, 120.0, 39, 1.040},
                                           PstCase {"Cpm110_120V", 60, 120.0, 110, 0.844},
                                           PstCase {"Cpm1620_120V", 60, 120.0, 1620, 0.548}),
                         [](const ::testing::TestParamInfo<PstCase>& i) { return std::string(i.param.name); });

// ---- the statistics in closed form ----

TEST(FlickerStatistics, ClassesAndBlockMaximum)
{
    std::vector<float> low(360, 0.00316228f);
    low[7] = 0.0f;
    low[8] = -1.0f;
    std::uint16_t classes[256];
    ChannelFlicker::update_pinst_bins(low.data(), classes);
    EXPECT_EQ(classes[0], 360);
    EXPECT_EQ(ChannelFlicker::get_max_pinst(low.data()), 0.00316228f);

    std::vector<float> high(360, 1.0f);
    high[100] = 2000.0f;
    ChannelFlicker::update_pinst_bins(high.data(), classes);
    EXPECT_EQ(classes[255], 1);
    EXPECT_EQ(classes[116], 359);
    EXPECT_EQ(ChannelFlicker::get_max_pinst(high.data()), 1000.0f);

    // A window of negative values only has a maximum of 0.
    std::vector<float> negative(360, -0.5f);
    EXPECT_EQ(ChannelFlicker::get_max_pinst(negative.data()), 0.0f);
}

TEST(FlickerStatistics, PercentilesOfOneClass)
{
    const float p[15] = {0.001f, 0.007f, 0.01f, 0.015f, 0.022f, 0.03f, 0.04f, 0.06f,
                         0.08f,  0.10f,  0.13f, 0.17f,  0.30f,  0.50f, 0.80f};
    std::uint32_t classes[256] = {};
    const int k = 140;
    classes[k] = 36000;
    float out[15];
    // With the maximum above the class: k + 1.5 - sqrt(2p + 0.25).
    ChannelFlicker::calc_prob_values(classes, 36000.0f, 1000.0f, out);
    for (int i = 0; i < 15; ++i) {
        const double x = k + 1.5 - std::sqrt(2.0 * p[i] + 0.25);
        EXPECT_NEAR(std::log10(out[i]), (x - 116.36363) * 0.021484375, 1e-5) << p[i];
    }
    // The median lies at about k + 0.382.
    EXPECT_NEAR(std::log10(out[13]), (k + 0.382 - 116.36363) * 0.021484375, 1e-3);

    // Capped at the class position of the interval maximum.
    const float maximum = LogarithmicHistogram::sLogTable[k] * 1.01f;
    const double cap = 116.36363 + 20.214436 * std::log(maximum);
    ChannelFlicker::calc_prob_values(classes, 36000.0f, maximum, out);
    for (int i = 0; i < 15; ++i) {
        const double x = std::min(k + 1.5 - std::sqrt(2.0 * p[i] + 0.25), cap);
        EXPECT_NEAR(std::log10(out[i]), (x - 116.36363) * 0.021484375, 1e-5) << p[i];
    }

    // Equal counts in a class and the one above: linear inside the class.
    std::uint32_t two[256] = {};
    two[k] = 1000;
    two[k + 1] = 1000;
    ChannelFlicker::calc_prob_values(two, 2000.0f, 1000.0f, out);
    // P50: the 1000 values of class k + 1 reach it exactly at its lower edge.
    EXPECT_NEAR(std::log10(out[13]), (k + 1 - 116.36363) * 0.021484375, 1e-5);
    // P80: 600 of the 1000 values of class k lie above the level.
    EXPECT_NEAR(std::log10(out[14]), (k + 1 - 0.6 - 116.36363) * 0.021484375, 1e-5);
}

TEST(FlickerStatistics, IntervalsOfConstantSensationAndOfNone)
{
    // Windows all at 1.0: Pst = sqrt(0.0314 + 0.0525 + 0.0657 + 0.28 + 0.08)
    // within the class that holds 1.0.
    std::vector<float> ones(360, 1.0f);
    std::uint16_t block[256];
    std::uint32_t interval[256] = {};
    for (int w = 0; w < 3000; ++w) {
        ChannelFlicker::update_pinst_bins(ones.data(), block);
        for (int k = 0; k < 256; ++k) {
            interval[k] += block[k];
        }
    }
    float out[15];
    EXPECT_NEAR(ChannelFlicker::calc_prob_values(interval, 360.0f * 3000, 1.0f, out), 0.714, 0.005);
    EXPECT_NEAR(out[0], 1.0f, 1e-4); // capped at the maximum

    // An interval whose largest value is 0.
    std::fill(std::begin(interval), std::end(interval), 0u);
    interval[0] = 360 * 3000;
    EXPECT_EQ(ChannelFlicker::calc_prob_values(interval, 360.0f * 3000, 0.0f, out), 0.0f);
    for (float v : out) {
        EXPECT_EQ(v, 0.0f);
    }
}

// ---- the chain and its configuration ----

TEST_F(FlickerModuleTest, SteadySineGivesNoFlickerAndANormalisedMeanOf50)
{
    configure(0);
    makeChannel();
    WindowFeeder feeder(flickerScenario(50, 230.0, false, 0.0, 0.0, kBoundary + kSecondNs));
    feeder.run(5 * 30, [this](std::int64_t end, unsigned int pos) { trigger(end, pos); });
    EXPECT_NEAR(channel->normalisedMean(), 50.0, 0.05);
    EXPECT_NEAR(channel->oneMinuteMean(), 230.0 * 230.0, 230.0 * 230.0 * 0.01);
    EXPECT_LT(largestPinst(kBoundary + 10 * kSecondNs), 0.01);
}

TEST_F(FlickerModuleTest, SystemFrequencyAndLamp)
{
    struct Case
    {
        int key;
        unsigned int frequency;
        unsigned int lamp;
        int errors;
    };
    const Case cases[] = {{0, 50, 230, 0}, {1, 60, 120, 0}, {2, 50, 230, 1}};
    for (const Case& c : cases) {
        configure(c.key);
        const int before = errors();
        makeChannel();
        EXPECT_EQ(channel->systemFrequency(), c.frequency) << c.key;
        EXPECT_EQ(channel->lampVoltage(), c.lamp) << c.key;
        EXPECT_EQ(errors() - before, c.errors) << c.key;
    }
}

TEST_F(FlickerModuleTest, WhichVoltagesASystemTypeMeasures)
{
    struct Case
    {
        int systemType;
        const char* ring;
        bool enabled;
    };
    // Line voltages only where the matching phase voltage is not measured.
    const Case cases[] = {{10, "U1N", true}, {10, "U12", false}, {7, "U12", true}, {7, "U23", true},
                          {7, "U31", true},  {7, "U1N", false},  {2, "U12", false}, {2, "U2N", true},
                          {1, "U2N", false}, {1, "U1N", true},   {10, "IN", false}, {0, "U1N", false}};
    for (const Case& c : cases) {
        configure(0, c.systemType, c.ring);
        makeChannel();
        EXPECT_EQ(channel->isEnabled(), c.enabled) << c.systemType << " " << c.ring;
    }
    // A disabled channel ignores its triggers.
    configure(0, 7, "U1N");
    makeChannel();
    TestRing<float> ring(QStringLiteral("U1N"));
    for (int k = 1; k <= 10; ++k) {
        trigger(kBoundary + k * kWindowNs, 0);
    }
    EXPECT_TRUE(pinst.empty());
}

// The window grid moved at a re-alignment to the clock: the windows from
// then on end `shift` samples earlier (the next window begins inside the
// last one) or later than the grid before. The filters go on with the
// samples after theirs, so a steady voltage keeps a Pinst near 0, and every
// second still has its Pinst. Before, the overlap was read again, a jump in
// the filters' input: Pinst rose to over 100 and took seconds to settle.
TEST_F(FlickerModuleTest, AWindowGridMovedByTheClockIsNoJumpInTheFilters)
{
    const int shifts[] = {-1, -1000, -3599, 1000, 3600, 5000};
    for (const int shift : shifts) {
        SCOPED_TRACE(shift);
        pinst.clear();
        configure(0);
        makeChannel();
        enginetest::SignalFeeder feeder(flickerScenario(50, 230.0, false, 0.0, 0.0, kBoundary), true);
        std::int64_t endNs = kBoundary;
        auto window = [&](int samples) {
            for (int left = samples; left > 0; left -= ChannelFlicker::kWindow) {
                feeder.feed(static_cast<unsigned int>(std::min(left, ChannelFlicker::kWindow)));
            }
            // The trigger's window is the 3,600 samples up to those written.
            const unsigned int start = static_cast<unsigned int>((feeder.fed() + 21600u - 3600u) % 21600u);
            endNs += kWindowNs;
            trigger(endNs, start);
        };
        for (int k = 0; k < 5 * 20; ++k) {
            window(3600);
        }
        const std::int64_t settled = endNs;
        window(3600 + shift);
        for (int k = 0; k < 5 * 10; ++k) {
            window(3600);
        }
        EXPECT_LT(largestPinst(settled - kSecondNs), 0.01f);
        int seconds = 0;
        for (const Received& r : pinst) {
            seconds += r.timeNs > settled ? 1 : 0;
        }
        EXPECT_EQ(seconds, 10);
    }
}

// Writes a slow ramp into the ring so that no two periods are alike.
std::vector<float> ramp(int n, float from)
{
    std::vector<float> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        v[static_cast<std::size_t>(i)] = from + 0.01f * static_cast<float>(i);
    }
    return v;
}

TEST_F(FlickerModuleTest, TheFirstPeriodIsCopiedInTheFirstWindowOnly)
{
    configure(0);
    makeChannel();
    TestRing<float> ring(QStringLiteral("U1N"));
    ring.write(ramp(2 * 3600, 100.0f), 3600);
    trigger(kBoundary + kWindowNs, 0);
    const float* block = channel->decimatedBlock();
    for (int i = 0; i < 36; ++i) {
        EXPECT_EQ(block[i], block[i + 36]) << i;
    }
    trigger(kBoundary + 2 * kWindowNs, 3600);
    EXPECT_NE(block[0], block[36]);
    EXPECT_NEAR(block[36] - block[0], 36 * 10 * 0.01f, 1e-3); // the ramp itself
}

TEST_F(FlickerModuleTest, AWindowAcrossTheRingEndIsReadInOrder)
{
    // The same samples once inside the ring and once across its end give
    // the same decimated block.
    std::vector<float> first;
    {
        configure(0);
        makeChannel();
        TestRing<float> ring(QStringLiteral("U1N"));
        ring.write(ramp(7200, 5.0f), 3600);
        trigger(kBoundary + kWindowNs, 0);
        trigger(kBoundary + 2 * kWindowNs, 3600);
        first.assign(channel->decimatedBlock(), channel->decimatedBlock() + 360);
        channel.reset();
    }
    configure(0);
    makeChannel();
    TestRing<float> ring(QStringLiteral("U1N"));
    // The first window at the ring's start, the second from 1,800 samples
    // before its end on.
    const std::vector<float> samples = ramp(7200, 5.0f);
    ring.write(std::vector<float>(samples.begin(), samples.begin() + 3600), 3600);
    trigger(kBoundary + kWindowNs, 0);
    ring.write(std::vector<float>(21600 - 3600 - 1800, 0.0f), 1800);
    ring.write(std::vector<float>(samples.begin() + 3600, samples.end()), 1800);
    trigger(kBoundary + 2 * kWindowNs, 21600 - 1800);
    for (int i = 0; i < 360; ++i) {
        EXPECT_EQ(channel->decimatedBlock()[i], first[static_cast<std::size_t>(i)]) << i;
    }
}

TEST_F(FlickerModuleTest, SecondsFollowTheTriggerTimes)
{
    configure(0);
    makeChannel();
    TestRing<float> ring(QStringLiteral("U1N"));
    auto at = [this](double seconds) {
        trigger(kBoundary + 100 * kSecondNs + static_cast<std::int64_t>(std::llround(seconds * 1e9)), 0);
    };
    auto emittedAt = [this]() {
        std::vector<double> t;
        for (const Received& r : pinst) {
            t.push_back(static_cast<double>(r.timeNs - kBoundary - 100 * kSecondNs) / 1e9);
        }
        pinst.clear();
        return t;
    };
    for (double t = 0.2; t < 1.01; t += 0.2) {
        at(t);
    }
    EXPECT_EQ(emittedAt(), std::vector<double>({1.0}));
    // A gap of more than 5 s: the grid starts again one second after the
    // trigger's second.
    at(7.0);
    for (double t = 7.2; t < 9.01; t += 0.2) {
        at(t);
    }
    EXPECT_EQ(emittedAt(), std::vector<double>({7.0, 9.0}));
    // A gap of 5 s: the grid catches up a second per trigger.
    at(14.0);
    for (double t = 14.2; t < 15.01; t += 0.2) {
        at(t);
    }
    EXPECT_EQ(emittedAt(), std::vector<double>({14.0, 14.2, 14.4, 14.6, 14.8, 15.0}));
    // A clock step back holds Pinst off until the time passes the grid.
    at(12.0);
    at(15.8);
    EXPECT_TRUE(emittedAt().empty());
    at(16.0);
    EXPECT_EQ(emittedAt(), std::vector<double>({16.0}));
}

TEST_F(FlickerModuleTest, PstRecordAndTheFirstTwoWindows)
{
    configure(0);
    makeChannel();
    TestRing<float> ring(QStringLiteral("U1N"));
    // A tick within the first two windows: nothing counted yet.
    trigger(kBoundary - kWindowNs, 0, QualityFlags::ClockChanged);
    channel->slotTrigger(triggerRecord(kBoundary + 123, 0, QualityFlags::_10MinTick));
    ASSERT_EQ(pst.size(), 1u);
    EXPECT_EQ(pst[0].value, 0.0f);
    EXPECT_EQ(pst[0].quality,
              QualityFlags::ModuleReset | QualityFlags::ClockChanged | QualityFlags::ModuleInterval_Incomplete);
    // A full interval later: nanoseconds 0, no tick in the quality, but
    // every other bit of its triggers.
    for (int k = 1; k <= 3000; ++k) {
        trigger(kBoundary + k * kWindowNs, 0, k == 10 ? QualityFlags::AdcOor : QualityFlags::Ok);
    }
    ASSERT_EQ(pst.size(), 2u);
    EXPECT_EQ(pst[1].timeNs, kBoundary + 600 * kSecondNs);
    EXPECT_EQ(pst[1].nanoseconds, 0);
    EXPECT_EQ(pst[1].quality, QualityFlags::AdcOor);
    EXPECT_EQ(channel->countedBlocks(), 0u);
}

// The channel falls more than a ring behind (its triggers come 1.6 s late):
// the windows the acquisition wrote over meanwhile are skipped, not read
// from the newer samples; the filters restart, the Pinst until they have
// settled and the Pst of the interval that held the gap (like the first,
// partial interval) carry ModuleInterval_Incomplete; every Pinst that does
// not is the signal's 1.00. The loss is one error and one line at its end.
TEST_F(FlickerModuleTest, WindowsWrittenOverAreSkippedAndWhatFollowsIsFlagged)
{
    configure(0);
    makeChannel();
    oxtest::LogCapture log;
    const std::int64_t start = kBoundary - 30 * kSecondNs;
    enginetest::SignalFeeder feeder(flickerScenario(50, 230.0, false, 8.8, 0.25, start), true);
    std::int64_t endNs = start;
    struct Pending
    {
        std::int64_t endNs;
        unsigned int start;
    };
    auto run = [&](int windows, int late) {
        std::vector<Pending> held;
        for (int k = 0; k < windows; ++k) {
            const unsigned int pos = feeder.feed(ChannelFlicker::kWindow);
            endNs += kWindowNs;
            held.push_back({endNs, pos});
            if (static_cast<int>(held.size()) > late) {
                for (const Pending& p : held) {
                    trigger(p.endNs, p.start);
                }
                held.clear();
            }
        }
    };
    const int errorsBefore = errors();
    run(5 * 90, 0); // to 60 s after the boundary
    EXPECT_EQ(channel->windowsLost(), 0);
    const std::int64_t gap = endNs;
    run(8, 7); // eight windows, their triggers after the last one
    EXPECT_EQ(channel->windowsLost(), 2);
    EXPECT_EQ(errors() - errorsBefore, 1);
    EXPECT_EQ(log.count("rms.flicker_u1n: windows written over before they were read"), 1) << log.dump();
    run(5 * 560, 0); // past the next boundary
    EXPECT_EQ(log.count("rms.flicker_u1n: windows: the loss has ended; 2 were written over"), 1) << log.dump();
    EXPECT_EQ(channel->lossEpisodes(), 1);
    EXPECT_EQ(errors() - errorsBefore, 1);

    ASSERT_EQ(pst.size(), 2u);
    EXPECT_NE(pst[0].quality & QualityFlags::ModuleInterval_Incomplete, 0u);
    EXPECT_EQ(pst[1].timeNs, kBoundary + 600 * kSecondNs);
    EXPECT_NE(pst[1].quality & QualityFlags::ModuleInterval_Incomplete, 0u);
    EXPECT_GE(flaggedAfterGap(start + 60 * kSecondNs, gap), 18);
}

// The triggers of 69.6 s never came (the thread was a minute behind and its
// queued deliveries were dropped); the next trigger's window lies where the
// filters would have gone on (a whole number of rings later), so nothing in
// the rings tells of the gap. The drop restarts the filters: the Pinst until
// they have settled and the Pst of the interval that misses those seconds
// carry ModuleInterval_Incomplete; every other Pinst is the signal's 1.00.
TEST_F(FlickerModuleTest, AfterDroppedDeliveriesTheFiltersRestartAndWhatFollowsIsFlagged)
{
    configure(0);
    makeChannel();
    const std::int64_t start = kBoundary - 30 * kSecondNs;
    WindowFeeder feeder(flickerScenario(50, 230.0, false, 8.8, 0.25, start));
    auto deliver = [this](std::int64_t endNs, unsigned int pos) { trigger(endNs, pos); };
    feeder.run(5 * 90, deliver); // to 60 s after the boundary
    constexpr int kDropped = 348; // 58 rings of windows
    static_assert(kDropped * ChannelFlicker::kWindow % ChannelFlicker::kRingSize == 0, "a whole number of rings");
    feeder.run(kDropped, [](std::int64_t, unsigned int) {});
    const std::int64_t gap = feeder.endNs();
    droppeddeliveries::announce(channel.get());
    feeder.run(static_cast<int>((kBoundary + 600 * kSecondNs - gap) / kWindowNs) + 5, deliver);
    EXPECT_EQ(channel->windowsLost(), 0) << "no window was written over while it was read";

    ASSERT_EQ(pst.size(), 2u);
    EXPECT_EQ(pst[1].timeNs, kBoundary + 600 * kSecondNs);
    EXPECT_NE(pst[1].quality & QualityFlags::ModuleInterval_Incomplete, 0u);
    EXPECT_GE(flaggedAfterGap(start + 60 * kSecondNs, gap), 18);
}

// The 1.00 signal with a voltage event, bad samples or a short gap in the
// stream 25 s after its start; the triggers carry, as the RMS module's do,
// the qualities of their windows' samples and the time of the last one.
// The filters ring for seconds after any of them (an interruption's Pinst
// 1000, then 614, 22 and 0.8 on a voltage without flicker): every Pinst
// from the event on until the filters have settled is flagged, as after a
// restart, and every one not flagged is the signal's 1.00. A gap of 90
// samples (5 ms) inside a window, or between two, passes the window check
// (half the ring's time): its window is skipped, the filters start again.
TEST_F(FlickerModuleTest, WhatFollowsAnEventBadSamplesOrAGapIsFlaggedUntilTheFiltersHaveSettled)
{
    struct Case
    {
        const char* name;
        oxsim::EventKind kind;
        double level;
        double duration; // event: s
        Quality flags;   // of the windows the event or the samples touch
        int gapAt;       // samples into the window of the gap, -1 none
        unsigned int skipped;
    };
    const Case cases[] = {
        {"an interruption of 0.4 s", oxsim::EventKind::Interruption, 0.0, 0.4,
         QualityFlags::VoltageInterrupt | QualityFlags::VoltageInterruptU1, -1, 0},
        {"a dip to 70 % for 0.3 s", oxsim::EventKind::Dip, 70.0, 0.3, QualityFlags::VoltageDip, -1, 0},
        {"a swell to 120 % for 0.3 s", oxsim::EventKind::Swell, 120.0, 0.3, QualityFlags::VoltageSwell, -1, 0},
        {"a read error", oxsim::EventKind::Dip, 0.0, 0.0, QualityFlags::AdcDevReadError, -1, 0},
        {"a gap inside a window", oxsim::EventKind::Dip, 0.0, 0.0, QualityFlags::Ok, 1800, 1},
        {"a gap between two windows", oxsim::EventKind::Dip, 0.0, 0.0, QualityFlags::Ok, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pinst.clear();
        configure(0);
        makeChannel();
        const std::int64_t start = kBoundary + 7 * kSecondNs;
        oxsim::Scenario s = flickerScenario(50, 230.0, false, 8.8, 0.25, start);
        constexpr int kEventWindow = 5 * 25;
        if (c.duration > 0.0) {
            oxsim::LevelEvent e;
            e.kind = c.kind;
            e.start = kEventWindow * 0.2 + 0.05;
            e.duration = c.duration;
            e.levelPercent = c.level;
            e.channels = 1u << oxsim::U1;
            s.events.push_back(e);
        }
        enginetest::SignalFeeder feeder(s, true);
        const int touched = c.duration > 0.0 ? static_cast<int>(std::ceil((c.duration + 0.05) / 0.2)) : 1;
        for (int k = 0; k < 5 * 50; ++k) {
            unsigned int first = 0;
            if (k == kEventWindow && c.gapAt >= 0) {
                first = c.gapAt > 0 ? feeder.feed(static_cast<unsigned int>(c.gapAt)) : 0;
                feeder.skip(90);
                const unsigned int rest = feeder.feed(static_cast<unsigned int>(ChannelFlicker::kWindow - c.gapAt));
                first = c.gapAt > 0 ? first : rest;
            } else {
                first = feeder.feed(ChannelFlicker::kWindow);
            }
            const Quality q = k >= kEventWindow && k < kEventWindow + touched ? c.flags : QualityFlags::Ok;
            trigger(samplewindow::nanoseconds(feeder.qualityReader(1)->current()->mTime), first, q);
        }
        EXPECT_EQ(channel->windowsWithGaps(), c.skipped);
        const std::int64_t eventNs = start + kEventWindow * kWindowNs;
        int flagged = 0;
        for (const Received& r : pinst) {
            if (r.timeNs < start + 21 * kSecondNs) {
                continue;
            }
            if (r.quality != QualityFlags::Ok) {
                ++flagged;
                EXPECT_GE(r.timeNs, eventNs) << r.timeNs - eventNs;
                EXPECT_LE(r.timeNs, eventNs + 22 * kSecondNs) << r.timeNs - eventNs;
            } else {
                EXPECT_NEAR(r.value, 1.0, 0.08) << (r.timeNs - eventNs) / 1e9;
            }
        }
        EXPECT_GE(flagged, 20);
        EXPECT_NEAR(pinst.back().value, 1.0, 0.08);
        EXPECT_EQ(pinst.back().quality, QualityFlags::Ok);
    }
}

TEST_F(FlickerModuleTest, ATriggerIndexBeyondTheRecordSkipsTheWindow)
{
    configure(0);
    makeChannel();
    TestRing<float> ring(QStringLiteral("U1N"));
    channel->mTrigger.mValueIndex = 15;
    const int before = errors();
    for (int k = 1; k <= 10; ++k) {
        trigger(kBoundary + k * kWindowNs, 0);
    }
    EXPECT_EQ(errors() - before, 1);
    EXPECT_EQ(channel->windowsSkipped(), 10u);
    EXPECT_TRUE(pinst.empty());
    channel->mTrigger.mValueIndex = 0;
    for (int k = 11; k <= 15; ++k) {
        trigger(kBoundary + k * kWindowNs, 0);
    }
    EXPECT_EQ(channel->windowsSkipped(), 10u);
    EXPECT_EQ(pinst.size(), 1u);
}

TEST_F(FlickerModuleTest, AConfigurationThatKeepsTheFrequencyKeepsTheFilters)
{
    configure(0);
    makeChannel();
    const std::int64_t start = kBoundary + 7 * kSecondNs;
    WindowFeeder feeder(flickerScenario(50, 230.0, false, 8.8, 0.25, start));
    feeder.run(5 * 70, [this](std::int64_t end, unsigned int pos) { trigger(end, pos); });
    // Another channel of the module changes: the module's configuration is
    // announced to every channel of it.
    setKey(".SystemType", 10, "rms.rms");
    setKey(".SystemType", 10);
    channel->setGlobalConfigChangedFlag();
    const std::int64_t changed = feeder.endNs();
    feeder.run(5 * 20, [this](std::int64_t end, unsigned int pos) { trigger(end, pos); });
    EXPECT_NEAR(largestPinst(changed), 1.0, 0.08);
    for (const Received& r : pinst) {
        EXPECT_EQ(r.quality & QualityFlags::ModuleConfigChanged, 0u);
    }

    // A change of the system frequency restarts the chain: the mean starts
    // from the next window, and the next records say so.
    setKey(".SystemFrequency", 1);
    channel->setGlobalConfigChangedFlag();
    pinst.clear();
    feeder.run(1, [this](std::int64_t end, unsigned int pos) { trigger(end, pos); });
    EXPECT_EQ(channel->systemFrequency(), 60u);
    EXPECT_NEAR(channel->normalisedMean(), 50.0, 1.0);
    feeder.run(5, [this](std::int64_t end, unsigned int pos) { trigger(end, pos); });
    ASSERT_FALSE(pinst.empty());
    EXPECT_NE(pinst.front().quality & QualityFlags::ModuleConfigChanged, 0u);
    feeder.run(5, [this](std::int64_t end, unsigned int pos) { trigger(end, pos); });
    EXPECT_EQ(pinst.back().quality & QualityFlags::ModuleConfigChanged, 0u);
    // The restarted filters are still settling.
    EXPECT_NE(pinst.back().quality & QualityFlags::ModuleInterval_Incomplete, 0u);
}

} // namespace

