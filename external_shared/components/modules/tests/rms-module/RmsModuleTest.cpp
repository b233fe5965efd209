// The RMS module driven block by block: a small writer fills the sample
// rings with three-phase samples and hands the channel the samples-available
// record of every block, as the acquisition does. The tests look at what the
// channel emits: the cadence and quality of Out and of the half-period
// record, the ticks, the interval count, the frozen values of bad windows,
// and that two channels keep their own state.

#include "ChannelRms.h"
#include "DroppedDeliveries.h"
#include "MoCaFactory.h"
#include "OxData.h"
#include "OxTestSupport.h"
#include "QualityFlags.h"
#include "RbSamplesInfo.h"
#include "RingbufferList.h"
#include "RmsModule.h"
#include "RmsOutIndex.h"
#include "SampleRingbufferNames.h"
#include "UtcTick.h"

#include <QMetaType>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int kRate = 18000;
constexpr double kPi = 3.14159265358979323846;
// A multiple of 600 s: a 10-minute boundary of UTC.
constexpr std::int64_t kBoundary = 1800000000;

struct Received
{
    timespec time {0, 0};
    Quality quality = QualityFlags::Ok;
    std::vector<float> values;
    // Half-period records only.
    int ringPosition = 0;
    int currentModules = 0;
    std::vector<float> secondRow;
    // Per voltage index.
    std::vector<std::int64_t> times;
};

// Everything one channel emits, in order.
struct Outputs
{
    std::vector<Received> out;
    std::vector<Received> trigger;
    std::vector<Received> rms12;
    std::vector<Received> tick100ms;
    std::vector<Received> secTick;
    std::vector<Received> frequency;
    std::vector<Received> intervalCount;
    std::vector<Received> nominal;

    template <typename Pointer>
    static Received take(const Pointer& p)
    {
        Received r;
        r.time = p->getTimestamp();
        r.quality = p->getQualityFlags();
        for (quint32 i = 0; i < p->getNumberOfValues(); ++i) {
            r.values.push_back(static_cast<float>(p->getValue(i)));
        }
        return r;
    }

    static Received takeEvent(const EtqPointer& p)
    {
        Received r;
        r.time = p->getTimestamp();
        r.quality = p->getQualityFlags();
        return r;
    }

    void attach(ChannelRms& channel)
    {
        QObject::connect(&channel, &ChannelBaseRms::signalOut, [this](VtqPointer p) { out.push_back(take(p)); });
        QObject::connect(&channel, &ChannelBaseRms::signal10_12_period_trigger,
                         [this](ItqPointer p) { trigger.push_back(take(p)); });
        QObject::connect(&channel, &ChannelBaseRms::signalRms_1_2, [this](Rms1_2XtqPointer p) {
            Received r;
            r.time = p->getTimestamp();
            r.quality = p->getQuality();
            for (int k = 0; k < tRms1_2_U::NumValues; ++k) {
                r.values.push_back(p->voltages()[0][k]);
                if (p->voltages().size() > 1) {
                    r.secondRow.push_back(p->voltages()[1][k]);
                }
            }
            for (int k = 0; k < Rms1_2Xtq::NumTimes; ++k) {
                const timespec& t = p->getTime(k);
                r.times.push_back(std::int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec);
            }
            r.ringPosition = p->getRingPosition();
            r.currentModules = p->getNumCurrentModules();
            rms12.push_back(r);
        });
        QObject::connect(&channel, &ChannelBaseRms::signal100msTick,
                         [this](EtqPointer p) { tick100ms.push_back(takeEvent(p)); });
        QObject::connect(&channel, &ChannelBaseRms::signalSecTick,
                         [this](EtqPointer p) { secTick.push_back(takeEvent(p)); });
        QObject::connect(&channel, &ChannelBaseRms::signalSystemFrequency,
                         [this](VtqPointer p) { frequency.push_back(take(p)); });
        QObject::connect(&channel, &ChannelBaseRms::signalInterval_count,
                         [this](VtqPointer p) { intervalCount.push_back(take(p)); });
        QObject::connect(&channel, &ChannelBaseRms::signalNominalValues,
                         [this](VtqPointer p) { nominal.push_back(take(p)); });
    }
};

