#pragma once
// What the gateway declares to the PROFINET stack on the netX: the module
// table and its checks, the registration of the application, the stack
// configuration (device identity and the fixed submodules), the further
// identity settings, and the asset-management record.

#include "NetxTypes.h"
#include "PnsModuleTable.h"
#include "cifxToolkit.h"

#include <stdint.h>

#define PNS_REGISTER_APP_REQ 0x2F10u
#define PNS_SET_CONFIGURATION_REQ 0x1FE2u
#define PNS_SET_OEM_PARAMETERS_REQ 0x1FE8u
#define PNS_PACKET_DATA_MAX 1556u
#define PNS_ASSET_RECORD_SIZE 336u
#define PNS_CONFIG_HEAD 600u
#define PNS_CONFIG_SUBMODULE 40u
#define PNS_CONFIG_MAX_FIXED 64u
#define PNS_CONFIG_MAX_API 4u

#define PNS_E_FIXED_ENTRIES 0xE0B00001u
#define PNS_E_DATA_TYPE 0xE0B00004u
#define PNS_E_HEAD_STATION 0xE0B00006u
#define PNS_E_TABLE_CHECK 0xE0B00010u
#define PNS_E_COUNT_ZERO 0xE0B00011u
#define PNS_E_COUNT_MISMATCH 0xE0B00012u
#define PNS_E_API_GROUPS 0xE0B00019u
#define PNS_E_IDENTITY_READ 0xE0140001u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct
{
    uint32_t ulConstant; // 1000
    uint32_t ulInputDataLength;
    uint32_t ulOutputDataLength;
    uint32_t ulVendorId;
    uint32_t ulDeviceId;
    char szNameOfStation[240]; // stays empty
    char szDeviceType[26];     // 25 characters
    char szOrderId[21];        // 20 characters
    uint16_t usHwRevision;
    uint8_t bSwRevisionFunctionalEnhancement;
    uint8_t bSwRevisionBugFix;
    uint8_t bSwRevisionInternalChange;
    uint8_t bSwRevisionPrefix;
    uint16_t usInstanceId;
} PNS_USER_DEVICE_IDENTITY_T;

// Selector 1: the plugged modules; any other: the module table.
uint32_t PNS_USER_GetModuleCount(uint32_t ulSelector);
PNS_USER_MODULE_DATA_T* PNS_USER_GetModuleTable(uint32_t ulSelector);
NETX_RESULT PNS_USER_CheckModuleTable(void);
// Bits of a PROFINET data-type code (0 and 0xE0B00004 recorded for an
// unknown one), and the PROFINET code of a parameter data type.
uint32_t PNS_USER_GetTypeBits(uint32_t ulType);
uint32_t PNS_USER_GetProfinetType(uint32_t ulParamType);

NETX_RESULT PNS_APP_RegisterApplication(CHANNELINSTANCE* ptChannel);
NETX_RESULT PNS_USER_GetDeviceIdentity(PNS_USER_DEVICE_IDENTITY_T* ptIdentity);
NETX_RESULT PNS_APP_SetConfiguration(CHANNELINSTANCE* ptChannel);
NETX_RESULT PNS_APP_SetOemParameters(CHANNELINSTANCE* ptChannel);
NETX_RESULT PNS_USER_BuildAssetRecord(uint16_t usStartIndex, uint8_t* pbRecord, uint32_t* pulLength);

#ifdef __cplusplus
}
#endif
