#include "StackStandIns.h"

#include "NetxFile.h"
#include "NetxSystem.h"
#include "NetxRcx.h"

#include <cstring>

extern "C" {

NETX_STANDIN_STATE_T netx_standin_tState = {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, {}, nullptr, nullptr, nullptr};

void netx_standin_reset(void)
{
    std::memset(&netx_standin_tState, 0, sizeof netx_standin_tState);
    netx_standin_tState.ulSupervised = 1;
    netx_standin_tState.ulArInData = 1;
    netx_standin_tState.ulReady = 1;
}

NETX_RESULT PNS_APP_RegisterApplication(CHANNELINSTANCE* ch)
{
    ++netx_standin_tState.ulRegistrations;
    return netx_standin_tState.pfnRegister ? netx_standin_tState.pfnRegister(ch) : 0;
}

NETX_RESULT PNS_APP_ProcessIndication(CHANNELINSTANCE* ch, uint8_t* p)
{
    ++netx_standin_tState.ulIndications;
    return netx_standin_tState.pfnIndication ? netx_standin_tState.pfnIndication(ch, p) : 0;
}

NETX_RESULT PNS_APP_ProcessConfirmation(CHANNELINSTANCE* ch, uint8_t* p)
{
    if (netx_standin_tState.pfnConfirmation)
        return netx_standin_tState.pfnConfirmation(ch, p);
    NETX_APP_T* app = nullptr;
    NETX_APP_GetApp(&app);
    const NETX_RESULT rcx = RCXV2_APP_HandleConfirmation(app, p);
    if (rcx != RCX_E_NOT_MINE)
        return rcx;
    return FILE_APP_HandleConfirmation(app, p);
}

NETX_RESULT PNS_APP_IsSupervised(uint32_t* flag)
{
    if (!flag)
        return NETX_E_NULL_ARGUMENT;
    *flag = netx_standin_tState.ulSupervised;
    return 0;
}

NETX_RESULT PNS_APP_IsAnyArInData(uint32_t* flag)
{
    if (!flag)
        return NETX_E_NULL_ARGUMENT;
    *flag = netx_standin_tState.ulArInData;
    return 0;
}

NETX_RESULT PNS_APP_GetReadyState(const void*, uint32_t* flag)
{
    if (!flag)
        return NETX_E_NULL_ARGUMENT;
    *flag = netx_standin_tState.ulReady;
    return 0;
}

NETX_RESULT PNS_USER_EvaluateOutputState(uint32_t present, uint32_t valid, uint32_t safeActive, uint32_t* apply)
{
    if (!apply)
        return NETX_E_NULL_ARGUMENT;
    *apply = !safeActive && (present == 0 || valid == 0);
    return 0;
}

NETX_RESULT NETX_USER_RestartOnWatchdog(uint32_t expired)
{
    ++netx_standin_tState.ulRestarts;
    netx_standin_tState.ulLastRestartFlag = expired;
    return 0;
}

NETX_RESULT NETX_USER_SetSupervision(uint32_t flag, void* pv, uint32_t source)
{
    if (!pv)
        return NETX_E_NULL_ARGUMENT;
    ++netx_standin_tState.ulSupervisionCalls;
    netx_standin_tState.ulLastSupervisionFlag = flag;
    netx_standin_tState.ulLastSupervisionSource = source;
    return 0;
}

NETX_RESULT NETX_CONFIG_GetStartupMode(NETX_CONFIG_STARTUP_MODE_T** mode)
{
    if (!mode)
        return NETX_E_NULL_ARGUMENT;
    *mode = &netx_standin_tState.tStartupMode;
    return 0;
}

} // extern "C"
