#pragma once
// Calls from the mailbox and process-data module into the stack entry points
// and the start-up, which come with the gateway program. Until then these are
// doubles (StackStandIns.cpp): they record their calls in
// netx_standin_tStack, and a receiver may be installed for the supervision.

#include "NetxApp.h"
#include "NetxTypes.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Restarts the stack after an expired host watchdog (default: counts).
NETX_RESULT NETX_USER_RestartOnWatchdog(uint32_t ulExpired);
// Supervision flag of a source (default: counts, keeps the last values,
// hands the call to the installed receiver).
NETX_RESULT NETX_USER_SetSupervision(uint32_t ulFlag, void* pvUnused, uint32_t ulSource);
extern NETX_RESULT (*netx_user_pfnSetSupervision)(uint32_t ulFlag, uint32_t ulSource);
// The start-up's mode record (default: a record of zeros a test may set).
NETX_RESULT NETX_CONFIG_GetStartupMode(NETX_CONFIG_STARTUP_MODE_T** pptMode);

typedef struct
{
    uint32_t ulRestarts;
    uint32_t ulLastRestartFlag;
    uint32_t ulSupervisionCalls;
    uint32_t ulLastSupervisionFlag;
    uint32_t ulLastSupervisionSource;
    NETX_CONFIG_STARTUP_MODE_T tStartupMode;
} NETX_STANDIN_STACK_T;

extern NETX_STANDIN_STACK_T netx_standin_tStack;
// The doubles' records back to their defaults, no receiver installed.
void netx_standin_reset(void);

#ifdef __cplusplus
}
#endif
