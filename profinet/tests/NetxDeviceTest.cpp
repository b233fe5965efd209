// The device instance over the serial DPM, the toolkit's mailboxes and the
// system services, against the chip model.

#include "NetxDevice.h"
#include "NetxDpmLayout.h"
#include "NetxFixture.h"
#include "NetxRcx.h"
#include "NetxUser.h"
#include "ParamStore.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Exercises the layer below the start-up: device setup, mailbox transfers, system requests and the
// handlers for incoming packets. The helper builds a zeroed packet with command, length and state
// filled in; tests pass it to a handler directly or let the chip model deliver it. The fixture
// sets up one device with its system channel and one communication channel, and the tests work
// through those two pointers. Results are read from return codes, from the packets the chip
// recorded, and from global counters, the send ring and the event log.
Bytes packet(uint32_t cmd, uint32_t len, uint32_t state = 0)
{
    Bytes p(NETX_PACKET_HEADER + len, 0);
    netx_put_u32(p.data() + NETX_PKT_CMD, cmd);
    netx_put_u32(p.data() + NETX_PKT_LEN, len);
    netx_put_u32(p.data() + NETX_PKT_STATE, state);
    return p;
}

// Builds the device instance by hand instead of running a start-up, so each test begins with a
// known device and an otherwise quiet chip. The stack version is a stored parameter that some
// tests overwrite, so it is saved before each test and written back afterwards.
class NetxDeviceTest : public netxtest::NetxFixture
{
protected:
    void SetUp() override
    {
        NetxFixture::SetUp();
        RCXV2_APP_Init();
        PARAM_USER_Parameter(&PARAM_USER_tSWVersionStack, 0, PARAM_OP_READ, &mStackVersion, sizeof mStackVersion, 0);
        // Clearing has to come first, since the size and the two access functions set next are
        // what the setup needs to read the chip.
        std::memset(&netX_config_tDevInstance, 0, sizeof netX_config_tDevInstance);
        netX_config_tDevInstance.ulDPMSize = NETX_DPM_SIZE;
        netX_config_tDevInstance.pfnHwIfRead = NETX_SERIAL_DPM_Read;
        netX_config_tDevInstance.pfnHwIfWrite = NETX_SERIAL_DPM_Write;
        // The second argument asks for one communication channel; without it there would be no
        // entry 0 to take below.
        ASSERT_EQ(DEV_InterfaceUser_SetupDevice(&netX_config_tDevInstance, 1), 0u);
        sys = &netX_config_tDevInstance.tSystemDevice;
        ch = netX_config_tDevInstance.pptCommChannels[0];
    }
    void TearDown() override
    {
        PARAM_USER_Parameter(&PARAM_USER_tSWVersionStack, 0, PARAM_OP_WRITE, &mStackVersion, sizeof mStackVersion,
                             PARAM_SOURCE_APPLICATION);
        NetxFixture::TearDown();
    }
    CHANNELINSTANCE* sys = nullptr;
    CHANNELINSTANCE* ch = nullptr;
    uint32_t mStackVersion = 0;
};

TEST_F(NetxDeviceTest, SetUpForTheLoaderAndTheFirmware)
{
    DEVICEINSTANCE& d = netX_config_tDevInstance;
    EXPECT_EQ(d.ulCommChannelCount, 1u);
    EXPECT_EQ(ch->ulBase, 0x300u);
    EXPECT_EQ(ch->ulChannelId, 2u);
    // The offsets count from the start of the DPM and not from the channel: 0x500 is the base
    // 0x300 plus 0x200, and 0xB40 is 0x300 plus 0x840.
    EXPECT_EQ(ch->tSendMbx.ulOffset, 0x500u);
    EXPECT_EQ(ch->tRecvMbx.ulOffset, 0xB40u);
    EXPECT_EQ(ch->ptIoInput->ulOffset, 0x2980u);
    EXPECT_EQ(ch->ptIoOutput->ulOffset, 0x1300u);
    // Handshake cells are four bytes each from 0x200 on, so channel id 2 gives 0x200 + 2 * 4 =
    // 0x208.
    EXPECT_EQ(ch->ulHandshakeCell, 0x208u);
    EXPECT_EQ(sys->usNetxFlags & NETX_HSF_READY, NETX_HSF_READY) << "read from the chip";
    EXPECT_EQ(d.ulIrqRegisterOffset, 0xFE00u);
    EXPECT_EQ(d.ulIrqHandshakeOffset, 0u);
    EXPECT_TRUE(DEV_IsRunning(ch));

    chip.dpm[0x40] = 4;
    // Setting up the same instance again without communication channels must bring the count from
    // 1 down to 0 and leave the system channel present.
    ASSERT_EQ(DEV_InterfaceUser_SetupDevice(&d, 0), 0u);
    EXPECT_EQ(d.ulCommChannelCount, 0u);
    EXPECT_EQ(d.ulIrqHandshakeOffset, 0x200u);
    EXPECT_TRUE(sys->fIsPresent);
}

