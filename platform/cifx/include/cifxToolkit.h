#pragma once
// Our own subset of the netX toolkit: the device instance and channel
// records, DPM access through the device's installed read and write
// functions, handshake flags, mailboxes, packet transfer and COS. Time and
// waiting go through the OS_ hooks the host layer supplies.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CIFX_NO_ERROR 0
#define CIFX_INVALID_POINTER ((int32_t)0x800A0001)
#define CIFX_INVALID_BUFFERSIZE ((int32_t)0x800A0012)
#define CIFX_DEV_NOT_READY ((int32_t)0x800C0011)
#define CIFX_DEV_NOT_RUNNING ((int32_t)0x800C0012)
#define CIFX_DEV_MAILBOX_FULL ((int32_t)0x800C0016)
#define CIFX_DEV_GET_NO_PACKET ((int32_t)0x800C0019)
#define CIFX_DEV_FUNCTION_TIMEOUT ((int32_t)0x800C001A)

typedef void* (*PFN_HWIF_READ)(void* pvDevInstance, uint32_t ulOffset, void* pvData, uint32_t ulLength);
typedef void* (*PFN_HWIF_WRITE)(void* pvDevInstance, uint32_t ulOffset, const void* pvData, uint32_t ulLength);
typedef void (*PFN_NOTIFY)(uint32_t ulType, uint32_t ulSize, void* pvData, void* pvUser);
typedef void (*PFN_RECV_PACKET)(void* ptPacket, void* pvUser);

typedef struct
{
    uint32_t ulOffset; // absolute DPM offset of the mailbox header
    uint32_t ulSize;   // largest packet
    uint8_t bHandshakeBit;
    uint16_t usMask;
    PFN_NOTIFY pfnNotify;
    void* pvUser;
} CIFX_MAILBOX_T;

typedef struct
{
    uint32_t ulOffset;
    uint32_t ulSize;
    uint8_t bHandshakeBit;
    uint16_t usHandshakeMode;
    PFN_NOTIFY pfnNotify;
    void* pvUser;
} CIFX_IOINSTANCE_T;

typedef struct DEVICEINSTANCEtag DEVICEINSTANCE;

typedef struct CHANNELINSTANCEtag
{
    DEVICEINSTANCE* ptDevice;
    uint32_t ulChannelNumber;
    uint32_t ulChannelId;
    uint32_t ulBase;
    uint32_t ulSize;
    uint32_t ulControlBlock; // absolute offsets
    uint32_t ulControlBlockSize;
    uint32_t ulCommonStatus;
    uint32_t ulCommonStatusSize;
    uint32_t ulExtendedStatus;
    uint32_t ulExtendedStatusSize;
    CIFX_MAILBOX_T tSendMbx;
    CIFX_MAILBOX_T tRecvMbx;
    uint32_t ulHandshakeCell;
    uint8_t bHandshakeWidth; // 8 or 16
    uint16_t usHostFlags;
    uint16_t usNetxFlags;
    uint32_t ulHostCOS;
    uint32_t ulDeviceCOS;
    int fIsSysDevice;
    int fIsPresent;
    void* pvLock;
    void* pvMutex;
    CIFX_IOINSTANCE_T* ptIoInput;
    CIFX_IOINSTANCE_T* ptIoOutput;
    void* ahHandshakeBitEvents[16]; // interrupt mode only
} CHANNELINSTANCE;

struct DEVICEINSTANCEtag
{
    uint32_t ulDPMSize;
    PFN_HWIF_READ pfnHwIfRead;
    PFN_HWIF_WRITE pfnHwIfWrite;
    CHANNELINSTANCE tSystemDevice;
    CHANNELINSTANCE** pptCommChannels;
    uint32_t ulCommChannelCount;
    uint32_t ulIrqHandshakeOffset; // 0: none (polling)
    uint32_t ulIrqRegisterOffset;
    int fIrqEnabled;
    void* ahSyncBitEvents[16]; // interrupt mode only
};

// Hooks the host layer supplies.
uint32_t OS_GetMilliSecCounter(void);
void OS_Sleep(uint32_t ulSleepTimeMs);
void* OS_CreateLock(void);
void OS_EnterLock(void* pvLock);
void OS_LeaveLock(void* pvLock);
void OS_DeleteLock(void* pvLock);
void* OS_CreateMutex(void);
int OS_WaitMutex(void* pvMutex, uint32_t ulTimeout);
void OS_ReleaseMutex(void* pvMutex);
void OS_DeleteMutex(void* pvMutex);
void* OS_CreateEvent(void);
void OS_SetEvent(void* pvEvent);
void OS_ResetEvent(void* pvEvent);
void OS_DeleteEvent(void* pvEvent);
void OS_EnableInterrupts(void* pvDevInstance);
void OS_DisableInterrupts(void* pvDevInstance);