std::int64_t ns(const timespec& t)
{
    return std::int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Writes blocks of three-phase samples into the sample rings and
// "SampleQuality", as the acquisition does, and gives the notice of each.
class SampleWriter
{
public:
    explicit SampleWriter(std::int64_t startSeconds) : mStartNs(startSeconds * 1000000000LL)
    {
        for (int i = 0; i < RB_NUM_SAMPLE_BUFFERS; ++i) {
            mRings[i] = mFloats.createWritePointer(cSampleRingbufferNames[i], ChannelRms::kRingSize,
                                                   ChannelRms::kRingReserve);
        }
        mQuality = mEqt.createWritePointer(cSampleQualityRingbufferName, ChannelRms::kRingSize,
                                           ChannelRms::kRingReserve);
        // Current modules 1 and 2 (I1, I2, I3, IN, IPE each).
        for (int k = 0; k < 2 * 5; ++k) {
            mModuleRings[k] = mFloats.createWritePointer(cCurrentModuleRingbufferNames[k], ChannelRms::kRingSize,
                                                         ChannelRms::kRingReserve);
        }
    }
    ~SampleWriter()
    {
        for (auto& p : mRings) {
            mFloats.releaseWritePointer(p);
        }
        for (auto& p : mModuleRings) {
            mFloats.releaseWritePointer(p);
        }
        mEqt.releaseWritePointer(mQuality);
    }

    // RMS value of the phase-to-neutral voltages and of the currents.
    double mVoltage = 230.0;
    double mCurrent = 5.0;
    // The currents of current modules 1 and 2, in phase with the voltages.
    double mModuleCurrent[2] = {10.0, 2.0};
    double mFrequency = 50.0;
    // Second harmonic of the voltages, relative to the fundamental.
    double mHarmonic2 = 0.0;
    // Quality ORed into every sample of the following blocks.
    Quality mSampleQuality = QualityFlags::Ok;
    // Quality of the next sample only.
    Quality mNextSampleQuality = QualityFlags::Ok;
    // Event word bits of the next sample only.
    std::uint32_t mNextSampleEvent = 0;

    // Moves the sample clock (the ring positions go on).
    void jump(std::int64_t nanoseconds) { mStartNs += nanoseconds; }
    // Time of sample k since start (the clock jumps included so far).
    std::int64_t sampleNs(std::uint64_t k) const { return mStartNs + static_cast<std::int64_t>(k * 1000000000ULL / kRate); }
    // Time of the last sample written.
    std::int64_t lastNs() const { return sampleNs(mWritten - 1); }
    std::uint32_t position() const { return mPosition; }
    std::uint64_t written() const { return mWritten; }

    // Writes n samples and answers their notice.
    // Writes n samples that no notice announces (a lost notice).
    void skip(unsigned int n) { writeSamples(n); }

    ItqPointer block(unsigned int n)
    {
        const std::uint32_t first = mPosition;
        writeSamples(n);
        tRbSamplesInfo info;
        info.words[tRbSamplesInfo::RingPosition] = first;
        info.words[tRbSamplesInfo::TotalSamples] = static_cast<std::uint32_t>(mWritten);
        info.words[tRbSamplesInfo::BlockSamples] = n;
        for (unsigned int k = 0; k < 4; ++k) {
            info.setFloat(tRbSamplesInfo::CosPhiI1 + k, 1.0f);
            info.setFloat(tRbSamplesInfo::SinPhiI1 + k, 0.0f);
        }
        info.setFloat(tRbSamplesInfo::PruFrequency, static_cast<float>(mFrequency));
        const timespec last {static_cast<time_t>(lastNs() / 1000000000LL), static_cast<long>(lastNs() % 1000000000LL)};
        return info.toItq(last, mBlockQuality);
    }

    Quality mBlockQuality = QualityFlags::Ok;

private:
    // The samples of one block; the 10-minute tick is marked in their
    // quality by the acquisition's own marker, as in the running program.
    void writeSamples(unsigned int n)
    {
        mRecords.assign(n, struct_pru_sample {});
        for (unsigned int k = 0; k < n; ++k) {
            const std::int64_t t = sampleNs(mWritten + k);
            mRecords[k].seconds = static_cast<std::int32_t>(t / 1000000000LL);
            mRecords[k].nanoseconds = static_cast<std::int32_t>(t % 1000000000LL);
        }
        UtcTick::sampleBufferInfo info;
        UtcTick::getSampleBufferInfo(mRecords.data(), n, info);
        unsigned int index = 0;
        mTick.markTick(mRecords.data(), info, n, index);
        for (const struct_pru_sample& r : mRecords) {
            writeSample(r.quality & QualityFlags::_10MinTick);
        }
    }

    void writeSample(Quality tick)
    {
        const double t = double(mWritten) / kRate;
        const double w = 2.0 * kPi * mFrequency * t;
        const double a = mVoltage * std::sqrt(2.0);
        const double c = mCurrent * std::sqrt(2.0);
        const double h = a * mHarmonic2;
        const double u[3] = {a * std::sin(w) + h * std::sin(2.0 * w),
                             a * std::sin(w - 2.0 * kPi / 3.0) + h * std::sin(2.0 * (w - 2.0 * kPi / 3.0)),
                             a * std::sin(w + 2.0 * kPi / 3.0) + h * std::sin(2.0 * (w + 2.0 * kPi / 3.0))};
        const double i[3] = {c * std::sin(w), c * std::sin(w - 2.0 * kPi / 3.0), c * std::sin(w + 2.0 * kPi / 3.0)};
        const float values[RB_NUM_SAMPLE_BUFFERS] = {
            float(u[0]), float(u[1]), float(u[2]), 0.0f, float(i[0]), float(i[1]), float(i[2]),
            float(i[0] + i[1] + i[2]), 0.0f, float(u[0] - u[1]), float(u[1] - u[2]), float(u[2] - u[0])};
        for (int k = 0; k < RB_NUM_SAMPLE_BUFFERS; ++k) {
            *mRings[k]->current() = values[k];
            mRings[k]->advance();
        }
        for (int m = 0; m < 2; ++m) {
            const double scale = mModuleCurrent[m] / mCurrent;
            const float module[5] = {float(i[0] * scale), float(i[1] * scale), float(i[2] * scale),
                                     float((i[0] + i[1] + i[2]) * scale), 0.0f};
            for (int k = 0; k < 5; ++k) {
                *mModuleRings[5 * m + k]->current() = module[k];
                mModuleRings[5 * m + k]->advance();
            }
        }
        strEQT* e = mQuality->current();
        const std::int64_t now = sampleNs(mWritten);
        const std::int64_t seconds = now / 1000000000LL;
        e->mTime = Timespec32(static_cast<std::int32_t>(seconds), static_cast<std::int32_t>(now % 1000000000LL));
        e->mQuality = mSampleQuality | mNextSampleQuality | tick;
        mNextSampleQuality = QualityFlags::Ok;
        const long long periodSamples = llround(kRate / mFrequency);
        e->mEvent = ((mWritten % periodSamples == 0) ? kEventPeriodMark : 0u) | mNextSampleEvent;
        mNextSampleEvent = 0;
        mQuality->advance();
        mPosition = (mPosition + 1) % ChannelRms::kRingSize;
        ++mWritten;
    }

    RingbufferList<float> mFloats {QStringLiteral("test writer")};
    RingbufferList<strEQT> mEqt {QStringLiteral("test writer")};
    RB_WritePointer<float>* mRings[RB_NUM_SAMPLE_BUFFERS] = {};
    RB_WritePointer<float>* mModuleRings[2 * 5] = {};
    RB_WritePointer<strEQT>* mQuality = nullptr;
    std::int64_t mStartNs;
    UtcTick mTick {TimeStampBase<timespec>::TenMinutes, QualityFlags::_10MinTick, "test writer"};
    std::vector<struct_pru_sample> mRecords;
    std::uint32_t mPosition = 0;
    std::uint64_t mWritten = 0;
};

class RmsModuleTest : public ::testing::Test
{
protected:
    int log4cxxErrors() const { return TrackObject::sErrorCounter.load() - mErrorsAtStart; }
    int mErrorsAtStart = TrackObject::sErrorCounter.load();

    void SetUp() override { delete oxdata::OxData::getInstance(false); }
    void TearDown() override
    {
        channels.clear();
        delete oxdata::OxData::getInstance(false);
    }

    void setKey(const char* channel, const char* key, const QVariant& value)
    {
        ASSERT_TRUE(oxdata::OxData::getInstance(true)->setValue(QByteArray(channel) + key, value));
    }

    // The keys of a four-wire system measuring with 10/12-period and
    // half-period windows, then the given changes.
    void configure(const char* channel, int frequency, const std::function<void()>& more = {})
    {
        setKey(channel, ".ChannelInterval", 200);
        setKey(channel, ".SystemType", 10);
        setKey(channel, ".SystemFrequency", frequency);
        setKey(channel, ".CalculateRms1_2", true);
        setKey(channel, ".CalculateH2", false);
        setKey(channel, ".SynchChannel", 0);
        setKey(channel, ".RotationDirection", 1);
        setKey(channel, ".NomVoltagePhaseToNeutral", 230.0);
        setKey(channel, ".NomVoltage", 400.0);
        setKey(channel, ".NomCurrent", 5.0);
        setKey(channel, ".RmsCurrentModule", 0);
        if (more) {
            more();
        }
    }

    ChannelRms& addChannel(const char* fullName)
    {
        auto channel = std::make_unique<ChannelRms>();
        const QByteArray full(fullName);
        channel->setName(full.mid(full.indexOf('.') + 1));
        channel->setFullName(full);
        channel->initInterface(nullptr);
        outputs.push_back(std::make_unique<Outputs>());
        outputs.back()->attach(*channel);
        EXPECT_TRUE(channel->initialize());
        channels.push_back(std::move(channel));
        return *channels.back();
    }

    // Writes and processes blocks for the given time, every channel in turn.
    void run(SampleWriter& writer, double seconds, unsigned int blockSize, int only = -1)
    {
        const std::uint64_t end = writer.written() + static_cast<std::uint64_t>(seconds * kRate);
        while (writer.written() < end) {
            const unsigned int n =
                static_cast<unsigned int>(std::min<std::uint64_t>(blockSize, end - writer.written()));
            ItqPointer notice = writer.block(n);
            for (std::size_t k = 0; k < channels.size(); ++k) {
                if (only < 0 || std::size_t(only) == k) {
                    channels[k]->slotCalculate_samples(notice);
                }
            }
        }
    }

    oxtest::TestRoot root;
    std::vector<std::unique_ptr<Outputs>> outputs;
    std::vector<std::unique_ptr<ChannelRms>> channels;
};

TEST_F(RmsModuleTest, TheClassIsCreatedByItsName)
{
    EXPECT_EQ(rmsmodule::registerRmsModuleClasses(), 1);
    const int id = QMetaType::type("ChannelRms");
    ASSERT_NE(id, QMetaType::UnknownType);
    std::unique_ptr<MoCaItem> item(mocafactory::createMoCaItem(id));
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->metaObject()->className(), "ChannelRms");
    EXPECT_NE(dynamic_cast<ChannelRmsInterface*>(item.get()), nullptr);
}

