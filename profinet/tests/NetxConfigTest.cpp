// The netX start-up against the chip model and its PROFINET stack: what
// answers at the DPM, the channels' readiness and their limits, the packets
// of a normal start-up, the failures of the PROFINET configuration, and the
// timing ring.

#include "StackFixture.h"

#include "NetxRcx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using stacktest::StackFixture;

// Runs the whole netX start-up against a simulated chip whose stack answers the packets, then
// compares what both sides recorded. A typical test boots or alters the chip model, calls one of
// the start functions, and reads back the return code, the timing ring, the event log and the
// packets the chip took. Driver state lives in globals and the chip keeps its lists between
// starts, so tests that loop over cases clear the relevant parts before each start. Tick hooks
// change the chip in the middle of a start, where a condition set beforehand would trip an earlier
// check.
const uint32_t kComCos = netx_channel_base(0) + NETX_DPM_CH_COMMON_STATUS;

class NetxConfigTest : public StackFixture
{
};

TEST_F(NetxConfigTest, ANormalStartUpConfiguresTheStackInOrder)
{
    chip.dpm[0x8000] = 0xAB; // gone when the reset pulse reaches the chip
    chip.version[0] = 1;
    chip.version[1] = 2;
    EXPECT_EQ(startAsTheGateway(), 0u);
    EXPECT_EQ(chip.dpm[0x8000], 0u) << "the chip was reset";
    // The chip model runs its firmware here, which gives 2; the ROM loader test gets 1 from the
    // same variable.
    EXPECT_EQ(netX_system_eIdentity, 2u);
    EXPECT_EQ(timingTexts(),
              (std::vector<std::string>{"Init", "DpmIdent", "DEV_SYS Ready", "DEV_COM Ready", "Configure", "End"}));

    // The packets as the chip took them: both firmware identifications, the
    // MAC address, the six identity settings, the configuration, the
    // registration.
    std::vector<uint32_t> expected{0x1EB6, 0x1EB6, 0x1EEE};
    expected.insert(expected.end(), 6, 0x1FE8);
    // The count is taken from the stack, so the order is checked for any number of configuration
    // packets. With two packets this comparison would still hold, and the size check after it
    // would be the one to fail.
    expected.insert(expected.end(), stack.configPackets.size(), 0x1FE2);
    expected.push_back(0x2F10);
    EXPECT_EQ(commands(), expected);
    EXPECT_EQ(stack.configPackets.size(), 1u);
    EXPECT_TRUE(stack.configurationComplete);
    // Stops the test here if packets are missing, because the next lines index entries 0 to 2.
    ASSERT_GE(chip.packets.size(), 3u);
    // The first payload word selects the channel to identify: -1, sent as 0xFFFFFFFF, for the
    // system channel and 0 for the first communication channel.
    EXPECT_EQ(netx_get_u32(chip.packets[0].bytes.data() + NETX_PACKET_HEADER), 0xFFFFFFFFu);
    EXPECT_EQ(netx_get_u32(chip.packets[1].bytes.data() + NETX_PACKET_HEADER), 0u);
    // The address follows a four-byte word in the payload, so it occupies payload bytes 4 to 9.
    const std::vector<uint8_t> mac(chip.packets[2].bytes.begin() + NETX_PACKET_HEADER + 4,
                                   chip.packets[2].bytes.begin() + NETX_PACKET_HEADER + 10);
    EXPECT_EQ(mac, (std::vector<uint8_t>{0x02, 0, 0, 0, 0, 0x01})) << "the chassis MAC address parameter";
    EXPECT_EQ(stack.registrations, 1u);

    // Application ready, the process data requested, the version reported.
    EXPECT_TRUE(chip.hostCos.back() & NETX_APP_COS_APPLICATION_READY);
    // The start leaves the exchange requested but not yet running. The change to running belongs
    // to the first cyclic step, checked at the end of this test.
    EXPECT_EQ(netX_app_bStatusDataHandling, NETX_APP_SDH_START);
    for (NETX_RESULT r : netX_user_tNetXAdditionalInitReturnValues.atResult)
        EXPECT_EQ(r, 0u);
    // One byte for each of the four version words, highest first: 1 and 2 set above, 5 and 6 from
    // the model's defaults.
    EXPECT_EQ(readU32(PARAM_USER_tSWVersionStack), 0x01020506u);
    EXPECT_EQ(netX_app_tApp.hCommChannel, netX_config_tDevInstance.pptCommChannels[0]);
    EXPECT_EQ(netX_system_ulTransferMode, 1u) << "polling";
    EXPECT_EQ(netX_config_tDevInstance.fIrqEnabled, 0);
    EXPECT_EQ(std::memcmp(netX_config_tSystemInfoBlock, "netX", 4), 0);
    // The start insists on this value: with 0x16 in the same place it ends with 0xE011000A.
    EXPECT_EQ(netx_get_u32(netX_config_tConfigWindow0 + 16), 0x17u);
    EXPECT_EQ(loggedCodes(), std::vector<uint32_t>{});

    // The first cyclic step finds the channel running and starts the
    // exchange.
    EXPECT_EQ(NETX_USER_CyclicStep(0), 0u);
    EXPECT_EQ(netX_app_bStatusDataHandling, NETX_APP_SDH_RUNNING);
    EXPECT_TRUE(chipCos() & NETX_COS_BUS_ON);
}

