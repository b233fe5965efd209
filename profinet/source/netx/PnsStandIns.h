#pragma once
// Calls from the mailbox and process-data module into the PROFINET
// application, which comes with its own module. Until then these are
// doubles (PnsStandIns.cpp, which goes when the application lands; the
// declarations match the application's): each answers from
// netx_standin_tPns, and a test may install a function of its own.

#include "NetxApp.h"
#include "NetxTypes.h"
#include "cifxToolkit.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Registers the PROFINET application with the channel (default 0).
NETX_RESULT PNS_APP_RegisterApplication(CHANNELINSTANCE* ptChannel);
// Indications of the PROFINET stack (default: 0, nothing answered).
NETX_RESULT PNS_APP_ProcessIndication(NETX_APP_T* ptApp, uint8_t* ptPacket);
// Confirmations on the communication channel (default: offered to the rcX
// and the file services; 0 when one takes it, else 0xE0500012).
NETX_RESULT PNS_APP_ProcessConfirmation(NETX_APP_T* ptApp, const uint8_t* ptPacket);
// Protocol supervision and data state.
NETX_RESULT PNS_APP_IsSupervised(uint32_t* pbtSupervised);
NETX_RESULT PNS_APP_IsAnyArInData(uint32_t* pbtInData);
NETX_RESULT PNS_APP_GetReadyState(const void* ptStatusBlock, uint32_t* pbtNew);
// Whether substitute values apply: 1 while they are not active and the
// data is absent or invalid.
NETX_RESULT PNS_USER_EvaluateOutputState(uint32_t ulPresent, uint32_t ulValid, uint32_t ulSafeValuesActive,
                                         uint32_t* pbtApply);

typedef struct
{
    uint32_t ulSupervised;
    uint32_t ulArInData;
    uint32_t ulReady;
    uint32_t ulRegistrations;
    uint32_t ulIndications;
    NETX_RESULT (*pfnIndication)(NETX_APP_T*, uint8_t*);
    NETX_RESULT (*pfnConfirmation)(NETX_APP_T*, const uint8_t*);
    NETX_RESULT (*pfnRegister)(CHANNELINSTANCE*);
} NETX_STANDIN_PNS_T;

extern NETX_STANDIN_PNS_T netx_standin_tPns;

#ifdef __cplusplus
}
#endif