TEST_F(NetxDeviceTest, ConfigureChannel)
{
    // Filled with a pattern so that the zero checked after the refused request proves the header
    // was cleared, even though no confirmation came.
    Bytes cnf(NETX_PACKET_MAX, 0xAB);
    Bytes zero = packet(0, 0);
    EXPECT_EQ(DEV_InterfaceUser_ConfigureChannel(ch, zero.data(), cnf.data()), 0x800A0005u);
    EXPECT_EQ(cnf[0], 0) << "the confirmation's header is cleared";

    // 3000 ms take about 30 rounds, well within the 102 allowed.
    chip.channelInitMs = 3000; // waited out in 100 ms rounds, on the manual tick
    Bytes req = packet(0x9412, 8);
    EXPECT_EQ(DEV_InterfaceUser_ConfigureChannel(ch, req.data(), cnf.data()), 0u);
    // A confirmation carries the command of its request plus one.
    EXPECT_EQ(netx_get_u32(cnf.data() + NETX_PKT_CMD), 0x9413u);
    ASSERT_FALSE(chip.hostCos.empty());
    EXPECT_TRUE(chip.hostCos.back() & NETX_APP_COS_INITIALIZATION);
    EXPECT_TRUE(DEV_IsRunning(ch));

    // The limit is 102 rounds of 100 ms, about 10.2 seconds, while this would take 600 rounds.
    chip.channelInitMs = 60000; // longer than 102 rounds
    EXPECT_EQ(DEV_InterfaceUser_ConfigureChannel(ch, req.data(), cnf.data()), 0x800C0012u);

    // Boots the chip again so that the long initialization does not reach into the next case.
    chip.bootNow();
    chip.answerStatus[0x9412] = 0xC0000126;
    EXPECT_EQ(DEV_InterfaceUser_ConfigureChannel(ch, req.data(), cnf.data()), 0xC0000126u);
    // The error status is still set, but without a confirmation it cannot arrive, so the result is
    // the toolkit's timeout and not 0xC0000126.
    chip.withhold.insert(0x9412);
    EXPECT_EQ(DEV_InterfaceUser_ConfigureChannel(ch, req.data(), cnf.data()), 0x800C0019u);
}

TEST_F(NetxDeviceTest, FirmwareIdentificationHandsTheVersionOn)
{
    // Reads the version buffer as four 16-bit words, the form in which the identification leaves
    // it.
    const auto words = [] {
        std::vector<uint16_t> v;
        for (int i = 0; i < 4; ++i)
            v.push_back(netx_get_u16(FwVersion + 2 * i));
        return v;
    };
    std::memset(FwVersion, 0, sizeof FwVersion);
    uint32_t stack = 0;
    PARAM_USER_Parameter(&PARAM_USER_tSWVersionStack, 0, PARAM_OP_READ, &stack, sizeof stack, 0);
    // Both identifications go through the system channel's mailbox; the second argument picks the
    // channel being asked about, with -1 for the system channel itself.
    EXPECT_EQ(RCXV2_APP_ReadFirmwareIdent(sys, -1), 0u);
    EXPECT_EQ(words(), (std::vector<uint16_t>{3, 4, 5, 6}));
    uint32_t after = 0;
    PARAM_USER_Parameter(&PARAM_USER_tSWVersionStack, 0, PARAM_OP_READ, &after, sizeof after, 0);
    EXPECT_EQ(after, stack) << "the system channel's version is not the stack's while the firmware answers";
    ASSERT_EQ(chip.packets.size(), 1u);
    EXPECT_EQ(chip.packets[0].command(), 0x1EB6u);
    EXPECT_EQ(netx_get_u32(chip.packets[0].bytes.data() + NETX_PACKET_HEADER), 0xFFFFFFFFu);
    // The communication channel's identification is the stack's version.
    EXPECT_EQ(RCXV2_APP_ReadFirmwareIdent(sys, 0), 0u);
    PARAM_USER_Parameter(&PARAM_USER_tSWVersionStack, 0, PARAM_OP_READ, &after, sizeof after, 0);
    // The words 3, 4, 5 and 6 are packed into one byte each, highest first.
    EXPECT_EQ(after, 0x03040506u);
    EXPECT_EQ(RCXV2_APP_ReadFirmwareIdent(nullptr, 0), 0xE0000001u);
    chip.answerStatus[0x1EB6] = 0xC0000004;
    EXPECT_EQ(RCXV2_APP_ReadFirmwareIdent(sys, 0), 0xC0000004u);
}

