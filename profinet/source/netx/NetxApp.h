#pragma once
// The application record of the netX channels and the process-data state
// shared by the mailbox, process-data and mapping modules.

#include "NetxTypes.h"

#include <stdint.h>

#define NETX_APP_PD_IN_MAX 140u
#define NETX_APP_PD_OUT_MAX 1300u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct
{
    void* hSystemChannel;
    void* hCommChannel;
    uint32_t ulProcessingTimeLimitMs;
    uint32_t ulResponseTimeout;
    uint8_t* pbInputImage;
    uint32_t ulInputLength;
    uint8_t* pbOutputImage;
    uint32_t ulOutputLength;
} NETX_APP_T;

extern NETX_APP_T netX_app_tApp;
extern uint8_t NETX_APP_abProcessDataReadBuffer[NETX_APP_PD_IN_MAX];
extern uint8_t NETX_APP_abProcessDataWriteBuffer[NETX_APP_PD_OUT_MAX];
// Substitute values were the last distributed into the parameters.
extern uint32_t netX_app_btSafeValuesActive;

#ifdef __cplusplus
}
#endif
