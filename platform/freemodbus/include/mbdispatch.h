#ifndef OX_FREEMODBUS_MBDISPATCH_H
#define OX_FREEMODBUS_MBDISPATCH_H
/* The PDU layer on its own, for tests, fuzzing and benchmarks: one request
 * PDU in, the answer PDU out (its length; at most MB_PDU_MAX bytes). */
#include "mb.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MB_PDU_MAX 253

int iMBDispatchPDU(const UCHAR* pucRequest, int iLength, UCHAR* pucResponse);

#ifdef __cplusplus
}
#endif
#endif
