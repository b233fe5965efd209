#pragma once
// The PROFINET application's modules against the chip simulator with its
// PROFINET stack model: a device instance with communication channel 0, the
// module table and parameters restored after each test. Until the mailbox
// module's send ring and receive dispatch take their place, queued packets go
// straight into the channel's send mailbox and pump() hands one waiting
// packet at a time to the pull/plug confirmation handler.

#include "NetxDevice.h"
#include "NetxDpmLayout.h"
#include "NetxFixture.h"
#include "NetxRcx.h"
#include "ParamFixture.h"
#include "PnStack.h"
#include "PnsApp.h"
#include "PnsConfig.h"
#include "NetxApp.h"
#include "NetxUser.h"
#include "PnsPullPlug.h"
#include "PnsRecord.h"
#include "ProcessDataMapping.h"
#include "SendDiversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace pnstest {

using Bytes = std::vector<uint8_t>;

inline Bytes packet(uint32_t cmd, uint32_t len)
{
    Bytes p(NETX_PACKET_MAX, 0);
    netx_put_u32(p.data() + NETX_PKT_CMD, cmd);
    netx_put_u32(p.data() + NETX_PKT_LEN, len);
    return p;
}

inline uint32_t u32(const Bytes& p, uint32_t at)
{
    return netx_get_u32(p.data() + at);
}

inline CHANNELINSTANCE* gChannel = nullptr;

// Every supervision report of the application, recorded on its way into the
// real stack entry (the test program links with
// --wrap=NETX_USER_SetSupervision, SupervisionRecorder.cpp).
struct Supervision
{
    uint32_t flag, source;
    bool operator==(const Supervision& o) const { return flag == o.flag && source == o.source; }
};
inline std::vector<Supervision> gSupervisionCalls;

inline NETX_RESULT putIntoMailbox(CHANNELINSTANCE* ch, const uint8_t* p, uint32_t, uint32_t, uint32_t)
{
    return static_cast<NETX_RESULT>(DEV_PutPacket(ch ? ch : gChannel, p, 100));
}

class PnsFixture : public netxtest::NetxFixture
{
protected:
    void SetUp() override
    {
        NetxFixture::SetUp();
        std::memcpy(mTable, pns_user_tModuleData, sizeof mTable);
        for (const PARAM_DATA_T* p : param_user_aptParamList) {
            const uint8_t* v = static_cast<const uint8_t*>(p->pvValue);
            mSaved.emplace_back(v, v + paramtest::storageBytes(p));
        }
        RCXV2_APP_Init();
        NETX_USER_PD_Init();
        PNS_RECORD_Reset();
        PNS_APP_Reset();
        gSupervisionCalls.clear();
        netX_user_btSupervisedNetxApp = netX_user_btSupervisedProtocol = netX_user_btSupervised = 0;
        std::memset(&netX_config_tDevInstance, 0, sizeof netX_config_tDevInstance);
        netX_config_tDevInstance.ulDPMSize = NETX_DPM_SIZE;
        netX_config_tDevInstance.pfnHwIfRead = NETX_SERIAL_DPM_Read;
        netX_config_tDevInstance.pfnHwIfWrite = NETX_SERIAL_DPM_Write;
        ASSERT_EQ(DEV_InterfaceUser_SetupDevice(&netX_config_tDevInstance, 1), 0u);
        ch = gChannel = netX_config_tDevInstance.pptCommChannels[0];
        netX_app_tApp.hCommChannel = ch;
        netX_app_tApp.ulInputLength = netX_app_tApp.ulOutputLength = 0;
        netxtest_pfnSendPacket = putIntoMailbox;
        NETX_SYSTEM_Init();
    }
    void TearDown() override
    {
        netxtest_pfnSendPacket = nullptr;
        netX_user_btSupervisedNetxApp = netX_user_btSupervisedProtocol = netX_user_btSupervised = 0;
        pns_user_pfnUpdateMasterInfo = nullptr;
        PNS_APP_Reset();
        netX_app_tApp.hCommChannel = nullptr;
        netX_app_tApp.ulInputLength = netX_app_tApp.ulOutputLength = 0;
        gChannel = nullptr;
        std::memcpy(pns_user_tModuleData, mTable, sizeof mTable);
        for (size_t i = 0; i < mSaved.size(); ++i)
            std::memcpy(param_user_aptParamList[i]->pvValue, mSaved[i].data(), mSaved[i].size());
        PNS_PULLPLUG_APP_Reset();
        NETX_USER_PD_Init();
        NetxFixture::TearDown();
    }
    // Packets the host sent with this command, data only.
    std::vector<Bytes> sent(uint32_t cmd) const
    {
        std::vector<Bytes> out;
        for (const auto& p : chip.packets)
            if (p.command() == cmd)
                out.emplace_back(p.bytes.begin() + NETX_PACKET_HEADER, p.bytes.end());
        return out;
    }
    // Takes one waiting packet from the channel's receive mailbox and hands
    // it to the pull/plug confirmation handler; false when none waits.
    bool pump()
    {
        Bytes p(NETX_PACKET_MAX, 0);
        if (DEV_GetPacket(ch, p.data(), NETX_PACKET_MAX, 0) != CIFX_NO_ERROR)
            return false;
        PNS_PULLPLUG_APP_ProcessConfirmation(&netX_app_tApp, p.data());
        return true;
    }
    // Takes one waiting packet from the channel's receive mailbox into the
    // application's dispatch (indication or confirmation); false when none.
    bool dispatch()
    {
        Bytes p(NETX_PACKET_MAX, 0);
        if (DEV_GetPacket(ch, p.data(), NETX_PACKET_MAX, 0) != CIFX_NO_ERROR)
            return false;
        if (netx_get_u32(p.data() + NETX_PKT_CMD) & 1)
            PNS_APP_ProcessConfirmation(&netX_app_tApp, p.data());
        else
            PNS_APP_ProcessIndication(&netX_app_tApp, p.data());
        return true;
    }
    using Supervision = pnstest::Supervision;
    std::vector<Supervision>& sSupervision = gSupervisionCalls;
    // One round of the cyclic work this test drives: a confirmation, then
    // one step of the machine.
    NETX_RESULT loop()
    {
        pump();
        return PNS_PULLPLUG_APP_StateMachine();
    }
    netxsim::PnStack stack{chip};
    CHANNELINSTANCE* ch = nullptr;

private:
    PNS_USER_MODULE_DATA_T mTable[PNS_USER_MODULE_ROWS];
    std::vector<Bytes> mSaved;
};

} // namespace pnstest