TEST_F(NetxDeviceTest, SetMacAddress)
{
    const uint8_t mac[6] = {0x02, 0, 0, 0x12, 0x34, 0x56};
    EXPECT_EQ(NETX_SYSTEM_SetMacAddress(sys, mac), 0u);
    ASSERT_EQ(chip.packets.size(), 1u);
    const Bytes& p = chip.packets[0].bytes;
    EXPECT_EQ(chip.packets[0].command(), 0x1EEEu);
    // The payload is twelve bytes: a zero word, the six address bytes and two bytes of padding.
    EXPECT_EQ(Bytes(p.begin() + NETX_PACKET_HEADER, p.end()),
              (Bytes{0, 0, 0, 0, 0x02, 0, 0, 0x12, 0x34, 0x56, 0, 0}));
    EXPECT_EQ(NETX_SYSTEM_SetMacAddress(sys, nullptr), 0xE0130001u);
    EXPECT_EQ(NETX_SYSTEM_SetMacAddress(nullptr, mac), 0xE0000001u);
}

TEST_F(NetxDeviceTest, APacketArrivingDuringATransferIsDropped)
{
    // Delivered before the request, so the transfer finds this packet in the mailbox while it
    // waits for its own confirmation. It must log and drop it, then go on waiting, which is why
    // the call still succeeds.
    chip.deliver(-1, packet(0x2F8A, 32));
    EXPECT_EQ(NETX_SYSTEM_SendPacket(sys, 0x2F10, 5000, 0), 0u);
    ASSERT_EQ(loggedCodes(), (std::vector<uint32_t>{0xA0130009}));
    // The log entry keeps the command of the dropped packet, which is all that identifies it
    // afterwards.
    EXPECT_EQ(netx_get_u32(netX_system_tEventLog[0].abEntry + NETX_LOG_DATA), 0x2F8Au);
    EXPECT_EQ(chip.packets.back().command(), 0x2F10u);
    EXPECT_EQ(netx_get_u32(chip.packets.back().bytes.data() + NETX_PKT_DEST), 0x20u);
    EXPECT_EQ(NETX_SYSTEM_SendPacket(sys, 0, 5000, 0), 0xE0130006u);
    EXPECT_EQ(NETX_SYSTEM_SendPacket(sys, 0x2F10, 5000, 7), 0xE3FF0009u);
}

TEST_F(NetxDeviceTest, MailboxGetsAreBoundedByMailboxAndBuffer)
{
    Bytes big = packet(0x1234, 0);
    // With the 40-byte header added this becomes 0x80000018, which is negative as a signed 32-bit
    // number and would slip past a signed size comparison.
    netx_put_u32(big.data() + NETX_PKT_LEN, 0x7FFFFFF0); // a length the chip made up
    chip.deliver(0, big);
    Bytes buf(200, 0);
    EXPECT_EQ(DEV_GetPacket(ch, buf.data(), 200, 0), CIFX_INVALID_BUFFERSIZE);
    // The whole packet is 140 bytes against the mailbox's 124. The buffer passed below is large
    // enough, so here the mailbox sets the limit.
    chip.deliver(-1, packet(0x1236, 100)); // longer than the system mailbox's 0x7C
    Bytes sbuf(NETX_PACKET_MAX, 0);
    EXPECT_EQ(DEV_GetPacket(sys, sbuf.data(), NETX_PACKET_MAX, 0), CIFX_INVALID_BUFFERSIZE);
    uint32_t recv = 9, send = 9;
    EXPECT_EQ(DEV_GetMBXState(sys, &recv, &send), 0);
    // A refused packet has to be taken out of the mailbox all the same; left there, it would block
    // those that follow.
    EXPECT_EQ(recv, 0u) << "the long packet was consumed";
    EXPECT_EQ(DEV_GetPacket(sys, sbuf.data(), NETX_PACKET_MAX, 10), CIFX_DEV_GET_NO_PACKET);
}

