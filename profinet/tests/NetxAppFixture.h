#pragma once
// The mailbox and process-data module registered with both channels of the
// chip model and its PROFINET stack (the application registers with it), as
// the start-up leaves it, with two test parameters mapped:
// a u32 into the output image and a u32 (substitute 0x5AFE) from the input
// image.

#include "NetxApp.h"
#include "NetxDevice.h"
#include "NetxDpmLayout.h"
#include "NetxFile.h"
#include "NetxFixture.h"
#include "NetxRcx.h"
#include "ProcessDataMapping.h"
#include "PnStack.h"
#include "PnsApp.h"
#include "PnsPullPlug.h"
#include "NetxUser.h"

#include <vector>

namespace netxtest {

using Bytes = std::vector<uint8_t>;

inline Bytes packet(uint32_t cmd, uint32_t len, uint32_t state = 0)
{
    Bytes p(NETX_PACKET_HEADER + len, 0);
    netx_put_u32(p.data() + NETX_PKT_CMD, cmd);
    netx_put_u32(p.data() + NETX_PKT_LEN, len);
    netx_put_u32(p.data() + NETX_PKT_STATE, state);
    return p;
}

inline uint8_t gAppState;
inline uint32_t gOutValue;
inline uint32_t gInValue;
inline const uint32_t gLimits[3] = {0, UINT32_MAX, 0x5AFE};
inline const PARAM_DATA_T gOutParam = {1, "out", &gOutValue, 6, 1, 3, 0xFFFFFFFF, 0, 0, gLimits, nullptr, &gAppState};
inline const PARAM_DATA_T gInParam = {2, "in", &gInValue, 6, 1, 3, 0xFFFFFFFF, 0, 0, gLimits, nullptr, &gAppState};
inline const NETX_USER_PD_MAPPING_T gOutMap[2] = {{&gOutParam, 32}, {nullptr, 0}};
inline const NETX_USER_PD_MAPPING_T gInMap[2] = {{&gInParam, 32}, {nullptr, 0}};

class NetxAppFixture : public NetxFixture
{
protected:
    void SetUp() override
    {
        NetxFixture::SetUp();
        // Polling, as the start-up chooses without an interrupt line: every
        // input image the netX hands over is new.
        ASSERT_EQ(NETX_SYSTEM_SetTransferMode(1), 0u);
        netX_config_tStartupModeData = NETX_CONFIG_STARTUP_MODE_T{};
        netX_user_btSupervisedNetxApp = netX_user_btSupervisedProtocol = netX_user_btSupervised = 0;
        PNS_APP_Reset();
        PNS_PULLPLUG_APP_Reset();
        RCXV2_APP_Init();
        NETX_USER_PD_Init();
        uint32_t v = 0;
        PARAM_USER_Parameter(&PARAM_USER_tByteSwapState, 0, PARAM_OP_READ, &v, sizeof v, 0);
        mByteSwap = v;
        std::memset(&netX_config_tDevInstance, 0, sizeof netX_config_tDevInstance);
        netX_config_tDevInstance.ulDPMSize = NETX_DPM_SIZE;
        netX_config_tDevInstance.pfnHwIfRead = NETX_SERIAL_DPM_Read;
        netX_config_tDevInstance.pfnHwIfWrite = NETX_SERIAL_DPM_Write;
        prepareChip();
        registerChannels();
    }
    void TearDown() override
    {
        uint32_t v = mByteSwap;
        PARAM_USER_Parameter(&PARAM_USER_tByteSwapState, 0, PARAM_OP_WRITE, &v, sizeof v, 0);
        netX_config_tStartupModeData = NETX_CONFIG_STARTUP_MODE_T{};
        netX_user_btSupervisedNetxApp = netX_user_btSupervisedProtocol = netX_user_btSupervised = 0;
        PNS_APP_Reset();
        PNS_PULLPLUG_APP_Reset();
        NetxFixture::TearDown();
    }
    // Settings of the chip a test wants before the channels register.
    virtual void prepareChip() {}
    void registerChannels()
    {
        ASSERT_EQ(DEV_InterfaceUser_SetupDevice(&netX_config_tDevInstance, 1), 0u);
        sys = &netX_config_tDevInstance.tSystemDevice;
        ch = netX_config_tDevInstance.pptCommChannels[0];
        NETX_APP_Init();
        ASSERT_EQ(FILE_APP_Init(), 0u);
        NETX_SYSTEM_SetIdentity(2);
        // With the firmware running the start-up registers the communication
        // channel only; the system channel's handle comes with it.
        ASSERT_EQ(NETX_APP_RegisterChannel(&mode, ch), 0u);
        uint32_t in = 4, out = 4;
        ASSERT_EQ(NETX_APP_SetProcessDataLength(0, &in), 0u);
        ASSERT_EQ(NETX_APP_SetProcessDataLength(1, &out), 0u);
        ASSERT_EQ(NETX_USER_PD_RegisterMapping(0, gInMap, 1000), 0u);
        ASSERT_EQ(NETX_USER_PD_RegisterMapping(1, gOutMap, 1000), 0u);
        ASSERT_EQ(stack.registrations, 1u);
        chip.packets.clear(); // the application's registration
    }
    // One cyclic step as the stack entry runs it: watchdog, input, mailboxes,
    // file services, the pull/plug step, then the output step.
    void loop()
    {
        uint32_t expired = 0;
        NETX_APP_HostWatchdog(1, &expired);
        NETX_APP_ProcessDataHandler(0);
        NETX_APP_PollMailboxes();
        FILE_APP_Poll(nullptr);
        PNS_PULLPLUG_APP_StateMachine();
        NETX_APP_ProcessDataHandler(1);
    }
    uint16_t hostFlags() const { return chip.u16(NETX_DPM_CHANNEL_HANDSHAKE + 2); }
    std::vector<uint32_t> sentCommands(int channel) const
    {
        std::vector<uint32_t> c;
        for (const auto& p : chip.packets)
            if (p.channel == channel)
                c.push_back(p.command());
        return c;
    }

    // Indications the PROFINET application received.
    static uint32_t applicationIndications()
    {
        uint32_t n = 0;
        for (uint32_t c : pns_app_tPacketCounter.aulIndication)
            n += c;
        return n;
    }

    netxsim::PnStack stack{chip};
    NETX_CONFIG_STARTUP_MODE_T mode = {};
    CHANNELINSTANCE* sys = nullptr;
    CHANNELINSTANCE* ch = nullptr;
    uint32_t mByteSwap = 0;
};

} // namespace netxtest