// Out once per 10/12-period window (200 ms) from the second window on, the
// half-period record every half period, each record marked ModuleReset
// until the first zero-crossing record has synchronised the half-period
// windows.
TEST_F(RmsModuleTest, OutputCadenceAndQualityUntilZeroCrossingSync)
{
    struct Case
    {
        int frequencyKey;
        double frequency;
        unsigned int blockSize; // a quarter period
        unsigned int period;    // samples
    };
    for (const Case c : {Case {0, 50.0, 90, 360}, Case {1, 60.0, 75, 300}}) {
        SCOPED_TRACE(c.frequency);
        configure("rms.rms", c.frequencyKey);
        {
            SampleWriter writer(kBoundary + 101);
            writer.mFrequency = c.frequency;
            ChannelRms& channel = addChannel("rms.rms");
            Outputs& o = *outputs.back();
            ASSERT_EQ(o.nominal.size(), 1u);
            EXPECT_FLOAT_EQ(o.nominal[0].values[0], float(c.frequency));

            // The first block is flagged as coming from a restarted acquisition.
            writer.mBlockQuality = QualityFlags::ModuleReset;
            writer.mNextSampleQuality = QualityFlags::ModuleReset;
            run(writer, double(c.blockSize) / kRate, c.blockSize);
            writer.mBlockQuality = QualityFlags::Ok;
            run(writer, 2.0 - double(c.blockSize) / kRate, c.blockSize);

            // 10 windows in 2 s, the first one not published.
            EXPECT_EQ(o.out.size(), 9u);
            EXPECT_EQ(o.trigger.size(), 9u);
            // The first half-period record after one period, then one per half period.
            const std::size_t halfPeriods = (2 * kRate - c.period) / (c.period / 2) + 1;
            EXPECT_EQ(o.rms12.size(), halfPeriods);
            for (const Received& r : o.out) {
                EXPECT_EQ(r.quality & QualityFlags::ModuleReset, 0u);
                ASSERT_EQ(r.values.size(), 116u);
                EXPECT_NEAR(r.values[1], 230.0f, 0.5f);
                EXPECT_NEAR(r.values[10], 5.0f, 0.01f);
            }
            for (std::size_t k = 1; k < o.out.size(); ++k) {
                EXPECT_EQ(ns(o.out[k].time) - ns(o.out[k - 1].time), 200000000LL)
                    << "window " << k;
            }
            for (const Received& r : o.rms12) {
                EXPECT_NE(r.quality & QualityFlags::ModuleReset, 0u);
                EXPECT_NEAR(r.values[tRms1_2_U::U1N], 230.0f, 0.5f);
                EXPECT_NEAR(r.values[tRms1_2_U::U12], 398.4f, 1.0f);
            }

            // Zero crossings of every voltage at the next sample position.
            ItqPointer sync = Itq::create(8, timespec {0, 0}, QualityFlags::Ok);
            sync->setValue(writer.position(), 0);
            channel.slotRms1_2_sync(sync);
            const std::size_t before = o.rms12.size();
            run(writer, 0.5, c.blockSize);
            ASSERT_GT(o.rms12.size(), before + 2);
            // The record in progress at the synchronisation still carries the mark.
            for (std::size_t k = before + 1; k < o.rms12.size(); ++k) {
                EXPECT_EQ(o.rms12[k].quality, QualityFlags::Ok) << "record " << k;
            }
        }
        channels.clear();
        outputs.clear();
    }
}

// The 100 ms ticks follow the sample time, every tenth followed by the
// second tick; a jump of the sample clock restarts the grid instead of
// emitting the missed ticks.
TEST_F(RmsModuleTest, TicksFollowTheSampleTimeAndRestartAfterAJump)
{
    configure("rms.rms", 0);
    SampleWriter writer(kBoundary + 101);
    addChannel("rms.rms");
    Outputs& o = *outputs.back();

    run(writer, 1.0, 90);
    // The first step ends with the first block's last sample.
    const std::int64_t firstStep = writer.sampleNs(89);
    ASSERT_FALSE(o.tick100ms.empty());
    EXPECT_EQ(ns(o.tick100ms[0].time), firstStep);
    for (std::size_t k = 1; k < o.tick100ms.size(); ++k) {
        EXPECT_EQ(ns(o.tick100ms[k].time) - ns(o.tick100ms[k - 1].time), 100000000LL);
    }
    // Ticks up to the last step end time of the second.
    const std::int64_t lastStep = writer.lastNs();
    EXPECT_EQ(o.tick100ms.size(), std::size_t((lastStep - firstStep) / 100000000LL + 1));
    // A second tick right after the first 100 ms tick, then every tenth.
    ASSERT_EQ(o.secTick.size(), 1u);
    EXPECT_EQ(ns(o.secTick[0].time), firstStep + 100000000LL);

    const std::size_t ticksBefore = o.tick100ms.size();
    const std::size_t secondsBefore = o.secTick.size();
    writer.jump(5000000000LL);
    run(writer, 90.0 / kRate, 90);
    // One tick at the new time and a second tick 100 ms later, no burst.
    ASSERT_EQ(o.tick100ms.size(), ticksBefore + 1);
    ASSERT_EQ(o.secTick.size(), secondsBefore + 1);
    const std::int64_t jumped = writer.lastNs();
    EXPECT_EQ(ns(o.tick100ms.back().time), jumped);
    EXPECT_EQ(ns(o.secTick.back().time), jumped + 100000000LL);
    for (const Received& r : o.tick100ms) {
        EXPECT_EQ(r.quality, QualityFlags::Ok);
    }
}

// Each 10-minute tick re-synchronises the 10/12-period grid; the count of
// windows published after a tick is the one measured at the tick before
// (0 after the first).
TEST_F(RmsModuleTest, IntervalCountIsTheOneMeasuredAtThePreviousTenMinuteTick)
{
    configure("rms.rms", 0);
    SampleWriter writer(kBoundary - 1);
    addChannel("rms.rms");
    Outputs& o = *outputs.back();

    std::vector<std::uint64_t> tickIndex;
    for (int boundary = 0; boundary < 3; ++boundary) {
        // One second before the boundary to one second after it.
        run(writer, 1.0, 90);
        tickIndex.push_back(writer.written());
        run(writer, 1.0, 90);
        writer.jump(598000000000LL);
    }
    ASSERT_EQ(o.intervalCount.size(), 3u);
    // Windows since the start of the counting, then since the previous tick.
    const float first = float(tickIndex[0] + 1) / 3600.0f;
    const float second = float(tickIndex[1] - tickIndex[0]) / 3600.0f;
    EXPECT_FLOAT_EQ(o.intervalCount[0].values[0], 0.0f);
    EXPECT_FLOAT_EQ(o.intervalCount[1].values[0], first);
    EXPECT_FLOAT_EQ(o.intervalCount[2].values[0], second);
    // Published with the first Out at or after each tick.
    for (const Received& r : o.intervalCount) {
        bool withOut = false;
        for (const Received& out : o.out) {
            withOut = withOut || ns(out.time) == ns(r.time);
        }
        EXPECT_TRUE(withOut);
        // Within the first window after the tick.
        EXPECT_LE(ns(r.time) % (600LL * 1000000000LL), 200000000LL);
    }
}

