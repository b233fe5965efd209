// Bridge detection, set-up and clean-up over the two bridge stand-ins.

#include "BridgeFunctions.h"
#include "OxTestSupport.h"
#include "SpiBus.h"
#include "TrackObject.h"

#include <gtest/gtest.h>

#include <log4cxx/level.h>

#include <vector>

namespace {

class BridgeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        spibus::reset();
        gBridgeAccess = BridgeAccess();
    }
    void TearDown() override
    {
        // Runs before gBridgeAccess is replaced, because the handles to close are stored there. It
        // also runs after tests whose init failed or that have already cleaned up.
        brc_deinit();
        gBridgeAccess = BridgeAccess();
        spibus::reset();
    }
    bool init()
    {
        return brc_init(&type, &facility, &state);
    }
    eBridgeType type = BRIDGE_TYPE_NONE;
    // Presets that differ from the expected results: a successful init leaves the facility at this
    // value but overwrites the state with 0, so a missing or an unwanted write shows.
    NETX_FACILITY_ID facility = 0x12345678;
    int32_t state = -1;
    oxtest::LogCapture log;
};

TEST_F(BridgeTest, BothChipsSelectTheFt4222h)
{
    spibus::setAttached(spibus::Chip::FT4222H, true);
    spibus::setAttached(spibus::Chip::CP2130, true);
    ASSERT_TRUE(init());
    EXPECT_EQ(type, BRIDGE_TYPE_FT4222H);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(facility, 0x12345678u) << "left unchanged on success";
    EXPECT_TRUE(log.contains("Detected usb<->spi bridge chip: FT4222H"));
    EXPECT_TRUE(log.contains("FTD4222H initialization succeeded"));
    // This chip has separate SPI and GPIO interfaces, each with its own handle and its own flag,
    // and a full set-up sets both.
    EXPECT_TRUE(gBridgeAccess.SpiMasterInitialized);
    EXPECT_TRUE(gBridgeAccess.mIsGpioInitialized);
}

TEST_F(BridgeTest, TransfersAndGpioReachThePeerThroughEitherChip)
{
    for (spibus::Chip chip : {spibus::Chip::FT4222H, spibus::Chip::CP2130}) {
        SCOPED_TRACE(chip == spibus::Chip::FT4222H ? "FT4222H" : "CP2130");
        // SetUp ran once for both passes, so the loop repeats its work. Without the reset the
        // FT4222H would still be attached in the second pass and would win over the CP2130.
        spibus::reset();
        gBridgeAccess = BridgeAccess();
        spibus::setAttached(chip, true);
        std::vector<std::pair<int, bool>> lines;
        std::vector<uint8_t> seen;
        // The peer keeps what it was sent and answers each byte inverted, so both directions can
        // be told apart: the sent 3 comes back as 3 ^ 0xFF = 0xFC.
        spibus::setPeer({[&](const uint8_t* tx, uint8_t* rx, uint32_t n) {
                             seen.assign(tx, tx + n);
                             for (uint32_t i = 0; i < n; ++i)
                                 rx[i] = static_cast<uint8_t>(tx[i] ^ 0xFF);
                         },
                         [&](int line, bool level) { lines.emplace_back(line, level); }});
        ASSERT_TRUE(init());
        // Forgets level changes made during init; the comparison below expects exactly the three
        // changes made by the setters, in call order.
        lines.clear();
        uint8_t tx[3] = {1, 2, 3}, rx[3] = {};
        uint32_t done = 0;
        int32_t err = -1;
        ASSERT_TRUE(brc_transfer_write_read(tx, rx, 3, &done, &err));
        EXPECT_EQ(done, 3u);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(seen, (std::vector<uint8_t>{1, 2, 3}));
        EXPECT_EQ(rx[2], 0xFC);
        EXPECT_TRUE(brc_set_gpio_netxpor(false));
        EXPECT_TRUE(brc_set_gpio_run(true));
        EXPECT_TRUE(brc_set_gpio_rdy(false));
        EXPECT_EQ(lines, (std::vector<std::pair<int, bool>>{
                             {spibus::LineNetxPor, false}, {spibus::LineRun, true}, {spibus::LineRdy, false}}));
        EXPECT_TRUE(brc_deinit());
        // Clean-up clears the handle but keeps the detected type, so the type alone does not tell
        // whether a bridge is open.
        EXPECT_EQ(gBridgeAccess.mBridgeType, chip == spibus::Chip::FT4222H ? BRIDGE_TYPE_FT4222H
                                                                           : BRIDGE_TYPE_CP2130);
        EXPECT_EQ(gBridgeAccess.bridgeHandle, nullptr);
    }
}

TEST_F(BridgeTest, NoChipIsReportedWithItsFacility)
{
    EXPECT_FALSE(init());
    EXPECT_EQ(type, BRIDGE_TYPE_NONE);
    EXPECT_EQ(facility, 0x30102007u);
    // No library call failed, so the state is 0; the facility alone reports that no chip was
    // found.
    EXPECT_EQ(state, 0);
    EXPECT_EQ(log.count("Detected usb<->spi bridge chip: <unknown>", log4cxx::Level::getInfo()), 1);
}

