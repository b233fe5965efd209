// The residual-current module against the simulated option chip on its
// socket, cycle by cycle (the loop's waits are recorded, not waited), and
// its loop in a thread of its own until it is stopped.

#include "ChannelRcm.h"
#include "MoCaFactory.h"
#include "OptionChipFixture.h"
#include "QualityFlags.h"
#include "RcmModule.h"

#include <QMetaType>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using oxsim::Ade7953Chip;

namespace {

constexpr float kDividerVoltage = 2.666666f;
// The breakage scale of these tests: one register count is 1 µV.
constexpr double kBreakageScale = 1e-6;

// The breakage register for a resistance on the breakage input: the divider
// voltage (source into 1008 Ω, then 68 Ω shunted by the resistance).
unsigned int breakageRegister(double resistance)
{
    const double x = kDividerVoltage / (1.0 + 1008.0 * (1.0 / resistance + 1.0 / 68.0));
    return static_cast<unsigned int>(std::lround(x / kBreakageScale));
}

struct Cycle
{
    std::vector<float> out;
    std::vector<float> breakageValue;
    std::vector<float> selected;
    bool stateEmitted = false;
    bool state = false;
    Quality quality = QualityFlags::Ok;
};

class RcmModuleTest : public optiontest::OptionChipTest
{
protected:
    RcmModuleTest() : OptionChipTest("rcm.rcm1_1", "/opt/ox/oxdev/option-1-rcm1") {}

    void SetUp() override
    {
        OptionChipTest::SetUp();
        // Direct transformers; 1 A and 2 mA nominal; one adjustment point
        // with the chip's gain 1; 0.1 µA and 0.2 nA per count.
        for (const char* key : {".PrimaryCT_1A", ".SecondaryCT_1A", ".PrimaryCT_2mA", ".SecondaryCT_2mA"}) {
            set(key, 1.0);
        }
        set(".NomCurrent_1A", 1.0);
        set(".NomCurrent_2mA", 0.002);
        const float gains[12] = {1e-7f, 1e-7f, 1e-7f, 1e-7f, 1e-7f, 1e-7f,
                                 2e-10f, 2e-10f, 2e-10f, 2e-10f, 2e-10f, 2e-10f};
        setRow(".adjustGainRcm", 2, gains);
        const float points[6] = {1.0f, 0, 0, 0, 0, 0};
        setRow(".adjustPoint", 1, points);
        const int pga[6] = {1, 1, 1, 1, 1, 1};
        setRow(".adjustPointPGA", pga);
        set(".adjustNumberOfPoints", 1u);
        set(".adjustGainBruch", kBreakageScale);
        set(".RcmSettlingTimeMs", 0u);
        set(".BreakageSettlingTimeMs", 0u);
        set(".Enable", true);
        set(".InputSelect", 0);
    }
    void TearDown() override
    {
        channel.reset();
        OptionChipTest::TearDown();
    }

    ChannelRcm& makeChannel(bool initialized = true)
    {
        channel = std::make_unique<ChannelRcm>();
        channel->setName("rcm1_1");
        channel->setFullName("rcm.rcm1_1");
        channel->initInterface(nullptr);
        channel->setSleeper([this](unsigned int ms) { waits.push_back(ms); });
        auto values = [](const VtqPointer& p) {
            std::vector<float> v;
            for (quint32 i = 0; i < p->getNumberOfValues(); ++i) {
                v.push_back(p->getValue(i));
            }
            return v;
        };
        QObject::connect(channel.get(), &ChannelBaseRcm::signalOut, [this, values](VtqPointer p) {
            cycles.emplace_back();
            cycles.back().out = values(p);
            cycles.back().quality = p->getQualityFlags();
        });
        QObject::connect(channel.get(), &ChannelBaseRcm::signalSelected,
                         [this, values](VtqPointer p) { cycles.back().selected = values(p); });
        QObject::connect(channel.get(), &ChannelBaseRcm::signalBreakageValue,
                         [this, values](VtqPointer p) { cycles.back().breakageValue = values(p); });
        QObject::connect(channel.get(), &ChannelBaseRcm::signalBreakageState, [this](BtqPointer p) {
            cycles.back().stateEmitted = true;
            cycles.back().state = p->getValue(0);
            EXPECT_EQ(p->getQualityFlags(), cycles.back().quality);
        });
        if (initialized) {
            EXPECT_TRUE(channel->initialize());
        }
        return *channel;
    }

