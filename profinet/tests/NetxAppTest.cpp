// Mailbox packets, process-data exchange and the host watchdog against the
// chip model.

#include "NetxAppFixture.h"
#include "PnController.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using netxtest::Bytes;
using netxtest::packet;
using netxtest::gInValue;
using netxtest::gOutValue;

// Drives the mailbox, process-data and watchdog code through its public calls and reads the
// results from the chip model and the module's global state. Each test starts on channels that the
// fixture has just registered. A test usually prepares the chip or queues a packet, runs loop() or
// a single handler, and then checks what the chip recorded. loop() polls the mailboxes before the
// output step and drops return codes, so tests that need a code call the handler themselves. Some
// tests write the module's globals directly to reach a state without a new registration.
class NetxAppTest : public netxtest::NetxAppFixture
{
protected:
    // The cyclic work until the scripted controller's steps are answered.
    void runController(const std::vector<netxsim::PnController::Step>& steps)
    {
        // Hands over the script only; the answers come out of loop(), so the steps advance while
        // the cyclic work runs. The bound of 200 keeps a step that is not answered from hanging
        // the test. The assertion after it is fatal for this helper alone: the calling test
        // continues past a failure.
        controller.run(steps);
        for (int i = 0; i < 200 && !controller.done(); ++i)
            loop();
        ASSERT_TRUE(controller.done()) << "the controller waits for an answer";
    }
    // Built on the chip of the base fixture, which is constructed before this member and destroyed
    // after it.
    netxsim::PnController controller{chip};
};

TEST_F(NetxAppTest, RegistrationReadsClassesModesAndSwitchesToBigEndian)
{
    // No call comes first, because SetUp has already registered the channel; these are the values
    // it left behind.
    EXPECT_EQ(netX_app_tStackClass.usProtocolClass, 21u);
    EXPECT_EQ(netX_app_tStackClass.usCommunicationClass, 10u);
    EXPECT_EQ(netX_app_tApp.hSystemChannel, sys);
    EXPECT_EQ(netX_app_tApp.hCommChannel, ch);
    EXPECT_EQ(netX_app_abHandshakeState[0], NETX_APP_HS_DIFFER);
    EXPECT_EQ(netX_app_abHandshakeState[1], NETX_APP_HS_DIFFER);
    // The firmware's mailbox entries are read in configuration mode 1 only.
    EXPECT_EQ(netx_app_tMaxNoOfMbxEntries.aulEntries[1], 0u);
    EXPECT_EQ(stack.registrations, 1u) << "the PROFINET application registered";
    EXPECT_EQ(netX_user_pd_btByteSwap, 1u);
    EXPECT_EQ(ch->tRecvMbx.pvUser, &netX_app_tApp);
    EXPECT_EQ(NETX_APP_RegisterChannel(nullptr, ch), 0xE0000001u);
    EXPECT_EQ(NETX_APP_ReadMbxEntries(ch, 3), 0xE0100024u);
    // 6 and 0 lie just outside the accepted states; other tests here set 3, 4 and 5.
    EXPECT_EQ(NETX_APP_SetStatusDataHandling(6), 0xE0100012u);
    EXPECT_EQ(NETX_APP_SetStatusDataHandling(0), 0xE0100012u);
}

TEST_F(NetxAppTest, ClassesTheRegistrationRefuses)
{
    struct Case
    {
        uint16_t protocol, communication;
        uint32_t result;
    };
    // The pair of classes decides, not the protocol alone: 21 registers with communication class
    // 10 in the fixture but is refused with 3 here. Protocol 7 gets a code of its own, different
    // from the one for a mismatched pair.
    const Case cases[] = {{8, 3, 0}, {19, 3, 0}, {4, 10, 0xE0000004}, {21, 3, 0xE0000004}, {7, 10, 0xE0000003}};
    for (const Case& c : cases) {
        chip.setU16(NETX_DPM_CHANNEL_INFO + 2, c.protocol);
        chip.setU16(NETX_DPM_CHANNEL_INFO, c.communication);
        EXPECT_EQ(NETX_APP_RegisterChannel(&mode, ch), c.result) << c.protocol << "/" << c.communication;
    }
    // The chip still holds 7/10 from the last case, which was refused a moment ago, so success
    // here shows that the mode skips the check.
    mode.ulConfigurationMode = 1; // channels only: no class check
    EXPECT_EQ(NETX_APP_RegisterChannel(&mode, ch), 0u);
}

