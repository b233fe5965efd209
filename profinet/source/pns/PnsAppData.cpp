/*
 * Holds AR tables of the PROFINET application and looks up handles in them by linear search, the
 * first match winning. Master information goes out through a function pointer and is dropped while
 * none is set.
 */
#include "PnsApp.h"

#include "NetxSystem.h"

extern "C" {

uint8_t pns_app_atARCheckData[PNS_APP_MAX_AR][PNS_APP_AR_CHECK_SIZE];
uint32_t pns_app_atConnectReqDoneData[PNS_APP_MAX_AR];
uint32_t pns_app_atARInData[PNS_APP_MAX_AR];
uint32_t pns_app_ulNoOfDataTableEntries;
void (*pns_user_pfnUpdateMasterInfo)(uint32_t, const uint8_t*);

int32_t PNS_APP_FindArCheck(uint32_t handle)
{
    // Handle 0 would otherwise match the first unused, zero-filled row.
    if (handle == 0)
        return -1;
    for (uint32_t i = 0; i < PNS_APP_MAX_AR; ++i)
        if (netx_get_u32(pns_app_atARCheckData[i]) == handle)
            return static_cast<int32_t>(i);
    return -1;
}

int32_t PNS_APP_FindArInData(uint32_t handle)
{
    if (handle == 0)
        return -1;
    for (uint32_t i = 0; i < PNS_APP_MAX_AR; ++i)
        if (pns_app_atARInData[i] == handle)
            return static_cast<int32_t>(i);
    return -1;
}

void PNS_USER_UpdateMasterInfo(uint32_t index, const uint8_t* entry)
{
    if (pns_user_pfnUpdateMasterInfo)
        pns_user_pfnUpdateMasterInfo(index, entry);
}

} // extern "C"