    // A new configuration announced to the running channel.
    void announce() { channel->setGlobalConfigChangedFlag(); }

    const Cycle& cycle()
    {
        const std::size_t before = cycles.size();
        channel->runCycle();
        EXPECT_EQ(cycles.size(), before + 1);
        return cycles.back();
    }

    std::unique_ptr<ChannelRcm> channel;
    std::vector<Cycle> cycles;
    std::vector<unsigned int> waits;
};

TEST_F(RcmModuleTest, TheClassIsCreatedByItsName)
{
    EXPECT_EQ(rcmmodule::registerRcmModuleClasses(), 1);
    const int id = QMetaType::type("ChannelRcm");
    ASSERT_NE(id, QMetaType::UnknownType);
    std::unique_ptr<MoCaItem> item(mocafactory::createMoCaItem(id));
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->metaObject()->className(), "ChannelRcm");
}

TEST_F(RcmModuleTest, CurrentsBreakageResistanceAndTheFirstCycle)
{
    chip.setRegister(Ade7953Chip::VRMS, 5000000);  // 0.5 A on the 1-A input
    chip.setRegister(Ade7953Chip::IRMSB, 4000000); // 0.8 mA on the 2-mA input
    makeChannel();
    struct Case
    {
        double x;
        float resistance;
    };
    const Case cases[] = {{0.2, 999.999f}, {0.00005, 0.0f}, {0.1, 92.962f}, {0.158, 956.26f}};
    for (const Case& c : cases) {
        chip.setRegister(Ade7953Chip::IRMSA, static_cast<unsigned int>(std::lround(c.x / kBreakageScale)));
        const Cycle& r = cycle();
        EXPECT_NEAR(r.breakageValue[0], c.x, 1e-6) << c.x;
        EXPECT_NEAR(r.breakageValue[1], c.resistance, 0.02) << c.x;
        EXPECT_FLOAT_EQ(r.out[0], 0.5f);
        EXPECT_FLOAT_EQ(r.out[1], 0.0008f);
    }
    // The first cycle starts the stream with its breakage state; later ones
    // repeat it only on a change.
    EXPECT_EQ(cycles[0].quality, QualityFlags::ModuleReset | QualityFlags::Breakage);
    EXPECT_TRUE(cycles[0].stateEmitted);
    EXPECT_TRUE(cycles[0].state); // 999.999 is above the level
    EXPECT_TRUE(cycles[1].stateEmitted);
    EXPECT_FALSE(cycles[1].state);
    EXPECT_FALSE(cycles[2].stateEmitted);
    EXPECT_EQ(cycles[2].quality, QualityFlags::Ok);
    // Selected: the 2-mA input, 0 while and one cycle after a breakage.
    EXPECT_EQ(cycles[0].selected, std::vector<float>({0.0f, 0.0f}));
    EXPECT_EQ(cycles[1].selected, std::vector<float>({0.0f, 0.0f}));
    EXPECT_FLOAT_EQ(cycles[2].selected[0], 0.0008f);
    EXPECT_FLOAT_EQ(cycles[2].selected[1], 40.0f);
    // At least 20 ms of waiting per cycle.
    EXPECT_EQ(waits, std::vector<unsigned int>({0, 0, 20, 0, 0, 20, 0, 0, 20, 0, 0, 20}));
}

