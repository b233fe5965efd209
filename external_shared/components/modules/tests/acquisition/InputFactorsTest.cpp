// Input factors of every kind of current input and the current-module
// selection.

#include "InputFactors.h"

#include <OxData.h>
#include <OxTestSupport.h>

#include <gtest/gtest.h>

namespace {

// Checks how an input configuration becomes a factor per channel, with voltages on channels 0 to 3
// and currents on 4 to 7, and how the chosen current module decides which ring buffer a current is
// read from. Most factor tests start from one base configuration, change the fields under test and
// pass it to config, whose return value must be true before the factors are read. One test fills
// the configuration from the store first. The two tables are shared by pointer, so they live at
// namespace scope.
const float kRogowski[] = {2500.0f};
const float kClamps[] = {1.0f, 2.0f, 5.0f, 10.0f, 20.0f, 50.0f};

// Leaves currentInput, clampIndex, overrideUnVt and adjustMode at the struct's own defaults, so a
// test that depends on one sets it. The ratios differ on purpose: 100 for voltage, 200 for current
// and 10 for the neutral voltage show which one a factor came from.
InputFactors::inputConfigStruct baseConfig()
{
    InputFactors::inputConfigStruct c;
    c.systemType = static_cast<EnumSystemType>(10);
    c.vtRatio = 100.0f;
    c.ctRatio = 1000.0f / 5.0f;
    c.rogowskiCount = 1;
    c.rogowskiTypes = kRogowski;
    c.clampCount = 6;
    c.clampTypes = kClamps;
    c.clampBaseCT = 3.0f;
    c.unVtRatio = 10.0f;
    return c;
}

TEST(InputFactors, CurrentFactorOfEveryTransformerKind)
{
    // A clamp multiplies the CT ratio by its table entry: index 3 is 10, so 10 x 200 = 2000. The
    // Rogowski value 2500 is used without the CT ratio. In adjust mode the factor is 1 and the
    // selection isn't checked, so input 7 and clamp index 6, one past the table, still succeed.
    const struct { int input; int clampIndex; bool adjust; float factor; } cases[] = {
        {0, 0, false, 200.0f},
        {1, 0, false, 2500.0f},
        {2, 3, false, 2000.0f},
        {3, 0, false, 200.0f},
        {4, 0, false, 1.0f},
        {7, 0, true, 1.0f},
        {2, 6, true, 1.0f},
    };
    for (const auto& c : cases) {
        InputFactors f;
        auto config = baseConfig();
        config.currentInput = c.input;
        config.clampIndex = c.clampIndex;
        config.adjustMode = c.adjust;
        ASSERT_TRUE(f.config(config)) << "input " << c.input;
        for (int ch = 4; ch < 8; ++ch) {
            EXPECT_NEAR(f.getFactor(ch), c.factor, c.factor * 1e-6) << "input " << c.input;
            // The tolerance grows with the factor because the expected values run from 1 to 2500;
            // a fixed one would be too tight for some or too loose for others.
            EXPECT_NEAR(f.getScaledFactor(ch), c.factor * 0.0003637754f, c.factor * 1e-9);
        }
        // The voltage factor stays at vtRatio whatever the current input is.
        EXPECT_FLOAT_EQ(f.getFactor(0), 100.0f);
        EXPECT_FLOAT_EQ(f.getScaledFactor(2), 100.0f * 0.02365f);
    }
}

TEST(InputFactors, OwnNeutralTransformerOnlyInFullThreePhaseSystems)
{
    // Types 10 and 12 take unVtRatio for channel 3; 4 and 9 keep the common ratio of 100 although
    // the override is set.
    for (int t : {10, 12, 4, 9}) {
        InputFactors f;
        auto config = baseConfig();
        config.overrideUnVt = true;
        config.systemType = static_cast<EnumSystemType>(t);
        ASSERT_TRUE(f.config(config));
        EXPECT_FLOAT_EQ(f.getFactor(3), (t == 10 || t == 12) ? 10.0f : 100.0f) << "type " << t;
    }
}

TEST(InputFactors, InvalidSelectionsAreReportedAndKeepThePreviousFactors)
{
    oxtest::LogCapture log;
    InputFactors f;
    auto config = baseConfig();
    ASSERT_TRUE(f.config(config));

    // Six clamps make 5 the last valid index, so 6 is the first one refused.
    config.currentInput = 2;
    config.clampIndex = 6;
    const int errors = TrackObject::sErrorCounter;
    EXPECT_FALSE(f.config(config));
    EXPECT_TRUE(log.contains("CT index out of Range: 6, 6"));
    EXPECT_TRUE(log.contains("[5]: 50"));
    EXPECT_TRUE(log.contains("Could not evaluate Current Factor"));
    // Eight errors fit one range message, one line for each of the six clamps and the closing
    // message. A change to the logged table changes this number.
    EXPECT_EQ(TrackObject::sErrorCounter, errors + 8);
    EXPECT_FLOAT_EQ(f.getFactor(5), 200.0f);

    // The null table stays in place for input 5 as well; each of the two calls has to add one
    // fatal error and one null pointer message.
    const int fatals = TrackObject::sFatalCounter;
    config.currentInput = 1;
    config.rogowskiTypes = nullptr;
    EXPECT_FALSE(f.config(config));
    config.currentInput = 5;
    EXPECT_FALSE(f.config(config));
    EXPECT_EQ(TrackObject::sFatalCounter, fatals + 2);
    EXPECT_EQ(log.count("Nullpointer Error"), 2);
}

TEST(InputFactors, ReadsTheInputConfigurationFromTheStore)
{
    oxtest::TestRoot root;
    root.writeFile("/etc/ox/config/user.json", R"({"format": 1, "values": {
        "rms.SystemType": 10,
        "rms.adcReader.PrimaryVT": 20000.0, "rms.adcReader.SecondaryVT": 100.0,
        "rms.adcReader.PrimaryCT": 1000.0, "rms.adcReader.SecondaryCT": 5.0,
        "rms.adcReader.currentInput": 2, "rms.adcReader.CTRogowski": 0,
        "rms.adcReader.RogowskiType": [2500.0],
        "rms.adcReader.CTClampOnAmmeter": 1,
        "rms.adcReader.AmmeterType": [1.0, 2.0, 5.0, 10.0, 20.0, 50.0],
        "rms.adcReader.ClampOnBaseCT": 3.0, "rms.adcReader.Overwrite_VT_Un": true,
        "rms.adcReader.PrimaryVT_Un": 400.0, "rms.adcReader.SecondaryVT_Un": 100.0,
        "rms.adcReader.AdjustMode": false}})");
    // Created after the file is written, so the values are there to be read.
    oxdata::OxData store;
    InputFactors f;
    InputFactors::inputConfigStruct c;
    ASSERT_TRUE(f.getConfigFromOxdata(c, &store));
    EXPECT_FLOAT_EQ(c.vtRatio, 200.0f);
    EXPECT_FLOAT_EQ(c.ctRatio, 200.0f);
    EXPECT_FLOAT_EQ(c.unVtRatio, 4.0f);
    ASSERT_EQ(c.clampCount, 6);
    EXPECT_FLOAT_EQ(c.clampTypes[5], 50.0f);
    ASSERT_TRUE(f.config(c));
    // Clamp index 1 is 2.0, times the CT ratio 1000 / 5 = 200, gives 400. Channel 3 gets 400 / 100
    // = 4 because the override is on and the type is 10.
    EXPECT_FLOAT_EQ(f.getFactor(4), 400.0f);
    EXPECT_FLOAT_EQ(f.getFactor(3), 4.0f);
    // Unchanged since the last read: nothing is read.
    EXPECT_FALSE(f.getConfigFromOxdata(c, &store));

    // A secondary of 0 would divide by zero: the read fails.
    oxtest::LogCapture log;
    // The write also makes the configuration count as changed; without it the read would return
    // false for being unchanged. The log message tells the two cases apart.
    ASSERT_TRUE(store.setValue("rms.adcReader.SecondaryVT", 0.0f));
    EXPECT_FALSE(f.getConfigFromOxdata(c, &store));
    EXPECT_TRUE(log.contains("Could not Read Input-Config from OxData"));
    // A failed read leaves the caller's earlier ratio in place.
    EXPECT_FLOAT_EQ(c.vtRatio, 200.0f);
}

