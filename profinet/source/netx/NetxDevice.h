#pragma once
// The device instance handed to the toolkit, its channel set-up for the DPM
// layout, and the channel configuration call.

#include "NetxApp.h"
#include "NetxTypes.h"
#include "cifxToolkit.h"

#define NETX_E_COMMAND_ZERO 0x800A0005u

#ifdef __cplusplus
extern "C" {
#endif

extern DEVICEINSTANCE netX_config_tDevInstance;

NETX_RESULT DEV_InterfaceUser_SetupDevice(DEVICEINSTANCE* ptDevice, uint32_t ulCommChannels);
NETX_RESULT DEV_InterfaceUser_ConfigureChannel(CHANNELINSTANCE* ptChannel, const void* ptRequest, void* ptConfirmation);
// Interrupt use of the device (1 enable, 0 disable): only in the interrupt
// transfer mode; in the polling mode both return at once.
NETX_RESULT DEV_InterfaceUser_SetInterrupts(DEVICEINSTANCE* ptDevice, uint32_t ulEnable);

#ifdef __cplusplus
}
#endif
