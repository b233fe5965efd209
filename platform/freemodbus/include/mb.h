#ifndef OX_FREEMODBUS_MB_H
#define OX_FREEMODBUS_MB_H
/* The Modbus slave-stack API that the servers call (TCP and RTU builds). The
 * stack frames requests, decodes the PDU, calls the register and coil
 * callbacks that the program defines and answers; eMBPoll serves what has
 * arrived and waits at most 100 ms (vMBSetPollTimeout changes that). */

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char UCHAR;
typedef signed char CHAR;
typedef unsigned short USHORT;
typedef unsigned long ULONG;
typedef unsigned char BOOL;

typedef enum {
    MB_ENOERR = 0,
    MB_ENOREG = 1,
    MB_EINVAL = 2,
    MB_EPORTERR = 3,
    MB_ENORES = 4,
    MB_EIO = 5,
    MB_EILLSTATE = 6,
    MB_ETIMEDOUT = 7
} eMBErrorCode;

typedef enum { MB_RTU = 0, MB_ASCII = 1, MB_TCP = 2 } eMBMode;
typedef enum { MB_PAR_NONE = 0, MB_PAR_ODD = 1, MB_PAR_EVEN = 2 } eMBParity;
typedef enum { MB_STOPBITS_1 = 0, MB_STOPBITS_2 = 1 } eMBStopBits;
typedef enum { MB_REG_READ = 0, MB_REG_WRITE = 1 } eMBRegisterMode;

typedef enum {
    MB_EX_NONE = 0x00,
    MB_EX_ILLEGAL_FUNCTION = 0x01,
    MB_EX_ILLEGAL_DATA_ADDRESS = 0x02,
    MB_EX_ILLEGAL_DATA_VALUE = 0x03,
    MB_EX_SLAVE_DEVICE_FAILURE = 0x04,
    MB_EX_ACKNOWLEDGE = 0x05,
    MB_EX_SLAVE_BUSY = 0x06
} eMBException;

/* A function handler gets the request PDU in pucFrame (function code first)
 * with its length and writes the answer PDU in place. */
typedef eMBException (*pxMBFunctionHandler)(UCHAR* pucFrame, USHORT* pusLength);

eMBErrorCode eMBTCPInit(USHORT usTCPPort);
eMBErrorCode eMBInit(eMBMode eMode, UCHAR ucSlaveAddress, const char* pcPort, ULONG ulBaudRate,
                     eMBParity eParity, eMBStopBits eStopBits);
eMBErrorCode eMBSetSlaveID(UCHAR ucSlaveID, UCHAR ucIsRunning, const UCHAR* pucAdditional,
                           USHORT usAdditionalLen);
/* A null handler switches the function code off (exception 1). */
eMBErrorCode eMBRegisterCB(UCHAR ucFunctionCode, pxMBFunctionHandler pxHandler);
eMBErrorCode eMBEnable(void);
eMBErrorCode eMBDisable(void);
eMBErrorCode eMBClose(void);
eMBErrorCode eMBPoll(void);
/* eMBPoll's longest wait for a request, in ms (100 unless set); -1 waits
 * until a request comes, the stack is enabled, disabled, closed or set up
 * anew, or vMBPollWake is called. */
void vMBSetPollTimeout(int iMs);
/* Ends eMBPoll's wait at once (the next one, when none waits now): for a
 * stop request of the polling thread. */
void vMBPollWake(void);

/* Defined by the program. Register and coil numbers are the request's
 * address + 1; registers travel high byte first, coils eight per byte. */
eMBErrorCode eMBRegHoldingCB(UCHAR* pucRegBuffer, USHORT usAddress, USHORT usNRegs, eMBRegisterMode eMode);
eMBErrorCode eMBRegCoilsCB(UCHAR* pucRegBuffer, USHORT usAddress, USHORT usNCoils, eMBRegisterMode eMode);

/* TCP build. Every client is served in a process of its own, forked from
 * the listening process; the new-client function runs first in it. At most
 * MB_TCP_MAX_CLIENTS client processes per listening process; a further
 * connection is closed at once. */
#define MB_TCP_MAX_CLIENTS 64
#ifdef __cplusplus
typedef bool (*peMBTCPNewClientCBType)(void);
#else
typedef _Bool (*peMBTCPNewClientCBType)(void);
#endif
extern peMBTCPNewClientCBType peMBTCPNewClientCB;
/* 1: eMBTCPInit(502) opens no listener. */
extern UCHAR beMBTCPIgnoreDefaultPortListener;
/* Called around each client fork: before it, in the parent after it (with
 * the child's pid) and in the child before the new-client function. */
void vMBTCPSetForkHooks(void (*pvPreFork)(void), void (*pvParent)(int iChildPid), void (*pvChild)(void));

#ifdef __cplusplus
}
#endif

#endif