TEST_F(RcmModuleTest, BreakageLevelWithHysteresisOnTheSelectedInput)
{
    chip.setRegister(Ade7953Chip::IRMSB, 4000000);
    struct Step
    {
        double resistance;
        bool state;
    };
    // Level 100, hysteresis 5 %: set above 100, cleared at 95 or below.
    const Step steps[] = {{99.0, false}, {100.5, true}, {96.0, true}, {95.2, true}, {94.8, false}, {99.5, false}};
    for (int input : {0, 1}) {
        set(".InputSelect", input);
        cycles.clear();
        makeChannel();
        for (const Step& s : steps) {
            chip.setRegister(Ade7953Chip::IRMSA, breakageRegister(s.resistance));
            const Cycle& r = cycle();
            EXPECT_NEAR(r.breakageValue[1], s.resistance, 0.02);
            // The 1-A input has no breakage monitoring.
            const bool expected = input == 0 && s.state;
            EXPECT_EQ(channel->breakageState(), s.state) << input << " " << s.resistance;
            EXPECT_EQ((r.quality & QualityFlags::Breakage) != 0, expected) << input << " " << s.resistance;
            if (r.stateEmitted) {
                EXPECT_EQ(r.state, expected);
            }
        }
        int emitted = 0;
        for (const Cycle& c : cycles) {
            emitted += c.stateEmitted ? 1 : 0;
        }
        EXPECT_EQ(emitted, input == 0 ? 3 : 1) << input; // first cycle, set, cleared
        // Selected: 0 during the breakage and in the cycle after it.
        if (input == 0) {
            const float expected[] = {0.0008f, 0, 0, 0, 0, 0.0008f};
            for (std::size_t i = 0; i < cycles.size(); ++i) {
                EXPECT_FLOAT_EQ(cycles[i].selected[0], expected[i]) << i;
            }
        }
    }
}

TEST_F(RcmModuleTest, ValuesBelowTheSuppressionThresholdAreZeroOnSelectedOnly)
{
    set(".InputSelect", 1); // the 1-A input, threshold 2 mA
    chip.setRegister(Ade7953Chip::IRMSA, breakageRegister(50.0));
    makeChannel();
    chip.setRegister(Ade7953Chip::VRMS, 19000); // 1.9 mA
    const Cycle& low = cycle();
    EXPECT_FLOAT_EQ(low.out[0], 0.0019f);
    EXPECT_EQ(low.selected, std::vector<float>({0.0f, 0.0f}));
    chip.setRegister(Ade7953Chip::VRMS, 2500000); // 0.25 A
    const Cycle& high = cycle();
    EXPECT_FLOAT_EQ(high.selected[0], 0.25f);
    EXPECT_FLOAT_EQ(high.selected[1], 25.0f);
    EXPECT_FLOAT_EQ(channel->suppressionThreshold(), 0.002f);
}