TEST_F(NetxDeviceTest, LinkStatusCountsTransitionsAndAnswers)
{
    NETX_APP_Init();
    NETX_APP_T app = netX_app_tApp;
    app.hCommChannel = ch;
    auto indication = [](uint32_t up0) {
        Bytes p = packet(0x2F8A, 32, 0x55);
        // The payload holds two entries of 16 bytes, at 40 and 56. Each begins with its port
        // number and has the link state eight bytes in, so the first describes port 0 and the
        // second carries the invalid port.
        netx_put_u32(p.data() + 40, 0);
        netx_put_u32(p.data() + 48, up0);
        netx_put_u32(p.data() + 56, 7); // an invalid port number
        return p;
    };
    Bytes down = indication(0);
    Bytes up = indication(1);
    // Port 0 counts as down from the start, so this indication changes nothing and the down
    // counter stays at 0. The one after it is a real change and is counted.
    EXPECT_EQ(RCXV2_APP_HandleLinkStatusInd(&app, down.data()), 0u);
    EXPECT_EQ(RCXV2_APP_HandleLinkStatusInd(&app, up.data()), 0u);
    EXPECT_EQ(rcxv2_app_tPacketCounter.ulLinkStatusInd, 2u);
    EXPECT_EQ(rcxv2_app_tPacketCounter.ulPort0LinkUp, 1u);
    EXPECT_EQ(rcxv2_app_tPacketCounter.ulPort0LinkDown, 0u);
    EXPECT_EQ(rcxv2_app_tPacketCounter.ulInvalidPort, 2u);
    // Both answers wait in the send ring, for the communication channel.
    ASSERT_EQ(netX_app_ptSendMbxPktBufferHead - netX_app_ptSendMbxPktBufferTail, 2);
    EXPECT_EQ(netX_app_atSendMbxPktBuffer[1].hChannel, ch);
    const Bytes sent(netX_app_atSendMbxPktBuffer[1].abPacket, netX_app_atSendMbxPktBuffer[1].abPacket + NETX_PACKET_HEADER);
    // The indication came in with state 0x55, so the zero shows that the answer does not echo it.
    // The answer is a bare header: the command plus one and no payload.
    EXPECT_EQ(netx_get_u32(sent.data() + NETX_PKT_STATE), 0u);
    EXPECT_EQ(netx_get_u32(sent.data() + NETX_PKT_CMD), 0x2F8Bu);
    EXPECT_EQ(netx_get_u32(sent.data() + NETX_PKT_LEN), 0u);
    EXPECT_EQ(RCXV2_APP_HandleLinkStatusInd(nullptr, up.data()), 0xE0000001u);
}

TEST_F(NetxDeviceTest, ConfirmationsAndCounters)
{
    Bytes ok = packet(0x2F87, 0), bad = packet(0x2F87, 0, 0xC0000001), other = packet(0x1EB7, 0);
    // The handler accepts a null application here. It returns the state of a known confirmation
    // unchanged and has its own code for a command it does not know.
    EXPECT_EQ(RCXV2_APP_HandleConfirmation(nullptr, ok.data()), 0u);
    EXPECT_EQ(RCXV2_APP_HandleConfirmation(nullptr, bad.data()), 0xC0000001u);
    EXPECT_EQ(RCXV2_APP_HandleConfirmation(nullptr, other.data()), 0xE0C00001u);
    RCXV2_PACKET_COUNTER_T* c = nullptr;
    EXPECT_EQ(RCXV2_APP_GetCounters(&c), 0u);
    // Exact counts of one need counters that stand at zero when the test begins.
    EXPECT_EQ(c->ul2F87Ok, 1u);
    EXPECT_EQ(c->ul2F87Error, 1u);
    EXPECT_EQ(RCXV2_APP_GetCounters(nullptr), 0xE0C00000u);
}

} // namespace