// A restart of the calculation between two ticks (a notice at a ring
// position the channel did not expect, as after lost samples) starts the
// count of windows again: the count measured at the next tick is that of
// the windows since the restart, flagged ModuleInterval_Incomplete, as are
// the first count (windows since the start) and the 0 before it; the count
// between two ticks after that is whole and good. Before, the restart left
// the last synchronisation on the old count: 2949.75 for 2999.75 after 900
// lost samples, and about 1.19 million after the ticks that followed (here,
// with the clock moved on between the ticks, 5 for 10).
TEST_F(RmsModuleTest, TheIntervalCountAfterARestartCountsFromItAndIsFlagged)
{
    configure("rms.rms", 0);
    SampleWriter writer(kBoundary - 1);
    addChannel("rms.rms");
    Outputs& o = *outputs.back();

    std::vector<std::uint64_t> tickIndex;
    std::uint64_t restart = 0;
    for (int boundary = 0; boundary < 4; ++boundary) {
        run(writer, 1.0, 90);
        tickIndex.push_back(writer.written());
        run(writer, 1.0, 90);
        if (boundary == 0) {
            writer.skip(900);
            restart = writer.written();
            run(writer, 1.0, 90);
            writer.jump(597000000000LL - 900000000000LL / kRate);
        } else {
            writer.jump(598000000000LL);
        }
    }
    ASSERT_EQ(o.intervalCount.size(), 4u);
    const struct
    {
        float value;
        bool flagged;
    } want[] = {
        {0.0f, true},
        {float(tickIndex[0] + 1) / 3600.0f, true},
        {float(tickIndex[1] + 1 - restart) / 3600.0f, true},
        {float(tickIndex[2] - tickIndex[1]) / 3600.0f, false},
    };
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_FLOAT_EQ(o.intervalCount[k].values[0], want[k].value) << k;
        EXPECT_EQ((o.intervalCount[k].quality & QualityFlags::ModuleInterval_Incomplete) != 0, want[k].flagged)
            << k;
    }
}

// The sample on a 10-minute boundary carries the tick and closes the last
// window of the interval: that window carries the tick in its quality and
// is stamped with the boundary itself, and the windows of the new interval
// begin with the next sample. After the first tick the grid stays there,
// so that the next boundary again ends a window; before it the windows of
// the start's grid run on to their end (only the one holding the tick
// sample carries it).
TEST_F(RmsModuleTest, TheSampleOnATenMinuteBoundaryEndsTheLastWindowOfTheInterval)
{
    configure("rms.rms", 0);
    SampleWriter writer(kBoundary - 1);
    addChannel("rms.rms");
    Outputs& o = *outputs.back();

    run(writer, 2.0, 90);         // the boundary is sample 18000
    writer.jump(598000000000LL);  // on from 601 s before the next one
    run(writer, 2.0, 90);         // the next boundary is sample 54000

    std::vector<std::size_t> ticked;
    for (std::size_t k = 0; k < o.out.size(); ++k) {
        if ((o.out[k].quality & QualityFlags::_10MinTick) != 0) {
            ticked.push_back(k);
        }
    }
    ASSERT_EQ(ticked.size(), 2u);
    const std::int64_t first = kBoundary * 1000000000LL;
    const std::int64_t second = (kBoundary + 600) * 1000000000LL;
    // The start's windows began at sample 0: the one that began with the
    // boundary sample holds the tick.
    EXPECT_EQ(ns(o.out[ticked[0]].time), first + 3599LL * 1000000000LL / kRate);
    EXPECT_EQ(ns(o.out[ticked[1]].time), second);
    ASSERT_GT(o.trigger.size(), ticked[1] + 1);
    EXPECT_EQ(o.trigger[ticked[1]].quality & QualityFlags::_10MinTick, QualityFlags::_10MinTick);
    EXPECT_EQ(static_cast<std::uint32_t>(o.trigger[ticked[1] + 1].values[0]) % 21600u, 54001u % 21600u);
    EXPECT_EQ(ns(o.out[ticked[1] + 1].time), second + 200000000LL);
    // Between the two: the new grid from sample 18001 on, one window every
    // 3600 samples, the last of them ending on the boundary sample.
    for (std::size_t k = ticked[0] + 1; k <= ticked[1]; ++k) {
        EXPECT_EQ(static_cast<std::uint32_t>(o.trigger[k].values[0]) % 21600u,
                  (18001u + 3600u * static_cast<std::uint32_t>(k - ticked[0] - 1)) % 21600u)
            << k;
        EXPECT_EQ(o.trigger[k].quality & QualityFlags::_10MinTick, k == ticked[1] ? QualityFlags::_10MinTick : 0u)
            << k;
    }
    ASSERT_EQ(o.intervalCount.size(), 2u);
    EXPECT_FLOAT_EQ(o.intervalCount[0].values[0], 0.0f);
    EXPECT_FLOAT_EQ(o.intervalCount[1].values[0], 18001.0f / 3600.0f);
}

// Notices taken late: a burst of notices whose blocks are all still in the
// rings is calculated as if it had come in time; notices whose blocks the
// acquisition has written over meanwhile (the module fell more than a ring
// behind) are skipped, said once, and the calculation restarts at the first
// block that is still there. Nothing is calculated from the newer samples:
// every Out follows the one before it by one window or more, and every
// 10-second frequency is the signal's.
TEST_F(RmsModuleTest, LateNoticesOfBlocksWrittenOverAreSkipped)
{
    configure("rms.rms", 0);
    SampleWriter writer(kBoundary + 8);
    addChannel("rms.rms");
    Outputs& o = *outputs.back();
    oxtest::LogCapture log;
    auto late = [&](double seconds) {
        std::vector<ItqPointer> held;
        const std::uint64_t end = writer.written() + static_cast<std::uint64_t>(seconds * kRate);
        while (writer.written() < end) {
            held.push_back(writer.block(90));
        }
        for (const ItqPointer& notice : held) {
            channels[0]->slotCalculate_samples(notice);
        }
    };

    run(writer, 3.0, 90);
    late(0.5); // back to back, all still in the rings
    run(writer, 9.0, 90);
    ASSERT_EQ(o.frequency.size(), 1u); // 10 s .. 20 s
    EXPECT_EQ(log.count("written over"), 0) << log.dump();
    const std::size_t outsBefore = o.out.size();

    const int errorsBefore = log4cxxErrors();
    late(1.5); // the first 0.3 s of it written over by the rest
    EXPECT_EQ(log.count("rms.rms: blocks written over before they were read", log4cxx::Level::getError()), 1)
        << log.dump();
    EXPECT_EQ(log.count("the loss has ended"), 0) << log.dump();
    // The first Out after the loss says that its means lack windows.
    ASSERT_GT(o.out.size(), outsBefore);
    EXPECT_NE(o.out[outsBefore].quality & QualityFlags::ModuleInterval_Incomplete, 0u);
    run(writer, 21.0, 90);
    // Counted when the loss has been over for the quiet time: one error
    // for the episode. The 60 blocks written over and the three after them
    // whose shifted readers reach into them (two thirds of a period).
    EXPECT_EQ(log.count("rms.rms: blocks: the loss has ended; 63 were written over"), 1) << log.dump();
    EXPECT_EQ(log.count("written over", log4cxx::Level::getError()), 1) << log.dump();
    EXPECT_EQ(log4cxxErrors() - errorsBefore, 1);
    for (std::size_t k = outsBefore + 1; k < o.out.size(); ++k) {
        EXPECT_EQ(o.out[k].quality & QualityFlags::ModuleInterval_Incomplete, 0u) << k;
    }
    EXPECT_GT(o.out.size(), outsBefore + 100);
    for (std::size_t k = 1; k < o.out.size(); ++k) {
        ASSERT_GE(ns(o.out[k].time) - ns(o.out[k - 1].time), 200000000LL - 1000000000LL / kRate) << k;
    }
    // After the restart the 10-second window opens again at the next
    // multiple of 10 s and closes 10 s later.
    ASSERT_GE(o.frequency.size(), 2u);
    for (const Received& f : o.frequency) {
        EXPECT_NEAR(f.values[0], 50.0f, 0.001f) << ns(f.time);
    }
}

