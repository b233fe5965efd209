/*
 * Answers the PROFINET application's calls from the one shared record netx_standin_tPns.
 * Registration, indication and confirmation go to an installed function if there is one, and the
 * state queries copy a field out. A null result pointer gives an error code that is returned
 * without being recorded in the event log.
 */
#include "PnsStandIns.h"

#include "NetxFile.h"
#include "NetxRcx.h"
#include "NetxSystem.h"

extern "C" {

// By default supervised, data exchange and ready all answer 1.
NETX_STANDIN_PNS_T netx_standin_tPns = {1, 1, 1, 0, 0, nullptr, nullptr, nullptr};

NETX_RESULT PNS_APP_RegisterApplication(CHANNELINSTANCE* ch)
{
    ++netx_standin_tPns.ulRegistrations;
    return netx_standin_tPns.pfnRegister ? netx_standin_tPns.pfnRegister(ch) : 0;
}

NETX_RESULT PNS_APP_ProcessIndication(NETX_APP_T* app, uint8_t* p)
{
    ++netx_standin_tPns.ulIndications;
    return netx_standin_tPns.pfnIndication ? netx_standin_tPns.pfnIndication(app, p) : 0;
}

NETX_RESULT PNS_APP_ProcessConfirmation(NETX_APP_T* app, const uint8_t* p)
{
    if (netx_standin_tPns.pfnConfirmation)
        return netx_standin_tPns.pfnConfirmation(app, p);
    // The rcX services come first. Only RCX_E_NOT_MINE passes the packet on to the file services;
    // any other result, errors included, is final.
    const NETX_RESULT rcx = RCXV2_APP_HandleConfirmation(app, p);
    if (rcx != RCX_E_NOT_MINE)
        return rcx;
    return FILE_APP_HandleConfirmation(app, p);
}

NETX_RESULT PNS_APP_IsSupervised(uint32_t* flag)
{
    if (!flag)
        return NETX_E_NULL_ARGUMENT;
    *flag = netx_standin_tPns.ulSupervised;
    return 0;
}

NETX_RESULT PNS_APP_IsAnyArInData(uint32_t* flag)
{
    if (!flag)
        return NETX_E_NULL_ARGUMENT;
    *flag = netx_standin_tPns.ulArInData;
    return 0;
}

NETX_RESULT PNS_APP_GetReadyState(const void*, uint32_t* flag)
{
    if (!flag)
        return NETX_E_NULL_ARGUMENT;
    *flag = netx_standin_tPns.ulReady;
    return 0;
}

NETX_RESULT PNS_USER_EvaluateOutputState(uint32_t present, uint32_t valid, uint32_t safeActive, uint32_t* apply)
{
    if (!apply)
        return NETX_E_NULL_ARGUMENT;
    *apply = !safeActive && (present == 0 || valid == 0);
    return 0;
}

} // extern "C"