// DPM access through the device's functions.
void HWIF_READN(DEVICEINSTANCE* ptDevice, uint32_t ulOffset, void* pvData, uint32_t ulLength);
void HWIF_WRITEN(DEVICEINSTANCE* ptDevice, uint32_t ulOffset, const void* pvData, uint32_t ulLength);

// Handshake flags: reads the netX flags (and the host flags when asked)
// into the channel record.
void DEV_ReadHandshakeFlags(CHANNELINSTANCE* ptChannel, int fReadHostFlags, int fLockNeeded);
void DEV_ToggleBit(CHANNELINSTANCE* ptChannel, uint16_t usMask);
int DEV_IsReady(CHANNELINSTANCE* ptChannel);
int DEV_IsRunning(CHANNELINSTANCE* ptChannel);
// 1 when the host bit equals (fEqual 1) or differs from (0) the netX bit,
// waiting up to ulTimeout ms.
int DEV_WaitForBitState(CHANNELINSTANCE* ptChannel, uint32_t ulBit, int fEqual, uint32_t ulTimeout);

int32_t DEV_GetMBXState(CHANNELINSTANCE* ptChannel, uint32_t* pulRecvCount, uint32_t* pulSendCount);
int32_t DEV_PutPacket(CHANNELINSTANCE* ptChannel, const void* ptSendPkt, uint32_t ulTimeout);
// Gets at most the mailbox's largest packet and ulBufferSize bytes; a longer
// packet is consumed and reported as CIFX_INVALID_BUFFERSIZE.
int32_t DEV_GetPacket(CHANNELINSTANCE* ptChannel, void* ptRecvPkt, uint32_t ulBufferSize, uint32_t ulTimeout);
// Puts the request and waits for its confirmation (command + 1); packets
// arriving meanwhile go to the callback.
int32_t DEV_TransferPacket(CHANNELINSTANCE* ptChannel, const void* ptSendPkt, void* ptRecvPkt,
                           uint32_t ulRecvBufferSize, uint32_t ulTimeout, PFN_RECV_PACKET pfnRecvPacket,
                           void* pvUser);
// Sends the host COS word when the previous change was acknowledged;
// with a wait, an unacknowledged change gives CIFX_DEV_FUNCTION_TIMEOUT.
int32_t DEV_SendHostCOS(CHANNELINSTANCE* ptChannel, uint32_t ulCOS, uint32_t ulTimeout);
int32_t DEV_DoChannelInit(CHANNELINSTANCE* ptChannel, uint32_t ulTimeout);
// Restarts the netX through its ROM loader (system channel only): the reset
// cookie into the system command word, then the reset and boot-start host
// flags; waits up to ulTimeout ms for the ready flag to drop and again for
// it to return.
#define CIFX_DEV_RESET_TIMEOUT ((int32_t)0x800C0013)
int32_t DEV_DoSystemBootstart(CHANNELINSTANCE* ptSysChannel, uint32_t ulTimeout);
// Copies the netX's watchdog value into the host's cell and returns it.
int32_t DEV_TriggerWatchdog(CHANNELINSTANCE* ptChannel, uint32_t* pulTriggerValue);

// Takes a new netX COS word when the netX signalled one (its bit 3 differs
// from the host's) and acknowledges it; 1 when there was one.
int DEV_CheckCOSFlags(CHANNELINSTANCE* ptChannel);

#define CIFX_BUS_STATE_OFF 0u
#define CIFX_BUS_STATE_ON 1u
#define CIFX_BUS_STATE_GETSTATE 2u
#define CIFX_INVALID_COMMAND ((int32_t)0x800A0006)
// Bus on or off through the host COS word (bus-on with its enable bit);
// *pulState receives the netX's bus state (1 on). Without a wait the
// request is only sent.
int32_t DEV_BusState(CHANNELINSTANCE* ptChannel, uint32_t ulCmd, uint32_t* pulState, uint32_t ulTimeout);

// Interrupt use of the device (interrupt transfer mode only): enabling
// creates the events, runs the interrupt service once (and its deferred
// handler when asked) and writes the interrupt enable words; disabling
// deletes the events.
int32_t cifXTKitEnableHWInterrupt(DEVICEINSTANCE* ptDevice);
void cifXTKitDisableHWInterrupt(DEVICEINSTANCE* ptDevice);
// The interrupt service: 1 when the deferred handler is to run.
int cifXTKitISRHandler(DEVICEINSTANCE* ptDevice, int fIgnoreGlobalIntFlag);
// The deferred handler: reads every channel's flags and notifies changed
// mailboxes and process-data areas.
void cifXTKitDSRHandler(DEVICEINSTANCE* ptDevice);

#define CIFX_IRQ_ENABLE_0 0x1F0u
#define CIFX_IRQ_ENABLE_1 0x1F4u
#define CIFX_IRQ_ENABLE_ALL 0x8000FFFFu

#ifdef __cplusplus
}
#endif
