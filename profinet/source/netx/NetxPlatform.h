#pragma once
// The lowest layer of the netX host interface: serial-DPM frames over the
// USB-to-SPI bridge, the DPM read and write functions the toolkit uses for
// every access, the bridge set-up and the netX reset pulse.

#include "NetxTypes.h"

#include <stdbool.h>
#include <stdint.h>

#define NETX_E_DPM_NOT_READY 0xE0120000u
#define NETX_E_DPM_TRANSFER 0xE0120001u
#define NETX_I_DPM_ZERO_LENGTH 0x60120002u
#define NETX_E_PLATFORM_DEVICE 0xE3010001u
#define NETX_E_PLATFORM 0xE3FF0001u

#define NETX_SPI_KIND_READ 0u
#define NETX_SPI_KIND_WRITE 1u
#define NETX_SPI_KIND_STATUS 2u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct
{
    uint32_t ulReads;
    uint32_t ulWrites;
    uint32_t ulStatusReads;
    uint32_t aulSpare[4];
} NETX_PLATFORM_SPI_COUNTERS_T;

extern NETX_PLATFORM_SPI_COUNTERS_T platform_netX_sitara_linux_tSPINetXCounters;
extern bool gIsInitialized;

void* NETX_SERIAL_DPM_Read(void* pvDevInstance, uint32_t ulOffset, void* pvData, uint32_t ulLength);
void* NETX_SERIAL_DPM_Write(void* pvDevInstance, uint32_t ulOffset, const void* pvData, uint32_t ulLength);
uint32_t NETX_PLATFORM_SpiTransfer(uint32_t ulDevice, uint32_t ulAddress, const uint8_t* pbWrite, uint8_t* pbRead,
                                   uint32_t ulFrameLength, uint32_t ulKind);
uint32_t NETX_PLATFORM_SpiWriteRead(uint32_t ulLength);
bool NETX_PLATFORM_Init(void);
void NETX_PLATFORM_ResetNetX(uint32_t ulUnused);
NETX_RESULT NETX_SERIAL_DPM_WaitReady(uint32_t ulTimeLimitMs);

#ifdef __cplusplus
}
#endif