TEST(CurrentModulSelector, SelectionAndRingbufferNames)
{
    oxtest::LogCapture log;
    CurrentModulSelector s;
    EXPECT_TRUE(s.isCurrentCalculationActive());
    EXPECT_EQ(s.getRingbufferName(RB_I2), "I2");

    // In this mode the module comes from setSelectedCurrentModule; until that is called, the first
    // module is active.
    s.setCurrentModuleConfig(ReferenceCurrentModuleSelected);
    EXPECT_EQ(s.getActiveModule(), ReferenceCurrentModuleFirst);
    s.setSelectedCurrentModule(static_cast<EnumReferenceCurrentModule>(3));
    // Current names are built from the two-digit module number and a position, here 2 for I2, 4
    // for IN and 5 for IPE. Voltage buffers keep their plain names.
    EXPECT_EQ(s.getRingbufferName(RB_I2), "CL_03_2");
    EXPECT_EQ(s.getRingbufferName(RB_IPE), "CL_03_5");
    EXPECT_EQ(s.getRingbufferName(RB_U12), "U12");
    s.setSelectedCurrentModule(ReferenceCurrentModuleNone);
    EXPECT_FALSE(s.isCurrentCalculationActive());

    s.setCurrentModuleConfig(ReferenceCurrentModuleOwn);
    EXPECT_TRUE(s.isCurrentCalculationActive());
    // With a fixed configuration a later selection has no effect, so module 7 doesn't show up in
    // the name.
    s.setSelectedCurrentModule(static_cast<EnumReferenceCurrentModule>(7));
    EXPECT_EQ(s.getRingbufferName(RB_I1), "I1");

    s.setCurrentModuleConfig(static_cast<EnumReferenceCurrentModule>(10));
    EXPECT_EQ(s.getRingbufferName(RB_IN), "CL_10_4");
    // 12 is no valid module: current buffers get an empty name and a log entry, while voltage
    // names still work.
    s.setCurrentModuleConfig(static_cast<EnumReferenceCurrentModule>(12));
    EXPECT_EQ(s.getRingbufferName(RB_I1), QString());
    EXPECT_TRUE(log.contains("getRingbufferName Value: 12, is not a valid CurrentModule"));
    EXPECT_EQ(s.getRingbufferName(RB_U1N), "U1N");

    // Own and Selected are modes rather than module numbers, so both are refused.
    EXPECT_FALSE(CurrentModulSelector::isCurrentModule(ReferenceCurrentModuleOwn));
    EXPECT_TRUE(CurrentModulSelector::isCurrentModule(static_cast<EnumReferenceCurrentModule>(10)));
    EXPECT_FALSE(CurrentModulSelector::isCurrentModule(ReferenceCurrentModuleSelected));
}

} // namespace
