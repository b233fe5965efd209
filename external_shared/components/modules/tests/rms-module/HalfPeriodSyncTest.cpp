// The RMS and spectrum modules on one generated stream, wired as in the
// program: the RMS module's 10/12-period trigger starts each spectrum
// window, and the spectrum's zero-crossing record moves the RMS module's
// half-period windows. Records are handed on between blocks, as the queued
// connections between the two module threads do. Through interruptions
// whose edges lie anywhere in a spectrum window, each phase's half-period
// values must stay half a period apart on the phase's own crossings.

#include "ChannelFft.h"
#include "ChannelRms.h"
#include "EngineTestSupport.h"
#include "FftModuleTestSupport.h"
#include "FramTestSupport.h"
#include "OxData.h"
#include "QualityFlags.h"
#include "RbSamplesInfo.h"
#include "RingbufferList.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr int kRate = 18000;
constexpr unsigned int kBlock = 90; // 5 ms

class HalfPeriodSyncTest : public FramTest
{
protected:
    void SetUp() override
    {
        FramTest::SetUp();
        delete oxdata::OxData::getInstance(false);
    }
    void TearDown() override
    {
        rms.reset();
        fft.reset();
        delete oxdata::OxData::getInstance(false);
    }

    static void setKey(const char* key, const QVariant& value)
    {
        ASSERT_TRUE(oxdata::OxData::getInstance(true)->setValue(QByteArray("rms.rms") + key, value)) << key;
    }

    void make()
    {
        setKey(".ChannelInterval", 200);
        setKey(".SystemType", 10);
        setKey(".SystemFrequency", 0);
        setKey(".CalculateRms1_2", true);
        setKey(".CalculateH2", false);
        setKey(".SynchChannel", 0);
        setKey(".RotationDirection", 1);
        setKey(".NomVoltagePhaseToNeutral", 230.0);
        setKey(".NomVoltage", 400.0);
        setKey(".NomCurrent", 5.0);
        setKey(".RmsCurrentModule", 99); // voltages only (no current module)
        ffttest::configure();

        rms = std::make_unique<ChannelRms>();
        rms->setName("rms");
        rms->setFullName("rms.rms");
        rms->initInterface(nullptr);
        QObject::connect(rms.get(), &ChannelBaseRms::signal10_12_period_trigger,
                         [this](ItqPointer p) { triggers.push_back(p); });
        QObject::connect(rms.get(), &ChannelBaseRms::signalRms_1_2, [this](Rms1_2XtqPointer p) { records.push_back(p); });
        ASSERT_TRUE(rms->initialize());
        fft = ffttest::makeChannel(recorder);
        QObject::connect(fft.get(), &ChannelBaseFft::signalRms1_2_sync, [this](ItqPointer p) { syncs.push_back(p); });
    }

    // One block into the rings, its notice to the RMS module, then what the
    // modules sent each other during it.
    void block(enginetest::SignalFeeder& feeder)
    {
        const std::uint32_t first = feeder.feed(kBlock);
        tRbSamplesInfo info;
        info.words[tRbSamplesInfo::RingPosition] = first;
        info.words[tRbSamplesInfo::TotalSamples] = static_cast<std::uint32_t>(feeder.fed());
        info.words[tRbSamplesInfo::BlockSamples] = kBlock;
        for (unsigned int k = 0; k < 4; ++k) {
            info.setFloat(tRbSamplesInfo::CosPhiI1 + k, 1.0f);
            info.setFloat(tRbSamplesInfo::SinPhiI1 + k, 0.0f);
        }
        info.setFloat(tRbSamplesInfo::PruFrequency, 50.0f);
        const strEQT* last = feeder.qualityReader(1)->current();
        rms->slotCalculate_samples(info.toItq(timespec {last->mTime.tv_sec, last->mTime.tv_nsec}, QualityFlags::Ok));
        std::vector<ItqPointer> t;
        t.swap(triggers);
        for (const ItqPointer& p : t) {
            fft->slotTrigger(p);
        }
        std::vector<ItqPointer> s;
        s.swap(syncs);
        for (const ItqPointer& p : s) {
            rms->slotRms1_2_sync(p);
        }
    }