// The gateway needs the PROFINET firmware: a netX that answers only with
// its ROM loader is identified and registered, and the start fails.
TEST_F(NetxConfigTest, TheRomLoaderRegistersTheSystemChannelAndIdentifiesItAfterASecond)
{
    chip.romLoader = true;
    // The tick of each firmware identification the chip receives.
    std::vector<uint32_t> identifications;
    // Copied before the handler is replaced, so that the wrapper forwards to the original one
    // instead of calling itself. It records ticks and leaves the answers unchanged.
    auto pnStack = chip.stack;
    chip.stack = [&](int channel, const std::vector<uint8_t>& request, std::vector<uint8_t>& cnf) {
        if (netx_get_u32(request.data() + NETX_PKT_CMD) == 0x1EB6)
            identifications.push_back(netX_system_ulSystemTick1ms);
        return pnStack(channel, request, cnf);
    };
    chip.version[0] = 9;
    EXPECT_EQ(startAsTheGateway(), NETX_E_CONFIG_NO_FIRMWARE);
    EXPECT_EQ(loggedCodes(), std::vector<uint32_t>{NETX_E_CONFIG_NO_FIRMWARE});
    EXPECT_EQ(netX_system_eIdentity, 1u);
    EXPECT_EQ(netX_config_tDevInstance.ulCommChannelCount, 0u);
    EXPECT_EQ(timingTexts(), (std::vector<std::string>{"Init", "DpmIdent", "DEV_SYS Ready"}));
    EXPECT_EQ(netX_app_tApp.hSystemChannel, &netX_config_tDevInstance.tSystemDevice);
    EXPECT_EQ(netX_app_tApp.hCommChannel, nullptr);
    ASSERT_EQ(identifications.size(), 1u);
    // The ready entry marks the start of the wait, so the difference of the two ticks is the delay
    // itself, whatever tick the start began at.
    EXPECT_GE(identifications[0] - timingTick("DEV_SYS Ready"), 1000u);
    ASSERT_EQ(chip.packets.size(), 1u);
    EXPECT_EQ(chip.packets[0].channel, -1);
    EXPECT_EQ(netx_get_u32(chip.packets[0].bytes.data() + NETX_PACKET_HEADER), 0xFFFFFFFFu);
    EXPECT_EQ(readU32(PARAM_USER_tSWVersionStack), 0x09040506u) << "the loader's version while it answers";
    EXPECT_EQ(std::memcmp(netX_config_tSystemInfoBlock, "BOOT", 4), 0);
    const std::vector<uint8_t> none(sizeof netX_config_tCommonStatusBlock, 0);
    // The vectors must match in length too, so this also requires the block to be exactly 64 bytes
    // long.
    EXPECT_EQ(std::vector<uint8_t>(netX_config_tCommonStatusBlock, netX_config_tCommonStatusBlock + 64), none);
    // A start that brings the channels up only needs no firmware.
    EXPECT_EQ(NETX_USER_StartStack(1, 1, 1, 1, 0, 0), 0u);
    EXPECT_EQ(netX_system_eIdentity, 1u);
    // Its identification fails: the start-up says so.
    chip.answerStatus[0x1EB6] = 0xC0000004u;
    EXPECT_EQ(startAsTheGateway(), 0xE0110019u);
}

