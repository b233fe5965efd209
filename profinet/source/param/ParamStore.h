/*
 * Describes a parameter by a constant record that points to its value, its limits and its state
 * byte, and declares the entry that operates on it. The type code fixes element size and
 * comparison, the flags fix what may be done, and the caller chooses operation and source. Results
 * are 0 or a PARAM_I, PARAM_W or PARAM_E code, unless the parameter's callback supplies its own.
 */
#pragma once
// The gateway's typed parameter store: one constant definition per value the
// PROFINET side sees, all reads and writes through PARAM_USER_Parameter.

#include "NetxTypes.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PARAM_DATA_Ttag PARAM_DATA_T;

// Change callback: (definition, element index, operation, buffer, buffer
// size, source, phase 1 before / 2 after the operation).
typedef uint32_t (*PARAM_CALLBACK_FN)(const PARAM_DATA_T* ptParam, uint32_t ulIndex, uint32_t ulOperation,
                                      void* pvBuffer, uint32_t ulBufferSize, uint16_t usSource, uint32_t ulPhase);

struct PARAM_DATA_Ttag
{
    uint32_t ulId;
    const char* pszName;
    // Must not be null and must be writable for write and set-default. It is read and written
    // bytewise, so it needs no particular alignment.
    void* pvValue;
    uint32_t ulDataType;
    // 0 and 1 both mean a single value. For a string this is its length in bytes, one per
    // character.
    uint16_t usNumberOfElements;
    uint16_t usAccessFlags;
    // Validation checks the value against its limits only when this is 0xFFFFFFFF; otherwise it
    // reports success at once.
    uint32_t ulMarker;
    uint16_t usElementFlags;
    uint16_t usReserved;
    // Three entries of the element type, back to back: a uint16 parameter has them at bytes 0, 2
    // and 4. Arrays and strings share one set for all their elements. Must not be null.
    const void* pvLimits; // minimum, maximum, default
    // May be null. Otherwise it is called before and after the operation, and a non-zero result in
    // phase 1 stops it.
    PARAM_CALLBACK_FN pfnCallback;
    // Must not be null. Receives the PARAM_STATE value of the latest write, check, set-default or
    // validation.
    uint8_t* pbAccessState;
};

// Data types.
#define PARAM_DT_UINT8 0u
#define PARAM_DT_INT8 3u
#define PARAM_DT_UINT16 4u
#define PARAM_DT_INT16 5u
#define PARAM_DT_UINT32 6u
#define PARAM_DT_INT32 7u
#define PARAM_DT_UINT64 8u
#define PARAM_DT_INT64 9u
#define PARAM_DT_FLOAT 10u
#define PARAM_DT_BOOL32 11u
#define PARAM_DT_DOUBLE 12u
#define PARAM_DT_STRING 14u
// Codes 20 to 27 stand for 1 to 8 bits. Such a value takes a whole byte, and the limits apply to
// that byte.
#define PARAM_DT_BITS1 20u
#define PARAM_DT_BITS8 27u

// Access flags.
#define PARAM_ACCESS_READ 0x0001u
#define PARAM_ACCESS_WRITE 0x0002u
#define PARAM_ACCESS_NO_VALIDATE 0x0004u
#define PARAM_ACCESS_NO_SET_DEFAULT 0x0010u
// Blocks set-default and validation together.
#define PARAM_ACCESS_NO_DEFAULT_NO_VALIDATE 0x0800u

// Element flags.
#define PARAM_ELEMENT_ADDRESSABLE 0x0001u
// An array other than a string needs this flag: without it PARAM_USER_Parameter refuses every
// index, 0 included.
#define PARAM_ELEMENT_NO_TERMINATOR 0x0002u
// Takes the last element out of string reads, writes, checks and validation.
#define PARAM_ELEMENT_NO_SUBSTITUTE 0x0004u
#define PARAM_ELEMENT_PADDING 0x0008u
#define PARAM_ELEMENT_STATUS 0x0010u

// Operations.
#define PARAM_OP_READ 0u
#define PARAM_OP_GET_NAME 2u
#define PARAM_OP_GET_SIZE 3u
#define PARAM_OP_READ_DEFAULT 4u
// Operations 10 to 13 mark the state in progress before their checks, so a new operation numbered
// in that range gets the same treatment.
#define PARAM_OP_WRITE 10u
#define PARAM_OP_SET_DEFAULT 11u
#define PARAM_OP_VALIDATE 12u
// Does what a write does, state update included, but leaves the value as it is.
#define PARAM_OP_CHECK 20u
#define PARAM_OP_CHECK_DEFAULT 21u

// Writes with this source do not need PARAM_ACCESS_WRITE. Validation and the default check are
// refused for other sources.
#define PARAM_SOURCE_APPLICATION 99u

// Access states.
#define PARAM_STATE_VALIDATED 1u
#define PARAM_STATE_DEFAULTED 2u
#define PARAM_STATE_UNCHANGED 3u
#define PARAM_STATE_CHANGED 4u
// Remains after a refused write, so it also tells that the last attempt did not complete.
#define PARAM_STATE_IN_PROGRESS 5u

