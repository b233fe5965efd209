#pragma once
// Acyclic record read and write: the record is found in the module table by
// API, slot, subslot and index, its values move between the parameter store
// and the record data in network byte order, and the answer carries the
// PROFINET error code (0xDE80.... read, 0xDF80.... write).

#include "NetxApp.h"
#include "NetxTypes.h"

#include <stdint.h>

#define PNS_IND_READ_RECORD 0x1F36u
#define PNS_IND_WRITE_RECORD 0x1F3Au

#define PNS_RECORD_E_COMMAND 0xE0B40001u
#define PNS_RECORD_E_LENGTH 0xE0B40002u
#define PNS_RECORD_I_ERROR_ANSWER 0x60B40003u
#define PNS_RECORD_E_DEPTH 0xE0B40004u
#define PNS_RECORD_I_DEPTH_LEFT 0x60B40005u
#define PNS_RECORD_MAX_DEPTH 10u
#define PNS_RECORD_READ_MAX 1516u
#define PNS_RECORD_WRITE_MAX 1524u

// Fields after the packet header.
#define PNS_RECORD_HANDLE 4u
#define PNS_RECORD_API 12u
#define PNS_RECORD_SLOT 16u
#define PNS_RECORD_SUBSLOT 20u
#define PNS_RECORD_INDEX 24u
#define PNS_RECORD_LENGTH 28u
#define PNS_RECORD_ERROR 32u
#define PNS_RECORD_ADDITIONAL 36u
#define PNS_RECORD_READ_DATA 40u
#define PNS_RECORD_WRITE_DATA 32u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct
{
    uint32_t ulOther;
    uint32_t ulRead;
    uint32_t ulWrite;
} PNS_RECORD_PACKET_COUNTER_T;

extern uint32_t pns_record_ulParamRecordRecursionDepth;
extern PNS_RECORD_PACKET_COUNTER_T pns_record_tPacketCounter;

NETX_RESULT PNS_RECORD_ProcessIndication(NETX_APP_T* ptApp, uint8_t* ptPacket);
NETX_RESULT PNS_RECORD_Reset(void);

#ifdef __cplusplus
}
#endif
