#pragma once
// The PROFINET module table: the fixed head station (slot 0), the
// system-state module (slot 1) and one pluggable module per measured value.
// Generated from the parameter model (tools/codegen --profinet-modules).

#include "ParamStore.h"

#include <stdint.h>

#define PNS_USER_MODULE_ROWS 261u
#define PNS_ANY 0xFFFFFFFFu
#define PNS_TYPE_NONE 0xFFFFu
#define PNS_PLUGGABLE 0x0001u

#ifdef __cplusplus
extern "C" {
#endif

// One row. The pointer fields take the host's pointer width, so a row is
// 76 bytes on a 32-bit host and larger on a 64-bit one; nothing stores rows.
typedef struct
{
    uint32_t ulSlot;        // PNS_ANY: any slot (pluggable modules)
    uint32_t ulSubslot;     // PNS_ANY: any
    uint32_t ulRecordIndex; // PNS_ANY: no record
    uint32_t ulApi;
    uint16_t usRecordType; // PROFINET data-type codes, PNS_TYPE_NONE: none
    uint16_t usInputType;  // device to controller
    uint16_t usOutputType; // controller to device
    uint16_t usReserved;
    uint32_t ulModuleIdent;
    uint32_t ulSubmoduleIdent; // 0: the row describes a record only
    const PARAM_DATA_T* ptRecordParam;
    const PARAM_DATA_T* ptInputParam;
    const PARAM_DATA_T* ptOutputParam;
    uint32_t ulRecordCount; // element counts, PNS_ANY: direction not used
    uint32_t ulInputCount;
    uint32_t ulOutputCount;
    uint16_t usPluggable; // PNS_PLUGGABLE: any slot, else fixed
    uint16_t usReserved2;
    // Plugged modules only: output start, output end, input start, input end
    // byte offsets in the cyclic data (-1: direction not used).
    int32_t alOffsets[4];
} PNS_USER_MODULE_DATA_T;

#define PNS_OFS_OUT_START 0
#define PNS_OFS_OUT_END 1
#define PNS_OFS_IN_START 2
#define PNS_OFS_IN_END 3

extern PNS_USER_MODULE_DATA_T pns_user_tModuleData[PNS_USER_MODULE_ROWS];

#ifdef __cplusplus
}
#endif