TEST_F(RcmModuleTest, AdjustmentPointsGainCodesAndOffsets)
{
    const float points[6] = {0.1f, 0.5f, 1.0f, 0, 0, 0};
    EXPECT_EQ(ChannelRcm::getAdjustPoint(0.5004f, points, 3), 1);
    EXPECT_EQ(ChannelRcm::getAdjustPoint(0.6f, points, 3), 2);
    EXPECT_EQ(ChannelRcm::getAdjustPoint(2.0f, points, 3), 2);
    EXPECT_EQ(ChannelRcm::getAdjustPoint(0.05f, points, 3), 0);
    EXPECT_EQ(ChannelRcm::getAdjustPoint(0.05f, points, 0), -1);

    struct Case
    {
        float nominal1A;   // secondary current of the 1-A input's nominal current
        float nominal2mA;  // of the 2-mA input: 500 times it on the points' scale
        int points;        // .adjustNumberOfPoints
        int point1A;
        int point2mA;
    };
    const Case cases[] = {{0.5004f, 0.0002f, 3, 1, 0}, {0.6f, 0.002f, 3, 2, 2}, {2.0f, 0.001f, 3, 2, 1},
                          {0.6f, 0.002f, 0, 0, 0},     {2.0f, 0.002f, 9, 5, 2}};
    setRow(".adjustPoint", 1, points);
    const int pga[6] = {1, 2, 4, 8, 16, 22};
    setRow(".adjustPointPGA", pga);
    const float offsets[12] = {101, 102, 103, 104, 105, 106, 201, 202, 203, 204, 205, 206};
    setRow(".adjustOffsetRcm", 2, offsets);
    const float gains[12] = {1, 2, 3, 4, 5, 6, 10, 20, 30, 40, 50, 60};
    setRow(".adjustGainRcm", 2, gains);
    set(".adjustOffsetBruch", 77.9);
    set(".PrimaryCT_1A", 2.0);
    set(".SecondaryCT_1A", 1.0);
    for (const Case& c : cases) {
        set(".NomCurrent_1A", c.nominal1A * 2.0f);
        set(".NomCurrent_2mA", c.nominal2mA);
        set(".adjustNumberOfPoints", static_cast<unsigned int>(c.points));
        makeChannel();
        cycle();
        EXPECT_EQ(channel->adjustPoint1A(), c.point1A) << c.nominal1A << " " << c.points;
        EXPECT_EQ(channel->adjustPoint2mA(), c.point2mA) << c.nominal2mA << " " << c.points;
        // Gain codes 0..5 of the gains 1, 2, 4, 8, 16, 22.
        EXPECT_EQ(chip.registerValue(Ade7953Chip::PGA_V), static_cast<unsigned int>(c.point1A));
        EXPECT_EQ(chip.registerValue(Ade7953Chip::PGA_IB), static_cast<unsigned int>(c.point2mA));
        // The 1-A input's offset to the current-A register, the breakage
        // offset to the voltage register.
        EXPECT_EQ(chip.registerValue(Ade7953Chip::AIRMSOS), 101u + static_cast<unsigned int>(c.point1A));
        EXPECT_EQ(chip.registerValue(Ade7953Chip::BIRMSOS), 201u + static_cast<unsigned int>(c.point2mA));
        EXPECT_EQ(chip.registerValue(Ade7953Chip::VRMSOS), 77u);
        EXPECT_FLOAT_EQ(channel->scale1A(), gains[c.point1A] * 2.0f);
        EXPECT_FLOAT_EQ(channel->scale2mA(), gains[6 + c.point2mA]);
    }
}

TEST_F(RcmModuleTest, AForcedAdjustmentPoint)
{
    const float points[6] = {0.1f, 0.5f, 1.0f, 0, 0, 0};
    setRow(".adjustPoint", 1, points);
    set(".adjustNumberOfPoints", 3u);
    set(".setAdjustPoint", 2u);
    chip.setRegister(Ade7953Chip::IRMSA, breakageRegister(500.0));
    chip.setRegister(Ade7953Chip::IRMSB, 4000000);
    makeChannel();
    const Cycle& r = cycle();
    EXPECT_EQ(channel->adjustPoint1A(), 2);
    EXPECT_EQ(channel->adjustPoint2mA(), 2);
    // The raw inputs only: nothing selected, no breakage judged.
    EXPECT_FLOAT_EQ(r.out[1], 0.0008f);
    EXPECT_NEAR(r.breakageValue[1], 500.0f, 0.5f);
    EXPECT_EQ(r.selected, std::vector<float>({0.0f, 0.0f}));
    EXPECT_TRUE(r.stateEmitted);
    EXPECT_FALSE(r.state);
    EXPECT_EQ(waits, std::vector<unsigned int>({100}));

    // A point beyond the six is refused: automatic selection, one error.
    set(".setAdjustPoint", 6u);
    const int before = errors();
    announce();
    const Cycle& automatic = cycle();
    EXPECT_EQ(errors() - before, 1);
    EXPECT_EQ(channel->adjustPoint1A(), 2); // 1 A nominal on points up to 1.0
    EXPECT_FLOAT_EQ(automatic.selected[0], 0.0f); // the breakage of 500 Ω
    EXPECT_TRUE(channel->breakageState());
}