TEST_F(BridgeTest, AFailingDeviceCountIsLoggedAndCounted)
{
    spibus::setAttached(spibus::Chip::FT4222H, true);
    // One failing count ends the detection even though an FT4222H is attached. The facility is the
    // same as for no chip; the library status 0x2A in the state tells the two cases apart.
    spibus::setFailure("CP213x_GetNumDevices", 0x2A);
    const int errors = TrackObject::sErrorCounter;
    EXPECT_FALSE(init());
    EXPECT_EQ(type, BRIDGE_TYPE_NONE);
    EXPECT_EQ(facility, 0x30102007u);
    EXPECT_EQ(state, 0x2A);
    EXPECT_EQ(log.count("CP213x_GetNumDevices() failed: 0x2a", log4cxx::Level::getError()), 1);
    EXPECT_FALSE(log.contains("Detected usb<->spi bridge chip"));
    EXPECT_EQ(TrackObject::sErrorCounter - errors, 1);
}

// One row for each set-up step: the library call made to fail on the given chip, and the facility
// brc_init has to report for it.
struct StepCase
{
    spibus::Chip chip;
    const char* call;
    NETX_FACILITY_ID facility;
};

class BridgeStepTest : public BridgeTest, public ::testing::WithParamInterface<StepCase>
{
};

TEST_P(BridgeStepTest, AFailingStepGivesItsFacilityAndStatusAndInstallsNothing)
{
    const StepCase& c = GetParam();
    spibus::setAttached(c.chip, true);
    // 77 is an arbitrary status that has to come back unchanged in the state, whichever library
    // the failing call belongs to.
    spibus::setFailure(c.call, 77);
    EXPECT_FALSE(init());
    EXPECT_EQ(facility, c.facility);
    EXPECT_EQ(state, 77);
    EXPECT_EQ(type, c.chip == spibus::Chip::FT4222H ? BRIDGE_TYPE_FT4222H : BRIDGE_TYPE_CP2130);
    EXPECT_EQ(gBridgeAccess.mBridgeType, type) << "the detected type is kept";
    // Null function pointers are what makes a later transfer or GPIO call stop on its check
    // instead of reaching a half-prepared chip.
    EXPECT_EQ(gBridgeAccess.gp_transfer_write_read, nullptr);
    EXPECT_EQ(gBridgeAccess.fp_set_gpio_netxpor, nullptr);
    EXPECT_EQ(gBridgeAccess.bridgeHandle, nullptr);
    EXPECT_EQ(gBridgeAccess.gpioHandle, nullptr);
    EXPECT_FALSE(gBridgeAccess.SpiMasterInitialized);
    EXPECT_FALSE(gBridgeAccess.mIsGpioInitialized);
}

// The chips share facility numbers, so a facility names a step only together with the type:
// 0x30102009 is FT4222_SetClock on one chip and CP213x_SetGpioModeAndLevel on the other. The
// suffixes (spi) and (gpio) separate the two FT_Open calls.
INSTANTIATE_TEST_SUITE_P(
    Steps, BridgeStepTest,
    ::testing::Values(StepCase{spibus::Chip::FT4222H, "FT_Open(spi)", 0x30102008},
                      StepCase{spibus::Chip::FT4222H, "FT4222_SetClock", 0x30102009},
                      StepCase{spibus::Chip::FT4222H, "FT4222_SPIMaster_Init", 0x30102010},
                      StepCase{spibus::Chip::FT4222H, "FT_Open(gpio)", 0x30102011},
                      StepCase{spibus::Chip::FT4222H, "FT4222_GPIO_Init", 0x3010200D},
                      StepCase{spibus::Chip::FT4222H, "FT4222_SetSuspendOut", 0x3010200E},
                      StepCase{spibus::Chip::FT4222H, "FT4222_SetWakeUpInterrupt", 0x3010200F},
                      StepCase{spibus::Chip::CP2130, "CP213x_OpenByIndex", 0x30102008},
                      StepCase{spibus::Chip::CP2130, "CP213x_SetGpioModeAndLevel", 0x30102009},
                      StepCase{spibus::Chip::CP2130, "CP213x_SetSpiControlByte", 0x30102010},
                      StepCase{spibus::Chip::CP2130, "CP213x_SetChipSelect", 0x30102011}));

TEST_F(BridgeTest, AFailingSpiMasterSetUpClosesSpiWithoutUninitialising)
{
    spibus::setAttached(spibus::Chip::FT4222H, true);
    spibus::setFailure("FT4222_SPIMaster_Init", 5);
    // An uninitialise call would show as this warning.
    spibus::setFailure("FT4222_UnInitialize", 9);
    // The failing close serves as a probe: its warning shows that SPI was closed. It must not
    // replace the facility of the step that failed first.
    spibus::setFailure("FT_Close", 4);
    EXPECT_FALSE(init());
    EXPECT_EQ(facility, 0x30102010u);
    EXPECT_EQ(log.count("FT4222_UnInitialize("), 0);
    EXPECT_EQ(log.count("FT_Close(spi) failed: 4", log4cxx::Level::getWarn()), 1);
    EXPECT_EQ(log.count("FT_Close(gpio)"), 0) << "the GPIO interface was never opened";
}