// Results.
#define PARAM_I_BELOW_MIN 0x63E00001u
#define PARAM_I_ABOVE_MAX 0x63E00002u
#define PARAM_I_NOT_PERMITTED 0x63E00003u
#define PARAM_I_INDEX 0x63E00007u
#define PARAM_I_BUFFER_SMALL 0x63E00008u
#define PARAM_E_DATA_TYPE 0xE3E00006u
#define PARAM_E_NULL 0xE3E00009u
#define PARAM_E_NOT_ADDRESSABLE 0xE3E0000Bu
// The leading hex digit follows the letter in the name: 6 for I, A for W and E for E.
#define PARAM_W_NO_LIST 0xA3E10000u

#define PARAM_USER_LIST_ENTRIES 293u

// Validation dereferences the entries without a null test, so each of them must point to a
// definition.
extern const PARAM_DATA_T* const param_user_aptParamList[PARAM_USER_LIST_ENTRIES];
extern uint8_t param_user_bAccessState;
extern uint32_t param_app_ulNoOfParamListEntries;
// The parameter validation is working on, or after a failed validation the one that failed.
extern const PARAM_DATA_T* param_app_ptParam;

// For strings pvBuffer must cover the string length of the definition: a write or check reads by
// that length and not by ulBufferSize.
uint32_t PARAM_USER_Parameter(const PARAM_DATA_T* ptParam, uint32_t ulIndex, uint32_t ulOperation, void* pvBuffer,
                              uint32_t ulBufferSize, uint16_t usSource);
const PARAM_DATA_T* const* PARAM_USER_GetParameterList(uint32_t* pulCount);
uint32_t PARAM_USER_GetDataTypeBits(uint32_t ulDataType);
uint32_t PARAM_USER_GetDataTypeSize(uint32_t ulDataType);
uint32_t PARAM_APP_ValidateParameterList(void);

// Change callback of the runtime-state parameters (station name, addresses,
// factory reset, connection loss): hands the change to the installed
// receiver (none until the runtime files are attached); always 0.
uint32_t PARAM_USER_CbfRuntimeInfo(const PARAM_DATA_T* ptParam, uint32_t ulIndex, uint32_t ulOperation,
                                   void* pvBuffer, uint32_t ulBufferSize, uint16_t usSource, uint32_t ulPhase);
// While this is null, changes pass unreported and still succeed.
extern PARAM_CALLBACK_FN param_user_pfnRuntimeInfo;

// Change callback of the byte-order switch (process-data mapping).
uint32_t NETX_USER_CbfByteSwapState(const PARAM_DATA_T* ptParam, uint32_t ulIndex, uint32_t ulOperation,
                                    void* pvBuffer, uint32_t ulBufferSize, uint16_t usSource, uint32_t ulPhase);

#ifdef __cplusplus
}

// The definitions reached by name.
extern const PARAM_DATA_T PARAM_USER_tSupervisedState;
extern const PARAM_DATA_T PARAM_USER_tConnectionLossState;
extern const PARAM_DATA_T PARAM_USER_tByteSwapState;
extern const PARAM_DATA_T PARAM_USER_tPROFINETIMSerialNumber;
extern const PARAM_DATA_T PARAM_USER_tPROFINETIMAnnotation;
extern const PARAM_DATA_T PARAM_USER_tPROFINETVendorId;
extern const PARAM_DATA_T PARAM_USER_tPROFINETDeviceId;
extern const PARAM_DATA_T PARAM_USER_tPROFINETNameOfStation;
extern const PARAM_DATA_T PARAM_USER_tPROFINETDeviceType;
extern const PARAM_DATA_T PARAM_USER_tPROFINETIpAddr;
extern const PARAM_DATA_T PARAM_USER_tPROFINETNetMask;
extern const PARAM_DATA_T PARAM_USER_tPROFINETGateway;
extern const PARAM_DATA_T PARAM_USER_tPROFINETResetFactoryResetCode;
extern const PARAM_DATA_T PARAM_USER_tPROFINETChassisMacAddress;
extern const PARAM_DATA_T PARAM_USER_tPROFINETHwRevision;
extern const PARAM_DATA_T PARAM_USER_tPROFINETSwRevisionPrefix;
extern const PARAM_DATA_T PARAM_USER_tPROFINETSwRevision1;
extern const PARAM_DATA_T PARAM_USER_tPROFINETSwRevision2;
extern const PARAM_DATA_T PARAM_USER_tPROFINETSwRevision3;
extern const PARAM_DATA_T PARAM_USER_tPROFINETInstanceId;
extern const PARAM_DATA_T PARAM_USER_tPROFINETIMOrderId;
extern const PARAM_DATA_T PARAM_USER_tPROFINETMinDeviceInterval;
extern const PARAM_DATA_T PARAM_USER_tPROFINETSupportIRT;
extern const PARAM_DATA_T PARAM_USER_tPROFINETSupportIOSupervisorAR;
extern const PARAM_DATA_T PARAM_USER_tPROFINETImFlags;
extern const PARAM_DATA_T PARAM_USER_tPROFINETApplicationTimeout;
extern const PARAM_DATA_T PARAM_USER_tSWVersionApplication;
extern const PARAM_DATA_T PARAM_USER_tSWVersionStack;
extern const PARAM_DATA_T PARAM_USER_tSWVersionSSBL;
extern const PARAM_DATA_T PARAM_USER_tSYSTEM_STATE;
#endif
