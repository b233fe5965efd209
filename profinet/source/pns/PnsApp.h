#pragma once
// The PROFINET application's per-AR tables (ten ARs, all indexed by the
// position of the AR handle in the AR check table) and the report of an
// established connection to the runtime information.

#include "NetxTypes.h"

#include <stdint.h>

#define PNS_APP_MAX_AR 10u
#define PNS_APP_AR_CHECK_SIZE 291u
#define PNS_APP_PROTOCOL_CLASS 21u

#ifdef __cplusplus
extern "C" {
#endif

extern uint8_t pns_app_atARCheckData[PNS_APP_MAX_AR][PNS_APP_AR_CHECK_SIZE];
extern uint32_t pns_app_atConnectReqDoneData[PNS_APP_MAX_AR];
extern uint32_t pns_app_atARInData[PNS_APP_MAX_AR];
extern uint32_t pns_app_ulNoOfDataTableEntries;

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
