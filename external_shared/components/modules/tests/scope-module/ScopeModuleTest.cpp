// The scope buffer module on the generator's samples: the snapshot holds
// the rings' samples from the given position with its start and end times,
// wraps at the ring's end, follows the emission interval, takes the current
// channels of the reference module and refuses what it cannot use.

#include "ChannelScopeBuffer.h"
#include "EngineTestSupport.h"
#include "MoCaFactory.h"
#include "OxData.h"
#include "OxTestSupport.h"
#include "SampleRingGuard.h"
#include "ScopeModule.h"

#include <QMetaType>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

class ScopeModuleTest : public ::testing::Test
{
protected:
    void SetUp() override { delete oxdata::OxData::getInstance(false); }
    void TearDown() override
    {
        channel.reset();
        delete oxdata::OxData::getInstance(false);
    }

    void setKey(const char* key, const QVariant& value)
    {
        ASSERT_TRUE(oxdata::OxData::getInstance(true)->setValue(QByteArray("rms.scope_buffer") + key, value)) << key;
    }

    ChannelScopeBuffer& make(int frequency = 0, int module = 0, unsigned int interval = 1, unsigned int osc = 1)
    {
        setKey(".SystemFrequency", frequency);
        setKey(".ScopeCurrentModule", module);
        setKey(".CurrentModule", 0);
        setKey(".sendInterval200ms", interval);
        setKey(".oscFactor", osc);
        setKey(".decimationRate", 1);
        channel = std::make_unique<ChannelScopeBuffer>();
        channel->setName("scope_buffer");
        channel->setFullName("rms.scope_buffer");
        channel->initInterface(nullptr);
        QObject::connect(channel.get(), &ChannelBaseScopeBuffer::signalScopebuffer,
                         [this](ScopePointer p) { snapshots.push_back(p); });
        EXPECT_TRUE(channel->initialize());
        return *channel;
    }

    // A position record as the spectrum module's H1_zero_crossing sends it.
    static ItqPointer position(unsigned int value, Quality quality = QualityFlags::Ok,
                               timespec time = timespec {1700000000, 0})
    {
        ItqPointer p = Itq::create(6, time, quality);
        for (quint32 i = 0; i < 6; ++i) {
            p->setValue(value + i, i);
        }
        return p;
    }

    // The ring's element memory, independent of any read pointer.
    template <typename T>
    static const T* ring(const char* name)
    {
        auto* buffer = static_cast<Ringbuffer<T>*>(RingbufferList<T>::registry().value(QString::fromLatin1(name)));
        return buffer == nullptr ? nullptr : buffer->memory();
    }

    std::unique_ptr<ChannelScopeBuffer> channel;
    std::vector<ScopePointer> snapshots;
};

TEST_F(ScopeModuleTest, TheClassIsCreatedByItsName)
{
    EXPECT_EQ(scopemodule::registerScopeModuleClasses(), 1);
    const int id = QMetaType::type("ChannelScopeBuffer");
    ASSERT_NE(id, QMetaType::UnknownType);
    std::unique_ptr<MoCaItem> item(mocafactory::createMoCaItem(id));
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->metaObject()->className(), "ChannelScopeBuffer");
}