TEST_F(NetxAppTest, PacketLengthsAndSendTypes)
{
    // The limit is on the whole packet: 1556 data bytes and the 40-byte header make 1596, and one
    // byte more is refused.
    Bytes longest = packet(0x3001, 1556), tooLong = packet(0x3003, 1557);
    EXPECT_EQ(NETX_APP_SendPacket(ch, longest.data(), 0, 0, 1), 0u);
    EXPECT_EQ(NETX_APP_SendPacket(ch, tooLong.data(), 0, 0, 1), 0xE0100001u);
    EXPECT_EQ(NETX_APP_SendPacket(ch, longest.data(), 0, 0, 0), 0u) << "queued too";
    EXPECT_EQ(NETX_APP_SendPacket(ch, longest.data(), 0, 0, 2), 0xE3FF0001u);
    EXPECT_EQ(NETX_APP_SendPacket(ch, longest.data(), 0, 0, 3), 0xE0100002u);
    EXPECT_EQ(NETX_APP_SendPacket(nullptr, longest.data(), 0, 0, 1), 0xE0000001u);
    Bytes huge = packet(0x3005, 0);
    // Added to the 40-byte header in 32 bits, this length would wrap to 24 and pass a check of the
    // sum against 1596.
    netx_put_u32(huge.data() + NETX_PKT_LEN, 0xFFFFFFF0u); // no wrap-around into a short length
    EXPECT_EQ(NETX_APP_SendPacket(ch, huge.data(), 0, 0, 1), 0xE0100001u);
    // Only the two accepted sends occupy slots; none of the refused calls may move the head.
    EXPECT_EQ(netX_app_ptSendMbxPktBufferHead - netX_app_ptSendMbxPktBufferTail, 2);
    loop();
    // Two copies of the packet were queued, but one loop sends one, so the second is still in the
    // ring here.
    ASSERT_EQ(sentCommands(0), (std::vector<uint32_t>{0x3001}));
    EXPECT_EQ(chip.packets[0].bytes.size(), 1596u);
    EXPECT_EQ(chip.packets[0].bytes, longest);
}

TEST_F(NetxAppTest, NineQueuedPutsLeaveInOrderOnePerLoopATenthIsRefused)
{
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < 9; ++i) {
        // Gives 0x3001, 0x3003 up to 0x3011. With a different command and length each, a swapped,
        // lost or repeated packet would show in the comparison below.
        const uint32_t cmd = 0x3001 + 2 * i; // responses: the chip answers none
        Bytes p = packet(cmd, 4 + i);
        ASSERT_EQ(NETX_APP_SendPacket(ch, p.data(), 0, 0, 1), 0u);
        expected.push_back(cmd);
    }
    Bytes tenth = packet(0x3101, 0);
    // Nothing has been polled since the first put, so all nine slots are still taken. The refusal
    // must show in three places: the return code, the overflow counter and the log.
    EXPECT_EQ(NETX_APP_SendPacket(ch, tenth.data(), 0, 0, 1), 0xA010001Bu);
    EXPECT_EQ(netX_app_tNetXException.ulSendRingOverflows, 1u);
    EXPECT_EQ(loggedCodes().back(), 0xA010001Bu);
    for (size_t i = 1; i <= 9; ++i) {
        loop();
        // Comparing the whole list after each loop checks both the order and the rate: after loop
        // 3 exactly the first three commands have left.
        EXPECT_EQ(sentCommands(0), std::vector<uint32_t>(expected.begin(), expected.begin() + i));
    }
    loop();
    EXPECT_EQ(sentCommands(0), expected) << "the refused packet never leaves";
    // The ring is usable again, also across its wrap.
    Bytes again = packet(0x3201, 0);
    EXPECT_EQ(NETX_APP_SendPacket(ch, again.data(), 0, 0, 1), 0u);
    loop();
    EXPECT_EQ(sentCommands(0).back(), 0x3201u);
}

