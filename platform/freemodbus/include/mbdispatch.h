#ifndef OX_FREEMODBUS_MBDISPATCH_H
#define OX_FREEMODBUS_MBDISPATCH_H
/* The PDU layer on its own, for tests, fuzzing and benchmarks: one request
 * PDU in, the answer PDU out (its length; at most MB_PDU_MAX bytes). And the
 * two framings as the servers run them, without a socket or a line. */
#include "mb.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MB_PDU_MAX 253

#define MB_RTU_ADU_MAX 256

int iMBDispatchPDU(const UCHAR* pucRequest, int iLength, UCHAR* pucResponse);

/* TCP build: serves every request that arrives on the connected stream iFd
 * (libmodbus frames them, as for a client), answering on it, until the peer
 * closes its side; pvServed (may be null) sees each request ADU and its
 * answer ADU before the answer is sent. 0, or -1 when it cannot start. iFd
 * stays open. */
typedef void (*pvMBTCPServedCB)(const UCHAR* pucRequest, int iRequestLength, const UCHAR* pucAnswer,
                                int iAnswerLength);
int iMBTCPServeStream(int iFd, pvMBTCPServedCB pvServed);

/* RTU build: a request frame as the line delivers it, one read after
 * another. */
typedef struct {
    UCHAR aucFrame[MB_RTU_ADU_MAX];
    USHORT usHave;
    UCHAR bOverrun; /* more bytes came than a frame holds */
} xMBRTUFrame;
void vMBRTUFrameReset(xMBRTUFrame* pxFrame);
/* Adds the bytes of one read; true when the frame is complete at once (a
 * request of a known form with a valid CRC), so that no silence is waited
 * for. */
BOOL xMBRTUFrameAdd(xMBRTUFrame* pxFrame, const UCHAR* pucData, USHORT usLength);
/* Serves a frame that ended (complete, or at a silence): the answer ADU
 * (address, PDU, CRC; at most MB_RTU_ADU_MAX bytes) and its length, 0 when
 * none is due: a garbled frame, another slave's, a broadcast (served all
 * the same). */
int iMBRTUAnswer(const xMBRTUFrame* pxFrame, UCHAR ucAddress, UCHAR* pucResponse);

#ifdef __cplusplus
}
#endif
#endif