// 720 samples of each channel from the position, across the ring's end when
// the position is close to it; two periods of samples counted (600 at
// 60 Hz) and timed from "SampleQuality".
TEST_F(ScopeModuleTest, SnapshotHoldsTheRingsFromThePosition)
{
    struct Case
    {
        int hz;
        unsigned int position;
        unsigned int counted;
    };
    for (const Case c : {Case {50, 5000, 720}, Case {50, 21500, 720}, Case {60, 21599, 600}, Case {60, 0, 600}}) {
        SCOPED_TRACE(std::to_string(c.hz) + " Hz at " + std::to_string(c.position));
        oxsim::Scenario s = enginetest::emptyScenario(c.hz);
        enginetest::setPhases(s, 230.0, 5.0, 30.0);
        s.channels[oxsim::UN].rms = 3.0;
        s.channels[oxsim::IN].rms = 0.5;
        enginetest::SignalFeeder feeder(s, true);
        make(c.hz == 60 ? 1 : 0);
        feeder.feed(3600);
        for (int k = 0; k < 6; ++k) {
            feeder.feed(3600); // the ring full, and then some
        }
        snapshots.clear();
        const strEQT* quality = ring<strEQT>("SampleQuality");
        ASSERT_NE(quality, nullptr);
        // Stamped as the spectrum module stamps it: with the end of the
        // window whose zero crossing it names.
        const timespec windowEnd = quality[(c.position + 3599) % 21600].mTime;
        channel->slotZero_crossing_pos(position(c.position, QualityFlags::Ok, windowEnd));
        ASSERT_EQ(snapshots.size(), 1u);
        const ScopePointer snap = snapshots[0];
        EXPECT_EQ(snap->getNumberOfSamples(), c.counted);
        EXPECT_EQ(snap->getQuality(), QualityFlags::Ok);
        const timespec start = quality[c.position].mTime;
        const timespec end = quality[(c.position + c.counted - 1) % 21600].mTime;
        EXPECT_EQ(snap->getStartTimestamp().tv_sec, start.tv_sec);
        EXPECT_EQ(snap->getStartTimestamp().tv_nsec, start.tv_nsec);
        EXPECT_EQ(snap->getEndTimestamp().tv_sec, end.tv_sec);
        EXPECT_EQ(snap->getEndTimestamp().tv_nsec, end.tv_nsec);
        const char* names[8] = {"U1N", "U2N", "U3N", "UN", "I1", "I2", "I3", "IN"};
        for (unsigned int ch = 0; ch < 8; ++ch) {
            const float* samples = ring<float>(names[ch]);
            ASSERT_NE(samples, nullptr) << names[ch];
            const float* got = snap->getValuePointer(ch);
            int mismatches = 0;
            for (unsigned int i = 0; i < 720; ++i) {
                mismatches += got[i] != samples[(c.position + i) % 21600] ? 1 : 0;
            }
            EXPECT_EQ(mismatches, 0) << names[ch];
        }
    }
}

// A position taken a ring too late names samples the acquisition has
// written over since: the snapshot goes out flagged ModuleInterval_Incomplete
// and the loss is one error; the next snapshot in time is good again.
TEST_F(ScopeModuleTest, ASnapshotOfSamplesWrittenOverIsFlagged)
{
    oxsim::Scenario s = enginetest::emptyScenario(50);
    enginetest::setPhases(s, 230.0, 5.0, 0.0);
    enginetest::SignalFeeder feeder(s, true);
    make();
    const unsigned int early = feeder.feed(3600);
    const strEQT* quality = ring<strEQT>("SampleQuality");
    ASSERT_NE(quality, nullptr);
    const timespec earlyEnd = quality[early + 3599].mTime;
    for (int k = 0; k < 6; ++k) {
        feeder.feed(3600); // a whole ring later
    }
    oxtest::LogCapture log;
    const int errors = TrackObject::sErrorCounter.load();
    channel->slotZero_crossing_pos(position(early + 100, QualityFlags::Ok, earlyEnd));
    const unsigned int late = (early + 100 + 3600) % 21600;
    channel->slotZero_crossing_pos(position(late, QualityFlags::Ok, quality[(late + 3599) % 21600].mTime));
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_EQ(snapshots[0]->getQuality(), QualityFlags::ModuleInterval_Incomplete);
    EXPECT_EQ(snapshots[1]->getQuality(), QualityFlags::Ok);
    EXPECT_EQ(TrackObject::sErrorCounter.load() - errors, 1);
    EXPECT_EQ(log.count("snapshots written over before they were read"), 1) << log.dump();
}

// The first position, then every fifth one after it, gives a snapshot.
// A snapshot carries the quality of its samples: a bad read or an event in
// one of them marks it, the ten-minute tick does not; one next to them is
// good. Before, every snapshot read whole went out Ok.
TEST_F(ScopeModuleTest, ASnapshotCarriesTheQualityOfItsSamples)
{
    oxsim::Scenario s = enginetest::emptyScenario(50);
    enginetest::setPhases(s, 230.0, 5.0, 0.0);
    // The tick at sample 2900, then samples 3000 and 3001 (inside the
    // snapshot from 2800, after the one from 2000).
    s.qualityFlags.push_back(oxsim::QualityMark {2900.0 / 18000.0, 1, QualityFlags::_10MinTick});
    s.qualityFlags.push_back(
        oxsim::QualityMark {3000.0 / 18000.0, 2, QualityFlags::AdcDevReadError | QualityFlags::VoltageDip});
    enginetest::SignalFeeder feeder(s, true);
    make();
    feeder.feed(7200);
    const strEQT* quality = ring<strEQT>("SampleQuality");
    ASSERT_NE(quality, nullptr);
    ASSERT_EQ(quality[3000].mQuality, QualityFlags::AdcDevReadError | QualityFlags::VoltageDip);
    ASSERT_EQ(quality[2900].mQuality, QualityFlags::_10MinTick);
    for (const unsigned int at : {2800u, 2000u}) {
        channel->slotZero_crossing_pos(position(at, QualityFlags::Ok, quality[at + 3599].mTime));
    }
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_EQ(snapshots[0]->getQuality(), QualityFlags::AdcDevReadError | QualityFlags::VoltageDip);
    EXPECT_EQ(snapshots[1]->getQuality(), QualityFlags::Ok);
}

