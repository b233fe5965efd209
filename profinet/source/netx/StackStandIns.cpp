/*
 * Keeps one shared record, netx_standin_tStack, of the restart and supervision calls and of the
 * start-up mode handed out. A supervision call is counted first and then passed to the hook if one
 * is set, whose result becomes the caller's.
 */
#include "StackStandIns.h"

#include "NetxSystem.h"

#include <cstring>

extern "C" {

NETX_STANDIN_STACK_T netx_standin_tStack;
NETX_RESULT (*netx_user_pfnSetSupervision)(uint32_t, uint32_t);

void netx_standin_reset(void)
{
    std::memset(&netx_standin_tStack, 0, sizeof netx_standin_tStack);
    netx_user_pfnSetSupervision = nullptr;
}

NETX_RESULT NETX_USER_RestartOnWatchdog(uint32_t expired)
{
    ++netx_standin_tStack.ulRestarts;
    netx_standin_tStack.ulLastRestartFlag = expired;
    return 0;
}

NETX_RESULT NETX_USER_SetSupervision(uint32_t flag, void* pv, uint32_t source)
{
    // Refused before counting, so ulSupervisionCalls covers accepted calls alone.
    if (!pv)
        return NETX_E_NULL_ARGUMENT;
    ++netx_standin_tStack.ulSupervisionCalls;
    netx_standin_tStack.ulLastSupervisionFlag = flag;
    netx_standin_tStack.ulLastSupervisionSource = source;
    return netx_user_pfnSetSupervision ? netx_user_pfnSetSupervision(flag, source) : 0;
}

NETX_RESULT NETX_CONFIG_GetStartupMode(NETX_CONFIG_STARTUP_MODE_T** mode)
{
    if (!mode)
        return NETX_E_NULL_ARGUMENT;
    *mode = &netx_standin_tStack.tStartupMode;
    return 0;
}

} // extern "C"