// A notice taken almost a ring late: the acquisition has written over the
// first samples of its block, or only the samples before it that the
// shifted readers take (the symmetrical components read up to two thirds
// of a period earlier), but not the block's last sample. The samples
// written over it belong to a dip to 100 V that comes later. The block is
// skipped like one written over completely: no Out before the dip that
// goes out unflagged holds anything of it (before, U1N fell to 229.3 V and
// the negative sequence rose, unflagged).
TEST_F(RmsModuleTest, ABlockWrittenOverInItsFirstPartOrBeforeIsSkipped)
{
    // Samples written after the late block's last sample: its first 40
    // written over; the 130 before it written over.
    for (const unsigned int lag : {21550u, 21400u}) {
        SCOPED_TRACE(lag);
        channels.clear();
        outputs.clear();
        configure("rms.rms", 0);
        SampleWriter writer(kBoundary + 8);
        addChannel("rms.rms");
        Outputs& o = *outputs.back();
        oxtest::LogCapture log;
        run(writer, 1.0, 90);
        std::vector<ItqPointer> held;
        held.push_back(writer.block(90));
        constexpr unsigned int kDip = 300;
        for (unsigned int left = lag - kDip; left > 0;) {
            const unsigned int n = std::min(left, 90u);
            held.push_back(writer.block(n));
            left -= n;
        }
        const std::int64_t dipNs = writer.sampleNs(writer.written());
        writer.mVoltage = 100.0;
        for (unsigned int left = kDip; left > 0;) {
            const unsigned int n = std::min(left, 90u);
            held.push_back(writer.block(n));
            left -= n;
        }
        const std::size_t before = o.out.size();
        for (const ItqPointer& notice : held) {
            channels[0]->slotCalculate_samples(notice);
        }
        ASSERT_GE(o.out.size(), before + 5);
        int flagged = 0;
        for (std::size_t k = before; k < o.out.size() && ns(o.out[k].time) < dipNs; ++k) {
            if ((o.out[k].quality & QualityFlags::ModuleInterval_Incomplete) != 0) {
                ++flagged;
                continue;
            }
            EXPECT_NEAR(o.out[k].values[rmsout::kOutU1N], 230.0f, 0.01f) << k - before;
            EXPECT_LT(o.out[k].values[rmsout::kOutUNeg], 0.01f) << k - before;
        }
        EXPECT_EQ(flagged, 1);
        EXPECT_EQ(log.count("rms.rms: blocks written over before they were read", log4cxx::Level::getError()), 1)
            << log.dump();
    }
}

// A window with a bad sample republishes the last good values marked
// ValueManipulated; the half-period record keeps its own values and is
// marked as well; the next good window publishes its own values again.
TEST_F(RmsModuleTest, BadWindowsRepublishTheLastGoodValues)
{
    configure("rms.rms", 0);
    SampleWriter writer(kBoundary + 101);
    addChannel("rms.rms");
    Outputs& o = *outputs.back();
    oxtest::LogCapture log;

    run(writer, 0.6, 90); // three windows: two published at 230 V
    ASSERT_EQ(o.out.size(), 2u);
    writer.mVoltage = 100.0;
    writer.mSampleQuality = QualityFlags::AdcDevReadError;
    run(writer, 0.2, 90);
    writer.mSampleQuality = QualityFlags::Ok;
    run(writer, 0.4, 90);

    ASSERT_EQ(o.out.size(), 5u);
    EXPECT_NEAR(o.out[2].values[1], 230.0f, 0.5f);
    EXPECT_EQ(o.out[2].quality & QualityFlags::ValueManipulated, QualityFlags::ValueManipulated);
    EXPECT_NE(o.out[2].quality & QualityFlags::AdcDevReadError, 0u);
    for (std::size_t k : {3u, 4u}) {
        EXPECT_NEAR(o.out[k].values[1], 100.0f, 0.5f) << k;
        EXPECT_EQ(o.out[k].quality & (QualityFlags::ValueManipulated | QualityFlags::BadSampleQuality), 0u) << k;
    }
    bool badHalfPeriod = false;
    for (const Received& r : o.rms12) {
        if ((r.quality & QualityFlags::AdcDevReadError) != 0) {
            badHalfPeriod = true;
            EXPECT_NE(r.quality & QualityFlags::ValueManipulated, 0u);
        } else {
            EXPECT_EQ(r.quality & QualityFlags::ValueManipulated, 0u);
        }
    }
    EXPECT_TRUE(badHalfPeriod);
    EXPECT_EQ(log.count("Rms10/12: bad Sample Quality: "), 1);
    EXPECT_EQ(log.count("Rms10/12: continue Measurement, after freeze"), 1);
}

// Two RMS channels fed the same blocks: each sees every new second, so
// each gets the 10-second frequency windows and the 10-minute tick.
TEST_F(RmsModuleTest, TwoChannelsEachFollowTheClock)
{
    configure("rms.rms", 0);
    configure("rms2.rms", 0);
    SampleWriter writer(kBoundary - 11);
    addChannel("rms.rms");
    addChannel("rms2.rms");

    run(writer, 12.0, 90);

    // The 10-second window opened at kBoundary - 10 and closed at kBoundary.
    for (auto& o : outputs) {
        ASSERT_EQ(o->frequency.size(), 1u);
        EXPECT_NEAR(o->frequency[0].values[0], 50.0f, 0.01f);
        EXPECT_EQ(ns(o->frequency[0].time) / 1000000000LL, kBoundary);
        EXPECT_EQ(o->intervalCount.size(), 1u);
    }
    EXPECT_EQ(outputs[0]->out.size(), outputs[1]->out.size());
}

// The freeze of one channel's values is its own: a second channel that
// never saw a bad window has nothing to thaw, the first one thaws its own.
TEST_F(RmsModuleTest, AChannelThawsOnlyWhatItFroze)
{
    configure("rms.rms", 0);
    configure("rms2.rms", 0);
    SampleWriter writer(kBoundary + 101);
    addChannel("rms.rms");
    run(writer, 0.6, 90, 0);
    writer.mSampleQuality = QualityFlags::AdcDevReadError;
    run(writer, 0.2, 90, 0);
    writer.mSampleQuality = QualityFlags::Ok;
    ASSERT_NE(outputs[0]->out.back().quality & QualityFlags::ValueManipulated, 0u);

    oxtest::LogCapture log;
    addChannel("rms2.rms");
    run(writer, 0.6, 90, 1);
    EXPECT_EQ(outputs[1]->out.size(), 2u);
    EXPECT_EQ(log.count("Rms10/12: continue Measurement, after freeze"), 0);
    EXPECT_EQ(log.count("Rms10/12: bad Sample Quality: "), 0);

    run(writer, 90.0 / kRate, 90, 0);
    EXPECT_EQ(log.count("Rms10/12: continue Measurement, after freeze"), 1);
}

// Before the first 10-minute tick the sample event bit 0x2000000, looked
// for in the first step of every new second, moves the 10/12-period grid
// once: the windows then start right after the marked sample; a later mark
// changes nothing.
TEST_F(RmsModuleTest, SampleEventMarkSynchronisesTheGridOnce)
{
    configure("rms.rms", 0);
    SampleWriter writer(kBoundary + 101);
    addChannel("rms.rms");
    Outputs& o = *outputs.back();

    run(writer, 1.0, 90);
    writer.mNextSampleEvent = ChannelRms::kSampleEventClockSync; // sample 18000, the next second's first
    run(writer, 1.0, 90);
    writer.mNextSampleEvent = ChannelRms::kSampleEventClockSync; // sample 36000
    run(writer, 0.6, 90);

    // Published windows start at 3600 .. 18000 on the first grid (the one
    // opened at 18000, just before the mark, finishes), then at
    // 18001 + k * 3600.
    std::vector<std::uint32_t> starts;
    for (const Received& r : o.trigger) {
        starts.push_back(static_cast<std::uint32_t>(r.values[0]));
    }
    ASSERT_EQ(starts.size(), 5u + 7u);
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(starts[k], 3600u * (k + 1)) << k;
    }
    for (std::size_t k = 5; k < starts.size(); ++k) {
        // Ring positions, reduced by the readers.
        EXPECT_EQ(starts[k] % 21600u, (18001u + 3600u * (k - 5)) % 21600u) << k;
    }
}