TEST_F(ScopeModuleTest, SnapshotsFollowTheSendInterval)
{
    make(0, 0, 5);
    std::vector<int> sent;
    for (int k = 0; k < 12; ++k) {
        const std::size_t before = snapshots.size();
        channel->slotZero_crossing_pos(position(100u * k));
        if (snapshots.size() > before) {
            sent.push_back(k + 1);
        }
    }
    EXPECT_EQ(sent, (std::vector<int> {1, 6, 11}));
}

// Free-running, the acquisition waits before it writes over what the next
// snapshot reads: the scope's hold lies at the newest good position, also
// one between two snapshots; a position of bad quality or a missing record
// leaves it, and the channel's end releases it.
TEST_F(ScopeModuleTest, TheHoldFollowsTheNewestGoodPositionBetweenSnapshots)
{
    constexpr int ring = ChannelScopeBuffer::kRingSize;
    constexpr int maxLag = 14400;
    SampleRingHolds& holds = SampleRingHolds::instance();
    ASSERT_EQ(holds.activeHolds(), 0);
    // With one hold: writing `count` samples 14,000 behind `at` fits exactly
    // up to 400 when the hold lies at `at`.
    const auto heldAt = [&](int at) {
        const int write = (at + 14000) % ring;
        return holds.hasRoom(write, 400, ring, maxLag) && !holds.hasRoom(write, 401, ring, maxLag);
    };
    make(0, 0, 5);
    EXPECT_EQ(holds.activeHolds(), 0) << "no hold before a position";
    struct Step
    {
        unsigned int value;
        Quality quality;
        bool record;
        int held;
    };
    for (const Step step : {Step {1000, QualityFlags::Ok, true, 1000}, Step {5000, QualityFlags::Ok, true, 5000},
                            Step {9000, QualityFlags::AdcDevReadError, true, 5000}, Step {0, QualityFlags::Ok, false, 5000},
                            Step {21000, QualityFlags::Ok, true, 21000}, Step {300, QualityFlags::Ok, true, 300}}) {
        SCOPED_TRACE(std::to_string(step.value) + (step.record ? "" : " (no record)"));
        channel->slotZero_crossing_pos(step.record ? position(step.value, step.quality) : ItqPointer());
        EXPECT_EQ(holds.activeHolds(), 1);
        EXPECT_TRUE(heldAt(step.held));
    }
    EXPECT_EQ(snapshots.size(), 2u) << "the first and the sixth record give snapshots";
    channel.reset();
    EXPECT_EQ(holds.activeHolds(), 0);
}

// A position of bad quality keeps the last one; a record without value (or
// whose index lies beyond it, reported once) gives position 0.
TEST_F(ScopeModuleTest, PositionOfBadQualityOrWithoutValue)
{
    oxsim::Scenario s = enginetest::emptyScenario(50);
    enginetest::setPhases(s, 230.0, 5.0, 0.0);
    enginetest::SignalFeeder feeder(s, true);
    make();
    for (int k = 0; k < 7; ++k) {
        feeder.feed(3600);
    }
    const strEQT* quality = ring<strEQT>("SampleQuality");
    auto startOf = [&](const ScopePointer& p) {
        for (int i = 0; i < 21600; ++i) {
            if (quality[i].mTime.tv_sec == p->getStartTimestamp().tv_sec
                && quality[i].mTime.tv_nsec == p->getStartTimestamp().tv_nsec) {
                return i;
            }
        }
        return -1;
    };
    channel->slotZero_crossing_pos(position(4000));
    channel->slotZero_crossing_pos(position(9000, QualityFlags::AdcDevReadError));
    channel->slotZero_crossing_pos(position(9000, QualityFlags::VoltageInterruptU1));
    oxtest::LogCapture log;
    channel->mZero_crossing_pos.mValueIndex = 6;
    channel->slotZero_crossing_pos(position(9000));
    channel->slotZero_crossing_pos(position(9000));
    channel->mZero_crossing_pos.mValueIndex = 2;
    channel->slotZero_crossing_pos(position(9000));
    channel->slotZero_crossing_pos(ItqPointer());
    ASSERT_EQ(snapshots.size(), 7u);
    const std::vector<int> want = {4000, 4000, 4000, 0, 0, 9002, 0};
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(startOf(snapshots[k]), want[k]) << k;
    }
    EXPECT_EQ(log.count("Zero_crossing_pos: value index 6 outside the record of 6 values"), 1) << log.dump();
}