TEST_F(RcmModuleTest, SwitchedOffItEmitsOneZeroSetAndThenNothing)
{
    chip.setRegister(Ade7953Chip::IRMSB, 4000000);
    chip.setRegister(Ade7953Chip::IRMSA, breakageRegister(50.0));
    makeChannel();
    cycle();
    cycle();
    set(".Enable", false);
    announce();
    waits.clear();
    const Cycle& off = cycle();
    EXPECT_EQ(off.out, std::vector<float>({0.0f, 0.0f}));
    EXPECT_EQ(off.selected, std::vector<float>({0.0f, 0.0f}));
    EXPECT_EQ(off.breakageValue, std::vector<float>({0.0f, 0.0f}));
    EXPECT_EQ(off.quality, QualityFlags::ModuleReset);
    EXPECT_TRUE(off.stateEmitted);
    EXPECT_FALSE(off.state);
    for (int i = 0; i < 3; ++i) {
        channel->runCycle();
    }
    EXPECT_EQ(cycles.size(), 3u);
    EXPECT_EQ(waits, std::vector<unsigned int>({1000, 1000, 1000, 1000}));
    // Adjusting measures also while switched off.
    set(".AdjustMode", true);
    announce();
    const Cycle& adjusting = cycle();
    EXPECT_FLOAT_EQ(adjusting.out[1], 0.0008f);
    EXPECT_EQ(adjusting.quality, QualityFlags::ModuleReset);
}

TEST_F(RcmModuleTest, AChipResetIsNoticedAndTheChipConfiguredAgain)
{
    const int pga[6] = {4, 4, 4, 4, 4, 4};
    setRow(".adjustPointPGA", pga);
    makeChannel();
    cycle();
    EXPECT_EQ(chip.registerValue(Ade7953Chip::PGA_V), 2u);
    oxtest::LogCapture log;
    chip.powerOnReset();
    EXPECT_EQ(chip.registerValue(Ade7953Chip::PGA_V), 0u);
    cycle();
    EXPECT_EQ(log.count("unexpected CRC change, reconfig ADE7953"), 1) << log.dump();
    EXPECT_EQ(chip.registerValue(Ade7953Chip::PGA_V), 2u);
    EXPECT_EQ(chip.registerValue(Ade7953Chip::CONFIG) & 0x8100u, 0x0100u);
    cycle();
    EXPECT_EQ(log.count("unexpected CRC change"), 1);
}

// A power loss of the chip at any frame of a cycle's or a configuration's
// sequence: the writes after it must not hide it (they enable the checksum
// again and the checksum taken after them would become the reference), so
// the chip is reported and configured again within the next cycles, once
// for each reset.
struct PlannedReset
{
    enum Cycle
    {
        Measuring,          // a cycle of measurement only
        NewConfiguration,   // one that applies a new configuration
        AfterAReset,        // one that configures the reset chip again
    };
    const char* when;
    Cycle cycle;
    Ade7953Chip::Access access;
    std::uint16_t address;
    int occurrence;
    int reports;
};