    // The IPE ring, which the generator does not write.
    RingbufferList<float> mIpe {QStringLiteral("test writer")};
    RB_WritePointer<float>* mIpeWriter =
        mIpe.createWritePointer(QStringLiteral("IPE"), ChannelRms::kRingSize, ChannelRms::kRingReserve);
    ~HalfPeriodSyncTest() override { mIpe.releaseWritePointer(mIpeWriter); }

    ffttest::Recorder recorder;
    std::unique_ptr<ChannelRms> rms;
    std::unique_ptr<ChannelFft> fft;
    std::vector<ItqPointer> triggers;
    std::vector<ItqPointer> syncs;
    std::vector<Rms1_2XtqPointer> records;
};

std::int64_t ns(const timespec& t)
{
    return std::int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

TEST_F(HalfPeriodSyncTest, HalfPeriodWindowsKeepEachPhasesCrossingsThroughInterruptions)
{
    constexpr oxsim::ChannelMask kPhases = (1u << oxsim::U1) | (1u << oxsim::U2) | (1u << oxsim::U3);
    struct Case
    {
        const char* what;
        double start; // s
        double duration;
        oxsim::ChannelMask channels;
    };
    // Spectrum windows span 200 ms from 0; the edges cut them at slivers,
    // a third and the middle.
    const Case cases[] = {
        {"edges a sliver into windows", 1.0047, 0.6 - 0.0047 - 0.0047, kPhases},
        {"edges a third into windows", 1.0667, 0.4, kPhases},
        {"U2 alone, edges in the middle", 1.1, 0.6, 1u << oxsim::U2},
    };
    const std::int64_t half = 1000000000LL / 100;
    const double sample = 1e9 / kRate;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make();
        oxsim::Scenario s = ffttest::threePhase(50, 230.0, 5.0);
        oxsim::LevelEvent e;
        e.kind = oxsim::EventKind::Interruption;
        e.start = c.start;
        e.duration = c.duration;
        e.levelPercent = 0.0;
        e.channels = c.channels;
        s.events.push_back(e);
        enginetest::SignalFeeder feeder(s, true);
        while (feeder.fed() < static_cast<unsigned long long>(3.0 * kRate)) {
            block(feeder);
        }

        // From the first record whose windows all opened after the first
        // zero-crossing record moved them (a window spans a period).
        std::size_t first = 0;
        while (first < records.size() && (records[first]->getQuality() & QualityFlags::ModuleReset) != 0) {
            ++first;
        }
        first += 3;
        ASSERT_LT(first + 200, records.size());
        for (std::size_t r = first; r < records.size(); ++r) {
            EXPECT_EQ(records[r]->getQuality(), QualityFlags::Ok) << r;
        }
        const int index[3] = {tRms1_2_U::U1N, tRms1_2_U::U2N, tRms1_2_U::U3N};
        for (int p = 0; p < 3; ++p) {
            for (std::size_t r = first + 1; r < records.size(); ++r) {
                const std::int64_t step = ns(records[r]->getTime(index[p])) - ns(records[r - 1]->getTime(index[p]));
                EXPECT_LE(std::fabs(double(step - half)), 1.5 * sample)
                    << "U" << p + 1 << "N record " << r << ": step " << step / 1e6 << " ms";
            }
        }
        // U2N's windows close a third of a period after U1N's, U3N's a sixth
        // (120 and 240 degrees on the half-period grid).
        for (int p : {1, 2}) {
            const double want = (p == 1 ? 1.0 / 3.0 : 1.0 / 6.0) * 2.0 * half;
            for (std::size_t r = first; r < records.size(); ++r) {
                const std::int64_t u1 = ns(records[r]->getTime(tRms1_2_U::U1N));
                std::int64_t after = (ns(records[r]->getTime(index[p])) - u1) % half;
                after = after < 0 ? after + half : after;
                EXPECT_LE(std::fabs(double(after) - want), 2.5 * sample)
                    << "U" << p + 1 << "N after U1N, record " << r << ": " << after / sample << " samples";
            }
        }
        records.clear();
        rms.reset();
        fft.reset();
    }
}

} // namespace
