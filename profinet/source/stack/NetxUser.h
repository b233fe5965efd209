#pragma once
// The top of the netX host layer: the two entry points the gateway calls
// (start the stack once, then one cyclic step before and one after the copy
// of the process-image values), the supervision state the PROFINET
// parameters report, the stack restart after an expired netX watchdog and
// the firmware-version report. Everything runs on the gateway's main thread.

#include "NetxConfig.h"
#include "NetxTypes.h"

#include <stdint.h>

// Codes of the entry points (component 0x014) and the folded codes of the
// mailbox and process-data steps (component 0x010).
#define NETX_E_USER_NULL_STARTUP_MODE 0xE0140000u
#define NETX_E_USER_CHASSIS_MAC 0xE0140001u
#define NETX_I_USER_PARAM_WRITE 0x60140003u
#define NETX_E_USER_BRIDGE_INIT 0xE0140007u
#define NETX_E_USER_ADDITIONAL_RESULT 0xE011000Cu
#define NETX_W_USER_NOT_RUNNING 0xA0100021u
#define NETX_E_USER_WATCHDOG 0xE010000Cu
#define NETX_E_USER_PD 0xE010000Du
#define NETX_W_USER_PD 0xA010001Du
#define NETX_I_USER_PD 0x6010001Eu
#define NETX_E_USER_MBX 0xE010000Eu
#define NETX_W_USER_MBX 0xA010001Fu
#define NETX_I_USER_MBX 0x60100020u
#define NETX_E_USER_STEP 0xE0B08000u
#define NETX_E_USER_UNSUPPORTED_SOURCE 0xE0000003u
#define NETX_E_USER_SELECTOR 0xE3FF0009u

// Supervision sources.
#define NETX_USER_SOURCE_HOST_WATCHDOG 0xFFF0u
#define NETX_USER_SOURCE_PROTOCOL 21u

// The identity turns 6 when it is still 0 this long after the
// identification started.
#define NETX_USER_IDENTITY_TIMEOUT_MS 15000u

#ifdef __cplusplus
extern "C" {
#endif

extern uint32_t netX_user_btSupervisedNetxApp;
extern uint32_t netX_user_btSupervisedProtocol;
extern uint32_t netX_user_btSupervised;
extern uint32_t netX_user_ulTimeTickNetXIdentityStart;
extern NETX_RESULT netX_user_tNetXErrorCodeProcessDataHandlerPdIn;
extern NETX_RESULT netX_user_tNetXErrorCodeProcessDataHandlerPdOut;
extern NETX_RESULT netX_user_tNetXErrorCodePacketHandlerPolling;
extern uint8_t FwVersion[8];
extern NETX_CONFIG_ADDITIONAL_RESULTS_T netX_user_tNetXAdditionalInitReturnValues;

// Starts (or restarts) the netX stack: the track, the parameter list's
// check, then the whole start-up. The gateway calls it once with
// (0, 1, 1, 1, 0, 0) and decides by the result's severity bits.
NETX_RESULT NETX_USER_StartStack(uint32_t ulConfigurationMode, uint32_t ulResetRequest, uint32_t ulResetArgument,
                                 uint32_t ulStartProcessData, uint32_t ulBootStartRequest, uint32_t ulReserved);
// Step 0 before the copy of the values (watchdog, input, mailboxes, file
// services, pull/plug), step 1 after it (output); others 0xE0B08000.
NETX_RESULT NETX_USER_CyclicStep(uint32_t ulStep);
// The start behind NETX_USER_StartStack: system services, bridge, start-up.
NETX_RESULT NETX_USER_Init(const NETX_CONFIG_STARTUP_MODE_T* ptMode);
// The parts of cyclic step 0 and the output step.
NETX_RESULT NETX_USER_Supervise(void);
NETX_RESULT NETX_USER_ProcessDataStep(uint32_t ulDirection);
NETX_RESULT NETX_USER_PacketStep(void);
// A source's supervision flag (0xFFF0 host watchdog, 21 protocol stack);
// pvUnused must not be null.
NETX_RESULT NETX_USER_SetSupervision(uint32_t ulFlag, void* pvUnused, uint32_t ulSource);
// The firmware identification's version words (channel id 0 the
// communication channel, 0xFFFFFFFF the system channel).
NETX_RESULT NETX_USER_SetStackVersion(int32_t lChannelId, const uint8_t* pbFirmwareIdent);
// The six bytes of the chassis MAC address parameter, in a module buffer.
NETX_RESULT NETX_USER_GetChassisMac(uint8_t** ppbMac, uint32_t ulChannel);
// Restarts the stack when ulExpired is 1; a failed restart ends the program
// (SIGTERM to itself) and is remembered for the exit code.
NETX_RESULT NETX_USER_RestartOnWatchdog(uint32_t ulExpired);
// 1 once a restart after a watchdog expiry failed: the program's end is then
// a failure, whatever the signal that ended its loop says.
uint32_t NETX_USER_RestartFailed(void);
// Before a (re)start clears the supervision flags: a supervised connection
// is reported lost first, so the connection state never outlives the AR.
NETX_RESULT NETX_USER_ClearSupervision(void);

#ifdef __cplusplus
}
#endif
