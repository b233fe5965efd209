#pragma once
// The whole netX layer against the chip model with its PROFINET stack, on
// the manual millisecond tick; the parameters and the module table are
// restored after each test. A test may watch every tick (onTick) to change
// the chip at a point of the start-up.

#include "NetxApp.h"
#include "NetxConfig.h"
#include "NetxDevice.h"
#include "NetxDpmLayout.h"
#include "NetxFixture.h"
#include "NetxUser.h"
#include "ParamFixture.h"
#include "ParamStore.h"
#include "PnStack.h"
#include "PnsApp.h"
#include "PnsModuleTable.h"
#include "PnsPullPlug.h"
#include "ProcessDataMapping.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace stacktest {

inline std::function<void(uint32_t)> gOnTick;

inline uint32_t watchedTick()
{
    const uint32_t t = ++netxtest::gTick;
    if (gOnTick)
        gOnTick(t);
    return t;
}

class StackFixture : public netxtest::NetxFixture
{
protected:
    void SetUp() override
    {
        NetxFixture::SetUp();
        NETX_SYSTEM_SetTickSource(watchedTick);
        std::memcpy(mTable, pns_user_tModuleData, sizeof mTable);
        for (const PARAM_DATA_T* p : param_user_aptParamList) {
            const uint8_t* v = static_cast<const uint8_t*>(p->pvValue);
            mSaved.emplace_back(v, v + paramtest::storageBytes(p));
        }
        netX_user_btSupervisedNetxApp = netX_user_btSupervisedProtocol = netX_user_btSupervised = 0;
        std::memset(FwVersion, 0, sizeof FwVersion);
    }
    void TearDown() override
    {
        gOnTick = nullptr;
        param_user_pfnRuntimeInfo = nullptr;
        NETX_APP_Init();
        PNS_APP_Reset();
        PNS_PULLPLUG_APP_Reset();
        NETX_USER_PD_Init();
        netX_config_tStartupModeData = NETX_CONFIG_STARTUP_MODE_T{};
        netX_user_btSupervisedNetxApp = netX_user_btSupervisedProtocol = netX_user_btSupervised = 0;
        std::memcpy(pns_user_tModuleData, mTable, sizeof mTable);
        for (size_t i = 0; i < mSaved.size(); ++i)
            std::memcpy(param_user_aptParamList[i]->pvValue, mSaved[i].data(), mSaved[i].size());
        NetxFixture::TearDown();
    }

    // The start as the gateway asks for it, or without the reset pulse (the
    // chip as the test prepared it).
    static NETX_RESULT startAsTheGateway() { return NETX_USER_StartStack(0, 1, 1, 1, 0, 0); }
    static NETX_RESULT startWithoutReset() { return NETX_USER_StartStack(0, 0, 1, 1, 0, 0); }

    // The texts of the timing ring, up to its first empty entry.
    static std::vector<std::string> timingTexts()
    {
        std::vector<std::string> t;
        for (const NETX_CONFIG_TIMING_ENTRY_T& e : netx_config_tInitTimingDiagnosis) {
            if (!e.szText[0])
                break;
            t.emplace_back(e.szText, strnlen(e.szText, sizeof e.szText));
        }
        return t;
    }
    static uint32_t timingTick(const std::string& text)
    {
        for (const NETX_CONFIG_TIMING_ENTRY_T& e : netx_config_tInitTimingDiagnosis)
            if (std::string(e.szText, strnlen(e.szText, sizeof e.szText)) == text)
                return e.ulTick;
        return 0;
    }
    std::vector<uint32_t> commands() const
    {
        std::vector<uint32_t> c;
        for (const auto& p : chip.packets)
            c.push_back(p.command());
        return c;
    }
    static uint32_t readU32(const PARAM_DATA_T& p)
    {
        uint32_t v = 0;
        PARAM_USER_Parameter(&p, 0, PARAM_OP_READ, &v, sizeof v, 0);
        return v;
    }
    static bool logged(uint32_t code)
    {
        for (uint32_t c : loggedCodes())
            if (c == code)
                return true;
        return false;
    }
    // An empty event log, the identity and transfer mode kept.
    static void clearEventLog()
    {
        const uint32_t identity = netX_system_eIdentity, mode = netX_system_ulTransferMode;
        NETX_SYSTEM_Init();
        netX_system_eIdentity = identity;
        netX_system_ulTransferMode = mode;
    }
    uint32_t chipCos() const { return chip.u32(netx_channel_base(0) + NETX_DPM_CH_COMMON_STATUS); }

    netxsim::PnStack stack{chip};

private:
    PNS_USER_MODULE_DATA_T mTable[PNS_USER_MODULE_ROWS];
    std::vector<std::vector<uint8_t>> mSaved;
};

} // namespace stacktest