// The first notice after the read pointers were made is taken at its ring
// position without complaint; a later notice at another position than the
// one expected (a lost block) restarts the calculation there.
TEST_F(RmsModuleTest, AnUnexpectedRingPositionRestartsTheCalculation)
{
    configure("rms.rms", 0);
    SampleWriter writer(kBoundary + 101);
    writer.skip(900);
    addChannel("rms.rms");
    Outputs& o = *outputs.back();
    oxtest::LogCapture log;

    run(writer, 0.6, 90);
    EXPECT_EQ(log.count("Wrong Ringbuffer Position"), 0);
    ASSERT_EQ(o.out.size(), 2u);

    writer.skip(90);
    run(writer, 0.6, 90);
    EXPECT_EQ(log.count("Wrong Ringbuffer Position expected:" + std::to_string(900 + 3 * 3600) + " current:"
                        + std::to_string(900 + 3 * 3600 + 90)),
              1);
    EXPECT_EQ(log.count("Reset Rms-Calculation"), 1);
    // The windows start again at the new position: three more closed in
    // 0.6 s, all published and measured on the right samples.
    ASSERT_EQ(o.out.size(), 5u);
    EXPECT_NEAR(o.out.back().values[1], 230.0f, 0.5f);
    EXPECT_EQ(log.count("State Machine"), 0);
}

