#pragma once
// Calls from the mailbox and process-data module into the PROFINET
// application, the stack entry points and the start-up, which come later.
// Until they exist these are doubles: each answers as described below, and
// a test may install a function of its own (netx_standin_*). Each double
// goes when the real function lands.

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
NETX_RESULT PNS_APP_ProcessIndication(CHANNELINSTANCE* ptChannel, uint8_t* ptPacket);
// Confirmations on the communication channel (default: offered to the rcX
// and the file services; 0 when one takes it, else 0xE0500012).
NETX_RESULT PNS_APP_ProcessConfirmation(CHANNELINSTANCE* ptChannel, uint8_t* ptPacket);
// Protocol supervision and data state (defaults from netx_standin_tState).
NETX_RESULT PNS_APP_IsSupervised(uint32_t* pulFlag);
NETX_RESULT PNS_APP_IsAnyArInData(uint32_t* pulFlag);
NETX_RESULT PNS_APP_GetReadyState(const void* ptStatusBlock, uint32_t* pulFlag);
// Whether substitute values apply: 1 while they are not active and the
// data is absent or invalid.
NETX_RESULT PNS_USER_EvaluateOutputState(uint32_t ulPresent, uint32_t ulValid, uint32_t ulSafeValuesActive,
                                         uint32_t* pulApply);
// Restarts the stack after an expired host watchdog (default: counts).
NETX_RESULT NETX_USER_RestartOnWatchdog(uint32_t ulExpired);
// Supervision flag of a source (default: counts, keeps the last values).
NETX_RESULT NETX_USER_SetSupervision(uint32_t ulFlag, void* pvUnused, uint32_t ulSource);
// The start-up's mode record (default: a record of zeros a test may set).
NETX_RESULT NETX_CONFIG_GetStartupMode(NETX_CONFIG_STARTUP_MODE_T** pptMode);

typedef struct
{
    uint32_t ulSupervised;
    uint32_t ulArInData;
    uint32_t ulReady;
    uint32_t ulRegistrations;
    uint32_t ulIndications;
    uint32_t ulRestarts;
    uint32_t ulLastRestartFlag;
    uint32_t ulSupervisionCalls;
    uint32_t ulLastSupervisionFlag;
    uint32_t ulLastSupervisionSource;
    NETX_CONFIG_STARTUP_MODE_T tStartupMode;
    NETX_RESULT (*pfnIndication)(CHANNELINSTANCE*, uint8_t*);
    NETX_RESULT (*pfnConfirmation)(CHANNELINSTANCE*, uint8_t*);
    NETX_RESULT (*pfnRegister)(CHANNELINSTANCE*);
} NETX_STANDIN_STATE_T;

extern NETX_STANDIN_STATE_T netx_standin_tState;
// Back to the defaults: supervised, an AR in data, data always new.
void netx_standin_reset(void);

#ifdef __cplusplus
}
#endif