TEST_F(NetxAppTest, ABusyMailboxKeepsTheSlot)
{
    // Flipping the netX's half of the handshake pair makes the send mailbox look occupied. The
    // same XOR further down restores the bit and so frees the mailbox.
    chip.setU16(NETX_DPM_CHANNEL_HANDSHAKE, chip.u16(NETX_DPM_CHANNEL_HANDSHAKE) ^ NETX_HSF_SEND_MBX);
    Bytes p = packet(0x3001, 0);
    ASSERT_EQ(NETX_APP_SendPacket(ch, p.data(), 0, 0, 1), 0u);
    EXPECT_EQ(NETX_APP_PollMailboxes(), 0xA0100000u) << "the netX accepts nothing";
    EXPECT_TRUE(sentCommands(0).empty());
    chip.setU16(NETX_DPM_CHANNEL_HANDSHAKE, chip.u16(NETX_DPM_CHANNEL_HANDSHAKE) ^ NETX_HSF_SEND_MBX);
    EXPECT_EQ(NETX_APP_PollMailboxes(), 0u);
    // The packet was queued once and polled twice, so it stayed in its slot during the refusal and
    // left exactly once.
    EXPECT_EQ(sentCommands(0), (std::vector<uint32_t>{0x3001}));
}

TEST_F(NetxAppTest, IndicationsOfOtherClassesAreAnsweredUnsupported)
{
    struct Case
    {
        uint16_t protocol;
        uint32_t result;
    };
    for (const Case c : {Case{4, 0xE3FF0004}, Case{8, 0xE3FF0004}, Case{99, 0xE0000003}}) {
        chip.packets.clear();
        // Written straight into the module's state, since a registration checks the class and
        // would not let every one of these values through.
        netX_app_tStackClass.usProtocolClass = c.protocol;
        Bytes ind = packet(0x4000, 12);
        // The sender matches an answer by its id, so the module must copy 77 into the reply, which
        // is checked below.
        netx_put_u32(ind.data() + NETX_PKT_ID, 77);
        chip.deliver(0, ind);
        EXPECT_EQ(NETX_APP_PollMailboxes(), c.result);
        loop();
        // The answer carries the indication's command plus one, so 0x4000 becomes 0x4001, with the
        // length set to 0 and the failure in the state word.
        ASSERT_EQ(sentCommands(0), (std::vector<uint32_t>{0x4001}));
        const Bytes& answer = chip.packets.back().bytes;
        ASSERT_EQ(answer.size(), NETX_PACKET_HEADER);
        EXPECT_EQ(netx_get_u32(answer.data() + NETX_PKT_STATE), 0xC0000004u);
        EXPECT_EQ(netx_get_u32(answer.data() + NETX_PKT_LEN), 0u);
        EXPECT_EQ(netx_get_u32(answer.data() + NETX_PKT_ID), 77u);
    }
    // Read before the class goes back to 21: none of the three indications above may have reached
    // the application.
    EXPECT_EQ(applicationIndications(), 0u);
    netX_app_tStackClass.usProtocolClass = 21;
    chip.packets.clear();
    chip.deliver(0, packet(0x4000, 0));
    EXPECT_EQ(NETX_APP_PollMailboxes(), PNS_APP_E_COMMAND) << "an indication the application does not know";
    EXPECT_EQ(applicationIndications(), 1u) << "class 21 goes to the PROFINET application";
    loop();
    ASSERT_EQ(sentCommands(0), (std::vector<uint32_t>{0x4001}));
    // The command is the same as for the other classes, but the state differs, which tells the
    // application's own refusal from the one for an unsupported class.
    EXPECT_EQ(netx_get_u32(chip.packets.back().bytes.data() + NETX_PKT_STATE), 0xC0000202u);
}

