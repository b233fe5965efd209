#pragma once
// The PROFINET IO-device application: the handler of every indication and
// confirmation of the PROFINET stack class. It keeps one table entry per AR
// (ten ARs, all tables indexed by the position of the AR handle in the AR
// check table), answers each indication, maps DCP settings onto parameters,
// reports the protocol supervision, and hands AR establishment, check
// indications and records to the pull/plug and record modules.

#include "NetxApp.h"
#include "NetxTypes.h"

#include <stdint.h>

#define PNS_APP_MAX_AR 10u
#define PNS_APP_AR_CHECK_SIZE 291u
#define PNS_APP_PROTOCOL_CLASS 21u

#define PNS_IND_PARAM_END 0x1F0Eu
#define PNS_IND_RESET_FACTORY 0x1F18u
#define PNS_IND_SAVE_STATION_NAME 0x1F1Au
#define PNS_IND_START_BLINKING 0x1F1Eu
#define PNS_IND_STOP_BLINKING 0x1F20u
#define PNS_IND_AR_IN_DATA 0x1F28u
#define PNS_IND_APDU_STATUS 0x1F2Eu
#define PNS_IND_ASSET 0x1F3Eu
#define PNS_IND_SAVE_IP 0x1FB8u
#define PNS_IND_USER_ERROR 0x1FDCu
#define PNS_IND_EVENT_FLAGS 0x1FFEu
#define PNS_CNF_REGISTER_APP 0x2F11u

#define PNS_APP_E_COMMAND 0xE0B00002u
#define PNS_APP_E_NO_TAKER 0xE0B00007u
#define PNS_APP_E_USER_ERROR_1 0xE0B00009u
#define PNS_APP_E_USER_ERROR_2 0xE0B0000Au
#define PNS_APP_E_DCP_SIGNAL 0xE0B0000Bu
#define PNS_APP_E_TWO_TAKERS 0xE0B0000Du
#define PNS_APP_E_AR_TABLE_FULL 0xE0B00013u
#define PNS_APP_E_AR_UNKNOWN 0xE0B00014u
#define PNS_APP_W_AR_REPLACED 0xA0B00015u
#define PNS_APP_I_EVENT_FLAG 0x60B00008u
#define PNS_APP_I_DCP_REFUSED 0x60140003u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct
{
    uint32_t ulHandle;
    uint32_t ulStatus;
} PNS_APP_APDU_STATUS_T;

typedef struct
{
    uint32_t aulIndication[32]; // by the low five bits of the command
    uint32_t ulConfirmation;
    uint32_t ulRegisterCnf;
    uint32_t ulRegisterCnfError;
    uint32_t ulEventFlags;
    uint32_t ulEventTotal1;
    uint32_t ulEventTotal2;
} PNS_APP_PACKET_COUNTER_T;

extern uint8_t pns_app_atARCheckData[PNS_APP_MAX_AR][PNS_APP_AR_CHECK_SIZE];
extern uint32_t pns_app_atConnectReqDoneData[PNS_APP_MAX_AR];
extern uint8_t pns_app_atParamEndData[PNS_APP_MAX_AR][12];
extern uint32_t pns_app_atARInData[PNS_APP_MAX_AR];
extern PNS_APP_APDU_STATUS_T pns_app_tApduStatusChanged[PNS_APP_MAX_AR];
extern uint8_t pns_app_atARAbortData[PNS_APP_MAX_AR][8];
extern uint32_t pns_app_tUserErrorIndData[2];
extern uint32_t pns_app_btSupervised;
extern uint32_t pns_app_ulNoOfDataTableEntries;
extern PNS_APP_PACKET_COUNTER_T pns_app_tPacketCounter;
extern char pns_user_szPROFINETNameOfStationTemp[240];

NETX_RESULT PNS_APP_ProcessIndication(NETX_APP_T* ptApp, uint8_t* ptPacket);
NETX_RESULT PNS_APP_ProcessConfirmation(NETX_APP_T* ptApp, const uint8_t* ptPacket);
NETX_RESULT PNS_APP_Reset(void);
NETX_RESULT PNS_APP_IsSupervised(uint32_t* pbtSupervised);
NETX_RESULT PNS_APP_IsAnyArInData(uint32_t* pbtInData);
NETX_RESULT PNS_APP_GetReadyState(const void* ptStatusBlock, uint32_t* pbtNew);
NETX_RESULT PNS_USER_EvaluateOutputState(uint32_t ulPresent, uint32_t ulValid, uint32_t ulSafeValuesActive,
                                         uint32_t* pbtApply);
NETX_RESULT PNS_USER_HandleDcpSignal(uint32_t ulValue, uint32_t ulOn);

// Index of an AR handle in the AR check table, -1 when absent (0 is never
// a handle).
int32_t PNS_APP_FindArCheck(uint32_t ulHandle);
// Index of an AR handle in the in-data table, -1 when absent.
int32_t PNS_APP_FindArInData(uint32_t ulHandle);

// Reports an established connection (AR index, its AR check entry) to the
// runtime information; hands it to the installed receiver (none until the
// runtime files are attached).
void PNS_USER_UpdateMasterInfo(uint32_t ulArIndex, const uint8_t* pbArCheckEntry);
extern void (*pns_user_pfnUpdateMasterInfo)(uint32_t, const uint8_t*);

#ifdef __cplusplus
}
#endif