// Each row spoils one thing in a freshly booted chip and checks four effects: the return code, the
// identity, how far the timing ring got, and how often the code was logged.
TEST_F(NetxConfigTest, WhatAnswersAtTheDpm)
{
    struct Case
    {
        const char* what;
        std::function<void(netxsim::NetxChip&)> prepare;
        NETX_RESULT result;
        // The rows give 4 when the cookie or its ready flag is wrong, 5 when the serial DPM does
        // not get ready, and 2 when the firmware was recognised and a later check failed.
        uint32_t identity;
        std::vector<std::string> timing;
        uint32_t logs; // entries of the result in the event log
        // The default lets the other rows leave this member out; the last row alone sets it.
        bool readyDropsAfterIdentification = false;
    };
    const std::vector<Case> cases = {
        {"no cookie", [](netxsim::NetxChip& c) { std::memset(c.dpm, 0, 4); }, 0xE0110020u, 4, {"Init"}, 2},
        {"a cookie without the ready flag", [](netxsim::NetxChip& c) { c.dpm[NETX_DPM_SYS_NETX_FLAGS] = 0; },
         0xE0110020u, 4, {"Init"}, 2},
        {"another cookie", [](netxsim::NetxChip& c) { std::memcpy(c.dpm, "NETX", 4); }, 0xE0110020u, 4, {"Init"},
         2},
        {"the serial DPM never ready", [](netxsim::NetxChip& c) { c.forcedStatus = 0x13; }, 0xE011001Au, 5, {}, 1},
        {"a configuration window not 0x17",
         [](netxsim::NetxChip& c) { c.setU32(NETX_DPM_CONFIG_WINDOW + 16, 0x16); }, 0xE011000Au, 2, {"Init"}, 1},
        {"the system channel not ready after the identification", [](netxsim::NetxChip&) {}, 0xE0110003u, 2,
         {"Init", "DpmIdent", "DEV_SYS Not Ready"}, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chip.bootNow();
        // The serial DPM row forces a status, so -1 is put back before each preparation. Otherwise
        // the rows after it could fail for that reason and not for their own.
        chip.forcedStatus = -1;
        c.prepare(chip);
        // The ready flag has to vanish between the identification and the system channel check.
        // Cleared before the start, it would give the result of the second row, 0xE0110020 with
        // identity 4. The hook therefore waits until the ring holds a tick for "DpmIdent".
        if (c.readyDropsAfterIdentification)
            stacktest::gOnTick = [this](uint32_t) {
                if (timingTick("DpmIdent") != 0)
                    chip.dpm[NETX_DPM_SYS_NETX_FLAGS] = 0;
            };
        // Empties the ring so that neither the texts compared below nor the tick the hook looks
        // for can come from the previous row.
        std::memset(netx_config_tInitTimingDiagnosis, 0, sizeof netx_config_tInitTimingDiagnosis);
        // A reset would rewrite the DPM and undo the preparation, so this start has to go without
        // one.
        EXPECT_EQ(startWithoutReset(), c.result);
        stacktest::gOnTick = nullptr;
        EXPECT_EQ(netX_system_eIdentity, c.identity);
        EXPECT_EQ(timingTexts(), c.timing);
        uint32_t n = 0;
        // The first three rows share one code and each expect two entries, so the log must be
        // empty again for each row; carried over, the second row would count four.
        for (uint32_t code : loggedCodes())
            n += code == c.result;
        EXPECT_EQ(n, c.logs);
    }
}

// Tests both sides of the limit: a channel that turns ready after 1999 ms is accepted, one that
// needs 2000 ms is too late.
TEST_F(NetxConfigTest, TheCommunicationChannelHasTwoSecondsToBecomeReady)
{
    struct Case
    {
        uint32_t readyAfterMs;
        NETX_RESULT result;
        std::string last;
    };
    for (const Case& c : {Case{0, 0, "End"}, Case{1999, 0, "End"}, Case{2000, 0xE0110004u, "DEV_COM Not Ready"}}) {
        SCOPED_TRACE(c.readyAfterMs);
        chip.bootNow();
        chip.packets.clear();
        // The channel must begin as not ready, or the hook would have nothing to do and the three
        // delays would not differ.
        chip.setU32(kComCos, 0);
        std::memset(netx_config_tInitTimingDiagnosis, 0, sizeof netx_config_tInitTimingDiagnosis);
        // The poll starts on the tick after the "DEV_SYS Ready" entry; the
        // chip turns ready readyAfterMs later.
        stacktest::gOnTick = [&](uint32_t now) {
            const uint32_t entry = timingTick("DEV_SYS Ready");
            // With the entry at tick 500 the count begins at 501, so a delay of 1999 sets ready at
            // tick 2500 and a delay of 2000 at 2501. The last condition stops the hook from
            // writing again once ready is set, which would wipe bits the chip has set since, such
            // as bus on.
            if (entry != 0 && now - (entry + 1) >= c.readyAfterMs && !(chipCos() & NETX_COS_READY))
                chip.setU32(kComCos, NETX_COS_READY | NETX_COS_RUN);
        };
        EXPECT_EQ(startWithoutReset(), c.result);
        stacktest::gOnTick = nullptr;
        ASSERT_FALSE(timingTexts().empty());
        EXPECT_EQ(timingTexts().back(), c.last);
        EXPECT_EQ(stack.configurationComplete, c.result == 0);
        // Reset by hand because the last row expects false, and the successful row before it would
        // otherwise leave true behind.
        stack.configurationComplete = false;
    }
}

// The configuration and the registration are done before the acknowledgement is awaited, so both
// remain in place although the start returns an error. The ring still ends with "End", so this
// failure shows in the return code and the log, not in the timing.
TEST_F(NetxConfigTest, AnUnacknowledgedApplicationReadyFailsTheStartAfterASuccessfulConfiguration)
{
    chip.hostCosAckDelayMs = 1500;
    EXPECT_EQ(startAsTheGateway(), 0xE011000Cu);
    EXPECT_TRUE(stack.configurationComplete);
    EXPECT_EQ(stack.registrations, 1u);
    EXPECT_EQ(timingTexts().back(), "End");
    // The additional results keep the toolkit's own error, while the start returns its own code
    // for the failed step.
    EXPECT_EQ(netX_user_tNetXAdditionalInitReturnValues.atResult[0], 0x800C001Au) << "acknowledgement timed out";
    EXPECT_TRUE(logged(0xE011000Cu));
}

TEST_F(NetxConfigTest, AFailedProfinetConfigurationLeavesTheBusOffAndSaysSo)
{
    struct Case
    {
        const char* what;
        uint16_t communication, protocol;
        uint32_t refusedCommand; // answered with an error status (0: none)
        // Both codes must appear in the log: the cause from the step that failed, and the result
        // that the start returns. Several rows share a result, so the cause is what tells them
        // apart.
        NETX_RESULT result, cause;
    };
    const Case cases[] = {
        {"protocol class 4 is not supported here", 3, 4, 0, 0xE0110007u, 0xE0110009u},
        {"protocol class 4 without communication class 3", 10, 4, 0, 0xE0110006u, 0xE0000004u},
        {"PROFINET without communication class 10", 3, 21, 0, 0xE0110006u, 0xE0000004u},
        {"an unknown protocol class", 10, 7, 0, 0xE0110006u, 0xE0000003u},
        {"the identity settings refused", 10, 21, 0x1FE8, 0xE0110006u, 0xC0000100u},
        {"the configuration refused", 10, 21, 0x1FE2, 0xE0110007u, 0xC0000100u},
        {"a firmware identification refused", 10, 21, 0x1EB6, 0xE0110006u, 0xC0000100u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chip.bootNow();
        chip.packets.clear();
        chip.hostCos.clear();
        // A refusal left from the row before would strike first. With 0x1FE8 still refused, the
        // row for 0x1FE2 would fail at the identity settings and return 0xE0110006 instead of
        // 0xE0110007.
        chip.answerStatus.clear();
        stack.registrations = 0;
        // The communication class and the protocol class are neighbouring 16-bit words. They are
        // written after the boot, so that the start reads the row's values.
        chip.setU16(NETX_DPM_CHANNEL_INFO, c.communication);
        chip.setU16(NETX_DPM_CHANNEL_INFO + 2, c.protocol);
        if (c.refusedCommand)
            chip.answerStatus[c.refusedCommand] = 0xC0000100u;
        EXPECT_EQ(startWithoutReset(), c.result);
        EXPECT_TRUE(logged(c.cause));
        EXPECT_TRUE(logged(c.result));
        EXPECT_EQ(timingTexts().back(), "Configure");
        EXPECT_EQ(stack.registrations, 0u) << "the application is not registered";
        // Bus off, then application ready withdrawn, then the stop request.
        ASSERT_GE(chip.hostCos.size(), 2u);
        const uint32_t busOff = chip.hostCos[chip.hostCos.size() - 2];
        // The enable bit must be set while the bus-on bit is clear: that is an explicit order to
        // switch the bus off, whereas both bits clear would order nothing.
        EXPECT_EQ(busOff & (NETX_APP_COS_BUS_ON | NETX_APP_COS_BUS_ON_ENABLE), NETX_APP_COS_BUS_ON_ENABLE);
        EXPECT_EQ(chip.hostCos.back() & NETX_APP_COS_APPLICATION_READY, 0u);
        EXPECT_FALSE(chipCos() & NETX_COS_BUS_ON);
        EXPECT_EQ(netX_app_bStatusDataHandling, NETX_APP_SDH_STOP);
        for (NETX_RESULT r : netX_user_tNetXAdditionalInitReturnValues.atResult)
            EXPECT_EQ(r, 0u);
        // The cyclic steps exchange nothing and leave the bus off.
        NETX_USER_CyclicStep(0);
        NETX_USER_CyclicStep(1);
        EXPECT_TRUE(chip.outputImages.empty());
        EXPECT_FALSE(chipCos() & NETX_COS_BUS_ON);
    }
}

TEST_F(NetxConfigTest, ChannelsOnlyAndTheBootStart)
{
    // Configuration mode 1: the channels come up, nothing is configured.
    EXPECT_EQ(NETX_USER_StartStack(1, 0, 0, 1, 0, 0), 0u);
    EXPECT_EQ(timingTexts().back(), "DEV_COM Ready");
    // Not even a firmware identification is sent in this mode, although the firmware is running.
    EXPECT_EQ(commands(), std::vector<uint32_t>{});
    EXPECT_EQ(netX_app_tApp.hCommChannel, netX_config_tDevInstance.pptCommChannels[0]);
    EXPECT_EQ(netX_app_bStatusDataHandling, NETX_APP_SDH_STOPPED);

    // A boot start restarts the netX through its ROM loader and identifies
    // it again.
    chip.packets.clear();
    // The first argument is back to 0, which brings the configuration and registration back; the
    // fifth, now 1, asks for the restart that the chip counts.
    EXPECT_EQ(NETX_USER_StartStack(0, 0, 0, 1, 1, 0), 0u);
    EXPECT_EQ(chip.systemRestarts, 1u);
    EXPECT_EQ(netX_system_eIdentity, 2u);
    EXPECT_EQ(timingTexts().back(), "End");
    EXPECT_EQ(stack.registrations, 1u);

    // Refused before anything is touched.
    chip.packets.clear();
    // A first argument of 2 is outside the modes used above and is refused before a packet goes
    // out.
    EXPECT_EQ(NETX_USER_StartStack(2, 1, 1, 1, 0, 0), 0xE011000Bu);
    EXPECT_EQ(commands(), std::vector<uint32_t>{});
    NETX_CONFIG_ADDITIONAL_RESULTS_T add;
    EXPECT_EQ(NETX_CONFIG_Startup(nullptr, &add), 0xE011001Du);
    EXPECT_EQ(NETX_CONFIG_Startup(&netX_config_tStartupModeData, nullptr), 0xE011001Du);
}

TEST_F(NetxConfigTest, TheTimingRingWrapsAndCutsLongTexts)
{
    std::memset(netx_config_tInitTimingDiagnosis, 0, sizeof netx_config_tInitTimingDiagnosis);
    NETX_CONFIG_TIMING_ENTRY_T* cursor = netx_config_tInitTimingDiagnosis;
    // The ring holds ten entries, so entry i lands at index (i - 1) % 10. Entry 11 with tick 111
    // therefore replaces entry 1 at index 0, and the cursor ends at index 1 on the oldest entry
    // left.
    for (uint32_t i = 1; i <= 11; ++i) {
        const std::string text = "entry " + std::to_string(i);
        ASSERT_EQ(NETX_CONFIG_AddTimingEntry(&cursor, 100 + i, text.c_str(), static_cast<uint32_t>(text.size())), 0u);
    }
    EXPECT_EQ(std::string(netx_config_tInitTimingDiagnosis[0].szText), "entry 11");
    EXPECT_EQ(netx_config_tInitTimingDiagnosis[0].ulTick, 111u);
    EXPECT_EQ(std::string(netx_config_tInitTimingDiagnosis[1].szText), "entry 2");
    EXPECT_EQ(std::string(netx_config_tInitTimingDiagnosis[9].szText), "entry 10");
    EXPECT_EQ(cursor, &netx_config_tInitTimingDiagnosis[1]);

    const char* longText = "a text of twenty-five by";
    ASSERT_EQ(NETX_CONFIG_AddTimingEntry(&cursor, 7, longText, 24), 0u);
    // Compared by length and not as a C string, because a text cut to the size of the field may
    // leave no room for a terminating null.
    EXPECT_EQ(std::string(netx_config_tInitTimingDiagnosis[1].szText, NETX_CONFIG_TIMING_TEXT),
              std::string(longText, NETX_CONFIG_TIMING_TEXT));
    EXPECT_EQ(std::string(netx_config_tInitTimingDiagnosis[2].szText), "entry 3") << "the next entry untouched";

    NETX_SYSTEM_Init();
    NETX_CONFIG_TIMING_ENTRY_T* none = nullptr;
    // Two different null cases: a cursor that points nowhere, and no cursor at all. Both return
    // the same code, yet the log holds just one entry for the two calls.
    EXPECT_EQ(NETX_CONFIG_AddTimingEntry(&none, 1, "x", 1), 0xE0000001u);
    EXPECT_EQ(NETX_CONFIG_AddTimingEntry(nullptr, 1, "x", 1), 0xE0000001u);
    EXPECT_EQ(loggedCodes(), (std::vector<uint32_t>{0xE0000001u}));
    EXPECT_EQ(std::string(netx_config_tInitTimingDiagnosis[2].szText), "entry 3");

    NETX_CONFIG_STARTUP_MODE_T* mode = nullptr;
    EXPECT_EQ(NETX_CONFIG_GetStartupMode(&mode), 0u);
    EXPECT_EQ(mode, &netX_config_tStartupModeData);
    EXPECT_EQ(NETX_CONFIG_GetStartupMode(nullptr), 0xE0000001u);
    // The start values differ from the expected ones, so the checks prove that both were written.
    uint32_t base = 9, size = 0;
    EXPECT_EQ(NETX_CONFIG_SetDpmLocation(&base, &size), 0u);
    EXPECT_EQ(base, 0u);
    EXPECT_EQ(size, 0x10000u);
}

} // namespace