// Current channels of the reference module: none for 99, a module's own
// rings for 3; the input takes 1 to 10 and refuses anything else.
TEST_F(ScopeModuleTest, CurrentChannelsOfTheReferenceModule)
{
    RingbufferList<float> writers {QStringLiteral("test writer")};
    RB_WritePointer<float>* module3[4] = {};
    const char* names[4] = {"CL_03_1", "CL_03_2", "CL_03_3", "CL_03_4"};
    for (int k = 0; k < 4; ++k) {
        module3[k] = writers.createWritePointer(QString::fromLatin1(names[k]), 21600, 3600);
        for (int i = 0; i < 21600; ++i) {
            *module3[k]->current() = 10.0f * (k + 1) + 0.001f * i;
            module3[k]->advance();
        }
    }
    oxsim::Scenario s = enginetest::emptyScenario(50);
    enginetest::setPhases(s, 230.0, 5.0, 0.0);
    enginetest::SignalFeeder feeder(s, true);
    feeder.feed(3600);

    make(0, 99);
    EXPECT_EQ(channel->readPointersInUse(), 4);
    channel->slotZero_crossing_pos(position(200));
    ASSERT_EQ(snapshots.size(), 1u);
    for (unsigned int ch = 4; ch < 8; ++ch) {
        const float* v = snapshots[0]->getValuePointer(ch);
        EXPECT_EQ(*std::max_element(v, v + 720), 0.0f);
        EXPECT_EQ(*std::min_element(v, v + 720), 0.0f);
    }
    EXPECT_NE(snapshots[0]->getValuePointer(0)[10], 0.0f);

    channel.reset();
    snapshots.clear();
    make(0, 3);
    EXPECT_EQ(channel->readPointersInUse(), 8);
    channel->slotZero_crossing_pos(position(200));
    ASSERT_EQ(snapshots.size(), 1u);
    for (unsigned int k = 0; k < 4; ++k) {
        EXPECT_FLOAT_EQ(snapshots[0]->getValuePointer(4 + k)[5], 10.0f * (k + 1) + 0.001f * 205) << names[k];
    }

    // Selected through the input (".ScopeCurrentModule" 11).
    channel.reset();
    make(0, 11);
    oxtest::LogCapture log;
    for (unsigned int v : {0u, 11u}) {
        ItqPointer select = Itq::create(1, timespec {0, 0}, QualityFlags::Ok);
        select->setValue(v, 0);
        channel->slotCurrentModule(select);
        EXPECT_EQ(log.count("calculateCurrentModule Value: " + std::to_string(v) + ", is not a valid CurrentModule"), 1)
            << log.dump();
        EXPECT_EQ(channel->activeCurrentModule(), ReferenceCurrentModuleFirst) << v;
    }
    ItqPointer select = Itq::create(1, timespec {0, 0}, QualityFlags::Ok);
    select->setValue(3u, 0);
    channel->slotCurrentModule(select);
    EXPECT_EQ(channel->activeCurrentModule(), static_cast<EnumReferenceCurrentModule>(3));
    for (auto& w : module3) {
        writers.releaseWritePointer(w);
    }
}

// Two periods at a sampling ratio above 1 exceed the 720 samples of a
// snapshot: it holds 720, said once.
TEST_F(ScopeModuleTest, SnapshotLengthIsLimitedTo720)
{
    oxtest::LogCapture log;
    make(0, 0, 1, 2);
    EXPECT_EQ(channel->samplesPerSnapshot(), 720u);
    channel->setGlobalConfigChangedFlag();
    setKey(".sendInterval200ms", 2);
    channel->slotZero_crossing_pos(position(10));
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0]->getNumberOfSamples(), 720u);
    EXPECT_EQ(log.count("two periods are 1440 samples"), 1) << log.dump();
}

} // namespace
