#pragma once
// The device instance handed to the toolkit, its channel set-up for the DPM
// layout, and the channel configuration call.

#include "NetxTypes.h"
#include "cifxToolkit.h"

#define NETX_E_COMMAND_ZERO 0x800A0005u

#ifdef __cplusplus
extern "C" {
#endif

extern DEVICEINSTANCE netX_config_tDevInstance;

NETX_RESULT DEV_InterfaceUser_SetupDevice(DEVICEINSTANCE* ptDevice, uint32_t ulCommChannels);
NETX_RESULT DEV_InterfaceUser_ConfigureChannel(CHANNELINSTANCE* ptChannel, const void* ptRequest, void* ptConfirmation);

// Notification callbacks the channel records carry (interrupt mode only).
void NETX_APP_HandleIrqMbxNotification(uint32_t ulType, uint32_t ulSize, void* pvData, void* pvUser);
void NETX_APP_HandleIrqPdInDataNotification(uint32_t ulType, uint32_t ulSize, void* pvData, void* pvUser);
void NETX_APP_HandleIrqPdOutDataNotification(uint32_t ulType, uint32_t ulSize, void* pvData, void* pvUser);

#ifdef __cplusplus
}
#endif