// What the channel publishes after a gap in its input says so: a notice
// flagged as following dropped deliveries, a notice at another position
// than the one expected (lost notices), also when a configuration was
// applied in between (the notice input re-wired off and on again while
// the acquisition went on), each makes the first Out after it carry
// ModuleInterval_Incomplete; the Outs after that are whole again. A
// stream without gaps has its Out stamps a whole interval apart.
TEST_F(RmsModuleTest, TheFirstOutAfterAGapInTheNoticesIsFlagged)
{
    const struct
    {
        const char* name;
        bool skipBlock; // a lost notice: the next comes at another position
        bool flagNotice; // the next notice says deliveries were dropped
        bool configured; // a configuration applied before the next notice
    } cases[] = {{"a position jump", true, false, false},
                 {"a notice after dropped deliveries", false, true, false},
                 {"a position jump across a configuration", true, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure("rms.rms", 0);
        SampleWriter writer(kBoundary + 101);
        ChannelRms& channel = addChannel("rms.rms");
        Outputs& o = *outputs.back();
        run(writer, 1.0, 90);
        const std::size_t before = o.out.size();
        ASSERT_GE(before, 4u);
        for (std::size_t k = 1; k < before; ++k) {
            EXPECT_EQ(ns(o.out[k].time) - ns(o.out[k - 1].time), 200000000LL) << k;
            EXPECT_EQ(o.out[k].quality & QualityFlags::ModuleInterval_Incomplete, 0u) << k;
        }
        if (c.skipBlock) {
            writer.skip(90);
        }
        if (c.flagNotice) {
            writer.mBlockQuality = droppeddeliveries::kFlag;
        }
        if (c.configured) {
            setKey("rms.rms", ".NomVoltagePhaseToNeutral", 231.0);
            channels[0]->setGlobalConfigChangedFlag();
        }
        channel.slotCalculate_samples(writer.block(90));
        writer.mBlockQuality = QualityFlags::Ok;
        run(writer, 1.0, 90);
        ASSERT_GT(o.out.size(), before + 2);
        EXPECT_NE(o.out[before].quality & QualityFlags::ModuleInterval_Incomplete, 0u);
        for (std::size_t k = before + 1; k < o.out.size(); ++k) {
            EXPECT_EQ(o.out[k].quality & QualityFlags::ModuleInterval_Incomplete, 0u) << k;
            EXPECT_EQ(ns(o.out[k].time) - ns(o.out[k - 1].time), 200000000LL) << k;
        }
        channels.clear();
        outputs.clear();
    }
}

// A plain parameter change (the nominal voltage) while values flow keeps
// the window grid: no restart, no error, every Out a whole interval after
// the one before and none flagged, at whatever sample the change lands,
// also while the zero crossings move the half-period windows a little (a
// drifting frequency), so that their starts and ends do not coincide.
TEST_F(RmsModuleTest, APlainParameterChangeKeepsTheGrid)
{
    configure("rms.rms", 0);
    SampleWriter writer(kBoundary + 101);
    ChannelRms& channel = addChannel("rms.rms");
    Outputs& o = *outputs.back();
    oxtest::LogCapture log;
    run(writer, 1.0, 90);
    const int errorsBefore = log4cxxErrors();
    const std::size_t nominalBefore = o.nominal.size();
    const std::size_t outBefore = o.out.size();
    double nominal = 230.0;
    // Changes landing at each block of two windows.
    for (int k = 0; k < 80; ++k) {
        const std::uint32_t base = (writer.position() + ChannelRms::kRingSize - 20) % ChannelRms::kRingSize;
        ItqPointer sync = Itq::create(8, timespec {0, 0}, QualityFlags::Ok);
        sync->setValue(base, 0);
        for (int i = 0; i < 6; ++i) {
            sync->setValue(static_cast<quint32>(50 + (k + i) % 3), 2 + i);
        }
        channel.slotRms1_2_sync(sync);
        run(writer, 90.0 / kRate, 90);
        nominal = nominal == 230.0 ? 231.0 : 230.0;
        setKey("rms.rms", ".NomVoltagePhaseToNeutral", nominal);
        // As the core system announces an applied configuration.
        channels[0]->setGlobalConfigChangedFlag();
        run(writer, 90.0 / kRate, 90);
    }
    run(writer, 0.6, 90);
    EXPECT_EQ(o.nominal.size(), nominalBefore + 80) << "every change applied";
    EXPECT_EQ(log.count("State Machine"), 0) << log.dump();
    EXPECT_EQ(log.count("Reset"), 0) << log.dump();
    EXPECT_EQ(log4cxxErrors(), errorsBefore);
    ASSERT_GT(o.out.size(), outBefore + 4);
    for (std::size_t k = 1; k < o.out.size(); ++k) {
        EXPECT_EQ(ns(o.out[k].time) - ns(o.out[k - 1].time), 200000000LL) << k;
        EXPECT_EQ(o.out[k].quality & (QualityFlags::ModuleInterval_Incomplete | QualityFlags::ModuleReset), 0u) << k;
    }
}

// A zero-crossing record moves the half-period windows of every voltage
// whose phases it does not flag as interrupted or unread: the windows of
// U1N then close on the half-period grid through the reported zero crossing.
TEST_F(RmsModuleTest, ZeroCrossingsMoveTheHalfPeriodWindowsOfTheAcceptedVoltages)
{
    struct Case
    {
        const char* what;
        Quality quality;
        std::vector<int> moved; // sync points U1N, U2N, U3N, U12, U23, U31
    };
    const std::vector<Case> cases = {
        {"clean", QualityFlags::Ok, {0, 1, 2, 3, 4, 5}},
        {"U1 interrupted", QualityFlags::VoltageInterruptU1, {1, 2, 4}},
        {"U2 and U3 interrupted", QualityFlags::VoltageInterruptU2 | QualityFlags::VoltageInterruptU3, {0}},
        {"read error", QualityFlags::AdcDevReadError, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        configure("rms.rms", 0);
        {
            SampleWriter writer(kBoundary + 101);
            ChannelRms& channel = addChannel("rms.rms");
            Outputs& o = *outputs.back();
            run(writer, 0.1, 90);

            std::uint32_t before[6];
            for (int i = 0; i < 6; ++i) {
                before[i] = channel.mMeasIntervallRms1_2.nextStart(i);
            }
            // Zero crossings 50 samples after the record's ring position,
            // which lies 20 samples behind the channel's position.
            const std::uint32_t base = (writer.position() + ChannelRms::kRingSize - 20) % ChannelRms::kRingSize;
            ItqPointer sync = Itq::create(8, timespec {0, 0}, c.quality);
            sync->setValue(base, 0);
            for (int i = 0; i < 6; ++i) {
                sync->setValue(50, 2 + i);
            }
            channel.slotRms1_2_sync(sync);
            for (int i = 0; i < 6; ++i) {
                const bool moved = std::find(c.moved.begin(), c.moved.end(), i) != c.moved.end();
                EXPECT_EQ(channel.mMeasIntervallRms1_2.nextStart(i) != before[i], moved) << "sync point " << i;
            }

            const std::size_t first = o.rms12.size();
            const int crossing = static_cast<int>(base) + 50;
            run(writer, 0.2, 90);
            ASSERT_GT(o.rms12.size(), first + 4);
            bool onGrid = true;
            for (std::size_t k = first + 2; k < o.rms12.size(); ++k) {
                const int d = (o.rms12[k].ringPosition + 1 - crossing + 10 * ChannelRms::kRingSize) % 180;
                onGrid = onGrid && d == 0;
            }
            EXPECT_EQ(onGrid, !c.moved.empty() && c.moved[0] == 0);
            EXPECT_EQ(log4cxxErrors(), 0);
        }
        channels.clear();
        outputs.clear();
    }
}

// A zero-crossing record that moves one voltage's half-period windows past
// the close of U1N's (U12's close 5 samples before U1N's goes to 5 samples
// after, or back) loses no value: each window's value reaches a record, a
// record still waiting for the moved window goes out marked incomplete
// (holding that voltage's previous value and time), and the others are
// whole. Each run of incomplete records is logged at its start and end.
TEST_F(RmsModuleTest, AHalfPeriodWindowMovedPastU1NsCloseLosesNoValue)
{
    struct Case
    {
        const char* what;
        std::uint32_t u12Before; // crossing offsets of U12; U1N's is 50
        std::uint32_t u12After;
        std::size_t incomplete;
    };
    const Case cases[] = {
        {"U12 from before U1N's close to after it", 45, 55, 0},
        {"U12 from after U1N's close to before it", 55, 45, 0},
        {"U12 a quarter period later", 45, 135, 0},
        {"U12 a quarter period earlier", 135, 45, 1},
    };
    constexpr std::int64_t kHalfPeriodNs = 10000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        configure("rms.rms", 0, [this] { setKey("rms.rms", ".CalculateH2", true); });
        {
            SampleWriter writer(kBoundary + 101);
            writer.mHarmonic2 = 0.05;
            ChannelRms& channel = addChannel("rms.rms");
            Outputs& o = *outputs.back();
            oxtest::LogCapture log;
            const auto sync = [&](std::uint32_t u12) {
                const std::uint32_t base =
                    (writer.position() + ChannelRms::kRingSize - 20) % ChannelRms::kRingSize;
                ItqPointer record = Itq::create(8, timespec {0, 0}, QualityFlags::Ok);
                record->setValue(base, 0);
                for (int i = 0; i < 6; ++i) {
                    record->setValue(i == ChannelRms::SyncU12 ? u12 : 50, 2 + i);
                }
                channel.slotRms1_2_sync(record);
            };
            run(writer, 0.1, 90);
            sync(c.u12Before);
            run(writer, 0.1, 90);
            const std::size_t first = o.rms12.size();
            sync(c.u12After);
            run(writer, 0.2, 90);
            ASSERT_GT(o.rms12.size(), first + 15);

            std::size_t incomplete = 0;
            for (std::size_t r = first; r < o.rms12.size(); ++r) {
                const Received& now = o.rms12[r];
                const Received& before = o.rms12[r - 1];
                const bool marked = (now.quality & QualityFlags::ModuleInterval_Incomplete) != 0;
                incomplete += marked ? 1 : 0;
                EXPECT_EQ(now.quality & ~QualityFlags::ModuleInterval_Incomplete, QualityFlags::Ok) << r;
                for (int k = 0; k < tRms1_2_U::NumValues; ++k) {
                    const std::int64_t step = now.times[k] - before.times[k];
                    // A value not measured again is the one sent before, only
                    // in a record marked incomplete.
                    if (step == 0) {
                        EXPECT_TRUE(marked) << "record " << r << " index " << k;
                        EXPECT_EQ(now.values[k], before.values[k]) << r << " " << k;
                    }
                    // No window's value missing: no gap of two half periods
                    // (a window moved a quarter period on leaves one and a half).
                    EXPECT_GE(step, 0) << r << " " << k;
                    EXPECT_LT(step, kHalfPeriodNs * 19 / 10) << "record " << r << " index " << k;
                }
                // The second-harmonic ratio of a value sent again is not
                // divided a second time.
                for (int k : {tRms1_2_U::U1N, tRms1_2_U::U2N, tRms1_2_U::U3N, tRms1_2_U::U12, tRms1_2_U::U23,
                              tRms1_2_U::U31}) {
                    EXPECT_NEAR(now.secondRow[k], 0.05f, 0.002f) << r << " " << k;
                }
            }
            EXPECT_EQ(incomplete, c.incomplete);
            EXPECT_EQ(log.count("the record goes out marked incomplete"), c.incomplete > 0 ? 1 : 0);
            EXPECT_EQ(log.count("in step again after " + std::to_string(c.incomplete) + " incomplete records (0 of"),
                      c.incomplete > 0 ? 1 : 0);
            EXPECT_EQ(log4cxxErrors(), 0);
        }
        channels.clear();
        outputs.clear();
    }
}

// With the second harmonic the half-period record has a second row: the
// second-harmonic value of each voltage relative to its RMS value.
TEST_F(RmsModuleTest, SecondHarmonicRowIsRelativeToTheRmsValue)
{
    configure("rms.rms", 0, [this] { setKey("rms.rms", ".CalculateH2", true); });
    SampleWriter writer(kBoundary + 101);
    writer.mHarmonic2 = 0.05;
    addChannel("rms.rms");
    Outputs& o = *outputs.back();
    run(writer, 0.3, 90);

    ASSERT_GT(o.rms12.size(), 10u);
    const Received& r = o.rms12.back();
    ASSERT_EQ(r.secondRow.size(), std::size_t(tRms1_2_U::NumValues));
    const float relative = float(0.05 / std::sqrt(1.0 + 0.05 * 0.05));
    for (int k : {tRms1_2_U::U1N, tRms1_2_U::U2N, tRms1_2_U::U3N}) {
        EXPECT_NEAR(r.secondRow[k], relative, 0.002f) << k;
    }
    EXPECT_FLOAT_EQ(r.secondRow[tRms1_2_U::UNE], 0.0f);
}

// The reference current module chosen at run time: "no module" removes the
// current row of the half-period record and the records go on.
TEST_F(RmsModuleTest, SelectingNoCurrentModuleDropsTheCurrentRow)
{
    configure("rms.rms", 0, [this] { setKey("rms.rms", ".RmsCurrentModule", 11); });
    SampleWriter writer(kBoundary + 101);
    ChannelRms& channel = addChannel("rms.rms");
    Outputs& o = *outputs.back();
    run(writer, 0.1, 90);
    ASSERT_FALSE(o.rms12.empty());
    EXPECT_EQ(o.rms12.back().currentModules, 1);

    ItqPointer select = Itq::create(1, timespec {0, 0}, QualityFlags::Ok);
    select->setValue(99, 0);
    channel.slotCurrentModule(select);
    const std::size_t before = o.rms12.size();
    run(writer, 0.1, 90);
    ASSERT_GT(o.rms12.size(), before);
    for (std::size_t k = before; k < o.rms12.size(); ++k) {
        EXPECT_EQ(o.rms12[k].currentModules, 0);
        EXPECT_NEAR(o.rms12[k].values[tRms1_2_U::U1N], 230.0f, 0.5f);
    }
}

// After a selection of the reference current module the values follow the
// samples as before: a voltage step 0.3 s later shows in the half-period
// record within one period and in the first 10/12-period window that lies
// after it, not a ring's time later.
TEST_F(RmsModuleTest, AStepAfterACurrentModuleSelectionShowsAtOnce)
{
    for (unsigned int selected : {1u, 99u}) {
        SCOPED_TRACE(selected);
        configure("rms.rms", 0);
        {
            SampleWriter writer(kBoundary + 101);
            ChannelRms& channel = addChannel("rms.rms");
            Outputs& o = *outputs.back();
            run(writer, 1.0, 90);
            ItqPointer select = Itq::create(1, timespec {0, 0}, QualityFlags::Ok);
            select->setValue(selected, 0);
            channel.slotCurrentModule(select);
            run(writer, 0.3, 90);
            const std::int64_t step = writer.sampleNs(writer.written());
            writer.mVoltage = 115.0;
            run(writer, 0.5, 90);

            std::int64_t firstLow = -1;
            for (const Received& r : o.rms12) {
                const float u = r.values[tRms1_2_U::U1N];
                if (ns(r.time) < step) {
                    EXPECT_NEAR(u, 230.0f, 0.5f) << ns(r.time) - step;
                } else if (ns(r.time) >= step + 20000000LL) {
                    EXPECT_NEAR(u, 115.0f, 0.5f) << ns(r.time) - step;
                }
                if (firstLow < 0 && u < 172.5f) {
                    firstLow = ns(r.time);
                }
            }
            ASSERT_GE(firstLow, step);
            EXPECT_LE(firstLow - step, 20000000LL);
            for (const Received& r : o.out) {
                if (ns(r.time) < step) {
                    EXPECT_NEAR(r.values[1], 230.0f, 0.5f);
                } else if (ns(r.time) >= step + 200000000LL) {
                    EXPECT_NEAR(r.values[1], 115.0f, 0.5f);
                }
            }
            EXPECT_EQ(log4cxxErrors(), 0);
        }
        channels.clear();
        outputs.clear();
    }
}

// A change of the reference current module, by the setting or by the
// CurrentModule input, restarts the current calculations: the window
// across the change holds only the new module's currents and goes out
// flagged ModuleInterval_Incomplete; every other window is one module's
// alone (before, the window across a change mixed the two: I1 3.54 A and
// P1 575 W from 5 A and 1150 W, unflagged). A start without currents and a
// module chosen later measures that module's (before, 0 A and 0 W went out
// unflagged). A module whose rings nobody writes gives currents of 0, every
// window flagged, with one error.
TEST_F(RmsModuleTest, AChangeOfTheCurrentModuleRestartsTheCurrents)
{
    struct Case
    {
        const char* name;
        int setting;      // .RmsCurrentModule
        int before;       // selected by the input (setting 11)
        int after;        // the new setting, or with setting 11 the new selection
        double currentBefore;
        double currentAfter;
        bool written;     // the new module's rings have a writer
    };
    const Case cases[] = {
        {"by the setting, own to module 1", 0, 0, 1, 5.0, 10.0, true},
        {"by the input, module 1 to module 2", 11, 1, 2, 10.0, 2.0, true},
        {"by the setting, module 1 to none", 1, 0, 99, 10.0, 0.0, true},
        {"by the setting, none from the start to module 1", 99, 0, 1, 0.0, 10.0, true},
        {"by the input, module 2 to module 3 without a writer", 11, 2, 3, 2.0, 0.0, false},
    };
    auto select = [](ChannelRms& channel, unsigned int module) {
        ItqPointer record = Itq::create(1, timespec {0, 0}, QualityFlags::Ok);
        record->setValue(module, 0);
        channel.slotCurrentModule(record);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        channels.clear();
        outputs.clear();
        configure("rms.rms", 0, [&] { setKey("rms.rms", ".RmsCurrentModule", c.setting); });
        SampleWriter writer(kBoundary + 101);
        ChannelRms& channel = addChannel("rms.rms");
        Outputs& o = *outputs.back();
        oxtest::LogCapture log;
        if (c.setting == 11) {
            select(channel, static_cast<unsigned int>(c.before));
        }
        run(writer, 1.05, 90);
        const std::size_t switched = o.out.size();
        const std::int64_t switchedNs = writer.sampleNs(writer.written());
        if (c.setting == 11) {
            select(channel, static_cast<unsigned int>(c.after));
        } else {
            setKey("rms.rms", ".RmsCurrentModule", c.after);
            channel.setGlobalConfigChangedFlag();
        }
        run(writer, 1.0, 90);
        ASSERT_GE(o.out.size(), switched + 4);
        int flagged = 0;
        for (std::size_t k = 1; k < o.out.size(); ++k) {
            const Received& r = o.out[k];
            const bool after = ns(r.time) > switchedNs;
            if ((r.quality & QualityFlags::ModuleInterval_Incomplete) != 0) {
                ++flagged;
                EXPECT_TRUE(after) << k;
                continue;
            }
            const double i = after ? c.currentAfter : c.currentBefore;
            EXPECT_NEAR(r.values[rmsout::kOutI1], i, 0.01) << k;
            EXPECT_NEAR(r.values[rmsout::kOutP1], 230.0 * i, 1.0) << k;
        }
        EXPECT_EQ(flagged, c.written ? 1 : int(o.out.size() - switched));
        EXPECT_EQ(o.out[switched].quality & QualityFlags::ModuleInterval_Incomplete,
                  QualityFlags::ModuleInterval_Incomplete);
        EXPECT_EQ(log.count("rms.rms: current module 3: its rings have no writer"), c.written ? 0 : 1)
            << log.dump();
        if (!c.written) {
            EXPECT_EQ(o.out.back().values[rmsout::kOutI1], 0.0f);
        }
    }
}

// A notice that does not describe a block of the rings is refused with an
// error and changes nothing.
TEST_F(RmsModuleTest, MalformedNoticesAreRefused)
{
    configure("rms.rms", 0);
    SampleWriter writer(kBoundary + 101);
    ChannelRms& channel = addChannel("rms.rms");
    oxtest::LogCapture log;

    struct Case
    {
        const char* what;
        unsigned int values;
        std::uint32_t position;
        std::uint32_t count;
    };
    for (const Case c : {Case {"short record", 3, 0, 90}, Case {"position beyond the ring", 15, 21600, 90},
                         Case {"block beyond the reserve", 15, 0, 3601}}) {
        SCOPED_TRACE(c.what);
        ItqPointer notice = Itq::create(c.values, timespec {0, 0}, QualityFlags::Ok);
        notice->setValue(c.position, 0);
        notice->setValue(c.count, 2);
        EXPECT_EQ(channel.calculate_samples(notice), -1);
    }
    EXPECT_EQ(log.count("Calculate_samples: "), 3);
    // The channel goes on with the real blocks.
    run(writer, 0.5, 90);
    EXPECT_EQ(outputs.back()->out.size(), 1u);
    EXPECT_EQ(log.count("Wrong Ringbuffer Position"), 0);
}

} // namespace
