/*
 * Starts the netX host layer and drives its cyclic work, turning the results of lower modules into
 * this layer's codes. A start checks the parameter list, stores the mode and runs the
 * initialisation. The cyclic steps then exchange process data only at identity 2, the same value
 * that selects the watchdog call. The latest process-data and mailbox results stay in globals
 * beside the recorded errors. A watchdog expiry goes back through the same start path, and a
 * failed restart makes the process signal itself to end.
 */
#include "NetxUser.h"

#include "NetxApp.h"
#include "NetxConfig.h"
#include "NetxFile.h"
#include "NetxPlatform.h"
#include "NetxSystem.h"
#include "NetxTrack.h"
#include "ParamStore.h"
#include "PnsPullPlug.h"

#include <csignal>
#include <unistd.h>

namespace {

// Component 0x014: the stack entry points.
const NETX_FACILITY_ID kFacInit = 0x01401000u;
const NETX_FACILITY_ID kFacStep = 0x01402000u;
const NETX_FACILITY_ID kFacSupervise = 0x01403000u;
const NETX_FACILITY_ID kFacPd = 0x01404000u;
const NETX_FACILITY_ID kFacPacket = 0x01405000u;
const NETX_FACILITY_ID kFacRestart = 0x01406000u;

// Start-up mode record as the last start was given it.
NETX_CONFIG_STARTUP_MODE_T gStartupMode;

// Set by a failed restart after a watchdog expiry.
uint32_t gRestartFailed;

// A non-zero result of a lower step, folded into this layer's code of its
// severity.
NETX_RESULT fold(NETX_RESULT rc, NETX_RESULT error, NETX_RESULT warning, NETX_RESULT information)
{
    // The top two bits carry the severity: 0xA010001D >> 30 is 2, a warning; 0x6010001E gives 1,
    // information; 0xE010000D gives 3 and takes the default. A non-zero result with both bits
    // clear counts as an error too.
    switch (rc >> 30) {
    case 2:
        return warning;
    case 1:
        return information;
    default:
        return error;
    }
}

} // namespace