TEST_F(BridgeTest, CleanUpFailuresAreWarnedAndDoNotStopIt)
{
    spibus::setAttached(spibus::Chip::FT4222H, true);
    ASSERT_TRUE(init());
    spibus::setFailure("FT4222_UnInitialize", 3);
    spibus::setFailure("FT_Close", 4);
    EXPECT_TRUE(brc_deinit());
    // One injected failure hits both interfaces, so the name in brackets shows which one was being
    // cleaned up. All four warnings together show that no failure cut the sequence short.
    EXPECT_EQ(log.count("FT4222_UnInitialize(gpio) failed: 3", log4cxx::Level::getWarn()), 1);
    EXPECT_EQ(log.count("FT_Close(gpio) failed: 4"), 1);
    EXPECT_EQ(log.count("FT4222_UnInitialize(spi) failed: 3"), 1);
    EXPECT_EQ(log.count("FT_Close(spi) failed: 4"), 1);
    EXPECT_EQ(gBridgeAccess.gpioHandle, nullptr);
    EXPECT_EQ(gBridgeAccess.bridgeHandle, nullptr);

    // Starts over for the other chip: with the FT4222H still attached, the next init would select
    // it again.
    spibus::reset();
    gBridgeAccess = BridgeAccess();
    spibus::setAttached(spibus::Chip::CP2130, true);
    ASSERT_TRUE(init());
    spibus::setFailure("CP213x_Close", 6);
    EXPECT_TRUE(brc_deinit());
    EXPECT_EQ(log.count("CP213x_Close() failed: 6", log4cxx::Level::getWarn()), 1);
}

TEST_F(BridgeTest, AFailingTransferReturnsTheLibraryStatus)
{
    spibus::setAttached(spibus::Chip::CP2130, true);
    ASSERT_TRUE(init());
    spibus::setFailure("CP213x_TransferWriteRead", 0x33);
    uint8_t tx[2] = {}, rx[2] = {};
    // Preset to a non-zero count, so the 0 expected below proves that the failing transfer wrote
    // it.
    uint32_t done = 9;
    int32_t err = 0;
    EXPECT_FALSE(brc_transfer_write_read(tx, rx, 2, &done, &err));
    EXPECT_EQ(err, 0x33);
    EXPECT_EQ(done, 0u);
}

using BridgeDeathTest = BridgeTest;

// Each EXPECT_DEATH statement runs in a child process, so the abort leaves this process and its
// gBridgeAccess as they were. The patterns are the text of the failed conditions; rewording a
// check in the bridge code breaks them.
TEST_F(BridgeDeathTest, CallsBeforeASuccessfulInitStopOnTheirChecks)
{
    uint8_t b[1] = {};
    uint32_t n = 0;
    int32_t e = 0;
    EXPECT_DEATH(brc_transfer_write_read(b, b, 1, &n, &e), "gBridgeAccess.gp_transfer_write_read");
    EXPECT_DEATH(brc_set_gpio_netxpor(true), "gBridgeAccess.fp_set_gpio_netxpor");
    EXPECT_DEATH(brc_set_gpio_run(true), "gBridgeAccess.fp_set_gpio_run");
    EXPECT_DEATH(brc_set_gpio_rdy(true), "gBridgeAccess.fp_set_gpio_rdy");
    NETX_FACILITY_ID f = 0;
    EXPECT_DEATH(brc_init(nullptr, &f, &e), "peBridgeType");
    EXPECT_DEATH(brc_init(&type, nullptr, &e), "ptErrFacility");
    // After a failed set-up the same holds.
    spibus::setAttached(spibus::Chip::CP2130, true);
    spibus::setFailure("CP213x_SetChipSelect", 1);
    // This init gets as far as the chip select and detects the type, yet leaves the transfer
    // pointer null, so the same check as before any init applies.
    EXPECT_FALSE(init());
    EXPECT_DEATH(brc_transfer_write_read(b, b, 1, &n, &e), "gBridgeAccess.gp_transfer_write_read");
    // A chip function called for the other chip.
    gBridgeAccess.mBridgeType = BRIDGE_TYPE_FT4222H;
    // The type is set by hand, since init installs only functions of the detected chip. The chip
    // functions compare the type themselves and so stop even when called directly.
    EXPECT_DEATH(brc_cp2130_set_gpio_run(true), "BRIDGE_TYPE_CP2130 == gBridgeAccess.mBridgeType");
    gBridgeAccess.mBridgeType = BRIDGE_TYPE_CP2130;
    EXPECT_DEATH(brc_ft4222h_transfer_write_read(b, b, 1, &n, &e),
                 "BRIDGE_TYPE_FT4222H == gBridgeAccess.mBridgeType");
}

} // namespace
