#pragma once
// The netX layer's event log and system state: every function of the layer
// reports a failure through NETX_SYSTEM_RecordError, which keeps the first
// 70 distinct events (counting repeats) and hands each one to the track.
// Also the layer's millisecond tick and busy wait.

#include "NetxTypes.h"

#include <stdint.h>

#define NETX_SYSTEM_EVENT_LOG_ENTRIES 70u
#define NETX_SYSTEM_EVENT_LOG_ENTRY_SIZE 27u

// One entry, 27 bytes packed little-endian: u32 code at 0, u32 facility at 4,
// u32 count at 8, u32 tick at 12, u32 context at 16, u8 context at 20, u8 key
// at 21, u8 value at 22, u32 data at 23.
typedef struct
{
    uint8_t abEntry[NETX_SYSTEM_EVENT_LOG_ENTRY_SIZE];
} NETX_SYSTEM_EVENT_LOG_ENTRY_T;

#define NETX_LOG_CODE 0u
#define NETX_LOG_FACILITY 4u
#define NETX_LOG_COUNT 8u
#define NETX_LOG_TICK 12u
#define NETX_LOG_CONTEXT 16u
#define NETX_LOG_CONTEXT_BYTE 20u
#define NETX_LOG_KEY 21u
#define NETX_LOG_VALUE 22u
#define NETX_LOG_DATA 23u

typedef struct
{
    uint32_t ulNewest;
    uint32_t ulLastUpdated;
    uint8_t bRepeat;
    uint8_t abPad1[3];
    uint8_t bFull;
    uint8_t abPad2[3];
    uint8_t bCountOverflow;
    uint8_t abPad3[3];
    uint32_t ulErrors;
    uint32_t ulWarnings;
    uint32_t ulInformations;
} NETX_SYSTEM_EVENT_LOG_STATUS_T;

// Codes of the system services.
#define NETX_E_NULL_ARGUMENT 0xE0000001u
#define NETX_E_EVENT_LOG_INDEX 0xE0000007u
#define NETX_E_TRANSFER_MODE 0xE0130000u
#define NETX_E_NULL_MAC 0xE0130001u
#define NETX_E_IDENTITY 0xE0130005u
#define NETX_E_COMMAND_0 0xE0130006u
#define NETX_W_UNEXPECTED_PACKET 0xA0130009u

#ifdef __cplusplus
extern "C" {
#endif

extern NETX_SYSTEM_EVENT_LOG_ENTRY_T netX_system_tEventLog[NETX_SYSTEM_EVENT_LOG_ENTRIES];
extern NETX_SYSTEM_EVENT_LOG_STATUS_T netX_system_tEventLogStatus;
extern uint32_t netX_system_eIdentity;
extern uint32_t netX_system_ulTransferMode;
extern uint32_t netX_system_ulSystemTick1ms;
extern uint8_t netX_system_bDisableInterruptVariable;

NETX_RESULT NETX_SYSTEM_RecordError(NETX_RESULT code, NETX_FACILITY_ID facility, uint8_t key, uint8_t value,
                                    uint32_t data);
NETX_RESULT NETX_SYSTEM_Init(void);
NETX_RESULT NETX_SYSTEM_SetIdentity(uint32_t identity);
NETX_RESULT NETX_SYSTEM_SetTransferMode(uint32_t mode);
NETX_RESULT NETX_SYSTEM_GetEventLogEntry(NETX_SYSTEM_EVENT_LOG_ENTRY_T** ppEntry, uint32_t index);

// The monotonic millisecond tick (wrapping u32), also kept as
// netX_system_ulSystemTick1ms. Elapsed times are u32 differences.
uint32_t NETX_SYSTEM_GetMsTick(void);
// Busy wait of ms on the tick.
void NETX_SYSTEM_WaitMs(uint32_t ms);
// Replaces the clock behind the tick (null: CLOCK_MONOTONIC again).
void NETX_SYSTEM_SetTickSource(uint32_t (*source)(void));

uint32_t netx_get_u32(const uint8_t* p);
void netx_put_u32(uint8_t* p, uint32_t v);
uint16_t netx_get_u16(const uint8_t* p);
void netx_put_u16(uint8_t* p, uint16_t v);

// The track output of one entry (in the tracing module).
void trackNetXLogEntry(const NETX_SYSTEM_EVENT_LOG_ENTRY_T* entry);

#ifdef __cplusplus
}
#endif
