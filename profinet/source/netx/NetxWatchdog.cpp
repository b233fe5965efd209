// The host watchdog: the host copies the netX's trigger value back every
// cyclic step; a value that stops changing for a second means the netX
// hangs, which ends the supervision and restarts the stack.
#include "NetxApp.h"

#include "NetxAppInternal.h"
#include "NetxConfig.h"
#include "NetxSystem.h"
#include "NetxUser.h"

using namespace netx_app;

namespace {

const uint32_t kSupervisionHostWatchdog = 0xFFF0u;
const uint32_t kWatchdogLimitMs = 1000u;
const uint16_t kWatchdogNotRunningLimit = 10u;

uint32_t gSupervisionToken; // the non-null pointer the supervision call takes

// Keeps the layer's own flag and the state given to NETX_USER_SetSupervision the same; change
// supervision through here.
void setSupervised(uint32_t flag)
{
    netX_app_btSupervised = flag;
    NETX_USER_SetSupervision(flag, &gSupervisionToken, kSupervisionHostWatchdog);
}

} // namespace

extern "C" {

NETX_RESULT NETX_APP_HostWatchdog(uint32_t enable, uint32_t* expired)
{
    CHANNELINSTANCE* ch = commChannel();
    if (!ch) {
        if (expired)
            *expired = 0;
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacWatchdog | 1, 0, 0, 0);
    }
    // Without a place for the result, supervision is still switched on before the error is
    // recorded.
    if (!expired) {
        setSupervised(1);
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacWatchdog | 2, 0, 0, 0);
    }
    NETX_CONFIG_STARTUP_MODE_T* mode = nullptr;
    NETX_CONFIG_GetStartupMode(&mode);
    // In this configuration mode the watchdog is not triggered at all: the step reports "not
    // expired" and leaves the times and counters alone.
    if (enable == 1 && mode && mode->ulConfigurationMode == 1) {
        *expired = 0;
        setSupervised(1);
        return 0;
    }
    uint32_t value = 0;
    const int32_t rc = DEV_TriggerWatchdog(ch, &value);
    if (rc == CIFX_DEV_NOT_RUNNING) {
        if (netX_app_usWatchdogCount < 0xFFFF)
            ++netX_app_usWatchdogCount;
        // From the eleventh "not running" in a row the value is pinned to 1. A value of 0 counts
        // as alive below, so without this a netX that had not delivered a value would not expire.
        if (netX_app_usWatchdogCount > kWatchdogNotRunningLimit)
            netX_app_ulHostWdgTriggerValue = 1;
    } else {
        // Other errors end the run of "not running" but keep the old value, so the time limit goes
        // on running.
        netX_app_usWatchdogCount = 0;
        if (rc == CIFX_NO_ERROR)
            netX_app_ulHostWdgTriggerValue = value;
    }
    const uint32_t now = NETX_SYSTEM_GetMsTick();
    netX_app_ulCurrentTime = now;
    const uint32_t v = netX_app_ulHostWdgTriggerValue;
    if (v != netX_app_ulHostWdgTriggerValuePrevious || v == 0) {
        netX_app_ulHostWdgTriggerValuePrevious = v;
        netX_app_ulHostWdgTimeUpdated = now;
        // With the last change at 5000, a step at 6000 still passes and one at 6001 expires.
        netX_app_btNetxWdgExpired = 0;
    } else if (now - netX_app_ulHostWdgTimeUpdated > kWatchdogLimitMs) {
        netX_app_btNetxWdgExpired = 1;
    }
    *expired = netX_app_btNetxWdgExpired;
    // The restart is requested again on each step that finds the flag still set.
    if (netX_app_btNetxWdgExpired)
        NETX_USER_RestartOnWatchdog(1);
    setSupervised(netX_app_btNetxWdgExpired ? 0 : 1);
    return 0;
}

} // extern "C"