TEST_F(RcmModuleTest, AResetAtAnyFrameOfTheSequenceIsNoticed)
{
    using A = Ade7953Chip::Access;
    // A cycle with the high-pass filter switched off around the breakage
    // read reads the checksum five times: the check at its start, the check
    // and the new reference when switching off, and again when switching
    // on; CONFIG is written by each switching.
    using C = PlannedReset::Cycle;
    const PlannedReset cases[] = {
        {"before the check at the cycle's start", C::Measuring, A::Read, Ade7953Chip::CRC, 1, 1},
        {"before the check ahead of switching off", C::Measuring, A::Read, Ade7953Chip::CRC, 2, 1},
        {"before the filter is switched off", C::Measuring, A::Write, Ade7953Chip::CONFIG, 1, 1},
        {"before the checksum with the filter off is taken", C::Measuring, A::Read, Ade7953Chip::CRC, 3, 1},
        {"before the check ahead of switching on", C::Measuring, A::Read, Ade7953Chip::CRC, 4, 1},
        {"before the filter is switched on", C::Measuring, A::Write, Ade7953Chip::CONFIG, 2, 1},
        {"before the checksum with the filter on is taken", C::Measuring, A::Read, Ade7953Chip::CRC, 5, 1},
        {"between the gain writes of a new configuration", C::NewConfiguration, A::Write, Ade7953Chip::PGA_IB, 1, 1},
        {"before the last offset of a new configuration", C::NewConfiguration, A::Write, Ade7953Chip::VRMSOS, 1, 1},
        {"between the gain writes of a reconfiguration", C::AfterAReset, A::Write, Ade7953Chip::PGA_IB, 1, 2},
    };
    const int pga[6] = {4, 4, 4, 4, 4, 4};
    setRow(".adjustPointPGA", pga);
    set(".adjustHighpass", 0);
    for (const PlannedReset& c : cases) {
        SCOPED_TRACE(c.when);
        makeChannel();
        cycle();
        ASSERT_EQ(chip.registerValue(Ade7953Chip::PGA_V), 2u);
        oxtest::LogCapture log;
        if (c.cycle == C::NewConfiguration) {
            set(".BreakageLevel", 90.0 + static_cast<double>(&c - cases));
            announce();
        } else if (c.cycle == C::AfterAReset) {
            chip.powerOnReset();
        }
        chip.injectResetBefore(c.access, c.address, c.occurrence);
        for (int k = 0; k < 3; ++k) {
            cycle();
        }
        EXPECT_EQ(log.count("unexpected CRC change, reconfig ADE7953"), c.reports) << log.dump();
        EXPECT_TRUE(chip.settingUnlockedAndWritten());
        EXPECT_EQ(chip.registerValue(Ade7953Chip::PGA_V), 2u);
        EXPECT_EQ(chip.registerValue(Ade7953Chip::PGA_IB), 2u);
        EXPECT_EQ(chip.registerValue(Ade7953Chip::CONFIG), 0x0104u);
        cycle();
        EXPECT_EQ(log.count("unexpected CRC change"), c.reports);
        chip.clearInjections();
    }
}

// A chip reset after the cycle's check, while the readings are taken: they
// come from the chip's defaults, and the cycle's records say so
// (ModuleReset); the next cycle configures the chip again and is good.
// Before, the cycle went out unflagged. With the filter switched around
// the breakage read and without.
TEST_F(RcmModuleTest, ReadingsOfAChipResetWhileTheyWereTakenAreFlagged)
{
    using A = Ade7953Chip::Access;
    const struct
    {
        const char* when;
        int highpass;
        std::uint16_t address;
    } cases[] = {
        {"before the voltage-channel reading", 1, Ade7953Chip::VRMS},
        {"before the current-B reading", 1, Ade7953Chip::IRMSB},
        {"before the breakage reading", 1, Ade7953Chip::IRMSA},
        {"before the voltage-channel reading, filter switched", 0, Ade7953Chip::VRMS},
        {"before the breakage reading, filter switched", 0, Ade7953Chip::IRMSA},
    };
    const int pga[6] = {4, 4, 4, 4, 4, 4};
    setRow(".adjustPointPGA", pga);
    chip.setRegister(Ade7953Chip::IRMSB, 4000000);
    chip.setRegister(Ade7953Chip::IRMSA, breakageRegister(50.0));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        set(".adjustHighpass", c.highpass);
        makeChannel();
        cycle();
        EXPECT_EQ(cycle().quality, QualityFlags::Ok);
        chip.injectResetBefore(A::Read, c.address, 1);
        EXPECT_EQ(cycle().quality, QualityFlags::ModuleReset);
        EXPECT_EQ(chip.registerValue(Ade7953Chip::PGA_V), 0u); // the defaults
        cycle();
        EXPECT_EQ(chip.registerValue(Ade7953Chip::PGA_V), 2u);
        EXPECT_EQ(cycle().quality, QualityFlags::Ok);
        chip.clearInjections();
    }
}