extern "C" {

NETX_CONFIG_ADDITIONAL_RESULTS_T netX_user_tNetXAdditionalInitReturnValues;
uint32_t netX_user_ulTimeTickNetXIdentityStart;
// The two process-data results are kept folded, the polling result raw, as the mailbox poll
// returned it.
NETX_RESULT netX_user_tNetXErrorCodeProcessDataHandlerPdIn;
NETX_RESULT netX_user_tNetXErrorCodeProcessDataHandlerPdOut;
NETX_RESULT netX_user_tNetXErrorCodePacketHandlerPolling;
uint32_t netX_user_ulInterruptFailures;

NETX_RESULT NETX_USER_Init(const NETX_CONFIG_STARTUP_MODE_T* mode)
{
    // Comes before the null check, so the system services are up when that check records its
    // error. A failure of this call itself is returned without a record here.
    const NETX_RESULT sys = NETX_SYSTEM_Init();
    if (sys != 0)
        return sys;
    if (!mode)
        return NETX_SYSTEM_RecordError(NETX_E_USER_NULL_STARTUP_MODE, kFacInit | 1, 0, 0, 0);
    netX_user_ulInterruptFailures = 0;
    NETX_USER_ClearSupervision();
    if (!NETX_PLATFORM_Init())
        return NETX_SYSTEM_RecordError(NETX_E_USER_BRIDGE_INIT, kFacInit | 2, 0, 0, 0);
    const NETX_RESULT rc = NETX_CONFIG_Startup(mode, &netX_user_tNetXAdditionalInitReturnValues);
    // The first non-zero further result takes precedence over rc: even when the start-up itself
    // gives 0, it is recorded as 0xE011000C with its index and its own value.
    for (uint32_t i = 0; i < NETX_CONFIG_ADDITIONAL_RESULTS; ++i) {
        const NETX_RESULT further = netX_user_tNetXAdditionalInitReturnValues.atResult[i];
        if (further != 0)
            return NETX_SYSTEM_RecordError(NETX_E_USER_ADDITIONAL_RESULT, kFacInit | 3, 0, static_cast<uint8_t>(i),
                                           further);
    }
    return rc;
}

NETX_RESULT NETX_USER_StartStack(uint32_t configurationMode, uint32_t resetRequest, uint32_t resetArgument,
                                 uint32_t startProcessData, uint32_t bootStartRequest, uint32_t reserved)
{
    initNetXTrack();
    // A refused list ends the start with the check's own code, before the mode is stored or any
    // initialisation runs.
    const uint32_t check = PARAM_APP_ValidateParameterList();
    if (check != 0)
        return check;
    // Static storage keeps the record alive after this call returns, which a local would not.
    gStartupMode = {configurationMode, resetRequest, resetArgument, startProcessData, bootStartRequest, reserved};
    return NETX_USER_Init(&gStartupMode);
}

NETX_RESULT NETX_USER_Supervise(void)
{
    if (netX_system_eIdentity == 2) {
        uint32_t expired = 0;
        const NETX_RESULT rc = NETX_APP_HostWatchdog(1, &expired);
        return rc ? NETX_SYSTEM_RecordError(NETX_E_USER_WATCHDOG, kFacSupervise | 1, 0, 0, rc) : 0;
    }
    // The timeout applies only while the identity is still 0: at exactly 15000 ms nothing happens,
    // at 15001 ms identity 6 is set.
    if (netX_system_eIdentity == 0
        && NETX_SYSTEM_GetMsTick() - netX_user_ulTimeTickNetXIdentityStart > NETX_USER_IDENTITY_TIMEOUT_MS)
        NETX_SYSTEM_SetIdentity(6);
    return 0;
}

NETX_RESULT NETX_USER_ProcessDataStep(uint32_t direction)
{
    // Returning here leaves the stored result of the last real exchange in that direction
    // untouched.
    if (netX_system_eIdentity != 2)
        return NETX_SYSTEM_RecordError(NETX_W_USER_NOT_RUNNING, kFacPd | 1, 0, 0, netX_system_eIdentity);
    const NETX_RESULT rc = NETX_APP_ProcessDataHandler(direction);
    const NETX_RESULT folded = rc ? fold(rc, NETX_E_USER_PD, NETX_W_USER_PD, NETX_I_USER_PD) : 0;
    // Direction 0 is input; any other value is filed as output.
    if (direction == 0)
        netX_user_tNetXErrorCodeProcessDataHandlerPdIn = folded;
    else
        netX_user_tNetXErrorCodeProcessDataHandlerPdOut = folded;
    return folded ? NETX_SYSTEM_RecordError(folded, kFacPd | 2, 0, static_cast<uint8_t>(direction), rc) : 0;
}

NETX_RESULT NETX_USER_PacketStep(void)
{
    // Polled whatever the identity is, unlike the process data.
    const NETX_RESULT rc = NETX_APP_PollMailboxes();
    netX_user_tNetXErrorCodePacketHandlerPolling = rc;
    if (rc == 0)
        return 0;
    return NETX_SYSTEM_RecordError(fold(rc, NETX_E_USER_MBX, NETX_W_USER_MBX, NETX_I_USER_MBX), kFacPacket | 1, 0,
                                   0, rc);
}

NETX_RESULT NETX_USER_CyclicStep(uint32_t step)
{
    switch (step) {
    case 0:
        // Each part records its own failures; the pull/plug step's result is
        // the step's.
        NETX_USER_Supervise();
        NETX_USER_ProcessDataStep(0);
        NETX_USER_PacketStep();
        FILE_APP_Poll(nullptr);
        return PNS_PULLPLUG_APP_StateMachine();
    case 1:
        // The result is not passed on to the caller; after a real exchange it can be read from the
        // PdOut global.
        NETX_USER_ProcessDataStep(1);
        return 0;
    default:
        return NETX_SYSTEM_RecordError(NETX_E_USER_STEP, kFacStep | 1, 0, 0, step);
    }
}

NETX_RESULT NETX_USER_RestartOnWatchdog(uint32_t expired)
{
    if (expired != 1)
        return 0;
    // Any non-zero result, a warning or information included, counts as a failed restart here.
    const NETX_RESULT rc = NETX_USER_StartStack(0, 1, 1, 1, 0, 0);
    if (rc == 0)
        return 0;
    NETX_SYSTEM_RecordError(rc, kFacRestart | 1, 0, 0, 0);
    // Without a running stack the gateway has nothing to serve: its signal
    // handling ends the program, which then reports the failure.
    gRestartFailed = 1;
    // The flag has to be set first, because the signal can be handled before kill returns; whoever
    // then asks NETX_USER_RestartFailed already sees 1. Nothing resets the flag, so it stays 1
    // until the process ends.
    kill(getpid(), SIGTERM);
    return rc;
}

uint32_t NETX_USER_RestartFailed(void)
{
    return gRestartFailed;
}

} // extern "C"
