#pragma once
// The start-up of the netX host layer: every module of the layer
// initialised in a fixed order, the optional reset pulse, the wait for the
// serial DPM, the identification of what runs on the netX (ROM loader or
// firmware) from the DPM cookie, the channels' readiness, the protocol
// check, the PROFINET configuration, and the request to start the
// process-data exchange. Each step leaves a time-stamped entry in a small
// ring for diagnosis. All waits are busy waits on the millisecond tick.

#include "NetxApp.h"
#include "NetxTypes.h"
#include "cifxToolkit.h"

#include <stdint.h>

#define NETX_CONFIG_TIMING_ENTRIES 10u
#define NETX_CONFIG_TIMING_TEXT 20u
#define NETX_CONFIG_ADDITIONAL_RESULTS 6u

// Start-up codes (component 0x011).
#define NETX_E_CONFIG_SETUP_DEVICE 0xE0110002u
#define NETX_E_CONFIG_SYS_NOT_READY 0xE0110003u
#define NETX_E_CONFIG_COM_NOT_READY 0xE0110004u
#define NETX_E_CONFIG_PREPARATION 0xE0110006u
#define NETX_E_CONFIG_CONFIGURATION 0xE0110007u
#define NETX_E_CONFIG_NO_FIRMWARE 0xE0110008u
#define NETX_E_CONFIG_PROTOCOL 0xE0110009u
#define NETX_E_CONFIG_WINDOW 0xE011000Au
#define NETX_E_CONFIG_MODE 0xE011000Bu
#define NETX_E_CONFIG_PD_INIT 0xE011000Du
#define NETX_E_CONFIG_RCX_INIT 0xE011000Eu
#define NETX_E_CONFIG_FILE_INIT 0xE0110015u
#define NETX_E_CONFIG_TIMER_INIT 0xE0110016u
#define NETX_E_CONFIG_RESET 0xE0110017u
#define NETX_E_CONFIG_LOADER_RECORD 0xE0110018u
#define NETX_E_CONFIG_LOADER_IDENT 0xE0110019u
#define NETX_E_CONFIG_DPM_NOT_READY 0xE011001Au
#define NETX_E_CONFIG_NULL_CURSOR 0xE011001Cu
#define NETX_E_CONFIG_NULL_ARGUMENT 0xE011001Du
#define NETX_E_CONFIG_BOOTSTART 0xE011001Fu
#define NETX_E_CONFIG_NO_COOKIE 0xE0110020u
#define NETX_E_CONFIG_REGISTER_COM 0xE0110021u
#define NETX_E_CONFIG_REGISTER_SYS 0xE0110022u
#define NETX_E_CONFIG_REGISTER_CHANNELS_ONLY 0xE0110023u
#define NETX_E_CONFIG_IDENTITY 0xE0110024u
#define NETX_E_CONFIG_PNS_RESET 0xE0110025u
#define NETX_E_CONFIG_RECORD_RESET 0xE0110026u
#define NETX_E_CONFIG_APP_INIT 0xE011002Eu
#define NETX_E_CONFIG_USER_INIT 0xE011002Fu

// How long the start-up waits (ms).
#define NETX_CONFIG_DPM_READY_MS 2000u
#define NETX_CONFIG_COOKIE_MS 15000u
#define NETX_CONFIG_COM_READY_MS 2000u
#define NETX_CONFIG_APP_READY_MS 1000u
#define NETX_CONFIG_LOADER_WAIT_MS 1000u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct
{
    uint32_t ulTick;
    char szText[NETX_CONFIG_TIMING_TEXT]; // not terminated when full
} NETX_CONFIG_TIMING_ENTRY_T;

// The six further results of a start-up: the first and second
// application-ready request, withdrawing application-ready and switching
// the bus off (configuration failure), registering the application, and
// one that is always 0.
typedef struct
{
    NETX_RESULT atResult[NETX_CONFIG_ADDITIONAL_RESULTS];
} NETX_CONFIG_ADDITIONAL_RESULTS_T;

extern NETX_CONFIG_STARTUP_MODE_T netX_config_tStartupModeData;
extern NETX_CONFIG_TIMING_ENTRY_T netx_config_tInitTimingDiagnosis[NETX_CONFIG_TIMING_ENTRIES];
extern NETX_CONFIG_TIMING_ENTRY_T* netX_config_ptInitTimingDiagnosis;
extern uint32_t netX_config_pbDPM;
extern uint32_t netX_config_ulDPMSize;
extern uint8_t netX_config_tSystemInfoBlock[48];
extern uint8_t netX_config_tSystemStatusBlock[64];
extern uint8_t netX_config_tCommonStatusBlock[64];
extern uint8_t netX_config_tConfigWindow0[256];

// The whole start-up; null arguments give 0xE011001D.
NETX_RESULT NETX_CONFIG_Startup(const NETX_CONFIG_STARTUP_MODE_T* ptMode,
                                NETX_CONFIG_ADDITIONAL_RESULTS_T* ptAdditional);
// From the DPM wait to the request of the process-data exchange.
NETX_RESULT NETX_CONFIG_StartNetX(NETX_CONFIG_ADDITIONAL_RESULTS_T* ptAdditional);
// What answers at the DPM: identity 1 ("BOOT"), 2 ("netX") or 4 (nothing
// within 15 s), and the device instance set up for it.
NETX_RESULT NETX_CONFIG_IdentifyDpm(uint32_t ulBase, uint32_t ulSize);
NETX_RESULT NETX_CONFIG_GetStartupMode(NETX_CONFIG_STARTUP_MODE_T** pptMode);
NETX_RESULT NETX_CONFIG_GetDevInstance(DEVICEINSTANCE** pptDevice);
NETX_RESULT NETX_CONFIG_SetDpmLocation(uint32_t* pulBase, uint32_t* pulSize);
// Writes the tick and at most 20 text bytes into the entry at *pptCursor
// and moves the cursor on, from the tenth entry back to the first.
NETX_RESULT NETX_CONFIG_AddTimingEntry(NETX_CONFIG_TIMING_ENTRY_T** pptCursor, uint32_t ulTick, const char* pszText,
                                       uint32_t ulLength);

#ifdef __cplusplus
}
#endif