TEST_F(RcmModuleTest, FailedReadsAreMarkedAndKeepTheBreakageState)
{
    chip.setRegister(Ade7953Chip::IRMSB, 4000000);
    chip.setRegister(Ade7953Chip::IRMSA, breakageRegister(500.0));
    makeChannel();
    cycle();
    EXPECT_TRUE(channel->breakageState());
    chip.setRegister(Ade7953Chip::IRMSA, breakageRegister(50.0));
    chip.injectReadFailures(Ade7953Chip::IRMSA, 1);
    const Cycle& failed = cycle();
    EXPECT_NE(failed.quality & QualityFlags::AdcDevReadError, 0u);
    EXPECT_EQ(failed.breakageValue, std::vector<float>({0.0f, 0.0f}));
    EXPECT_TRUE(channel->breakageState());
    EXPECT_NE(failed.quality & QualityFlags::Breakage, 0u);
    chip.injectReadFailures(Ade7953Chip::IRMSB, 1);
    const Cycle& current = cycle();
    EXPECT_NE(current.quality & QualityFlags::AdcDevReadError, 0u);
    EXPECT_FALSE(channel->breakageState());
    EXPECT_EQ(current.out[1], 0.0f);
    const Cycle& good = cycle();
    EXPECT_EQ(good.quality & QualityFlags::AdcDevReadError, 0u);
}

TEST_F(RcmModuleTest, RatiosAndNominalCurrentsOfZeroAreRefused)
{
    chip.setRegister(Ade7953Chip::VRMS, 5000000);
    makeChannel();
    cycle();
    EXPECT_FLOAT_EQ(channel->scale1A(), 1e-7f);
    for (const char* key : {".PrimaryCT_1A", ".SecondaryCT_1A", ".PrimaryCT_2mA", ".SecondaryCT_2mA",
                            ".NomCurrent_1A", ".NomCurrent_2mA"}) {
        set(key, 0.0);
        set(".Enable", false);
        const int before = errors();
        announce();
        const Cycle& r = cycle();
        EXPECT_EQ(errors() - before, 1) << key;
        // Nothing of it is taken: still measuring, on the old scales.
        EXPECT_FLOAT_EQ(r.out[0], 0.5f) << key;
        EXPECT_FLOAT_EQ(channel->nominalCurrent(), 0.002f) << key;
        EXPECT_TRUE(std::isfinite(r.selected[1])) << key;
        set(key, 1.0);
        set(".NomCurrent_2mA", 0.002);
        set(".NomCurrent_1A", 1.0);
        set(".Enable", true);
    }
    // A valid configuration is taken again.
    set(".PrimaryCT_1A", 4.0);
    announce();
    EXPECT_FLOAT_EQ(cycle().out[0], 2.0f);
}

TEST_F(RcmModuleTest, OnlyDevicesBelowTheDeviceDirectoriesAreOpened)
{
    root.writeFile(QStringLiteral("/etc/ox/keep"), "precious");
    const char* const refused[] = {"/etc/ox/keep", "/opt/ox/oxdev/../../../etc/ox/keep", "relative", "",
                                   "/opt/ox/oxdev/option-9-none"};
    for (const char* path : refused) {
        set(".spiDevice", QString::fromLatin1(path));
        const int before = errors();
        makeChannel(false);
        EXPECT_FALSE(channel->initialize()) << path;
        EXPECT_GE(errors() - before, 1) << path;
        EXPECT_FALSE(channel->chip().isOpen()) << path;
    }
    EXPECT_EQ(chip.frames().size(), 0u);
}

// The loop in the channel's own thread: it runs until stop() sets the stop
// flag, which also ends a wait early.
TEST_F(RcmModuleTest, TheLoopRunsInItsThreadUntilStopped)
{
    set(".Enable", false); // one emission, then waits of a second
    QThread thread;
    makeChannel(false);
    channel->setSleeper(nullptr);
    channel->moveToThread(&thread);
    std::atomic<int> emitted {0};
    QObject::connect(channel.get(), &ChannelBaseRcm::signalOut, channel.get(), [&emitted] { ++emitted; },
                     Qt::DirectConnection);
    ASSERT_TRUE(channel->initialize());
    thread.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (emitted.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(emitted.load(), 1);
    channel->stop();
    thread.quit();
    ASSERT_TRUE(thread.wait(5000));
    EXPECT_EQ(emitted.load(), 1);
}

} // namespace