TEST_F(NetxAppTest, SystemChannelConfirmations)
{
    // Channel -1 is the system channel in the chip model.
    chip.deliver(-1, packet(0x1235, 0));
    EXPECT_EQ(NETX_APP_PollMailboxes(), 0xE0100022u) << "neither the rcX nor the file services take it";
    chip.deliver(-1, packet(0x2F87, 0));
    EXPECT_EQ(NETX_APP_PollMailboxes(), 0u);
    EXPECT_EQ(rcxv2_app_tPacketCounter.ul2F87Ok, 1u);
    chip.deliver(-1, packet(0x2F87, 0, 0xC0000009));
    EXPECT_EQ(NETX_APP_PollMailboxes(), 0xC0000009u) << "the module's failure";
    // The counter includes the confirmation nobody took and the one with a failure state, not just
    // the successful one.
    EXPECT_EQ(netX_app_tPacketCounterSysDevice.ulConfirmations, 3u);
}

TEST_F(NetxAppTest, APacketLongerThanTheMailboxFailsTheReceive)
{
    Bytes big = packet(0x4000, 0);
    // Only the 40 header bytes are delivered; the claimed length alone must make the receive fail,
    // before anything is dispatched.
    netx_put_u32(big.data() + NETX_PKT_LEN, 0x7FFFFFF0);
    chip.deliver(0, big);
    EXPECT_EQ(NETX_APP_PollMailboxes(), 0xE0100005u);
    EXPECT_EQ(applicationIndications(), 0u);
    // A failed receive still has to give the mailbox back. Otherwise this poll would meet the same
    // packet and report the error again.
    EXPECT_EQ(NETX_APP_PollMailboxes(), 0u) << "consumed, nothing more";
}

TEST_F(NetxAppTest, ImageLengthsAreCut)
{
    struct Case
    {
        uint32_t direction, length, stored, result;
    };
    // Each row holds direction, requested length, stored length and result. Too long a length is
    // cut and reported, as 200 becomes 140 for the input and 1301 becomes 1300 for the output. The
    // invalid direction comes last on purpose of the check: both lengths are non-zero by then, so
    // finding 0 proves that they were cleared.
    const Case cases[] = {{0, 200, 140, 0xE0100018}, {0, 140, 140, 0}, {1, 1301, 1300, 0xE0100019},
                          {1, 1300, 1300, 0}, {2, 9, 0, 0xE0100009}};
    for (const Case& c : cases) {
        uint32_t length = c.length;
        EXPECT_EQ(NETX_APP_SetProcessDataLength(c.direction, &length), c.result) << c.direction << "/" << c.length;
        EXPECT_EQ(length, c.stored);
        // The preset 99 is none of the expected lengths, so a getter that leaves the value alone
        // is noticed.
        uint32_t got = 99;
        if (c.direction < 2) {
            EXPECT_EQ(NETX_APP_GetProcessDataLength(c.direction, &got), 0u);
            EXPECT_EQ(got, c.stored);
        } else {
            EXPECT_EQ(netX_app_tApp.ulInputLength, 0u);
            EXPECT_EQ(netX_app_tApp.ulOutputLength, 0u);
            EXPECT_EQ(NETX_APP_GetProcessDataLength(2, &got), 0xE0100009u);
        }
    }
}

