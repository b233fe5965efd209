#pragma once
// The mailbox module's calls that the PROFINET application uses beyond
// NETX_APP_SendPacket: the process-data image lengths and the answer of a
// received indication. Defined in PnsMailboxSeam.cpp until the mailbox module
// provides them (then that file goes; these declarations stay compatible).

#include "NetxApp.h"
#include "NetxTypes.h"
#include "cifxToolkit.h"

#include <stdint.h>

#define NETX_E_PD_LENGTH_IN 0xE0100018u
#define NETX_E_PD_LENGTH_OUT 0xE0100019u

#ifdef __cplusplus
extern "C" {
#endif

// Direction 0: the input image (controller to device, at most 140 bytes);
// 1: the output image (device to controller, at most 1300 bytes).
NETX_RESULT NETX_APP_SetProcessDataLength(uint32_t ulDirection, uint32_t* pulLength);
NETX_RESULT NETX_APP_GetProcessDataLength(uint32_t ulDirection, uint32_t* pulLength);
// Turns a received request or indication into its answer in place and
// queues it (send type 1).
NETX_RESULT NETX_APP_SendResponse(CHANNELINSTANCE* ptChannel, uint8_t* ptPacket, uint32_t ulStatus,
                                  uint32_t ulDataLength, uint32_t ulTimeout);

// The stack entry points' supervision (source 21: the protocol) and the file
// services' confirmation handler (0xE0500012: not its packet). Weak stand-ins
// here until their modules provide them: the supervision hands each call to
// the installed receiver (none: 0).
NETX_RESULT NETX_USER_SetSupervision(uint32_t ulFlag, void* pvUnused, uint32_t ulSource);
extern NETX_RESULT (*netx_user_pfnSetSupervision)(uint32_t ulFlag, uint32_t ulSource);
#define FILE_APP_E_NOT_MINE 0xE0500012u
NETX_RESULT FILE_APP_HandleConfirmation(NETX_APP_T* ptApp, const uint8_t* ptPacket);

#ifdef __cplusplus
}
#endif
