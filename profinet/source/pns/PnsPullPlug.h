#pragma once
// Which pluggable modules exist on the network: the table of plugged
// modules that the controller's check indications fill, their offsets in
// the cyclic data, the process-data mappings built from them, and the state
// machine that reports pulls and plugs to the stack one request at a time and
// answers the held AR indications when done.

#include "NetxApp.h"
#include "NetxDpmLayout.h"
#include "NetxTypes.h"
#include "PnsModuleTable.h"
#include "cifxToolkit.h"

#include <stdint.h>

#define PNS_PULLPLUG_MAX_PLUGGED 128u
#define PNS_PULLPLUG_MAX_MAPPED 99u
#define PNS_PULLPLUG_CNF_TIMEOUT_MS 5000u

#define PNS_IND_AR_CHECK 0x1F14u
#define PNS_IND_CHECK 0x1F16u
#define PNS_IND_AR_ABORT 0x1F2Au
#define PNS_IND_CONNECT_REQ_DONE 0x1FD4u
#define PNS_PULL_REQ 0x1F06u
#define PNS_PLUG_REQ 0x1F08u
#define PNS_PULL_CNF 0x1F07u
#define PNS_PLUG_CNF 0x1F09u
#define PNS_CNF_1F0B 0x1F0Bu

#define PNS_PULLPLUG_I_NO_PLACE 0x61210003u
#define PNS_PULLPLUG_I_NO_MODULE 0x61210004u
#define PNS_PULLPLUG_I_NOT_PLUGGED 0x61210005u
#define PNS_PULLPLUG_W_MODULE_STATE 0xA1210001u
#define PNS_PULLPLUG_W_ADD 0xA1210002u
#define PNS_PULLPLUG_E_CNF_TIMEOUT 0xE1210006u
#define PNS_PULLPLUG_E_AR_CHECKS_WAITING 0xE1210007u
#define PNS_PULLPLUG_E_NOT_MINE 0xE1200000u
#define PNS_E_TOO_MANY_MAPPED 0xE0B00005u

// Offsets of the check indication's fields after the packet header.
#define PNS_CHECK_API 4u
#define PNS_CHECK_SLOT 8u
#define PNS_CHECK_SUBSLOT 12u
#define PNS_CHECK_MODULE_IDENT 16u
#define PNS_CHECK_MODULE_STATE 20u
#define PNS_CHECK_SUBMODULE_IDENT 22u
#define PNS_CHECK_SUBMODULE_STATE 26u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct
{
    uint32_t ulState;
    uint32_t ulRequest; // 0 none, 1 pull the old modules, 2 plug the current ones
    uint32_t ulReserved;
    uint32_t ulCurrent; // entry being walked
    uint32_t ulEnd;     // end of the table being walked
    uint32_t ulNextState; // where a confirmation (or its time-out) leads from state 11
    uint32_t ulWaitSince; // tick when state 11 began
} PNS_PULLPLUG_STATE_MACHINE_T;

typedef struct
{
    uint32_t ulArCheck;
    uint32_t ulArAbort;
    uint32_t ulConnectReqDone;
    uint32_t ulCheck;
    uint32_t ulCheckAnsweredAtOnce;
    uint32_t ulPullSent;
    uint32_t ulPlugSent;
    uint32_t ulSendFailed;
    uint32_t ulPullCnf;
    uint32_t ulPlugCnf;
    uint32_t ulCnfError;
    uint32_t ulCnfLate;
    uint32_t ulCnf1F0B;
    uint32_t ulCnfTimeout;
} PNS_PULLPLUG_PACKET_COUNTER_T;

extern PNS_USER_MODULE_DATA_T pns_pullplug_app_tPluggedModules[PNS_PULLPLUG_MAX_PLUGGED];
extern uint32_t pns_pullplug_app_ulNumberPluggedModules;
extern PNS_USER_MODULE_DATA_T pns_pullplug_app_tOldPluggedModules[PNS_PULLPLUG_MAX_PLUGGED];
extern uint32_t pns_pullplug_app_ulNumberOldPluggedModules;
extern PNS_PULLPLUG_STATE_MACHINE_T pns_pullplug_app_tConfigurationStateMachine;
extern uint32_t pns_pullplug_app_btHandleCheckIndications;
extern uint8_t pns_pullplug_app_tARCheckIndicationPkt[NETX_PACKET_MAX];
extern uint8_t pns_pullplug_app_tConnectReqDoneIndicationPkt[NETX_PACKET_MAX];
extern uint8_t pns_pullplug_app_tCheckIndicationPkt[NETX_PACKET_MAX];
extern PNS_PULLPLUG_PACKET_COUNTER_T pns_pullplug_app_tPacketCounter;

NETX_RESULT PNS_PULLPLUG_APP_Reset(void);
NETX_RESULT PNS_APP_PlugFixedModules(void);
NETX_RESULT PNS_PULLPLUG_APP_AddModule(uint32_t ulTableIndex, uint32_t* pulPlace);
NETX_RESULT PNS_APP_SetupAllMappings(CHANNELINSTANCE* ptChannel);
NETX_RESULT PNS_APP_SetupProcessDataMapping(CHANNELINSTANCE* ptChannel, uint32_t ulDirection);
NETX_RESULT PNS_PULLPLUG_APP_ProcessIndication(NETX_APP_T* ptApp, uint8_t* ptPacket);
NETX_RESULT PNS_PULLPLUG_APP_ProcessConfirmation(NETX_APP_T* ptApp, const uint8_t* ptPacket);
NETX_RESULT PNS_PULLPLUG_APP_StateMachine(void);

#ifdef __cplusplus
}
#endif
