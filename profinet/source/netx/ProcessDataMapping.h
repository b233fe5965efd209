#pragma once
// Translation between the process-data images and the parameter store: an
// ordered list of parameters per direction says which parameter fills which
// bytes or bits of an image.

#include "NetxApp.h"
#include "ParamStore.h"

#include <stdint.h>

#define NETX_USER_PD_MAPPING_CAPACITY 100u

#define NETX_E_PD_OUTPUT_SMALL 0xE0150000u
#define NETX_E_PD_INPUT_SHORT 0xE0150001u
#define NETX_E_PD_MAPPING 0xE0150002u
#define NETX_E_PD_DIRECTION 0xE0100009u
#define NETX_E_TIME_LIMIT 0xE0000005u
#define NETX_E_PARAM_READ 0xE0140001u
#define NETX_I_PARAM_WRITE 0x60140003u
#define NETX_I_PARAM_SUBSTITUTE 0x6014000Cu

#ifdef __cplusplus
extern "C" {
#endif

typedef struct
{
    const PARAM_DATA_T* ptParam;
    uint32_t ulBits; // size of one element in bits
} NETX_USER_PD_MAPPING_T;

extern NETX_USER_PD_MAPPING_T netX_user_pd_atMappingBufferOutputs[NETX_USER_PD_MAPPING_CAPACITY];
extern NETX_USER_PD_MAPPING_T netX_user_pd_atMappingBufferInputs[NETX_USER_PD_MAPPING_CAPACITY];
extern const NETX_USER_PD_MAPPING_T* netX_user_pd_ptProcessDataReadMappingBuffer;
extern const NETX_USER_PD_MAPPING_T* netX_user_pd_ptProcessDataWriteMappingBuffer;
extern uint32_t netX_user_pd_btByteSwap;

NETX_RESULT NETX_USER_PD_Init(void);
NETX_USER_PD_MAPPING_T* NETX_USER_PD_GetMappingBuffer(uint32_t ulDirection, uint32_t* pulCapacity);
NETX_RESULT NETX_USER_PD_RegisterMapping(uint32_t ulDirection, const NETX_USER_PD_MAPPING_T* ptMapping,
                                         uint32_t ulTimeLimitMs);
NETX_RESULT NETX_USER_PD_BuildOutputImage(NETX_APP_T* ptApp);
NETX_RESULT NETX_USER_PD_DistributeInputImage(NETX_APP_T* ptApp, uint32_t ulSubstitute, uint32_t ulStatusOnly);
uint16_t NETX_USER_PD_GetParamBits(const PARAM_DATA_T* ptParam);

#ifdef __cplusplus
}
#endif
