#pragma once
// Result and place codes of the gateway's netX layer.
//
// NETX_RESULT: the top two bits are the severity (11 error, 10 warning,
// 01 information, 00 success or plain value).
// NETX_FACILITY_ID: bit 31 passes on a called function's code, bit 30 means
// "already recorded, do not store", bits 29..20 component, 19..12 function,
// 11..0 place within the function.

#include <stdint.h>

typedef uint32_t NETX_RESULT;
typedef uint32_t NETX_FACILITY_ID;

#define NETX_OK 0u
#define NETX_FACILITY_PASS_ON 0x80000000u
#define NETX_FACILITY_NO_STORE 0x40000000u