TEST_F(NetxAppTest, StartWaitsForTheRunningChannelThenWritesTheFirstImageAndSwitchesTheBusOn)
{
    const uint32_t cos = netx_channel_base(0) + NETX_DPM_CH_COMMON_STATUS;
    // Takes the RUN bit away, so the start has to wait. State 4 must then survive repeated calls
    // without an image being written.
    chip.setU32(cos, NETX_COS_READY);
    gOutValue = 0x01020304;
    ASSERT_EQ(NETX_APP_SetStatusDataHandling(4), 0u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(NETX_APP_ProcessDataHandler(1), 0xA0100004u);
    EXPECT_EQ(netX_app_bStatusDataHandling, 4u);
    EXPECT_TRUE(chip.outputImages.empty());
    chip.setU32(cos, NETX_COS_READY | NETX_COS_RUN);
    // This one call writes the first image, requests the bus and moves the state from 4 to 5.
    EXPECT_EQ(NETX_APP_ProcessDataHandler(1), 0u);
    EXPECT_EQ(netX_app_bStatusDataHandling, 5u);
    ASSERT_EQ(chip.outputImages.size(), 1u);
    EXPECT_EQ(Bytes(chip.outputImages[0].begin(), chip.outputImages[0].begin() + 4), (Bytes{1, 2, 3, 4}))
        << "big-endian";
    ASSERT_FALSE(chip.hostCos.empty());
    EXPECT_TRUE(chip.hostCos.back() & NETX_APP_COS_BUS_ON);
    EXPECT_TRUE(chip.u32(cos) & NETX_COS_BUS_ON) << "the chip switched its bus on";
    loop();
    EXPECT_EQ(chip.netxCosAcks, 1u) << "the netX's COS change is acknowledged";
    // Stop: 3 moves to 2, which does nothing.
    ASSERT_EQ(NETX_APP_SetStatusDataHandling(3), 0u);
    // The stop state is worked off by the input direction too, so no output step is needed to
    // reach 2.
    EXPECT_EQ(NETX_APP_ProcessDataHandler(0), 0u);
    EXPECT_EQ(netX_app_bStatusDataHandling, 2u);
    const size_t images = chip.outputImages.size();
    loop();
    EXPECT_EQ(chip.outputImages.size(), images);
}

TEST_F(NetxAppTest, TheNetxsOwnCosChangesAreTakenOneAfterTheOther)
{
    const uint32_t busOn = NETX_COS_READY | NETX_COS_RUN | NETX_COS_BUS_ON;
    chip.setNetxCos(busOn);
    chip.setNetxCos(NETX_COS_READY | NETX_COS_RUN); // waits for the first one's acknowledgement
    // One change is taken per loop, so two loops are needed for the two acknowledgements; the
    // second change becomes visible only after the first is acknowledged.
    loop();
    loop();
    EXPECT_EQ(chip.netxCosAcks, 2u);
    EXPECT_EQ(ch->ulDeviceCOS, NETX_COS_READY | NETX_COS_RUN) << "the latest word";
    loop();
    EXPECT_EQ(chip.netxCosAcks, 2u) << "nothing more signalled";
}

TEST_F(NetxAppTest, RunningExchangesBothImagesEveryLoop)
{
    using netxsim::PnController;
    // Brings a connection into data exchange first; without valid controller data the input step
    // would hand out substitutes instead of the image.
    runController({PnController::arCheck(0x55, 0xC0A80001u, "plc"), PnController::withHandle(PNS_IND_AR_IN_DATA, 0x55)});
    ASSERT_EQ(NETX_APP_SetStatusDataHandling(4), 0u);
    NETX_APP_ProcessDataHandler(1);
    netX_user_pd_btByteSwap = 0;
    chip.setInput({0x11, 0x22, 0x33, 0x44});
    for (uint32_t i = 0; i < 3; ++i) {
        // Set before loop(), whose last step is the output, so the value leaves in the same cycle.
        // The start above already wrote one image, hence the count of 2 + i.
        gOutValue = 0xA0 + i;
        loop();
        ASSERT_EQ(chip.outputImages.size(), 2 + i);
        EXPECT_EQ(chip.outputImages.back()[0], 0xA0 + i) << "little-endian after the switch";
        EXPECT_EQ(gInValue, 0x44332211u);
    }
    EXPECT_GE(chip.inputDeliveries, 3u);
    EXPECT_EQ(NETX_APP_ProcessDataHandler(2), 0xE0100009u);
}

TEST_F(NetxAppTest, AHandshakeRefusalLeavesTheImage)
{
    // Sets the running state directly, so no start image is written and the list of images must
    // stay empty.
    ASSERT_EQ(NETX_APP_SetStatusDataHandling(5), 0u);
    const uint32_t hs = NETX_DPM_CHANNEL_HANDSHAKE;
    chip.setU16(hs, chip.u16(hs) ^ NETX_HSF_PD_IN ^ NETX_HSF_PD_OUT); // both areas with the netX
    gInValue = 9;
    chip.setInput({1, 0, 0, 0});
    EXPECT_EQ(NETX_APP_ProcessDataHandler(1), 0xA0100016u);
    EXPECT_TRUE(chip.outputImages.empty());
    NETX_APP_ProcessDataHandler(0);
    EXPECT_EQ(netX_app_tNetXException.ulInputRefusals, 1u);
    EXPECT_EQ(netX_app_tNetXException.ulOutputRefusals, 1u);
    EXPECT_EQ(netX_app_tNetXException.aulRefusalCodes[1], 0xA0100016u);
    // Both directions were refused and counted, yet the log holds a single entry.
    EXPECT_EQ(loggedCodes(), (std::vector<uint32_t>{0xA0100016})) << "only the input direction records it";
}

class NetxAppNoHandshakeTest : public netxtest::NetxAppFixture
{
    // SetUp calls this before the channels register, which is when the handshake modes are taken
    // over; a later change would not reach abHandshakeState.
    void prepareChip() override { chip.setHandshakeModes(3, 3); }
};

TEST_F(NetxAppNoHandshakeTest, ImagesAreCopiedWithoutTogglingAnyBit)
{
    EXPECT_EQ(netX_app_abHandshakeState[0], NETX_APP_HS_NONE);
    ASSERT_EQ(NETX_APP_SetStatusDataHandling(5), 0u);
    const uint16_t before = hostFlags();
    for (uint8_t i = 1; i <= 3; ++i) {
        chip.setInput({i, 0, 0, 0});
        gOutValue = 0x100u * i;
        NETX_APP_ProcessDataHandler(0);
        NETX_APP_ProcessDataHandler(1);
        EXPECT_EQ(NETX_APP_abProcessDataReadBuffer[0], i);
        // The module stores the value big-endian and the model reads the cell little-endian: 0x100
        // lies there as 00 00 01 00 and reads back as 0x00010000. The cell is read directly
        // because the model records an output image only at a handover.
        EXPECT_EQ(chip.u32(netx_channel_base(0) + NETX_DPM_CH_PD_OUT), __builtin_bswap32(0x100u * i));
    }
    EXPECT_EQ(hostFlags(), before);
    EXPECT_TRUE(chip.outputImages.empty()) << "the chip saw no handover";
}

TEST_F(NetxAppTest, SubstitutesOncePerLossOfValidInput)
{
    ASSERT_EQ(NETX_APP_SetStatusDataHandling(5), 0u);
    // Read big-endian this is 7, so the test can tell the chip's input from the substitute 0x5AFE.
    chip.setInput({0, 0, 0, 7});
    // No AR in data yet.
    for (int i = 0; i < 3; ++i)
        loop();
    // Three loops without valid input, but one distribution: the active flag holds back repeats
    // until valid input has cleared it.
    EXPECT_EQ(netX_app_tNetXStatus.ulSubstituteDistributions, 1u);
    EXPECT_EQ(gInValue, 0x5AFEu);
    EXPECT_EQ(netX_app_btSafeValuesActive, 1u);
    using netxsim::PnController;
    const uint32_t h = 0x77;
    runController({PnController::arCheck(h, 0xC0A80001u, "plc"), PnController::withHandle(PNS_IND_AR_IN_DATA, h)});
    uint32_t inData = 0, supervised = 0;
    PNS_APP_IsAnyArInData(&inData);
    PNS_APP_IsSupervised(&supervised);
    ASSERT_EQ(inData, 1u);
    ASSERT_EQ(supervised, 1u);
    loop();
    EXPECT_EQ(gInValue, 7u);
    EXPECT_EQ(netX_app_btSafeValuesActive, 0u);
    // Present but invalid: the controller's data turn invalid.
    runController({PnController::withHandle(PNS_IND_APDU_STATUS, h, 0x25)});
    PNS_APP_IsSupervised(&supervised);
    ASSERT_EQ(supervised, 0u);
    loop();
    loop();
    EXPECT_EQ(netX_app_tNetXStatus.ulSubstituteDistributions, 2u);
    EXPECT_EQ(gInValue, 0x5AFEu);
    // Another protocol class always applies them.
    netX_app_tStackClass.usProtocolClass = 8;
    // The substitutes are already active here, and the counter still rises from 2 to 3, so the
    // once-per-loss rule does not cover this path.
    EXPECT_EQ(NETX_APP_ProcessDataHandler(0), 0xE0000003u);
    EXPECT_EQ(netX_app_tNetXStatus.ulSubstituteDistributions, 3u);
}

TEST_F(NetxAppTest, AnExpiredWatchdogRestartsTheStack)
{
    uint32_t expired = 9;
    // A frozen chip no longer changes the value after a copy, which is what the module sees when
    // the netX has stopped.
    chip.watchdogFrozen = true;
    chip.setWatchdog(7);
    EXPECT_EQ(NETX_APP_HostWatchdog(1, &expired), 0u);
    EXPECT_EQ(expired, 0u);
    EXPECT_EQ(chip.u32(netx_channel_base(0) + NETX_DPM_CH_CONTROL + 4), 7u) << "copied into the host's cell";
    netxtest::gTick += 1001;
    // Has to be sampled before the next call, since the whole restart, including the reset pulse,
    // runs inside it.
    const bool resetHigh = !chip.resetHeld();
    EXPECT_EQ(NETX_APP_HostWatchdog(1, &expired), 0u);
    EXPECT_EQ(expired, 1u);
    // The stack started again, from the reset pulse to the request of the
    // process data: the chip was reset and the application registered anew.
    EXPECT_TRUE(resetHigh);
    // One registration comes from the fixture and one from the restart.
    EXPECT_EQ(stack.registrations, 2u);
    EXPECT_EQ(netX_app_bStatusDataHandling, NETX_APP_SDH_START);
    EXPECT_EQ(netx_get_u32(chip.packets.back().bytes.data() + NETX_PKT_CMD), 0x2F10u);
    // The restart cleared the expiry: supervised again, reported as such.
    EXPECT_EQ(netX_app_btNetxWdgExpired, 0u);
    EXPECT_EQ(netX_app_btSupervised, 1u);
    EXPECT_EQ(netX_user_btSupervisedNetxApp, 1u);
}

TEST_F(NetxAppTest, WatchdogValuesThatNeverExpire)
{
    uint32_t expired = 9;
    // Counting on: the chip moves the value after every copy, skipping 0.
    chip.setWatchdog(0xFFFFFFFFu);
    // The steps add up to 3000 ticks, far more than the 1001 that expire a frozen value. Each call
    // finds a new value, so the time starts over.
    for (int i = 0; i < 5; ++i) {
        netxtest::gTick += 600;
        EXPECT_EQ(NETX_APP_HostWatchdog(1, &expired), 0u);
        EXPECT_EQ(expired, 0u);
    }
    EXPECT_EQ(chip.watchdogCopies, 5u);
    // From 0xFFFFFFFF the five copies move the value to 1, 2, 3, 4 and 5.
    EXPECT_EQ(chip.u32(netx_channel_base(0) + NETX_DPM_CH_COMMON_STATUS + 20), 5u) << "0 skipped";
    // 0: the netX runs no watchdog.
    chip.setWatchdog(0);
    for (int i = 0; i < 5; ++i) {
        netxtest::gTick += 5000;
        NETX_APP_HostWatchdog(1, &expired);
        EXPECT_EQ(expired, 0u);
    }
    EXPECT_EQ(stack.registrations, 1u) << "no restart";
    EXPECT_EQ(netX_app_btSupervised, 1u);
    // Channels only: supervised without a trigger.
    netX_config_tStartupModeData.ulConfigurationMode = 1;
    const uint32_t copies = chip.watchdogCopies;
    EXPECT_EQ(NETX_APP_HostWatchdog(1, &expired), 0u);
    EXPECT_EQ(chip.watchdogCopies, copies);
    EXPECT_EQ(NETX_APP_HostWatchdog(1, nullptr), 0xE0000001u);
}

TEST_F(NetxAppTest, AChannelNotRunningElevenTimesForcesTheValueAndExpires)
{
    uint32_t expired = 0;
    chip.setWatchdog(3);
    chip.watchdogFrozen = true;
    NETX_APP_HostWatchdog(1, &expired);
    chip.setU32(netx_channel_base(0) + NETX_DPM_CH_COMMON_STATUS, NETX_COS_READY);
    // These calls pass no time, so the eleventh replaces the trigger value by count alone. The
    // forced 1 differs from the earlier 3 and counts as a change, so expiry needs another 1001
    // ticks.
    for (int i = 0; i < 11; ++i)
        NETX_APP_HostWatchdog(1, &expired);
    EXPECT_EQ(netX_app_ulHostWdgTriggerValue, 1u);
    EXPECT_EQ(expired, 0u) << "a change first";
    netxtest::gTick += 1001;
    NETX_APP_HostWatchdog(1, &expired);
    EXPECT_EQ(expired, 1u);
}

TEST_F(NetxAppTest, InterruptUseOnlyInTheInterruptTransferMode)
{
    ASSERT_EQ(NETX_SYSTEM_SetTransferMode(1), 0u);
    // Cleared so that a single access to the chip by the next call would show up as a frame.
    chip.frames.clear();
    EXPECT_EQ(DEV_InterfaceUser_SetInterrupts(&netX_config_tDevInstance, 1), 0u);
    EXPECT_TRUE(chip.frames.empty()) << "polling: returns at once";
    EXPECT_EQ(netX_config_tDevInstance.fIrqEnabled, 0);

    ASSERT_EQ(NETX_SYSTEM_SetTransferMode(2), 0u);
    EXPECT_EQ(DEV_InterfaceUser_SetInterrupts(&netX_config_tDevInstance, 1), 0u);
    EXPECT_EQ(netX_config_tDevInstance.fIrqEnabled, 1);
    EXPECT_EQ(chip.u32(0xFE00 + 0x1F0), 0x8000FFFFu);
    EXPECT_EQ(chip.u32(0xFE00 + 0x1F4), 0u);
    // The write of the enable words comes last, 0x8000FFFF first.
    const auto& last = chip.frames.back();
    ASSERT_EQ(last.size(), 7u);
    // Bytes 1 and 2 are the address, high byte first: 0xFFF4 is 0xFE00 + 0x1F4, the second enable
    // word. The four bytes after them are its value.
    EXPECT_EQ(last[1], 0xFF);
    EXPECT_EQ(last[2], 0xF4);
    EXPECT_EQ(DEV_InterfaceUser_SetInterrupts(&netX_config_tDevInstance, 0), 0u);
    EXPECT_EQ(netX_config_tDevInstance.fIrqEnabled, 0);
    EXPECT_EQ(DEV_InterfaceUser_SetInterrupts(nullptr, 1), 0xE0000001u);
}

TEST_F(NetxAppTest, MailboxNotificationsOfTheInterruptMode)
{
    uint32_t count = 3;
    NETX_APP_HandleIrqMbxNotification(2, 4, &count, &netX_app_tApp);
    EXPECT_EQ(netX_app_usPacketsAccepted, 3u);
    chip.deliver(0, packet(0x4000, 0));
    // The count is 0 although a packet waits: for this notification the packet is fetched from the
    // mailbox regardless of it.
    count = 0;
    NETX_APP_HandleIrqMbxNotification(1, 4, &count, &netX_app_tApp);
    EXPECT_EQ(applicationIndications(), 1u);
    NETX_APP_HandleIrqMbxNotification(7, 4, &count, &netX_app_tApp);
    const auto codes = loggedCodes();
    // Both codes need only be present; their place in the log is left open.
    EXPECT_NE(std::find(codes.begin(), codes.end(), 0x60100014u), codes.end());
    EXPECT_NE(std::find(codes.begin(), codes.end(), 0xE3FF0009u), codes.end());
}

} // namespace
